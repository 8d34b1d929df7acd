// The message store that writes in groups (LevelDB), on a spool of its own for one test,
// with its group writes gated: a test holds the first group write while a reader goes on,
// and makes one group fail, to show that answers wait for their group and that a failed
// group refuses exactly its own requests.
#pragma once

#include "support/testutil.h"

class GroupGate {
public:
    // hold_first: the first group write waits for release() (20 s at most, so that a
    // reader that waits for it shows as a failure, not a hang). fail: the number (from 1)
    // of the group write that fails; 0, none.
    GroupGate(bool hold_first, int fail);
    ~GroupGate();
    GroupGate(const GroupGate &) = delete;
    GroupGate &operator=(const GroupGate &) = delete;

    // Waits up to 20 s until n group writes have begun.
    bool entered(int n);
    void release();
    // The group writes begun so far.
    int groups();

    bool ok = false; // the store opened

private:
    TempDir spool_{"zovgroupgate"};
    char *saved_spool_;
};

// The message-id counter without a window (IDWINDOW 1), on a spool of its own for one
// test, with its syncs made to fail on demand: a reader's reservation is left unsynced
// and synced with its group, so a failed counter sync refuses that group's requests.
// The test program's usual counter is opened again at the end.
class CounterGate {
public:
    CounterGate();
    ~CounterGate();
    CounterGate(const CounterGate &) = delete;
    CounterGate &operator=(const CounterGate &) = delete;

    void fail(bool on);
    // The syncs of unsynced counter writes tried so far.
    int syncs();

    bool ok = false; // the counter opened

private:
    TempDir spool_{"zovcountergate"};
};
