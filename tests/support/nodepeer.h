// A peer written with an npm library (tests/peers), run as a child process: commands go to
// its standard input, one per line; it reports what it got on standard output, one line per
// event: a word, then key=value fields.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// True when node is on the PATH: tests of npm peers skip without it.
bool node_installed();

struct NodePeer {
    pid_t pid = -1;
    int in = -1;  // the child's standard input
    int out = -1; // its standard output
    std::string buffered;
    bool closed = false; // its standard output ended: nothing more will come

    NodePeer() = default;
    // Kills the child by its pid and reaps it.
    ~NodePeer();
    NodePeer(const NodePeer &) = delete;
    NodePeer &operator=(const NodePeer &) = delete;

    // Runs node on tests/peers/<script> with args; false when it could not be started.
    bool start(const std::string &script, const std::vector<std::string> &args = {});
    // Starts a peer that listens (an SMSC) and gives the port it reports; "" when it did not
    // start or report one.
    std::string listen(const std::string &script, const std::vector<std::string> &args = {});
    void send(const std::string &line);
    // The next line that starts with word (lines before it are dropped), split into its
    // fields ("" holds the word); empty when none came within limit.
    std::map<std::string, std::string> expect(const std::string &word,
                                              std::chrono::milliseconds limit =
                                                  std::chrono::milliseconds(10000));
    // The next line, whatever it is; false when none came within limit or the output
    // ended (then closed is set).
    bool line(std::string *text, std::chrono::milliseconds limit);
};
