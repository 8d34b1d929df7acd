// Records written into and looked up in a closed store's file directly, as another program or
// an older build would: a Tokyo Cabinet hash file or a LevelDB directory under the spool
// directory, named as the store names it ("qe", "dlr", "dlr-rebuild").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/backend.h"

// Fails the calling test (fatally) when the file cannot be opened or written.
void put_raw(backend_t backend, const char *name, const std::string &key, const std::string &value);

// Whether the closed store's file holds the key; false also when there is no file.
bool has_raw(backend_t backend, const char *name, const std::string &key);

// Every record of the closed store's file in the spool directory spool (that of a daemon the
// test ran), as key and value; empty also when there is no file.
std::vector<std::pair<std::string, std::string>> all_raw(const std::string &spool,
                                                         backend_t backend, const char *name);
