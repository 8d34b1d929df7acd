// STAND-IN: named HTTP services.
#include "store/services.h"

#include "message/qe.h"
#include "runtime/log.h"

void services_init(void) {}

int services_create_all(dynconf3_t *)
{
    return 0;
}

void services_stop_all(void) {}

void services_cleanup(void) {}

service_t *service_find(const char *)
{
    return nullptr;
}

// Nothing holds the message: it is refused rather than lost.
int qe_service_save(connector_t *, QE *qe, vbuf_t *)
{
    xlog(XLOG_ERROR, "%s: no service store, qe %s not saved\n", __func__, qe_id_s(qe));
    return -1;
}

int qe_service_remove(QE *, int)
{
    return 0;
}

void qe_service_release(QE *qe)
{
    qe_free0(qe);
}

QE *qe_service_next(connectorchild_t *, qe_match_t *)
{
    return nullptr;
}

int qe_service_queuesize(connector_t *)
{
    return 0;
}
