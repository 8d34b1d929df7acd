// Store backends: where a record store keeps its records, and the functions that install
// a store's implementation for the selected backend.
#pragma once

struct service_t;

enum backend_t {
    BACKEND_NONE = 0,
    BACKEND_MYSQL = 1,
    BACKEND_FILE = 2,
    BACKEND_TC = 3,       // Tokyo Cabinet files in the spool directory
    BACKEND_LEVELDB = 4,  // LevelDB databases under "leveldb" in the spool directory
    BACKEND_SERVICE = 5,
};

typedef void (*store_setbackend_func_t)(backend_t backend);
typedef void (*store_useservice_func_t)(service_t *service);

void kwsession_db_setbackend(backend_t backend);
void sat_db_setbackend(backend_t backend);
void dlr_db_setbackend(backend_t backend);
void scts_db_setbackend(backend_t backend);
void qe_db_setbackend(backend_t backend);
void qe_db_use_service(service_t *service);
// The service the message store uses (borrowed), or NULL when it uses none.
service_t *qe_db_service(void);
void qeinfo_db_setbackend(backend_t backend);
void kwstore_db_setbackend(backend_t backend);
