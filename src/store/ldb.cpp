#include "store/ldb.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"

// Shared by all open databases; stores open and close at start, refresh and shutdown,
// the lock only keeps the count honest if two of them ever do so at once.
static std::mutex ldb_count_lock;
static int ldb_count;
static leveldb_readoptions_t *ldb_roptions;
static leveldb_writeoptions_t *ldb_woptions;
static leveldb_writeoptions_t *ldb_woptions_sync;

void ldb_build_path(vbuf_t *buf, const char *name)
{
    if (buf == nullptr)
        return;
    vbuf_init(buf);
    if (spooldir != nullptr && *spooldir != '\0') {
        vbuf_append(buf, spooldir);
        vbuf_append(buf, "/leveldb");
        struct stat st;
        if (!spool_readonly && stat(vbuf_notnull(buf), &st) != 0)
            mkdir(vbuf_notnull(buf), 0770);
        vbuf_append(buf, "/");
    }
    vbuf_append(buf, name != nullptr ? name : "");
}

// The scratch directories of a read-only run, by the handle opened in them.
static std::unordered_map<leveldb_t *, std::string> ldb_scratch;

// The engine rewrites a database whenever it opens one (a new log, a new manifest, the old
// ones deleted), and has no read-only mode. A read-only run therefore opens a private copy
// of the store in a scratch directory, or an empty one when the store does not exist, and
// drops it at close: the spool keeps every file as it was. The lock and the engine's own
// log are not copied; the copy gets its own. Returns the scratch path, "" on failure.
static std::string ldb_scratch_copy(const char *source, bool exists)
{
    static const char fn[] = "ldb_scratch_copy";
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zovldbXXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        xlog(XLOG_ERROR, "%s: can't make a scratch directory `%s': %s\n", fn, dir.c_str(),
             strerror(errno));
        return "";
    }
    if (!exists)
        return dir;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Stepped with increment(ec): the range form throws on a read error of the directory.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file == "LOCK" || file == "LOG" || file == "LOG.old")
            continue;
        bool regular = it->is_regular_file(ec);
        if (ec || !regular)
            continue;
        if (!fs::copy_file(it->path(), fs::path(dir) / file, ec))
            break;
    }
    if (ec) {
        xlog(XLOG_ERROR, "%s: can't copy `%s' to `%s': %s\n", fn, source, dir.c_str(),
             ec.message().c_str());
        fs::remove_all(dir, ec);
        return "";
    }
    return dir;
}

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create)
{
    static const char fn[] = "ldb_open2";
    if (name == nullptr || *name == '\0')
        return nullptr;
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    struct stat st;
    bool exists = stat(vbuf_notnull(&path), &st) == 0;
    if (!create && !exists) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    std::string scratch;
    if (spool_readonly) {
        scratch = ldb_scratch_copy(vbuf_notnull(&path), exists);
        if (scratch.empty()) {
            vbuf_freeptr(&path);
            return nullptr;
        }
        vbuf_init(&path);
        vbuf_append(&path, scratch.c_str());
    }
    leveldb_options_t *options = leveldb_options_create();
    leveldb_options_set_create_if_missing(options, create ? 1 : 0);
    if (cmp != nullptr)
        leveldb_options_set_comparator(options, cmp);
    char *err = nullptr;
    leveldb_t *db = leveldb_open(options, vbuf_notnull(&path), &err);
    leveldb_options_destroy(options);
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", fn, name, (void *)db,
         vbuf_notnull(&path));
    if (err != nullptr) {
        // Without create a missing database was caught above: what fails here exists and
        // cannot be opened (corrupt, locked by another process, no descriptors), which
        // the operator must hear about either way.
        xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", fn, err,
             vbuf_notnull(&path));
        leveldb_free(err);
        if (db != nullptr)
            leveldb_close(db);
        db = nullptr;
    }
    vbuf_freeptr(&path);
    std::lock_guard<std::mutex> guard(ldb_count_lock);
    if (db == nullptr) {
        std::error_code ec;
        if (!scratch.empty())
            std::filesystem::remove_all(scratch, ec);
        return nullptr;
    }
    if (!scratch.empty())
        ldb_scratch[db] = scratch;
    if (ldb_count++ == 0) {
        ldb_roptions = leveldb_readoptions_create();
        ldb_woptions = leveldb_writeoptions_create();
        ldb_woptions_sync = leveldb_writeoptions_create();
        leveldb_writeoptions_set_sync(ldb_woptions_sync, 1);
    }
    return db;
}

leveldb_t *ldb_open(const char *name)
{
    return ldb_open2(name, nullptr, 1);
}

void ldb_close(leveldb_t *db)
{
    if (db == nullptr)
        return;
    leveldb_close(db);
    std::lock_guard<std::mutex> guard(ldb_count_lock);
    auto scratch = ldb_scratch.find(db);
    if (scratch != ldb_scratch.end()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch->second, ec);
        ldb_scratch.erase(scratch);
    }
    if (ldb_count > 0 && --ldb_count == 0) {
        leveldb_readoptions_destroy(ldb_roptions);
        leveldb_writeoptions_destroy(ldb_woptions);
        leveldb_writeoptions_destroy(ldb_woptions_sync);
        ldb_roptions = nullptr;
        ldb_woptions = nullptr;
        ldb_woptions_sync = nullptr;
    }
}

static int ldb_keylen(const char *key, int keylen)
{
    if (key == nullptr)
        return 0;
    return keylen < 0 ? (int)strlen(key) : keylen;
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target)
{
    static const char fn[] = "ldb_read_vbuf2";
    keylen = ldb_keylen(key, keylen);
    if (db == nullptr || keylen == 0 || target == nullptr)
        return 0;
    vbuf_init(target);
    char *err = nullptr;
    size_t vallen = 0;
    char *value = leveldb_get(db, ldb_roptions, key, (size_t)keylen, &vallen, &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", fn, keylen, key, err);
        leveldb_free(err);
        leveldb_free(value);
        return -1;
    }
    if (value == nullptr)
        return 0;
    int rc = 0;
    if (vallen > INT_MAX) {
        xlog(XLOG_ERROR, "%s: value of `%.*s' is too large (%zu bytes)\n", fn, keylen, key,
             vallen);
        rc = -1;
    } else {
        vbuf_append2(target, value, (int)vallen);
    }
    leveldb_free(value);
    return rc;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target)
{
    if (key == nullptr)
        return 0;
    return ldb_read_vbuf2(db, (const char *)key->ptr, (int)key->len, target);
}

static int ldb_update(leveldb_t *db, const leveldb_writeoptions_t *options, const char *key,
                      int keylen, const void *value, int valuelen)
{
    static const char fn[] = "ldb_update_record3";
    keylen = ldb_keylen(key, keylen);
    if (db == nullptr || keylen == 0)
        return 0;
    char *err = nullptr;
    bool remove = value == nullptr || valuelen <= 0;
    if (remove)
        leveldb_delete(db, options, key, (size_t)keylen, &err);
    else
        leveldb_put(db, options, key, (size_t)keylen, (const char *)value, (size_t)valuelen,
                    &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", fn, remove ? "delete" : "save", err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const void *value,
                       int valuelen)
{
    return ldb_update(db, ldb_woptions, key, keylen, value, valuelen);
}

int ldb_update_record_synced(leveldb_t *db, const char *key, int keylen, const vbuf_t *value)
{
    if (value == nullptr || value->len == 0)
        return ldb_update(db, ldb_woptions, key, keylen, nullptr, 0);
    return ldb_update(db, ldb_woptions_sync, key, keylen, value->ptr, (int)value->len);
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value)
{
    if (value == nullptr)
        return ldb_update_record3(db, key, keylen, nullptr, 0);
    return ldb_update_record3(db, key, keylen, value->ptr, (int)value->len);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value)
{
    if (key == nullptr)
        return 0;
    return ldb_update_record2(db, (const char *)key->ptr, (int)key->len, value);
}

int ldb_foreach(leveldb_t *db, ldb_foreach_func_t func, void *arg)
{
    return ldb_foreach_from(db, nullptr, 0, func, arg);
}

int ldb_foreach_from(leveldb_t *db, const char *start, size_t startlen, ldb_foreach_func_t func,
                     void *arg)
{
    static const char fn[] = "ldb_foreach";
    if (db == nullptr)
        return 0;
    time_t now = xgetsecs2(fn);
    int count = 0;
    leveldb_iterator_t *it = leveldb_create_iterator(db, ldb_roptions);
    if (start != nullptr && startlen > 0)
        leveldb_iter_seek(it, start, startlen);
    else
        leveldb_iter_seek_to_first(it);
    for (; leveldb_iter_valid(it); leveldb_iter_next(it)) {
        count++;
        if (func == nullptr)
            continue;
        size_t keylen = 0, vallen = 0;
        const char *key = leveldb_iter_key(it, &keylen);
        const char *value = leveldb_iter_value(it, &vallen);
        if (!func(key, keylen, value, vallen, now, arg))
            break;
    }
    char *err = nullptr;
    leveldb_iter_get_error(it, &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: iteration stopped: %s\n", fn, err);
        leveldb_free(err);
    }
    leveldb_iter_destroy(it);
    return count;
}
