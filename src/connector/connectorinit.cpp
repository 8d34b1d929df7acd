// Start-up of the connector core: the locks of its process-wide counters and the functions
// it registers with the lower layers.
#include "connector/connectorinit.h"

#include "connector/ccdlr.h"
#include "connector/ccmerge.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccretry.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "message/kwstore.h"
#include "message/merge.h"
#include "message/orphans.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"

mutex_t *concat_refno_lock;
static mutex_t *totalqueuesize_lock;

// A repeated problem of an instance goes to its connector's log under its own level.
static void connector_periodic_log(connectorchild_t *cc, const char *text)
{
    connector_t *conn = cc->connector;
    xlog_cb(connectorchild_logcheck, cc, conn ? conn->rotate_params : nullptr, XLOG_DEBUG, "%s\n",
            text);
}

// A copy: a reading appends to the array, which may move it, while reassembly walks it.
static pbuf_t *connector_list(void)
{
    pbuf_t *copy = pbuf_create(16, 16, PBUF_NOFREE);
    for (int i = 0, n = connector_count(); i < n; i++)
        if (connector_t *connector = connector_getat(i))
            pbuf_append(copy, connector);
    return copy;
}

void connector_init(void)
{
    periodic_set_cclog(connector_periodic_log);
    // The orphans finish and route their messages through the core.
    static const orphans_ops_t orphan_ops = {
        connector_getbyname, connector_getdummychild, connector_terminateqe,
        connector_doroute2,  connector_doexpire,      queue_clear,
        connector_havepermission, connector_get_username,
    };
    orphans_set_ops(&orphan_ops);
    static const merge_in_core_t merge_core = {
        .connector_list = connector_list,
        .getbyname = connector_getbyname,
        .getdummychild = connector_getdummychild,
        .createqe = connector_createqe,
        .copyfrompart = connector_copyfrompart,
        .build_mergekey = connector_build_mergekey,
        .xroute2 = connector_xroute2,
        .addqe_and_log = connector_addqe_and_log,
        .terminateqe = connector_terminateqe,
        .should_create_dlr = connector_should_create_dlr,
        .should_create_dlr2 = connector_should_create_dlr2,
    };
    merge_in_set_core(&merge_core);
    static const kwstore_core_t kwstore_core = {connector_getbyname, connector_delete_qe};
    kwstore_set_core(&kwstore_core);
    if (concat_refno_lock == nullptr)
        concat_refno_lock = mutex_create();
}

void connector_concat_refno_clear(void)
{
    mutex_destroy(concat_refno_lock);
    concat_refno_lock = nullptr;
}

void connector_totalqueuesize_init(void)
{
    if (totalqueuesize_lock == nullptr)
        totalqueuesize_lock = mutex_create();
}

mutex_t *connector_totalqueuesize_lock(void)
{
    return totalqueuesize_lock;
}

void connector_totalqueuesize_clear(void)
{
    mutex_destroy(totalqueuesize_lock);
    totalqueuesize_lock = nullptr;
}
