// The outgoing HTTP connector as the daemon runs it, for tests against the test HTTP
// server: one connector "web1" made on a service's address (make), started with its
// instance threads (start) and stopped (stop); entries queued on it (entry, queue) end
// accepted, failed or retried (fate), as their end status and the queues show.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "connector/connector.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

struct QE;

enum class Fate { Pending, Accepted, Failed, Retried };

const char *fate_name(Fate f);

struct HttpOut : testing::Test {
    TempLogServer logs;
    std::unique_ptr<TestConnector> t;
    bool started = false;

    void SetUp() override;
    void TearDown() override;
    // A connector on the address of a service, as ADDRESS gives it.
    connector_t *make(const std::string &address, subprotocol_t sub = SUBPROTOCOL_DEFAULT);
    // A connector made the same way under another name (its instances are the caller's
    // to stop, with halt).
    static std::unique_ptr<TestConnector> build(const char *name, const std::string &address,
                                                subprotocol_t sub = SUBPROTOCOL_DEFAULT);
    void start();
    void stop();
    // Stops the connector's instances and frees what is left in its queues; stop then
    // joins every thread.
    static void halt(connector_t *c);
    // A new entry from 4670001 to 4670002 with the text, its end recorded.
    QE *entry(const std::string &text = "hello world");
    // Queues the entry on the connector (NULL: the one of make); its id.
    std::string queue(QE *qe, connector_t *c = nullptr);
    // The entry's final MGP status, -1 while it has none.
    int end_status(const std::string &id);
    // The limit leaves room for a sanitized build on a loaded machine: an endless reply is
    // read up to the body limit (16 MiB) before its status decides, which took 16 s there.
    Fate fate(const std::string &id,
              std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
    connectorchild_t *instance();
    // A failure that counts against the connector leaves the instance in ERROR.
    bool counted();
    std::string mainlog();
    // The tries of the entry queued on c (queued: how many of it are queued).
    static int tries_queued(connector_t *c, const std::string &id, int *queued = nullptr);
};
