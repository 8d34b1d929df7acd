// LevelDB databases of the stores: "<spool>/leveldb/<name>", each store holding its own
// handle; handles are used from several threads without a lock of this layer. Reads and
// writes share one read-options and one write-options object (the engine's defaults)
// that live from the first open to the last close. Engine errors are logged with the
// engine's message and reported as -1; nothing is ever moved aside here.
//
// In a read-only run (spool_readonly) every store is opened as a private copy in a scratch
// directory (an empty one for a store that does not exist), dropped at close: what the
// run writes never reaches the spool, and "<spool>/leveldb" is not created.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <leveldb/c.h>

struct vbuf_t;

// The database path of name (buffer emptied first); creates "<spool>/leveldb" (0770)
// when missing, but not in a read-only run.
void ldb_build_path(vbuf_t *buf, const char *name);

// Opens the database of name with an optional key order. Without create, a database
// that does not exist gives NULL without a message. A database is created only where none
// exists (no directory, or an empty one); one that exists is opened with the engine's
// paranoid checks, so that a damaged one fails (logged at ERROR with its path and the
// engine's reason) and its files stay as they are. NULL on failure.
leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create);
leveldb_t *ldb_open(const char *name);
// ldb_open for a store of messages or reports, named in the spool's record of the stores
// it holds (heldstores.h): one the record names and that is gone refuses the open.
leveldb_t *ldb_open_held(const char *name);
void ldb_close(leveldb_t *db);

// Reads the value of a key (keylen < 0: the key's text length) into target, which is
// emptied first. 0 also for a missing key (target empty), -1 on an engine error. A NULL
// handle or key, or an empty key, gives 0 and leaves target alone.
int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target);
int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target);

// Puts the value under the key, or deletes the key when the value is empty (valuelen
// <= 0, or a NULL or empty buffer). A NULL handle or an empty key: 0, nothing done.
int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const void *value,
                       int valuelen);
int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value);
int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value);
// Takes the locks of these stripes, each once, in ascending order: the order of every
// holder of several, so that two never wait for each other. Leaves stripes sorted without
// repeats, for ldb_unlock_stripes.
void ldb_lock_stripes(std::mutex *locks, std::vector<size_t> *stripes);
void ldb_unlock_stripes(std::mutex *locks, const std::vector<size_t> &stripes);
// Deletes the keys in one write, not synced, but a key whose staged write is not written
// yet goes behind it, as ldb_update_record3 does: 0, or -1 (logged) when a write failed.
int ldb_delete_keys(leveldb_t *db, const std::vector<std::string> &keys);
// One synced write that makes every write to the store before it durable; a store of
// messages or reports (ldb_open_held) carries the message-id counter in it, any other
// syncs the counter first. 0, or -1 (logged).
int ldb_sync(leveldb_t *db);
// Writes the batch's puts and deletes in one write, not synced: 0, or -1 (logged) when the
// engine refused it, and then none of it was written. A NULL handle: -1.
int ldb_write_batch(leveldb_t *db, leveldb_writebatch_t *batch);
// As ldb_update_record2 for a non-empty value, but returns only once the record has reached
// the disk: for records whose loss after a power failure would lose an accepted message.
// Stage and wait (below): writers at the same time share one sync.
int ldb_update_record_synced(leveldb_t *db, const char *key, int keylen, const vbuf_t *value);

// Group commit, per handle. A staged put joins the open group; the group is written as
// one batch with one sync by its leader, the first waiter that finds no group write in
// flight, while writes staged meanwhile gather in the next group. A ticket names the
// group. Groups are written in staging order, so when a wait returns every ticket staged
// before it on that handle is decided too (its own wait returns at once). Until its group
// is written a staged record is not read back. A plain write or delete of a key whose
// staged write is not yet written goes into the next group and waits for it, so that it
// is not undone by the staged one.
typedef uint64_t ldb_ticket_t;
// Stages the put of a non-empty value: 0 with *ticket set. An empty value deletes at once
// (as ldb_update_record2) and a NULL handle or empty key does nothing; both give ticket 0,
// which is done already. A handle not opened by ldb_open2 writes synced at once.
int ldb_stage_record(leveldb_t *db, const char *key, int keylen, const vbuf_t *value,
                     ldb_ticket_t *ticket);
// Waits until the ticket's group is written: 0 when it is durable, -1 when that write
// failed (every write of the group failed with it) or the ticket is none of this handle.
int ldb_wait_record(leveldb_t *db, ldb_ticket_t ticket);
// For tests: when set and non-zero for the handle, a group write fails without writing.
extern int (*ldb_group_write_fault)(leveldb_t *db);

// Visits the records in key order; now is the time taken once before the walk. The
// walk stops after a record for which func returns 0. Returns the number of records
// visited, the stopping one included (func NULL: all records).
typedef int (*ldb_foreach_func_t)(const char *key, size_t keylen, const char *value,
                                  size_t valuelen, time_t now, void *arg);
int ldb_foreach(leveldb_t *db, ldb_foreach_func_t func, void *arg);
// As ldb_foreach, but for a walk that must see every record (a store's load): -1 when
// the engine could not read them all (logged), else the count.
int ldb_foreach_all(leveldb_t *db, ldb_foreach_func_t func, void *arg);
// Rebuilds the database of name from what of it can be read (the engine's repair), for
// an operator who asked for it: records that cannot be read are lost. 0, or -1 (logged)
// when there is no such database or the repair failed. REQUIRES: the database is not open.
int ldb_repair(const char *name);
// As ldb_foreach, from the first key at or after start (NULL or startlen 0: the first),
// so that a walk cut short can go on where it stopped.
int ldb_foreach_from(leveldb_t *db, const char *start, size_t startlen, ldb_foreach_func_t func,
                     void *arg);

// Reads keys that mostly come in ascending order, as a walk along records written in
// order does, through one iterator: the next key is then a step away rather than a
// lookup. A key the iterator does not hold is looked up afresh, since it may have been
// written after the iterator was made. A key it holds reads as it was then: for walks
// over keys that no other writer deletes, whose values are written once or are only
// looked at for whether they are there.
class ldb_forward_reader_t {
public:
    explicit ldb_forward_reader_t(leveldb_t *db);
    ~ldb_forward_reader_t();
    ldb_forward_reader_t(const ldb_forward_reader_t &) = delete;
    ldb_forward_reader_t &operator=(const ldb_forward_reader_t &) = delete;
    // As ldb_read_vbuf2.
    int read(std::string_view key, vbuf_t *target);

private:
    bool position(std::string_view key);
    leveldb_t *db_;
    leveldb_iterator_t *it_;
};
