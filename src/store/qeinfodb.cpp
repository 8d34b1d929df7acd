#include "store/qeinfodb.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/storage.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "store/backend.h"
#include "store/groupwait.h"
#include "store/ldb.h"
#include "store/tc.h"

static const char QEINFO_NAME[] = "qeinfo";

// A vbuf that frees itself at the end of the block.
struct qeinfo_buf_t {
    vbuf_t b;
    qeinfo_buf_t() { vbuf_init0(&b); }
    ~qeinfo_buf_t() { vbuf_freeptr(&b); }
    qeinfo_buf_t(const qeinfo_buf_t &) = delete;
    qeinfo_buf_t &operator=(const qeinfo_buf_t &) = delete;
    std::string str() const { return std::string((const char *)b.ptr, b.len); }
};

// Replaces the caller's record with the one packed in bytes; 1 when it unpacks.
static int qeinfo_unpack_into(qeinfo_t *info, const char *bytes, int len)
{
    if (info == nullptr)
        return 0;
    qeinfo_destroy(info);
    qeinfo_init(info);
    return storage_unpack_qeinfo(info, bytes, len) == 0 ? 1 : 0;
}

// ---- Tokyo Cabinet backend -------------------------------------------------------------

// Arrival order in the B+tree file. Decimal ids come from the message-id counter, so the
// file's order (shorter first, then bytewise) is the order in which they arrived. UUID ids
// are random and their order says nothing about age: a record with such an id gets an
// order key beside it, QEINFO_TC_ORDER and its arrival number in 20 digits, whose value is
// the id. Order keys are longer than any id, so they sort after every record and among
// themselves by arrival; trimming takes the decimal ids first, then the ids that the order
// keys name, oldest first. An order key whose record has gone (carried over to LevelDB) is
// a hole that the next trim deletes.
static const char QEINFO_TC_ORDER[] = "~qeinfo-arrival-order-";
static const int QEINFO_TC_ORDER_PREFIX = (int)sizeof QEINFO_TC_ORDER - 1;
static const int QEINFO_TC_ORDER_DIGITS = 20;
static const int QEINFO_TC_ORDER_LEN = QEINFO_TC_ORDER_PREFIX + QEINFO_TC_ORDER_DIGITS;
static_assert(QEINFO_TC_ORDER_LEN >= QE_ID_SIZE, "order keys must sort after every id");

static TCBDB *qeinfo_tc_db = nullptr;
static mutex_t *qeinfo_tc_lock = nullptr;
static time_t qeinfo_tc_lasttrim = 0;
// Under qeinfo_tc_lock: the order keys in the file, and the arrival number of the next.
static long long qeinfo_tc_norder = 0;
static unsigned long long qeinfo_tc_nextorder = 1;

static int qeinfo_tc_cmp(const char *a, int asiz, const char *b, int bsiz, void *)
{
    return qeinfo_compare(a, asiz, b, bsiz);
}

// An id that a record can have: not empty, and short enough to be a message id (so never
// an order key, whatever a peer asks about).
static bool qeinfo_is_id(const char *id)
{
    if (id == nullptr)
        return false;
    size_t len = strlen(id);
    return len > 0 && len < QE_ID_SIZE;
}

static bool qeinfo_is_decimal(const char *id, int len)
{
    if (len <= 0)
        return false;
    for (int i = 0; i < len; i++)
        if (id[i] < '0' || id[i] > '9')
            return false;
    return true;
}

static bool qeinfo_tc_is_order_key(const char *key, int len)
{
    return key != nullptr && len == QEINFO_TC_ORDER_LEN &&
           memcmp(key, QEINFO_TC_ORDER, (size_t)QEINFO_TC_ORDER_PREFIX) == 0;
}

static std::string qeinfo_tc_order_key(unsigned long long n)
{
    char digits[QEINFO_TC_ORDER_DIGITS + 1];
    snprintf(digits, sizeof digits, "%0*llu", QEINFO_TC_ORDER_DIGITS, n);
    return std::string(QEINFO_TC_ORDER) + digits;
}

// Points cur at the oldest order key; false when there is none.
static bool qeinfo_tc_jump_order(BDBCUR *cur)
{
    std::string lowest = qeinfo_tc_order_key(0);
    if (!tcbdbcurjump(cur, lowest.data(), (int)lowest.size()))
        return false;
    int ksiz = 0;
    const char *key = (const char *)tcbdbcurkey3(cur, &ksiz);
    return qeinfo_tc_is_order_key(key, ksiz);
}

// Counts the order keys and finds the next arrival number. REQUIRES: the file open, no
// other thread using it (open) or qeinfo_tc_lock held.
static void qeinfo_tc_scan_order(void)
{
    qeinfo_tc_norder = 0;
    qeinfo_tc_nextorder = 1;
    BDBCUR *cur = tcbdbcurnew(qeinfo_tc_db);
    bool more = qeinfo_tc_jump_order(cur);
    while (more) {
        int ksiz = 0;
        const char *key = (const char *)tcbdbcurkey3(cur, &ksiz);
        if (!qeinfo_tc_is_order_key(key, ksiz))
            break;
        qeinfo_tc_norder++;
        unsigned long long n = strtoull(std::string(key + QEINFO_TC_ORDER_PREFIX,
                                                    QEINFO_TC_ORDER_DIGITS).c_str(),
                                        nullptr, 10);
        if (n >= qeinfo_tc_nextorder)
            qeinfo_tc_nextorder = n + 1;
        more = tcbdbcurnext(cur);
    }
    tcbdbcurdel(cur);
}

// A file written without order keys (by an earlier build) that holds records of other
// than decimal ids: they get order keys by their start time, the nearest to arrival order
// that the file knows. REQUIRES: as qeinfo_tc_scan_order.
static void qeinfo_tc_order_unordered(void)
{
    static const char fn[] = "qeinfo_tc_init";
    if (qeinfo_tc_norder > 0)
        return;
    std::vector<std::pair<time_t, std::string>> ids;
    BDBCUR *cur = tcbdbcurnew(qeinfo_tc_db);
    // Counter ids have at most 19 digits and sort before every longer key: start past
    // them, so that a file of counter ids costs nothing here.
    const std::string past_counter_ids(20, '\0');
    bool more = tcbdbcurjump(cur, past_counter_ids.data(), (int)past_counter_ids.size());
    while (more) {
        int ksiz = 0, vsiz = 0;
        const char *key = (const char *)tcbdbcurkey3(cur, &ksiz);
        const char *value = (const char *)tcbdbcurval3(cur, &vsiz);
        if (key == nullptr || qeinfo_tc_is_order_key(key, ksiz))
            break;
        if (!qeinfo_is_decimal(key, ksiz)) {
            qeinfo_t info;
            qeinfo_init(&info);
            storage_unpack_qeinfo(&info, value, vsiz);
            ids.emplace_back(info.startsecs, std::string(key, (size_t)ksiz));
            qeinfo_destroy(&info);
        }
        more = tcbdbcurnext(cur);
    }
    tcbdbcurdel(cur);
    if (ids.empty())
        return;
    std::stable_sort(ids.begin(), ids.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    tcbdbtranbegin(qeinfo_tc_db);
    for (const auto &entry : ids) {
        std::string okey = qeinfo_tc_order_key(qeinfo_tc_nextorder);
        if (!tcbdbput(qeinfo_tc_db, okey.data(), (int)okey.size(), entry.second.data(),
                      (int)entry.second.size()))
            break;
        qeinfo_tc_nextorder++;
        qeinfo_tc_norder++;
    }
    if (!tcbdbtrancommit(qeinfo_tc_db)) {
        tcbdbtranabort(qeinfo_tc_db);
        qeinfo_tc_scan_order();
    }
    xlog(XLOG_INFO, "%s: %lld of %d records without arrival order ordered by start time\n", fn,
         qeinfo_tc_norder, (int)ids.size());
}

static int qeinfo_tc_open(int flags)
{
    int rc = tc_init_b(QEINFO_NAME, &qeinfo_tc_db, 0, qeinfo_tc_cmp, flags);
    if (rc == 0 && qeinfo_tc_db != nullptr) {
        qeinfo_tc_lock = mutex_create();
        qeinfo_tc_scan_order();
        qeinfo_tc_order_unordered();
    }
    qeinfo_tc_lasttrim = 0;
    return rc;
}

int qeinfo_tc_init(void)
{
    return qeinfo_tc_open(0);
}

void qeinfo_tc_shutdown(void)
{
    mutex_destroy(qeinfo_tc_lock);
    qeinfo_tc_lock = nullptr;
    tc_close_b(qeinfo_tc_db);
    qeinfo_tc_db = nullptr;
    qeinfo_tc_lasttrim = 0;
    qeinfo_tc_norder = 0;
    qeinfo_tc_nextorder = 1;
}

// Reads the id's record into info: 1 found, 2 found but unreadable (logged; info is then
// empty), 0 missing. REQUIRES: qeinfo_tc_lock held, the file open, qeinfo_is_id(id).
static int qeinfo_tc_get_locked(const char *id, qeinfo_t *info)
{
    int size = 0;
    void *value = tcbdbget(qeinfo_tc_db, id, (int)strlen(id), &size);
    if (value == nullptr)
        return 0;
    int found = qeinfo_unpack_into(info, (const char *)value, size);
    tcfree(value);
    if (found)
        return 1;
    xlog(XLOG_ERROR, "%s: record of `%s' does not read (%d bytes), taken as empty\n",
         "qeinfo_tc_find", id, size);
    qeinfo_destroy(info);
    qeinfo_init(info);
    return 2;
}

// Applies status and message to the id's record and writes it back; without create only
// an existing record is changed. 0 also when there was nothing to change.
static int qeinfo_tc_apply(const char *fn, const char *id, int status, const QE *qe, bool create)
{
    if (qeinfo_tc_db == nullptr || !qeinfo_is_id(id))
        return create ? -1 : 0;
    int idlen = (int)strlen(id);
    qeinfo_t info;
    qeinfo_init(&info);
    qeinfo_buf_t packed;
    int rc = 0;
    // Read and write under one lock, so that two changes of one record do not undo each
    // other.
    mutex_lock(qeinfo_tc_lock);
    int found = qeinfo_tc_get_locked(id, &info);
    if (found || create) {
        qeinfo_update(&info, status, qe);
        storage_pack_qeinfo(&packed.b, &info);
        std::string okey;
        if (!found && !qeinfo_is_decimal(id, idlen)) {
            // The order key goes first: a record without one would never be trimmed, an
            // order key without its record is only a hole.
            okey = qeinfo_tc_order_key(qeinfo_tc_nextorder);
            if (tcbdbput(qeinfo_tc_db, okey.data(), (int)okey.size(), id, idlen)) {
                qeinfo_tc_nextorder++;
                qeinfo_tc_norder++;
            } else {
                rc = -1;
            }
        }
        if (rc == 0 && !tcbdbput(qeinfo_tc_db, id, idlen, packed.b.ptr, (int)packed.b.len))
            rc = -1;
        if (rc != 0) {
            int ecode = tcbdbecode(qeinfo_tc_db);
            xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", fn, id, ecode,
                 tcbdberrmsg(ecode));
            if (!okey.empty() && tcbdbout(qeinfo_tc_db, okey.data(), (int)okey.size()))
                qeinfo_tc_norder--;
        }
    }
    mutex_unlock(qeinfo_tc_lock);
    qeinfo_destroy(&info);
    return rc;
}

int qeinfo_tc_update(QE *qe, int status)
{
    static const char fn[] = "qeinfo_tc_update";
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", fn, id, status);
    return qeinfo_tc_apply(fn, id, status, qe, true);
}

int qeinfo_tc_set_status(const char *id, int status)
{
    static const char fn[] = "qeinfo_tc_set_status";
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", fn, id != nullptr ? id : "", status);
    return qeinfo_tc_apply(fn, id, status, nullptr, false);
}

int qeinfo_tc_find(const char *id, qeinfo_t *info)
{
    if (qeinfo_tc_db == nullptr || !qeinfo_is_id(id))
        return 0;
    xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", "qeinfo_tc_find", id);
    mutex_lock(qeinfo_tc_lock);
    int found = qeinfo_tc_get_locked(id, info);
    mutex_unlock(qeinfo_tc_lock);
    return found == 1 ? 1 : 0;
}

// Deletes the id's record, once it lives in LevelDB; its order key stays as a hole.
static void qeinfo_tc_remove(const char *id)
{
    if (qeinfo_tc_db == nullptr)
        return;
    mutex_lock(qeinfo_tc_lock);
    tcbdbout(qeinfo_tc_db, id, (int)strlen(id));
    mutex_unlock(qeinfo_tc_lock);
}

// Removes up to n records with decimal ids from the front of the file. The number
// removed; *failed when a delete failed. REQUIRES: qeinfo_tc_lock held, a transaction.
static long long qeinfo_tc_trim_decimal(long long n, bool *failed)
{
    static const char fn[] = "qeinfo_tc_trim";
    long long removed = 0;
    BDBCUR *cur = tcbdbcurnew(qeinfo_tc_db);
    bool more = tcbdbcurfirst(cur);
    while (more && removed < n) {
        int ksiz = 0;
        const char *key = (const char *)tcbdbcurkey3(cur, &ksiz);
        // Decimal ids are shorter than the others and sort first.
        if (key == nullptr || !qeinfo_is_decimal(key, ksiz))
            break;
        std::string id(key, (size_t)ksiz);
        if (!tcbdbcurout(cur)) {
            int ecode = tcbdbecode(qeinfo_tc_db);
            xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%s': error %d: %s\n", fn,
                 id.c_str(), ecode, tcbdberrmsg(ecode));
            *failed = true;
            break;
        }
        removed++;
        // tcbdbcurout leaves the cursor on the next record; it fails at the end.
        int next = 0;
        more = tcbdbcurkey3(cur, &next) != nullptr;
    }
    tcbdbcurdel(cur);
    return removed;
}

// Removes up to n records in arrival order through the order keys, and the order keys of
// records gone already. The number of records removed. REQUIRES: as above.
static long long qeinfo_tc_trim_ordered(long long n, bool *failed)
{
    static const char fn[] = "qeinfo_tc_trim";
    long long removed = 0;
    while (removed < n && !*failed) {
        // A cursor is undefined once the file changes: collect a batch, then delete.
        std::vector<std::pair<std::string, std::string>> batch;
        BDBCUR *cur = tcbdbcurnew(qeinfo_tc_db);
        bool more = qeinfo_tc_jump_order(cur);
        while (more && (long long)batch.size() < n - removed) {
            int ksiz = 0, vsiz = 0;
            const char *key = (const char *)tcbdbcurkey3(cur, &ksiz);
            const char *value = (const char *)tcbdbcurval3(cur, &vsiz);
            if (!qeinfo_tc_is_order_key(key, ksiz) || value == nullptr)
                break;
            batch.emplace_back(std::string(key, (size_t)ksiz), std::string(value, (size_t)vsiz));
            more = tcbdbcurnext(cur);
        }
        tcbdbcurdel(cur);
        if (batch.empty())
            break;
        for (const auto &[okey, id] : batch) {
            if (tcbdbout(qeinfo_tc_db, id.data(), (int)id.size())) {
                removed++;
            } else if (tcbdbecode(qeinfo_tc_db) != TCENOREC) {
                int ecode = tcbdbecode(qeinfo_tc_db);
                xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%s': error %d: %s\n", fn,
                     id.c_str(), ecode, tcbdberrmsg(ecode));
                *failed = true;
                break;
            }
            if (!tcbdbout(qeinfo_tc_db, okey.data(), (int)okey.size())) {
                *failed = true;
                break;
            }
            qeinfo_tc_norder--;
        }
    }
    return removed;
}

void qeinfo_tc_trim(int max, time_t now)
{
    static const char fn[] = "qeinfo_tc_trim";
    if (qeinfo_tc_db == nullptr)
        return;
    mutex_lock(qeinfo_tc_lock);
    if (qeinfo_tc_lasttrim >= now) {
        xlog(XLOG_DEBUG2, "%s: already trimmed this second\n", fn);
        mutex_unlock(qeinfo_tc_lock);
        return;
    }
    // The order keys are no records.
    long long count = (long long)tcbdbrnum(qeinfo_tc_db) - qeinfo_tc_norder;
    if (count <= max) {
        xlog(XLOG_DEBUG2, "%s: have %lld records, max limit is %d\n", fn, count, max);
        mutex_unlock(qeinfo_tc_lock);
        return;
    }
    if (!tcbdbtranbegin(qeinfo_tc_db)) {
        int ecode = tcbdbecode(qeinfo_tc_db);
        xlog(XLOG_ERROR, "%s: could not start transaction: error %d: %s\n", fn, ecode,
             tcbdberrmsg(ecode));
        mutex_unlock(qeinfo_tc_lock);
        return;
    }
    xlog(XLOG_DEBUG, "%s: removing %lld records\n", fn, count - max);
    bool failed = false;
    long long removed = qeinfo_tc_trim_decimal(count - max, &failed);
    if (!failed)
        removed += qeinfo_tc_trim_ordered(count - max - removed, &failed);
    if (!tcbdbtrancommit(qeinfo_tc_db)) {
        int ecode = tcbdbecode(qeinfo_tc_db);
        xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", fn, ecode,
             tcbdberrmsg(ecode));
        tcbdbtranabort(qeinfo_tc_db);
        qeinfo_tc_scan_order();
    } else {
        qeinfo_tc_lasttrim = now;
        xlog(XLOG_DEBUG, "%s: new record count is %lld\n", fn,
             (long long)tcbdbrnum(qeinfo_tc_db) - qeinfo_tc_norder);
    }
    mutex_unlock(qeinfo_tc_lock);
}

void qeinfo_tc_remove_if_empty(void)
{
    if (qeinfo_tc_db == nullptr)
        return;
    // Order keys left by records carried over to LevelDB do not keep the file.
    mutex_lock(qeinfo_tc_lock);
    if (qeinfo_tc_norder > 0 && (long long)tcbdbrnum(qeinfo_tc_db) == qeinfo_tc_norder &&
        tcbdbvanish(qeinfo_tc_db))
        qeinfo_tc_norder = 0;
    mutex_unlock(qeinfo_tc_lock);
    tc_close_and_remove_empty_b(&qeinfo_tc_db, &qeinfo_tc_lock, QEINFO_NAME);
    if (qeinfo_tc_db == nullptr) {
        qeinfo_tc_norder = 0;
        qeinfo_tc_nextorder = 1;
    }
}

// ---- LevelDB backend -------------------------------------------------------------------
//
// Every event writes all its keys in one batch: a change of a record is one put; a record
// new to LevelDB is one batch of the record, its link at the end of the chain and "last".
// The engine takes writes from any thread, so no lock covers a whole event:
// - a stripe lock, chosen by the id, is held over the reading and the writing back of a
//   record, so that two changes of one message do not undo each other;
// - the chain lock is held over the write of a new record's batch, so that the links and
//   "last" reach the database in the order of the last id in memory;
// - the trim lock lets one trim run at a time; it takes the stripes of the records it
//   removes (in ascending order) over their removal, and the chain lock only to end the
//   chain;
// - the old-file lock keeps a trim from closing the B+tree file of an earlier run under a
//   lookup (shared: lookups and carry-overs; exclusive: trimming and closing it).
// Lock order: trim lock, stripes (ascending), chain lock; the old-file lock is never held
// together with the chain lock.

static const char QEINFO_KEY_FIRST[] = "first";
static const char QEINFO_KEY_LAST[] = "last";
static const char QEINFO_KEY_NEXT[] = "next-";
// A trim that meets more holes than this in the chain stops there.
static const int QEINFO_MAX_MISSING = 100;
// A trim removes records in stretches of this many, one batch and one taking of their
// stripes per stretch, so that updates of other records wait for one short write at most.
static const int QEINFO_TRIM_STRETCH = 64;
static const int QEINFO_STRIPES = 256;

static leveldb_t *qeinfo_ldb = nullptr;  // set at init and shutdown only
static leveldb_writeoptions_t *qeinfo_ldb_woptions = nullptr;
static std::mutex qeinfo_ldb_stripes[QEINFO_STRIPES];
static std::mutex qeinfo_ldb_chain_lock;
static std::string qeinfo_ldb_lastid;  // under the chain lock: newest id; empty: no chain
static std::mutex qeinfo_ldb_trim_lock;
static std::shared_mutex qeinfo_ldb_old_lock;
// The B+tree file of an earlier run is open: only then do lookups that miss take the
// old-file lock. Cleared under it, exclusive.
static std::atomic<bool> qeinfo_ldb_old_open{false};
static std::atomic<int> qeinfo_ldb_count{0};  // status records in the chain
static std::atomic<time_t> qeinfo_ldb_lasttrim{0};

// A change made in a thread's batch and not written yet. It stays in its stripe, where
// every other change and lookup of the id finds it, until the thread that made it writes
// its batch: a later change of the record from any thread lands here and is written with
// it, so that none is undone by an older one.
struct qeinfo_pending_t {
    std::string packed;
    bool isnew = false;   // not in LevelDB (or trimmed since): written with a chain link
    bool fromold = false; // taken from the old file, whose copy goes once written
};
// Under the stripe's lock.
static std::unordered_map<std::string, qeinfo_pending_t> qeinfo_ldb_pending[QEINFO_STRIPES];
// Changes waiting in some thread's batch: lookups take a stripe's lock only then.
static std::atomic<int> qeinfo_ldb_npending{0};

// The thread's batch: its depth of qeinfo_db_batch_begin, and the ids whose pending
// changes it made, in order.
struct qeinfo_thread_batch_t {
    int depth = 0;
    std::vector<std::string> ids;
};
static thread_local qeinfo_thread_batch_t qeinfo_ldb_batch;
// A batch that holds this many changes is written before it takes more: its write holds
// the stripes of all of them at once, and that number must stay small.
static const size_t QEINFO_BATCH_MAX = 32;
static void qeinfo_ldb_flush(void);

static int qeinfo_ldb_write_engine(leveldb_t *db, leveldb_writebatch_t *batch)
{
    char *err = nullptr;
    leveldb_write(db, qeinfo_ldb_woptions, batch, &err);
    if (err == nullptr)
        return 0;
    xlog(XLOG_ERROR, "%s: could not write to %s: %s\n", "qeinfo_leveldb_write", QEINFO_NAME, err);
    leveldb_free(err);
    return -1;
}

int (*qeinfo_ldb_write)(leveldb_t *db, leveldb_writebatch_t *batch) = qeinfo_ldb_write_engine;

// A write batch that frees itself at the end of the block.
struct qeinfo_batch_t {
    leveldb_writebatch_t *b = leveldb_writebatch_create();
    qeinfo_batch_t() = default;
    ~qeinfo_batch_t() { leveldb_writebatch_destroy(b); }
    qeinfo_batch_t(const qeinfo_batch_t &) = delete;
    qeinfo_batch_t &operator=(const qeinfo_batch_t &) = delete;
    void put(std::string_view key, const void *value, size_t len)
    {
        leveldb_writebatch_put(b, key.data(), key.size(), (const char *)value, len);
    }
    void put(std::string_view key, std::string_view value) { put(key, value.data(), value.size()); }
    void del(std::string_view key) { leveldb_writebatch_delete(b, key.data(), key.size()); }
    int write() { return qeinfo_ldb_write(qeinfo_ldb, b); }
};

static size_t qeinfo_ldb_stripe_of(std::string_view id)
{
    return std::hash<std::string_view>{}(id) % QEINFO_STRIPES;
}

static bool qeinfo_ldb_is_chain_key(std::string_view key)
{
    return key == QEINFO_KEY_FIRST || key == QEINFO_KEY_LAST ||
           key.substr(0, sizeof QEINFO_KEY_NEXT - 1) == QEINFO_KEY_NEXT;
}

// Counts the status records; the chain keys beside them are not records, and counting
// them would make the first trim after a restart remove about twice too many.
static int qeinfo_ldb_count_record(const char *key, size_t keylen, const char *, size_t, time_t,
                                   void *arg)
{
    if (!qeinfo_ldb_is_chain_key(std::string_view(key, keylen)))
        (*(int *)arg)++;
    return 1;
}

int qeinfo_leveldb_init(void)
{
    static const char fn[] = "qeinfo_leveldb_init";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    // The B+tree file of an earlier run, if any: a file that cannot be opened is moved
    // aside and does not stop the start.
    qeinfo_tc_open(TC_INIT_EXISTING);
    qeinfo_ldb = ldb_open(QEINFO_NAME);
    if (qeinfo_ldb == nullptr) {
        qeinfo_tc_shutdown();
        return -1;
    }
    qeinfo_tc_remove_if_empty();
    qeinfo_ldb_old_open = qeinfo_tc_db != nullptr;
    qeinfo_ldb_woptions = leveldb_writeoptions_create();
    qeinfo_ldb_lastid.clear();
    qeinfo_ldb_lasttrim = 0;

    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int count = 0;
    ldb_foreach(qeinfo_ldb, qeinfo_ldb_count_record, &count);
    qeinfo_ldb_count = count;
    qeinfo_buf_t op;
    vbuf_append(&op.b, "counting ");
    vbuf_appendint(&op.b, count);
    vbuf_append(&op.b, " qeinfo/leveldb records");
    profiling_complete(&prof, &op.b);
    profiling_release(&prof);

    qeinfo_buf_t last;
    ldb_read_vbuf2(qeinfo_ldb, QEINFO_KEY_LAST, -1, &last.b);
    qeinfo_ldb_lastid = last.str();
    if (!qeinfo_ldb_lastid.empty())
        xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", fn, qeinfo_ldb_lastid.c_str());
    xlog(XLOG_DEBUG, "%s: found %d records\n", fn, count);
    return 0;
}

void qeinfo_leveldb_shutdown(void)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "qeinfo_leveldb_shutdown");
    qeinfo_tc_shutdown();
    qeinfo_ldb_old_open = false;
    ldb_close(qeinfo_ldb);
    qeinfo_ldb = nullptr;
    leveldb_writeoptions_destroy(qeinfo_ldb_woptions);
    qeinfo_ldb_woptions = nullptr;
    qeinfo_ldb_count = 0;
    qeinfo_ldb_lastid.clear();
    qeinfo_ldb_lasttrim = 0;
}

// Reads the id's record from LevelDB: 1 found, 2 found but unreadable (logged; info is then
// empty), 0 missing, -1 read error. REQUIRES: qeinfo_ldb_is_id(id).
static int qeinfo_ldb_get(const char *id, qeinfo_t *info)
{
    qeinfo_buf_t value;
    if (ldb_read_vbuf2(qeinfo_ldb, id, -1, &value.b) != 0)
        return -1;
    if (value.b.len == 0)
        return 0;
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", "qeinfo_leveldb_find", id,
         (int)value.b.len);
    if (qeinfo_unpack_into(info, (const char *)value.b.ptr, (int)value.b.len))
        return 1;
    xlog(XLOG_ERROR, "%s: record of `%s' does not read (%d bytes), taken as empty\n",
         "qeinfo_leveldb_find", id, (int)value.b.len);
    qeinfo_destroy(info);
    qeinfo_init(info);
    return 2;
}

// The id's record in the B+tree file of an earlier run: 1 found, else 0.
static int qeinfo_ldb_old_find(const char *id, qeinfo_t *info)
{
    if (!qeinfo_ldb_old_open)
        return 0;
    std::shared_lock<std::shared_mutex> g(qeinfo_ldb_old_lock);
    return qeinfo_tc_find(id, info);
}

// An id that a record can have: a message id, never one of the chain keys (a query for
// "first" must not read, or a report for it overwrite, the head of the chain).
static bool qeinfo_ldb_is_id(const char *id)
{
    return qeinfo_is_id(id) && !qeinfo_ldb_is_chain_key(id);
}

// Writes a record new to LevelDB and links it at the end of the chain, in one batch.
// REQUIRES: the id's stripe held.
static int qeinfo_ldb_append(const char *id, const vbuf_t *packed)
{
    static const char fn[] = "qeinfo_leveldb_save";
    qeinfo_batch_t batch;
    batch.put(id, packed->ptr, packed->len);
    std::lock_guard<std::mutex> g(qeinfo_ldb_chain_lock);
    std::string link = qeinfo_ldb_lastid.empty() ? std::string(QEINFO_KEY_FIRST)
                                                 : QEINFO_KEY_NEXT + qeinfo_ldb_lastid;
    batch.put(link, id);
    batch.put(QEINFO_KEY_LAST, id);
    // Written under the chain lock: were a later record's link to land first, a trim
    // could take the chain for ended before it, and "last" could go back to an older id.
    int rc = batch.write();
    xlog(XLOG_DEBUG2, "%s: linking `%s' after '%s' returned %d\n", fn, id, link.c_str(), rc);
    if (rc != 0)
        return rc;
    qeinfo_ldb_lastid = id;
    int count = ++qeinfo_ldb_count;
    xlog(XLOG_DEBUG2, "%s: now there are %d records\n", fn, count);
    return 0;
}

// Applies status and message to the id's record, taking it from a pending change, from
// LevelDB or else from the old B+tree file; without create only an existing record is
// changed. Inside a batch (qeinfo_db_batch_begin) the change waits in its stripe and is
// written with the batch.
static int qeinfo_ldb_apply(const char *id, int status, const QE *qe, bool create)
{
    if (qeinfo_ldb == nullptr || !qeinfo_ldb_is_id(id))
        return create ? -1 : 0;
    qeinfo_t info;
    qeinfo_init(&info);
    int rc = 0;
    {
        // Reading and writing back under the id's stripe, so that two changes of one
        // record do not undo each other, and a trim does not remove it in between.
        size_t stripe = qeinfo_ldb_stripe_of(id);
        std::lock_guard<std::mutex> g(qeinfo_ldb_stripes[stripe]);
        auto &pending = qeinfo_ldb_pending[stripe];
        auto p = qeinfo_ldb_npending > 0 ? pending.find(id) : pending.end();
        if (p != pending.end()) {
            // Written by the batch that made it: this change goes with it.
            qeinfo_unpack_into(&info, p->second.packed.data(), (int)p->second.packed.size());
            qeinfo_update(&info, status, qe);
            qeinfo_buf_t packed;
            storage_pack_qeinfo(&packed.b, &info);
            p->second.packed = packed.str();
            qeinfo_destroy(&info);
            return 0;
        }
        int found = qeinfo_ldb_get(id, &info);
        bool fromold = found == 0 && qeinfo_ldb_old_find(id, &info) == 1;
        if (found < 0) {
            rc = -1;
        } else if (found > 0 || fromold || create) {
            qeinfo_update(&info, status, qe);
            qeinfo_buf_t packed;
            storage_pack_qeinfo(&packed.b, &info);
            if (qeinfo_ldb_batch.depth > 0) {
                pending.emplace(id, qeinfo_pending_t{packed.str(), found == 0, fromold});
                qeinfo_ldb_npending++;
                qeinfo_ldb_batch.ids.emplace_back(id);
            } else {
                if (found == 0) {
                    // A record new to LevelDB (also one carried over from the old file)
                    // joins the chain, or no trim would ever reach it.
                    rc = qeinfo_ldb_append(id, &packed.b);
                } else {
                    qeinfo_batch_t batch;
                    batch.put(id, packed.b.ptr, packed.b.len);
                    rc = batch.write();
                }
                // Carried over: the old copy would only come back with its stale status.
                if (rc == 0 && fromold) {
                    std::shared_lock<std::shared_mutex> o(qeinfo_ldb_old_lock);
                    qeinfo_tc_remove(id);
                }
            }
        }
    }
    qeinfo_destroy(&info);
    if (qeinfo_ldb_batch.ids.size() >= QEINFO_BATCH_MAX)
        qeinfo_ldb_flush();
    return rc;
}

// Batches with new records, waiting to be linked at the end of the chain. They are written
// one after the other under the chain lock, so threads that flush at once used to queue on
// that lock and write one by one. Now the thread that finds none writing writes every
// batch queued meanwhile in one write, linking each one's new records in queue order, and
// hands the next round to one of those that queued during its write.
struct qeinfo_chain_entry_t {
    group_waiter_t waiter{0};
    qeinfo_batch_t *batch;
    const std::vector<const std::string *> *added;
};
static std::mutex qeinfo_ldb_chain_queue_lock; // innermost
static std::vector<qeinfo_chain_entry_t *> qeinfo_ldb_chain_queue;
static bool qeinfo_ldb_chain_writing = false;  // a thread writes, or was handed the next round

// Links the added records at the end of the chain and writes them with batch, together
// with what other threads queued meanwhile; 0 when written. REQUIRES: the stripes of the
// batch's records held (they stay pending until written).
static int qeinfo_ldb_chain_write(qeinfo_batch_t *batch,
                                  const std::vector<const std::string *> *added)
{
    qeinfo_chain_entry_t mine;
    mine.batch = batch;
    mine.added = added;
    {
        std::unique_lock<std::mutex> q(qeinfo_ldb_chain_queue_lock);
        if (qeinfo_ldb_chain_writing) {
            qeinfo_ldb_chain_queue.push_back(&mine);
            q.unlock();
            uint32_t state = group_wait(&mine.waiter);
            if (state != GROUP_LEAD)
                return state == GROUP_SAVED ? 0 : -1;
            // Handed the next round: what queued before it waits for this thread.
        } else {
            qeinfo_ldb_chain_writing = true;
        }
    }
    static thread_local std::vector<qeinfo_chain_entry_t *> round;
    round.clear();
    round.push_back(&mine);
    int rc;
    {
        std::lock_guard<std::mutex> g(qeinfo_ldb_chain_lock);
        {
            std::lock_guard<std::mutex> q(qeinfo_ldb_chain_queue_lock);
            round.insert(round.end(), qeinfo_ldb_chain_queue.begin(),
                         qeinfo_ldb_chain_queue.end());
            qeinfo_ldb_chain_queue.clear();
        }
        // Everything goes into this thread's batch: no two batches hold one record, so
        // only the end of the chain, put last, depends on the order.
        std::string last = qeinfo_ldb_lastid;
        size_t linked = 0;
        for (qeinfo_chain_entry_t *e : round) {
            if (e != &mine)
                leveldb_writebatch_append(batch->b, e->batch->b);
            for (const std::string *id : *e->added) {
                batch->put(last.empty() ? std::string(QEINFO_KEY_FIRST) : QEINFO_KEY_NEXT + last,
                           *id);
                last = *id;
            }
            linked += e->added->size();
        }
        batch->put(QEINFO_KEY_LAST, last);
        // Under the chain lock, as a single new record's link (qeinfo_ldb_append).
        rc = qeinfo_ldb == nullptr ? -1 : batch->write();
        if (rc == 0) {
            qeinfo_ldb_lastid = last;
            qeinfo_ldb_count += (int)linked;
        }
    }
    static thread_local group_woken_t woken;
    {
        std::lock_guard<std::mutex> q(qeinfo_ldb_chain_queue_lock);
        for (size_t i = 1; i < round.size(); i++)
            woken.emplace_back(&round[i]->waiter, rc == 0 ? GROUP_SAVED : GROUP_FAILED);
        if (qeinfo_ldb_chain_queue.empty()) {
            qeinfo_ldb_chain_writing = false;
        } else {
            // The writing stays taken: the thread woken to lead is the next writer.
            woken.emplace_back(&qeinfo_ldb_chain_queue.front()->waiter, GROUP_LEAD);
            qeinfo_ldb_chain_queue.erase(qeinfo_ldb_chain_queue.begin());
        }
    }
    group_wake(&woken);
    return rc;
}

// Writes the changes the thread's batch made, in one write: the records, and the chain
// links of the new ones in the order they were made. Their stripes are held from taking
// the changes until they are out of the pending maps, so that no change comes between.
static void qeinfo_ldb_flush(void)
{
    static const char fn[] = "qeinfo_leveldb_flush";
    std::vector<std::string> ids;
    ids.swap(qeinfo_ldb_batch.ids);
    if (ids.empty())
        return;
    std::vector<size_t> stripes;
    stripes.reserve(ids.size());
    for (const std::string &id : ids)
        stripes.push_back(qeinfo_ldb_stripe_of(id));
    ldb_lock_stripes(qeinfo_ldb_stripes, &stripes);
    qeinfo_batch_t batch;
    std::vector<const std::string *> added;
    std::vector<const std::string *> carried;
    for (const std::string &id : ids) {
        auto &pending = qeinfo_ldb_pending[qeinfo_ldb_stripe_of(id)];
        auto p = pending.find(id);
        if (p == pending.end())
            continue;
        batch.put(id, p->second.packed);
        if (p->second.isnew)
            added.push_back(&id);
        if (p->second.fromold)
            carried.push_back(&id);
    }
    int rc = 0;
    if (qeinfo_ldb == nullptr) {
        rc = -1;
    } else if (added.empty()) {
        rc = batch.write();
    } else {
        rc = qeinfo_ldb_chain_write(&batch, &added);
    }
    xlog(XLOG_DEBUG2, "%s: %d changes, %d of them new records, written with %d\n", fn,
         (int)ids.size(), (int)added.size(), rc);
    if (rc == 0 && !carried.empty()) {
        std::shared_lock<std::shared_mutex> o(qeinfo_ldb_old_lock);
        for (const std::string *id : carried)
            qeinfo_tc_remove(id->c_str());
    }
    int erased = 0;
    for (const std::string &id : ids)
        erased += (int)qeinfo_ldb_pending[qeinfo_ldb_stripe_of(id)].erase(id);
    qeinfo_ldb_npending -= erased;
    ldb_unlock_stripes(qeinfo_ldb_stripes, stripes);
}

void qeinfo_db_batch_begin(void)
{
    qeinfo_ldb_batch.depth++;
}

void qeinfo_db_batch_end(void)
{
    if (qeinfo_ldb_batch.depth > 0 && --qeinfo_ldb_batch.depth == 0)
        qeinfo_ldb_flush();
}

int qeinfo_leveldb_update(QE *qe, int status)
{
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", "qeinfo_leveldb_update", id,
         status);
    return qeinfo_ldb_apply(id, status, qe, true);
}

int qeinfo_leveldb_set_status(const char *id, int status)
{
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", "qeinfo_leveldb_set_status",
         id != nullptr ? id : "", status);
    return qeinfo_ldb_apply(id, status, nullptr, false);
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *info)
{
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", "qeinfo_leveldb_find", id != nullptr ? id : "");
    if (qeinfo_ldb == nullptr || !qeinfo_ldb_is_id(id))
        return 0;
    if (qeinfo_ldb_npending > 0) {
        // A change still in a batch is the newest state; once written it is in LevelDB
        // before it leaves the pending map.
        size_t stripe = qeinfo_ldb_stripe_of(id);
        std::lock_guard<std::mutex> g(qeinfo_ldb_stripes[stripe]);
        auto p = qeinfo_ldb_pending[stripe].find(id);
        if (p != qeinfo_ldb_pending[stripe].end())
            return qeinfo_unpack_into(info, p->second.packed.data(),
                                      (int)p->second.packed.size());
    }
    int found = qeinfo_ldb_get(id, info);
    if (found != 0)
        return found == 1 ? 1 : 0;
    // A record that has not changed since the backend changed is still in the old file.
    return qeinfo_ldb_old_find(id, info);
}

// One step of the walk from the head of the chain: a record (or a hole) and the id linked
// after it (empty at the end of the chain).
struct qeinfo_step_t {
    std::string id;
    bool present;
    std::string next;
};

// Removes up to n records from the head of the chain; the number removed.
// REQUIRES: qeinfo_ldb_trim_lock held.
static int qeinfo_ldb_remove_head(int n)
{
    static const char fn[] = "qeinfo_leveldb_remove_head";
    qeinfo_buf_t value;
    int rc = ldb_read_vbuf2(qeinfo_ldb, QEINFO_KEY_FIRST, -1, &value.b);
    std::string current = value.str();
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", fn,
         QEINFO_KEY_FIRST, rc, current.c_str());
    int removed = 0;
    int missing = 0;
    bool stop = rc != 0;
    // The chain runs in about the order of its ids: records and links are each read
    // along their own stretch of keys.
    ldb_forward_reader_t records(qeinfo_ldb);
    ldb_forward_reader_t links(qeinfo_ldb);
    while (!stop && removed < n && !current.empty()) {
        // Walk a stretch without a lock: only this trim removes links, and new records
        // only add links after the end.
        std::vector<qeinfo_step_t> steps;
        int present = 0;
        std::string at = current;
        while (present < std::min(QEINFO_TRIM_STRETCH, n - removed) && !at.empty()) {
            rc = records.read(at, &value.b);
            xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", fn,
                 at.c_str(), rc, (int)value.b.len);
            if (rc != 0)
                break;
            bool here = value.b.len > 0;
            std::string nextkey = QEINFO_KEY_NEXT + at;
            rc = links.read(nextkey, &value.b);
            xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", fn, nextkey.c_str(), rc);
            if (rc != 0)
                break;  // the head stays at this record, walked over next time
            steps.push_back({at, here, value.str()});
            at = steps.back().next;
            if (here) {
                present++;
            } else if (++missing > QEINFO_MAX_MISSING) {
                // Stepping past the holes before stopping lets each trim get further
                // through a long run of them.
                xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", fn,
                     QEINFO_MAX_MISSING, at.c_str());
                rc = -1;
                break;
            }
        }
        stop = rc != 0;
        if (steps.empty())
            break;

        // The records go under their stripes, so that no change of one of them writes it
        // back after its removal (outside the chain, where no trim would find it).
        std::vector<size_t> stripes;
        for (const qeinfo_step_t &s : steps)
            stripes.push_back(qeinfo_ldb_stripe_of(s.id));
        ldb_lock_stripes(qeinfo_ldb_stripes, &stripes);
        qeinfo_batch_t batch;
        for (const qeinfo_step_t &s : steps) {
            if (s.present)
                batch.del(s.id);
            // A change of it still in a batch brings the record back: as a new one, with
            // its own link, or it would be outside the chain.
            if (s.present && qeinfo_ldb_npending > 0) {
                auto &pending = qeinfo_ldb_pending[qeinfo_ldb_stripe_of(s.id)];
                auto p = pending.find(s.id);
                if (p != pending.end())
                    p->second.isnew = true;
            }
            if (!s.next.empty())
                batch.del(QEINFO_KEY_NEXT + s.id);
        }
        // At the end of what was read: with the chain lock the end cannot move. A record
        // added since then goes on from there; else the chain is empty and its end is
        // forgotten too, so that the next record starts a new chain under "first" instead
        // of hanging after a record that is gone.
        std::unique_lock<std::mutex> chain(qeinfo_ldb_chain_lock, std::defer_lock);
        bool emptied = false;
        if (at.empty()) {
            chain.lock();
            std::string nextkey = QEINFO_KEY_NEXT + steps.back().id;
            rc = ldb_read_vbuf2(qeinfo_ldb, nextkey.data(), (int)nextkey.size(), &value.b);
            if (rc != 0) {
                at = steps.back().id;  // the head stays at the last record read
                stop = true;
            } else if (value.b.len > 0) {
                at = value.str();
                batch.del(nextkey);
            } else {
                emptied = true;
            }
        }
        if (emptied) {
            batch.del(QEINFO_KEY_FIRST);
            batch.del(QEINFO_KEY_LAST);
        } else {
            batch.put(QEINFO_KEY_FIRST, at);
        }
        rc = batch.write();
        xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", fn, QEINFO_KEY_FIRST,
             at.c_str(), rc);
        if (rc == 0) {
            removed += present;
            current = at;
            if (emptied)
                qeinfo_ldb_lastid.clear();
        } else {
            stop = true;
        }
        if (chain.owns_lock())
            chain.unlock();
        ldb_unlock_stripes(qeinfo_ldb_stripes, stripes);
    }
    return removed;
}

void qeinfo_leveldb_trim(int max, time_t now)
{
    static const char fn[] = "qeinfo_leveldb_trim";
    // Checked without a lock first: every new record asks, and most are in a second that
    // is trimmed already.
    if (qeinfo_ldb == nullptr || qeinfo_ldb_lasttrim >= now)
        return;
    // While one trim runs the others go on with their messages; a later message of this
    // second asks again.
    std::unique_lock<std::mutex> t(qeinfo_ldb_trim_lock, std::try_to_lock);
    if (!t.owns_lock() || qeinfo_ldb_lasttrim >= now)
        return;
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int count = qeinfo_ldb_count;
    xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", fn, max, count);
    int removed = 0;
    if (count > max) {
        removed = qeinfo_ldb_remove_head(count - max);
        count = qeinfo_ldb_count -= removed;
        // An emptied chain has nothing left to count; records outside it cannot be
        // trimmed and would only keep every later trim walking an empty chain.
        std::lock_guard<std::mutex> chain(qeinfo_ldb_chain_lock);
        if (qeinfo_ldb_lastid.empty())
            qeinfo_ldb_count = count = 0;
    }
    if (max - count >= 0 && qeinfo_ldb_old_open) {
        std::unique_lock<std::shared_mutex> o(qeinfo_ldb_old_lock);
        qeinfo_tc_trim(max - count, now);
        qeinfo_tc_remove_if_empty();
        qeinfo_ldb_old_open = qeinfo_tc_db != nullptr;
    }
    qeinfo_ldb_lasttrim = now;
    if (removed > 0) {
        qeinfo_buf_t op;
        vbuf_append(&op.b, "removing the ");
        vbuf_appendint(&op.b, removed);
        vbuf_append(&op.b, " oldest qeinfo records");
        profiling_complete(&prof, &op.b);
    }
    profiling_release(&prof);
}

// ---- Vector and dispatchers ------------------------------------------------------------

int (*qeinfo_backend_init)(void) = qeinfo_tc_init;
void (*qeinfo_backend_shutdown)(void) = qeinfo_tc_shutdown;
int (*qeinfo_backend_update)(QE *qe, int status) = qeinfo_tc_update;
int (*qeinfo_backend_set_status)(const char *id, int status) = qeinfo_tc_set_status;
int (*qeinfo_backend_find)(const char *id, qeinfo_t *info) = qeinfo_tc_find;
void (*qeinfo_backend_trim)(int max, time_t now) = qeinfo_tc_trim;
void (*qeinfo_backend_clear)(void) = nullptr;

void qeinfo_db_setbackend(backend_t backend)
{
    switch (backend) {
    case BACKEND_TC:
        qeinfo_backend_init = qeinfo_tc_init;
        qeinfo_backend_shutdown = qeinfo_tc_shutdown;
        qeinfo_backend_update = qeinfo_tc_update;
        qeinfo_backend_set_status = qeinfo_tc_set_status;
        qeinfo_backend_find = qeinfo_tc_find;
        qeinfo_backend_trim = qeinfo_tc_trim;
        break;
    case BACKEND_LEVELDB:
        qeinfo_backend_init = qeinfo_leveldb_init;
        qeinfo_backend_shutdown = qeinfo_leveldb_shutdown;
        qeinfo_backend_update = qeinfo_leveldb_update;
        qeinfo_backend_set_status = qeinfo_leveldb_set_status;
        qeinfo_backend_find = qeinfo_leveldb_find;
        qeinfo_backend_trim = qeinfo_leveldb_trim;
        break;
    default:
        return;
    }
    qeinfo_backend_clear = nullptr;
}

int qeinfo_db_init(void)
{
    return qeinfo_backend_init != nullptr ? qeinfo_backend_init() : 0;
}

void qeinfo_db_shutdown(void)
{
    if (qeinfo_backend_shutdown != nullptr)
        qeinfo_backend_shutdown();
}

int qeinfo_db_update(QE *qe, int status)
{
    return qeinfo_backend_update != nullptr ? qeinfo_backend_update(qe, status) : 0;
}

int qeinfo_db_set_status(const char *id, int status)
{
    return qeinfo_backend_set_status != nullptr ? qeinfo_backend_set_status(id, status) : 0;
}

int qeinfo_db_find(const char *id, qeinfo_t *info)
{
    return qeinfo_backend_find != nullptr ? qeinfo_backend_find(id, info) : 0;
}

void qeinfo_db_trim(int max, time_t now)
{
    if (qeinfo_backend_trim != nullptr)
        qeinfo_backend_trim(max, now);
}

void qeinfo_db_clear(void)
{
    if (qeinfo_backend_clear != nullptr)
        qeinfo_backend_clear();
}
