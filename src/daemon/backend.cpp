// Selection of the stores' backends, and the schema version check.
#include "daemon/backend.h"

#include <cstring>

#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "runtime/log.h"
#include "store/db.h"
#include "store/dbsql.h"
#include "store/services.h"

backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           dbprofile_t **dbprofilep, service_t **servicep)
{
    if (dbprofilep != nullptr)
        *dbprofilep = nullptr;
    if (servicep != nullptr)
        *servicep = nullptr;

    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, name, &value);
    if (value->len == 0)
        dynconf3_get_string_value(dc3, CONF_BACKEND, &value);
    backend_t result = BACKEND_NONE;
    const char *text = vbuf_notnull(value);
    if (value->len == 0) {
        result = default_backend;
    } else if (strcmp(text, "FILE") == 0 || strcmp(text, "TC") == 0) {
        result = BACKEND_TC;
    } else if (strcmp(text, "LEVELDB") == 0) {
        result = BACKEND_LEVELDB;
    } else {
        dbprofile_t *profile = dbprofilep != nullptr ? db_findprofile(text) : nullptr;
        service_t *service = servicep != nullptr ? service_find(text) : nullptr;
        if (profile != nullptr) {
            if (profile->type == DBPROFILE_TYPE_MONGODB)
                pipelog(1, XLOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
            else
                pipelog(1, XLOG_ERROR, "zovd: DB type %s as storage backend is not supported\n",
                        profile->dbtype != nullptr ? profile->dbtype : "");
        } else if (service != nullptr) {
            *servicep = service;
            result = BACKEND_SERVICE;
        } else {
            pipelog(1, XLOG_ERROR, "zovd: Can't find storage profile `%s'\n", text);
        }
    }
    vbuf_destroy(value);
    return result;
}

int zov_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                    store_useservice_func_t use_service, store_setbackend_func_t set_backend)
{
    dbprofile_t *profile = nullptr;
    service_t *service = nullptr;
    backend_t backend = backend_from_key(dc3, name, default_backend, &profile, &service);
    if (backend == BACKEND_NONE)
        return -1;
    if (service == nullptr) {
        if (set_backend != nullptr)
            set_backend(backend);
        return 0;
    }
    if (use_service == nullptr) {
        pipelog(1, XLOG_ERROR, "zovd: BACKEND %d does not support services\n", (int)name);
        return -1;
    }
    use_service(service);
    return 0;
}

int zov_versioncheck(void)
{
    // STAND-IN: the schema version check of the DBPROFILE database.
    return 0;
}

int zov_upgradeschema(int, int *)
{
    // STAND-IN: the schema upgrade ladder (--upgradesql, --upgradedb).
    fprintf(stderr, "The DBPROFILE option is not set to a valid DB profile.\n");
    return -1;
}
