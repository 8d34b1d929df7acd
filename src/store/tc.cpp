#include "store/tc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"

// Every Tokyo Cabinet file starts with a header of this size.
static const off_t TC_HEADER_SIZE = 256;
static const int64_t TC_BUCKETS = 1048576;
static const int32_t TC_DEFRAG_UNIT = 256;
// An extra mapped size below the head of the file: the engine then maps the head alone.
static const int64_t TC_MAP_HEAD_ONLY = 1;

static std::string tc_path(const char *name, const char *suffix)
{
    std::string path;
    if (spooldir != nullptr && *spooldir != '\0') {
        path = spooldir;
        path += '/';
    }
    path += name != nullptr ? name : "";
    path += suffix;
    return path;
}

// Tokyo Cabinet creates its files 0644 less the umask; they hold messages and addresses,
// so owner and group read only, also for a file an earlier run left wider.
static void tc_restrict_mode(const std::string &path)
{
    struct stat st;
    if (!spool_readonly && stat(path.c_str(), &st) == 0 && (st.st_mode & 0137) != 0)
        chmod(path.c_str(), st.st_mode & 0640);
}

void tc_getdbpath(const char *name, vbuf_t *buf)
{
    if (buf == nullptr)
        return;
    vbuf_init(buf);
    vbuf_append(buf, tc_path(name, ".hdb").c_str());
}

// Why an open failed, in words: the engine's, and the system's where the engine stopped at
// a system call (errno is still that call's when this runs right after it).
static std::string tc_reason(int ecode, int err)
{
    std::string reason = tcerrmsg(ecode);
    switch (ecode) {
    case TCEOPEN: case TCECLOSE: case TCETRUNC: case TCESYNC: case TCESTAT: case TCESEEK:
    case TCEREAD: case TCEWRITE: case TCEMMAP: case TCELOCK: case TCEUNLINK: case TCERENAME:
    case TCEMKDIR: case TCERMDIR:
        if (err != 0) {
            reason += ": ";
            reason += strerror(err);
        }
        break;
    default:
        break;
    }
    return reason;
}

// The engine maps the head of the file (header and bucket array, or more when a store asks)
// and writes into the map; a page of it that the file system never allocated (a sparse
// file on a full disk) would end the process with SIGBUS at the first write. The blocks
// are reserved before the engine opens the file, where a full disk is only a refused
// open. Records past the map are written with write(2), which reports a full disk as an
// error. A file the engine creates has its head written out whole; a map larger than the
// head is reserved in a file made empty here, which the engine takes for a new one.
//   Before the open, and only when there is something to reserve: closing a second
// descriptor of a file would release the engine's lock on it. 0, or -1 with the reason.
static int tc_reserve_map(const std::string &path, uint64_t mapped, uint64_t head, bool create,
                          std::string *reason)
{
    struct stat st;
    int flags = O_RDWR | O_CLOEXEC;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create || mapped <= head)
            return 0;
        flags |= O_CREAT | O_EXCL;
    } else if (!S_ISREG(st.st_mode) ||
               ((uint64_t)st.st_blocks * 512 >= std::min<uint64_t>(mapped, (uint64_t)st.st_size) &&
                mapped <= (uint64_t)st.st_size)) {
        return 0;
    }
    int fd = open(path.c_str(), flags, 0640);
    if (fd < 0) {
        *reason = std::string("can't reserve the mapped region: ") + strerror(errno);
        return -1;
    }
    int rc = 0;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)mapped) != 0 && errno != EOPNOTSUPP) {
        // A file system without fallocate allocates on write anyway.
        *reason = std::string("can't reserve the mapped region: ") + strerror(errno);
        rc = -1;
    }
    close(fd);
    if (rc != 0 && (flags & O_CREAT))
        unlink(path.c_str());
    return rc;
}

// The head of a file of ours, which the engine maps: the header, the bucket array and the
// free-block pool after it (1 MB and a page at the engine's default pool size).
static const uint64_t TC_HEAD_SIZE =
    (uint64_t)TC_HEADER_SIZE + TC_BUCKETS * sizeof(uint64_t) + (1 << 20) + 4096;

// What the engine maps: the head, or the extra mapped size when that is larger.
static uint64_t tc_mapped_size(int64_t xmsiz)
{
    return xmsiz > 0 && (uint64_t)xmsiz > TC_HEAD_SIZE ? (uint64_t)xmsiz : TC_HEAD_SIZE;
}

static void tc_unlink(const char *fn, const std::string &path)
{
    if (spool_readonly)
        return;
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", fn, path.c_str());
    unlink(path.c_str());
}

// Every hash file opened by tc_init2 for writing has a descriptor of its own here, for
// reserving the space of the records to come (tc_put). It is closed only after the engine
// has closed the file: closing it before would release the engine's lock on the file.
struct tc_space_t {
    int fd;
    std::string path;
    uint64_t reserved; // blocks are allocated up to here
};
static std::mutex tc_space_lock;
static std::unordered_map<TCHDB *, tc_space_t> tc_spaces;
// Reserved ahead of the end of the file at a time, so that a reservation is rare.
static const uint64_t TC_RESERVE_STEP = 256 << 10;

static void tc_space_add(TCHDB *hdb, const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> guard(tc_space_lock);
    tc_spaces[hdb] = tc_space_t{fd, path, 0};
}

bool tc_put(TCHDB *hdb, const void *key, int ksiz, const void *value, int vsiz)
{
    if (hdb == nullptr || ksiz < 0 || vsiz < 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(tc_space_lock);
        auto it = tc_spaces.find(hdb);
        if (it != tc_spaces.end()) {
            tc_space_t &space = it->second;
            // The record is appended at the end of the file at worst, with a header and
            // padding of well under 64 bytes.
            uint64_t from = tchdbfsiz(hdb);
            uint64_t end = from + (uint64_t)ksiz + (uint64_t)vsiz + 64;
            if (end > space.reserved) {
                if (fallocate(space.fd, FALLOC_FL_KEEP_SIZE, (off_t)from,
                              (off_t)(end - from + TC_RESERVE_STEP)) == 0) {
                    space.reserved = end + TC_RESERVE_STEP;
                } else if (errno == EOPNOTSUPP) {
                    space.reserved = UINT64_MAX; // allocated on write, errors reported there
                } else if (fallocate(space.fd, FALLOC_FL_KEEP_SIZE, (off_t)from,
                                     (off_t)(end - from)) == 0) {
                    space.reserved = end;
                } else {
                    // The engine does not report a failed write of a record (a full disk)
                    // and would answer the put as done: refused here instead.
                    xlog(XLOG_ERROR, "%s: no room for a record of %d bytes in `%s': %s\n",
                         "tc_put", ksiz + vsiz, space.path.c_str(), strerror(errno));
                    return false;
                }
            }
        }
    }
    return tchdbput(hdb, key, ksiz, value, vsiz);
}

int tc_init2(const char *name, TCHDB **hdbp, int64_t xmsiz, int flags)
{
    static const char fn[] = "tc_init2";
    if (name == nullptr || hdbp == nullptr)
        return -1;
    xlog(XLOG_DEBUG, "%s: open %s\n", fn, name);
    *hdbp = nullptr;
    TCHDB *hdb = tchdbnew();
    if (!tchdbsetmutex(hdb)) {
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", fn, name);
        tchdbdel(hdb);
        return -1;
    }
    if (!tchdbtune(hdb, TC_BUCKETS, -1, -1, HDBTLARGE))
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", fn, name);
    // Without an extra mapped size the engine would map 64 MB by default, records
    // included: the map is kept to the header and buckets, and records go through write(2).
    tchdbsetxmsiz(hdb, xmsiz > 0 ? xmsiz : TC_MAP_HEAD_ONLY);
    tchdbsetdfunit(hdb, TC_DEFRAG_UNIT);

    std::string path = tc_path(name, ".hdb");
    // A lock held by another process fails at once instead of hanging the start.
    int omode = HDBOWRITER | HDBOLCKNB;
    if (spool_readonly) {
        // A reader neither creates the file nor marks its header as open.
        omode = HDBOREADER | HDBOLCKNB;
        flags |= TC_INIT_EXISTING | TC_INIT_KEEP_BROKEN;
    }
    if (!(flags & TC_INIT_EXISTING))
        omode |= HDBOCREAT;
    std::string reason;
    if (!spool_readonly && tc_reserve_map(path, tc_mapped_size(xmsiz), TC_HEAD_SIZE,
                                          !(flags & TC_INIT_EXISTING), &reason) != 0) {
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s: %s\n", fn, name,
             path.c_str(), reason.c_str());
        tchdbdel(hdb);
        return -1;
    }
    if (!tchdbopen(hdb, path.c_str(), omode)) {
        int err = errno;
        int ecode = tchdbecode(hdb);
        tchdbdel(hdb);
        if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
            return 0;
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s: %s\n", fn, name,
             path.c_str(), tc_reason(ecode, err).c_str());
        return -1;
    }
    tc_restrict_mode(path);
    if (!spool_readonly)
        tc_space_add(hdb, path);
    *hdbp = hdb;
    return 0;
}

int tc_init(const char *name, TCHDB **hdbp, int64_t xmsiz)
{
    return tc_init2(name, hdbp, xmsiz, 0);
}

int tc_init_b(const char *name, TCBDB **bdbp, int64_t xmsiz, TCCMP cmp, int flags)
{
    static const char fn[] = "tc_init_b";
    if (name == nullptr || bdbp == nullptr)
        return -1;
    xlog(XLOG_DEBUG, "%s: open %s\n", fn, name);
    *bdbp = nullptr;
    TCBDB *bdb = tcbdbnew();
    if (!tcbdbsetmutex(bdb)) {
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", fn, name);
        tcbdbdel(bdb);
        return -1;
    }
    if (!tcbdbtune(bdb, 0, 0, TC_BUCKETS, -1, -1, BDBTLARGE))
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", fn, name);
    tcbdbsetxmsiz(bdb, xmsiz > 0 ? xmsiz : TC_MAP_HEAD_ONLY);
    tcbdbsetdfunit(bdb, TC_DEFRAG_UNIT);
    if (cmp != nullptr && !tcbdbsetcmpfunc(bdb, cmp, nullptr)) {
        xlog(XLOG_ERROR, "%s: could not set compare function for database %s\n", fn, name);
        tcbdbdel(bdb);
        return -1;
    }

    std::string path = tc_path(name, ".bdb");
    int omode = BDBOWRITER | BDBOLCKNB;
    if (spool_readonly) {
        omode = BDBOREADER | BDBOLCKNB;
        flags |= TC_INIT_EXISTING;
    }
    if (!(flags & TC_INIT_EXISTING))
        omode |= BDBOCREAT;
    std::string reason;
    if (!spool_readonly && tc_reserve_map(path, tc_mapped_size(xmsiz), TC_HEAD_SIZE,
                                          !(flags & TC_INIT_EXISTING), &reason) != 0) {
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s: %s\n", fn, name,
             path.c_str(), reason.c_str());
        tcbdbdel(bdb);
        return -1;
    }
    if (!tcbdbopen(bdb, path.c_str(), omode)) {
        int err = errno;
        int ecode = tcbdbecode(bdb);
        tcbdbdel(bdb);
        if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
            return 0;
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s: %s\n", fn, name,
             path.c_str(), tc_reason(ecode, err).c_str());
        return -1;
    }
    tc_restrict_mode(path);
    *bdbp = bdb;
    return 0;
}

int tc_open(const char *name, TCHDB **hdbp)
{
    static const char fn[] = "tc_open";
    if (name == nullptr || hdbp == nullptr)
        return -1;
    *hdbp = nullptr;
    TCHDB *hdb = tchdbnew();
    std::string path = tc_path(name, ".hdb");
    if (!tchdbopen(hdb, path.c_str(), (spool_readonly ? HDBOREADER : HDBOWRITER) | HDBOLCKNB)) {
        xlog(XLOG_ERROR, "%s: could not open %s database\n", fn, name);
        tchdbdel(hdb);
        return -1;
    }
    tc_restrict_mode(path);
    *hdbp = hdb;
    return 0;
}

int tc_remove(const char *name)
{
    if (name == nullptr)
        return -1;
    if (spool_readonly)
        return 0;
    std::string path = tc_path(name, ".hdb");
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", "tc_remove", path.c_str());
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

void tc_close(TCHDB *hdb)
{
    if (hdb == nullptr)
        return;
    tchdbclose(hdb);
    tchdbdel(hdb);
    std::lock_guard<std::mutex> guard(tc_space_lock);
    auto it = tc_spaces.find(hdb);
    if (it != tc_spaces.end()) {
        close(it->second.fd);
        tc_spaces.erase(it);
    }
}

void tc_close_b(TCBDB *bdb)
{
    if (bdb == nullptr)
        return;
    tcbdbclose(bdb);
    tcbdbdel(bdb);
}

void tc_close_table(TCTDB *tdb)
{
    if (tdb == nullptr)
        return;
    tctdbclose(tdb);
    tctdbdel(tdb);
}

// Closes the file under the store's lock when it holds no records; the lock is then
// destroyed and the file deleted. *hdbp stays as it is otherwise.
template <typename DB>
static void tc_close_if_empty(DB **dbp, mutex_t **lockp, uint64_t (*rnum)(DB *),
                              void (*close)(DB *), const char *fn, const std::string &path)
{
    if (dbp == nullptr || *dbp == nullptr || spool_readonly)
        return;
    mutex_t *lock = lockp != nullptr ? *lockp : nullptr;
    mutex_lock(lock);
    bool empty = rnum(*dbp) == 0;
    if (empty) {
        close(*dbp);
        *dbp = nullptr;
    }
    mutex_unlock(lock);
    if (!empty)
        return;
    if (lockp != nullptr) {
        mutex_destroy(*lockp);
        *lockp = nullptr;
    }
    tc_unlink(fn, path);
}

void tc_close_and_remove_empty(TCHDB **hdbp, mutex_t **lockp, const char *name)
{
    tc_close_if_empty<TCHDB>(hdbp, lockp, tchdbrnum, tc_close, "tc_close_and_remove_empty",
                             tc_path(name, ".hdb"));
}

void tc_close_and_remove_empty_b(TCBDB **bdbp, mutex_t **lockp, const char *name)
{
    tc_close_if_empty<TCBDB>(bdbp, lockp, tcbdbrnum, tc_close_b, "tc_close_and_remove_empty_b",
                             tc_path(name, ".bdb"));
}

int tc_recreate(const char *name, TCHDB **hdbp)
{
    static const char fn[] = "tc_recreate";
    if (name == nullptr || hdbp == nullptr)
        return -1;
    // The records stay as they are; the caller reported the ones it could not read.
    if (spool_readonly)
        return 0;
    xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
         fn, name);
    tc_close(*hdbp);
    *hdbp = nullptr;
    tc_unlink(fn, tc_path(name, ".hdb"));
    return tc_init(name, hdbp, 0);
}

static void tcmap_call(const void *value, int size, tcmap_foreach_func_t func, void *arg)
{
    if (value == nullptr || size != (int)sizeof(void *))
        return;
    void *p;
    memcpy(&p, value, sizeof p);
    func(p, arg);
}

void tcmap_foreach(TCMAP *map, tcmap_foreach_func_t func, void *arg)
{
    if (map == nullptr || func == nullptr)
        return;
    tcmapiterinit(map);
    int ksiz;
    const void *key;
    while ((key = tcmapiternext(map, &ksiz)) != nullptr) {
        int vsiz = 0;
        const void *value = tcmapiterval(key, &vsiz);
        tcmap_call(value, vsiz, func, arg);
    }
}

void tcmap_foreach_ro(const TCMAP *map, tcmap_foreach_func_t func, void *arg)
{
    if (map == nullptr || func == nullptr)
        return;
    TCLIST *values = tcmapvals(map);
    for (int i = 0; i < tclistnum(values); i++) {
        int vsiz = 0;
        const void *value = tclistval(values, i, &vsiz);
        tcmap_call(value, vsiz, func, arg);
    }
    tclistdel(values);
}
