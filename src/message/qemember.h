// The queue entry's members seen from its own creation and release (message/qe.cpp); they
// live in message/qeoption.cpp, which alone knows their layout.
#pragma once

struct QE;

// Every member deleted and NEW, then MSGTYPE 1, STATUS 8 (queued), MESSAGEMODE -1,
// PRIORITY 0 and QPRIORITY 3 live; the two buffers empty.
void qe_members_init(QE *qe);
// Frees the heap texts; the members keep type, state and mark with an empty text.
void qe_members_clear(QE *qe);
