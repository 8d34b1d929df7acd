// Reading what the gateway wrote on a test socket: whole SMPP PDUs with a time limit.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <sys/socket.h>

#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "runtime/io.h"
#include "smsc/smpp.h"
#include "smsc/smpppdu.h"

struct Got {
    bool ok = false;
    smpp_header_t h = {};
    std::string body;
};

// Reads n bytes from fd, waiting at most ms for each chunk; false on time-out or close.
inline bool read_exactly(int fd, unsigned char *p, size_t n, int ms)
{
    size_t done = 0;
    while (done < n) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0)
            return false;
        ssize_t r = read(fd, p + done, n - done);
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

// The next PDU written to fd (header wait ms, body 1 s); ok false when none came whole.
inline Got read_pdu(int fd, int ms)
{
    Got g;
    unsigned char hb[16];
    if (!read_exactly(fd, hb, 16, ms))
        return g;
    smpp_parse_header(hb, &g.h);
    g.body.resize(g.h.datalen);
    if (g.h.datalen > 0 && !read_exactly(fd, (unsigned char *)g.body.data(), g.body.size(), 1000))
        return g;
    g.ok = true;
    return g;
}

// Sets up the SMPP connector with the window the tests use and connects its instance to one
// end of a socket pair, as a session that the tests drive: the thread view of that session,
// or NULL when no socket pair could be made. *peer gets the other end.
inline connectorthread_t *smpp_test_session(connector_t *conn, connectorchild_t *cc, int *peer)
{
    smpp_func_setup(conn);
    conn->opsmaxoutstanding = 10;
    conn->opsentexpires = 30;
    conn->first_trn = 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return nullptr;
    fd_fb_create(cc->FD, sv[0]);
    *peer = sv[1];
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
    int notify = 0;
    cc_setstate2(cc, KAXTHREADSTATE_CONNECTED, &notify);
    ct_update2(ct, 1);
    return ct;
}
