// The connectors' queues at start and stop: the queue file "queues.dat" read back at
// start-up, and the flush that empties every queue at shutdown. Not built yet: there are
// no queues.
#pragma once

struct QE;

// Loads "queues.dat" at start-up.
void queues_load(void);
// Empties all queues at shutdown; with flush every message is saved to the store first.
void queues_flush(int flush);
// A copy of the message with all its options, the caller's; NULL when none was made.
QE *qe_duplicate(QE *qe);
// Frees the message; with unlink also its copy in the store.
void qe_free2(QE *qe, int unlink);
