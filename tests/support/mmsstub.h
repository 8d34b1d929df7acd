// A small MMS relay or push proxy for tests: python's http.server answering each POST
// with the next of the replies given (the last one repeats) and recording what came.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/testutil.h"

class Stub {
public:
    // replies: a JSON list of {"status": n, "headers": {...}, "body": text} or with "hex"
    // instead of "body"; files go into dir under name.
    Stub(const TempDir &dir, const std::string &name, const std::string &replies);
    ~Stub();
    Stub(const Stub &) = delete;
    Stub &operator=(const Stub &) = delete;
    std::string url(const std::string &path = "/mms") const;
    // One line per request so far: HTTP version, path, Content-Type, body in hex.
    std::vector<std::string> requests() const;
    int port = 0; // 0 when the stub did not start

private:
    std::string script_, log_;
    pid_t pid_ = -1;
};

// The bytes of a hexadecimal text.
std::string unhex(const std::string &hex);
