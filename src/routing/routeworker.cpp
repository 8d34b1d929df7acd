/*
 * Runs two loops that feed messages to routing. connector_routeworker takes them from the
 * connector's unrouted list, calls the plug-ins and routes them, until its instance or connector
 * ends. router_serve fetches messages queued on a ROUTE connector and hands them in again as
 * received ones, so that they are routed anew.
 */
#include "routing/routeworker.h"

#include <string>

#include "connector/ccplugin.h"
#include "connector/ccfetch.h"
#include "connector/ccreceive.h"
#include "connector/ccrefresh.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/pluginrequest.h"
#include "routing/routelog.h"
#include "routing/sessionloop.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include <chrono>
#include <thread>

// The instance asks its worker to stop when it ends itself (cc_retire).
static bool routeworker_stopped(connectorchild_t *cc)
{
    // The stop bit is set from another thread, so the state is read under threadlock.
    mutex_lock(cc->threadlock);
    bool stop = (cc->routeworkerstate & KAXTHREADSTATE_STOP) != 0;
    mutex_unlock(cc->threadlock);
    return stop;
}

int connector_routeworker(void *arg, kaxthread_t *)
{
    // Last of all, also when the thread is cancelled.
    zov_scope_exit_t counted([] { connector_thread_ended(); });
    connectorchild_t *cc = (connectorchild_t *)arg;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Enter\n", __func__, cc->nameno);
    // Taken and released at once, the lock is a gate: a thread started while another holds
    // startlock waits here until it is let go.
    mutex_lock(startlock);
    mutex_unlock(startlock);
    while ((cc_getflags(cc) & CC_FLAG_TERMINATE) == 0 &&
           (connector_getflags(connector, 1) & CONNECTOR_FLAG2_REMOVED) == 0 &&
           !routeworker_stopped(cc)) {
        QE *qe = (QE *)list_extractfirst(connector->unrouted);
        if (qe == nullptr) {
            // The wait is bounded so that the stop conditions above are looked at again even when
            // no message arrives.
            list_timedwait(connector->unrouted, 100);
            continue;
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Routing %s\n", __func__, cc->nameno, qe_id_s(qe));
        connector_plugin(cc, PLUGIN_FUNC_BEFORE_ROUTE, qe, nullptr);
        // Read after the plug-in call, so a type that the plug-in changed counts. A message
        // without the option is taken as a normal one and gets 1.
        int type = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_DLR ? 5 : 1;
        connector_doroute2(cc, qe, type, nullptr);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Exit\n", __func__, cc->nameno);
    // The instance may free its record once this is seen: nothing of it is read after.
    mutex_lock(cc->threadlock);
    cc->routeworkerstate = KAXTHREADSTATE_DEAD;
    mutex_unlock(cc->threadlock);
    return 1;
}

// The route log entry of a message the core refused on re-entry: orphaned under its old id.
static void router_orphan(const std::string &id)
{
    dlrinfo_t dlr = {};
    dlr.status = MGP_STATUS_ORPHANED;
    dlr.bufferedstatus = -1;
    routelog_updatestatus(id.c_str(), &dlr);
}

int router_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    mutex_lock(startlock);
    mutex_unlock(startlock);
    // True while the instance is registered. It keeps the register and unregister calls in pairs:
    // a row of messages registers once, and the first fetch that comes back empty unregisters.
    bool inuse = false;
    for (;;) {
        int dobreak = 0;
        int docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        QE *qe = ct_getqeorwait(ct, 1, nullptr);
        if (qe == nullptr) {
            if (inuse) {
                cc_setstate(cc, KAXTHREADSTATE_IDLE);
                cc_unregister_instance(cc);
                inuse = false;
            }
            continue;
        }
        if (!inuse) {
            cc_setstate(cc, KAXTHREADSTATE_BOUND);
            cc_register_instance(cc);
            inuse = true;
        }
        // The routing files decide the next hop, not the route that brought it here.
        qe_option_delete(qe, MGP_KEY_ROUTE);
        // A non-zero result ends this message's turn here: it is neither deleted from the queue
        // nor handed in again, and the delay below is skipped.
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        connector_queue_delete(cc, qe);
        // Copied before the hand-over, after which nothing is read from qe; router_orphan needs
        // the id the message had until then.
        std::string id = qe_id_s(qe);
        if (connector_handle_received(cc, qe, nullptr, nullptr) != 0)
            router_orphan(id);
        // Counted in milliseconds after each message handed in, refused ones included: with 250
        // the instance passes on at most four a second.
        if (connector->msgdelay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(connector->msgdelay));
    }
    cc_setstate(cc, KAXTHREADSTATE_IDLE);
    // The loop can end straight after a message, with the instance still registered.
    if (inuse)
        cc_unregister_instance(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, cc->nameno);
    return 0;
}
