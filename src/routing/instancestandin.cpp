// STAND-IN: the instance session loop and the incoming listener (accept turns, polling the listener, keep-alive, time-outs, sending within the window) replace this file.
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "routing/connectorinstances.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

int cc_lock_connector(connectorchild_t *cc)
{
    mutex_lock(cc->connector->lock);
    return 1;
}

// No listener yet: nothing is ever accepted, and the turn stays with the caller.
int cc_poll(connectorchild_t *, int, int *unlocked)
{
    if (unlocked != nullptr)
        *unlocked = 0;
    return -1;
}

void ct_keepalive(connectorthread_t *) {}

int connector_timedout(connectorthread_t *) { return 0; }

int connector_send_all_messages(connectorthread_t *ct, int *dobreak)
{
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->opssent_lock);
    int sent = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    int window = ct->opsmaxoutstanding < 1 ? 1 : ct->opsmaxoutstanding;
    if (sent >= window)
        return -1;
    int closeafter = 0;
    int activity = 0;
    mutex_lock(cc->pending_messages_lock);
    ct->pending_messages =
        connector_send_pendings(ct, cc->pending_messages, &closeafter, &activity, window - sent);
    mutex_unlock(cc->pending_messages_lock);
    if (closeafter && dobreak != nullptr)
        *dobreak = 1;
    return activity;
}

void ct_send_qe(connectorthread_t *ct, QE *qe)
{
    connector_event_t event = CONNECTOR_EVENT_SEND;
    vbuf_t errortext = {};
    int result = connector_send(ct, qe, &event, &errortext);
    if (result != 0)
        connector_retry_or_terminate(ct->cc, qe, MGP_SMSCOP_BEFORESEND, event, 0, result,
                                     vbuf_notnull(&errortext));
    vbuf_freeptr(&errortext);
}
