// tshark as a decoder of capture files (support/pcapfile.h): tests that need it skip when
// it is not installed (scripts/install-deps installs Debian's tshark).
#pragma once

#include <map>
#include <string>
#include <vector>

// True when tshark is on the PATH.
bool tshark_installed();

struct TsharkRun {
    int status = -1;  // the exit status; -1 when it did not run or did not exit
    std::string out;  // standard output
    std::string err;  // standard error (tshark warns there when run as root)
};

// Runs tshark with args and waits for it (two minutes at most: then it is killed).
TsharkRun tshark_run(const std::vector<std::string> &args);

// The rows of a "-T fields" run whose first field is frame.number: for each frame, its
// values by field name (names as given with -e, the first one being frame.number).
std::map<int, std::map<std::string, std::string>> tshark_field_rows(
    const std::string &out, const std::vector<std::string> &names);
