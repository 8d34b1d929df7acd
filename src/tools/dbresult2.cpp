// The programs' own database results: there are none.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/dbresult.h"

dbrow_t *dbresult_fetchrow(dbresult_t *)
{
    return nullptr;
}

void dbresult_free(dbresult_t *) {}

dbrow_t *dbresult_get_row(dbresult_t *, int)
{
    return nullptr;
}

vbuf_t *dbrow_field(dbrow_t *, int)
{
    return nullptr;
}

int dbrow_int(dbrow_t *, int, int def)
{
    return def;
}
