// A connector with two instances for queue tests: every wake-up of its instances is
// recorded (through the state machine's event table), and its queues are emptied and
// freed with it.
#pragma once

#include <cstdint>
#include <vector>

#include "connector/connector.h"

struct QE;
struct list_t;

struct QueueConnector {
    connector_t *c;
    connectorchild_t *cc[2];

    // Instance n's wake-ups are recorded as n + 1, the dummy instance's as 9.
    explicit QueueConnector(int type, const char *name = "q1");
    ~QueueConnector();
    QueueConnector(const QueueConnector &) = delete;
    QueueConnector &operator=(const QueueConnector &) = delete;

    // The list of the key, borrowed; NULL when none.
    list_t *queue(const char *key);
};

// Starts recording wake-ups (CSM_EVENT_ENTRY_IN_QUEUE) afresh; stop_wakeups stops it.
void record_wakeups(void);
void stop_wakeups(void);
std::vector<intptr_t> wakeups_so_far(void);

// A new message with a new id, for the user (xusername) and bound to the instance when >= 0.
QE *queue_qe(const char *xuser = nullptr, int instance = -1);

// The entries queued on the connector, list by list in queue order; borrowed, they stay
// queued. Not while anything else changes the queues.
std::vector<QE *> queued_entries(connector_t *c);
// Takes every queued entry out of the connector's queues; the caller's.
std::vector<QE *> take_queued(connector_t *c);
// Takes every queued entry out and frees it, with the lists; how many there were.
int free_queued(connector_t *c);
