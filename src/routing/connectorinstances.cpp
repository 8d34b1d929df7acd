#include "routing/connectorinstances.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <poll.h>
#include <unistd.h>

#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/cclimits.h"
#include "connector/ccpreauth.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "connector/connectorlog.h"
#include "connector/proxy.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/dns.h"
#include "message/ratecounter.h"
#include "routing/busyanswer.h"
#include "routing/csm.h"
#include "routing/mgpserver.h"
#include "routing/routeworker.h"
#include "routing/sessionloop.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/fdreserve.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/ssl.h"
#include "runtime/protocol.h"
#include "runtime/scope.h"
#include "runtime/tcp.h"
#include "runtime/url.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "smsc/modem.h"
#include "store/accessuser.h"
#include "store/ipaccess.h"
#include "web/http.h"
#include "web/smtp.h"

namespace {

void wait_for_start(void)
{
    if (startlock != nullptr) {
        mutex_lock(startlock);
        mutex_unlock(startlock);
    }
}

void set_routeworkerstate(connectorchild_t *cc, thread_state_t state)
{
    mutex_lock(cc->threadlock);
    cc->routeworkerstate = state;
    mutex_unlock(cc->threadlock);
}

// The route worker reads the instance until it ends, so the instance stops it and waits
// for it before its record may be freed. false when the worker did not end in time.
bool stop_routeworker(connectorchild_t *cc)
{
    mutex_lock(cc->threadlock);
    bool running = cc->routeworkerstate != KAXTHREADSTATE_DEAD;
    mutex_unlock(cc->threadlock);
    if (!running)
        return true;
    thread_signal_one(cc->threadlock, &cc->routeworkerstate, cc->connector->unrouted);
    return thread_wait_for_one(cc->threadlock, &cc->routeworkerstate) == 0;
}

// Starts the instance's thread and, when the connector routes through workers, its route
// worker; the worker's state is set first, so that an instance that ends at once still
// waits for it. 0, or -1 when a thread could not be made.
int start_instance_threads(connectorchild_t *cc, kaxthread_func_t func)
{
    connector_t *connector = cc->connector;
    connector_register_reader_turn();
    bool worker = connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ROUTE_WORKER;
    if (worker)
        set_routeworkerstate(cc, KAXTHREADSTATE_IDLE);
    connector_thread_started();
    if (kaxthread_create(func, cc) != 0) {
        connector_thread_ended();
        set_routeworkerstate(cc, KAXTHREADSTATE_DEAD);
        CCLOG(cc, XLOG_ERROR, "%s: %s Could not create thread, aborting\n", __func__, cc->nameno);
        return -1;
    }
    if (worker)
        connector_thread_started();
    if (worker && kaxthread_create(connector_routeworker, cc) != 0) {
        connector_thread_ended();
        set_routeworkerstate(cc, KAXTHREADSTATE_DEAD);
        CCLOG(cc, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n", __func__,
              cc->nameno);
        return -1;
    }
    return 0;
}

// Frees the instance's slot and puts its record on deathrow.
void cc_retire(connectorchild_t *cc)
{
    connector_t *connector = cc->connector;
    if (!stop_routeworker(cc)) {
        // Keeping the record costs its memory; freeing it would let the worker read freed
        // memory.
        CCLOG(cc, XLOG_ERROR, "%s: %s route worker did not end, instance record kept\n",
              __func__, cc->nameno);
        mutex_lock(connector->childlock);
        for (int i = 0; i < pbuf_size(connector->children); i++)
            if (pbuf_getat(connector->children, i) == cc)
                pbuf_putat(connector->children, i, nullptr);
        connector->current_instances--;
        mutex_unlock(connector->childlock);
        return;
    }
    mutex_lock(connector->childlock);
    int remaining = 0;
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        if (pbuf_getat(connector->children, i) == cc)
            pbuf_putat(connector->children, i, nullptr);
        else if (pbuf_getat(connector->children, i) != nullptr)
            remaining++;
    }
    connector->current_instances = remaining;
    pbuf_append(connector->deathrow, cc);
    mutex_unlock(connector->childlock);
}

// Whether an accepted client must log in within LOGINTIMEOUT: one that has users to log in
// as; a mail client, which must authenticate or at least greet; and a web client, whose
// every request head must come within the time (its server keeps the deadline).

time_t mono_secs(void)
{
    struct timeval tv;
    get_timing_tv(&tv);
    return tv.tv_sec;
}

} // namespace

bool login_deadline_applies(connector_t *connector)
{
    return protocol_served_over_http(connector->protocol) || connector->protocol == PROTOCOL_SMTP ||
           connector->auh != nullptr;
}

void cc_set_line(connectorchild_t *cc)
{
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "/dev/");
    vbuf_append(&line, cc->connector->modem != nullptr ? cc->connector->modem : "");
    free_char_ptr(&cc->FD->line);
    cc->FD->line = vbuf_steal(&line);
    vbuf_freeptr(&line);
}

// ---- Incoming ------------------------------------------------------------------------

int connector_register_incoming(connector_t *connector)
{
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", __func__, connector->name);
    if (connector->type != CONNECTOR_TYPE_IN)
        return -1;
    if (connector->instances == 0) {
        fdinfo_clear(&connector->fd);
        return 0;
    }
    if (connector->conntype == 1 && !fdinfo_isopen(&connector->fd)) {
        const char *host = nullptr;
        const char *port = "";
        if (connector->full_url != nullptr) {
            host = vbuf_nonempty_string(&connector->full_url->host);
            port = vbuf_notnull(&connector->full_url->port);
        }
        int rc = tcp_make_listener(host, port, &connector->fd);
        if (rc != 0) {
            CONNLOG(connector, XLOG_ERROR, "%s: %s tcp_make_listener returned %d\n", __func__,
                    connector->name, rc);
            return rc;
        }
    }
    int csm = connector_getflags(connector, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_CSM;
    std::vector<connectorchild_t *> fresh;
    while (connector->current_instances < connector->instances) {
        connectorchild_t *cc = connector_createchild(connector);
        if (csm)
            cc->csm = csm_create(cc->cond);
        fresh.push_back(cc);
    }
    // The answerer, and with it the list where an instance parks a client over its address's
    // share, is there before the first instance accepts.
    int rc = connector_start_busyanswer(connector);
    for (connectorchild_t *cc : fresh)
        if (start_instance_threads(cc, connector_work_incoming) != 0)
            return -1;
    if (rc != 0)
        return -1;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&connector->fd, &fds);
    CONNLOG(connector, XLOG_DEBUG, "%s: port=%s, fd=%s\n", __func__,
            connector->full_url != nullptr ? vbuf_notnull(&connector->full_url->port) : "",
            vbuf_notnull(&fds));
    vbuf_freeptr(&fds);
    return 0;
}

int connector_work_incoming(void *arg, kaxthread_t *)
{
    // Last of all, also when the thread is cancelled.
    zov_scope_exit_t counted([] { connector_thread_ended(); });
    connectorchild_t *cc = (connectorchild_t *)arg;
    connector_t *connector = cc->connector;
    connectorthread_t *ct = connectorthread_create(cc, 0);
    wait_for_start();
    if (connector->conntype == 2) {
        ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
        cc_set_line(cc);
        if (modem_open(cc) != 0) {
            cc_setflags(cc, CC_FLAG_TERMINATE);
            CCLOG(cc, XLOG_DEBUG, "%s: %s could not open modem, terminating\n", __func__,
                  cc->nameno);
        }
    }
    ct_incoming_loop(ct);
    if (connector->conntype == 2)
        modem_disconnect(cc, 0);
    connectorthread_free(ct);
    cc_setstate(cc, KAXTHREADSTATE_DEAD);
    CCLOG(cc, XLOG_DEBUG,
          "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
          __func__, cc->nameno, (int)cc_getstate(cc), (int)cc_getreaderstate(cc),
          cc_getflags(cc), (int)cc->proxy_state, cc_getproxyflags(cc));
    cc_retire(cc);
    return 1;
}

void ct_incoming_loop(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (cc->csm != nullptr) {
        while (csm_run(cc->csm, ct) != 0) {
        }
        return;
    }
    while (!connector_early_exit(cc, -1)) {
        if (!cc_lock_connector(cc))
            break;
        if (!connector_check(cc))
            mutex_unlock(cc->connector->lock);
        time_t now = mono_secs();
        qstats_check(cc->connector->qstats, now);
        qstats_check(cc->qstats, now);
    }
}

int cc_lock_connector(connectorchild_t *cc)
{
    cc_setflags(cc, CC_FLAG_WAITS_CONNECTOR);
    mutex_lock(cc->connector->lock);
    int old = cc_clearflags(cc, CC_FLAG_WAITS_CONNECTOR);
    if (old & CC_FLAG_PAUSE_THREAD)
        connector_checkrefresh(cc, 0);
    if (old & CC_FLAG_TERMINATE) {
        mutex_unlock(cc->connector->lock);
        return 0;
    }
    return 1;
}

int connector_check(connectorchild_t *cc)
{
    connector_t *connector = cc->connector;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&connector->fd, &fds);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter fd %s, state %d reader state %d flags 0x%02x\n",
          __func__, cc->nameno, vbuf_notnull(&fds), (int)cc_getstate(cc),
          (int)cc_getreaderstate(cc), cc_getflags(cc));
    vbuf_freeptr(&fds);
    // Here the instance has no session: an end of session asked for meanwhile (a refresh
    // closes every session, idle instances too) has nothing left to end. Left set, it
    // would turn every pass back before the listener, and no client would be taken again.
    cc_clearflags(cc, CC_FLAG_ABORT);
    if (connector_shouldterminate(cc) ||
        (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
        return 0;
    connector_checkrefresh(cc, 0);
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", __func__,
              cc->nameno);
        xpause(connector_limits.hold_pause_msecs);
        return 0;
    }
    // While a refresh or a stop ends the sessions, no new one begins.
    if (cc_getflags(cc) & CC_FLAG_END_SESSION) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sessions are ending, not listening\n", __func__,
              cc->nameno);
        xpause(connector_limits.hold_pause_msecs);
        return 0;
    }
    int unlocked = 0;
    if (cc_poll(cc, 1000 + 10 * cc->instance, &unlocked) == 0)
        protocol_server(cc);
    return unlocked;
}

// How often the instance at the listener looks for parked clients whose address got room.
static const int PARKED_POLL_MSECS = 50;

static int take_parked(connectorchild_t *cc);
static int connector_setup_session(connectorchild_t *cc, int newfd, const char *ip,
                                   const char *port, busy_handover_t *handover);

int cc_poll(connectorchild_t *cc, int timeout, int *unlocked)
{
    connector_t *connector = cc->connector;
    *unlocked = 0;
    int nfd = 0;
    struct pollfd *pfds = fdinfo_pollfd(&connector->fd, &nfd);
    if (pfds == nullptr || nfd == 0) {
        fdinfo_free_ptr(&pfds);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no sockets open, returning immediately\n", __func__,
              cc->nameno);
        // A line without a listening socket has nothing to poll: give up the connector
        // lock and wait out the turn on the instance's condition, so that its turns
        // neither spin nor keep the other instances from theirs.
        mutex_unlock(connector->lock);
        *unlocked = 1;
        kaxcond_lock(cc->cond);
        if (!connector_shouldterminate(cc))
            kaxcond_wait(cc->cond, timeout);
        kaxcond_unlock(cc->cond);
        return -1;
    }
    // With the waiting room, clients come only from its list: the turn waits for one to be
    // put there. While some wait whose address has no room, the turn comes back soon, for
    // one whose address got room meanwhile.
    uint64_t generation = 0;
    if (connector->conntype == 1 && connector_busyanswer_room(connector, &generation)) {
        fdinfo_free_ptr(&pfds);
        for (int pass = 0; pass < 2; pass++) {
            int parked = take_parked(cc);
            if (parked != 0) {
                *unlocked = 1;
                return parked == 1 ? 0 : -1;
            }
            if (pass == 1)
                break;
            if (connector_busyanswer_parked(connector) && timeout > PARKED_POLL_MSECS)
                timeout = PARKED_POLL_MSECS;
            connector_busyanswer_wait(generation, timeout);
        }
        return -1;
    }
    // A parked client goes before those still at the listener: it came first. While some
    // wait, the turn comes back soon, for one whose address got room meanwhile.
    if (connector->conntype == 1) {
        int parked = take_parked(cc);
        if (parked != 0) {
            fdinfo_free_ptr(&pfds);
            *unlocked = 1;
            return parked == 1 ? 0 : -1;
        }
        if (connector_busyanswer_parked(connector) && timeout > PARKED_POLL_MSECS)
            timeout = PARKED_POLL_MSECS;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s poll for %d fd's (first is %d) with timeout %d\n", __func__,
          cc->nameno, nfd, pfds[0].fd, timeout);
    int n = poll(pfds, nfd, timeout);
    int result = -1;
    for (int i = 0; n > 0 && i < nfd; i++) {
        if (pfds[i].revents == 0)
            continue;
        int fail = (pfds[i].revents & 0x38) != 0;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s fd %d revents fail? %s connection? %s\n", __func__,
              cc->nameno, pfds[i].fd, fail ? "yes" : "no",
              (pfds[i].revents & POLLIN) ? "yes" : "no");
        if (fail || !(pfds[i].revents & POLLIN))
            continue;
        int accepted = connector_checknet(cc, pfds[i].fd);
        if (accepted != 0)
            *unlocked = 1;
        if (accepted == 1)
            result = 0;
        break;
    }
    fdinfo_free_ptr(&pfds);
    return result;
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *level)
{
    *level = XLOG_WARNING;
    mutex_lock(cc->userlock);
    char *ip = cc->remoteip != nullptr ? xstrdup(cc->remoteip) : nullptr;
    mutex_unlock(cc->userlock);
    // Decided on the address as accepted, not on its text: an address without a usable
    // form is denied.
    const zov_ipaddr_t *addr = &cc->remoteaddr;
    int ok = 1;
    if (ipaccess_addr_globally_denied(addr)) {
        *level = XLOG_DEBUG;
        ok = 0;
    } else if (ipaccess_addr_globally_allowed(addr)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s remote address %s is globally allowed\n", __func__,
              cc->nameno, ip != nullptr ? ip : "");
        cc_setflags(cc, CC_FLAG_ADDRESS_ALLOWED);
    } else if (cc->connector->aah != nullptr && !ipaccess_addr_isok(cc->connector->aah, addr)) {
        ok = 0;
    } else {
        ok = access_ok_for_anybody(cc);
    }
    free_char_ptr(&ip);
    return ok;
}

void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport)
{
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, remoteip, nullptr,
                                remoteport, nullptr);
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, 10, remoteip));
    CCLOG(cc, level, "%s: %s Connection from %s rejected.\n", __func__, cc->nameno,
          remoteip != nullptr ? remoteip : "");
}

// The sessions one address may hold before they log in: none where clients need not log in
// or the address is allowed globally (the operator's own).
static int preauth_bound(connectorchild_t *cc)
{
    return login_deadline_applies(cc->connector) && !(cc_getflags(cc) & CC_FLAG_ADDRESS_ALLOWED)
               ? connector_preauth_bound(cc->connector)
               : 0;
}

static void forget_remote(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    free_char_ptr(&cc->remoteip);
    free_char_ptr(&cc->remoteport);
    mutex_unlock(cc->userlock);
}

// Sets the remote address of the client on newfd and checks it: newfd, or -1 when it was
// refused (and closed) or parked. counted: the client already counts for cc (a parked one).
static int admit_client(connectorchild_t *cc, int newfd, const char *ip, const char *port,
                        bool counted)
{
    connector_t *connector = cc->connector;
    mutex_lock(cc->userlock);
    cc->remoteip = xstrdup(ip);
    cc->remoteport = xstrdup(port);
    mutex_unlock(cc->userlock);
    int level = XLOG_WARNING;
    if (!cc_is_remote_address_ok(cc, &level)) {
        close(newfd);
        cc_preauth_leave(cc);
        cc_log_no_access(cc, level, ip, port);
        forget_remote(cc);
        return -1;
    }
    if (counted)
        return newfd;
    // One address may hold only its share of the instances before its clients log in; one
    // over it never takes an instance, but waits parked until the address's sessions make
    // room (a client that opens its binds at once) or hears that the gateway is busy.
    int bound = preauth_bound(cc);
    if (cc_preauth_enter(cc, &cc->remoteaddr.addr, bound) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s %s holds %d sessions not logged in already, parked\n",
              __func__, cc->nameno, ip, bound);
        forget_remote(cc);
        connector_busyanswer_park(connector, newfd, ip, port, &cc->remoteaddr.addr,
                                  cc->remoteaddr.addrlen);
        return -1;
    }
    return newfd;
}

// A parked client whose address has room now, for cc: 1 a session set up, 0 none, -1 none
// with the connector's lock released. REQUIRES: the connector's lock held.
static int take_parked(connectorchild_t *cc)
{
    cc_clearflags(cc, CC_FLAG_ADDRESS_ALLOWED);
    char ip[64] = "", port[16] = "";
    busy_handover_t handover;
    int newfd = connector_busyanswer_unpark(cc, preauth_bound(cc), ip, sizeof ip, port,
                                            sizeof port, &handover);
    if (newfd < 0)
        return 0;
    forget_remote(cc);
    if (admit_client(cc, newfd, ip, port, true) < 0) {
        ssl_destroy(handover.ssl);
        return 0;
    }
    return connector_setup_session(cc, newfd, ip, port, &handover);
}

int connector_checknet(connectorchild_t *cc, int fd)
{
    connector_t *connector = cc->connector;
    forget_remote(cc);
    cc_clearflags(cc, CC_FLAG_ADDRESS_ALLOWED);
    int newfd = -1;
    char ip[64] = "";
    char port[16] = "";
    if (connector->conntype == 1) {
        newfd = fd_accept(fd, ip, sizeof ip, &cc->remoteaddr, port, sizeof port);
        if (newfd < 0) {
            int err = errno;
            CCLOG(cc, XLOG_ERROR, "%s: %s accept() failed errno=%d\n", __func__, cc->nameno, err);
            // Out of descriptors: the waiting client is refused with the reserve rather
            // than left to be reported by the listener again and again.
            if ((err == EMFILE || err == ENFILE) && fd_accept_refuse(fd) == 0)
                xpause(connector_limits.hold_pause_msecs);
            return 0;
        }
        if (admit_client(cc, newfd, ip, port, false) < 0)
            return 0;
    } else {
        if (cc->FD->fd < 0)
            return 0;
        if (modem_answer(cc) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s modem answer failed\n", __func__, cc->nameno);
            return 0;
        }
    }
    return connector_setup_session(cc, newfd, ip, port, nullptr);
}

// handover: what the waiting room read and set up (its TLS session then becomes the
// handle's), or NULL for a client accepted here.
static int connector_setup_session(connectorchild_t *cc, int newfd, const char *ip,
                                   const char *port, busy_handover_t *handover)
{
    connector_t *connector = cc->connector;
    int old = cc_clearflags(cc, CC_FLAG_ABORT);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got new fd %d abortrequested=%d\n", __func__, cc->nameno,
          newfd, (old & CC_FLAG_ABORT) ? 1 : 0);
    cc_register_instance(cc);
    mutex_unlock(connector->lock);
    cc_new_connection(cc, newfd);
    vbuf_t version;
    vbuf_init0(&version);
    bool handed_tls = handover != nullptr && handover->ssl != nullptr;
    if (handover != nullptr) {
        ssl_describe(handover->ssl, &version);
        fd_fb_preload(cc->FD, handover->ssl, handover->in.data(), (int)handover->in.size());
        handover->ssl = nullptr;
    }
    if (!handed_tls && connector->sslinfo != nullptr && connector->tls == 0 &&
        connector->conntype == 1) {
        // 1 is a session set up; 0 a failed handshake.
        if (fd_ssl_new(cc->FD, connector->sslinfo, 0, ip, &version,
                       (zov_func_stop_t)connector_shouldterminate, cc) != 1) {
            cc_log_no_access(cc, XLOG_WARNING, ip, port);
            ZOVSocket *fb = fd_fb_get_for_close(cc->FD);
            if (fb != nullptr) {
                xbclose(fb);
                fd_fb_release(fb);
            }
            cc_unregister_instance(cc);
            forget_remote(cc);
            vbuf_freeptr(&version);
            // The connector's lock went before the handshake: the caller must not
            // release it again.
            return -1;
        }
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_OK, 0, ip));
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, ip, nullptr, port,
                                vbuf_notnull(&version));
    vbuf_freeptr(&version);
    cc->lastop = mono_secs();
    cc_setstate(cc, connector->auh != nullptr ? KAXTHREADSTATE_CONNECTED : KAXTHREADSTATE_BOUND);
    // The login time ran from the accept: the wait in the room counts.
    int login_secs = 0;
    if (login_deadline_applies(connector)) {
        login_secs = connector->logintimeout;
        int waited = handover != nullptr ? (int)(handover->waited_ms / 1000) : 0;
        if (login_secs > 0)
            login_secs = std::max(1, login_secs - waited);
    }
    cc_login_deadline_start(cc, login_secs);
    access_autologin(cc);
    if (connector->prompt != nullptr && connector->prompt->len > 0)
        fd_write_vbuf(cc->FD, connector->prompt);
    return 1;
}

// ---- Dispatch ------------------------------------------------------------------------

// A session of a loop of its own that a refresh or a stop ended between requests: every
// answer is written; the peer is given the moment to read them before the close.
static void protocol_server_ended(connectorchild_t *cc)
{
    if (cc_getflags(cc) & CC_FLAG_END_SESSION)
        cc_linger(cc, END_LINGER_MSECS);
    connector_disconnect(cc);
}

int protocol_server(connectorchild_t *cc)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    cc->lastop = ct->now.monotonic.tv_sec;
    protocol_t protocol = cc->connector->protocol;
    switch (protocol_served_over_http(protocol) ? PROTOCOL_HTTP : protocol) {
    case PROTOCOL_MGP:
        mgp_server(ct);
        protocol_server_ended(cc);
        break;
    case PROTOCOL_HTTP:
        http_server(ct);
        protocol_server_ended(cc);
        break;
    case PROTOCOL_SMTP:
        smtp_server(ct);
        protocol_server_ended(cc);
        break;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        ct->flags |= CT_FLAG_WRITER;
        connector_sms_serve(ct);
        break;
    default:
        connector_disconnect(cc);
        break;
    }
    ct_update(ct);
    connector_reader_has_failed(ct);
    connectorthread_free(ct);
    return 0;
}

// ---- Outgoing ------------------------------------------------------------------------

int connector_register_outgoing(connector_t *connector)
{
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", __func__, connector->name);
    int flags3 = connector_getflags(connector, CONNECTOR_FLAGS3);
    while (connector->current_instances < connector->instances) {
        connectorchild_t *cc = connector_createchild(connector);
        if (connector->conntype == 2 && connector->modem != nullptr)
            cc_set_line(cc);
        if (flags3 & CONNECTOR_FLAG3_CSM)
            cc->csm = csm_create(cc->cond);
        if (start_instance_threads(cc, connector_work_outgoing) != 0)
            return -1;
    }
    return 0;
}

int connector_work_outgoing(void *arg, kaxthread_t *)
{
    // Last of all, also when the thread is cancelled.
    zov_scope_exit_t counted([] { connector_thread_ended(); });
    connectorchild_t *cc = (connectorchild_t *)arg;
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    wait_for_start();
    xpause(connector_limits.outgoing_start_msecs);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    cc->bind_op_sent = -1;
    ct_outgoing_loop(ct);
    cc_setstate(cc, KAXTHREADSTATE_DEAD);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s removed\n", __func__, cc->nameno);
    cc_retire(cc);
    connectorthread_free(ct);
    return 1;
}

void ct_outgoing_loop(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (cc->csm != nullptr) {
        while (csm_run(cc->csm, ct) != 0) {
        }
        return;
    }
    for (;;) {
        ct_update2(ct, 3);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d\n", __func__, cc->nameno,
              (int)ct->state, (int)ct->reader_state);
        cc->lastop = ct->now.monotonic.tv_sec;
        if (ct_early_exit(ct, 1))
            break;
        connector_sms_serve(ct);
        connector_disconnect(cc);
    }
}

int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domaininfop)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);
    mutex_lock(connector->reroutelock);
    struct timeval holduntil = connector->holduntil;
    mutex_unlock(connector->reroutelock);
    if (tv_compare(&holduntil, &ct->now.monotonic) > 0)
        return 0;
    if (cc->instance < connector->persistent_instances &&
        (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_STATIC))
        return 1;
    if (connector->mode == BINDTYPE_RX)
        return 0;
    domaininfo_t *domain = nullptr;
    QE *qe = ct_getqeorwait(ct, 0, &domain);
    if (qe != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", __func__, cc->nameno, qe_id_s(qe),
              (void *)qe);
        if (qep != nullptr)
            *qep = qe;
        else {
            // Nobody takes it: it goes back unsent, not to the failure decision.
            retryornotbusy(qe, cc);
        }
        if (domaininfop != nullptr)
            *domaininfop = domain;
        return 1;
    }
    if (ct->pending_messages == 0 && ct->pending_replies == 0)
        return check_pollreceive(ct, 1, nullptr);
    return 1;
}

int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (!isidle || connector->type != CONNECTOR_TYPE_OUT ||
        (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE))
        return 0;
    int proxyflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d proxy flags 0x%02x flags 0x%02x\n", __func__,
          cc->nameno, (int)ct->proxy_state, proxyflags, ct->cc_flags);
    *dobreak = 0;
    // Left by a connect that failed before it was handled: it was never sent.
    connector_putback_current(cc);
    connector_clearcurrent(cc, nullptr);
    if ((proxyflags & 0x180) || (ct->cc_flags & CC_FLAG_ABORT)) {
        cc->proxy_state = PROXY_FREE;
        *dobreak = 1;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s we should disconnect\n", __func__, cc->nameno);
        return 1;
    }
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    // Read before the search, so that a message queued after it ends the wait below.
    unsigned mark = connector_enqueue_mark(connector);
    if (ct->proxy_state == PROXY_FREE && !connector_should_connect_now(ct, &qe, &domain)) {
        cc_condlock(cc);
        connector_waitformessage(cc, &ct->next, mark);
        cc_condunlock(cc);
        return 1;
    }
    if (qe != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s set cc->qe to %p with id `%s' and flags %d\n", __func__,
              cc->nameno, (void *)qe, qe_id_s(qe), qe->flags);
        cc_swap_qe(cc, qe);
    }
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s about to connect proxy state %d proxy flags 0x%02x qe `%s' at %p with "
          "qe->flags 0x%02x msgtype %d pending messages %d pending replies %d\n",
          __func__, cc->nameno, (int)ct->proxy_state, proxyflags, qe_id_s(qe), (void *)qe,
          qe != nullptr ? qe->flags : 0,
          qe != nullptr ? qe_option_getint(qe, MGP_KEY_MSGTYPE, -1) : -1, ct->pending_messages,
          ct->pending_replies);
    if (qe != nullptr && connector_usedomain(ct, domain) != 0)
        return 1;
    connector_connect_ct(ct);
    return 1;
}

int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo)
{
    connectorchild_t *cc = ct->cc;
    if (!(ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_MX))
        return 0;
    if (domaininfo != nullptr && domaininfo != cc->domaininfo) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", __func__, cc->nameno,
              domaininfo->domainname != nullptr ? domaininfo->domainname : "");
        if (connector_state_bound_or_connected(cc_getstate(cc))) {
            connector_logout_outgoing(ct);
            connector_gentleclose(cc);
        }
        cc->domaininfo = domaininfo;
        return 0;
    }
    if (cc->domaininfo != nullptr)
        return 0;
    connector_failcurrent(cc);
    return -1;
}

int connector_should_disconnect(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (ct->cc_flags & (CC_FLAG_REFRESH_GATE | CC_FLAG_THREAD_PAUSED | CC_FLAG_READER_PAUSED)) {
        CCLOG(cc, XLOG_DEBUG2,
              "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n",
              __func__, cc->nameno, (int)ct->state, (int)ct->reader_state, ct->cc_flags);
        return 0;
    }
    if (!connector_state_bound_or_connected(ct->state))
        return 0;
    mutex_lock(cc->pending_replies_lock);
    int replies = pbuf_size(cc->pending_replies);
    mutex_unlock(cc->pending_replies_lock);
    if (ct->pending_messages > 0 || ct->opssent > 0 || replies > 0)
        return 0;
    int proxyflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n",
          __func__, cc->nameno, (int)ct->state, ct->cc_flags, (int)ct->proxy_state, proxyflags);
    return (proxyflags & 0x100) || connector_timedout(ct) ? 1 : 0;
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    *dobreak = 0;
    if (!connector_should_disconnect(ct))
        return 0;
    if (connector_logout_outgoing(ct))
        return 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s disconnecting, idle timeout %d\n", __func__, cc->nameno,
          connector->idletimeout);
    if (connector->type == CONNECTOR_TYPE_IN && ct->state == KAXTHREADSTATE_CONNECTED) {
        cc_setreaderstate(cc, KAXTHREADSTATE_IDLE);
        *dobreak = 1;
        return 1;
    }
    if (connector->type == CONNECTOR_TYPE_OUT || connector->conntype == 1) {
        int old = cc_clearflags(cc, CC_FLAG_ABORT);
        connector_gentleclose(cc);
        if (!(old & CC_FLAG_ABORT) && (old & CC_FLAG_FRESH_CONNECTION)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", __func__, cc->nameno,
                  cc->failedconnects);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
        }
        if (cc_getproxyflags(cc) & 0x100) {
            *dobreak = 1;
            return 1;
        }
    } else {
        cc_setidle(cc);
    }
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    return 1;
}

int connector_logout_outgoing(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int proxyflags = cc_getproxyflags(cc);
    if (connector->type != CONNECTOR_TYPE_OUT || ct->state != KAXTHREADSTATE_BOUND ||
        (proxyflags & 0x80))
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s logout\n", __func__, cc->nameno);
    if (connector->func_logout == nullptr) {
        cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
        return 0;
    }
    if (proxyflags & 0x8)
        return 0;
    // The session goes on until the logout is answered, so an earlier abort request is
    // dropped before the logout goes out, never after: the reader may read the answer
    // (and abort the session) before the slot returns, and clearing the abort then would
    // start a new reader on the closed connection, whose "connection gone" counts as a
    // failed connect and holds the instance for RETRYTIME.
    cc_clearflags(cc, CC_FLAG_ABORT);
    int rc = connector->func_logout(ct);
    CCLOG(cc, XLOG_DEBUG, "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n",
          __func__, cc->nameno, rc, (int)cc->proxy_state, cc_getproxyflags(cc));
    if (cc->proxy_state != PROXY_FREE && cc->proxyinfo != nullptr) {
        mutex_lock(cc->proxyinfo->flaglock);
        cc->proxyinfo->flags |= 0x80; // logout sent
        mutex_unlock(cc->proxyinfo->flaglock);
    } else if (rc == -2) {
        cc_setidle(cc); // the connection is gone: nothing to wait for
        return 1;
    }
    // The loop protocol and drivers whose logout is not answered in the window: the
    // session is over once it is written.
    cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
    return 1;
}

int connector_maxfailsleep(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (ct->state != KAXTHREADSTATE_ERROR)
        return 0;
    time_t now = ct->now.monotonic.tv_sec;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n", __func__,
          cc->nameno, (long)cc->maxfailedtime, (long)now, (long)(cc->maxfailedtime - now));
    if (now < cc->maxfailedtime) {
        xpause(connector_limits.error_pause_msecs);
        return 1;
    }
    cc_clear_error(cc);
    cc_setstate(cc, KAXTHREADSTATE_IDLE);
    return 0;
}

void connector_hold(connectorchild_t *cc, connector_t *connector, int hold)
{
    if (connector == nullptr)
        connector = cc != nullptr ? cc->connector : nullptr;
    if (connector == nullptr)
        return;
    const char *who = cc != nullptr ? cc->nameno : connector->name;
    int released = 0;
    mutex_lock(connector->flaglock);
    if (hold && !(connector->flags & CONNECTOR_FLAG_HOLD)) {
        connector->flags |= CONNECTOR_FLAG_HOLD;
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s now on hold: %s\n", __func__, who, connector->name);
    } else if (!hold && (connector->flags & CONNECTOR_FLAG_HOLD)) {
        connector->flags &= ~CONNECTOR_FLAG_HOLD;
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s no longer on hold: %s\n", __func__, who,
                connector->name);
        released = 1;
    }
    mutex_unlock(connector->flaglock);
    if (released)
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
}
