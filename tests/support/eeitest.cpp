/*
 * Locates the scriptable plug-in server, cleans up instances left running and renders bytes as
 * hexadecimal for comparison with its record.
 */
#include "support/eeitest.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "support/testutil.h"

std::string eeiserver()
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/support/eeiserver.py";
}

void eei_kill_servers(const std::string &record)
{
    std::istringstream in(record);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"pid\": ");
        if (line.find("\"event\": \"start\"") == std::string::npos || at == std::string::npos)
            continue;
        // The 7 skips the length of the quoted pid key with its colon and space, so atol starts at
        // the number.
        pid_t pid = (pid_t)atol(line.c_str() + at + 7);
        // The command line is checked because the pid may since belong to another process. Zero
        // and negative values are excluded, as kill would signal whole process groups.
        if (pid > 0 && read_file("/proc/" + std::to_string(pid) + "/cmdline").find("eeiserver") != std::string::npos)
            kill(pid, SIGKILL);
    }
}

std::string hex_lower(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so a byte such as 0xE9 indexes digits 14 and 9 and gives "e9"; a negative char
    // would index outside the table.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
