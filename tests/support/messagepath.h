// The road of a message through the connector core over the loop protocol: entries received
// on the loop connector "in" route (ROUTE) to the loop connector "out", whose instances each
// talk to their own LoopPeer over a socket pair. Once started, every instance is driven by a
// writer thread (fetch, split and send within the window, write what waits for room) and a
// reader thread (responses), as the daemon's instance threads will drive it; both stop at
// their refresh point (connector_checkrefresh) at the top of every turn.
//
// Every entry made by MessagePath::entry reports its finishing here, by id, through the
// entry's post-response callback: finishing calls it with the final status, the response
// that completes the entry calls it with the peer's status first. Scripts must therefore
// NACK with statuses above MGP_STATUS_UNKNOWN, so that the two never mix.
// Only one MessagePath may exist at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "support/ccregistry.h"
#include "support/looppeer.h"
#include "support/loopproto.h"

struct QE;
struct qeid_t;

// The end of one entry as finishing saw it.
struct mp_finish_t {
    int count = 0;      // times finished
    int status = 0;     // final status (mgp_status_t)
    int reason = 0;     // the peer's status of a refused part
    int instance = -1;  // the instance that finished it
    int tries = 0;      // attempts repeated by retries
    std::string smscid;
};

struct MessagePath {
    // instances of "out", each with its peer following scripts[i] (the last script for
    // the rest; none: ACK everything); window is WINDOWSIZE. Long texts are split into
    // parts of 160 GSM characters, at most 4.
    MessagePath(int instances, int window, std::vector<LoopPeerScript> scripts = {});
    // Stops the threads, then frees the peers, what is still queued and the connectors.
    ~MessagePath();
    MessagePath(const MessagePath &) = delete;
    MessagePath &operator=(const MessagePath &) = delete;

    // Starts a writer and a reader thread per instance.
    void start();
    // Stops and joins them; done by the destructor too.
    void stop();
    // A new connection for instance i (after its session ended) to a new peer following
    // script, the instance CONNECTED again, as the instance thread does when it reconnects.
    void reconnect(int i, const LoopPeerScript &script = {});

    // A new entry received on "in" for dest with a GSM text, routed to "out"; the caller's.
    QE *entry(const std::string &dest, const std::string &text);
    // connector_handle_received on the instance of "in"; consumes qe.
    int receive(QE *qe, qeid_t *id);

    // What the threads would do, for tests that drive one instance by hand: one operation
    // read by instance i, and the requests waiting for room written as far as the window
    // allows.
    int read(int i);
    void write_waiting(int i);
    // The next entry queued for instance i sent by its writer (its id in *id when given):
    // connector_send's result, or -1 when none is queued.
    int send_next(int i, std::string *id = nullptr);
    int opssent(int i);
    int waiting(int i);

    // Entries finished so far, and a wait for n of them; false when the limit passed.
    size_t finished();
    bool wait_finished(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // A copy of the finishing records by id (qe_id_s), and whether to keep them, with the
    // protocol's and the peers' records of every message (the benchmark only counts).
    std::map<std::string, mp_finish_t> finishes();
    void keep_records(bool yes);
    // Attempts repeated by retries: the tries counted on the entries finished so far and
    // on those back in the queue of "out". Writes that connector_send refused.
    int retries();
    int send_errors() const { return send_errors_.load(); }

    ConnectorRegistry registry;
    LoopConnector in{"in"};
    connector_t *out = nullptr;
    loopproto_t *lp = nullptr; // the protocol record of "out"
    std::vector<connectorchild_t *> cc;
    std::vector<connectorthread_t *> writers; // the view of each instance's writer
    std::vector<connectorthread_t *> readers;
    std::vector<std::unique_ptr<LoopPeer>> peers;

private:
    friend void mp_on_response(connectorchild_t *cc, QE *qe, int status);
    void write_loop(int i);
    void read_loop(int i);

    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> send_errors_{0};
    bool keep_ = true;

    std::mutex lock_; // guards the records below
    std::condition_variable changed_;
    size_t finished_ = 0;
    int finished_tries_ = 0;
    std::map<std::string, mp_finish_t> finishes_;
};
