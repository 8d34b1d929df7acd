// Locks of the connector core's process-wide counters. Nothing reads the counters yet.
#include "connector/connectorinit.h"

#include "runtime/mutex.h"

static mutex_t *concat_refno_lock;
static mutex_t *totalqueuesize_lock;

void connector_init(void)
{
    if (concat_refno_lock == nullptr)
        concat_refno_lock = mutex_create();
}

void connector_totalqueuesize_init(void)
{
    if (totalqueuesize_lock == nullptr)
        totalqueuesize_lock = mutex_create();
}

void connector_totalqueuesize_clear(void)
{
    mutex_destroy(totalqueuesize_lock);
    totalqueuesize_lock = nullptr;
}
