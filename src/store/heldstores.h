// The spool's record of the stores it holds, "<spool>/held-stores": one line per store
// file or directory, relative to the spool. A store of messages or reports that is gone
// from the spool while the record names it was removed by hand or lost with its disk, and
// starting with it empty would lose its queue without a word; its open is refused instead.
//
// A store is named once it exists (after its creation) and unnamed before it is removed
// as empty, so that a crash in between leaves a store that exists and is not named, which
// its next open names again. The record is written whole (a new file renamed over the
// old one, synced). Nothing is read or written in a read-only run.
#pragma once
#include <string>

// 0 when the store at path may be opened: it exists, or the record does not name it. -1
// (logged at ERROR with the path, the record and what to do) when it is named and gone.
int held_store_check(const std::string &path);
// Names the store at path in the record unless it is there already; failures are logged.
void held_store_add(const std::string &path);
// Takes the store at path out of the record, before its files are removed.
void held_store_drop(const std::string &path);
// The record's path ("" without a spool directory).
std::string held_store_record(void);
