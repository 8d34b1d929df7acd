// zovd as a child of a process test: a temporary ZOVDIR with its log folder, a shared
// memory key of the test process's own in server.cfg, and that segment removed at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

// Waits for pid to end and reaps it (true); *code is then its exit code, or -1 when a
// signal ended it. False when it is still running after limit.
bool wait_exited(pid_t pid, std::chrono::milliseconds limit, int *code = nullptr);

// Waits for pid to end; its exit code, or -1 when it died from a signal or did not end in
// time (then it is killed and reaped).
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

class ZovdProcess : public testing::Test {
protected:
    // bin: the zovd program; dirprefix: of the temporary directory; keybase: the high byte
    // of the segment key, the low bits come from the process id.
    ZovdProcess(const char *bin, const char *dirprefix, int keybase);

    void SetUp() override;
    void TearDown() override;

    // server.cfg: the test's own segment key and the given lines.
    void config(const std::string &lines);
    // The content of a file in the log folder.
    std::string log(const std::string &file) const;
    bool segment_exists() const;

    // Starts zovd with args in the directory, ZOVDIR and ZOVLOGDIR set to it and its log
    // folder, the caller's other ZOV* variables left out and env added (in place of the
    // caller's variables of the same names). Standard input is /dev/null; standard output
    // goes to the file out, standard error to err (empty: to out as well). as_nobody runs
    // it as nobody under a small process limit.
    pid_t spawn(const std::vector<std::string> &args, const std::string &out,
                const std::string &err = "", const std::vector<std::string> &env = {},
                bool as_nobody = false);

    // Every log file and the daemon's output file "daemon.out", for failure messages.
    std::string logs() const;

    // Starts the daemon in the foreground (output to "daemon.out") and waits until the
    // general log shows its start number round + 1; stops it with SIGTERM and checks that
    // it ended cleanly. For tests that restart the daemon over one directory.
    // env: further variables of the daemon's environment ("NAME=value").
    void start_daemon(int round, const std::vector<std::string> &env = {});
    void stop_daemon();
    // How often what occurs in text.
    static int count_of(const std::string &text, const std::string &what);

    // The daemon the test runs, if any: TearDown kills it (SIGKILL) unless it is reset to
    // -1 after the test ended it itself.
    pid_t daemon_ = -1;
    // TearDown first stops the daemon (SIGTERM, up to 20 s), so that it ends as in use.
    bool stop_at_teardown_ = false;
    std::string bin_;
    TempDir dir_;
    int key_ = 0;
};
