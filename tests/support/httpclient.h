// Clients of the gateway's HTTP server for process tests: programs run as children (curl,
// jq, xmllint) with their output captured or left running beside the test (a mail sink, a
// scripted server), and a raw HTTP/1.x connection on loopback that
// writes exactly the bytes a test gives and reads each reply whole (by Content-Length or
// chunks), so that a test sees what the server does with a connection after a reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// True when the program is found on the PATH (tests that need it skip without it).
bool program_installed(const std::string &name);
// The same, or found in /usr/sbin, where Postfix keeps its programs out of a user's PATH.
bool system_program_installed(const std::string &name);

struct ProgramRun {
    int code = -1;   // exit code; -1 when it did not start, died from a signal or timed out
    std::string out; // standard output
    std::string err; // standard error
};

// Runs argv[0] (searched on the PATH) with input on its standard input; killed after limit.
ProgramRun run_program(const std::vector<std::string> &argv, const std::string &input = "",
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// The standard output and error of a shell command; *status gets its wait status.
std::string shell_output(const std::string &cmd, int *status = nullptr);

// argv[0] (searched on the PATH) running beside the test until the object ends, which
// stops it (SIGTERM) and reaps it.
struct ChildProgram {
    pid_t pid = -1; // -1 when it could not be started

    explicit ChildProgram(const std::vector<std::string> &argv);
    ~ChildProgram();
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;
};

struct RawReply {
    int status = 0;              // 0: no whole reply came
    std::string statusline;      // without CR LF
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;            // de-chunked
    bool chunked = false;
};

class RawHttp {
public:
    RawHttp() = default;
    ~RawHttp();
    RawHttp(const RawHttp &) = delete;
    RawHttp &operator=(const RawHttp &) = delete;

    // Connects to 127.0.0.1:port; false when it cannot.
    bool connect(int port);
    // Takes over a connected socket (the peer's end of a socket pair).
    void attach(int fd) { fd_ = fd; }
    // Writes all bytes; false when the connection refused them.
    bool send(const std::string &bytes);
    // Reads the next reply; false when the connection ended or limit passed before a
    // whole reply came (reply->status is then 0).
    bool read_reply(RawReply *reply,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when the server closed the connection within limit with no further bytes; false
    // when bytes came or it stayed open. Bytes that came are kept in extra().
    bool closed(std::chrono::milliseconds limit = std::chrono::seconds(20));
    const std::string &extra() const { return buffered_; }

private:
    // Reads more bytes into buffered_; 1 got bytes, 0 end of stream, -1 limit passed.
    int fill(std::chrono::steady_clock::time_point end);
    bool line(std::string *text, std::chrono::steady_clock::time_point end);
    bool bytes(size_t n, std::string *to, std::chrono::steady_clock::time_point end);

    int fd_ = -1;
    std::string buffered_;
};
