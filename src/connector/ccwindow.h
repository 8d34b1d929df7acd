// Send window of an instance: the adaptive window state and the operations waiting to be
// written. Not built yet: no instance has window state or waiting operations.
#pragma once
#include <ctime>

struct connectorchild_t;
struct oppending_t;

// The automatic window state of an instance (wsinfo), guarded by its threadlock.
struct cc_windowsize_t {
    int ws;          // current window size
    int wsmax;       // highest size reached
    int delta;       // +1 or -1, the direction of the next change
    int nops;        // responses counted in the current period
    int start_msecs; // start of the current period on the monotonic clock
    time_t start;    // 0 when no period runs
    int mps[100];    // last measured rate for each window size
    int usage[100];  // how often each size was used for a period
};

// Frees an encoded operation and its buffer; NULL is ignored.
void oppending_free(oppending_t *op);
// With flag 2 (re)starts the instance's adaptive window at size 1 and returns it; without
// it frees the state and returns NULL. Flag 1 leaves threadlock held on return.
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
