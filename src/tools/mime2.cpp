// The programs' own MIME reading of outgoing mail: no mail leaves a program.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "web/mime.h"

mimemail_t *mime_parse2(vbuf_t *, int, int, int, int, const char *, int)
{
    return nullptr;
}

void mimemail_free_ptr(mimemail_t **) {}
