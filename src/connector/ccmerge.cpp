// STAND-IN: merging message parts for sending.
#include "connector/ccmerge.h"

void qe_mergeinfo_free(qe_mergeinfo_t *) {}

QE *connector_merge_expired(connectorchild_t *)
{
    return nullptr;
}

QE *connector_merge(connectorchild_t *, QE *qe)
{
    return qe;
}
