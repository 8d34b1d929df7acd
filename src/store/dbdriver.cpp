// Registrations of database drivers.
#include "store/dbdriver.h"

#include <cstring>
#include <vector>

// Written by the main thread at start and at the final clean-up only.
static std::vector<db_registrar_entry_t> *registrars;

// The list is created by the first registration. Type names are not checked for duplicates;
// db_find_registrar scans from the front, so the earliest entry wins.
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar)
{
    if (registrars == nullptr)
        registrars = new std::vector<db_registrar_entry_t>;
    registrars->push_back(db_registrar_entry_t{type, dbtype, registrar});
}

void db_clear_registrars(void)
{
    if (registrars == nullptr)
        return;
    for (db_registrar_entry_t &entry : *registrars)
        if (entry.registrar != nullptr)
            entry.registrar(nullptr);
    delete registrars;
    // Resetting the pointer makes a second clear a no-op and lets a later registration start a new
    // list.
    registrars = nullptr;
}

// The result points into the vector, so use it before another db_add_registrar, which may move the
// entries.
db_registrar_entry_t *db_find_registrar(const char *dbtype)
{
    if (registrars == nullptr || dbtype == nullptr)
        return nullptr;
    for (db_registrar_entry_t &entry : *registrars)
        if (entry.dbtype != nullptr && strcmp(entry.dbtype, dbtype) == 0)
            return &entry;
    return nullptr;
}
