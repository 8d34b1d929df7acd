// An incoming HTTP instance whose connection is one end of a stream socket pair; the test is
// the peer at the other end, writing what a client sends and reading what the gateway wrote.
#pragma once

#include <string>

#include "support/ccfixture.h"

struct HttpConn {
    TestConnector t;
    int peer = -1;

    // IDLETIMEOUT 30 seconds, so that a 1-second wait for a request line is not the end.
    explicit HttpConn(protocol_t protocol = PROTOCOL_HTTP, const char *name = "web1");
    ~HttpConn();
    HttpConn(const HttpConn &) = delete;
    HttpConn &operator=(const HttpConn &) = delete;

    connectorchild_t *cc() const { return t.cc; }
    FaxData *FD() const { return t.cc->FD; }
    // Writes all bytes at the peer's end.
    void send(const std::string &bytes);
    // Closes the peer's end: the instance sees the connection end.
    void hangup();
    // Everything the instance has written so far (nothing is waited for).
    std::string received();
    // The next line still unread on the instance's connection, as its reader sees it; ""
    // when none comes within a tenth of a second.
    std::string next_line();
};
