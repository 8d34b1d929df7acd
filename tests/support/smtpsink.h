// Postfix's smtp-sink as the mail server of a process test: it listens on a loopback port
// the kernel picked and keeps each mail it takes as a file of its own.
#pragma once

#include <memory>
#include <string>

#include "support/httpclient.h"
#include "support/testutil.h"

struct SmtpSink {
    int port = 0;
    std::string dir; // where the mails are: top/sink
    std::unique_ptr<ChildProgram> proc;

    // Starts it and waits until it listens (a failure is fatal to the test). When the test
    // runs as root it runs as nobody, so top is opened for it to reach its directory.
    void start(const TempDir &top);
};
