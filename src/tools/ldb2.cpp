// The programs' own LevelDB files: none is opened.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/ldb.h"

void ldb_build_path(vbuf_t *, const char *) {}

void ldb_close(leveldb_t *) {}

int ldb_foreach(leveldb_t *, ldb_foreach_func_t, void *)
{
    return 0;
}

leveldb_t *ldb_open(const char *)
{
    return nullptr;
}

leveldb_t *ldb_open2(const char *, leveldb_comparator_t *, int)
{
    return nullptr;
}

int ldb_read_vbuf(leveldb_t *, const vbuf_t *, vbuf_t *)
{
    return 0;
}

int ldb_update_record3(leveldb_t *, const char *, int, const void *, int)
{
    return 0;
}

int ldb_update_record_synced(leveldb_t *, const char *, int, const vbuf_t *)
{
    return 0;
}
