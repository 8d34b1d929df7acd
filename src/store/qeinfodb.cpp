#include "store/qeinfodb.h"

#include <cstring>
#include <string>
#include <string_view>

#include "message/qe.h"
#include "message/storage.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "store/backend.h"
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

static TCBDB *qeinfo_tc_db = nullptr;
static mutex_t *qeinfo_tc_lock = nullptr;
static time_t qeinfo_tc_lasttrim = 0;

static int qeinfo_tc_cmp(const char *a, int asiz, const char *b, int bsiz, void *)
{
    return qeinfo_compare(a, asiz, b, bsiz);
}

static int qeinfo_tc_open(int flags)
{
    int rc = tc_init_b(QEINFO_NAME, &qeinfo_tc_db, 0, qeinfo_tc_cmp, flags);
    if (rc == 0 && qeinfo_tc_db != nullptr)
        qeinfo_tc_lock = mutex_create();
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
}

// Reads the id's record into info. REQUIRES: qeinfo_tc_lock held, the file open.
static int qeinfo_tc_get_locked(const char *id, qeinfo_t *info)
{
    int size = 0;
    void *value = tcbdbget(qeinfo_tc_db, id, (int)strlen(id), &size);
    if (value == nullptr)
        return 0;
    int found = qeinfo_unpack_into(info, (const char *)value, size);
    tcfree(value);
    return found;
}

// Applies status and message to the id's record and writes it back; without create only
// an existing record is changed. 0 also when there was nothing to change.
static int qeinfo_tc_apply(const char *fn, const char *id, int status, const QE *qe, bool create)
{
    if (qeinfo_tc_db == nullptr || id == nullptr || *id == '\0')
        return create ? -1 : 0;
    qeinfo_t info;
    qeinfo_init(&info);
    qeinfo_buf_t packed;
    int rc = 0;
    // Read and write under one lock, so that two changes of one record do not undo each
    // other.
    mutex_lock(qeinfo_tc_lock);
    if (qeinfo_tc_get_locked(id, &info) || create) {
        qeinfo_update(&info, status, qe);
        storage_pack_qeinfo(&packed.b, &info);
        if (!tcbdbput(qeinfo_tc_db, id, (int)strlen(id), packed.b.ptr, (int)packed.b.len)) {
            int ecode = tcbdbecode(qeinfo_tc_db);
            xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", fn, id, ecode,
                 tcbdberrmsg(ecode));
            rc = -1;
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
    if (qeinfo_tc_db == nullptr || id == nullptr)
        return 0;
    xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", "qeinfo_tc_find", id);
    mutex_lock(qeinfo_tc_lock);
    int found = qeinfo_tc_get_locked(id, info);
    mutex_unlock(qeinfo_tc_lock);
    return found;
}

// Deletes the id's record, once it lives in LevelDB.
static void qeinfo_tc_remove(const char *id)
{
    if (qeinfo_tc_db == nullptr)
        return;
    mutex_lock(qeinfo_tc_lock);
    tcbdbout(qeinfo_tc_db, id, (int)strlen(id));
    mutex_unlock(qeinfo_tc_lock);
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
    long long count = (long long)tcbdbrnum(qeinfo_tc_db);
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
    BDBCUR *cur = tcbdbcurnew(qeinfo_tc_db);
    tcbdbcurfirst(cur);
    while ((long long)tcbdbrnum(qeinfo_tc_db) > max) {
        int ksiz = 0;
        const char *key = (const char *)tcbdbcurkey3(cur, &ksiz);
        std::string id = key != nullptr ? std::string(key, (size_t)ksiz) : std::string();
        if (!tcbdbcurout(cur)) {
            int ecode = tcbdbecode(qeinfo_tc_db);
            xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%s': error %d: %s\n", fn,
                 id.c_str(), ecode, tcbdberrmsg(ecode));
            break;
        }
    }
    tcbdbcurdel(cur);
    if (!tcbdbtrancommit(qeinfo_tc_db)) {
        int ecode = tcbdbecode(qeinfo_tc_db);
        xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", fn, ecode,
             tcbdberrmsg(ecode));
    } else {
        qeinfo_tc_lasttrim = now;
        xlog(XLOG_DEBUG, "%s: new record count is %lld\n", fn,
             (long long)tcbdbrnum(qeinfo_tc_db));
    }
    mutex_unlock(qeinfo_tc_lock);
}

void qeinfo_tc_remove_if_empty(void)
{
    tc_close_and_remove_empty_b(&qeinfo_tc_db, &qeinfo_tc_lock, QEINFO_NAME);
}

// ---- LevelDB backend -------------------------------------------------------------------

static const char QEINFO_KEY_FIRST[] = "first";
static const char QEINFO_KEY_LAST[] = "last";
static const char QEINFO_KEY_NEXT[] = "next-";
// A trim that meets more holes than this in the chain stops there.
static const int QEINFO_MAX_MISSING = 100;

static leveldb_t *qeinfo_ldb = nullptr;
// Held while saving and trimming: the chain keys, the count and the last id change
// together.
static mutex_t *qeinfo_ldb_lock = nullptr;
static int qeinfo_ldb_count = 0;       // status records in the chain
static std::string qeinfo_ldb_lastid;  // newest id in the chain; empty: no chain
static time_t qeinfo_ldb_lasttrim = 0;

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
    qeinfo_ldb_lastid.clear();
    qeinfo_ldb_lasttrim = 0;
    qeinfo_ldb_lock = mutex_create();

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
    ldb_close(qeinfo_ldb);
    qeinfo_ldb = nullptr;
    mutex_destroy(qeinfo_ldb_lock);
    qeinfo_ldb_lock = nullptr;
    qeinfo_ldb_count = 0;
    qeinfo_ldb_lastid.clear();
    qeinfo_ldb_lasttrim = 0;
}

// Reads the id's record from LevelDB: 1 found, 0 missing, -1 read error.
static int qeinfo_ldb_get(const char *id, qeinfo_t *info)
{
    qeinfo_buf_t value;
    if (ldb_read_vbuf2(qeinfo_ldb, id, -1, &value.b) != 0)
        return -1;
    if (value.b.len == 0)
        return 0;
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", "qeinfo_leveldb_find", id,
         (int)value.b.len);
    qeinfo_unpack_into(info, (const char *)value.b.ptr, (int)value.b.len);
    return 1;
}

// Puts a chain key and logs it.
static int qeinfo_ldb_put_key(const std::string &key, const std::string &value)
{
    int rc = ldb_update_record3(qeinfo_ldb, key.data(), (int)key.size(), value.data(),
                                (int)value.size());
    xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", "qeinfo_leveldb_save",
         key.c_str(), value.c_str(), rc);
    return rc;
}

// Writes the record and, when it is new, links it at the end of the chain.
// REQUIRES: qeinfo_ldb_lock held.
static int qeinfo_ldb_save(const char *id, const qeinfo_t *info, bool isnew)
{
    static const char fn[] = "qeinfo_leveldb_save";
    qeinfo_buf_t packed;
    storage_pack_qeinfo(&packed.b, info);
    if (isnew) {
        qeinfo_buf_t existing;
        ldb_read_vbuf2(qeinfo_ldb, id, -1, &existing.b);
        if (existing.b.len > 0) {
            xlog(XLOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n", fn,
                 id);
            isnew = false;
        }
    }
    int rc = ldb_update_record2(qeinfo_ldb, id, -1, &packed.b);
    if (rc != 0 || !isnew)
        return rc;
    std::string link = qeinfo_ldb_lastid.empty() ? std::string(QEINFO_KEY_FIRST)
                                                 : QEINFO_KEY_NEXT + qeinfo_ldb_lastid;
    // Without its link the record cannot be reached, but the chain stays whole as long as
    // the last id does not move on to it.
    if (qeinfo_ldb_put_key(link, id) != 0)
        return -1;
    qeinfo_ldb_count++;
    xlog(XLOG_DEBUG2, "%s: now there are %d records\n", fn, qeinfo_ldb_count);
    qeinfo_ldb_lastid = id;
    rc = ldb_update_record3(qeinfo_ldb, QEINFO_KEY_LAST, -1, id, (int)strlen(id));
    xlog(XLOG_DEBUG2, "%s: updating 'last' to `%s' returned %d\n", fn, id, rc);
    return rc;
}

// Applies status and message to the id's record, taking it from LevelDB or else from the
// old B+tree file; without create only an existing record is changed.
static int qeinfo_ldb_apply(const char *id, int status, const QE *qe, bool create)
{
    if (qeinfo_ldb == nullptr || id == nullptr || *id == '\0')
        return create ? -1 : 0;
    qeinfo_t info;
    qeinfo_init(&info);
    int rc = 0;
    // One lock over reading and writing, so that two changes of one record do not undo
    // each other.
    mutex_lock(qeinfo_ldb_lock);
    int found = qeinfo_ldb_get(id, &info);
    bool fromold = false;
    if (found == 0)
        fromold = qeinfo_tc_find(id, &info) == 1;
    if (found < 0) {
        rc = -1;
    } else if (found == 1 || fromold || create) {
        qeinfo_update(&info, status, qe);
        // A record new to LevelDB (also one carried over from the old file) joins the
        // chain, or no trim would ever reach it.
        rc = qeinfo_ldb_save(id, &info, found == 0);
        // Carried over: the old copy would only come back with its stale status.
        if (rc == 0 && fromold)
            qeinfo_tc_remove(id);
    }
    mutex_unlock(qeinfo_ldb_lock);
    qeinfo_destroy(&info);
    return rc;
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
    if (id == nullptr || qeinfo_ldb == nullptr)
        return 0;
    int found = qeinfo_ldb_get(id, info);
    if (found != 0)
        return found > 0 ? 1 : 0;
    // A record that has not changed since the backend changed is still in the old file.
    // The lock keeps a trim from closing that file under the lookup.
    mutex_lock(qeinfo_ldb_lock);
    found = qeinfo_tc_find(id, info);
    mutex_unlock(qeinfo_ldb_lock);
    return found;
}

// Removes up to n records from the head of the chain; the number removed.
// REQUIRES: qeinfo_ldb_lock held.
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
    while (removed < n && rc == 0 && !current.empty()) {
        rc = ldb_read_vbuf2(qeinfo_ldb, current.data(), (int)current.size(), &value.b);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", fn,
             current.c_str(), rc, (int)value.b.len);
        if (rc != 0)
            break;
        if (value.b.len > 0) {
            if (ldb_update_record3(qeinfo_ldb, current.data(), (int)current.size(), nullptr, 0) != 0)
                break;
            removed++;
        } else {
            missing++;
        }
        std::string nextkey = QEINFO_KEY_NEXT + current;
        rc = ldb_read_vbuf2(qeinfo_ldb, nextkey.data(), (int)nextkey.size(), &value.b);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", fn, nextkey.c_str(), rc);
        if (rc != 0)
            break;  // the head stays at current, walked over as a hole next time
        int drc = ldb_update_record3(qeinfo_ldb, nextkey.data(), (int)nextkey.size(), nullptr, 0);
        xlog(XLOG_DEBUG2, "%s: removing '%s' returned %d\n", fn, nextkey.c_str(), drc);
        current = value.str();
        // Stepping past the holes before stopping lets each trim get further through a
        // long run of them.
        if (missing > QEINFO_MAX_MISSING) {
            xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", fn,
                 QEINFO_MAX_MISSING, current.c_str());
            break;
        }
    }
    if (current.empty() && rc == 0) {
        // The chain is empty: forget its end too, so that the next record starts a new
        // chain under "first" instead of hanging after a record that is gone.
        int drc = ldb_update_record3(qeinfo_ldb, QEINFO_KEY_FIRST, -1, nullptr, 0);
        xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", fn, QEINFO_KEY_FIRST, "",
             drc);
        if (drc == 0 && ldb_update_record3(qeinfo_ldb, QEINFO_KEY_LAST, -1, nullptr, 0) == 0)
            qeinfo_ldb_lastid.clear();
    } else if (!current.empty()) {
        qeinfo_ldb_put_key(QEINFO_KEY_FIRST, current);
    }
    return removed;
}

void qeinfo_leveldb_trim(int max, time_t now)
{
    static const char fn[] = "qeinfo_leveldb_trim";
    if (qeinfo_ldb == nullptr)
        return;
    mutex_lock(qeinfo_ldb_lock);
    if (qeinfo_ldb_lasttrim >= now) {
        mutex_unlock(qeinfo_ldb_lock);
        return;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", fn, max,
         qeinfo_ldb_count);
    int removed = 0;
    if (qeinfo_ldb_count > max) {
        removed = qeinfo_ldb_remove_head(qeinfo_ldb_count - max);
        qeinfo_ldb_count -= removed;
        // An emptied chain has nothing left to count; records outside it cannot be
        // trimmed and would only keep every later trim walking an empty chain.
        if (qeinfo_ldb_lastid.empty())
            qeinfo_ldb_count = 0;
    }
    if (max - qeinfo_ldb_count >= 0) {
        qeinfo_tc_trim(max - qeinfo_ldb_count, now);
        qeinfo_tc_remove_if_empty();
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
    mutex_unlock(qeinfo_ldb_lock);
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
