// The programs' own store back ends: nothing is stored.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/backend.h"

void dlr_db_setbackend(backend_t) {}

void kwstore_db_setbackend(backend_t) {}

void qe_db_setbackend(backend_t) {}

void qeinfo_db_setbackend(backend_t) {}

void sat_db_setbackend(backend_t) {}

void scts_db_setbackend(backend_t) {}
