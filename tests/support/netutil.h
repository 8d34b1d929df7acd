// Network fixtures the test programs share: a connection handle over a socket pair, with
// the test as the peer, and loopback ports the kernel picks and servers listen on.
#pragma once

#include <string>

#include "runtime/io.h"

// A connection handle on one end of a stream socket pair, made with the owner's reference;
// the test writes to and reads from the other end, peer.
struct SocketPair {
    FaxData *FD = nullptr;
    ZOVSocket *fb = nullptr;  // the socket view of FD: the owner's reference
    int peer = -1;

    SocketPair();
    // Closes the peer, releases the owner's reference and frees the handle.
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    // Writes all bytes at the peer's end.
    void send(const std::string &bytes);
    // Closes the peer's end: the handle sees the connection end.
    void hangup();
    // Bytes the kernel holds for the handle, not yet read into its buffer.
    int pending() const;
};

// A loopback TCP port that the kernel picked and keeps reserved for the test program: a
// server that binds it with SO_REUSEADDR gets it, and until then a connection is refused.
// 0 when none could be had.
int free_port();
// Lets go of a port free_port reserved, for a socket that binds it without SO_REUSEADDR (an
// outgoing connection's source port).
void free_port_release(int port);
// True when a server accepts a TCP connection at 127.0.0.1:port (the connection is closed
// at once).
bool port_accepts(int port);
