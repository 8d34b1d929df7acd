// Setters of stores whose modules do not hold them yet. Each store module defines its own
// setter next to its backend vector (qe_db_setbackend in store/qedb.cpp ...).
#include "store/backend.h"

void scts_db_setbackend(backend_t)
{
    // STAND-IN: the SMSC timestamp store's setter (store/scts.cpp).
}

void qeinfo_db_setbackend(backend_t)
{
    // STAND-IN: the message status store's setter (store/qeinfodb.cpp).
}
