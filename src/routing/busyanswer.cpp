#include "routing/busyanswer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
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
#include "routing/connectorinstances.h"
#include "routing/mgpserver.h"
#include "runtime/io.h"
#include "runtime/ssl.h"
#include "smsc/cimd2codec.h"
#include "smsc/oiscodec.h"
#include "smsc/smpp.h"
#include "smsc/smpppdu.h"
#include "smsc/ucpcodec.h"
#include "store/accessuser.h"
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

int busyanswer_request_whole(protocol_t protocol, int subprotocol, const char *in, int len)
{
    if (protocol_served_over_http(protocol)) {
        std::string_view v(in, (size_t)len);
        return v.find("\r\n\r\n") != std::string_view::npos ||
               v.find("\n\n") != std::string_view::npos;
    }
    switch (protocol) {
    case PROTOCOL_SMPP: {
        if (len < SMPP_HEADER_LEN)
            return 0;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
        uint32_t length = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        // A length that cannot be is for the session to refuse, at once.
        return length < SMPP_HEADER_LEN || length > SMPP_MAX_DATALEN || (uint32_t)len >= length;
    }
    case PROTOCOL_OIS: {
        if (len < OIS_HEADER_LEN)
            return 0;
        ois_op_t op;
        char op_buf[256];
        ois_op_init(&op, op_buf, sizeof op_buf);
        int whole = ois_parse_header(reinterpret_cast<const unsigned char *>(in), &op) != 0 ||
                    len >= OIS_HEADER_LEN + (int)op.header.datalen;
        ois_op_clear(&op);
        return whole;
    }
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_MGP: {
        bool smsci = protocol == PROTOCOL_CIMD2 && subprotocol == SUBPROTOCOL_SMSCI;
        const char start = smsci ? SMSCI_START : 0x02;
        const char end = smsci ? SMSCI_END : 0x03;
        const char *s = static_cast<const char *>(memchr(in, start, (size_t)len));
        return s != nullptr && memchr(s, end, (size_t)(len - (s - in))) != nullptr;
    }
    default:
        // Nothing the waiting room can judge: the session reads it.
        return 1;
    }
}

// ---- The waiting room -------------------------------------------------------------------

namespace {

// How long the input that follows a busy answer is read and dropped before the close
// (closing on unread input would reset the connection, and the client might lose the
// answer).
const int BUSY_DRAIN_MSECS = 1000;
// Clients being answered busy at once; more are closed unanswered.
const size_t BUSY_MAX_ANSWERING = 256;
// Clients with a whole request waiting for an instance; more are closed.
const size_t BUSY_MAX_PARKED = 1024;
// The longest wait of the room's loop, so that the end of the connector is seen.
const int LOBBY_TICK_MSECS = 100;
// A client with a whole request waits this long for an instance (or, over its address's
// share, for room: for one of its address's sessions to log in, which against a user table,
// hashed, may take a while on a busy machine, or to end) before it hears busy.
const int BUSY_PARK_MSECS = 5000;
// Refusals are logged at most this often (with their count).
const int BUSY_LOG_SECS = 10;
// What the room reads of a client: what a session's handle takes over.
const size_t LOBBY_MAX_INPUT = ZOVSOCKET_BUFSIZE;
// Connections taken from a listener per wake-up, so that clients already here get their
// turn under a flood of new ones.
const int LOBBY_ACCEPTS_PER_WAKE = 64;

// A client with a whole request (or one the room cannot judge), waiting for an instance.
struct busy_parked_t {
    int fd;
    std::string ip, port;
    struct sockaddr_storage addr;
    socklen_t addrlen;
    int64_t since_ms;    // when it began to wait for an instance
    int64_t accepted_ms; // when it was accepted: its login time runs from then
    void *ssl;           // its TLS session, set up in the room, or NULL
    std::string in;      // what it sent so far
};

void close_parked(busy_parked_t *p)
{
    ssl_destroy(p->ssl);
    p->ssl = nullptr;
    close(p->fd);
}

struct busy_handed_t {
    std::mutex lock;
    std::condition_variable cond;
    // Counts the clients ever put on a list: an instance that saw no client waits for it
    // to change.
    uint64_t generation = 0;
    std::unordered_map<const connector_t *, std::vector<busy_parked_t>> clients;
    std::atomic<int> parked{0};
};

busy_handed_t &busy_handed()
{
    static busy_handed_t &h = *new busy_handed_t;
    return h;
}

// Ends the connector's list of waiting clients and gives back those on it (to be closed).
// REQUIRES: the connector's childlock held, so that the list ends with its room.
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

// Puts p on the connector's list for an instance; closes it when the list is full or gone.
void park(connector_t *connector, busy_parked_t &&p)
{
    busy_handed_t &h = busy_handed();
    {
        std::lock_guard<std::mutex> lk(h.lock);
        auto it = h.clients.find(connector);
        if (it != h.clients.end() && it->second.size() < BUSY_MAX_PARKED) {
            it->second.push_back(std::move(p));
            h.parked++;
            h.generation++;
            h.cond.notify_all();
            return;
        }
    }
    close_parked(&p);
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

int set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

// A client in the room: reading its first request (after its TLS handshake), or answered
// busy and read until it closes or its drain time ends.
struct lobby_client_t {
    busy_parked_t p;
    bool handshaken = false;
    bool at_once = false; // goes on once connected (through its handshake)
    bool answered = false;
    int64_t deadline_ms = 0;
    uint64_t serial = 0;
    uint32_t events = 0;
};

// The room of one incoming TCP connector. It alone accepts on the connector's listener and
// keeps every new connection, in one epoll loop, until the client has sent a whole login
// (where nobody logs in, a whole first request): a connection costs a descriptor and a few
// kilobytes here, not an instance. A client that sends none within the login time is
// closed (where nobody logs in, handed on with what it sent). Clients with a whole request
// go to the connector's list, where the instances take them; one that waited there
// BUSY_PARK_MSECS (every instance serves a session, or its address holds its share of the
// sessions not logged in) hears that the gateway is busy, in its protocol, and is closed.
class busy_answerer_t {
public:
    explicit busy_answerer_t(connector_t *connector);
    ~busy_answerer_t();
    void run(void);

private:
    void sync_listeners(bool open);
    void accept_from(int listener);
    void admit(busy_parked_t &&p, bool tls);
    void step(int fd);
    int read_request(lobby_client_t &c);
    void hand_on(int fd);
    void answer(busy_parked_t &&p);
    void drop(int fd);
    void want(lobby_client_t &c, uint32_t events);
    void watch(lobby_client_t &c, int64_t deadline);
    void expire(void);
    void take_overdue(void);
    void log_refusals(bool force);

    connector_t *connector_;
    int ep_ = -1;
    std::vector<int> listeners_;
    std::unordered_map<int, lobby_client_t> clients_;
    // (deadline, serial, fd), earliest first; an entry whose client moved on is skipped.
    std::priority_queue<std::tuple<int64_t, uint64_t, int>,
                        std::vector<std::tuple<int64_t, uint64_t, int>>,
                        std::greater<std::tuple<int64_t, uint64_t, int>>>
        deadlines_;
    uint64_t serial_ = 0;
    size_t answering_ = 0;
    // The client speaks only after the gateway (mail's greeting, a line protocol's prompt):
    // it goes on as soon as it is connected.
    bool server_first_ = false;
    bool logins_ = false;
    int wait_ms_ = 0;
    int handed_ = 0;
    int timed_out_ = 0;
    time_t logged_at_ = 0;
};

busy_answerer_t::busy_answerer_t(connector_t *connector) : connector_(connector)
{
    protocol_t protocol = connector->protocol;
    bool judged = protocol_served_over_http(protocol) || protocol == PROTOCOL_SMPP ||
                  protocol == PROTOCOL_UCP || protocol == PROTOCOL_CIMD2 ||
                  protocol == PROTOCOL_OIS || protocol == PROTOCOL_MGP;
    server_first_ = !judged || (connector->prompt != nullptr && connector->prompt->len > 0);
    logins_ = login_deadline_applies(connector);
    int secs = connector->logintimeout > 0 ? connector->logintimeout : 60;
    wait_ms_ = secs * 1000;
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0)
        CONNLOG(connector_, XLOG_ERROR, "%s: %s epoll_create1 failed, errno=%d\n",
                "connector_busyanswer", connector_->name, errno);
}

busy_answerer_t::~busy_answerer_t()
{
    for (auto &[fd, c] : clients_)
        close_parked(&c.p);
    if (ep_ >= 0)
        close(ep_);
}

void busy_answerer_t::sync_listeners(bool open)
{
    std::vector<int> now;
    if (open) {
        int n = 0;
        struct pollfd *pfds = fdinfo_pollfd(&connector_->fd, &n);
        for (int i = 0; pfds != nullptr && i < n; i++)
            now.push_back(pfds[i].fd);
        fdinfo_free_ptr(&pfds);
    }
    if (now == listeners_)
        return;
    for (int fd : listeners_)
        if (std::find(now.begin(), now.end(), fd) == now.end())
            epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); // closed already, most likely
    for (int fd : now) {
        if (std::find(listeners_.begin(), listeners_.end(), fd) != listeners_.end())
            continue;
        // Accepted until there is none: the listener must not block when none is.
        set_nonblocking(fd);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0)
            CONNLOG(connector_, XLOG_ERROR, "%s: %s listener %d not watched, errno=%d\n",
                    "connector_busyanswer", connector_->name, fd, errno);
    }
    listeners_.swap(now);
}

void busy_answerer_t::accept_from(int listener)
{
    for (int i = 0; i < LOBBY_ACCEPTS_PER_WAKE; i++) {
        char ip[64] = "", port[16] = "";
        zov_ipaddr_t addr = {};
        // The connector's address list and TLS context are read under flaglock, under
        // which a reload frees them; while a reload rewrites them nobody is accepted (nor
        // is the listener watched, see run).
        mutex_lock(connector_->flaglock);
        if (connector_->flags_seq.load() & 1) {
            mutex_unlock(connector_->flaglock);
            return;
        }
        int fd = fd_accept(listener, ip, sizeof ip, &addr, port, sizeof port);
        if (fd < 0) {
            mutex_unlock(connector_->flaglock);
            // Out of descriptors: the waiting client is refused with the reserve rather
            // than reported by the listener again and again.
            if (errno == EMFILE || errno == ENFILE)
                fd_accept_refuse(listener);
            return;
        }
        if (set_nonblocking(fd) != 0) {
            mutex_unlock(connector_->flaglock);
            close(fd);
            continue;
        }
        busy_parked_t p{fd, ip, port, addr.addr, addr.addrlen, 0, now_ms(), nullptr, {}};
        bool refused = ipaccess_addr_globally_denied(&addr) ||
                       (connector_->aah != nullptr && !ipaccess_addr_isok(connector_->aah, &addr));
        bool tls = !refused && connector_->sslinfo != nullptr && connector_->tls == 0;
        if (tls)
            p.ssl = ssl_accept_start(connector_->sslinfo, fd);
        mutex_unlock(connector_->flaglock);
        // One the listener refuses goes on at once: the instance says why and closes it.
        if (refused) {
            p.since_ms = p.accepted_ms;
            park(connector_, std::move(p));
            continue;
        }
        if (tls && p.ssl == nullptr) {
            close(fd);
            continue;
        }
        admit(std::move(p), tls);
    }
}

void busy_answerer_t::admit(busy_parked_t &&p, bool tls)
{
    int fd = p.fd;
    // A client whose address is its login (AUTHIP) has logged in by connecting.
    bool at_once =
        server_first_ || accessuser_authip_listed(connector_->auh, p.ip.c_str(), atoi(p.port.c_str()));
    if (tls) {
        // The handshake goes on in the room.
    } else if (at_once) {
        p.since_ms = p.accepted_ms;
        park(connector_, std::move(p));
        return;
    }
    lobby_client_t &c = clients_[fd];
    c.p = std::move(p);
    c.serial = ++serial_;
    c.at_once = at_once;
    struct epoll_event ev = {};
    ev.events = c.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close_parked(&c.p);
        clients_.erase(fd);
        return;
    }
    watch(c, c.p.accepted_ms + wait_ms_);
    // A TLS client has sent its hello with the connect, as a rule.
    if (c.p.ssl != nullptr)
        step(fd);
}

void busy_answerer_t::want(lobby_client_t &c, uint32_t events)
{
    if (c.events == events)
        return;
    struct epoll_event ev = {};
    ev.events = c.events = events;
    ev.data.fd = c.p.fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.p.fd, &ev);
}

void busy_answerer_t::watch(lobby_client_t &c, int64_t deadline)
{
    c.deadline_ms = deadline;
    deadlines_.emplace(deadline, c.serial, c.p.fd);
}

// Reads what the client sent: 1 when it goes on to an instance, 0 when it keeps waiting, -1
// when it is to be closed.
int busy_answerer_t::read_request(lobby_client_t &c)
{
    busy_parked_t &p = c.p;
    if (p.ssl != nullptr && !c.handshaken) {
        short events = 0;
        int rc = ssl_accept_step(p.ssl, &events);
        if (rc < 0)
            return -1;
        if (rc == 0) {
            want(c, (events == POLLOUT ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP);
            return 0;
        }
        c.handshaken = true;
        want(c, EPOLLIN | EPOLLRDHUP);
        if (c.at_once)
            return 1;
    }
    char buf[ZOVSOCKET_BUFSIZE];
    bool ended = false;
    while (p.in.size() < LOBBY_MAX_INPUT) {
        int room = (int)(LOBBY_MAX_INPUT - p.in.size());
        errno = 0;
        int n = p.ssl != nullptr ? ssl_read(p.ssl, buf, room) : (int)read(p.fd, buf, (size_t)room);
        if (n > 0) {
            p.in.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // A request larger than the room reads goes on as it is: the session reads the rest.
    if (p.in.size() >= LOBBY_MAX_INPUT ||
        busyanswer_request_whole(connector_->protocol, connector_->subprotocol, p.in.data(),
                                 (int)p.in.size()) == 1)
        return 1;
    return ended ? -1 : 0;
}

void busy_answerer_t::step(int fd)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    lobby_client_t &c = it->second;
    if (c.answered) {
        // Read and dropped until the client closes.
        char buf[1024];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            drop(fd);
        return;
    }
    int rc = read_request(c);
    if (rc < 0)
        drop(fd);
    else if (rc == 1)
        hand_on(fd);
}

void busy_answerer_t::hand_on(int fd)
{
    auto it = clients_.find(fd);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    busy_parked_t p = std::move(it->second.p);
    clients_.erase(it);
    p.since_ms = now_ms();
    park(connector_, std::move(p));
}

void busy_answerer_t::drop(int fd)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    if (it->second.answered)
        answering_--;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close_parked(&it->second.p);
    clients_.erase(it);
}

// The busy answer to a client that waited for an instance in vain, composed from what it
// sent; then its input is read and dropped for a while before the close.
void busy_answerer_t::answer(busy_parked_t &&p)
{
    handed_++;
    CONNLOG(connector_, XLOG_DEBUG, "%s: %s no instance took %s, answering busy\n",
            "connector_busyanswer", connector_->name, p.ip.c_str());
    vbuf_t out;
    vbuf_init0(&out);
    int rc = busyanswer_compose(connector_->protocol, connector_->subprotocol, p.in.data(),
                                (int)p.in.size(), 1, &out);
    if (rc == 1 && answering_ < BUSY_MAX_ANSWERING) {
        if (p.ssl != nullptr)
            ssl_write(p.ssl, out.ptr, (int)out.len, nullptr);
        else
            (void)!send(p.fd, out.ptr, out.len, MSG_NOSIGNAL | MSG_DONTWAIT);
        ssl_destroy(p.ssl);
        p.ssl = nullptr;
        shutdown(p.fd, SHUT_WR);
        int fd = p.fd;
        lobby_client_t &c = clients_[fd];
        c.p = std::move(p);
        c.answered = true;
        c.serial = ++serial_;
        struct epoll_event ev = {};
        ev.events = c.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) {
            answering_++;
            watch(c, now_ms() + BUSY_DRAIN_MSECS);
        } else {
            close_parked(&c.p);
            clients_.erase(fd);
        }
    } else {
        close_parked(&p);
    }
    vbuf_freeptr(&out);
}

void busy_answerer_t::expire(void)
{
    int64_t now = now_ms();
    while (!deadlines_.empty() && std::get<0>(deadlines_.top()) <= now) {
        auto [deadline, serial, fd] = deadlines_.top();
        deadlines_.pop();
        auto it = clients_.find(fd);
        if (it == clients_.end() || it->second.serial != serial || it->second.deadline_ms != deadline)
            continue;
        lobby_client_t &c = it->second;
        // Where nobody logs in, a quiet client may still be one that only listens; one that
        // began a request and did not finish it in all that time is only holding on.
        if (!c.answered && !logins_ && c.p.in.empty() && c.handshaken == (c.p.ssl != nullptr)) {
            hand_on(fd);
            continue;
        }
        if (!c.answered)
            timed_out_++;
        drop(fd);
    }
}

// Clients that waited their time on the list hear busy.
void busy_answerer_t::take_overdue(void)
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
        answer(std::move(p));
}

void busy_answerer_t::log_refusals(bool force)
{
    struct timeval now;
    get_timing_tv(&now);
    if ((handed_ == 0 && timed_out_ == 0) ||
        (!force && now.tv_sec < logged_at_ + BUSY_LOG_SECS))
        return;
    if (handed_ > 0)
        CONNLOG(connector_, XLOG_WARNING,
                "%s: %s %d client%s answered busy and closed: every instance busy, or their "
                "address holds its share of sessions not logged in\n",
                "connector_busyanswer", connector_->name, handed_, handed_ == 1 ? "" : "s");
    if (timed_out_ > 0)
        CONNLOG(connector_, XLOG_INFO,
                "%s: %s %d connection%s closed without a whole login within %d s\n",
                "connector_busyanswer", connector_->name, timed_out_,
                timed_out_ == 1 ? "" : "s", wait_ms_ / 1000);
    handed_ = 0;
    timed_out_ = 0;
    logged_at_ = now.tv_sec;
}

void busy_answerer_t::run(void)
{
    if (ep_ < 0)
        return;
    struct epoll_event events[64];
    for (;;) {
        mutex_lock(connector_->childlock);
        bool end = connector_gone(connector_) || connector_->current_instances <= 0;
        // The waiting clients leave with the room, in the same step: a room started right
        // after this one must find its own list, not lose it to this one.
        std::vector<busy_parked_t> left;
        if (end) {
            connector_->busyanswer_running = 0;
            left = unlist_parked(connector_);
        }
        mutex_unlock(connector_->childlock);
        for (busy_parked_t &p : left)
            close_parked(&p);
        if (end)
            break;
        // Closed by force, or rewritten by a reload: nothing is accepted until it opens again.
        sync_listeners(!(connector_->flags_seq.load() & 1) &&
                       !(connector_getflags(connector_, CONNECTOR_FLAGS2) &
                         CONNECTOR_FLAG2_FORCED_CLOSE));
        int n = epoll_wait(ep_, events, 64, LOBBY_TICK_MSECS);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (std::find(listeners_.begin(), listeners_.end(), fd) != listeners_.end())
                accept_from(fd);
            else
                step(fd);
        }
        expire();
        take_overdue();
        log_refusals(false);
    }
    // The connector ended (a reload replaced it, or its instances went): those answered are
    // closed, and so are those still sending their first request.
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
    int64_t now = now_ms();
    park(connector, busy_parked_t{fd, ip != nullptr ? ip : "", port != nullptr ? port : "",
                                  *addr, addrlen, now, now, nullptr, {}});
}

int connector_busyanswer_unpark(connectorchild_t *cc, int bound, char *ip, size_t ipsize,
                                char *port, size_t portsize, busy_handover_t *handover)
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
        handover->ssl = p.ssl;
        handover->in = std::move(p.in);
        handover->waited_ms = now_ms() - p.accepted_ms;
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

bool connector_busyanswer_room(connector_t *connector, uint64_t *generation)
{
    busy_handed_t &h = busy_handed();
    std::lock_guard<std::mutex> lk(h.lock);
    *generation = h.generation;
    return h.clients.find(connector) != h.clients.end();
}

void connector_busyanswer_wait(uint64_t generation, int timeout_ms)
{
    busy_handed_t &h = busy_handed();
    std::unique_lock<std::mutex> lk(h.lock);
    h.cond.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                    [&] { return h.generation != generation; });
}

int connector_start_busyanswer(connector_t *connector)
{
    if (connector->type != CONNECTOR_TYPE_IN || connector->conntype != 1 ||
        !fdinfo_isopen(&connector->fd))
        return 0;
    mutex_lock(connector->childlock);
    bool start = !connector->busyanswer_running && connector->current_instances > 0;
    // Clients may be handed over from now on, before the thread gets to run: an instance
    // that found no list would close them.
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
            close_parked(&p);
        CONNLOG(connector, XLOG_ERROR, "%s: %s could not start the busy answerer\n", __func__,
                connector->name);
        return -1;
    }
    return 0;
}
