// One MariaDB server for the whole test program, started on first use on a temporary data
// directory with a unix socket and a free loopback port, stopped by its PID and its
// directory removed when the program ends. Tests skip when the server cannot be had.
#pragma once

#include <string>

struct MariaDbServer {
    std::string dir;    // data directory
    std::string socket; // dir + "/s.sock"
    int port = 0;       // TCP port on 127.0.0.1
};

// The running server, or NULL with the reason in *why (server binaries missing, start
// failure).
const MariaDbServer *mariadb_server(std::string *why = nullptr);

// Runs SQL as root through the socket with the command-line client; its stdout in *out.
// 0 on success.
int mariadb_root_sql(const std::string &sql, std::string *out = nullptr);

