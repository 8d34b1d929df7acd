// Option lists as text for comparisons: one "KEYWORD=value" line per live option, in list
// order, as an MGP client reads an answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct mgp_oh_t;

std::vector<std::string> mgp_lines(const mgp_oh_t *oh);
// Appends text options by key to oh.
void mgp_add_texts(mgp_oh_t *oh, const std::vector<std::pair<int, const char *>> &options);
