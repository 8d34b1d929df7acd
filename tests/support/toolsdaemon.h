// zovd for the tests of the command-line programs: an MGP connector `mgp' with the users
// admin (ADMIN) and alice, the outgoing SMPP connectors `smsc' and `spare', which never
// connect, so that messages routed to them (destinations 4699...) stay queued, a client.cfg
// that logs in as admin, and a runner for the programs with ZOVDIR set to the directory.
#pragma once

#include <string>
#include <vector>

#include "support/zovdproc.h"

class ToolsDaemon : public ZovdProcess {
protected:
    // zovd: the daemon program.
    ToolsDaemon(const char *zovd, const char *dirprefix, int keybase);

    // Writes server.cfg with further general lines and sections, and client.cfg, then
    // starts the daemon.
    void start(const std::string &sections = "", const std::string &general = "");
    // Queues n messages for `smsc' through MGP as admin; their ids.
    std::vector<std::string> queue_messages(int n);
    // Runs the program with args and ZOVDIR set, standard input from /dev/null; its exit
    // code (-1 when a signal ended it or it ran over a minute), *out its standard output
    // and error.
    int run(const std::string &bin, const std::vector<std::string> &args, std::string *out);
    // The shell command line that runs the program with ZOVDIR set, for a terminal.
    std::string command(const std::string &bin, const std::vector<std::string> &args) const;

    int port_ = 0;
};
