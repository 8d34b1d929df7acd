// zovd relaying numbered messages to an npm smpp SMSC, for process tests that break
// something in the middle of the traffic and then count what arrived: the relay's
// configuration, the daemon's start and kill -9, a submitter run that records which
// messages it saw accepted (an npm smpp ESME, HTTP /bin/send over keep-alive connections,
// or a UCP client sending 51s), and an SMSC whose lines a thread of its own reads, so that
// it takes messages while the test does other things.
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
#include <vector>

#include "support/nodepeer.h"
#include "support/zovdproc.h"

// Message i of a test goes to this destination plus i, which the SMSC's line names.
constexpr long kRelayFirstDst = 46700000;

// How the messages of a relay test come in: the protocol of the incoming connector "in"
// and of the client that submits to it.
enum class RelayIn { Smpp, Http, Ucp };

// "SMPP", "HTTP" or "UCP", for case names.
const char *relay_in_name(RelayIn in);

class ZovdRelay : public ZovdProcess {
protected:
    using ZovdProcess::ZovdProcess;

    // server.cfg with the message store backend, the incoming connector "in" of the
    // protocol in on inport (user esme, password secret; for HTTP an instance per
    // connection the submitter opens) and the outgoing SMPP one "out" to the SMSC on
    // outport (one instance, the given window, RETRYTIME=1 and no limit of failed
    // connects), every destination 467... routed to "out"; extra: general settings
    // ("KEY=value" lines). submit() then speaks in's protocol.
    void config_relay(const std::string &backend, int inport, int outport, int window,
                      const std::string &extra = "", RelayIn in = RelayIn::Smpp);

    // Starts zovd and waits until it says so; the start-up line of an earlier run is
    // removed first so that it is not taken for this one. env: further variables of the
    // daemon's environment ("NAME=value").
    bool start(const std::vector<std::string> &env = {});
    void kill9();

    // The client of the protocol config_relay gave "in" submits count messages to port,
    // first to first + count - 1, at most window of them unanswered at once (0: the
    // client's default), and adds each one its answer accepted to accepted (and the id
    // the answer names to ids, when given); after_answer runs after every answer, never
    // in two threads at once. Returns when all are answered or the connections ended.
    // False when the client could not start, connect or log in.
    //   SMPP: a node ESME, window submit_sm unanswered; accepted is status 0.
    //   HTTP: window keep-alive connections (default and at most kRelayHttpConnections),
    //         each with one GET /bin/send at a time; accepted is a reply whose one row
    //         says status 0 under an id.
    //   UCP: one session (login by 60), window 51s unanswered (default 20, at most 99),
    //        written together with distinct TRNs; accepted is the result 'A' to its TRN.
    bool submit(int port, int first, int count, int window, std::set<int> *accepted,
                const std::function<void()> &after_answer = {},
                std::map<int, std::string> *ids = nullptr);
    // Over SMPP, the node ESME of the next submit() kills the daemon with SIGKILL at its
    // answers-th answer (kill9() then only reaps it): the ESME runs ahead of this process
    // by the lines its pipe holds, and a kill from after_answer could come after the
    // daemon answered every message. The other clients run here, so after_answer kills
    // in time and this is ignored for them.
    void kill_at_answer(int answers) { kill_at_ = answers; }

    // For a failure message, once the daemon has stopped: where each message of which is,
    // one line each with its id from ids, its record in the message store (the connector
    // it is queued on, its tries and hold) or none, and the connector log lines that name
    // its destination.
    std::string whereabouts(const std::set<int> &which, const std::map<int, std::string> &ids) const;

    // HTTP connections of a submission at most: the instances of an HTTP "in".
    static constexpr int kRelayHttpConnections = 4;

private:
    bool submit_smpp(int port, int first, int count, int window, std::set<int> *accepted,
                     const std::function<void()> &after_answer, std::map<int, std::string> *ids);
    bool submit_http(int port, int first, int count, int window, std::set<int> *accepted,
                     const std::function<void()> &after_answer, std::map<int, std::string> *ids);
    bool submit_ucp(int port, int first, int count, int window, std::set<int> *accepted,
                    const std::function<void()> &after_answer, std::map<int, std::string> *ids);

    int kill_at_ = 0;
    std::string backend_ = "LEVELDB";
    RelayIn in_ = RelayIn::Smpp;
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
    // One of the SMSC's commands (a line on its standard input).
    void command(const std::string &line);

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
