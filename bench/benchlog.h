// A log server over a temporary directory, with the buffered writing of a running daemon,
// for benchmarks that measure work which logs. Only the owner (one thread of a
// multi-threaded benchmark) sets it up and removes it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/log.h"
#include "runtime/logrotate.h"

struct LogDir {
    std::string dir;
    bool owner;
    explicit LogDir(bool is_owner = true) : owner(is_owner)
    {
        if (!owner)
            return;
        char tmpl[] = "/tmp/zovbenchlogXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("ZOVDIR", dir.c_str(), 1);
        setenv("ZOVLOGDIR", "log", 1);
        logserver_alloc();
        logserver_initvalues2(0, 1);
        log_update_rotate_values2(nullptr, nullptr);
        log_setlevels2(XLOG_INFO, XLOG_INFO, XLOG_INFO, XLOG_INFO);
        log_enable_flushlogs();
    }
    ~LogDir()
    {
        if (!owner)
            return;
        logserver_free();
        std::filesystem::remove_all(dir);
    }
    LogDir(const LogDir &) = delete;
    LogDir &operator=(const LogDir &) = delete;
};
