/*
 * Opens and closes the network sessions of connector instances and paces new attempts. The connect
 * entry points choose a URL and lead into connector_connect2, which closes a session still open,
 * gets a descriptor from a modem line, a mail domain or the URL's hosts, resets the session state,
 * starts TLS if configured, waits for a greeting if one is set, and logs in. connector_disconnect
 * tears a session down; connector_gentleclose gives the reader thread time to finish first. A hold
 * stored on the connector delays later attempts, and connector_blocked tells whether it still
 * runs. Instance data shared between threads is guarded by several narrow locks.
 */
#include "connector/ccconnect.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/cclimits.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/proxy.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/csm.h"
#include "runtime/dns.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/tcp.h"
#include "runtime/url.h"
#include "runtime/xtime.h"
#include "smsc/modem.h"
#include "store/oauth.h"
#include "store/qedb.h"

// Seconds for which connector_disconnect holds off new connections of incoming connectors and of
// those with a TCPSOURCEPORT; 0 means no such delay.
int refresh_sleep = 0;

// The failure path's clock, so that tests drive holds and pauses through one source.
static void connect_now(struct timeval *tv)
{
    // connector_disconnect sets a hold's end from this clock and connector_blocked measures the
    // rest with it by default. Taking the two from different clocks would make holds too long or
    // too short.
    if (connector_failure_ops.now != nullptr)
        connector_failure_ops.now(tv);
    else
        get_timing_tv(tv);
}

// Blocking connects and handshakes give up when the instance is told to stop.
static int cc_stopfunc(void *obj)
{
    return connector_shouldterminate(static_cast<connectorchild_t *>(obj));
}

// Works only if the caller zeroed errno before the call being judged: a failure that sets no errno
// then yields the fallback instead of a stale code from earlier. With errno 0 and fallback EIO the
// result is EIO.
static int errno_or(int fallback)
{
    return errno != 0 ? errno : fallback;
}

// Sets and clears bits in one step under flaglock, so changes made by other threads in between are
// not lost. A bit named in both masks ends up cleared: flags 0x5 with set 0x2 and clear 0x1 become
// 0x6. An instance without proxyinfo is left alone.
static void proxyflags_change(connectorchild_t *cc, int set, int clear)
{
    proxyinfo_t *pi = cc->proxyinfo;
    if (pi == nullptr)
        return;
    mutex_lock(pi->flaglock);
    pi->flags = (pi->flags | set) & ~clear;
    mutex_unlock(pi->flaglock);
}

// ---- Connecting -----------------------------------------------------------------------

int connector_connect(connectorchild_t *cc)
{
    // For callers without a thread context of their own: a temporary one lives just for this
    // attempt, while the outcome stays on cc.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    int rc = connector_connect_ct(ct);
    connectorthread_free(ct);
    return rc;
}

// Connects to the connector's own URL for the instance's current message and returns 0 on success.
// After a failure cc->domaininfo is null, so the caller must not use the domain any further.
int connector_connect_ct(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    int rc = connector_connect2(ct, cc->connector->full_url, cc->qe, 0);
    if (rc != 0) {
        // The session the fetch reserved on the domain ends here: kept, the domain could
        // never be tried again once its sessions were used up.
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    return rc;
}

// A URL carried by the message wins over the connector's. The last argument records which one was
// used, so that failure handling can tell a bad message address from an unreachable connector.
int connector_connectqe(connectorthread_t *ct, QE *qe)
{
    if (qe_rare(qe)->url != nullptr)
        return connector_connect2(ct, qe->rare->url, qe, 1);
    return connector_connect2(ct, ct->cc->connector->full_url, qe, 0);
}

// Tells whether the message is to be delivered to an address of its own. For a delivery report the
// parsed DLRADDRESS is stored on the message, which then owns it; connector_connectqe picks it up
// from there, and a second call here takes the early return without parsing again. A message
// without a type counts as a normal one, so its DLRADDRESS is ignored.
bool connector_qe_report_url(connectorchild_t *cc, QE *qe)
{
    if (qe == nullptr)
        return false;
    if (qe_rare(qe)->url != nullptr)
        return (qe->rare->url->flags & URL_FLAG_MESSAGE) != 0;
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) != MGP_MSGTYPE_DLR)
        return false;
    const char *address = qe_option_get(qe, MGP_KEY_DLRADDRESS);
    if (address == nullptr || *address == '\0')
        return false;
    url_t *url = url_create_web(address);
    if (url == nullptr) {
        CCLOG(cc, XLOG_INFO,
              "%s: %s report %s: DLRADDRESS `%s' is not one http or https URL, not used\n",
              __func__, cc_name(cc), qe_id_s(qe), url_log_text(address).c_str());
        return false;
    }
    qe_rare_get(qe)->url = url;
    return true;
}

// Same choice as connector_connectqe but with no message involved: a null url means the
// connector's own, and failures have no message to be charged to.
int connector_connecturl(connectorthread_t *ct, url_t *url)
{
    if (url != nullptr)
        return connector_connect2(ct, url, nullptr, 1);
    return connector_connect2(ct, ct->cc->connector->full_url, nullptr, 0);
}

// Resets what belongs to one session: transaction numbers start again at first_trn, and the new
// generation marks replies meant for the previous session as outdated. It also runs with fd -1
// when no host is defined; the handle then stays as it is but the numbering still restarts.
void cc_new_connection(connectorchild_t *cc, int fd)
{
    cc_forget_cut_reply(cc);
    mutex_lock(cc->trnlock);
    // The handle changes hands under trnlock together with the generation: a reply that
    // another thread writes for the old session (checking the generation under trnlock)
    // never reaches the new connection.
    // A modem line's descriptor is already the handle's own.
    if (fd >= 0 && cc->FD->fd != fd)
        fd_fb_create(cc->FD, fd);
    cc->trn = cc->connector->first_trn;
    cc->session_generation++;
    mutex_unlock(cc->trnlock);
    cc->unbindreceived = 0;
    __atomic_store_n(&cc->logout_answered, 0, __ATOMIC_RELEASE);
    // Runs after trnlock is released and after the common reset, so the protocol's own setup
    // starts from the fresh transaction number.
    if (cc->connector->func_trninfo_init != nullptr)
        cc->connector->func_trninfo_init(cc);
}

// Drops the instance's current message if it is a login or raw message and the queue is kept
// internally. Other types stay in place for the failure or retry handling. Called on failed
// connects and after a login attempt, whether that succeeded or not.
void connector_clear_connect_qe(connectorchild_t *cc)
{
    // The lock covers reading the pointer together with its type; it is released before
    // connector_clearcurrent is called.
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    int msgtype = qe != nullptr ? qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) : 0;
    mutex_unlock(cc->queuelock);
    if (qe == nullptr || !qe_db_queue_internally() ||
        (msgtype != MGP_MSGTYPE_LOGIN && msgtype != MGP_MSGTYPE_RAW))
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s clear qe %s with msgtype %d\n", __func__, cc_name(cc),
          qe_id_s(qe), msgtype);
    connector_clearcurrent(cc, nullptr);
}

// TCPSOURCEPORT plus the instance number, 0 for none; -1 (logged) when that is no port:
// a wrapped or out-of-range number must not turn into a bind to some other port.
static int cc_sourceport(connectorchild_t *cc)
{
    const char *text = connector_option_get(cc->connector, MGP_KEY_TCPSOURCEPORT);
    if (text == nullptr || *text == '\0')
        return 0;
    // strtol reports trouble in three ways, and all are checked: no digits (end == text), trailing
    // characters (*end not the terminator) and overflow (errno, hence zeroed first). So "50x" is
    // refused rather than read as 50.
    char *end = nullptr;
    errno = 0;
    long base = strtol(text, &end, 10);
    bool number = end != text && *end == '\0' && errno == 0;
    if (number && base == 0)
        return 0;
    // Each instance gets its own port, since instances sharing one source port would collide. Base
    // 5000 with instance 3 gives 5003; base 65534 with instance 2 gives 65536 and is refused. The
    // instance is added only to a base already in range, so a huge base cannot overflow the sum.
    long port = base;
    if (number && base > 0 && base <= 65535 && cc->instance > 0)
        port += cc->instance;
    if (!number || port < 1 || port > 65535) {
        CCLOG(cc, XLOG_ERROR,
              "%s: %s TCPSOURCEPORT %s with instance %d gives source port %ld, outside "
              "1..65535; not connecting\n",
              __func__, cc_name(cc), text, cc->instance, port);
        return -1;
    }
    return (int)port;
}

// State of the walk over the hosts of a URL.
struct connect_walk_t {
    // Input for the walk: ct, sourceip, sourceport and portbuf are set by ct_make_connection
    // before it starts. The other fields are results filled in by the callback.
    connectorthread_t *ct;
    const char *sourceip;
    int sourceport;
    // Stays -1 until a host accepts; ct_make_connection judges the whole walk by this field.
    int fd;
    int err; // errno of the last failed host
    // Borrowed from the URL's host entry, not a copy, so it is valid only as long as that URL is.
    const char *host;
    vbuf_t *portbuf;
};

// Callback for one host of the URL: 0 once connected, -1 if this host failed. Results go into the
// walk state, and the port is appended only on success, so failed hosts leave nothing in portbuf.
int ct_make_connection_url(url_t *url, void *arg)
{
    connect_walk_t *w = static_cast<connect_walk_t *>(arg);
    connectorchild_t *cc = w->ct->cc;
    const char *host = vbuf_notnull(&url->host);
    errno = 0;
    int fd = tcp_make_connection_unblocked(host, &url->port, w->sourceip, w->sourceport,
                                           nullptr, &cc->inaddr,
                                           connector_limits.connect_timeout_secs, cc_stopfunc,
                                           cc);
    if (fd < 0) {
        // Saved before the logging calls below, which may change errno themselves.
        w->err = errno_or(ECONNREFUSED);
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -w->err, host, nullptr,
                                    vbuf_notnull(&url->port), nullptr);
        connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, -w->err, host));
        return -1;
    }
    w->fd = fd;
    w->host = host;
    vbuf_appendbuf(w->portbuf, &url->port);
    return 0;
}

// Per-domain delivery: the addresses of the instance's mail domain in their order. The
// descriptor, or -1.
static int cc_connect_domain(connectorchild_t *cc, const char *sourceip, int sourceport,
                             const char **host, vbuf_t *portbuf)
{
    domaininfo_t *domain = cc->domaininfo;
    if (domain == nullptr || domain->domainname == nullptr) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
        return -1;
    }
    *host = domain->domainname;
    // Port and retry time are copied under the domain lock, and the lock is dropped before
    // connecting: a connect can take up to its full timeout and would block other users of the
    // domain.
    dns_domainlock(domain);
    vbuf_appendbuf(portbuf, &domain->port);
    int retrytime = domain->retrytime;
    dns_domainunlock(domain);

    zov_ipaddr_t addr{};
    vbuf_init0(&addr.name);
    ZOV_CLEANUP(vbuf_freeptr, &addr.name);
    if (!domain_get_first(domain, &addr)) {
        // No exchanger with an address (no answer, an MX naming hosts without addresses, an
        // alias loop, an answer that does not parse): the domain is paused as one whose
        // every address failed, or its mail would be looked up again at once, for ever.
        CCLOG(cc, XLOG_DEBUG, "%s: %s Domain %s has no exchanger with an address, disabling\n",
              __func__, cc_name(cc), domain->domainname);
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -EHOSTUNREACH, *host,
                                    nullptr, vbuf_notnull(portbuf), nullptr);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
        return -1;
    }
    do {
        int fd = tcp_make_connection_unblocked(
            domain->domainname, portbuf, sourceip, sourceport, &addr, &cc->inaddr,
            connector_limits.domain_connect_timeout_secs, cc_stopfunc, cc);
        if (fd >= 0) {
            // addr.name is freed when this function returns, so the name is copied into the
            // instance. The host handed back points into that copy and stays usable after the
            // return.
            vbuf_init(&cc->inaddr.name);
            vbuf_appendbuf(&cc->inaddr.name, &addr.name);
            *host = vbuf_notnull(&cc->inaddr.name);
            return fd;
        }
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, vbuf_notnull(&addr.name),
                                    nullptr, vbuf_notnull(portbuf), nullptr);
        // A stop request is no evidence against the domain, so this return skips the connect error
        // that would disable it.
        if (connector_shouldterminate(cc))
            return -1;
    } while (domain_get_next(domain, &addr));
    CCLOG(cc, XLOG_DEBUG, "%s: %s Domain %s is dead, disabling for %d seconds\n", __func__,
          cc_name(cc), domain->domainname, retrytime);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
    return -1;
}

// The modem line: the handle's descriptor once the peer answered, else -1 (reported).
static int cc_connect_modem(connectorchild_t *cc, url_t *url)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s before connect\n", __func__, cc_name(cc));
    errno = 0;
    modem_connect(cc, url != nullptr ? vbuf_notnull(&url->host) : "");
    // Read before the log call below can overwrite errno. EIO stands in when the modem failed
    // without setting a code, so the error reported is never 0.
    int err = errno_or(EIO);
    int result = cc->FD->message;
    CCLOG(cc, XLOG_ERROR, "%s: %s modem %d\n", __func__, cc_name(cc), result);
    // Both conditions are needed: the peer's answer must be positive and the handle must hold an
    // open descriptor.
    if (result == 1 && cc->FD->fd >= 0)
        return cc->FD->fd;
    connector_clear_connect_qe(cc);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, nullptr, nullptr,
                                url != nullptr ? vbuf_notnull(&url->port) : nullptr, nullptr);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, err);
    return -1;
}

// Returns a connected descriptor or -1, choosing the way by connector: modem line for conntype 2,
// the domain's addresses with CONNECTOR_FLAG_MX, otherwise the hosts of the URL. On -1 the failure
// has already been reported, unless a stop request ended the domain walk. For a modem line host
// stays null and portbuf empty.
int ct_make_connection(connectorthread_t *ct, url_t *url, const char **host, vbuf_t *portbuf,
                       int url_from_message)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    *host = nullptr;
    vbuf_init(portbuf);
    int fd = -1;
    if (connector->conntype == 2) {
        fd = cc_connect_modem(cc, url);
        if (fd < 0)
            return -1;
    } else {
        const char *sourceip = connector_option_get(connector, MGP_KEY_TCPSOURCEIP);
        int sourceport = cc_sourceport(cc);
        // Checked ahead of both network paths, so a bad source port fails the attempt with EINVAL
        // before any host is contacted.
        if (sourceport < 0) {
            connector_clear_connect_qe(cc);
            connector_update_and_fail(cc, cc->qe, url_from_message, CONNECTOR_EVENT_CONNECT, 0,
                                      EINVAL);
            return -1;
        }
        if (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_MX) {
            fd = cc_connect_domain(cc, sourceip, sourceport, host, portbuf);
            if (fd < 0)
                return -1;
        } else {
            connect_walk_t walk = {ct, sourceip, sourceport, -1, 0, nullptr, portbuf};
            // The instance connects when its own retry rules (RETRYTIME, the retry scheme,
            // MAXFAILEDCONNECTS) say so. A host's breaker only puts a host that failed
            // behind the others: its pause, doubled with every failure up to minutes, would
            // keep a connector whose one SMSC came back from sending long after RETRYTIME.
            url_perform2(url, ct_make_connection_url, &walk, URL_PERFORM_PAUSED);
            if (walk.fd < 0) {
                connector_clear_connect_qe(cc);
                // The error of the last host tried is reported. If the walk ended without trying
                // one, err is still 0 and EHOSTUNREACH is used, so a failure never carries the
                // code for success.
                connector_update_and_fail(cc, cc->qe, url_from_message, CONNECTOR_EVENT_CONNECT,
                                          0, walk.err != 0 ? walk.err : EHOSTUNREACH);
                return -1;
            }
            fd = walk.fd;
            *host = walk.host;
        }
        // Other threads may read these strings, so they are replaced under userlock. They are
        // copies because host belongs to the URL or the instance address and portbuf to the
        // caller.
        mutex_lock(cc->userlock);
        free_char_ptr(&cc->remoteip);
        free_char_ptr(&cc->remoteport);
        cc->remoteip = *host != nullptr ? xstrdup(*host) : nullptr;
        cc->remoteport = vbuf_length(portbuf) > 0 ? xstrdup(vbuf_notnull(portbuf)) : nullptr;
        mutex_unlock(cc->userlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Connected with fd %d to %s:%s\n", __func__, cc_name(cc),
              fd, *host != nullptr ? *host : "", vbuf_notnull(portbuf));
    }
    cc_setflags(cc, CC_FLAG_FRESH_CONNECTION);
    const char *domainname = cc->domaininfo != nullptr ? cc->domaininfo->domainname : nullptr;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc,
                  logdata_create2(LOGDATA_OK, 0, domainname));
    cc_windowsize_init(cc, (connector_getflags(connector, CONNECTOR_FLAGS2) &
                            CONNECTOR_FLAG2_WINDOWSIZE_AUTO)
                               ? 2
                               : 0);
    return fd;
}

// Returns 1 when the session may go on, with TLS up or not wanted, and 0 when the handshake
// failed. In the latter case the session is already reported, unregistered and disconnected, so
// the caller just returns. With a null url the connector's sslinfo and tls settings alone decide.
int cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *version,
                 int url_from_message)
{
    connector_t *connector = cc->connector;
    if ((url != nullptr && !url->ssl) || connector->sslinfo == nullptr || connector->tls > 0)
        return 1;
    if (fd_ssl_new(cc->FD, connector->sslinfo, 1, host, version, cc_stopfunc, cc) == 1)
        return 1;
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, host, nullptr,
                                cc->remoteport, nullptr);
    // Comes before connector_disconnect, which puts back and clears the instance's current
    // message; the failure must be charged while the message is still attached.
    connector_update_and_fail(cc, qe, url_from_message, CONNECTOR_EVENT_CONNECT, 0, 13);
    cc_unregister_instance(cc);
    connector_disconnect(cc);
    return 0;
}

// The one path by which a session is set up; returns 0 once connected and, where a login is due,
// logged in. url may be null and qe may be null. With neither a host nor a mail domain no socket
// is opened, yet the state still becomes connected and the login function still runs, which suits
// connectors that need no line.
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    thread_state_t state = cc_getstate(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x\n", __func__, cc_name(cc), (int)state);
    const char *urlhost = url != nullptr ? vbuf_notnull(&url->host) : "";
    int fd = -1;
    const char *host = nullptr;
    vbuf_t port;
    vbuf_init0(&port);
    ZOV_CLEANUP(vbuf_freeptr, &port);
    bool has_domain = cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr;
    if (*urlhost != '\0' || has_domain) {
        // An instance in error state stays out until maxfailedtime. With maxfailedtime 500, a call
        // at second 499 pauses briefly and fails, while one at 500 goes back to idle and connects.
        // The pause keeps a caller that retries at once from spinning.
        if (state == KAXTHREADSTATE_ERROR) {
            if (ct->now.monotonic.tv_sec < cc->maxfailedtime) {
                xpause(connector_limits.error_pause_msecs);
                return -1;
            }
            cc_setstate(cc, KAXTHREADSTATE_IDLE);
        }
        cc->lastop = ct->now.monotonic.tv_sec;
        cc->nopssentsession = 0;
        cc_register_instance(cc);
        // The reference is taken just to look at the handle and is released before
        // connector_disconnect runs, because a connection closes only at its last release.
        ZOVSocket *fb = fd_fb_get(cc->FD);
        bool open = fb_isvalid(fb);
        fd_fb_release(fb);
        if (open) {
            // connector_disconnect puts back and clears the current message. The one set here is
            // for the new connection, so it is taken out during the teardown of the old session
            // and restored afterwards.
            QE *current = cc_swap_qe(cc, nullptr);
            connector_disconnect(cc);
            cc_swap_qe(cc, current);
        }
        cc_clearflags(cc, CC_FLAG_ABORT);
        if (connector->waitbeforeconnect > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s pausing before connect %d ms\n", __func__,
                  cc_name(cc), connector->waitbeforeconnect * 100);
            // The setting counts tenths of a second: 5 gives 500 ms. waitdelay below uses the same
            // unit.
            xpause(connector->waitbeforeconnect * 100);
        }
        fd = ct_make_connection(ct, url, &host, &port, url_from_message);
        if (fd < 0) {
            cc_unregister_instance(cc);
            return -1;
        }
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no host defined, returning ok anyway\n", __func__,
              cc_name(cc));
    }
    // Must come before TLS, greeting and login: they work through cc->FD, which takes over the new
    // descriptor here, and the login needs the restarted transaction numbers.
    cc_new_connection(cc, fd);

    // Without a descriptor there is no line to start TLS on.
    vbuf_t version;
    vbuf_init0(&version);
    ZOV_CLEANUP(vbuf_freeptr, &version);
    if (fd >= 0) {
        if (!cc_start_ssl(cc, url, host, qe, &version, url_from_message))
            return -1;
        char addr[128] = "";
        xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&cc->inaddr.addr), addr,
                   sizeof addr);
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, addr,
                                    vbuf_notnull(&port), vbuf_notnull(&version));
    }
    xpause(connector->waitdelay * 100);

    if (connector->waitfor != nullptr && *connector->waitfor != '\0') {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Waiting for `%s'\n", __func__, cc_name(cc),
              connector->waitfor);
        deadline_t deadline;
        deadline_init(connector_limits.waitfor_tenths, &deadline);
        errno = 0;
        if (mwait_for_message(cc->FD, connector->waitfor, &deadline) != 0) {
            // An expired deadline is reported as ETIMEDOUT whatever errno says; otherwise the line
            // itself failed, and errno or EIO tells how.
            int err = deadline_remains(&deadline, nullptr) < 0 ? ETIMEDOUT : errno_or(EIO);
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, host, nullptr,
                                        vbuf_notnull(&port), nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
            CCLOG(cc, XLOG_ERROR, "%s: %s waitfor failed, `%s'\n", __func__, cc_name(cc),
                  connector->waitfor);
            return -1;
        }
    }

    CCLOG(cc, XLOG_DEBUG2, "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n",
          __func__, cc_name(cc), (int)cc->proxy_state, cc_getproxyflags(cc));
    ct->state = KAXTHREADSTATE_CONNECTED;
    cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
    // A reserved proxy partner is now connected: in that state its session loop sends the
    // client's relayed login while the session is not yet bound. Only from CONNECTING: the
    // pairing may have been undone (FREE) meanwhile.
    mutex_lock(cc->threadlock);
    bool promoted = cc->proxy_state == PROXY_CONNECTING;
    if (promoted)
        cc->proxy_state = PROXY_CONNECTED;
    mutex_unlock(cc->threadlock);
    if (promoted)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s old %d new %d\n", "cc_setproxystate", cc_name(cc),
              PROXY_CONNECTING, PROXY_CONNECTED);

    // Loaded ahead of the login so that func_login can find the token on the instance.
    oauth_load_access_token(cc);
    // An instance paired with a proxy client skips its own login, because the client's login is
    // relayed instead. The login message is cleared before the result is judged, so the connect
    // error below is raised without a message.
    if (connector->func_login != nullptr && cc->proxy_state == PROXY_FREE) {
        int rc = connector->func_login(ct, qe);
        connector_clear_connect_qe(cc);
        if (rc != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
            return -1;
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, cc_name(cc));
    return 0;
}

// ---- Ending a session -----------------------------------------------------------------

int connector_disconnect(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n",
          __func__, cc_name(cc), (int)cc->proxy_state, cc_getproxyflags(cc),
          (int)cc_getstate(cc), cc_getflags(cc));
    dlr_detach_unmatched(cc);
    // The retry rules judge refusals: a message the session never sent is not one.
    connector_putback_current(cc);
    connector_clearcurrent(cc, nullptr);
    cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_USER_LOCKED);
    // Marks the proxy as disconnecting for the length of the teardown; the flag is taken off again
    // near the end, whatever the proxy state is by then.
    if (cc->proxy_state > PROXY_FREE)
        proxyflags_change(cc, PROXY_FLAG_DISCONNECTING, 0);

    // No new holder can take the connection from here on; it closes at the last release.
    fd_abort(cc->FD);
    ZOVSocket *fb = fd_fb_get_for_close(cc->FD);
    int fd = fb != nullptr ? fb->fd : -1;
    connector_ccops_flush(cc);

    mutex_lock(cc->userlock);
    free_char_ptr(&cc->systemid);
    // The address is moved out instead of freed, because the disconnect event further down still
    // reports it. The cleanup frees it on return.
    char *peer = cc->remoteip;
    cc->remoteip = nullptr;
    free_char_ptr(&cc->remoteport);
    mutex_unlock(cc->userlock);
    ZOV_CLEANUP(free_char_ptr, &peer);

    connector_logout(cc);
    cc_setidle(cc);
    cc->nopssentsession = 0;
    cc->bind_op_sent = -1;

    CCLOG(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", __func__, cc_name(cc), fd);
    if (connector->conntype == 2 && fd >= 0)
        modem_disconnect(cc, 0);
    // Our reference and the owner's.
    fd_fb_release(fb);
    fd_fb_release(fb);

    dlr_clear_unmatched(cc);

    // The result of the unregister decides whether a disconnect is logged, so an instance that was
    // not registered as connected does not produce an event.
    if (cc_unregister_instance(cc) == 1 && connector->protocol != PROTOCOL_EBE) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, peer, nullptr, nullptr,
                                    nullptr);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc,
                      logdata_create1(LOGDATA_OK, 0));
    }
    dns_domainrelease(cc->domaininfo); // the session the fetch reserved for the instance
    cc->domaininfo = nullptr;
    proxyflags_change(cc, 0, PROXY_FLAG_DISCONNECTING);

    if ((connector->type == CONNECTOR_TYPE_IN ||
         connector_option_getint(connector, MGP_KEY_TCPSOURCEPORT, 0) > 0) &&
        refresh_sleep > 0) {
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s delaying new connections %d seconds, waiting for sockets to close\n",
              __func__, cc_name(cc), refresh_sleep);
        // Raised, never shortened: a failure that closed this session may have held the
        // connector longer (a retry rule's hold, the long pause), and that hold stands.
        struct timeval until;
        // With refresh_sleep 30 at second 1000 the hold runs to 1030; if the connector is already
        // held until 1100, that later time remains.
        connect_now(&until);
        until.tv_sec += refresh_sleep;
        connector_raise_hold(connector, &until);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s done\n", __func__, cc_name(cc));
    return 0;
}

// Asks the reader to stop with CC_FLAG_ABORT, waits for the session to end, joins or gives up on
// the reader, then disconnects. A reader that is already dead skips straight to the disconnect.
int connector_gentleclose(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    thread_state_t readerstate = cc_getreaderstate(cc);
    struct timeval start;
    get_timing_tv(&start);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter readerstate %d\n", __func__, cc_name(cc),
          (int)readerstate);
    if (readerstate != KAXTHREADSTATE_DEAD) {
        cc_setflags(cc, CC_FLAG_ABORT);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s before pause-loop\n", __func__, cc_name(cc));
        for (;;) {
            struct timeval now;
            get_timing_tv(&now);
            // Whole seconds are compared with a strict greater-than, so the wait can run up to a
            // second past the limit: with a limit of 5 and a start at 100.0 it ends at 106.0, not
            // 105.0.
            if (!connector_state_bound_or_connected(cc_getstate(cc)) ||
                now.tv_sec - start.tv_sec > connector_limits.gentleclose_secs)
                break;
            CCLOG(cc, XLOG_DEBUG, "%s: %s state %d readerstate %d flags 0x%02x\n", __func__,
                  cc_name(cc), (int)cc_getstate(cc), (int)cc_getreaderstate(cc),
                  cc_getflags(cc));
            if (cc_getreaderstate(cc) == KAXTHREADSTATE_DEAD)
                break;
            // Called on every turn so that this waiting thread does not hold up a refresh, which
            // the reader might in turn be waiting for.
            connector_checkrefresh(cc, 0);
            xpause(250);
        }
        // The reader has to be gone before connector_disconnect releases the connection and
        // session data it works with.
        cc_closereader(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s reader joined\n", __func__, cc_name(cc));
    }
    return connector_disconnect(cc);
}

// Ends the reader in bounded time: signal it, poll for its DEAD state, and cancel it if the turns
// run out. On return readerthread is null. Must be called without readerlock held, as it is taken
// here and released during the polling.
void cc_closereader(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->readerlock);
    if (cc->readerthread == nullptr) {
        mutex_unlock(cc->readerlock);
        return;
    }
    thread_state_t state = cc_getreaderstate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n",
          __func__, cc_name(cc), (int)state, (void *)cc->readerthread);
    if (state != KAXTHREADSTATE_NULL && state != KAXTHREADSTATE_DEAD) {
        cc_signalreader(cc);
        bool dead = false;
        for (int turn = 0; turn < connector_limits.closereader_turns && !dead; turn++) {
            // The reader may need readerlock, or the refresh gate, to get to its end.
            mutex_unlock(cc->readerlock);
            connector_checkrefresh(cc, 0);
            // Each turn waits at least 100 ms, so closereader_turns of 50 allows the reader
            // roughly five seconds.
            xpause(100);
            sched_yield();
            mutex_lock(cc->readerlock);
            CCLOG(cc, XLOG_DEBUG, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n",
                  __func__, cc_name(cc), (int)cc_getreaderstate(cc), cc_getflags(cc));
            dead = cc_getreaderstate(cc) == KAXTHREADSTATE_DEAD;
        }
        if (!dead) {
            CCLOG(cc, XLOG_INFO,
                  "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n",
                  __func__, cc_name(cc), (int)cc_getreaderstate(cc), cc_getflags(cc));
            // The pointer is read again because readerlock was released during the polling and
            // another caller may have cleared it meanwhile; hence the null check before the
            // cancel.
            kaxthread_t *reader = cc->readerthread;
            cc->readerthread = nullptr;
            if (reader != nullptr && reader->thread != nullptr)
                kaxthread_cancelpthread(*reader->thread);
            // Set here on behalf of the cancelled thread, so that later checks of the reader state
            // do not wait for it again.
            cc_setreaderstate(cc, KAXTHREADSTATE_DEAD);
            mutex_unlock(cc->readerlock);
            return;
        }
    }
    cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
}

// ---- The hold gate --------------------------------------------------------------------

int connector_blocked(connectorchild_t *cc, const struct timeval *now)
{
    connector_checkrefresh(cc, 0);
    struct timeval clock;
    if (now == nullptr) {
        connect_now(&clock);
        now = &clock;
    }
    connector_t *connector = cc->connector;
    // holduntil has two fields that another thread may raise; the lock keeps the subtraction from
    // mixing an old and a new half.
    mutex_lock(connector->reroutelock);
    struct timeval left;
    timersub(&connector->holduntil, now, &left);
    mutex_unlock(connector->reroutelock);
    // timersub keeps tv_usec between 0 and 999999, so the sign lies in tv_sec alone: a hold until
    // 10.2 seen at 10.5 gives -1 s and 700000 us, which counts as over.
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec == 0)) {
        if (cc_getstate(cc) == KAXTHREADSTATE_ERROR)
            cc_setstate(cc, KAXTHREADSTATE_IDLE);
        cc_clear_error(cc);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Holding for %ld.%06ld more seconds.\n", __func__, cc_name(cc),
          (long)left.tv_sec, (long)left.tv_usec);
    long ms = (long)left.tv_sec * 1000 + left.tv_usec / 1000;
    if (ms >= connector_limits.hold_pause_msecs)
        ms = connector_limits.hold_pause_msecs;
    // A remainder under a millisecond rounds down to 0 and would make the caller spin; it is
    // raised to 1 ms.
    xpause(ms < 1 ? 1 : (int)ms);
    return 1;
}

// ---- Sent logins and logouts ----------------------------------------------------------

static int cc_clear_opssent(connectorchild_t *cc, int flag, int *removed)
{
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (os == nullptr || !(os->flags & flag))
            continue;
        // Entries are emptied in place and the gaps closed after the loop, so the index keeps
        // matching the entries still to be visited. The slot is cleared before the free, leaving
        // no pointer to a freed operation in the list.
        pbuf_clearat(cc->opssent, i);
        opsent_free(os);
        (*removed)++;
    }
    pbuf_compress(cc->opssent);
    int left = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    return left;
}

int cc_clear_logins(connectorchild_t *cc)
{
    int removed = 0;
    return cc_clear_opssent(cc, OPSENT_FLAG_LOGIN, &removed);
}

// Treats the pending logouts as answered. The state machine gets a single event however many were
// removed, and none if there were none; it is raised after opssent_lock has been released.
int cc_clear_logouts(connectorchild_t *cc)
{
    int removed = 0;
    int left = cc_clear_opssent(cc, OPSENT_FLAG_LOGOUT, &removed);
    if (removed > 0)
        csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    return left;
}
