// The programs' own persistence of the XML spool: nothing is written.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/persist.h"

void persist_appendint(vbuf_t *, const char *, int) {}

void persist_appendstring(vbuf_t *, const char *, const char *, int) {}

void persist_appendtime(vbuf_t *, const char *, time_t) {}

void persist_appendvbuf(vbuf_t *, const char *, const vbuf_t *) {}

void persist_appendxml_int(vbuf_t *, const char *, int) {}

void persist_appendxml_string(vbuf_t *, const char *, const char *) {}

void persist_appendxml_time(vbuf_t *, const char *, time_t) {}

void persist_appendxml_vbuf(vbuf_t *, const char *, const vbuf_t *) {}

void persist_export_int(FILE *, const char *, int) {}

void persist_export_int64(FILE *, const char *, int64_t) {}

void persist_export_string(FILE *, const char *, const char *) {}

void persist_export_time(FILE *, const char *, time_t) {}

void persist_load(void) {}
