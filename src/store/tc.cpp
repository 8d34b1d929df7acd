#include "store/tc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"
#include "store/heldstores.h"

// Every Tokyo Cabinet file starts with a header of this size.
static const off_t TC_HEADER_SIZE = 256;
static const int64_t TC_BUCKETS = 1048576;
static const int32_t TC_DEFRAG_UNIT = 256;
// The engine's own default map of a hash file, which our stores have always had: records
// inside it are written with memcpy, which keeps a synced save cheap.
static const int64_t TC_HASH_MAP = 64LL << 20;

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

// The engine maps the start of the file and writes records that fall inside the map with
// memcpy; a page of the map that the file system never allocated (a sparse file on a full
// disk) would end the process with SIGBUS at the first write. The mapped region is
// reserved before the engine opens the file, where a full disk is only a refused open.
// A file the engine creates has its head written out whole; a larger map is reserved in
// a file made empty here, which the engine takes for a new one.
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
        *reason = std::string("can't reserve the mapped region: ") + strerror(errno);
        rc = -1;
    }
    close(fd);
    if (rc != 0 && (flags & O_CREAT))
        unlink(path.c_str());
    return rc;
}

// The head of a file of ours: the header, the bucket array and the free-block pool after
// it (1 MB and a page at the engine's default pool size). The engine maps at least this.
static const uint64_t TC_HEAD_SIZE =
    (uint64_t)TC_HEADER_SIZE + TC_BUCKETS * sizeof(uint64_t) + (1 << 20) + 4096;

// What the engine maps of a file: the head, or the extra mapped size when that is larger.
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
    uint64_t mapped;   // the engine's map, reserved at the open
    uint64_t reserved; // blocks are allocated from the start of the file up to here
    uint64_t fsiz;     // the engine's file size after the last put
    bool left_open;    // the process before did not close the file (a crash, a kill -9)
    std::mutex lock;   // over the above and the put: a store's puts may come from any thread
};
// The table is only looked up under this lock; an entry lives until tc_close.
static std::mutex tc_space_lock;
static std::unordered_map<TCHDB *, std::unique_ptr<tc_space_t>> tc_spaces;
// Reserved ahead of the end of the file at a time past the map, so that a reservation is
// rare there too.
static const uint64_t TC_RESERVE_STEP = 1 << 20;

// Whether the header of the file at path says that a writer had it open and never closed
// it. Read before the engine opens the file, which sets the flag for itself.
static const off_t TC_FLAGS_OFFSET = 33;
static bool tc_header_left_open(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char flags = 0;
    bool open_flag = pread(fd, &flags, 1, TC_FLAGS_OFFSET) == 1 && (flags & HDBFOPEN) != 0;
    close(fd);
    return open_flag;
}

static void tc_space_add(TCHDB *hdb, const std::string &path, uint64_t mapped, bool left_open)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    auto space = std::make_unique<tc_space_t>();
    space->fd = fd;
    space->path = path;
    space->mapped = mapped;
    space->reserved = mapped;
    space->fsiz = tchdbfsiz(hdb);
    space->left_open = left_open;
    std::lock_guard<std::mutex> guard(tc_space_lock);
    tc_spaces[hdb] = std::move(space);
}

// Makes sure that a record of size bytes appended at the end of the file lands on allocated
// blocks. REQUIRES: space->lock.
static bool tc_space_reserve(TCHDB *hdb, tc_space_t *space, uint64_t size)
{
    uint64_t from = tchdbfsiz(hdb);
    // The engine's defragmentation cuts the file when its tail is free, and that frees
    // the blocks past the new end, those of the map included.
    if (from < space->fsiz)
        space->reserved = std::min(space->reserved, from);
    space->fsiz = from;
    // With its header and padding a record takes well under 64 bytes more.
    uint64_t end = from + size + 64;
    if (end <= space->reserved)
        return true;
    // Inside the map, the rest of the map at once: most files never grow past it.
    uint64_t upto = std::max(end + TC_RESERVE_STEP, space->mapped);
    if (fallocate(space->fd, FALLOC_FL_KEEP_SIZE, (off_t)from, (off_t)(upto - from)) == 0) {
        space->reserved = upto;
        return true;
    }
    if (errno == EOPNOTSUPP) {
        // Nothing can be reserved on such a file system; blocks are allocated as written.
        space->reserved = UINT64_MAX;
        return true;
    }
    if (fallocate(space->fd, FALLOC_FL_KEEP_SIZE, (off_t)from, (off_t)(end - from)) == 0) {
        space->reserved = end;
        return true;
    }
    // The engine does not report a write that a full disk refused, neither into its map
    // (SIGBUS) nor past it (the put is answered as done and the record is lost).
    xlog(XLOG_ERROR, "%s: no room for a record of %llu bytes in `%s': %s\n", "tc_put",
         (unsigned long long)size, space->path.c_str(), strerror(errno));
    return false;
}

bool tc_left_open(TCHDB *hdb)
{
    std::lock_guard<std::mutex> guard(tc_space_lock);
    auto it = tc_spaces.find(hdb);
    return it != tc_spaces.end() && it->second->left_open;
}

bool tc_put(TCHDB *hdb, const void *key, int ksiz, const void *value, int vsiz)
{
    if (hdb == nullptr || ksiz < 0 || vsiz < 0)
        return false;
    tc_space_t *space = nullptr;
    {
        std::lock_guard<std::mutex> guard(tc_space_lock);
        auto it = tc_spaces.find(hdb);
        if (it != tc_spaces.end())
            space = it->second.get();
    }
    if (space == nullptr)
        return tchdbput(hdb, key, ksiz, value, vsiz);
    std::lock_guard<std::mutex> guard(space->lock);
    if (!tc_space_reserve(hdb, space, (uint64_t)ksiz + (uint64_t)vsiz))
        return false;
    bool ok = tchdbput(hdb, key, ksiz, value, vsiz);
    // A put may defragment, and so cut the file, before it returns.
    space->fsiz = tchdbfsiz(hdb);
    return ok;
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
    if (xmsiz <= 0)
        xmsiz = TC_HASH_MAP;
    tchdbsetxmsiz(hdb, xmsiz);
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
    if ((flags & TC_INIT_HELD) && held_store_check(path) != 0) {
        tchdbdel(hdb);
        return -1;
    }
    std::string reason;
    if (!spool_readonly && tc_reserve_map(path, tc_mapped_size(xmsiz), TC_HEAD_SIZE,
                                          !(flags & TC_INIT_EXISTING), &reason) != 0) {
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s: %s\n", fn, name,
             path.c_str(), reason.c_str());
        tchdbdel(hdb);
        return -1;
    }
    bool left_open = !spool_readonly && tc_header_left_open(path);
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
        tc_space_add(hdb, path, tc_mapped_size(xmsiz), left_open);
    if (flags & TC_INIT_HELD)
        held_store_add(path);
    *hdbp = hdb;
    return 0;
}

int tc_init(const char *name, TCHDB **hdbp, int64_t xmsiz)
{
    return tc_init2(name, hdbp, xmsiz, 0);
}

// Closes the file of *hdbp and opens it again with a map of xmsiz. The close marks the
// header closed, so that an unclean stop before would no longer be seen: it is carried.
static int tc_reopen(const char *name, TCHDB **hdbp, int64_t xmsiz)
{
    bool left_open = tc_left_open(*hdbp);
    tc_close(*hdbp);
    *hdbp = nullptr;
    TCHDB *hdb = nullptr;
    if (tc_init2(name, &hdb, xmsiz, TC_INIT_EXISTING) != 0)
        return -1;
    if (hdb == nullptr) {
        xlog(XLOG_ERROR, "%s: `%s' is gone\n", "tc_reopen", tc_path(name, ".hdb").c_str());
        return -1;
    }
    if (left_open) {
        std::lock_guard<std::mutex> guard(tc_space_lock);
        auto it = tc_spaces.find(hdb);
        if (it != tc_spaces.end())
            it->second->left_open = true;
    }
    *hdbp = hdb;
    return 0;
}

int tc_map_whole(const char *name, TCHDB **hdbp, int64_t xmsiz, bool *whole)
{
    *whole = false;
    if (name == nullptr || hdbp == nullptr || *hdbp == nullptr)
        return 0;
    std::string path = tc_path(name, ".hdb");
    struct stat st;
    if (stat(path.c_str(), &st) != 0 ||
        (uint64_t)st.st_size <= tc_mapped_size(xmsiz > 0 ? xmsiz : TC_HASH_MAP))
        return 0;
    // A writer's map lies on allocated blocks (tc_reserve_map), which a file the engine
    // wrote has already; a sparse one is filled in through the handle's own descriptor,
    // since opening and closing another would drop the engine's lock. Where even that
    // finds no room, the walk reads through the usual map rather than refusing the start.
    if (!spool_readonly && (uint64_t)st.st_blocks * 512 < (uint64_t)st.st_size) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> guard(tc_space_lock);
            auto it = tc_spaces.find(*hdbp);
            if (it != tc_spaces.end())
                fd = it->second->fd;
        }
        if (fd < 0 || (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
                       errno != EOPNOTSUPP)) {
            xlog(XLOG_WARNING, "%s: `%s' is read through the usual map, its whole cannot be "
                 "reserved: %s\n", "tc_map_whole", path.c_str(),
                 fd < 0 ? "no descriptor" : strerror(errno));
            return 0;
        }
    }
    if (tc_reopen(name, hdbp, (int64_t)st.st_size) != 0)
        return -1;
    *whole = true;
    return 0;
}

int tc_map_back(const char *name, TCHDB **hdbp, int64_t xmsiz)
{
    if (name == nullptr || hdbp == nullptr || *hdbp == nullptr)
        return -1;
    return tc_reopen(name, hdbp, xmsiz);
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
    // The engine maps only the head of a B+tree file unless asked for more.
    if (xmsiz > 0)
        tcbdbsetxmsiz(bdb, xmsiz);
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
        close(it->second->fd);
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
    held_store_drop(path);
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
