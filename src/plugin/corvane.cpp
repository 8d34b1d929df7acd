// The link of this node: start and stop, the peers and their states, the worker that
// talks to every peer once a second, the handling of received messages, discovery of
// further nodes and the status report for GETCORVANEINFO.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "plugin/corvane-int.h"
#include "runtime/dirs.h"
#include "runtime/log.h"

static void clock_wall(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
}

void (*cv_clock)(struct timeval *tv) = clock_wall;

// Links alive in this process: nng is finalised when the last one stops.
static std::atomic<int> cv_links{0};

static const char *const state_names[] = {"PROSPECT", "CONTACTED",  "GREET_BACK", "ACTIVE",
                                          "VELQUIN",  "TORRIK",     "TERMINATED"};

const char *cv_peer_state_name(int state)
{
    if (state < 0 || state > CV_PEER_STATE_TERMINATED)
        return "UNKNOWN";
    return state_names[state];
}

// ---- configuration texts ------------------------------------------------------------------

static std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b]))
        b++;
    while (e > b && isspace((unsigned char)s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

static bool port_char(char c)
{
    return isdigit((unsigned char)c) || (c >= 'a' && c <= 'z') || c == '-' || c == '+';
}

static bool ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool host_char(char c)
{
    return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool cv_url_valid(const std::string &url, bool port0)
{
    if (url.compare(0, 6, "tcp://") != 0)
        return false;
    std::string a = url.substr(6);
    size_t colon;
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':')
            return false;
        std::string host = a.substr(1, close - 1);
        in6_addr v6;
        if (host.empty() || inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return false;
        colon = close + 1;
    } else {
        colon = a.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 253)
            return false;
        for (size_t k = 0; k < colon; k++)
            if (!host_char(a[k]))
                return false;
        if (a[0] == '-' || a[0] == '.')
            return false;
    }
    std::string port = a.substr(colon + 1);
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (!ascii_digit(c))
            return false;
    long v = strtol(port.c_str(), nullptr, 10);
    return v <= 65535 && (v > 0 || port0);
}

int cv_parse_config(const char *text, std::string *address, std::string *rsa_file, nodeid_t *nodeid)
{
    address->clear();
    rsa_file->clear();
    if (nodeid != nullptr)
        *nodeid = 0;
    if (text == nullptr)
        return -1;
    std::string all = text;
    size_t comma = all.find(',');
    std::string addr = trim(all.substr(0, comma));
    std::string options = comma == std::string::npos ? "" : all.substr(comma + 1);
    std::string host, port;
    size_t rest;
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos)
            return 0;
        host = addr.substr(1, close - 1);
        rest = close + 1;
    } else {
        rest = addr.find(':');
        host = addr.substr(0, rest);
    }
    if (host.empty() || rest == std::string::npos || rest >= addr.size() || addr[rest] != ':')
        return 0;
    port = addr.substr(rest + 1);
    if (port.empty())
        return 0;
    for (char c : port)
        if (!port_char(c))
            return 0;
    // The bracket form keeps its brackets in the URL, as nng wants IPv6 hosts.
    std::string a = (addr[0] == '[' ? "[" + host + "]" : host) + ":" + port;
    // Only what is plainly tcp://host:port reaches nng, whose URL parser is not made for
    // anything else.
    if (!cv_url_valid("tcp://" + a, true)) {
        xlog(XLOG_WARNING, "%s: `%s' is not a host and a port\n", __func__, addr.c_str());
        return 0;
    }
    *address = a;
    size_t pos = 0;
    while (pos <= options.size() && !options.empty()) {
        size_t next = options.find(',', pos);
        std::string opt = trim(options.substr(pos, next == std::string::npos ? next : next - pos));
        if (!opt.empty()) {
            size_t eq = opt.find('=');
            std::string key = opt.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
            if (key == "rsa") {
                *rsa_file = value;
            } else if (key == "nodeid" && nodeid != nullptr) {
                char *end = nullptr;
                long id = strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || id < 1 || id > 8999)
                    xlog(XLOG_WARNING, "%s: node id `%s' in `%s' is not 1 to 8999\n", __func__,
                         value.c_str(), text);
                else
                    *nodeid = (nodeid_t)id;
            } else {
                xlog(XLOG_WARNING, "%s: not supported option name `%s' in `%s'\n", __func__,
                     key.c_str(), text);
            }
        }
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return 0;
}

static std::string config_path(const std::string &file)
{
    if (file.empty() || file[0] == '/' || zovdir == nullptr)
        return file;
    return std::string(zovdir) + "/" + file;
}

// ---- addresses ----------------------------------------------------------------------------

// The numeric text of an address; a v4 address mapped into v6 is written as v4, so that a
// dual-stack listener sees a peer as its configuration names it.
static std::string sockaddr_text(const struct sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr *a = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a))
            inet_ntop(AF_INET, &a->s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, a, buf, sizeof buf);
    }
    return buf;
}

static std::string nng_addr_text(const nng_sockaddr &sa)
{
    if (sa.s_family == NNG_AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        memcpy(&in.sin_addr, &sa.s_in.sa_addr, 4);
        return sockaddr_text(reinterpret_cast<const sockaddr *>(&in));
    }
    if (sa.s_family == NNG_AF_INET6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        memcpy(&in6.sin6_addr, sa.s_in6.sa_addr, 16);
        return sockaddr_text(reinterpret_cast<const sockaddr *>(&in6));
    }
    return "";
}

static std::string url_host(const std::string &url)
{
    std::string a = url.compare(0, 6, "tcp://") == 0 ? url.substr(6) : url;
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        return close == std::string::npos ? "" : a.substr(1, close - 1);
    }
    return a.substr(0, a.rfind(':'));
}

std::vector<std::string> cv_url_addrs(const std::string &url, bool resolve)
{
    std::vector<std::string> out;
    std::string host = url_host(url);
    if (host.empty())
        return out;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = resolve ? 0 : AI_NUMERICHOST;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return out;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        std::string t = sockaddr_text(ai->ai_addr);
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end())
            out.push_back(t);
    }
    freeaddrinfo(res);
    return out;
}

static bool is_loopback_text(const std::string &a)
{
    return a.compare(0, 4, "127.") == 0 || a == "::1";
}

// A text from the wire fit for a log line: bytes outside printable ASCII become '?', and
// it is cut at 100 bytes.
static std::string printable(const std::string &s)
{
    std::string out = s.substr(0, 100);
    for (char &c : out)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7e)
            c = '?';
    return out;
}

// ---- what peers send wrong ----------------------------------------------------------------

void cv_note_problem(corvane_t *gn, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    xlog(XLOG_DEBUG, "%s", text);
    if (gn->problems++ == 0)
        gn->problem = text;
}

// Whether a warning about who is due now (once per CV_COMPLAINT_SECONDS); else the problem
// is counted into the next one. The table is bounded: when full it starts afresh, which
// costs at most one more warning per address.
static bool complaint_due(std::map<std::string, cv_complaint_t> *table, const std::string &who,
                          unsigned long n, time_t now, cv_complaint_t *report)
{
    if (table->size() >= CV_COMPLAINT_ADDRESSES && table->find(who) == table->end())
        table->clear();
    cv_complaint_t &c = (*table)[who];
    if (c.warned != 0 && now - c.warned < CV_COMPLAINT_SECONDS) {
        c.held += n;
        return false;
    }
    *report = c;
    c = cv_complaint_t{};
    c.warned = now;
    return true;
}

// Warns about the problems of the message just handled, from the address from: at most
// once per address and CV_COMPLAINT_SECONDS, so that a peer sending a million bad fields
// writes a line a minute, not a million. REQUIRES: the node lock.
static void complain(corvane_t *gn, const char *from)
{
    if (gn->problems == 0)
        return;
    struct timeval now;
    cv_clock(&now);
    std::string who = from != nullptr && *from != '\0' ? from : "unknown";
    cv_complaint_t before;
    if (complaint_due(&gn->complaints, who, gn->problems, now.tv_sec, &before)) {
        std::string text = gn->problem;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        xlog(XLOG_WARNING,
             "%s: from %s: %s (%lu problems in this message, %lu more since the last warning)\n",
             __func__, who.c_str(), text.c_str(), gn->problems, before.held);
    }
    gn->problem.clear();
    gn->problems = 0;
}

// ---- connections from peers only ----------------------------------------------------------

// Whether a connection from the numeric address addr is taken: it is a peer's.
static bool address_allowed(corvane_t *gn, const std::string &addr)
{
    pthread_mutex_lock(&gn->addr_lock);
    bool ok = !addr.empty() &&
              std::find(gn->allowed.begin(), gn->allowed.end(), addr) != gn->allowed.end();
    pthread_mutex_unlock(&gn->addr_lock);
    return ok;
}

// The addresses connections are taken from: every peer's. REQUIRES: the node lock.
static void allowed_update(corvane_t *gn)
{
    std::vector<std::string> all;
    for (cv_peer_t *p : gn->peers)
        for (const std::string &a : p->addrs)
            if (std::find(all.begin(), all.end(), a) == all.end())
                all.push_back(a);
    pthread_mutex_lock(&gn->addr_lock);
    gn->allowed.swap(all);
    pthread_mutex_unlock(&gn->addr_lock);
}

// Called by nng for every new connection to the pull socket, before any message of it is
// read: one from an address that is no peer's is closed at once, so that strangers cost
// neither the memory of a message nor a descriptor for longer than their handshake.
static void pipe_cb(nng_pipe pipe, nng_pipe_ev, void *arg)
{
    corvane_t *gn = static_cast<corvane_t *>(arg);
    std::string from;
    nng_sockaddr sa;
    if (nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &sa) == 0)
        from = nng_addr_text(sa);
    if (address_allowed(gn, from))
        return;
    nng_pipe_close(pipe);
    struct timeval now;
    cv_clock(&now);
    pthread_mutex_lock(&gn->addr_lock);
    cv_complaint_t &c = gn->strangers;
    bool due = c.warned == 0 || now.tv_sec - c.warned >= CV_COMPLAINT_SECONDS;
    unsigned long held = c.held;
    if (due) {
        c.warned = now.tv_sec;
        c.held = 0;
    } else {
        c.held++;
    }
    pthread_mutex_unlock(&gn->addr_lock);
    if (due)
        xlog(XLOG_WARNING, "%s: closed a connection from %s, which is no peer's address (%lu more "
             "since the last warning)\n",
             __func__, from.empty() ? "an unknown address" : from.c_str(), held);
}

// ---- peers --------------------------------------------------------------------------------

static void peer_free(cv_peer_t *peer)
{
    if (peer == nullptr)
        return;
    nng_close(peer->socket);
    pthread_mutex_destroy(&peer->state_lock);
    cv_peer_info_free(&peer->url_info);
    delete peer;
}

// A new peer record in state PROSPECT dialling url; NULL on failure (logged). addrs: the
// numeric addresses of its host (numeric hosts are taken from the URL when empty).
static cv_peer_t *peer_create(corvane_t *gn, const std::string &url, nodeid_t nodeid,
                              std::vector<std::string> addrs = {})
{
    if (!cv_url_valid(url)) {
        xlog(XLOG_WARNING, "%s: refusing to dial `%s'\n", __func__, printable(url).c_str());
        return nullptr;
    }
    if (nodeid != 0)
        xlog(XLOG_DEBUG, "%s: creating peer %d connecting to %s\n", __func__, (int)nodeid,
             url.c_str());
    else
        xlog(XLOG_DEBUG, "%s: creating peer connecting to %s\n", __func__, url.c_str());
    cv_peer_t *peer = new cv_peer_t();
    peer->gn = gn;
    peer->url_info.url = url;
    peer->url_info.nodeid = nodeid;
    peer->addrs = addrs.empty() ? cv_url_addrs(url, false) : std::move(addrs);
    pthread_mutex_init(&peer->state_lock, nullptr);
    if (cv_new_aes_key(&peer->url_info) != 0) {
        xlog(XLOG_WARNING, "%s: no random bytes for the AES key\n", __func__);
        peer_free(peer);
        return nullptr;
    }
    int rv = nng_push0_open(&peer->socket);
    if (rv != 0) {
        xlog(XLOG_WARNING, "%s: func %s returned %d\n", __func__, "nng_push0_open", rv);
        delete peer;
        return nullptr;
    }
    nng_dialer dialer;
    rv = nng_dialer_create(&dialer, peer->socket, url.c_str());
    // Leave from the listening address when the peer is reached the same way (loopback or
    // not): a peer that checks where its traffic comes from knows this node by it.
    if (rv == 0 && gn->have_source && !peer->addrs.empty() &&
        is_loopback_text(peer->addrs[0]) == is_loopback_text(nng_addr_text(gn->source)) &&
        (peer->addrs[0].find(':') != std::string::npos) == (gn->source.s_family == NNG_AF_INET6))
        nng_dialer_set_addr(dialer, NNG_OPT_LOCADDR, &gn->source);
    if (rv == 0)
        rv = nng_dialer_start(dialer, NNG_FLAG_NONBLOCK);
    if (rv != 0) {
        xlog(XLOG_WARNING, "%s: func %s returned %d\n", __func__, "nng_dial", rv);
        peer_free(peer);
        return nullptr;
    }
    return peer;
}

static cv_peer_t *peer_find(corvane_t *gn, const std::string &url)
{
    for (cv_peer_t *p : gn->peers)
        if (p->url_info.url == url)
            return p;
    return nullptr;
}

static void peer_set_state(cv_peer_t *peer, cv_peer_state_t state)
{
    pthread_mutex_lock(&peer->state_lock);
    peer->state = state;
    pthread_mutex_unlock(&peer->state_lock);
}

static double tv_diff(const struct timeval &a, const struct timeval &b)
{
    return (double)(a.tv_sec - b.tv_sec) + (double)(a.tv_usec - b.tv_usec) / 1e6;
}

static bool tv_set(const struct timeval &tv)
{
    return tv.tv_sec != 0 || tv.tv_usec != 0;
}

// The peer sent data: its ME field or a key digest of its own.
static void peer_got_data(cv_peer_t *peer)
{
    xlog(XLOG_DEBUG2, "%s: got data from peer on url %s in state %d\n", __func__,
         peer->url_info.url.c_str(), (int)peer->state);
    cv_peer_state_t next = peer->state == CV_PEER_STATE_CONTACTED || peer->state == CV_PEER_STATE_ACTIVE
                               ? CV_PEER_STATE_ACTIVE
                               : CV_PEER_STATE_GREET_BACK;
    peer_set_state(peer, next);
    cv_clock(&peer->last_received);
}

// What a configured peer says of itself in a record that counts: its node id and keys
// come from the configuration, so only the no-key flag of a peer without a key is taken.
static void note_record(cv_peer_t *peer, const cv_node_record_t &rec)
{
    cv_peer_info_t *info = &peer->url_info;
    if (rec.nodeid != 0 && rec.nodeid != info->nodeid)
        xlog(XLOG_DEBUG, "%s: peer at %s calls itself node %d, configured as node %d\n", __func__,
             info->url.c_str(), (int)rec.nodeid, (int)info->nodeid);
    if (rec.no_rsa_key && !info->key_from_config && (info->flags & CV_FLAG_PEER_HAS_NO_KEY) == 0) {
        info->flags |= CV_FLAG_PEER_HAS_NO_KEY;
        xlog(XLOG_FAC_CORVANE | XLOG_DEBUG2, "%s: peer at %s has no rsa key\n", __func__,
             info->url.c_str());
    }
}

// ---- receiving --------------------------------------------------------------------------

// The parse state of one message level.
struct cv_parse_t {
    corvane_t *gn = nullptr;
    cv_peer_t *sender = nullptr;
    const char *from = nullptr; // the connection's far end, NULL when unknown
    int op = 0;
    bool inner = false;       // this level was decrypted and authenticated under the sender's key
    bool key_matched = false; // the sender named its incoming key in this message
    bool offer_ok = false;    // a key offer of the sender's was taken from this message
    uint8_t iv[16] = {};
    std::string me_value;   // the last ME field's value
    std::string offer_info; // the last key offer's details
    std::string offer_sig;  // the last key offer signature
};

static bool peer_at_address(const cv_peer_t *peer, const char *from)
{
    return from != nullptr && *from != '\0' &&
           std::find(peer->addrs.begin(), peer->addrs.end(), from) != peer->addrs.end();
}

// Whether key and state operations of the sender count at this point of the message: for a
// peer with a configured key, only inside data under the key it offered with its signature
// or in a message whose signed offer was taken; for one without, from its own address. An
// ME field proves nothing: anyone writes it.
static bool sender_authenticated(const cv_parse_t *ctx)
{
    const cv_peer_t *s = ctx->sender;
    if (s == nullptr)
        return false;
    if (s->url_info.key_from_config)
        return ctx->inner || ctx->offer_ok;
    return peer_at_address(s, ctx->from);
}

// Whether the sender's shares are taken: a peer with a key only inside data under the key
// it offered with its signature, one without from its own address.
static bool sender_proven(const cv_parse_t *ctx)
{
    const cv_peer_t *s = ctx->sender;
    if (s == nullptr || (s->url_info.flags & CV_FLAG_TRUSTED) == 0)
        return false;
    if (s->url_info.key_from_config)
        return ctx->inner && s->url_info.key_in_signed;
    return peer_at_address(s, ctx->from);
}

static void handle_me(cv_parse_t *ctx, const cv_fieldref_t &f)
{
    corvane_t *gn = ctx->gn;
    cv_node_record_t rec;
    cv_node_record_parse(f.value, f.len, &rec);
    xlog(XLOG_DEBUG2, "%s: look for peer `%s'\n", __func__, printable(rec.url).c_str());
    if (rec.malformed)
        cv_note_problem(gn, "%s: node record naming `%s' ends inside a field\n", __func__,
                        printable(rec.url).c_str());
    ctx->me_value.assign(reinterpret_cast<const char *>(f.value), f.len);
    // A signed offer speaks for the record it was made under, not for a later one.
    ctx->offer_ok = false;
    ctx->sender = nullptr;
    if (rec.url.empty() || rec.url == gn->url_info.url)
        return;
    cv_peer_t *peer = peer_find(gn, rec.url);
    if (peer == nullptr) {
        // Only configured nodes are talked to: a stranger is neither recorded nor dialled,
        // and gets nothing.
        xlog(XLOG_DEBUG, "%s: ignoring message naming unconfigured node at `%s' from %s\n", __func__,
             printable(rec.url).c_str(), ctx->from != nullptr ? ctx->from : "unknown");
        return;
    }
    if (peer->url_info.key_from_config) {
        // Its signed offer and the data under its key speak for it, not this record.
        ctx->sender = peer;
        return;
    }
    if (!peer_at_address(peer, ctx->from)) {
        cv_note_problem(gn, "%s: message naming peer at %s comes from %s, not from its address; "
                        "ignored\n",
                        __func__, rec.url.c_str(), ctx->from != nullptr ? ctx->from : "unknown");
        return;
    }
    peer_got_data(peer);
    note_record(peer, rec);
    ctx->sender = peer;
}

// Peers, their node ids and their keys come from the configuration alone: a peer list
// names nodes, it neither makes them trusted, gives them keys nor has them dialled.
static void handle_peer(cv_parse_t *, const cv_fieldref_t &f)
{
    xlog(XLOG_DEBUG2, "%s: the cluster has a peer on `%s' (field_len %ld)\n", __func__,
         printable(std::string(reinterpret_cast<const char *>(f.value),
                               strnlen(reinterpret_cast<const char *>(f.value), f.len)))
             .c_str(),
         (long)f.len);
}

// Returns false when parsing of the message must stop.
static bool parse_fields(cv_parse_t *ctx, const uint8_t *buf, size_t len);

static uint64_t tv_us(const struct timeval &tv)
{
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

// Why a key offer from s is refused, or NULL when it is taken; oi gets its details.
static const char *offer_refusal(const cv_parse_t *ctx, cv_peer_t *s, const std::string &key,
                                 cv_offer_info_t *oi)
{
    const corvane_t *gn = ctx->gn;
    if (!cv_offer_info_parse(reinterpret_cast<const uint8_t *>(ctx->offer_info.data()),
                             ctx->offer_info.size(), oi))
        return "it names no recipient and time";
    if (oi->recipient_url != gn->url_info.url ||
        (oi->recipient_nodeid != 0 && oi->recipient_nodeid != gn->url_info.nodeid))
        return "it was made for another node";
    if (s->url_info.key_from_config &&
        !cv_verify_offer(&s->url_info, ctx->op, ctx->me_value, ctx->offer_info, key, ctx->offer_sig))
        return "it is not signed with the peer's key";
    struct timeval now;
    cv_clock(&now);
    int64_t skew = (int64_t)(oi->made_us - tv_us(now));
    if (skew > (int64_t)CV_MAX_SKEW_SECONDS * 1000000 ||
        skew < -(int64_t)CV_MAX_SKEW_SECONDS * 1000000)
        return "its time is too far from this node's clock";
    if (oi->made_us <= s->url_info.last_offer_us)
        return "it is not later than the last offer taken (a replay)";
    return nullptr;
}

static bool handle_aes_key(cv_parse_t *ctx, const cv_fieldref_t &f)
{
    cv_peer_t *s = ctx->sender;
    if (s == nullptr) {
        xlog(XLOG_DEBUG2, "%s: got aes key from an unknown peer\n", __func__);
        return true;
    }
    cv_peer_info_t &si = s->url_info;
    bool keyed = si.key_from_config;
    std::string offered(reinterpret_cast<const char *>(f.value), f.len);
    cv_offer_info_t oi;
    // The own public key is no secret: with the peer's key configured, only an offer that
    // the peer signed, for this node, and not seen before may replace the key its traffic
    // is read with.
    if (const char *why = offer_refusal(ctx, s, offered, &oi)) {
        cv_note_problem(ctx->gn, "%s: key offer naming peer at %s refused: %s\n", __func__,
                        si.url.c_str(), why);
        return false;
    }
    si.last_offer_us = oi.made_us;
    ctx->offer_ok = true;
    std::string plain;
    if (cv_rsa_decrypt(&ctx->gn->url_info, f.value, f.len, &plain) != 0) {
        cv_note_problem(ctx->gn, "%s: the key offered by peer at %s does not decrypt\n",
                        __func__, si.url.c_str());
        si.flags |= CV_FLAG_INVALID_KEY;
        return false;
    }
    if (plain.size() < 16) {
        cv_note_problem(ctx->gn, "%s: only got %d with keys, expected %d\n", __func__,
                        (int)plain.size(), 16);
    } else {
        // Another key: its messages are numbered afresh. The same key offered again keeps
        // the count, so that its old messages stay refused.
        if (!si.have_key_in || CRYPTO_memcmp(si.aes_key_bytes_in, plain.data(), 16) != 0)
            si.last_seq_in = 0;
        memcpy(si.aes_key_bytes_in, plain.data(), 16);
        cv_sha256(si.aes_key_bytes_in, 16, si.aes_digest_in);
        si.have_key_in = true;
        si.key_in_signed = keyed;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    si.flags &= ~CV_FLAG_INVALID_KEY;
    si.flags |= CV_FLAG_KEY_TO_CONFIRM;
    if ((oi.flags & CV_OFFER_REQUEST_KEY) != 0) {
        xlog(XLOG_DEBUG2, "%s: must send a new AES key\n", __func__);
        si.flags &= ~(CV_FLAG_KEY_SENT | CV_FLAG_KEY_CONFIRMED);
    }
    if (keyed) {
        // The signed record is the peer's own word, and says that it is there.
        peer_got_data(s);
        cv_node_record_t rec;
        cv_node_record_parse(reinterpret_cast<const uint8_t *>(ctx->me_value.data()),
                             ctx->me_value.size(), &rec);
        note_record(s, rec);
    }
    const uint8_t *d = si.aes_digest_in;
    xlog(XLOG_DEBUG2, "%s: peer at %s now has flags 0x%02x\n", __func__, si.url.c_str(), si.flags);
    xlog(XLOG_FAC_CORVANE | XLOG_INFO,
         "Peer at %s will use an AES key with digest %02x%02x%02x%02x... when sending traffic "
         "to us.\n",
         si.url.c_str(), d[0], d[1], d[2], d[3]);
    return true;
}

// Takes the number that opens decrypted content: true, with the number noted and *pos past
// it, when it is later than the last message taken from s under this key and made within
// CV_MAX_SKEW_SECONDS of this node's clock; else false (noted).
static bool take_sequence(cv_parse_t *ctx, cv_peer_t *s, const std::string &content, size_t *pos)
{
    cv_peer_info_t &si = s->url_info;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(content.data());
    *pos = 0;
    cv_fieldref_t f;
    if (cv_field_next(b, content.size(), pos, &f) <= 0 || f.number != CV_FIELD_SEQUENCE ||
        f.len != 8) {
        cv_note_problem(ctx->gn, "%s: encrypted data of peer at %s is not numbered\n", __func__,
                        si.url.c_str());
        return false;
    }
    uint64_t seq;
    memcpy(&seq, f.value, 8);
    struct timeval now;
    cv_clock(&now);
    int64_t skew = (int64_t)(seq - tv_us(now));
    if (seq <= si.last_seq_in) {
        cv_note_problem(ctx->gn, "%s: encrypted message %llu of peer at %s is not later than %llu "
                        "(a replay)\n",
                        __func__, (unsigned long long)seq, si.url.c_str(),
                        (unsigned long long)si.last_seq_in);
        return false;
    }
    if (skew > (int64_t)CV_MAX_SKEW_SECONDS * 1000000 ||
        skew < -(int64_t)CV_MAX_SKEW_SECONDS * 1000000) {
        cv_note_problem(ctx->gn, "%s: encrypted message of peer at %s is stamped too far from "
                        "this node's clock\n",
                        __func__, si.url.c_str());
        return false;
    }
    si.last_seq_in = seq;
    return true;
}

static void handle_encrypted(cv_parse_t *ctx, const cv_fieldref_t &f)
{
    cv_peer_t *s = ctx->sender;
    if (s == nullptr) {
        xlog(XLOG_DEBUG2, "%s: encrypted data from unknown sender\n", __func__);
        return;
    }
    if (!ctx->key_matched) {
        xlog(XLOG_DEBUG2, "%s: encrypted data from known sender, but with unknown key\n",
             __func__);
        return;
    }
    std::string decrypted, content;
    if (cv_aes_gcm(s->url_info.aes_key_bytes_in, ctx->iv, f.value, f.len, 0, &decrypted) != 0) {
        cv_note_problem(ctx->gn, "%s: encrypted data naming peer at %s fails its check; ignored\n",
                        __func__, s->url_info.url.c_str());
        return;
    }
    if (!cv_plain_content(decrypted, f.len, &content)) {
        cv_note_problem(ctx->gn, "%s: encrypted data of peer at %s cannot hold its length\n",
                        __func__, s->url_info.url.c_str());
    } else if (size_t pos; take_sequence(ctx, s, content, &pos)) {
        // Only a message not seen before says that the peer is there: a frame of a node
        // that has stopped, sent again by someone who saw it, does not.
        peer_got_data(s);
        cv_parse_t inner;
        inner.gn = ctx->gn;
        inner.sender = s;
        inner.from = ctx->from;
        inner.op = ctx->op;
        inner.inner = true;
        parse_fields(&inner, reinterpret_cast<const uint8_t *>(content.data()) + pos,
                     content.size() - pos);
    }
    OPENSSL_cleanse(content.data(), content.size());
    OPENSSL_cleanse(decrypted.data(), decrypted.size());
}

static bool parse_fields(cv_parse_t *ctx, const uint8_t *buf, size_t len)
{
    corvane_t *gn = ctx->gn;
    xlog(XLOG_DEBUG, "%s: enter with %ld bytes of data\n", __func__, (long)len);
    size_t pos = 0;
    cv_fieldref_t f;
    int r;
    while ((r = cv_field_next(buf, len, &pos, &f)) > 0) {
        cv_peer_t *s = ctx->sender;
        // Encrypted data carries shares, peer lists and key requests; whatever else stands
        // in it is not the key owner's to say (an ME there would name another sender).
        if (ctx->inner && f.number != CV_FIELD_PEER && f.number != CV_FIELD_CREDIT &&
            f.number != CV_FIELD_EMPTY && f.number != CV_FIELD_REQUEST_NEW_AES_KEY) {
            xlog(XLOG_DEBUG2, "%s: ignoring field %d (`%s') in encrypted data\n", __func__,
                 f.number, cv_field_name(f.number));
            continue;
        }
        bool keyed = s != nullptr && s->url_info.key_from_config;
        switch (f.number) {
        case CV_FIELD_ME:
            handle_me(ctx, f);
            break;
        case CV_FIELD_PEER:
            handle_peer(ctx, f);
            break;
        case CV_FIELD_RSA_KEY:
        case CV_FIELD_I_HAVE_NO_RSA_KEY:
        case CV_FIELD_EMPTY:
            break;
        case CV_FIELD_KEY_OFFER_INFO:
            ctx->offer_info.assign(reinterpret_cast<const char *>(f.value), f.len);
            break;
        case CV_FIELD_AES_KEY_SIGNATURE:
            ctx->offer_sig.assign(reinterpret_cast<const char *>(f.value), f.len);
            break;
        case CV_FIELD_AES_KEY:
            if (!handle_aes_key(ctx, f))
                return false;
            break;
        case CV_FIELD_REQUEST_NEW_AES_KEY:
            if (s == nullptr)
                break;
            // Else anyone could have a keyed peer's link start over, again and again.
            if (!sender_authenticated(ctx)) {
                xlog(XLOG_DEBUG, "%s: ignoring key request naming peer at %s, not authenticated\n",
                     __func__, s->url_info.url.c_str());
                break;
            }
            xlog(XLOG_DEBUG2, "%s: must send a new AES key\n", __func__);
            s->url_info.flags &= ~(CV_FLAG_KEY_SENT | CV_FLAG_KEY_CONFIRMED);
            break;
        case CV_FIELD_SENDER_AES_DIGEST:
            if (s == nullptr)
                break;
            if (f.len != 32) {
                xlog(XLOG_DEBUG2, "%s: aes digest has invalid length %ld\n", __func__, (long)f.len);
            } else if (s->url_info.have_key_in && memcmp(s->url_info.aes_digest_in, f.value, 32) == 0) {
                xlog(XLOG_DEBUG2, "%s: aes digest matched peer at url %s, incoming key\n", __func__,
                     s->url_info.url.c_str());
                ctx->key_matched = true;
                break;
            }
            // Only the key the sender itself offered reads its data. A peer with a key asks
            // for it on its own account (it knows when it has none); a digest anyone can
            // write does not make it ask.
            xlog(XLOG_DEBUG2, "%s: aes digest did not match the key of peer at %s\n", __func__,
                 s->url_info.url.c_str());
            if (!keyed)
                s->url_info.flags |= CV_FLAG_REQUEST_KEY;
            return false;
        case CV_FIELD_RECIPIENT_AES_DIGEST: {
            if (s == nullptr)
                break;
            if (f.len != 32 || memcmp(s->url_info.aes_digest_out, f.value, 32) != 0) {
                // A peer with a key is offered the key again when its confirmation is late,
                // not because someone wrote a wrong digest under its name.
                if (!keyed)
                    s->url_info.flags &= ~(CV_FLAG_KEY_SENT | CV_FLAG_KEY_CONFIRMED);
                return false;
            }
            // Only the holder of the peer's private key (or who saw this node's traffic)
            // knows the digest of the key this node offered it. So a confirmation counts as
            // word from the peer only once per offer: sent again by someone who saw it, it
            // would keep a node that has stopped looking alive.
            if ((s->url_info.flags & CV_FLAG_KEY_CONFIRMED) != 0)
                break;
            const uint8_t *d = s->url_info.aes_digest_out;
            xlog(XLOG_FAC_CORVANE | XLOG_INFO,
                 "Peer at %s confirmed our AES key with digest %02x%02x%02x%02x... to be used "
                 "for traffic to them.\n",
                 s->url_info.url.c_str(), d[0], d[1], d[2], d[3]);
            s->url_info.flags |= CV_FLAG_KEY_CONFIRMED;
            peer_got_data(s);
            break;
        }
        case CV_FIELD_AES_INIT_VECTOR:
            if (f.len == 16)
                memcpy(ctx->iv, f.value, 16);
            break;
        case CV_FIELD_ENCRYPTED_DATA:
            handle_encrypted(ctx, f);
            break;
        case CV_FIELD_CREDIT:
            if (s == nullptr)
                break;
            // A balance is money: only a configured node that proved who it is may move it.
            if (!sender_proven(ctx)) {
                xlog(XLOG_DEBUG, "%s: ignoring credit from %s, not proven\n", __func__,
                     s->url_info.url.c_str());
                break;
            }
            cv_handle_field_credit(gn, s, f.value, f.len);
            break;
        default:
            xlog(XLOG_DEBUG2, "%s: ignoring field %d (`%s') with length %ld\n", __func__, f.number,
                 cv_field_name(f.number), (long)f.len);
            break;
        }
    }
    if (r < 0)
        cv_note_problem(gn, "%s: a field runs past the end of the %s\n", __func__,
                        ctx->inner ? "encrypted data" : "message");
    return true;
}

// Calls the counter callback for the shares gathered while a message was handled.
// REQUIRES: no lock of the link held.
static void run_callbacks(corvane_t *gn, cv_counter_cb_t cb, std::vector<cv_pending_cb_t> &todo)
{
    for (const cv_pending_cb_t &c : todo) {
        cv_counter_value_t v{c.name.c_str(), c.nodeid, c.flags, c.p, c.n};
        if (cb != nullptr)
            cb(gn, &v);
    }
}

void cv_handle_message(corvane_t *gn, const uint8_t *data, size_t len, const char *from)
{
    if (len == 0)
        return;
    pthread_mutex_lock(&gn->state_lock);
    if (gn->state == CV_STATE_EXIT) {
        pthread_mutex_unlock(&gn->state_lock);
        return;
    }
    int op = data[0];
    xlog(XLOG_DEBUG2, "%s: got %ld bytes with protocol op %d\n", __func__, (long)len, op);
    gn->problem.clear();
    gn->problems = 0;
    if (op > CV_OP_INVALID_KEY) {
        cv_note_problem(gn, "%s: got unsupported protocol op %d\n", __func__, op);
        complain(gn, from);
        pthread_mutex_unlock(&gn->state_lock);
        return;
    }
    cv_parse_t ctx;
    ctx.gn = gn;
    ctx.from = from;
    ctx.op = op;
    parse_fields(&ctx, data + 1, len - 1);
    if (op == CV_OP_INVALID_KEY) {
        // A keyed peer ends its link only with an offer it signed for this message.
        if (ctx.sender == nullptr) {
            cv_note_problem(gn, "%s: got 'invalid key' from an unknown sender\n", __func__);
        } else if (!sender_authenticated(&ctx)) {
            cv_note_problem(gn, "%s: 'invalid key' naming peer at %s is not authenticated; "
                            "ignored\n",
                            __func__, ctx.sender->url_info.url.c_str());
        } else {
            xlog(XLOG_WARNING, "%s: got 'invalid key' from sender at %p with url `%s'\n",
                 __func__, (void *)ctx.sender, ctx.sender->url_info.url.c_str());
            // Not for good: the peer's next message greets it back, and the key is offered
            // again, so that a forged op cannot cut the link.
            ctx.sender->url_info.flags &= ~(CV_FLAG_KEY_SENT | CV_FLAG_KEY_CONFIRMED);
            peer_set_state(ctx.sender, CV_PEER_STATE_TERMINATED);
        }
    }
    complain(gn, from);
    std::vector<cv_pending_cb_t> todo;
    todo.swap(gn->pending_cb);
    cv_counter_cb_t cb = gn->counter_cb;
    pthread_mutex_unlock(&gn->state_lock);
    run_callbacks(gn, cb, todo);
}

static void read_cb(void *arg)
{
    corvane_t *gn = static_cast<corvane_t *>(arg);
    int rv = nng_aio_result(gn->read_aio);
    if (rv != 0) {
        xlog(XLOG_DEBUG2, "%s: read_aio failed with status %d\n", __func__, rv);
        if (rv == NNG_ECLOSED || rv == NNG_ECANCELED)
            return;
        pthread_mutex_lock(&gn->state_lock);
        if (gn->state != CV_STATE_EXIT)
            nng_recv_aio(gn->socket, gn->read_aio);
        pthread_mutex_unlock(&gn->state_lock);
        return;
    }
    nng_msg *msg = nng_aio_get_msg(gn->read_aio);
    if (msg == nullptr) {
        xlog(XLOG_DEBUG2, "%s: got no msg\n", __func__);
    } else {
        // Where the connection comes from, as the kernel saw it: a trusted peer without a
        // key is heard only from its own address.
        std::string from;
        nng_sockaddr sa;
        if (nng_pipe_get_addr(nng_msg_get_pipe(msg), NNG_OPT_REMADDR, &sa) == 0)
            from = nng_addr_text(sa);
        cv_handle_message(gn, static_cast<const uint8_t *>(nng_msg_body(msg)), nng_msg_len(msg),
                          from.c_str());
        nng_msg_free(msg);
    }
    pthread_mutex_lock(&gn->state_lock);
    if (gn->state == CV_STATE_EXIT)
        xlog(XLOG_DEBUG2, "%s: returning, we are shutting down\n", __func__);
    else
        nng_recv_aio(gn->socket, gn->read_aio);
    pthread_mutex_unlock(&gn->state_lock);
}

// ---- sending ------------------------------------------------------------------------------

static int peer_sendmsg(cv_peer_t *peer, const std::string &data)
{
    cv_clock(&peer->last_sent);
    nng_msg *msg = nullptr;
    int rv = nng_msg_alloc(&msg, 0);
    if (rv == 0)
        rv = nng_msg_append(msg, data.data(), data.size());
    if (rv == 0)
        rv = nng_sendmsg(peer->socket, msg, NNG_FLAG_NONBLOCK);
    if (rv != 0 && msg != nullptr)
        nng_msg_free(msg);
    xlog(XLOG_DEBUG2, "%s: sending %ld bytes of data to %s returned %d\n", __func__,
         (long)data.size(), peer->url_info.url.c_str(), rv);
    return rv;
}

static void add_me(corvane_t *gn, cv_peer_t *peer, std::string *msg, bool with_key)
{
    if ((peer->url_info.flags & CV_FLAG_PEER_HAS_NO_KEY) != 0)
        with_key = false;
    cv_peer_add_peer_info(msg, CV_FIELD_ME, &gn->url_info, with_key, true);
}

static void add_peers(corvane_t *gn, cv_peer_t *peer, std::string *msg)
{
    if ((peer->url_info.flags & CV_FLAG_PEER_LIST_SENT) != 0)
        return;
    // Only trusted nodes are passed on: a stranger that greeted this node must not be
    // vouched for to the rest of the cluster.
    for (cv_peer_t *p : gn->peers) {
        if (p == peer || (p->url_info.flags & CV_FLAG_TRUSTED) == 0)
            continue;
        if (p->state != CV_PEER_STATE_GREET_BACK && p->state != CV_PEER_STATE_ACTIVE)
            continue;
        // Within the budget, as every receiver refuses a message over its limit; the list
        // only names nodes, and the rest of it is not missed.
        std::string field;
        cv_peer_add_peer_info(&field, CV_FIELD_PEER, &p->url_info, true, false);
        if (msg->size() + field.size() > CV_MESSAGE_BUDGET)
            break;
        *msg += field;
    }
    peer->url_info.flags |= CV_FLAG_PEER_LIST_SENT;
}

// The ping rule: an ME-only message when a second has passed since the last send, none
// when nothing is due or the peer fell silent (then paused).
static bool peer_ping(corvane_t *gn, cv_peer_t *peer, const struct timeval &now, bool with_key,
                      std::string *msg)
{
    double s = tv_diff(now, peer->last_sent);
    xlog(XLOG_DEBUG2, "%s: last_sent diff %.6f\n", __func__, s);
    if (tv_set(peer->last_received)) {
        double silent = tv_diff(now, peer->last_received);
        xlog(XLOG_DEBUG2, "%s: time since last message from node %d: %.6f\n", __func__,
             (int)peer->url_info.nodeid, silent);
        if ((long)silent > CV_SILENCE_SECONDS) {
            xlog(XLOG_FAC_CORVANE | XLOG_INFO,
                 "No data from node %d at %s for %ld seconds, will pause outgoing traffic to "
                 "it.\n",
                 (int)peer->url_info.nodeid, peer->url_info.url.c_str(), (long)silent);
            peer_set_state(peer, CV_PEER_STATE_VELQUIN);
            return false;
        }
    }
    if ((long)s == 0)
        return false;
    msg->clear();
    add_me(gn, peer, msg, with_key);
    return true;
}

// Keys come from the configuration only: a peer with one is written to encrypted and never
// in clear, one without in clear.
static bool encrypts_to(corvane_t *, cv_peer_t *peer)
{
    const cv_peer_info_t &i = peer->url_info;
    bool enc = i.key_from_config && i.rsa_ctx_out != nullptr;
    xlog(XLOG_DEBUG2, "%s: check peer on %s - trusted? %s - encrypt? %s\n", __func__,
         i.url.c_str(), (i.flags & CV_FLAG_TRUSTED) ? "yes" : "no", enc ? "yes" : "no");
    return enc;
}

// Whether shares and the peer list may go to the peer: to one with a key only encrypted
// (only the holder of its private key reads them), to one without only once it has been
// heard from its own address.
static bool peer_may_share(const cv_peer_t *peer, bool enc)
{
    if ((peer->url_info.flags & CV_FLAG_TRUSTED) == 0)
        return false;
    return peer->url_info.key_from_config ? enc : tv_set(peer->last_received);
}

// This node lacks the key the peer's traffic is read with.
static bool wants_key(const cv_peer_info_t &i)
{
    return !i.have_key_in || (i.key_from_config && !i.key_in_signed);
}

// The time a new key offer or encrypted message is stamped with: later than the one
// before, whatever the clock does.
static uint64_t next_stamp(corvane_t *gn, const struct timeval &now)
{
    uint64_t t = tv_us(now);
    if (t <= gn->last_stamp_us)
        t = gn->last_stamp_us + 1;
    gn->last_stamp_us = t;
    return t;
}

// The key messages of an encrypting peer; true when the step ends here.
static bool peer_key_step(corvane_t *gn, cv_peer_t *peer, const struct timeval &now)
{
    cv_peer_info_t &i = peer->url_info;
    bool keyed = i.key_from_config;
    if ((i.flags & CV_FLAG_KEY_CONFIRMED) == 0) {
        if ((i.flags & CV_FLAG_REQUEST_KEY) != 0)
            i.flags &= ~CV_FLAG_KEY_SENT;
        // An offer not confirmed after a while may have been lost: it is made again, as the
        // peer will not ask for it on anyone's word but its own.
        if ((i.flags & CV_FLAG_KEY_SENT) != 0 && now.tv_sec - i.key_sent_at >= CV_REGREET_SECONDS)
            i.flags &= ~CV_FLAG_KEY_SENT;
    }
    bool offer = (i.flags & (CV_FLAG_KEY_CONFIRMED | CV_FLAG_KEY_SENT)) == 0;
    bool confirm = (i.flags & CV_FLAG_KEY_TO_CONFIRM) != 0;
    // A peer with a key is asked inside its signed offer or encrypted data, never in clear.
    bool request = (i.flags & CV_FLAG_REQUEST_KEY) != 0 && !keyed;
    if (!offer && !confirm && !request)
        return false;
    int op = confirm ? CV_OP_KEY_CONFIRM : offer ? CV_OP_KEY_OFFER : CV_OP_PLAIN;
    std::string msg(1, (char)op);
    int set_bits = 0, clear_bits = 0, next = -1;
    bool me_added = false;
    if (offer) {
        xlog(XLOG_DEBUG2, "%s: have key, but not confirmed\n", __func__);
        if (!cv_add_key_offer(&msg, op, &gn->url_info, &i, next_stamp(gn, now),
                              wants_key(i) ? CV_OFFER_REQUEST_KEY : 0))
            add_me(gn, peer, &msg, true);
        me_added = true;
        set_bits |= CV_FLAG_KEY_SENT;
        next = CV_PEER_STATE_CONTACTED;
    }
    if (confirm) {
        xlog(XLOG_DEBUG2, "%s: confirming the aes key\n", __func__);
        if (!me_added)
            add_me(gn, peer, &msg, false);
        me_added = true;
        cv_peer_add_field(&msg, CV_FIELD_SENDER_AES_DIGEST, i.aes_digest_out, 32);
        cv_peer_add_field(&msg, CV_FIELD_RECIPIENT_AES_DIGEST, i.aes_digest_in, 32);
        clear_bits |= CV_FLAG_KEY_TO_CONFIRM;
        next = CV_PEER_STATE_ACTIVE;
    }
    if (request) {
        xlog(XLOG_DEBUG2, "%s: asking for a new AES key\n", __func__);
        if (!me_added)
            add_me(gn, peer, &msg, false);
        cv_peer_add_field(&msg, CV_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
        clear_bits |= CV_FLAG_REQUEST_KEY;
    }
    if (peer_sendmsg(peer, msg) == 0) {
        i.flags |= set_bits;
        i.flags &= ~clear_bits;
        if (offer)
            i.key_sent_at = now.tv_sec;
        if (next >= 0)
            peer_set_state(peer, (cv_peer_state_t)next);
    }
    return true;
}

// One peer's turn in the worker's pass. REQUIRES: the node lock.
static void peer_update(corvane_t *gn, cv_peer_t *peer, const struct timeval &now)
{
    cv_peer_info_t &i = peer->url_info;
    xlog(XLOG_DEBUG2, "%s: peer on %s in state %d has flags 0x%02x\n", __func__, i.url.c_str(),
         (int)peer->state, i.flags);
    if (peer->state == CV_PEER_STATE_TERMINATED)
        return;
    // A configured key that did not load: nothing goes to the peer, least of all in clear.
    if (i.key_from_config && i.rsa_ctx_out == nullptr)
        return;
    bool enc = encrypts_to(gn, peer);
    bool share = peer_may_share(peer, enc);
    std::string envelope, content, msg;
    cv_peer_state_t next = peer->state;
    // A peer greeted but silent is greeted again now and then: its end may have been down
    // or restarted, and without this both sides would wait for each other for ever.
    bool regreet = (peer->state == CV_PEER_STATE_VELQUIN || peer->state == CV_PEER_STATE_CONTACTED) &&
                   tv_diff(now, peer->last_sent) >= CV_REGREET_SECONDS;
    if (enc) {
        if (peer_key_step(gn, peer, now))
            return;
        if (regreet) {
            add_me(gn, peer, &envelope, false);
        } else if (peer->state == CV_PEER_STATE_VELQUIN || peer->state == CV_PEER_STATE_TORRIK) {
            return;
        } else if (!peer_ping(gn, peer, now, false, &envelope)) {
            return;
        }
    }
    if ((i.flags & CV_FLAG_INVALID_KEY) != 0) {
        msg.assign(1, (char)CV_OP_INVALID_KEY);
        // To a peer with a key the message counts only with an offer this node signed.
        if (!i.key_from_config ||
            !cv_add_key_offer(&msg, CV_OP_INVALID_KEY, &gn->url_info, &i, next_stamp(gn, now),
                              CV_OFFER_REQUEST_KEY))
            add_me(gn, peer, &msg, false);
        if (peer_sendmsg(peer, msg) == 0)
            peer_set_state(peer, CV_PEER_STATE_TERMINATED);
        return;
    }
    switch (peer->state) {
    case CV_PEER_STATE_PROSPECT:
    case CV_PEER_STATE_GREET_BACK:
        if (!enc)
            add_me(gn, peer, &content, true);
        if (share)
            add_peers(gn, peer, &content);
        next = peer->state == CV_PEER_STATE_PROSPECT ? CV_PEER_STATE_CONTACTED
                                                     : CV_PEER_STATE_ACTIVE;
        break;
    case CV_PEER_STATE_ACTIVE:
        if (!enc && !peer_ping(gn, peer, now, true, &content))
            return;
        if (peer->state != CV_PEER_STATE_ACTIVE)
            return;
        if (share) {
            add_peers(gn, peer, &content);
            cv_peer_add_credit(gn, peer, &content, now.tv_sec);
        }
        if (content.empty())
            cv_peer_add_field(&content, CV_FIELD_EMPTY, nullptr, 0);
        break;
    case CV_PEER_STATE_CONTACTED:
    case CV_PEER_STATE_VELQUIN:
        if (!regreet)
            return;
        if (!enc)
            add_me(gn, peer, &content, true);
        else
            cv_peer_add_field(&content, CV_FIELD_EMPTY, nullptr, 0);
        break;
    default:
        return;
    }
    if (enc) {
        // This node lacks the peer's key while its own is confirmed: it asks inside the
        // encrypted data, where no stranger can write the request.
        if ((i.flags & CV_FLAG_KEY_CONFIRMED) != 0 && wants_key(i) &&
            now.tv_sec - i.key_asked_at >= CV_REGREET_SECONDS) {
            xlog(XLOG_DEBUG2, "%s: asking for a new AES key\n", __func__);
            cv_peer_add_field(&content, CV_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
            i.key_asked_at = now.tv_sec;
        }
        // The envelope's ME alone is not seen inside; an answer must still carry something.
        if (content.empty())
            cv_peer_add_field(&content, CV_FIELD_EMPTY, nullptr, 0);
        // Numbered first, so that the peer takes each message once.
        std::string numbered;
        uint64_t seq = next_stamp(gn, now);
        cv_peer_add_field(&numbered, CV_FIELD_SEQUENCE, &seq, 8);
        numbered += content;
        xlog(XLOG_DEBUG2, "%s: msg to encrypt has length %d\n", __func__, (int)numbered.size());
        std::string plain = cv_plain_buffer(numbered);
        OPENSSL_cleanse(numbered.data(), numbered.size());
        uint8_t iv[16];
        if (RAND_bytes(iv, sizeof iv) != 1)
            return;
        std::string cipher;
        int rc = cv_aes_gcm(i.aes_key_bytes_out, iv, reinterpret_cast<const uint8_t *>(plain.data()),
                            plain.size(), 1, &cipher);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (rc != 0)
            return;
        msg.assign(1, (char)CV_OP_ENCRYPTED);
        msg += envelope;
        cv_peer_add_field(&msg, CV_FIELD_SENDER_AES_DIGEST, i.aes_digest_out, 32);
        cv_peer_add_field(&msg, CV_FIELD_AES_INIT_VECTOR, iv, 16);
        cv_peer_add_field(&msg, CV_FIELD_ENCRYPTED_DATA, cipher.data(), (long)cipher.size());
    } else {
        msg.assign(1, (char)CV_OP_PLAIN);
        msg += content;
    }
    if (peer_sendmsg(peer, msg) == 0)
        peer_set_state(peer, next);
}

void cv_worker_pass(corvane_t *gn)
{
    struct timeval now;
    cv_clock(&now);
    for (size_t k = 0; k < gn->peers.size(); k++)
        peer_update(gn, gn->peers[k], now);
}

// Resolves the names of peers named by one again: connections are taken only from the
// addresses their names have now. A name that does not resolve keeps what it had.
// REQUIRES: the node lock, which is let go while the names are looked up.
static void resolve_peers(corvane_t *gn)
{
    std::vector<std::pair<cv_peer_t *, std::string>> named;
    for (cv_peer_t *p : gn->peers)
        if (cv_url_addrs(p->url_info.url, false).empty())
            named.emplace_back(p, p->url_info.url);
    if (named.empty())
        return;
    std::vector<std::vector<std::string>> found;
    pthread_mutex_unlock(&gn->state_lock);
    for (const auto &[p, url] : named)
        found.push_back(cv_url_addrs(url, true));
    pthread_mutex_lock(&gn->state_lock);
    // Peers are never removed while the link runs: the pointers still hold.
    for (size_t k = 0; k < named.size(); k++)
        if (!found[k].empty())
            named[k].first->addrs = found[k];
    allowed_update(gn);
}

static void cv_worker(void *arg)
{
    corvane_t *gn = static_cast<corvane_t *>(arg);
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    pthread_mutex_lock(&gn->exit_lock);
    pthread_mutex_lock(&gn->state_lock);
    struct timespec resolved;
    clock_gettime(CLOCK_MONOTONIC, &resolved);
    while (gn->state != CV_STATE_EXIT) {
        cv_worker_pass(gn);
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        if (until.tv_sec - resolved.tv_sec >= CV_RESOLVE_SECONDS) {
            resolved = until;
            resolve_peers(gn);
            if (gn->state == CV_STATE_EXIT)
                break;
        }
        until.tv_sec += 1;
        // Sleeps without the node lock; shutdown wakes it at once.
        while (gn->state != CV_STATE_EXIT &&
               pthread_cond_timedwait(&gn->wake, &gn->state_lock, &until) == 0) {
        }
    }
    pthread_mutex_unlock(&gn->state_lock);
    pthread_mutex_unlock(&gn->exit_lock);
    xlog(XLOG_DEBUG, "%s: exit\n", __func__);
}

// ---- life -----------------------------------------------------------------------------------

static void init_fail(corvane_t **gnp, const char *step, int rv)
{
    xlog(XLOG_ERROR, "%s: func %s returned %d\n", "cv_init", step, rv);
    cv_shutdown(gnp);
}

corvane_t *cv_init(const char *me, nodeid_t nodeid, const char *listen)
{
    if (me == nullptr || *me == '\0' || nodeid == 0)
        return nullptr;
    std::string address, rsa;
    cv_parse_config(me, &address, &rsa);
    xlog(XLOG_DEBUG, "%s: using config `%s'\n", __func__, me);
    if (address.empty())
        return nullptr;
    corvane_t *gn = new corvane_t();
    cv_links++;
    pthread_mutex_init(&gn->state_lock, nullptr);
    pthread_mutex_init(&gn->exit_lock, nullptr);
    pthread_mutex_init(&gn->pn_lock, nullptr);
    pthread_mutex_init(&gn->addr_lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&gn->wake, &ca);
    pthread_condattr_destroy(&ca);
    gn->locks_ready = true;
    gn->url_info.url = "tcp://" + address;
    gn->url_info.nodeid = nodeid;
    if (!rsa.empty() && cv_set_rsa_key_from_file(&gn->url_info, config_path(rsa).c_str(), 1))
        gn->rsa_file = rsa;

    int rv = nng_pull0_open(&gn->socket);
    if (rv != 0) {
        init_fail(&gn, "nng_pull0_open", rv);
        return nullptr;
    }
    gn->socket_open = true;
    nng_socket_set_size(gn->socket, NNG_OPT_RECVMAXSZ, CV_MAX_MESSAGE_SIZE);
    if ((rv = nng_pipe_notify(gn->socket, NNG_PIPE_EV_ADD_PRE, pipe_cb, gn)) != 0) {
        init_fail(&gn, "nng_pipe_notify", rv);
        return nullptr;
    }
    if ((rv = nng_aio_alloc(&gn->read_aio, read_cb, gn)) != 0) {
        init_fail(&gn, "nng_aio_alloc read_aio", rv);
        return nullptr;
    }
    std::string listen_url = "tcp://" + (listen != nullptr && *listen != '\0'
                                             ? std::string(listen)
                                             : address);
    xlog(XLOG_DEBUG2, "%s: listen on `%s'\n", __func__, listen_url.c_str());
    if (!cv_url_valid(listen_url, true)) {
        init_fail(&gn, "nng_listen", NNG_EADDRINVAL);
        return nullptr;
    }
    nng_listener listener;
    if ((rv = nng_listen(gn->socket, listen_url.c_str(), &listener, 0)) != 0) {
        init_fail(&gn, "nng_listen", rv);
        return nullptr;
    }
    nng_sockaddr sa;
    if (nng_listener_get_addr(listener, NNG_OPT_LOCADDR, &sa) == 0) {
        // Port 0 (tests) takes the port the kernel gave, so that peers can be told it.
        size_t colon = address.rfind(':');
        if (colon != std::string::npos && address.substr(colon + 1) == "0" &&
            sa.s_family == NNG_AF_INET)
            gn->url_info.url = "tcp://" + address.substr(0, colon) + ":" +
                               std::to_string(ntohs(sa.s_in.sa_port));
        std::string text = nng_addr_text(sa);
        if (!text.empty() && text != "0.0.0.0" && text != "::") {
            gn->source = sa;
            if (sa.s_family == NNG_AF_INET)
                gn->source.s_in.sa_port = 0;
            else
                gn->source.s_in6.sa_port = 0;
            gn->have_source = true;
        }
    }
    if ((rv = nng_thread_create(&gn->loop_thread, cv_worker, gn)) != 0) {
        init_fail(&gn, "nng_thread_create", rv);
        return nullptr;
    }
    nng_recv_aio(gn->socket, gn->read_aio);
    if (!gn->rsa_file.empty())
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "Listening on %s, using private RSA key from %s\n",
             gn->url_info.url.c_str(), gn->rsa_file.c_str());
    else
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "Listening on %s\n", gn->url_info.url.c_str());
    return gn;
}

int cv_contact(corvane_t *gn, const char *text)
{
    if (gn == nullptr || text == nullptr)
        return -1;
    std::string address, rsa;
    nodeid_t nodeid = 0;
    cv_parse_config(text, &address, &rsa, &nodeid);
    if (address.empty())
        return -1;
    std::string url = "tcp://" + address;
    if (!cv_url_valid(url) || url == gn->url_info.url) {
        xlog(XLOG_WARNING, "%s: peer at %s cannot be dialled\n", __func__, url.c_str());
        return -1;
    }
    if (nodeid == gn->url_info.nodeid) {
        xlog(XLOG_WARNING, "%s: peer at %s is given this node's own id: it is taken as none\n",
             __func__, url.c_str());
        nodeid = 0;
    }
    if (nodeid == 0)
        xlog(XLOG_WARNING, "%s: peer at %s has no nodeid option: no shares are exchanged with it\n",
             __func__, url.c_str());
    // Resolved here, before the node lock: a peer without a key is heard only from these.
    std::vector<std::string> addrs = cv_url_addrs(url, true);
    if (addrs.empty())
        xlog(XLOG_WARNING, "%s: peer at %s has no address now: its connections are refused until "
             "its name resolves\n",
             __func__, url.c_str());
    pthread_mutex_lock(&gn->state_lock);
    cv_peer_t *peer = peer_find(gn, url);
    bool known = peer != nullptr;
    if (!known)
        peer = peer_create(gn, url, nodeid, addrs);
    if (peer == nullptr) {
        pthread_mutex_unlock(&gn->state_lock);
        return -1;
    }
    if (known) {
        peer->addrs = addrs;
        peer->url_info.nodeid = nodeid;
    }
    bool key = !rsa.empty() && cv_set_rsa_key_from_file(&peer->url_info, config_path(rsa).c_str(), 0);
    if (!rsa.empty()) {
        // A key that does not load leaves the peer unheard and untold, rather than trusted
        // by address or written to in clear.
        if (!key)
            xlog(XLOG_WARNING, "%s: the key of peer at %s does not load: the peer is not talked to\n",
                 __func__, url.c_str());
        peer->url_info.key_from_config = true;
        peer->url_info.have_key_in = false;
        peer->url_info.key_in_signed = false;
    }
    peer->url_info.flags |= CV_FLAG_TRUSTED;
    if (!known)
        gn->peers.push_back(peer);
    allowed_update(gn);
    pthread_mutex_unlock(&gn->state_lock);
    if (key)
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "Contacting peer at %s, using public RSA key from %s\n",
             url.c_str(), rsa.c_str());
    else
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "Contacting peer at %s\n", url.c_str());
    return 0;
}

void cv_shutdown(corvane_t **gnp)
{
    if (gnp == nullptr || *gnp == nullptr)
        return;
    corvane_t *gn = *gnp;
    *gnp = nullptr;
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (gn->locks_ready) {
        pthread_mutex_lock(&gn->state_lock);
        gn->state = CV_STATE_EXIT;
        pthread_cond_broadcast(&gn->wake);
        pthread_mutex_unlock(&gn->state_lock);
    }
    if (gn->loop_thread != nullptr) {
        pthread_mutex_lock(&gn->exit_lock);
        pthread_mutex_unlock(&gn->exit_lock);
        nng_thread_destroy(gn->loop_thread);
    }
    if (gn->socket_open)
        nng_close(gn->socket);
    if (gn->read_aio != nullptr) {
        nng_aio_stop(gn->read_aio);
        nng_aio_free(gn->read_aio);
    }
    if (gn->locks_ready)
        cv_pn_free_all(gn);
    for (cv_peer_t *p : gn->peers)
        peer_free(p);
    gn->peers.clear();
    cv_peer_info_free(&gn->url_info);
    if (gn->locks_ready) {
        pthread_cond_destroy(&gn->wake);
        pthread_mutex_destroy(&gn->pn_lock);
        pthread_mutex_destroy(&gn->addr_lock);
        pthread_mutex_destroy(&gn->exit_lock);
        pthread_mutex_destroy(&gn->state_lock);
    }
    delete gn;
    if (--cv_links == 0)
        nng_fini();
}

long cv_cluster_size(corvane_t *gn)
{
    if (gn == nullptr)
        return 0;
    long n = 1;
    pthread_mutex_lock(&gn->state_lock);
    for (cv_peer_t *p : gn->peers) {
        pthread_mutex_lock(&p->state_lock);
        if (p->state == CV_PEER_STATE_ACTIVE)
            n++;
        pthread_mutex_unlock(&p->state_lock);
    }
    pthread_mutex_unlock(&gn->state_lock);
    xlog(XLOG_DEBUG2, "%s: currently %ld\n", __func__, n);
    return n;
}

void cv_generate_mgp(corvane_t *gn, mgp_gencorvaneinfo_t *info)
{
    if (gn == nullptr || info == nullptr || info->oh == nullptr)
        return;
    mgp_oh_t *oh = info->oh;
    mgp_option_add(oh, MGP_KEY_ADDRESS, gn->url_info.url.c_str());
    mgp_option_addint(oh, MGP_KEY_ID, (int32_t)gn->url_info.nodeid);
    struct timeval now;
    cv_clock(&now);
    pthread_mutex_lock(&gn->state_lock);
    mgp_option_addint(oh, MGP_KEY_INSTANCES, (int32_t)gn->peers.size());
    for (cv_peer_t *p : gn->peers) {
        const cv_peer_info_t &i = p->url_info;
        mgp_option_addint(oh, MGP_KEY_ID, (int32_t)i.nodeid);
        mgp_option_add(oh, MGP_KEY_ADDRESS, i.url.c_str());
        pthread_mutex_lock(&p->state_lock);
        int state = p->state;
        pthread_mutex_unlock(&p->state_lock);
        mgp_option_add(oh, MGP_KEY_STATE, cv_peer_state_name(state));
        if (tv_set(p->last_received))
            mgp_option_addint(oh, 225, (int32_t)tv_diff(now, p->last_received));
        const char *mode = "-";
        if (i.rsa_ctx_out != nullptr)
            mode = (i.flags & CV_FLAG_KEY_CONFIRMED) != 0 ? "RSA/AES" : "RSA/-";
        mgp_option_add(oh, MGP_KEY_MODE, mode);
    }
    pthread_mutex_unlock(&gn->state_lock);
}
