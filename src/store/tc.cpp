#include "store/tc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"

// Every Tokyo Cabinet file starts with a header of this size.
static const off_t TC_HEADER_SIZE = 256;
static const int64_t TC_BUCKETS = 1048576;
static const int32_t TC_DEFRAG_UNIT = 256;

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

// The engine found something that is not a database of its kind: a header it does not
// know, or a file too short to hold one. Anything else (locks, descriptors, permissions,
// memory, I/O) may pass and must not cost the file.
static bool tc_is_damaged(int ecode, const std::string &path)
{
    if (ecode == TCEMETA || ecode == TCERHEAD)
        return true;
    if (ecode == TCEREAD) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < TC_HEADER_SIZE;
    }
    return false;
}

static void tc_move(const std::string &path)
{
    static const char fn[] = "tc_move";
    std::string broken = path + ".broken";
    xlog(XLOG_WARNING, "%s: moving `%s' to `%s'\n", fn, path.c_str(), broken.c_str());
    if (rename(path.c_str(), broken.c_str()) != 0)
        xlog(XLOG_ERROR, "%s: rename failed: %s\n", fn, strerror(errno));
}

static void tc_unlink(const char *fn, const std::string &path)
{
    if (spool_readonly)
        return;
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", fn, path.c_str());
    unlink(path.c_str());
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
    if (xmsiz > 0)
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
    if (!tchdbopen(hdb, path.c_str(), omode)) {
        int ecode = tchdbecode(hdb);
        tchdbdel(hdb);
        if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
            return 0;
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", fn, name,
             path.c_str(), ecode);
        if (!(flags & TC_INIT_KEEP_BROKEN) && tc_is_damaged(ecode, path))
            tc_move(path);
        return -1;
    }
    tc_restrict_mode(path);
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
    if (!tcbdbopen(bdb, path.c_str(), omode)) {
        int ecode = tcbdbecode(bdb);
        tcbdbdel(bdb);
        if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
            return 0;
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", fn, name,
             path.c_str(), ecode);
        if (!spool_readonly && tc_is_damaged(ecode, path))
            tc_move(path);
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
