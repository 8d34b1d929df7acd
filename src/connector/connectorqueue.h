// The connectors' queues at start and stop: the queue file "queues.dat" read back at
// start-up, and the flush that empties every queue at shutdown. Not built yet: there are
// no queues.
#pragma once

// Loads "queues.dat" at start-up.
void queues_load(void);
// Empties all queues at shutdown; with flush every message is saved to the store first.
void queues_flush(int flush);
