// STAND-IN: the record stores, each installing its implementation for the selected backend.
#include "store/backend.h"

void kwsession_db_setbackend(backend_t) {}
void sat_db_setbackend(backend_t) {}
void dlr_db_setbackend(backend_t) {}
void qe_db_setbackend(backend_t) {}
void qe_db_use_service(service_t *) {}
void kwstore_db_setbackend(backend_t) {}
