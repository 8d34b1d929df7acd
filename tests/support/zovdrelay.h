// zovd relaying numbered messages from an npm smpp ESME to an npm smpp SMSC, for process
// tests that break something in the middle of the traffic and then count what arrived:
// the relay's configuration, the daemon's start and kill -9, an ESME run that records
// which messages it saw accepted, and an SMSC whose lines a thread of its own reads, so
// that it takes messages while the test does other things.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/nodepeer.h"
#include "support/zovdproc.h"

// Message i of a test goes to this destination plus i, which the SMSC's line names.
constexpr long kRelayFirstDst = 46700000;

class ZovdRelay : public ZovdProcess {
protected:
    using ZovdProcess::ZovdProcess;

    // server.cfg with the message store backend, the incoming SMPP connector "in" on
    // inport (user esme, password secret) and the outgoing one "out" to the SMSC on
    // outport (one instance, the given window, RETRYTIME=1 and no limit of failed
    // connects), every destination 467... routed to "out"; extra: further general lines.
    void config_relay(const std::string &backend, int inport, int outport, int window,
                      const std::string &extra = "");

    // Starts zovd and waits until it says so; the start-up line of an earlier run is
    // removed first so that it is not taken for this one.
    bool start();
    void kill9();

    // A node ESME binds to port and submits count messages, first to first + count - 1,
    // at most window of them unanswered at once, and adds each one answered with status 0
    // to accepted (and its message id to ids, when given); after_answer runs after every
    // answer. Returns when all are answered or the session ends. False when the ESME did
    // not start or its bind was refused.
    bool submit(int port, int first, int count, int window, std::set<int> *accepted,
                const std::function<void()> &after_answer = {},
                std::map<int, std::string> *ids = nullptr);

    // For a failure message, once the daemon has stopped: where each message of which is,
    // one line each with its id from ids, its record in the message store (the connector
    // it is queued on, its tries and hold) or none, and the connector log lines that name
    // its destination.
    std::string whereabouts(const std::set<int> &which, const std::map<int, std::string> &ids) const;

private:
    std::string backend_ = "LEVELDB";
};

// An npm smpp SMSC on a given port, its lines read by a thread: each submit_sm counted by
// destination, the starts and ends of its sessions counted.
class SmscSink {
public:
    SmscSink() = default;
    ~SmscSink() { stop(); }
    SmscSink(const SmscSink &) = delete;
    SmscSink &operator=(const SmscSink &) = delete;

    // False when the SMSC did not start listening on port.
    bool start(int port);
    // Kills the SMSC (SIGKILL) and reads what it printed up to its end.
    void stop();

    // How often each destination came, over every start of the sink.
    std::map<long, int> got() const;
    // Whether the SMSC now running has a session open: a bind came and no end since.
    bool in_session() const;
    // The messages of accepted that never came.
    std::set<int> missing(const std::set<int> &accepted) const;
    // Waits until every message of accepted came (true) or limit passed without a new one
    // coming (false).
    bool wait_all(const std::set<int> &accepted, std::chrono::milliseconds limit) const;

private:
    void read_lines();

    std::unique_ptr<NodePeer> peer_;
    std::thread reader_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::map<long, int> got_;
    int binds_ = 0;
    int closes_ = 0;
};
