// STAND-IN: the route log, kept locally or in the database.
#include "routing/routelog.h"

int routelog_init(dynconf3_t *)
{
    return 0;
}

void routelog_load(void) {}

void routelog_refresh(dynconf3_t *) {}

void routelog_destroy(void) {}

routelog_dispatch_t routelog_dispatch = {};

void routelog_add(connectorchild_t *cc, QE *qe, int status, const char *target, int with_body,
                  int with_options)
{
    if (routelog_dispatch.add != nullptr)
        routelog_dispatch.add(cc, qe, status, target, with_body, with_options);
}

void routelog_update(QE *, int, const char *, int, int)
{
}

void routelog_updatestatus(const char *id, dlrinfo_t *dlr)
{
    // STAND-IN: the route log's status records.
    if (routelog_dispatch.updatestatus != nullptr)
        routelog_dispatch.updatestatus(id, dlr);
}
