// A driver session over a socket pair whose peer writes requests in bursts, the messages it
// takes routed to a second connector "out", save hooks that show whether a burst shared one
// save or one failed, and (for an outgoing session) the report engine holding the records
// that an SMSC's reports are matched to. The test reads the peer's side itself, or lets
// FramePeerIntakeTest play it with a frame-level peer.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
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
// Fails the saves of the messages whose text starts with "lost", so that one batch of a
// burst fails and the next is saved.
int intake_save_fails_lost(connector_t *, QE *, vbuf_t *);

class SessionIntakeTest : public testing::Test {
protected:
    SessionIntakeTest(protocol_t protocol, const char *name)
        : default_save_(qe_db_backend_save), t_(protocol, name) {}
    // Sets the driver's slots with setup, connects the session (peer_fd_ is the other end)
    // and routes every message to "out".
    void open_session(int (*setup)(connector_t *));
    void close_session();
    // Makes the session an incoming one that knows the users of lines ("name password"
    // each, LF-ended).
    void load_users(const std::string &lines);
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
    // write that its message's group carries, not synced on its own: with the counter
    // without a window, a counter file that cannot be synced refuses nothing and is not
    // synced, and a failed group refuses its message and queues nothing. send_alone(n)
    // sends the n-th message alone, reads its answer and says whether it accepted it.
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

// A session whose peer the test plays with Io, a frame-level peer (CimdPeerIo, OisPeerIo,
// UcpPeerIo) whose member next(ms) takes the next whole frame that came: SetUp opens the
// session with the driver's setup, and responses() reads as the driver's thread does, with
// readop, until the peer has had its answers.
template <class Io, auto next = &Io::frame>
class FramePeerIntakeTest : public SessionIntakeTest {
protected:
    using Frame = decltype((std::declval<Io &>().*next)(0));
    // readop: one read of the driver's thread, with whatever else that thread does with
    // what it read before it lets the writer run.
    FramePeerIntakeTest(protocol_t protocol, const char *name, int (*setup)(connector_t *),
                        int (*readop)(connectorthread_t *, const deadline_t *))
        : SessionIntakeTest(protocol, name), setup_(setup), readop_(readop) {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open_session(setup_));
        peer_.fd = peer_fd_;
    }
    void TearDown() override
    {
        close_session();
        if (peer_.fd >= 0)
            close(peer_.fd);
    }
    void send(const std::string &bytes) { ASSERT_TRUE(peer_.send(bytes)); }
    // Reads until n responses came (each read handles what has arrived), in arrival order.
    std::vector<Frame> responses(size_t n)
    {
        std::vector<Frame> out;
        for (int reads = 0; out.size() < n && reads < 50; reads++) {
            deadline_t dl;
            deadline_init(5, &dl);
            int rc = readop_(ct_, &dl);
            ct_update2(ct_, 3);
            EXPECT_TRUE(rc == 0 || rc == ZOV_READ_TIMEOUT) << rc;
            for (Frame f = (peer_.*next)(100); f.ok; f = (peer_.*next)(100))
                out.push_back(f);
        }
        return out;
    }

    Io peer_;

private:
    int (*const setup_)(connector_t *);
    int (*const readop_)(connectorthread_t *, const deadline_t *);
};
