// A command-line program of the gateway run as a child of a test: its standard output is
// collected, its exit code taken, and the caller may script a peer while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct ToolResult {
    int code = -1; // the exit code; -1 when a signal ended it or it did not end in time
    int signal = 0; // the signal that ended it by itself, 0 for none
    std::string out;
};

struct ToolRun {
    pid_t pid = -1;
    int out = -1; // read end of its standard output

    ToolRun() = default;
    ~ToolRun(); // kills and reaps a child still running
    ToolRun(const ToolRun &) = delete;
    ToolRun &operator=(const ToolRun &) = delete;

    // Runs bin with args; env holds "NAME=value" lines that replace the test's ZOV*
    // variables and those of the same names (the rest of the environment is kept).
    // Standard input is /dev/null.
    bool start(const std::string &bin, const std::vector<std::string> &args,
               const std::vector<std::string> &env);
    // Its output until it ends and its exit code (killed after limit).
    ToolResult finish(std::chrono::milliseconds limit = std::chrono::seconds(60));
};

// start and finish in one.
ToolResult tool_run(const std::string &bin, const std::vector<std::string> &args,
                    const std::vector<std::string> &env,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
