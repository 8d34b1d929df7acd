// One MariaDB server for the whole test program, started on first use on a temporary data
// directory with a unix socket and a free loopback port, stopped by its PID and its
// directory removed when the program ends. Tests skip only when the server programs are not
// installed; a server that is installed but does not start or answer fails them.
#pragma once

#include <string>

struct MariaDbServer {
    std::string dir;    // data directory
    std::string socket; // dir + "/s.sock"
    int port = 0;       // TCP port on 127.0.0.1
};

// True when the server programs are installed; otherwise false with the missing one in *why.
bool mariadb_installed(std::string *why = nullptr);

// The running server, or NULL with the reason in *why (programs missing, or the server did
// not start or answer; the reason then ends with its log).
const MariaDbServer *mariadb_server(std::string *why = nullptr);

// In a test or its SetUp: skips it when the server programs are not installed and fails it
// when they are but give no server; otherwise `server` points at the running server. `why`
// is a std::string that takes the reason.
#define MARIADB_REQUIRE(server, why)                                                           \
    do {                                                                                       \
        if (!mariadb_installed(&(why)))                                                        \
            GTEST_SKIP() << (why);                                                             \
        (server) = mariadb_server(&(why));                                                     \
        ASSERT_NE((server), nullptr) << "MariaDB is installed but gives no server: " << (why); \
    } while (0)

// Stops the server and keeps its data; 0 once it has ended.
int mariadb_stop();
// Starts the stopped server again on the same directory, socket and port; 0 once it
// answers, else -1 with the reason in *why.
int mariadb_start(std::string *why = nullptr);

// Runs SQL as root through the socket with the command-line client; its stdout in *out.
// 0 on success.
int mariadb_root_sql(const std::string &sql, std::string *out = nullptr);

