#include "runtime/seqno.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dynconf3.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/tc.h"

int globalprofile_schema = -1;

static const char SEQNO_COUNTER_FILE[] = "seqno2";
static const char SEQNO_LEGACY_NAME[] = "seqno";
static const int SEQNO_UUID_SCHEMA = 46;

// Module state, under seqnolock. The counter is written without the lock, by one thread
// at a time (seqno_writing); who needs an id meanwhile waits for the write to end, and
// the next write reserves enough for every one of them.
static std::mutex seqnolock;
// Never destroyed: the thread that writes ahead may still signal it while the process
// exits without closing the counter.
static std::condition_variable &seqno_written = *new std::condition_variable;
static bool seqno_open;
static bool seqno_writing;
static int64_t seqno_waiting_ids; // the ids that threads waiting for a write want
static int64_t seqno;        // the last id handed out
static int64_t seqno_last;   // the reserved limit on disk; ids below it are covered
static int64_t seqno_span;   // the ids the last reservation covered below seqno_last
static int64_t seqnowindow;  // IDWINDOW
static uint64_t seqno_generation; // counts the opens: a thread's block of an older one is void
static int use_uuid;
static int64_t nodeid;
int64_t seqno_start = -1;

// Ids reserved by one thread (seqno_reserve), taken in order; read and changed under
// seqnolock, as a new open voids them.
struct seqno_block_t {
    uint64_t generation = 0;
    std::vector<std::pair<int64_t, int64_t>> ranges; // [first, end), rising
};
static thread_local seqno_block_t seqno_block;

static int64_t seqno_block_left(void)
{
    if (seqno_block.generation != seqno_generation) {
        seqno_block.ranges.clear();
        seqno_block.generation = seqno_generation;
    }
    int64_t n = 0;
    for (const auto &r : seqno_block.ranges)
        n += r.second - r.first;
    return n;
}

static int seqnofd = -1;     // the counter file
static TCHDB *seqnotc;       // an older counter file, kept up to date while open
static vbuf_t keybuf;        // the record key of the older counters

// With IDWINDOW 1 a reader's reservation (seqno_reserve) is written at once and made
// durable by the next synced write of a store: a store of messages or reports carries the
// limit in that write itself (seqno_carry), any other syncs the counter first
// (seqno_sync). No record that carries one of its ids is durable before it, and the reader
// goes on reading instead of waiting for a sync of its own; its answers wait for the
// store's sync anyway. The counter's writes are numbered (under seqnolock);
// seqno_sync_lock lets one sync run at a time and keeps the file open while it runs.
static uint64_t seqno_writes;
static std::atomic<uint64_t> seqno_unsynced{0}; // the last write left unsynced
// Every write up to here is durable: synced in the counter file, or carried by a store.
static std::atomic<uint64_t> seqno_synced{0};
// Every write up to here is synced in the counter file itself.
static std::atomic<uint64_t> seqno_file_synced{0};
static std::mutex seqno_sync_lock;
int (*seqno_sync_fault)(void);

static void seqno_mark(std::atomic<uint64_t> &mark, uint64_t write)
{
    uint64_t at = mark.load();
    while (at < write && !mark.compare_exchange_weak(at, write)) {
    }
}

// A sync of the counter file: it holds the highest limit, so every write before is durable.
static void seqno_mark_synced(uint64_t write)
{
    seqno_mark(seqno_file_synced, write);
    seqno_mark(seqno_synced, write);
}

int64_t seqno_nodeno(int64_t id)
{
    return id / SEQNO_NODE_FACTOR;
}

int64_t seqno_nodemask(int64_t node)
{
    return node * SEQNO_NODE_FACTOR;
}

static int64_t seqno_checked_nodeid(const char *fn, int64_t value)
{
    if (value > SEQNO_MAX_NODEID || value < 0) {
        xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n", fn,
             (int)std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
        return 0;
    }
    return value;
}

int get_nodeid(dynconf3_t *config)
{
    return (int)seqno_checked_nodeid("get_nodeid", dynconf3_get_long_value(config, CONF_NODEID, 0));
}

int qe_seqno_get_nodeid(dynconf3_t *config)
{
    return get_nodeid(config);
}

// The id after the last one handed out, in this node's range (wrapping to its counter 0).
// REQUIRES: seqnolock, or the single thread of the start.
static int64_t seqno_next(void)
{
    return (seqno + 1) % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
}

static std::string seqno_path(const char *dir, const char *name)
{
    std::string path;
    if (dir != nullptr && *dir != '\0') {
        path = dir;
        path += '/';
    }
    return path + name;
}

// A decimal number at the start of text, which must begin with a digit; reading stops at
// the first non-digit. -1 for no digit or a number that does not fit.
static int seqno_parse(const char *text, size_t len, int64_t *value)
{
    if (len == 0 || text[0] < '0' || text[0] > '9')
        return -1;
    int64_t v = 0;
    for (size_t i = 0; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        int digit = text[i] - '0';
        if (v > (INT64_MAX - digit) / 10)
            return -1;
        v = v * 10 + digit;
    }
    *value = v;
    return 0;
}

// The limit in the counter file: 0 with *value 0 for an empty file; -1 when it cannot be
// read or holds no number.
static int seqno_read_counter(int fd, int64_t *value)
{
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    *value = 0;
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    return seqno_parse(buf, (size_t)n, value);
}

// Writes the limit from offset 0 and syncs it; an old longer number keeps its tail after
// the LF, where readers stop.
static int seqno_write_counter(const char *fn, int64_t value, bool sync)
{
    // A read-only run hands out ids from memory: none of them is ever stored.
    if (spool_readonly)
        return 0;
    char buf[32];
    int len = snprintf(buf, sizeof buf, "%" PRId64 "\n", value);
    ssize_t n = pwrite(seqnofd, buf, (size_t)len, 0);
    if (n != len || (sync && fdatasync(seqnofd) != 0)) {
        xlog(XLOG_ERROR, "%s: could not save the message-id counter %" PRId64 " in `%s': %s\n",
             fn, value, SEQNO_COUNTER_FILE, n < 0 || n == len ? strerror(errno) : "short write");
        return -1;
    }
    return 0;
}

// The first line of a plain counter file of an older installation into *value (0 when
// there is none); -1 when the file exists but cannot be read, since it is deleted after
// the start and its counter would be lost.
static int seqno_read_legacy(const char *fn, const std::string &path, int64_t *value)
{
    *value = 0;
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        if (errno == ENOENT)
            return 0;
        xlog(XLOG_ERROR, "%s: could not read `%s': %s\n", fn, path.c_str(), strerror(errno));
        return -1;
    }
    char line[64];
    int rc = 0;
    if (fgets(line, sizeof line, fp) != nullptr) {
        if (seqno_parse(line, strlen(line), value) == 0)
            xlog(XLOG_DEBUG2, "%s: got seqno %" PRId64 " from `%s'\n", fn, *value, path.c_str());
        else
            *value = 0;
    } else if (ferror(fp)) {
        xlog(XLOG_ERROR, "%s: could not read `%s': %s\n", fn, path.c_str(), strerror(errno));
        rc = -1;
    }
    fclose(fp);
    return rc;
}

static void seqno_release(void)
{
    tc_close(seqnotc);
    seqnotc = nullptr;
    if (seqnofd >= 0)
        close(seqnofd);
    seqnofd = -1;
    vbuf_freeptr(&keybuf);
    seqno_open = false;
}

// The counter of an older LevelDB store into *n (0 when it holds none); -1 when the engine
// cannot read it. The database is closed at once: the counter file takes over.
static int seqno_read_leveldb(const char *fn, leveldb_t *ldb, int64_t current, int64_t *n)
{
    vbuf_t value;
    vbuf_init0(&value);
    *n = 0;
    int rc = ldb_read_vbuf(ldb, &keybuf, &value);
    if (rc == 0 && value.len > 0) {
        xlog(XLOG_DEBUG2, "%s: got value `%s' (length %d), current seqno is %" PRId64 "\n", fn,
             vbuf_notnull(&value), (int)value.len, current);
        if (seqno_parse(vbuf_notnull(&value), value.len, n) != 0)
            *n = 0;
    }
    vbuf_freeptr(&value);
    return rc == 0 ? 0 : -1;
}

// The counter of an older Tokyo Cabinet file into *out (0 when it holds none); -1 when the
// engine cannot read it.
static int seqno_read_tc(const char *fn, TCHDB *tc, int64_t *out)
{
    int size = 0;
    void *value = tchdbget(tc, keybuf.ptr, (int)keybuf.len, &size);
    *out = 0;
    if (value == nullptr && tchdbecode(tc) != TCENOREC) {
        xlog(XLOG_ERROR, "%s: could not read the counter of `seqno': %s\n", fn,
             tchdberrmsg(tchdbecode(tc)));
        return -1;
    }
    int64_t n = 0;
    if (value != nullptr && size == (int)sizeof(int64_t)) {
        memcpy(&n, value, sizeof n);
    } else if (value != nullptr && size == (int)sizeof(int32_t)) {
        int32_t n32;
        memcpy(&n32, value, sizeof n32);
        n = n32;
    }
    tcfree(value);
    if (n > 0)
        xlog(XLOG_DEBUG, "%s: restored seqno %" PRId64 "\n", fn, n);
    *out = n > 0 ? n : 0;
    return 0;
}

static bool seqno_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int qe_seqno_init2(const seqno_settings_t *s)
{
    static const char fn[] = "qe_seqno_init";
    if (s == nullptr)
        return -1;
    qe_seqno_shutdown();
    // A window beyond the counter's range reserves nothing more and would overflow.
    seqnowindow = std::clamp<int64_t>(s->window, 0, SEQNO_NODE_FACTOR);
    use_uuid = s->use_uuid;
    if (use_uuid && s->schema < SEQNO_UUID_SCHEMA) {
        xlog(XLOG_WARNING,
             "%s: global option UUID requires database schema 46 or later, but the database has "
             "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is "
             "now ignored.",
             fn, s->schema);
        use_uuid = 0;
    }
    vbuf_init0(&keybuf);
    vbuf_append(&keybuf, SEQNO_LEGACY_NAME);
    seqno = 0;
    seqno_last = 0;
    seqno_span = 0;

    std::string path = seqno_path(spooldir, SEQNO_COUNTER_FILE);
    int flags = spool_readonly ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC;
    seqnofd = open(path.c_str(), flags, 0600);
    // Read-only, a missing counter file is a counter of 0.
    if (seqnofd < 0 && !(spool_readonly && errno == ENOENT)) {
        xlog(XLOG_ERROR, "%s: could not open `%s': %s\n", fn, path.c_str(), strerror(errno));
        seqno_release();
        return -1;
    }
    int64_t value = 0;
    if (seqnofd >= 0 && seqno_read_counter(seqnofd, &value) != 0) {
        // Starting from 0 would hand out ids again; only an explicit restart may.
        if (s->restart < 0) {
            xlog(XLOG_ERROR, "%s: `%s' holds no readable counter; restart it with --seqno\n", fn,
                 path.c_str());
            seqno_release();
            return -1;
        }
        value = 0;
    }
    if (value > 0) {
        seqno = value;
        xlog(XLOG_DEBUG, "%s: read seqno %" PRId64 " from file `%s'\n", fn, seqno, path.c_str());
    }

    // Counters of older installations. One that exists but cannot be read fails the start
    // for the same reason as above.
    leveldb_t *ldb = nullptr;
    if (seqno <= 0 && s->backend == BACKEND_LEVELDB) {
        vbuf_t ldbpath;
        vbuf_init0(&ldbpath);
        ldb_build_path(&ldbpath, SEQNO_LEGACY_NAME);
        bool exists = seqno_exists(vbuf_notnull(&ldbpath));
        vbuf_freeptr(&ldbpath);
        ldb = ldb_open2(SEQNO_LEGACY_NAME, nullptr, 0);
        if (ldb == nullptr && exists && s->restart < 0) {
            xlog(XLOG_ERROR, "%s: the LevelDB counter `%s' cannot be opened\n", fn,
                 SEQNO_LEGACY_NAME);
            seqno_release();
            return -1;
        }
    }
    bool remove_tc = false;
    if (seqno <= 0 && seqno_exists(seqno_path(spooldir, "seqno.hdb"))) {
        if (s->restart >= 0) {
            remove_tc = true;
        } else {
            // Kept in place when unreadable: moving it aside would lose the counter.
            if (tc_init2(SEQNO_LEGACY_NAME, &seqnotc, 0, TC_INIT_EXISTING | TC_INIT_KEEP_BROKEN) !=
                0) {
                ldb_close(ldb);
                seqno_release();
                return -1;
            }
            if (seqnotc != nullptr && seqno_read_tc(fn, seqnotc, &seqno) != 0) {
                ldb_close(ldb);
                seqno_release();
                return -1;
            }
        }
    }
    if (s->restart >= 0) {
        seqno = std::max<int64_t>(s->restart - 1, 0);
    } else {
        int rc = 0;
        if (seqno <= 0 && ldb != nullptr)
            rc = seqno_read_leveldb(fn, ldb, seqno, &seqno);
        if (rc == 0 && seqno <= 0)
            rc = seqno_read_legacy(fn, seqno_path(spooldir, SEQNO_LEGACY_NAME), &seqno);
        if (rc == 0 && seqno <= 0)
            rc = seqno_read_legacy(fn, seqno_path(zovdir, SEQNO_LEGACY_NAME), &seqno);
        if (rc != 0) {
            ldb_close(ldb);
            seqno_release();
            return -1;
        }
    }
    ldb_close(ldb);

    nodeid = seqno_checked_nodeid(fn, s->nodeid);
    int64_t oldnode = seqno_nodeno(seqno);
    if (oldnode != nodeid) {
        if (oldnode <= 0)
            xlog(XLOG_INFO, "%s: NODEID set to %d\n", fn, (int)nodeid);
        else
            xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", fn, (int)oldnode, (int)nodeid);
        seqno = seqno % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    }

    // The starting point is on disk before any older counter goes, so that a crash in
    // between neither loses it nor hands out its ids again.
    if (seqno_write_counter(fn, seqno, true) != 0) {
        seqno_release();
        return -1;
    }
    seqno_mark_synced(seqno_unsynced.load());
    if (!spool_readonly) {
        unlink(seqno_path(spooldir, SEQNO_LEGACY_NAME).c_str());
        unlink(seqno_path(zovdir, SEQNO_LEGACY_NAME).c_str());
    }
    if (remove_tc)
        tc_remove(SEQNO_LEGACY_NAME);

    int64_t next = seqno_next();
    xlog(XLOG_DEBUG, "%s: next sequence no is %" PRId64 " / 0x%04" PRIx64 " for node %d\n", fn,
         next, (uint64_t)next, (int)nodeid);
    std::lock_guard<std::mutex> lk(seqnolock);
    seqno_open = true;
    seqno_generation++;
    return 0;
}

int qe_seqno_init(dynconf3_t *config, backend_t backend)
{
    seqno_settings_t s;
    s.window = dynconf3_get_long_value(config, CONF_IDWINDOW, 1);
    s.use_uuid = dynconf3_get_long_value(config, CONF_UUID, 0) != 0;
    s.schema = globalprofile_schema;
    s.nodeid = dynconf3_get_long_value(config, CONF_NODEID, 0);
    s.backend = backend;
    s.restart = seqno_start;
    return qe_seqno_init2(&s);
}

int seqno_sync(void)
{
    static const char fn[] = "seqno_sync";
    // What the caller needs is what was written before the call: writes made while it
    // waits for a sync in flight are not chased.
    uint64_t want = seqno_unsynced.load();
    if (want <= seqno_synced.load())
        return 0;
    std::lock_guard<std::mutex> sg(seqno_sync_lock);
    // Another sync covered it meanwhile.
    if (want <= seqno_synced.load())
        return 0;
    int fd;
    uint64_t upto;
    {
        std::lock_guard<std::mutex> lk(seqnolock);
        fd = seqnofd;
        upto = seqno_unsynced.load();
    }
    if (fd < 0)
        return 0;
    if ((seqno_sync_fault != nullptr && seqno_sync_fault() != 0) || fdatasync(fd) != 0) {
        xlog(XLOG_ERROR, "%s: could not sync the message-id counter in `%s': %s\n", fn,
             SEQNO_COUNTER_FILE, strerror(errno));
        return -1;
    }
    seqno_mark_synced(upto);
    return 0;
}

uint64_t seqno_carry(char *text)
{
    if (seqno_unsynced.load() <= seqno_synced.load())
        return 0;
    std::lock_guard<std::mutex> lk(seqnolock);
    uint64_t write = seqno_unsynced.load();
    if (!seqno_open || write <= seqno_synced.load())
        return 0;
    // The limit only grows: the one now covers every id of that write and before.
    snprintf(text, SEQNO_TEXT_SIZE, "%" PRId64, seqno_last);
    return write;
}

void seqno_carried(uint64_t carry)
{
    seqno_mark(seqno_synced, carry);
}

int seqno_floor(const char *text, size_t len)
{
    static const char fn[] = "seqno_floor";
    int64_t limit = 0;
    // Stores write the digits alone: anything else is damage, not a shorter limit.
    bool digits = text != nullptr && len > 0 &&
                  std::all_of(text, text + len, [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!digits || seqno_parse(text, len, &limit) != 0) {
        xlog(XLOG_ERROR, "%s: a store holds no readable message-id limit under `%s'\n", fn,
             SEQNO_CARRY_KEY);
        return -1;
    }
    std::unique_lock<std::mutex> lk(seqnolock);
    if (!seqno_open)
        return 0;
    seqno_written.wait(lk, [] { return !seqno_writing; });
    // A limit of an earlier NODEID counts in this node's range, as the counter file's does.
    int64_t at = limit % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    if (at <= seqno)
        return 0;
    xlog(XLOG_INFO, "%s: a store carried the message-id limit %" PRId64 ", above the counter "
         "file's %" PRId64 "\n", fn, at, seqno);
    // Before the next id: the counter would otherwise start below ids a peer was given.
    if (seqno_write_counter(fn, at, true) != 0)
        return -1;
    seqno = at;
    return 0;
}

// Writing the next window ahead: when half of the window is taken, a thread of its own
// raises the limit on disk while the ids still covered are handed out, so that a reader
// does not stop for the sync of the counter every IDWINDOW messages. Under seqnolock.
// Made once and never destroyed: a process that exits without closing the counter leaves
// the thread waiting, which must not meet a destroyed thread object or condition.
static std::thread *seqno_ahead_thread;
static std::condition_variable &seqno_ahead_cv = *new std::condition_variable;
static bool seqno_ahead_wanted;
static bool seqno_ahead_stop;

// The ids from next up to the end of this node's range, where the counter wraps.
static int64_t seqno_room(int64_t next)
{
    return seqno_nodemask(nodeid) + SEQNO_NODE_FACTOR - next;
}

// The ids from next up that the limit on disk covers; 0 when none.
static int64_t seqno_covered(int64_t next)
{
    // The second test catches the wrap to counter 0, which lies far below the limit.
    return next < seqno_last && seqno_last - next <= seqno_span ? seqno_last - next : 0;
}

// Writes limit as the new reserved limit, letting go of seqnolock (held through lk) for
// the write; on success the ids of span below it are covered. Nobody else writes meanwhile.
static int seqno_raise_limit(std::unique_lock<std::mutex> &lk, const char *fn, int64_t limit,
                             int64_t span, bool sync = true)
{
    seqno_writing = true;
    uint64_t write = ++seqno_writes;
    lk.unlock();
    int rc = seqno_write_counter(fn, limit, sync);
    lk.lock();
    seqno_writing = false;
    seqno_written.notify_all();
    if (rc != 0)
        return -1;
    // A synced write makes every earlier one durable too: it holds the highest limit.
    if (sync)
        seqno_mark_synced(write);
    else if (!spool_readonly)
        seqno_unsynced.store(write);
    seqno_last = limit;
    seqno_span = span;
    if (seqnotc != nullptr && !spool_readonly)
        tchdbput(seqnotc, keybuf.ptr, (int)keybuf.len, &limit, sizeof limit);
    return 0;
}

static void seqno_ahead_main(void)
{
    static const char fn[] = "seqno_ahead";
    std::unique_lock<std::mutex> lk(seqnolock);
    for (;;) {
        seqno_ahead_cv.wait(lk, [] { return seqno_ahead_stop || seqno_ahead_wanted; });
        if (seqno_ahead_stop)
            return;
        seqno_ahead_wanted = false;
        if (!seqno_open || seqno_writing || seqnofd < 0 || spool_readonly)
            continue;
        int64_t next = seqno_next();
        // Run out meanwhile: whoever needs an id writes the counter itself.
        if (seqno_covered(next) == 0)
            continue;
        // Ids taken meanwhile lie above next, still within the new span. A failed write
        // leaves the old limit; the next taker past it tries again.
        int64_t limit = seqno_last + seqnowindow;
        seqno_raise_limit(lk, fn, limit, limit - next);
    }
}

// Caller holds seqnolock, after taking ids that the limit covered.
static void seqno_maybe_ahead(void)
{
    if (seqnowindow < 2 || seqno_writing || seqno_ahead_wanted || seqno_ahead_stop ||
        seqnofd < 0 || spool_readonly)
        return;
    int64_t next = seqno_next();
    int64_t covered = seqno_covered(next);
    if (covered == 0 || covered > seqnowindow / 2)
        return;
    // Near the end of the node's range the ordinary write handles the wrap.
    if (seqno_last + seqnowindow > seqno_nodemask(nodeid) + SEQNO_NODE_FACTOR)
        return;
    seqno_ahead_wanted = true;
    if (seqno_ahead_thread == nullptr)
        seqno_ahead_thread = new std::thread(seqno_ahead_main);
    seqno_ahead_cv.notify_one();
}

// Caller holds seqnolock through lk; it is let go while this thread writes the counter.
static int getseqno2(std::unique_lock<std::mutex> &lk, int64_t *id)
{
    static const char fn[] = "getseqno2";
    for (;;) {
        if (!seqno_open || (seqnofd < 0 && !spool_readonly))
            return -1;
        // The thread's own reservation first: its ids lie below the limit on disk.
        if (seqno_block_left() > 0) {
            auto &r = seqno_block.ranges.front();
            *id = r.first++;
            if (r.first == r.second)
                seqno_block.ranges.erase(seqno_block.ranges.begin());
            return 0;
        }
        int64_t next = seqno_next();
        if (seqno_covered(next) > 0) {
            seqno = next;
            *id = next;
            seqno_maybe_ahead();
            return 0;
        }
        if (seqno_writing) {
            seqno_waiting_ids++;
            seqno_written.wait(lk);
            seqno_waiting_ids--;
            continue;
        }
        // One write and sync for this thread and every one waiting now; nobody takes an
        // id while it runs, as none is covered. What the waiters want stops at the wrap.
        int64_t wanted = std::min(seqno_waiting_ids + 1, seqno_room(next));
        int64_t reserve = seqno_waiting_ids > 0 ? std::max(seqnowindow, wanted) : seqnowindow;
        if (seqno_raise_limit(lk, fn, next + reserve, reserve) != 0)
            return -1;
        seqno = next;
        *id = next;
        return 0;
    }
}

int seqno_reserve(int64_t n)
{
    static const char fn[] = "seqno_reserve";
    std::unique_lock<std::mutex> lk(seqnolock);
    for (;;) {
        if (!seqno_open || (seqnofd < 0 && !spool_readonly))
            return -1;
        int64_t want = n - seqno_block_left();
        if (want <= 0)
            return 0;
        int64_t next = seqno_next();
        // A block stops at the wrap of the counter; the ids after it come one by one.
        want = std::min(want, seqno_room(next));
        if (seqno_covered(next) >= want) {
            seqno_block.ranges.emplace_back(next, next + want);
            seqno = next + want - 1;
            seqno_maybe_ahead();
            return 0;
        }
        if (seqno_writing) {
            seqno_waiting_ids += want;
            seqno_written.wait(lk);
            seqno_waiting_ids -= want;
            continue;
        }
        // One write for the whole block and for every thread waiting now. Others may take
        // the ids still covered meanwhile: the limit only grows, and the loop looks again.
        // Without a window the write covers what this thread and those waiting want, no
        // more, and is synced with the stores (seqno_sync): a record that carries one of
        // its ids is durable only after it.
        bool alone = seqnowindow < 2;
        int64_t reserve = alone ? std::min(want + seqno_waiting_ids, seqno_room(next))
                                : std::max(seqnowindow, want + seqno_waiting_ids);
        if (seqno_raise_limit(lk, fn, next + reserve, reserve, !alone) != 0)
            return -1;
    }
}

int xgetseqno(int64_t *id, char *text)
{
    static const char fn[] = "xgetseqno";
    int64_t n = 0;
    int rc;
    {
        std::unique_lock<std::mutex> lk(seqnolock);
        rc = getseqno2(lk, &n);
    }
    if (rc != 0)
        return -1;
    if (id != nullptr)
        *id = n;
    char buf[SEQNO_TEXT_SIZE];
    char *out = text != nullptr ? text : buf;
    if (use_uuid) {
        uuid_t u;
        uuid_generate(u);
        uuid_unparse(u, out);
    } else {
        snprintf(out, SEQNO_TEXT_SIZE, "%" PRId64, n);
    }
    xlog(XLOG_DEBUG2, "%s: return id %" PRId64 " / `%s'\n", fn, n, out);
    return 0;
}

void qe_seqno_shutdown(void)
{
    std::lock_guard<std::mutex> sg(seqno_sync_lock);
    std::unique_lock<std::mutex> lk(seqnolock);
    if (seqno_ahead_thread != nullptr) {
        seqno_ahead_stop = true;
        seqno_ahead_cv.notify_one();
        std::thread *ahead = seqno_ahead_thread;
        seqno_ahead_thread = nullptr;
        lk.unlock();
        ahead->join();
        delete ahead;
        lk.lock();
        seqno_ahead_stop = false;
    }
    seqno_ahead_wanted = false;
    // The counter file stays open until a write in flight is done.
    seqno_written.wait(lk, [] { return !seqno_writing; });
    if (!seqno_open)
        return;
    if (seqnotc != nullptr)
        tchdbput(seqnotc, keybuf.ptr, (int)keybuf.len, &seqno, sizeof seqno);
    // Also when a store carried the last limit: the counter file alone holds it once the
    // store is removed.
    if (seqno_unsynced.load() > seqno_file_synced.load() && seqnofd >= 0 && !spool_readonly &&
        fdatasync(seqnofd) == 0)
        seqno_mark_synced(seqno_unsynced.load());
    seqno_release();
}
