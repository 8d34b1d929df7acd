#include "routing/busyanswer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/ccpreauth.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "runtime/kaxthread.h"
#include "runtime/fdreserve.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/tcp.h"
#include "runtime/xtime.h"
#include "message/mgpio.h"
#include "message/mgpkeys.h"
#include "routing/mgpserver.h"
#include "smsc/cimd2codec.h"
#include "smsc/oiscodec.h"
#include "smsc/smpp.h"
#include "smsc/smpppdu.h"
#include "smsc/ucpcodec.h"
#include "store/ipaccess.h"

// ---- Answers ----------------------------------------------------------------------------

static const char busy_http[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                "Content-Type: text/plain\r\n"
                                "Content-Length: 27\r\n"
                                "Retry-After: 1\r\n"
                                "Connection: close\r\n"
                                "\r\n"
                                "All sessions busy, retry.\r\n";
static const char busy_smtp[] = "421 Too many connections, try again later\r\n";

// A bind gets its response with "bind failed"; anything else a generic_nack.
static int busy_smpp(const char *in, int len, vbuf_t *out)
{
    if (len < SMPP_HEADER_LEN)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    uint32_t words[4];
    for (int i = 0; i < 4; i++)
        words[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 |
                   (uint32_t)p[4 * i + 2] << 8 | (uint32_t)p[4 * i + 3];
    // Not a PDU of ours to answer: a length that cannot be, or a response.
    if (words[0] < SMPP_HEADER_LEN || words[0] > SMPP_MAX_DATALEN || (words[1] & 0x80000000u))
        return -1;
    bool bind = words[1] == SMPP_BIND_RECEIVER || words[1] == SMPP_BIND_TRANSMITTER ||
                words[1] == SMPP_BIND_TRANSCEIVER;
    smpp_header_t h = {0, bind ? (words[1] | 0x80000000u) : SMPP_GENERIC_NACK,
                       bind ? SMPP_ESME_RBINDFAIL : SMPP_ESME_RINVBNDSTS, (int)words[3]};
    vbuf_t body;
    vbuf_init0(&body);
    if (bind)
        vbuf_append2(&body, "", 1); // system_id, empty
    smpp_build_record(out, &h, bind ? &body : nullptr);
    vbuf_freeptr(&body);
    return 1;
}

// The record's header (after STX) gives the transaction and operation the negative result
// answers: EC 04, operation not allowed now.
static int busy_ucp(const char *in, int len, vbuf_t *out)
{
    const char *stx = static_cast<const char *>(memchr(in, 0x02, (size_t)len));
    if (stx == nullptr)
        return 0;
    int rest = len - (int)(stx + 1 - in);
    if (rest < UCP_HEADER_LEN)
        return 0;
    char op_buf[256];
    ucp_op_t op;
    ucp_op_init(&op, op_buf, sizeof op_buf);
    int rc = -1;
    if (ucp_parse_header(nullptr, stx + 1, &op) == 0 && op.header.o_r == 'O') {
        op.a_or_n = 'N';
        op.field_ec = 4;
        rc = ucp_op_encode(&op, out, 1) == 0 ? 1 : -1;
    }
    ucp_op_clear(&op);
    return rc;
}

// A request gets its response with an error: a login "Login refused by CIMD2" (103), any
// other request "Requested operation failed" (9). The frame is read up to its header only.
static int busy_cimd2(int subprotocol, const char *in, int len, vbuf_t *out)
{
    bool smsci = subprotocol == SUBPROTOCOL_SMSCI;
    const char start = smsci ? SMSCI_START : CIMD2_STX;
    const char *s = static_cast<const char *>(memchr(in, start, (size_t)len));
    if (s == nullptr)
        return 0;
    s++;
    int rest = len - (int)(s - in);
    const char *tab = static_cast<const char *>(memchr(s, CIMD2_TAB, (size_t)rest));
    if (tab == nullptr)
        return rest > SMSCI_MAX_HEADER ? -1 : 0;
    cimd2_op_t op;
    char op_buf[256];
    cimd2_op_init(&op, op_buf, sizeof op_buf);
    int rc = -1;
    // CIMD2's header length includes its TAB; SMSCI's does not.
    int hlen = (int)(tab - s) + (smsci ? 0 : 1);
    int opno = 0;
    if (cimd2_parse_header(nullptr, subprotocol, s, hlen, &op) == 0 &&
        (opno = op.header.operation) > 0 && opno < 50) {
        op.header.operation = (cimd2_op_no_t)(opno + 50);
        if (opno == CIMD2_OP_LOGIN) {
            op.field_errorcode = 103;
            vbuf_append(&op.field_errortext, "Too many connections, try again later");
        } else {
            op.field_errorcode = 9;
        }
        rc = cimd2_encode_pdu(&op, out, subprotocol) == 0 ? 1 : -1;
    }
    cimd2_op_clear(&op);
    return rc;
}

// A request gets its response refused (result 1) once its ten-byte header is in.
static int busy_ois(const char *in, int len, vbuf_t *out)
{
    if (len < OIS_HEADER_LEN)
        return 0;
    ois_op_t op;
    char op_buf[256];
    ois_op_init(&op, op_buf, sizeof op_buf);
    int rc = -1;
    if (ois_parse_header(reinterpret_cast<const unsigned char *>(in), &op) == 0 &&
        op.header.result == 0) {
        op.header.result = 1;
        op.header.zov_op = -1;
        op.result = 1;
        rc = ois_encode_pdu(&op, out) == 0 ? 1 : -1;
    }
    ois_op_clear(&op);
    return rc;
}

// An operation gets its answer (its number + 100) with RETCODE "not permitted" once its
// header line (STX, three digits, LF) is in.
static int busy_mgp(const char *in, int len, vbuf_t *out)
{
    const char *stx = static_cast<const char *>(memchr(in, 0x02, (size_t)len));
    if (stx == nullptr)
        return len > 64 ? -1 : 0;
    int rest = len - (int)(stx + 1 - in);
    if (rest < 4)
        return 0;
    int op = 0;
    for (int i = 1; i <= 3; i++) {
        if (stx[i] < '0' || stx[i] > '9')
            return -1;
        op = op * 10 + (stx[i] - '0');
    }
    if ((stx[4] != '\n' && stx[4] != '\r') || op >= MGP_OP_RESP)
        return -1;
    mgp_oh_t oh;
    mgp_oh_init(&oh, 8);
    mgp_option_addint(&oh, MGP_KEY_RETCODE, MGP_RETCODE_NOT_PERMITTED);
    int rc = mgp_encode(op + MGP_OP_RESP, &oh, out) == 0 ? 1 : -1;
    mgp_oh_destroy(&oh);
    return rc;
}

int busyanswer_compose(protocol_t protocol, int subprotocol, const char *in, int len, int final,
                       vbuf_t *out)
{
    vbuf_init(out);
    if (protocol_served_over_http(protocol)) {
        vbuf_append(out, busy_http);
        return 1;
    }
    int rc;
    switch (protocol) {
    case PROTOCOL_SMTP:
        vbuf_append(out, busy_smtp);
        return 1;
    case PROTOCOL_SMPP:
        rc = busy_smpp(in, len, out);
        break;
    case PROTOCOL_UCP:
        rc = busy_ucp(in, len, out);
        break;
    case PROTOCOL_CIMD2:
        rc = busy_cimd2(subprotocol, in, len, out);
        break;
    case PROTOCOL_OIS:
        rc = busy_ois(in, len, out);
        break;
    case PROTOCOL_MGP:
        rc = busy_mgp(in, len, out);
        break;
    default:
        return -1;
    }
    return rc == 0 && final ? -1 : rc;
}

// ---- The answering thread ---------------------------------------------------------------

namespace {

// How long a client may take to send what its answer needs, and how long the input that
// follows an answer is read and dropped before the close (closing on unread input would
// reset the connection, and the client might lose the answer).
const int BUSY_REQUEST_MSECS = 2000;
const int BUSY_DRAIN_MSECS = 1000;
// Clients handled at once; more are closed unanswered.
const size_t BUSY_MAX_CLIENTS = 64;
// Waits: for the instances to be all busy, and on the listener while they are.
const int BUSY_IDLE_MSECS = 250;
const int BUSY_POLL_MSECS = 100;
// A client is left this long for an instance that may be just ending its session (a
// client that closes and comes straight back finds its old session not yet gone).
const int BUSY_GRACE_MSECS = 2000;
// A client parked over its address's share waits this long for room: for one of its
// address's sessions to log in (a login against a user table, hashed, may take a while on
// a busy machine) or to end.
const int BUSY_PARK_MSECS = 5000;
// Refusals are logged at most this often (with their count).
const int BUSY_LOG_SECS = 10;
// What is kept of a client's input.
const size_t BUSY_MAX_INPUT = 4096;

struct busy_client_t {
    int fd;
    int64_t deadline_ms;
    bool answered;
    std::string in;
};

// Clients that an instance accepted and parked (their address holds its share of sessions
// not logged in), per connector whose answerer runs, oldest first.
struct busy_parked_t {
    int fd;
    std::string ip, port;
    struct sockaddr_storage addr;
    socklen_t addrlen;
    int64_t since_ms;
};
struct busy_handed_t {
    std::mutex lock;
    std::unordered_map<const connector_t *, std::vector<busy_parked_t>> clients;
    std::atomic<int> parked{0};
};

busy_handed_t &busy_handed()
{
    static busy_handed_t &h = *new busy_handed_t;
    return h;
}

// Ends the connector's list of parked clients and gives back those on it (to be closed).
// REQUIRES: the connector's childlock held, so that the list ends with its answerer.
std::vector<busy_parked_t> unlist_parked(connector_t *connector)
{
    std::vector<busy_parked_t> left;
    busy_handed_t &h = busy_handed();
    std::lock_guard<std::mutex> lk(h.lock);
    auto it = h.clients.find(connector);
    if (it != h.clients.end()) {
        left.swap(it->second);
        h.clients.erase(it);
        h.parked -= (int)left.size();
    }
    return left;
}

int64_t now_ms(void)
{
    struct timeval tv;
    get_timing_tv(&tv);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

bool connector_gone(connector_t *connector)
{
    return (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// Every running instance serves a session.
bool instances_all_busy(connector_t *connector)
{
    int inuse = 0;
    connector_instances_inuse(connector, &inuse, nullptr);
    mutex_lock(connector->childlock);
    int current = connector->current_instances;
    mutex_unlock(connector->childlock);
    return current > 0 && inuse >= current;
}

void send_answer(busy_client_t *c, const vbuf_t *answer)
{
    if (vbuf_length(answer) > 0)
        (void)!send(c->fd, answer->ptr, answer->len, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(c->fd, SHUT_WR);
    c->answered = true;
    c->deadline_ms = now_ms() + BUSY_DRAIN_MSECS;
}

// Answers the client if what it sent allows; false when it is done with (to be closed).
bool client_step(connector_t *connector, busy_client_t *c, bool final)
{
    if (c->answered)
        return !final;
    vbuf_t answer;
    vbuf_init0(&answer);
    int rc = busyanswer_compose(connector->protocol, connector->subprotocol, c->in.data(),
                                (int)c->in.size(), final ? 1 : 0, &answer);
    if (rc == 1)
        send_answer(c, &answer);
    vbuf_freeptr(&answer);
    if (rc < 0)
        return false;
    return !final;
}

// Reads what the client sent; false when it is done with.
bool client_read(connector_t *connector, busy_client_t *c)
{
    char buf[512];
    for (;;) {
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n > 0) {
            if (!c->answered && c->in.size() < BUSY_MAX_INPUT)
                c->in.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return client_step(connector, c, false);
        // End of input or a broken connection: answer with what came, then close.
        client_step(connector, c, true);
        return false;
    }
}

class busy_answerer_t {
public:
    explicit busy_answerer_t(connector_t *connector) : connector_(connector) {}
    ~busy_answerer_t()
    {
        for (busy_client_t &c : clients_)
            close(c.fd);
    }
    void run(void);

private:
    void take(int fd, const char *ip, bool handed);
    void take_handed(void);
    void serve_clients(const struct pollfd *pfds);
    void log_refusals(bool force);

    connector_t *connector_;
    std::vector<busy_client_t> clients_;
    int refused_ = 0;
    int handed_ = 0;
    time_t logged_at_ = 0;
    // Since when a client has been waiting at the listener while every instance was busy;
    // 0 when none is.
    int64_t waiting_since_ = 0;
};

void busy_answerer_t::log_refusals(bool force)
{
    struct timeval now;
    get_timing_tv(&now);
    if ((refused_ == 0 && handed_ == 0) ||
        (!force && now.tv_sec < logged_at_ + BUSY_LOG_SECS))
        return;
    if (refused_ > 0)
        CONNLOG(connector_, XLOG_WARNING,
                "%s: %s every instance busy: %d client%s answered busy and closed\n",
                "connector_busyanswer", connector_->name, refused_, refused_ == 1 ? "" : "s");
    if (handed_ > 0)
        CONNLOG(connector_, XLOG_WARNING,
                "%s: %s %d client%s answered busy and closed: their address holds its share "
                "of sessions not logged in\n",
                "connector_busyanswer", connector_->name, handed_, handed_ == 1 ? "" : "s");
    refused_ = 0;
    handed_ = 0;
    logged_at_ = now.tv_sec;
}

void busy_answerer_t::take_handed(void)
{
    std::vector<busy_parked_t> due;
    {
        busy_handed_t &h = busy_handed();
        std::lock_guard<std::mutex> lk(h.lock);
        auto it = h.clients.find(connector_);
        if (it == h.clients.end() || it->second.empty())
            return;
        int64_t limit = now_ms() - BUSY_PARK_MSECS;
        std::vector<busy_parked_t> &parked = it->second;
        size_t n = 0;
        while (n < parked.size() && parked[n].since_ms <= limit)
            n++;
        due.assign(std::make_move_iterator(parked.begin()),
                   std::make_move_iterator(parked.begin() + (long)n));
        parked.erase(parked.begin(), parked.begin() + (long)n);
        h.parked -= (int)n;
    }
    for (busy_parked_t &p : due)
        take(p.fd, p.ip.c_str(), true);
}

void busy_answerer_t::take(int fd, const char *ip, bool handed)
{
    // Those the listener would refuse are refused here too, in silence; a TLS listener's
    // clients expect a handshake first, which is not worth making for a refusal.
    if (ipaccess_globally_denied(ip) ||
        (connector_->aah != nullptr && !ipaccess_isok(connector_->aah, ip)) ||
        (connector_->sslinfo != nullptr && connector_->tls == 0) ||
        clients_.size() >= BUSY_MAX_CLIENTS) {
        close(fd);
        return;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        close(fd);
        return;
    }
    CONNLOG(connector_, XLOG_DEBUG, "%s: %s %s, answering %s\n", "connector_busyanswer",
            connector_->name,
            handed ? "address over its share of sessions not logged in" : "every instance busy",
            ip);
    (handed ? handed_ : refused_)++;
    busy_client_t c = {fd, now_ms() + BUSY_REQUEST_MSECS, false, std::string()};
    if (client_step(connector_, &c, false))
        clients_.push_back(std::move(c));
    else
        close(fd);
}

void busy_answerer_t::serve_clients(const struct pollfd *pfds)
{
    int64_t now = now_ms();
    std::vector<busy_client_t> kept;
    for (size_t i = 0; i < clients_.size(); i++) {
        busy_client_t &c = clients_[i];
        bool keep = true;
        if (pfds != nullptr && (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)))
            keep = client_read(connector_, &c);
        if (keep && now >= c.deadline_ms)
            keep = client_step(connector_, &c, true);
        if (keep)
            kept.push_back(std::move(c));
        else
            close(c.fd);
    }
    clients_.swap(kept);
}

void busy_answerer_t::run(void)
{
    for (;;) {
        mutex_lock(connector_->childlock);
        bool end = connector_gone(connector_) || connector_->current_instances <= 0;
        // The parked clients leave with the answerer, in the same step: an answerer
        // started right after this one must find its own list, not lose it to this one.
        std::vector<busy_parked_t> left;
        if (end) {
            connector_->busyanswer_running = 0;
            left = unlist_parked(connector_);
        }
        mutex_unlock(connector_->childlock);
        for (busy_parked_t &p : left)
            close(p.fd);
        if (end)
            break;
        // The listener is polled under the connector's lock, as by the instance whose turn
        // it is, and only while no instance could take a turn: an instance freed by the end
        // of its session finds the lock released within one poll.
        bool locked = false;
        bool busy = instances_all_busy(connector_) &&
                    !(connector_getflags(connector_, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE);
        int64_t grace_left = 0;
        if (!busy)
            waiting_since_ = 0;
        else if (waiting_since_ != 0)
            grace_left = waiting_since_ + BUSY_GRACE_MSECS - now_ms();
        // During a waiting client's grace the listener is left to the instances.
        if (busy && grace_left <= 0) {
            mutex_lock(connector_->lock);
            locked = instances_all_busy(connector_);
            if (!locked)
                mutex_unlock(connector_->lock);
        }
        int nlisten = 0;
        struct pollfd *listen = locked ? fdinfo_pollfd(&connector_->fd, &nlisten) : nullptr;
        if (listen == nullptr)
            nlisten = 0;
        std::vector<struct pollfd> pfds(clients_.size() + (size_t)nlisten);
        for (size_t i = 0; i < clients_.size(); i++)
            pfds[i] = {clients_[i].fd, POLLIN, 0};
        for (int i = 0; i < nlisten; i++)
            pfds[clients_.size() + (size_t)i] = listen[i];
        fdinfo_free_ptr(&listen);
        int timeout = locked || !clients_.empty() ? BUSY_POLL_MSECS : BUSY_IDLE_MSECS;
        if (grace_left > 0 && grace_left < timeout)
            timeout = (int)grace_left;
        int n = 0;
        if (pfds.empty())
            xpause(timeout);
        else
            n = poll(pfds.data(), pfds.size(), timeout);
        if (locked) {
            // Accepted under the lock (nobody else polls the listener now), answered after.
            std::vector<std::pair<int, std::string>> fresh;
            bool waiting = false;
            for (int i = 0; n > 0 && i < nlisten; i++) {
                const struct pollfd &p = pfds[clients_.size() + (size_t)i];
                if ((p.revents & POLLIN) == 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                    continue;
                waiting = true;
                if (waiting_since_ == 0)
                    continue; // its grace starts now
                char ip[64] = "";
                int fd = fd_accept(p.fd, ip, sizeof ip, nullptr, nullptr, 0);
                if (fd >= 0)
                    fresh.emplace_back(fd, ip);
                else if ((errno == EMFILE || errno == ENFILE) && fd_accept_refuse(p.fd) == 0)
                    xpause(BUSY_POLL_MSECS);
            }
            if (!waiting)
                waiting_since_ = 0;
            else if (waiting_since_ == 0)
                waiting_since_ = now_ms();
            mutex_unlock(connector_->lock);
            serve_clients(n > 0 ? pfds.data() : nullptr);
            for (auto &f : fresh)
                take(f.first, f.second.c_str(), false);
        } else {
            serve_clients(n > 0 ? pfds.data() : nullptr);
        }
        take_handed();
        log_refusals(false);
    }
    // The connector ended (a reload replaced it, or its instances went): the clients still
    // here get their answer now and are closed, or they would wait for one until their own
    // time-out.
    for (busy_client_t &c : clients_) {
        client_step(connector_, &c, true);
        close(c.fd);
    }
    clients_.clear();
    log_refusals(true);
}

int connector_busyanswer(void *arg, kaxthread_t *)
{
    // Last of all, also when the thread is cancelled.
    zov_scope_exit_t counted([] { connector_thread_ended(); });
    connector_t *connector = static_cast<connector_t *>(arg);
    if (startlock != nullptr) {
        mutex_lock(startlock);
        mutex_unlock(startlock);
    }
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", __func__, connector->name);
    {
        busy_answerer_t answerer(connector);
        answerer.run();
    }
    CONNLOG(connector, XLOG_DEBUG, "%s: %s exit\n", __func__, connector->name);
    return 1;
}

} // namespace

void connector_busyanswer_park(connector_t *connector, int fd, const char *ip, const char *port,
                               const struct sockaddr_storage *addr, socklen_t addrlen)
{
    busy_handed_t &h = busy_handed();
    {
        std::lock_guard<std::mutex> lk(h.lock);
        auto it = h.clients.find(connector);
        if (it != h.clients.end() && it->second.size() < BUSY_MAX_CLIENTS) {
            busy_parked_t p{fd, ip != nullptr ? ip : "", port != nullptr ? port : "", *addr,
                            addrlen, now_ms()};
            it->second.push_back(std::move(p));
            h.parked++;
            return;
        }
    }
    close(fd);
}

int connector_busyanswer_unpark(connectorchild_t *cc, int bound, char *ip, size_t ipsize,
                                char *port, size_t portsize)
{
    busy_handed_t &h = busy_handed();
    if (h.parked.load(std::memory_order_relaxed) == 0)
        return -1;
    std::lock_guard<std::mutex> lk(h.lock);
    auto it = h.clients.find(cc->connector);
    if (it == h.clients.end())
        return -1;
    std::vector<busy_parked_t> &parked = it->second;
    for (size_t i = 0; i < parked.size(); i++) {
        busy_parked_t &p = parked[i];
        if (cc_preauth_enter(cc, &p.addr, bound) != 0)
            continue;
        int fd = p.fd;
        snprintf(ip, ipsize, "%s", p.ip.c_str());
        snprintf(port, portsize, "%s", p.port.c_str());
        ipaddr_set(&cc->remoteaddr, reinterpret_cast<const struct sockaddr *>(&p.addr), p.addrlen);
        parked.erase(parked.begin() + (long)i);
        h.parked--;
        return fd;
    }
    return -1;
}

bool connector_busyanswer_parked(connector_t *connector)
{
    busy_handed_t &h = busy_handed();
    if (h.parked.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> lk(h.lock);
    auto it = h.clients.find(connector);
    return it != h.clients.end() && !it->second.empty();
}

int connector_start_busyanswer(connector_t *connector)
{
    if (connector->type != CONNECTOR_TYPE_IN || connector->conntype != 1 ||
        !fdinfo_isopen(&connector->fd))
        return 0;
    mutex_lock(connector->childlock);
    bool start = !connector->busyanswer_running && connector->current_instances > 0;
    // Clients may be parked from now on, before the thread gets to run: an instance that
    // found no list would close them.
    if (start) {
        connector->busyanswer_running = 1;
        busy_handed_t &h = busy_handed();
        std::lock_guard<std::mutex> lk(h.lock);
        h.clients[connector];
    }
    mutex_unlock(connector->childlock);
    if (!start)
        return 0;
    connector_thread_started();
    if (kaxthread_create(connector_busyanswer, connector) != 0) {
        connector_thread_ended();
        std::vector<busy_parked_t> left;
        mutex_lock(connector->childlock);
        connector->busyanswer_running = 0;
        left = unlist_parked(connector);
        mutex_unlock(connector->childlock);
        for (busy_parked_t &p : left)
            close(p.fd);
        CONNLOG(connector, XLOG_ERROR, "%s: %s could not start the busy answerer\n", __func__,
                connector->name);
        return -1;
    }
    return 0;
}
