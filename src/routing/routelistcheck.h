// Routing files read ahead of a configuration that is not applied yet, against the names
// that configuration defines: a file that routes nowhere refuses the configuration.
#pragma once
#include <set>
#include <string>

// Reads the routing file (relative to the configuration directory) and checks its targets
// against names (connectors and connector groups). Each target that is none of them is
// logged with its row. -1 when the file cannot be read, or when it has routing lines and
// none of them names a known target (and no plug-in line routes); else 0. Registers
// nothing. NULL or "": 0.
int routelist_check_file(const char *filename, const std::set<std::string> &names);
