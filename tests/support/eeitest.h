// Helpers of the tests that run zovd with the scriptable external plug-in server
// (tests/support/eeiserver.py).
#pragma once

#include <string>

// The server script in the source tree.
std::string eeiserver();
// Kills the test servers that record.txt (the servers' record) lists as started and that
// still run: a daemon killed by a test leaves its servers waiting for it.
void eei_kill_servers(const std::string &record);
// The bytes as lower-case hexadecimal, as the server records byte strings.
std::string hex_lower(const std::string &s);
