// The connector state machine: events change the state under the instance's condition;
// the instance thread makes passes (csm_run) that act on the state it finds, and between
// them waits on the condition or in a libevent loop on the session socket.
#include "routing/csm.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "connector/ccintake.h"
#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccfetch.h"
#include "connector/cclimits.h"
#include "connector/ccsettings.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/ccreceive.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/notify.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "routing/sessionloop.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/scope.h"
#include "runtime/tcp.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/oauth.h"

csm_ops_t csm_ops = {};

// The machine whose mutex this thread holds during a pass: an event the pass itself posts
// (a wake-up of its own instance) must not take that mutex a second time.
static thread_local csm_t *csm_held = nullptr;

static const struct {
    int value;
    const char *name;
} state_names[] = {
    {CSM_STATE_IDLE, "IDLE"},
    {CSM_STATE_LISTENING, "LISTENING"},
    {CSM_STATE_FAILED, "FAILED"},
    {CSM_STATE_ERROR, "ERROR"},
    {CSM_STATE_CONNECTING, "CONNECTING"},
    {CSM_STATE_CONNECTED_OUT, "CONNECTED_OUT"},
    {CSM_STATE_BIND_OUT, "BIND_OUT"},
    {CSM_STATE_BIND_SENT, "BIND_SENT"},
    {CSM_STATE_SET_BOUND, "SET_BOUND"},
    {CSM_STATE_CONNECTED_IN, "CONNECTED_IN"},
    {CSM_STATE_BOUND, "BOUND"},
    {CSM_STATE_BOUND_SEND_REPLY, "BOUND_SEND_REPLY"},
    {CSM_STATE_ACTIVE, "ACTIVE"},
    {CSM_STATE_SEND_PDUS, "SEND_PDUS"},
    {CSM_STATE_WINDOW_FULL, "WINDOW_FULL"},
    {CSM_STATE_CLOSING_OUT, "CLOSING_OUT"},
    {CSM_STATE_UNBIND_SENT, "UNBIND_SENT"},
    {CSM_STATE_DISCONNECTED, "DISCONNECTED"},
    {CSM_STATE_GET_PROXY_IN, "GET_PROXY_IN"},
    {CSM_STATE_PROXY_SLAVE_BIND, "PROXY_SLAVE_BIND"},
    {CSM_STATE_PROXY_SLAVE_BINDING, "PROXY_SLAVE_BINDING"},
    {CSM_STATE_PROXY_BEFORE_BIND, "PROXY_BEFORE_BIND"},
    {CSM_STATE_PROXY_BIND_OUT, "PROXY_BIND_OUT"},
    {CSM_STATE_PROXY_BIND_SENT, "PROXY_BIND_SENT"},
    {CSM_STATE_PROXY_SLAVE_BOUND, "PROXY_SLAVE_BOUND"},
    {CSM_STATE_STOP_PROXY, "STOP_PROXY"},
    {CSM_STATE_TERMINATED, "TERMINATED"},
};

static const char *const event_names[] = {
    "NONE", "ENTRY_IN_QUEUE", "CONNECTED", "GOT_BIND_REQUEST", "GOT_BIND_RESPONSE",
    "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE", "TIMEOUT_ETC", "GOT_UNBIND_REQUEST",
    "GOT_UNBIND_RESPONSE", "READ_FATAL", "GOT_FAILED_RESPONSE", "BIND", "UNBIND",
    "UNBIND_SENT", "OK_TO_CONNECT", "SLAVE_IS_BOUND", "ALL_PROXIES_GONE", "DATA_TO_SEND",
    "WINDOW_IS_FULL", "TERMINATE", "CAN_RECEIVE",
};

static const char *const flag_names[] = {
    "TERMINATE | ", "PROXY | ", "PROXY_CAN_BIND | ", "BIND_RESPONSE_SENT | ",
    "ALL_PROXIES_GONE | ", "RUN_EVENT_LOOP | ", "UNBIND | ", "ADD_SESSION | ", "SESSION_OK | ",
};

const char *csm_statestr(int state)
{
    for (const auto &s : state_names)
        if (s.value == state)
            return s.name;
    return "unknown";
}

const char *csm_eventstr(int event)
{
    if (event < 0 || event >= (int)(sizeof event_names / sizeof event_names[0]))
        return "unknown";
    return event_names[event];
}

// The flag names joined, the last "| " removed, or "-". REQUIRES: cond's mutex held.
static const char *flagstr(csm_t *csm)
{
    char *buf = csm->flagbuf;
    buf[0] = '\0';
    for (size_t i = 0; i < sizeof flag_names / sizeof flag_names[0]; i++)
        if (csm->flags & (1 << i))
            strncat(buf, flag_names[i], sizeof csm->flagbuf - strlen(buf) - 1);
    size_t len = strlen(buf);
    if (len == 0)
        return "-";
    if (len >= 2)
        buf[len - 2] = '\0';
    return buf;
}

static void csm_lock(csm_t *csm)
{
    pthread_mutex_lock(&csm->cond->mutex);
    csm_held = csm;
}

static void csm_unlock(csm_t *csm)
{
    csm_held = nullptr;
    pthread_mutex_unlock(&csm->cond->mutex);
}

// ---- Engine ---------------------------------------------------------------------------

static void libevent_log(int severity, const char *msg)
{
    xlog(XLOG_DEBUG2, "%s: libevent error: %s\n", __func__, msg);
    (void)severity;
}

static std::once_flag libevent_once;

static void selfpipe_cb(evutil_socket_t fd, short, void *arg)
{
    csm_t *csm = static_cast<csm_t *>(arg);
    xlog(XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", __func__, (void *)csm);
    char buf[1024];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    event_base_loopbreak(csm->event_base);
}

static void csm_do_read2(csm_t *csm, connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    deadline_t deadline;
    deadline_init(1, &deadline); // the first read may wait a little for the rest of a PDU
    for (;;) {
        connector_checkrefresh(cc, 0);
        pthread_mutex_lock(&csm->cond->mutex);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n",
              __func__, cc->nameno, (void *)csm, (int)csm->state, csm_statestr(csm->state),
              csm->flags, flagstr(csm));
        pthread_mutex_unlock(&csm->cond->mutex);
        if (connector->func_readoperation == nullptr)
            return;
        // A peer that does not read its answers is not read either, as on a session of
        // threads: this thread is the writer, and waits (a while at a time) for room first.
        if (connector_replies_backlogged(cc)) {
            connector_intake_drain(ct);
            connector_send_replies(ct);
            if (connector_replies_backlogged(cc))
                return;
        }
        int rc = connector->func_readoperation(ct, &deadline);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s func_readoperation returned %d\n", __func__, cc->nameno,
              rc);
        pthread_mutex_lock(&csm->cond->mutex);
        int state = csm->state;
        // What has arrived is read once even when terminating: it may be the answer to the
        // logout that ends the session.
        int terminate = csm->flags & CSM_FLAG_TERMINATE;
        pthread_mutex_unlock(&csm->cond->mutex);
        if (rc == ZOV_READ_GONE) {
            csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
            return;
        }
        if (rc == 0)
            connector_readok(cc);
        // Any other result read nothing usable: reading on would spin on an idle socket.
        if (state == CSM_STATE_DISCONNECTED || rc != 0 || terminate)
            return;
        deadline_init(0, &deadline); // later reads take only what has arrived
    }
}

// Reads what has arrived; batches a read passed on are settled before the event loop
// takes over again, since nothing else on this thread would settle them.
static void csm_do_read(csm_t *csm, connectorthread_t *ct)
{
    csm_do_read2(csm, ct);
    connector_intake_drain(ct);
}

static void read_cb(evutil_socket_t fd, short what, void *arg)
{
    csm_t *csm = static_cast<csm_t *>(arg);
    connectorthread_t *ct = csm->ct; // only the instance thread runs the loop and sets it
    if (ct == nullptr)
        return;
    CCLOG(ct->cc, XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", __func__,
          ct->cc->nameno, (int)what, (int)fd);
    if (what & EV_READ)
        csm_do_read(csm, ct);
}

csm_t *csm_create(kaxcond_t *cond)
{
    csm_t *csm = static_cast<csm_t *>(kax_calloc(1, sizeof(csm_t)));
    csm->threadstate = KAXTHREADSTATE_IDLE;
    csm->cond = cond;
    if (pipe(csm->selfpipe) != 0) {
        xlog(XLOG_ERROR,
             "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
             __func__);
        kax_free(csm);
        return nullptr;
    }
    std::call_once(libevent_once, [] {
        event_set_log_callback(libevent_log);
        evthread_use_pthreads();
    });
    csm->event_base = event_base_new();
    int fl = fcntl(csm->selfpipe[0], F_GETFL);
    fcntl(csm->selfpipe[0], F_SETFL, fl | O_NONBLOCK);
    fcntl(csm->selfpipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(csm->selfpipe[1], F_SETFD, FD_CLOEXEC);
    if (csm->event_base != nullptr)
        csm->selfpipe_event = event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST,
                                        selfpipe_cb, csm);
    if (csm->selfpipe_event == nullptr || event_add(csm->selfpipe_event, nullptr) != 0) {
        xlog(XLOG_ERROR, "%s: could not set up the event loop\n", __func__);
        csm_free(csm);
        return nullptr;
    }
    return csm;
}

void csm_free(csm_t *csm)
{
    if (csm == nullptr)
        return;
    if (csm->read_event != nullptr)
        event_free(csm->read_event);
    if (csm->selfpipe_event != nullptr)
        event_free(csm->selfpipe_event);
    if (csm->event_base != nullptr)
        event_base_free(csm->event_base);
    close(csm->selfpipe[0]);
    close(csm->selfpipe[1]);
    kax_free(csm);
}

// ---- Events ---------------------------------------------------------------------------

// REQUIRES: cond's mutex held.
static void wakeup(csm_t *csm)
{
    csm->wakeups++;
    if (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) {
        // The pipe only has to be non-empty: a full pipe already ends the loop.
        ssize_t n = write(csm->selfpipe[1], "x", 1);
        (void)n;
    } else {
        pthread_cond_signal(&csm->cond->cond);
    }
}

// Events that act whatever the state; -1 for the others, else whether to wake.
static int any_state_event(csm_t *csm, csm_event_t event)
{
    switch (event) {
    case CSM_EVENT_BIND_RESPONSE_SENT:
        csm->flags |= CSM_FLAG_BIND_RESPONSE_SENT;
        return 1;
    case CSM_EVENT_GOT_UNBIND_REQUEST:
        csm->state = CSM_STATE_DISCONNECTED;
        return 1;
    case CSM_EVENT_READ_FATAL:
        switch (csm->state) {
        case CSM_STATE_CONNECTING:
            csm->state = CSM_STATE_FAILED;
            break;
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_SET_BOUND:
        case CSM_STATE_DISCONNECTED:
            csm->state = CSM_STATE_DISCONNECTED;
            break;
        default:
            csm->state =
                (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
        }
        return 1;
    case CSM_EVENT_BIND:
        csm->flags |= CSM_FLAG_PROXY_CAN_BIND;
        return 1;
    case CSM_EVENT_UNBIND:
        csm->flags |= CSM_FLAG_UNBIND;
        return 1;
    case CSM_EVENT_ALL_PROXIES_GONE:
        if (csm->state > CSM_STATE_LISTENING)
            csm->flags |= CSM_FLAG_ALL_PROXIES_GONE;
        return 0;
    case CSM_EVENT_DATA_TO_SEND:
        if (csm->state == CSM_STATE_IDLE)
            return 1;
        if (csm->state != CSM_STATE_ACTIVE)
            return 0;
        csm->state = CSM_STATE_SEND_PDUS;
        return 1;
    case CSM_EVENT_WINDOW_IS_FULL:
        if (csm->state == CSM_STATE_ACTIVE || csm->state == CSM_STATE_SEND_PDUS)
            csm->state = CSM_STATE_WINDOW_FULL;
        return 0;
    case CSM_EVENT_TERMINATE:
        csm->flags |= CSM_FLAG_TERMINATE;
        return 1;
    default:
        return -1;
    }
}

// Events that act only in some states; whether to wake.
static int state_event(csm_t *csm, csm_event_t event, void *arg)
{
    switch (csm->state) {
    case CSM_STATE_IDLE:
        if (event == CSM_EVENT_ENTRY_IN_QUEUE)
            return 1;
        if (event == CSM_EVENT_OK_TO_CONNECT) {
            csm->state = CSM_STATE_CONNECTING;
            return 1;
        }
        return 0;
    case CSM_STATE_CONNECTING:
        if (event == CSM_EVENT_CONNECTED) {
            csm->state = CSM_STATE_CONNECTED_OUT;
            csm->threadstate = KAXTHREADSTATE_CONNECTED;
        }
        return 0;
    case CSM_STATE_CONNECTED_OUT:
        if (event != CSM_EVENT_GOT_BIND_RESPONSE)
            return 0;
        csm->state = CSM_STATE_SET_BOUND;
        return 1;
    case CSM_STATE_BIND_OUT:
        // A login slot that completes without a round trip (no password to send) answers
        // while the login runs.
    case CSM_STATE_BIND_SENT:
        if (event != CSM_EVENT_GOT_BIND_RESPONSE)
            return 0;
        csm->state = arg != nullptr && *static_cast<int *>(arg) != 0 ? CSM_STATE_DISCONNECTED
                                                                      : CSM_STATE_SET_BOUND;
        return 1;
    case CSM_STATE_CONNECTED_IN:
        if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
            csm->state = CSM_STATE_DISCONNECTED;
            return 1;
        }
        if (event == CSM_EVENT_CAN_RECEIVE) {
            csm->flags |= CSM_FLAG_ADD_SESSION;
            return 0;
        }
        if (event == CSM_EVENT_GOT_BIND_REQUEST) {
            csm->state = (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_PROXY_SLAVE_BIND
                                                       : CSM_STATE_BOUND;
            return 1;
        }
        return 0;
    case CSM_STATE_BOUND:
        return event == CSM_EVENT_ENTRY_IN_QUEUE;
    case CSM_STATE_ACTIVE:
        return event == CSM_EVENT_ENTRY_IN_QUEUE || event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_SEND_PDUS:
        return event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_WINDOW_FULL:
        if (event != CSM_EVENT_GOT_MSG_RESPONSE)
            return 0;
        csm->state = CSM_STATE_SEND_PDUS;
        return 1;
    case CSM_STATE_CLOSING_OUT:
        if (event == CSM_EVENT_GOT_UNBIND_RESPONSE)
            csm->state = CSM_STATE_DISCONNECTED;
        else if (event == CSM_EVENT_UNBIND_SENT)
            csm->state = CSM_STATE_UNBIND_SENT;
        return 0;
    case CSM_STATE_UNBIND_SENT:
        if (event != CSM_EVENT_GOT_UNBIND_RESPONSE)
            return 0;
        csm->state = CSM_STATE_DISCONNECTED;
        return 1;
    case CSM_STATE_GET_PROXY_IN:
        if (event == CSM_EVENT_CONNECTED)
            csm->state = CSM_STATE_CONNECTED_IN;
        return 0;
    case CSM_STATE_PROXY_SLAVE_BIND:
    case CSM_STATE_PROXY_SLAVE_BINDING:
        if (event != CSM_EVENT_SLAVE_IS_BOUND)
            return 0;
        csm->state = CSM_STATE_BOUND;
        return 1;
    case CSM_STATE_PROXY_BIND_SENT:
        if (event != CSM_EVENT_GOT_BIND_RESPONSE)
            return 0;
        csm->state = CSM_STATE_PROXY_SLAVE_BOUND;
        return 1;
    default:
        return 0;
    }
}

int csm_handle_event(csm_t *csm, csm_event_t event, void *arg)
{
    if (csm == nullptr)
        return 0;
    if (csm_ops.handle_event != nullptr)
        return csm_ops.handle_event(csm, event, arg);
    bool held = csm_held == csm;
    if (!held)
        pthread_mutex_lock(&csm->cond->mutex);
    if (arg != nullptr)
        xlog(XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s)  and arg "
             "at %p\n",
             __func__, (void *)csm, (int)csm->state, csm_statestr(csm->state), csm->flags,
             flagstr(csm), (int)event, csm_eventstr(event), arg);
    else
        xlog(XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n",
             __func__, (void *)csm, (int)csm->state, csm_statestr(csm->state), csm->flags,
             flagstr(csm), (int)event, csm_eventstr(event));
    int wake = any_state_event(csm, event);
    if (wake < 0)
        wake = state_event(csm, event, arg);
    if (wake)
        wakeup(csm);
    if (!held)
        pthread_mutex_unlock(&csm->cond->mutex);
    return 1;
}

// ---- The pass -------------------------------------------------------------------------

namespace {
// What a pass does once the mutex is released.
struct pass_t {
    bool sleep = false;
    bool add_session = false;
    bool fetch = false;
    bool loop = false;
    bool connect = false;
    bool login = false;
    csm_state_t login_next = CSM_STATE_IDLE;
    bool accept = false;
    bool keepalive = false;
    bool send_replies = false;
    bool check_expired = false;
    bool send_pdus = false;
    bool logout = false;
    bool end_session = false;
    bool close = false;
    bool find_proxy = false;
    bool notify = false;
    csm_event_t proxy_event = CSM_EVENT_NONE;
    QE *send_qe = nullptr;
    QE *fail_qe = nullptr;
    QE *retry_qe = nullptr;
};
} // namespace

int csm_connect(csm_t *csm, connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    cc->lastop = ct->now.monotonic.tv_sec;
    cc->nopssentsession = 0;
    cc_register_instance(cc);
    pthread_mutex_lock(&csm->cond->mutex);
    QE *held = csm->qe;
    csm->qe = nullptr;
    pthread_mutex_unlock(&csm->cond->mutex);
    // Lent to the instance, so that a failed connection is charged to this message.
    QE *before = cc_swap_qe(cc, held);
    const char *host = nullptr;
    vbuf_t port;
    vbuf_init0(&port);
    ZOV_CLEANUP(vbuf_freeptr, &port);
    vbuf_t version;
    vbuf_init0(&version);
    ZOV_CLEANUP(vbuf_freeptr, &version);
    int rc = -1;
    int fd = ct_make_connection(ct, connector->full_url, &host, &port, 0);
    if (fd < 0) {
        cc_unregister_instance(cc);
    } else {
        cc_new_connection(cc, fd);
        if (cc_start_ssl(cc, connector->full_url, host, held, &version, 0)) {
            char addr[128] = "";
            xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&cc->inaddr.addr), addr,
                       sizeof addr);
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, addr,
                                        vbuf_notnull(&port), vbuf_notnull(&version));
            if (connector->waitdelay > 0)
                xpause(connector->waitdelay * 100);
            rc = 0;
        }
    }
    // The message comes back whatever happened: a failed connect leaves it to the FAILED
    // pass, which hands it to the retry scheme; dropping it here would lose it.
    QE *back = cc_swap_qe(cc, before);
    pthread_mutex_lock(&csm->cond->mutex);
    csm->qe = back;
    pthread_mutex_unlock(&csm->cond->mutex);
    return rc;
}

void csm_login(csm_t *csm, connectorthread_t *ct, csm_state_t next)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    csm_state_t state = CSM_STATE_SET_BOUND;
    if (connector->func_login != nullptr) {
        oauth_load_access_token(cc);
        state = connector->func_login(ct, nullptr) != 0 ? CSM_STATE_DISCONNECTED : next;
    }
    pthread_mutex_lock(&csm->cond->mutex);
    // A response or a lost connection met during the login has already moved the state on.
    if (csm->state == CSM_STATE_BIND_OUT || csm->state == CSM_STATE_PROXY_BIND_OUT)
        csm->state = state;
    pthread_mutex_unlock(&csm->cond->mutex);
}

static bool connector_held_back(connectorthread_t *ct)
{
    connector_t *connector = ct->cc->connector;
    mutex_lock(connector->reroutelock);
    bool held = timercmp(&connector->holduntil, &ct->now.monotonic, >);
    mutex_unlock(connector->reroutelock);
    return held;
}

// IDLE: REQUIRES the mutex; releases it for the fetch.
static void pass_idle(csm_t *csm, connectorthread_t *ct, const int *words, pass_t *p)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    csm->flags &= CSM_FLAG_TERMINATE;
    p->loop = false;
    if ((words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) || connector_held_back(ct)) {
        p->sleep = true;
        return;
    }
    if (connector->type == CONNECTOR_TYPE_IN) {
        csm->state = CSM_STATE_LISTENING;
        return;
    }
    if (cc->instance < connector->persistent_instances &&
        (words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_STATIC)) {
        csm->state = CSM_STATE_CONNECTING;
        return;
    }
    unsigned wakeups = csm->wakeups;
    if (csm->qe == nullptr) {
        csm_unlock(csm);
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_CONDLOCKED, nullptr);
        csm_lock(csm);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s idle/locked, qe `%s' csm->qe `%s'\n", __func__,
              cc->nameno, qe_id_s(qe), qe_id_s(csm->qe));
        csm->qe = qe;
    }
    if (csm->qe != nullptr) {
        if (csm->state == CSM_STATE_IDLE)
            csm->state = CSM_STATE_CONNECTING;
    } else if (csm->wakeups == wakeups) {
        p->sleep = true;
    }
}

// ACTIVE. REQUIRES the mutex.
static void pass_active(csm_t *csm, connectorthread_t *ct, pass_t *p)
{
    connectorchild_t *cc = ct->cc;
    if (csm->flags & CSM_FLAG_ALL_PROXIES_GONE) {
        csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
        csm->state = CSM_STATE_CLOSING_OUT;
        return;
    }
    bool outgoing = cc->connector->type == CONNECTOR_TYPE_OUT;
    if (outgoing) {
        p->keepalive = true;
        bool closing = (csm->flags & CSM_FLAG_PROXY)
                           ? (cc_getproxyflags(cc) & PROXY_FLAG_DISCONNECTING) != 0
                           : connector_timedout(ct) != 0;
        if (closing) {
            csm->state = CSM_STATE_CLOSING_OUT;
            p->loop = false;
            return;
        }
    }
    // Its user locked, or a refresh or a stop ends it: nothing more is read (the
    // protocol's reader stops between requests), and the session closes as CLOSING_OUT
    // says.
    if (ct->cc_flags & (CC_FLAG_USER_LOCKED | CC_FLAG_END_SESSION)) {
        csm->state = CSM_STATE_CLOSING_OUT;
        p->loop = false;
        return;
    }
    // An incoming session whose connection the gateway aborted (a refresh closes every
    // session so) can neither read nor write any more, and a silent client would keep it
    // open for good: it closes at once, as on a lost connection. (An outgoing session
    // counts the abort as timed out above and logs out.)
    if (!outgoing && (ct->cc_flags & CC_FLAG_ABORT)) {
        csm->state =
            (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
        p->loop = false;
        return;
    }
    if (!(csm->flags & CSM_FLAG_PROXY) && ((outgoing && ct->bindtype == BINDTYPE_RX) ||
                                           (!outgoing && ct->bindtype == BINDTYPE_TX)))
        return; // a receive-only session sends nothing: the loop only
    if (csm->qe != nullptr) {
        p->send_qe = csm->qe;
        csm->qe = nullptr;
    } else {
        p->fetch = true;
    }
    p->send_pdus = true;
    p->check_expired = true;
    if (csm->flags & CSM_FLAG_PROXY)
        p->send_replies = true;
}

// The action of the entry state. REQUIRES the mutex.
static void pass_choose(csm_t *csm, connectorthread_t *ct, csm_state_t entry, const int *words,
                        pass_t *p, bool *skip_sleep)
{
    connectorchild_t *cc = ct->cc;
    switch (entry) {
    case CSM_STATE_IDLE:
        pass_idle(csm, ct, words, p);
        break;
    case CSM_STATE_LISTENING:
        // While a refresh or a stop ends the sessions, no new one begins.
        if (ct->cc_flags & CC_FLAG_END_SESSION)
            p->sleep = true;
        else
            p->accept = true;
        break;
    case CSM_STATE_FAILED:
        p->retry_qe = csm->qe;
        csm->qe = nullptr;
        csm->state = CSM_STATE_IDLE;
        break;
    case CSM_STATE_CONNECTING:
        p->connect = true;
        p->loop = false;
        break;
    case CSM_STATE_CONNECTED_OUT:
        csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (ct->proxy_state != PROXY_FREE) {
            csm->flags |= CSM_FLAG_PROXY;
            csm->state = CSM_STATE_PROXY_BEFORE_BIND;
        } else {
            csm->state = CSM_STATE_BIND_OUT;
        }
        csm->threadstate = KAXTHREADSTATE_CONNECTED;
        p->notify = true;
        break;
    case CSM_STATE_BIND_OUT:
        p->login = true;
        p->login_next = CSM_STATE_BIND_SENT;
        p->loop = false;
        break;
    case CSM_STATE_BIND_SENT:
        p->check_expired = true;
        break;
    case CSM_STATE_SET_BOUND:
        csm->state = CSM_STATE_ACTIVE;
        csm->threadstate = KAXTHREADSTATE_BOUND;
        p->notify = true;
        p->loop = false;
        break;
    case CSM_STATE_CONNECTED_IN:
        if (csm->flags & CSM_FLAG_ALL_PROXIES_GONE) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_DISCONNECTED;
            *skip_sleep = true;
        } else if (cc_login_expired(cc, ct->now.monotonic.tv_sec)) {
            // A client that never logs in would keep the instance for good.
            CCLOG(cc, XLOG_INFO, "%s: %s client did not log in within %d seconds\n", __func__,
                  cc->nameno, cc->connector->logintimeout);
            csm->state = CSM_STATE_DISCONNECTED;
            *skip_sleep = true;
        }
        break;
    case CSM_STATE_BOUND:
        if (csm->flags & CSM_FLAG_ADD_SESSION) {
            csm->flags &= ~CSM_FLAG_ADD_SESSION;
            csm->flags |= CSM_FLAG_SESSION_OK;
            p->add_session = true;
        }
        if (csm->flags & CSM_FLAG_BIND_RESPONSE_SENT) {
            csm->flags &= ~CSM_FLAG_BIND_RESPONSE_SENT;
            if (csm->flags & CSM_FLAG_PROXY)
                csm->state = CSM_STATE_BOUND_SEND_REPLY;
            else
                csm->state = CSM_STATE_SET_BOUND;
        }
        p->loop = false;
        break;
    case CSM_STATE_BOUND_SEND_REPLY:
        csm->state = CSM_STATE_SET_BOUND;
        p->send_replies = true;
        p->loop = false;
        break;
    case CSM_STATE_ACTIVE:
        pass_active(csm, ct, p);
        break;
    case CSM_STATE_SEND_PDUS:
        p->check_expired = true;
        if (ct->pending_messages > 0 || ct->pending_replies > 0) {
            p->send_pdus = ct->pending_messages > 0;
            p->send_replies = ct->pending_replies > 0;
            p->loop = false;
        } else {
            // Straight to an ACTIVE pass rather than into the loop: messages queued while
            // the window was full woke nobody (WINDOW_FULL ignores them), and would wait a
            // whole turn each for the loop to time out.
            csm->state = CSM_STATE_ACTIVE;
            p->loop = false;
        }
        break;
    case CSM_STATE_WINDOW_FULL:
        p->check_expired = true;
        break;
    case CSM_STATE_CLOSING_OUT:
        if (cc->connector->type == CONNECTOR_TYPE_IN &&
            (ct->cc_flags & (CC_FLAG_USER_LOCKED | CC_FLAG_END_SESSION))) {
            // As the peer expects: the answers to what was read, the logout where the
            // server has one, a gentle close. The peer's answer to the logout is not
            // waited for: nothing more is read.
            p->end_session = true;
            csm->state = CSM_STATE_DISCONNECTED;
            // Its partners are logged out behind what it relayed (csm_end_session), not
            // at once.
            p->send_replies = true;
            p->loop = false;
            break;
        } else if (ct->cc_flags & CC_FLAG_USER_LOCKED) {
            csm->state = CSM_STATE_DISCONNECTED;
        } else {
            csm->disconnect_after = ct->now.monotonic.tv_sec + connector_limits.csm_logout_secs;
            p->logout = true;
        }
        p->send_replies = true;
        p->proxy_event = CSM_EVENT_UNBIND;
        p->loop = false;
        break;
    case CSM_STATE_UNBIND_SENT:
        p->loop = true;
        break;
    case CSM_STATE_DISCONNECTED:
        csm->disconnect_after = 0;
        if (csm->read_event != nullptr) {
            event_free(csm->read_event);
            csm->read_event = nullptr;
        }
        csm->flags &= ~(CSM_FLAG_RUN_EVENT_LOOP | CSM_FLAG_SESSION_OK);
        p->fail_qe = csm->qe;
        csm->qe = nullptr;
        csm->state = CSM_STATE_IDLE;
        csm->threadstate = KAXTHREADSTATE_IDLE;
        p->notify = true;
        p->close = true;
        p->loop = false;
        break;
    case CSM_STATE_GET_PROXY_IN:
        p->find_proxy = true;
        p->loop = false;
        break;
    case CSM_STATE_PROXY_SLAVE_BIND:
        csm->state = CSM_STATE_PROXY_SLAVE_BINDING;
        p->proxy_event = CSM_EVENT_BIND;
        p->loop = false;
        break;
    case CSM_STATE_PROXY_SLAVE_BINDING:
        if (csm->flags & CSM_FLAG_ALL_PROXIES_GONE) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_DISCONNECTED;
            *skip_sleep = true;
        } else {
            p->send_replies = true;
        }
        break;
    case CSM_STATE_PROXY_BEFORE_BIND:
        if (csm->flags & CSM_FLAG_PROXY_CAN_BIND) {
            csm->state = CSM_STATE_PROXY_BIND_OUT;
            p->loop = false;
        }
        break;
    case CSM_STATE_PROXY_BIND_OUT:
        p->login = true;
        p->login_next = CSM_STATE_PROXY_BIND_SENT;
        break;
    case CSM_STATE_PROXY_SLAVE_BOUND:
        csm->state = CSM_STATE_SET_BOUND;
        p->proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
        p->loop = false;
        break;
    case CSM_STATE_STOP_PROXY:
        csm->state = CSM_STATE_DISCONNECTED;
        p->send_replies = true;
        p->proxy_event = CSM_EVENT_UNBIND;
        p->loop = false;
        break;
    default: // PROXY_BIND_SENT, TERMINATED, ERROR: nothing
        break;
    }
    (void)cc;
}

// Steps of the start of a pass that hold in every state; false when TERMINATE settled the
// pass. REQUIRES the mutex.
static bool pass_checks(csm_t *csm, connectorthread_t *ct, csm_state_t entry, pass_t *p)
{
    connectorchild_t *cc = ct->cc;
    if (csm->disconnect_after != 0 && ct->now.monotonic.tv_sec >= csm->disconnect_after)
        csm->state = CSM_STATE_DISCONNECTED;
    if (cc->instance >= connector_getinstances(cc->connector))
        csm->flags |= CSM_FLAG_TERMINATE;
    if (csm->flags & CSM_FLAG_TERMINATE) {
        switch (entry) {
        case CSM_STATE_IDLE:
        case CSM_STATE_LISTENING:
        case CSM_STATE_ERROR:
        case CSM_STATE_CONNECTING:
            csm->state = CSM_STATE_TERMINATED;
            return false;
        case CSM_STATE_CONNECTED_OUT:
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_CONNECTED_IN:
            csm->state = CSM_STATE_DISCONNECTED;
            return false;
        case CSM_STATE_ACTIVE:
        case CSM_STATE_WINDOW_FULL:
            csm->state = CSM_STATE_CLOSING_OUT;
            return false;
        default:
            break;
        }
    }
    if ((csm->flags & CSM_FLAG_RUN_EVENT_LOOP) && csm->read_event == nullptr) {
        ZOVSocket *fb = fd_fb_get(cc->FD);
        int fd = fb != nullptr ? fb->fd : -1;
        fd_fb_release(fb);
        if (fd < 0) {
            csm->state = CSM_STATE_STOP_PROXY;
            csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
        } else {
            csm->read_event =
                event_new(csm->event_base, fd, EV_READ | EV_PERSIST, read_cb, csm);
            if (csm->read_event != nullptr) {
                event_add(csm->read_event, nullptr);
                // What the waiting room read before the session began is not news to the
                // socket: it would wait for the client's next bytes.
                if (fd_unread(cc->FD, nullptr, 0) > 0)
                    event_active(csm->read_event, EV_READ, 0);
            }
            CCLOG(cc, XLOG_DEBUG2, "%s: %s created read event for fd %d at %p\n", __func__,
                  cc->nameno, fd, (void *)csm->read_event);
        }
        p->loop = true;
    }
    if ((csm->flags & CSM_FLAG_UNBIND) &&
        (csm->state == CSM_STATE_CONNECTING || csm->state == CSM_STATE_ACTIVE ||
         csm->state == CSM_STATE_SEND_PDUS)) {
        csm->flags &= ~CSM_FLAG_UNBIND;
        csm->state = CSM_STATE_CLOSING_OUT;
        cc_setflags(cc, CC_FLAG_MACHINE);
        p->loop = false;
    }
    return true;
}

// The end of an incoming session that is to end (its user locked, a refresh, a stop),
// once the answers to what it read were handed to the writer: they are written (bounded
// by the session's write time-outs), then the protocol's logout where the server may send
// one, then the connection is half closed and the peer given a moment to close its side.
static void csm_end_session(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_intake_drain(ct);
    int relayed = 0;
    for (int turn = 0; turn < END_ANSWERS_SECS * 50; turn++) {
        // The partners of a relayed session are logged out behind what it relayed; their
        // answers, and then the client's logout, come in meanwhile.
        relayed = ct_end_partners(ct);
        connector_send_replies(ct);
        if (relayed <= 0 && connector_replies_unwritten(cc) == 0)
            break;
        xpause(20);
    }
    if (relayed == 0 && server_logs_out(cc->connector)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s answers written, logging out\n", __func__, cc->nameno);
        cc->connector->func_logout(ct);
    }
    cc_linger(cc, END_LINGER_MSECS);
    CCLOG(cc, XLOG_DEBUG, "%s: %s session ended\n", __func__, cc->nameno);
}

int csm_run(csm_t *csm, connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER; // this thread reads and writes the session
    connector_checkrefresh(cc, 0);
    int words[3];
    connector_get_all_flags(connector, words);

    pthread_mutex_lock(&csm->cond->mutex);
    csm_state_t entry = csm->state;
    pthread_mutex_unlock(&csm->cond->mutex);
    if (entry == CSM_STATE_SEND_PDUS)
        ct_update2(ct, 2);
    else
        ct_update(ct);

    pass_t p;
    csm_lock(csm);
    csm->ct = ct;
    entry = csm->state;
    csm->threadstate = cc_getstate(cc);
    thread_state_t published = csm->threadstate;
    if (csm->qe != nullptr)
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe "
              "`%s' at %p\n",
              __func__, cc->nameno, (void *)csm, (int)entry, csm_statestr(entry), csm->flags,
              flagstr(csm), ct->cc_flags, qe_id_s(csm->qe), (void *)csm->qe);
    else
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
              __func__, cc->nameno, (void *)csm, (int)entry, csm_statestr(entry), csm->flags,
              flagstr(csm), ct->cc_flags);
    bool skip_sleep = false;
    p.loop = (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0;
    if (pass_checks(csm, ct, entry, &p))
        pass_choose(csm, ct, entry, words, &p, &skip_sleep);
    else
        p = pass_t{};

    // End of the pass.
    if (p.sleep && !skip_sleep) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", __func__, cc->nameno,
              connector_limits.csm_turn_msecs);
        kaxcond_wait(csm->cond, connector_limits.csm_turn_msecs);
        csm->threadstate = published = cc_getstate(cc);
    }
    int notify = 0;
    if (csm->threadstate != published)
        cc_setstate2(cc, csm->threadstate, &notify);
    if (notify)
        p.notify = true;
    thread_state_t notify_state = csm->threadstate;
    csm_unlock(csm);

    if (p.add_session)
        cc_add_session(cc);
    if (p.fetch)
        p.send_qe = ct_getqeorwait(ct, FETCH_FLAG_CONDLOCKED, nullptr);
    if (p.send_qe == nullptr && p.loop) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", __func__, cc->nameno,
              (void *)csm->event_base);
        struct timeval turn = {connector_limits.csm_turn_msecs / 1000,
                               (connector_limits.csm_turn_msecs % 1000) * 1000};
        event_base_loopexit(csm->event_base, &turn);
        event_base_loop(csm->event_base, 0);
    }
    if (p.retry_qe != nullptr)
        // The failure's command is the send it was taken for.
        connector_retry_or_terminate(cc, p.retry_qe,
                                     static_cast<mgp_operation_t>(CONNECTOR_EVENT_SEND),
                                     CONNECTOR_EVENT_CONNECT, 0, cc->lasterror, nullptr);
    if (p.connect)
        csm_handle_event(csm, csm_connect(csm, ct) == 0 ? CSM_EVENT_CONNECTED
                                                        : CSM_EVENT_READ_FATAL,
                         nullptr);
    if (p.login)
        csm_login(csm, ct, p.login_next);
    if (p.accept) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", __func__, cc->nameno);
        if (cc_lock_connector(cc)) {
            int unlocked = 0;
            if (cc_poll(cc, 1000, &unlocked) == 0) {
                int accepted_notify = 0;
                csm_lock(csm);
                csm->threadstate = KAXTHREADSTATE_CONNECTED;
                csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
                if (connector_proxyflags(connector) != -1) {
                    csm->flags |= CSM_FLAG_PROXY;
                    csm->state = CSM_STATE_GET_PROXY_IN;
                } else {
                    csm->state = CSM_STATE_CONNECTED_IN;
                }
                // Published at once: the next pass starts from the instance's own state.
                cc_setstate2(cc, KAXTHREADSTATE_CONNECTED, &accepted_notify);
                csm_unlock(csm);
                if (accepted_notify)
                    notify_state_change(cc, KAXTHREADSTATE_CONNECTED);
            }
            if (!unlocked)
                mutex_unlock(connector->lock);
        }
    }
    if (p.keepalive)
        ct_keepalive(ct);
    if (p.send_replies)
        connector_send_replies(ct);
    if (p.end_session)
        csm_end_session(ct);
    if (p.send_qe != nullptr)
        ct_send_qe(ct, p.send_qe);
    if (p.check_expired && connector_ccops_expired(ct) > 0)
        csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    if (p.send_pdus && connector_send_all_messages(ct, nullptr) == -1)
        csm_handle_event(csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
    if (p.logout) {
        if (connector->func_logout != nullptr) {
            connector->func_logout(ct);
            csm_handle_event(csm, CSM_EVENT_UNBIND_SENT, nullptr);
        } else {
            csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        }
    }
    if (p.fail_qe != nullptr)
        connector_update_and_fail(cc, p.fail_qe, 0, CONNECTOR_EVENT_SEND, 0, -2);
    if (p.close) {
        proxy_logout_reply(cc);
        cc_remove_session(cc);
        connector_disconnect(cc);
        cc_clearflags(cc, CC_FLAG_MACHINE);
        // The machine's thread is the instance's only reader. A driver that told "the
        // reader" to stop (SMPP on an unbind answer) left a reader state that no thread
        // will ever clear, and a refresh would wait for that reader to pause.
        if (cc_getreaderstate(cc) != KAXTHREADSTATE_DEAD)
            cc_setreaderstate(cc, KAXTHREADSTATE_DEAD);
    }
    if (p.find_proxy) {
        if (connector_getproxyinstance(cc)) {
            csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
            proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
        } else {
            csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
        }
    }
    if (p.proxy_event != CSM_EVENT_NONE)
        proxy_wakeup_all(cc, p.proxy_event);
    if (p.notify)
        notify_state_change(cc, notify_state);

    pthread_mutex_lock(&csm->cond->mutex);
    csm->ct = nullptr;
    int terminated = csm->state == CSM_STATE_TERMINATED;
    pthread_mutex_unlock(&csm->cond->mutex);
    return terminated ? 0 : 1;
}
