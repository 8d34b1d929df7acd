// A client that never stops sending, for the servers' size limits: a server must answer
// an input that runs past its limit as soon as it passes, not after reading on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// A loopback TCP connection to 127.0.0.1:port with a small send buffer, so that what the
// client has written is close to what the server has read; -1 when it cannot connect.
int flood_connect(int port);

struct FloodResult {
    size_t sent = 0;      // bytes written when the first byte of an answer came
    bool answered = false;
    bool closed = false;  // the server closed the connection
    std::string answer;   // everything the server sent, to its close or the time limit
};

// Writes head on fd, then repeat (not empty) over and over, until the server sends something, the
// connection fails or cap bytes went out; then reads what the server sends until it closes
// the connection or limit passes (a server that reads nothing for limit ends the writing
// as well). fd stays the caller's.
FloodResult flood(int fd, const std::string &head, const std::string &repeat, size_t cap,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
