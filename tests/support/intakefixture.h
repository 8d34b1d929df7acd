// A driver session over a socket pair whose peer writes requests in bursts, the messages it
// takes routed to a second connector "out", save hooks that show whether a burst shared one
// save or one failed, and (for an outgoing session) the report engine holding the records
// that an SMSC's reports are matched to. The test reads the peer's side itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "store/qedb.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

struct QE;
struct vbuf_t;

// Saves made while a message of the burst was queued at `intake_watched' already: a burst
// whose saves share one group sees none.
extern std::atomic<int> intake_saves_seen_queued;
extern connector_t *intake_watched;
int intake_save_watching_queue(connector_t *, QE *, vbuf_t *);
int intake_save_fails(connector_t *, QE *, vbuf_t *);

class SessionIntakeTest : public testing::Test {
protected:
    SessionIntakeTest(protocol_t protocol, const char *name)
        : default_save_(qe_db_backend_save), t_(protocol, name) {}
    // Sets the driver's slots with setup, connects the session (peer_fd_ is the other end)
    // and routes every message to "out".
    void open_session(int (*setup)(connector_t *));
    void close_session();
    // Starts the report engine on a spool of its own and, with outgoing, turns the session
    // into a bound outgoing one.
    void start_reports(bool outgoing = true);
    void stop_reports();
    // The record of message id, sent to "out"'s SMSC; with scts, answered with that time
    // stamp. Its reports go to "out". The caller frees the message.
    QE *sent(const std::string &id, const std::string &scts);
    // The records the reports queued at "out" are for, in queue order.
    std::vector<std::string> reported();
    // A message read alone (a client that waits for each answer) gets its id from a counter
    // write synced with its message's group, not on its own: with the counter without a
    // window, while it cannot be synced the message is refused and nothing is queued, and
    // once it can the next one is accepted and queued. send_alone(n) sends the n-th
    // message alone, reads its answer and says whether it accepted the message.
    void expect_alone_synced_with_group(const std::function<bool(int)> &send_alone);

    int (*const default_save_)(connector_t *, QE *, vbuf_t *);
    TempLogServer logs_;
    TestConnector t_;
    TestConnector out_{PROTOCOL_SMPP, "out"};
    ConnectorRegistry registry_;
    connectorthread_t *ct_ = nullptr;
    int peer_fd_ = -1;
    TempDir spool_{"zovintakereports"};
    char *saved_spool_ = nullptr;
};
