// The programs' own WAP push building: no push is built.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "web/wsp.h"

void wap_builddata_push(vbuf_t *, int, int, const wapdata_t *) {}

wapdata_t *wapdata_create2(int)
{
    return nullptr;
}

void wapdata_free(wapdata_t *) {}

void wsp_buildheader_push(vbuf_t *, int, int, const char *, int, const void *, int, const void *) {}
