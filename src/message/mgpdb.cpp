// Column tables of the SQL tables that store message options, one row per event.
#include <strings.h>

#include "message/mgpdb.h"

// Maps message option keys to the columns of the connectorlog SQL table. A caller finds a table by
// name with tableinfo_find, then passes the result to tableinfo_findcol to turn an option key into
// a column name and value type. Both scan constant arrays up to an end entry, so a row added after
// that entry would not be found.
static const dbcol_t connectorlog_cols[] = {
    {142, "aclentrywhoid", MGP_TYPE_INT},
    {143, "aclentrywhereid", MGP_TYPE_INT},
    {59, "connector", MGP_TYPE_STRING},
    {20, "deltime", MGP_TYPE_INT},
    {8, "destaddr", MGP_TYPE_STRING},
    {9, "destaddrton", MGP_TYPE_INT},
    {10, "destaddrnpi", MGP_TYPE_INT},
    {96, "endmsecs", MGP_TYPE_INT},
    {95, "endsecs", MGP_TYPE_INT},
    {1, "id", MGP_TYPE_INT64},
    {138, "imsi", MGP_TYPE_STRING},
    {91, "instance", MGP_TYPE_INT},
    {17, "messagelen", MGP_TYPE_INT},
    {163, "messageidin", MGP_TYPE_STRING},
    {25, "msgtype", MGP_TYPE_INT},
    {140, "origid", MGP_TYPE_INT64},
    {132, "pduseq", MGP_TYPE_INT},
    {133, "pduseqmax", MGP_TYPE_INT},
    {118, "qpriority", MGP_TYPE_INT},
    {103, "reason", MGP_TYPE_STRING},
    {34, "remoteip", MGP_TYPE_STRING},
    {40, "retcode", MGP_TYPE_INT},
    {21, "scts", MGP_TYPE_TIME},
    {137, "senderts", MGP_TYPE_INT},
    {64, "smscid", MGP_TYPE_STRING},
    {36, "smscop", MGP_TYPE_INT},
    {2, "sourceaddr", MGP_TYPE_STRING},
    {3, "sourceaddrton", MGP_TYPE_INT},
    {4, "sourceaddrnpi", MGP_TYPE_INT},
    {94, "startmsecs", MGP_TYPE_INT},
    {93, "startsecs", MGP_TYPE_INT},
    {22, "username", MGP_TYPE_STRING},
    {139, "vlr", MGP_TYPE_STRING},
    {0, nullptr, MGP_TYPE_NONE},
};

const tableinfo_t tableinfo[] = {
    {"connectorlog", "id", connectorlog_cols},
    {nullptr, nullptr, nullptr},
};

// The result points into the static table, so the caller must not free it.
const tableinfo_t *tableinfo_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const tableinfo_t *ti = tableinfo; ti->name != nullptr; ti++)
        if (strcasecmp(ti->name, name) == 0)
            return ti;
    return nullptr;
}

// Accepts the NULL of a failed tableinfo_find, so the two calls can be chained without a check
// between them.
const dbcol_t *tableinfo_findcol(const tableinfo_t *ti, int key)
{
    if (ti == nullptr || ti->dbcols == nullptr || key == 0)
        return nullptr;
    // Key 59 stops at the third row, "connector", a string; key 5 has no row, runs to the key 0
    // entry and gives NULL.
    for (const dbcol_t *col = ti->dbcols; col->key != 0; col++)
        if (col->key == key)
            return col;
    return nullptr;
}
