#include "runtime/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/dynconf3.h"
#include "runtime/listtype.h"
#include "connector/errorfilter.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/ssl.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"

// Answers are read into buffers of the largest size a DNS message can have: a domain with
// many MX hosts answers over TCP with far more than 512 bytes, and a cut answer does not
// parse.
#define DNS_ANSWER_SIZE NS_MAXMSG
// A CNAME chain is followed at most this deep, so a loop ends.
#define DNS_MAX_CNAME_DEPTH 8
// The fallback host (the domain itself) is kept this long.
#define DNS_FALLBACK_TTL 3600
// A name server gets this long to answer one question. The resolver library's own TCP
// exchange waits without a limit, so that a server that takes the question and says
// nothing would hold the instance that asked (and every sender of the domain) for good.
#define DNS_QUERY_MSECS 5000
// One look at a domain (its MX hosts and their addresses) asks at most this many questions
// within this time: an answer of many hosts without addresses, or of alias chains, ends.
#define DNS_LOOKUP_QUESTIONS 100
#define DNS_LOOKUP_MSECS 10000
// Consecutive pauses of a domain double its hold from RETRYTIME up to this (or RETRYTIME
// when that is longer); a delivered mail ends the doubling.
#define DNS_PAUSE_MAX 3600

static list_t *g_domains;
static int g_default_sessions = 1;
static int g_default_mailspersession = 0;
static int g_default_mailsperminute = 0;
static int g_default_retrytime = 300;
static int g_default_port = 25;

static pthread_mutex_t g_nameserver_lock = PTHREAD_MUTEX_INITIALIZER;
static bool g_nameserver_set;
static struct sockaddr_in g_nameserver;

// The calling thread's resolver state, opened on first use and closed when the thread ends
// (or earlier by dns_cleanup_thread).
struct resolver_holder_t {
    struct __res_state *res = nullptr;
    void close()
    {
        if (res == nullptr)
            return;
        res_nclose(res);
        kax_free(res);
        res = nullptr;
    }
    ~resolver_holder_t() { close(); }
};
static thread_local resolver_holder_t t_resolver;

static res_state dns_resolver(void)
{
    if (t_resolver.res != nullptr)
        return t_resolver.res;
    auto *res = static_cast<struct __res_state *>(kax_calloc(1, sizeof(struct __res_state)));
    if (res_ninit(res) != 0) {
        xlog(XLOG_ERROR, "%s: res_ninit failed\n", "dns_resolver");
        res_nclose(res);
        kax_free(res);
        return nullptr;
    }
    t_resolver.res = res;
    return res;
}

void dns_cleanup_thread(void)
{
    t_resolver.close();
}

void dns_set_nameserver(const struct sockaddr_in *server)
{
    pthread_mutex_lock(&g_nameserver_lock);
    g_nameserver_set = server != nullptr;
    if (server != nullptr)
        g_nameserver = *server;
    pthread_mutex_unlock(&g_nameserver_lock);
    dns_cleanup_thread();
}

// An answer buffer of DNS_ANSWER_SIZE bytes, on the heap: 64 KiB is too much for the
// stacks of the connector threads that look up mail hosts.
typedef std::vector<unsigned char> dns_answer_t;

typedef std::chrono::steady_clock dns_clock_t;

// What one look at a domain may still spend.
struct dns_budget_t {
    dns_clock_t::time_point until;
    int questions;
};

static dns_budget_t dns_budget(void)
{
    return {dns_clock_t::now() + std::chrono::milliseconds(DNS_LOOKUP_MSECS), DNS_LOOKUP_QUESTIONS};
}

static int msecs_left(dns_clock_t::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - dns_clock_t::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

// Waits for events on fd until the time; true when they came.
static bool dns_wait(int fd, short events, dns_clock_t::time_point until)
{
    for (;;) {
        int ms = msecs_left(until);
        if (ms <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0 && !(p.revents & POLLNVAL) && (p.revents & (events | POLLHUP | POLLERR));
    }
}

// Reads exactly len bytes until the time; false when they did not all come.
static bool dns_read_all(int fd, unsigned char *buf, size_t len, dns_clock_t::time_point until)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        if (!dns_wait(fd, POLLIN, until))
            return false;
    }
    return true;
}

// One question over TCP to one server, answered before the time: the answer's length in
// answer, or -1.
static int dns_exchange(const struct sockaddr *server, socklen_t len, const unsigned char *query,
                        int qlen, dns_answer_t &answer, dns_clock_t::time_point until)
{
    int fd = socket(server->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    unsigned char head[2];
    std::vector<unsigned char> out;
    int err = 0;
    socklen_t errlen = sizeof err;
    if (connect(fd, server, len) != 0 &&
        (errno != EINPROGRESS || !dns_wait(fd, POLLOUT, until) ||
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0 || err != 0))
        goto done;
    out.push_back((unsigned char)(qlen >> 8));
    out.push_back((unsigned char)qlen);
    out.insert(out.end(), query, query + qlen);
    for (size_t sent = 0; sent < out.size();) {
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += (size_t)n;
        else if ((n < 0 && errno != EAGAIN && errno != EINTR) || !dns_wait(fd, POLLOUT, until))
            goto done;
    }
    if (!dns_read_all(fd, head, 2, until))
        goto done;
    result = head[0] << 8 | head[1];
    answer.resize(DNS_ANSWER_SIZE);
    if (result > DNS_ANSWER_SIZE || !dns_read_all(fd, answer.data(), (size_t)result, until))
        result = -1;
done:
    close(fd);
    return result;
}

// The servers to ask: the one set by dns_set_nameserver, else the resolver state's.
static std::vector<struct sockaddr_storage> dns_servers(res_state res)
{
    std::vector<struct sockaddr_storage> servers;
    pthread_mutex_lock(&g_nameserver_lock);
    if (g_nameserver_set) {
        struct sockaddr_storage ss{};
        memcpy(&ss, &g_nameserver, sizeof g_nameserver);
        servers.push_back(ss);
    }
    pthread_mutex_unlock(&g_nameserver_lock);
    for (int i = 0; servers.empty() && i < res->nscount && i < MAXNS; i++) {
        struct sockaddr_storage ss{};
        if (res->nsaddr_list[i].sin_family == AF_INET)
            memcpy(&ss, &res->nsaddr_list[i], sizeof res->nsaddr_list[i]);
        else if (res->_u._ext.nsaddrs[i] != nullptr)
            memcpy(&ss, res->_u._ext.nsaddrs[i], sizeof(struct sockaddr_in6));
        else
            continue;
        servers.push_back(ss);
    }
    return servers;
}

// Class IN query into answer (resized to DNS_ANSWER_SIZE bytes), asked of each server in
// turn within the budget: the answer's length, or -1. *nodata (when given) tells whether a
// failure says that the name has no such records or does not exist, as opposed to a
// failure to get an answer. An answer cut short, one marked truncated or one to another
// question is no answer.
static int dns_query(const char *name, int type, dns_answer_t &answer, dns_budget_t *budget,
                     bool *nodata = nullptr)
{
    if (nodata != nullptr)
        *nodata = false;
    if (budget->questions <= 0 || msecs_left(budget->until) <= 0) {
        xlog(XLOG_DEBUG2, "%s: the look has asked enough, `%s' not asked\n", "dns_query", name);
        return -1;
    }
    budget->questions--;
    res_state res = dns_resolver();
    if (res == nullptr)
        return -1;
    unsigned char query[NS_PACKETSZ];
    int qlen = res_nmkquery(res, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, query,
                            sizeof query);
    if (qlen < NS_HFIXEDSZ)
        return -1;
    for (const struct sockaddr_storage &ss : dns_servers(res)) {
        auto until = std::min(budget->until,
                              dns_clock_t::now() + std::chrono::milliseconds(DNS_QUERY_MSECS));
        socklen_t len = ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                  : sizeof(struct sockaddr_in);
        int n = dns_exchange(reinterpret_cast<const struct sockaddr *>(&ss), len, query, qlen,
                             answer, until);
        if (n < NS_HFIXEDSZ || answer[0] != query[0] || answer[1] != query[1] ||
            !(answer[2] & 0x80) || (answer[2] & 0x02)) {
            xlog(XLOG_DEBUG2, "%s: no usable answer for `%s' type %d (%d bytes)\n", "dns_query",
                 name, type, n);
            if (msecs_left(budget->until) <= 0)
                break;
            continue;
        }
        int rcode = answer[3] & 0x0f;
        int ancount = answer[6] << 8 | answer[7];
        if (rcode == ns_r_noerror && ancount > 0)
            return n;
        if (rcode == ns_r_noerror || rcode == ns_r_nxdomain) {
            if (nodata != nullptr)
                *nodata = true;
            return -1;
        }
        if (rcode != ns_r_servfail && rcode != ns_r_refused && rcode != ns_r_notimpl)
            return -1;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------
// MX hosts and their addresses.

int mx_record_compare(const void *a, const void *b)
{
    auto *m1 = static_cast<const mx_record_t *>(a);
    auto *m2 = static_cast<const mx_record_t *>(b);
    if (m1->prio != m2->prio)
        return m1->prio < m2->prio ? -1 : 1;
    if (m1->rnd != m2->rnd)
        return m1->rnd < m2->rnd ? -1 : 1;
    // The sorted array refuses equal elements: distinct hosts never compare equal.
    return m1 == m2 ? 0 : (m1 < m2 ? -1 : 1);
}

static void mx_record_free(void *p)
{
    auto *mx = static_cast<mx_record_t *>(p);
    if (mx == nullptr)
        return;
    kax_free(mx->name);
    kax_free(mx->cname_value);
    pbuf_destroy(&mx->a_records);
    kax_free(mx);
}

static mx_record_t *mx_record_create(const char *name, int prio, time_t valid_until)
{
    auto *mx = static_cast<mx_record_t *>(kax_calloc(1, sizeof(mx_record_t)));
    mx->prio = prio;
    mx->rnd = static_cast<uint32_t>(ssl_random());
    mx->valid_until = valid_until;
    mx->name = xstrdup(name);
    pbuf_init(&mx->a_records, 2, 0, nullptr);
    return mx;
}

static void mx_add_address(mx_record_t *mx, int family, const void *bytes)
{
    auto *ip = static_cast<ip_record_t *>(kax_calloc(1, sizeof(ip_record_t)));
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ip->addr);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, bytes, sizeof sin->sin_addr);
        ip->addrlen = sizeof(struct sockaddr_in);
    } else {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ip->addr);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, bytes, sizeof sin6->sin6_addr);
        ip->addrlen = sizeof(struct sockaddr_in6);
    }
    ip->mx = mx;
    pbuf_append(&mx->a_records, ip);
}

// Adds the numeric address that name spells; false when it is no IPv4 or IPv6 address.
static bool mx_add_numeric(mx_record_t *mx, const char *name)
{
    unsigned char bytes[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, name, bytes) == 1)
        mx_add_address(mx, AF_INET, bytes);
    else if (inet_pton(AF_INET6, name, bytes) == 1)
        mx_add_address(mx, AF_INET6, bytes);
    else
        return false;
    return true;
}

static bool is_numeric_address(const char *name)
{
    unsigned char bytes[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, bytes) == 1 || inet_pton(AF_INET6, name, bytes) == 1;
}

// The name in rdata (rdlen bytes of msg), or false when it does not lie inside them.
static bool expand_rdata_name(const ns_msg *msg, const unsigned char *rdata, int rdlen,
                              char *name, int size)
{
    int n = dn_expand(ns_msg_base(*msg), ns_msg_end(*msg), rdata, name, size);
    return n > 0 && n <= rdlen;
}

int dns_parse_mx_answer(domaininfo_t *domain, const unsigned char *answer, int len, time_t now)
{
    const char *fn = "dns_parse_mx_answer";
    ns_msg msg;
    if (domain == nullptr || answer == nullptr || len <= 0)
        return -1;
    int rc = ns_initparse(answer, len, &msg);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", fn, rc);
        return -1;
    }
    int added = 0;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            // Records are read in sequence: none after a broken one can be found.
            xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", fn, i, rc);
            break;
        }
        // The answer may carry the CNAME that led to the MX records.
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in)
            continue;
        const unsigned char *rdata = ns_rr_rdata(rr);
        int rdlen = ns_rr_rdlen(rr);
        char name[NS_MAXDNAME];
        if (rdlen < 3 || !expand_rdata_name(&msg, rdata + 2, rdlen - 2, name, sizeof name))
            continue;
        uint32_t ttl = ns_rr_ttl(rr);
        mx_record_t *mx =
            mx_record_create(name, ns_get16(rdata), ttl == 0 ? -1 : now + static_cast<time_t>(ttl));
        xlog(XLOG_DEBUG2, "%s: adding mx_record for %s at %p to list at %p\n", fn, name,
             static_cast<void *>(mx), static_cast<void *>(&domain->records));
        pbuf_insert(&domain->records, mx);
        added++;
    }
    return added;
}

int dns_parse_addr_answer(mx_record_t *mx, const unsigned char *answer, int len)
{
    const char *fn = "dns_parse_addr_answer";
    ns_msg msg;
    if (mx == nullptr || answer == nullptr || len <= 0)
        return -1;
    int rc = ns_initparse(answer, len, &msg);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", fn, rc);
        return -1;
    }
    int taken = 0;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            // Records are read in sequence: none after a broken one can be found.
            xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", fn, i, rc);
            break;
        }
        if (ns_rr_class(rr) != ns_c_in)
            continue;
        const unsigned char *rdata = ns_rr_rdata(rr);
        int rdlen = ns_rr_rdlen(rr);
        char text[NS_MAXDNAME];
        switch (ns_rr_type(rr)) {
        case ns_t_cname:
            if (!expand_rdata_name(&msg, rdata, rdlen, text, sizeof text))
                continue;
            kax_free(mx->cname_value);
            mx->cname_value = xstrdup(text);
            xlog(XLOG_DEBUG2, "%s: found CNAME `%s'\n", fn, text);
            break;
        case ns_t_aaaa:
            if (rdlen != static_cast<int>(sizeof(struct in6_addr)))
                continue;
            mx_add_address(mx, AF_INET6, rdata);
            inet_ntop(AF_INET6, rdata, text, sizeof text);
            xlog(XLOG_DEBUG2, "%s: found AAAA record %s\n", fn, text);
            break;
        case ns_t_a:
            if (rdlen != static_cast<int>(sizeof(struct in_addr)))
                continue;
            mx_add_address(mx, AF_INET, rdata);
            inet_ntop(AF_INET, rdata, text, sizeof text);
            xlog(XLOG_DEBUG2, "%s: found A record %s\n", fn, text);
            break;
        default:
            continue;
        }
        taken++;
    }
    return taken;
}

// One query of the host's addresses; the number of records taken (0 on failure).
static int mx_query(mx_record_t *mx, const char *name, int type, dns_budget_t *budget)
{
    dns_answer_t answer;
    int n = dns_query(name, type, answer, budget);
    if (n < 0) {
        xlog(XLOG_DEBUG2, "%s: res_nquery returned %d\n", "mx_lookup", n);
        return 0;
    }
    int taken = dns_parse_addr_answer(mx, answer.data(), n);
    return taken > 0 ? taken : 0;
}

// AAAA and A of the host's name; while that finds no address, the canonical name is asked
// in turn, as long as it is new.
static void mx_lookup(mx_record_t *mx, dns_budget_t *budget)
{
    std::vector<std::string> asked;
    std::string name = mx->name;
    for (int depth = 0; depth < DNS_MAX_CNAME_DEPTH; depth++) {
        asked.push_back(name);
        mx_query(mx, name.c_str(), ns_t_aaaa, budget);
        mx_query(mx, name.c_str(), ns_t_a, budget);
        if (pbuf_size(&mx->a_records) > 0)
            return;
        mx_query(mx, name.c_str(), ns_t_cname, budget);
        if (mx->cname_value == nullptr)
            return;
        for (const std::string &earlier : asked)
            if (strcasecmp(earlier.c_str(), mx->cname_value) == 0)
                return;
        name = mx->cname_value;
    }
}

static void result_store(zov_ipaddr_t *result, const mx_record_t *mx, const ip_record_t *ip)
{
    ipaddr_set(result, reinterpret_cast<const struct sockaddr *>(&ip->addr), ip->addrlen);
    vbuf_init(&result->name);
    vbuf_append(&result->name, mx->name);
    result->prio = static_cast<uint16_t>(mx->prio);
}

// Takes hosts in order until one has an address; hosts without any are dropped. No
// question is asked here: the hosts got their addresses when the domain was looked at.
static bool domain_choose(domaininfo_t *domain, zov_ipaddr_t *result)
{
    mx_record_t *mx;
    while ((mx = static_cast<mx_record_t *>(pbuf_getat(&domain->records, 0))) != nullptr) {
        if (pbuf_size(&mx->a_records) == 0)
            mx_add_numeric(mx, mx->name);
        if (pbuf_size(&mx->a_records) > 0) {
            result_store(result, mx, static_cast<ip_record_t *>(pbuf_getat(&mx->a_records, 0)));
            return true;
        }
        pbuf_remove(&domain->records, mx);
    }
    return false;
}

static int mx_expired(void *element, void *arg)
{
    auto *mx = static_cast<mx_record_t *>(element);
    return mx->valid_until <= *static_cast<time_t *>(arg);
}

// The MX hosts of the domain name with their addresses, in preference order, into
// found->records (now: wall clock). Hosts without an address are left out.
static void domain_resolve(const char *name, domaininfo_t *found, time_t now)
{
    const char *fn = "domain_get_first";
    dns_budget_t budget = dns_budget();
    // The domain is its own host only when the name server said it has no MX hosts. A
    // failed query or an answer that does not parse is a temporary failure: taking the
    // domain's own address then would send its mail to the wrong host for an hour.
    dns_answer_t answer;
    bool nodata = false;
    int n = dns_query(name, ns_t_mx, answer, &budget, &nodata);
    bool no_mx = false;
    if (n < 0) {
        xlog(XLOG_DEBUG2, "%s: query with response size %d returned %d\n", fn, DNS_ANSWER_SIZE,
             n);
        no_mx = nodata;
    } else {
        int added = dns_parse_mx_answer(found, answer.data(), n, now);
        if (added < 0)
            xlog(XLOG_WARNING, "%s: the MX answer for %s does not parse, tried again later\n", fn,
                 name);
        no_mx = added == 0;
    }
    if (no_mx)
        pbuf_insert(&found->records, mx_record_create(name, 0, now + DNS_FALLBACK_TTL));
    for (int i = 0; i < pbuf_size(&found->records);) {
        auto *mx = static_cast<mx_record_t *>(pbuf_getat(&found->records, i));
        if (!mx_add_numeric(mx, mx->name))
            mx_lookup(mx, &budget);
        if (pbuf_size(&mx->a_records) > 0)
            i++;
        else
            pbuf_remove(&found->records, mx);
    }
}

bool domain_get_first(domaininfo_t *domain, zov_ipaddr_t *result)
{
    if (domain == nullptr || result == nullptr)
        return false;
    const char *fn = "domain_get_first";
    mutex_lock(domain->lock);
    time_t now = xgetsecs2(fn);
    pbuf_removebyfunc(&domain->records, mx_expired, &now);
    if (pbuf_size(&domain->records) == 0 && is_numeric_address(domain->domainname))
        pbuf_insert(&domain->records, mx_record_create(domain->domainname, 0, -1));
    if (pbuf_size(&domain->records) == 0) {
        // Looked up without the entry's lock: a sender's fetch takes it (under its queue's
        // lock and the list's), and a name server that takes its time must not stop the
        // mail of every other domain meanwhile.
        std::string name = domain->domainname;
        mutex_unlock(domain->lock);
        domaininfo_t found{};
        pbuf_init(&found.records, 4, 0, mx_record_free);
        found.records.func_sort = mx_record_compare;
        domain_resolve(name.c_str(), &found, now);
        mutex_lock(domain->lock);
        // Another sender of the domain may have filled it meanwhile: its hosts are as new.
        if (pbuf_size(&domain->records) == 0)
            while (pbuf_size(&found.records) > 0)
                pbuf_insert(&domain->records, pbuf_extractfirst(&found.records));
        pbuf_destroy(&found.records);
    }
    bool found = domain_choose(domain, result);
    mutex_unlock(domain->lock);
    return found;
}

static bool same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family)
        return false;
    if (a->ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr,
                      &reinterpret_cast<const struct sockaddr_in *>(b)->sin_addr,
                      sizeof(struct in_addr)) == 0;
    if (a->ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6 *>(b)->sin6_addr,
                      sizeof(struct in6_addr)) == 0;
    return false;
}

static int ip_matches(void *element, void *arg)
{
    return same_address(&static_cast<ip_record_t *>(element)->addr,
                        &static_cast<const zov_ipaddr_t *>(arg)->addr);
}

// Drops the address in result from its host, and the host when nothing is left of it.
static void domain_drop_result(domaininfo_t *domain, zov_ipaddr_t *result)
{
    const char *name = vbuf_notnull(&result->name);
    for (int i = 0; i < pbuf_size(&domain->records); i++) {
        auto *mx = static_cast<mx_record_t *>(pbuf_getat(&domain->records, i));
        if (mx == nullptr || strcmp(mx->name, name) != 0)
            continue;
        pbuf_removebyfunc(&mx->a_records, ip_matches, result);
        if (pbuf_size(&mx->a_records) == 0)
            pbuf_remove(&domain->records, mx);
        return;
    }
}

bool domain_get_next(domaininfo_t *domain, zov_ipaddr_t *result)
{
    if (domain == nullptr || result == nullptr)
        return false;
    mutex_lock(domain->lock);
    domain_drop_result(domain, result);
    bool found = domain_choose(domain, result);
    mutex_unlock(domain->lock);
    return found;
}

void domain_remove_result(domaininfo_t *domain, zov_ipaddr_t *result)
{
    if (domain == nullptr || result == nullptr)
        return;
    mutex_lock(domain->lock);
    domain_drop_result(domain, result);
    mutex_unlock(domain->lock);
}

// ---------------------------------------------------------------------------------------
// Domain entries.

static void domain_free(void *p)
{
    auto *domain = static_cast<domaininfo_t *>(p);
    if (domain == nullptr)
        return;
    kax_free(domain->domainname);
    mutex_destroy(domain->lock);
    pbuf_destroy(&domain->records);
    error_filter_free(domain->minute_filter);
    vbuf_freeptr(&domain->port);
    kax_free(domain);
}

static domaininfo_t *domain_create(const char *name, const char *port, int flags, int sessions,
                                   int mailspersession, int mailsperminute, int retrytime)
{
    auto *domain = static_cast<domaininfo_t *>(kax_calloc(1, sizeof(domaininfo_t)));
    domain->domainname = xstrdup(name);
    domain->lock = mutex_create();
    pbuf_init(&domain->records, 4, 0, mx_record_free);
    domain->records.func_sort = mx_record_compare;
    domain->flags = flags;
    domain->maxsessions = sessions;
    domain->mailspersession = mailspersession;
    domain->mailsperminute = mailsperminute;
    domain->retrytime = retrytime;
    if (mailsperminute > 0)
        domain->minute_filter = error_filter_create(60, mailsperminute);
    vbuf_init0(&domain->port);
    vbuf_append(&domain->port, port);
    return domain;
}

// The list's order: last handed out, then unconfigured before configured. Only members
// that change under the list's lock take part, so the order of filed entries holds.
static int domain_compare(const void *a, const void *b)
{
    auto *d1 = static_cast<const domaininfo_t *>(a);
    auto *d2 = static_cast<const domaininfo_t *>(b);
    if (d1->lookup != d2->lookup)
        return d1->lookup < d2->lookup ? -1 : 1;
    int c1 = d1->flags & DOMAININFO_FLAG_CONFIGURED;
    int c2 = d2->flags & DOMAININFO_FLAG_CONFIGURED;
    return c1 - c2;
}

struct domain_key_t {
    const char *name;
    const char *port;
};

static int domain_matches(void *item, const void *arg)
{
    auto *domain = static_cast<const domaininfo_t *>(item);
    auto *key = static_cast<const domain_key_t *>(arg);
    if (strcasecmp(domain->domainname, key->name) != 0)
        return 0;
    return key->port[0] == 0 || vbuf_strcmp(&domain->port, key->port) == 0;
}

struct domain_defaults_t {
    int sessions, mailspersession, mailsperminute, retrytime, port;
};

static void dns_add_configured(const char *name, conf_section_t *section, void *)
{
    if (strcmp(name, "*") == 0)
        return;
    char port[16];
    snprintf(port, sizeof port, "%d",
             static_cast<int>(dynconf3_section_get_long_value(section, CONF_DOMAIN_PORT,
                                                              g_default_port)));
    domaininfo_t *domain = domain_create(
        name, port, DOMAININFO_FLAG_CONFIGURED,
        static_cast<int>(
            dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, g_default_sessions)),
        static_cast<int>(dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERSESSION,
                                                         g_default_mailspersession)),
        static_cast<int>(dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERMINUTE,
                                                         g_default_mailsperminute)),
        static_cast<int>(dynconf3_section_get_long_value(section, CONF_DOMAIN_RETRYTIME,
                                                         g_default_retrytime)));
    list_insert(g_domains, domain);
}

void dns_init(dynconf3_t *conf)
{
    const char *fn = "dns_init";
    if (g_domains != nullptr)
        return;
    g_domains = list_create(LISTTYPE_AVL_KELTO, domain_compare, domain_free);
    conf_section_t *defaults = dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "*");
    g_default_sessions =
        static_cast<int>(dynconf3_section_get_long_value(defaults, CONF_DOMAIN_SESSIONS, 1));
    g_default_mailspersession = static_cast<int>(
        dynconf3_section_get_long_value(defaults, CONF_DOMAIN_MAILSPERSESSION, 0));
    g_default_mailsperminute = static_cast<int>(
        dynconf3_section_get_long_value(defaults, CONF_DOMAIN_MAILSPERMINUTE, 0));
    g_default_retrytime =
        static_cast<int>(dynconf3_section_get_long_value(defaults, CONF_DOMAIN_RETRYTIME, 300));
    g_default_port =
        static_cast<int>(dynconf3_section_get_long_value(defaults, CONF_DOMAIN_PORT, 25));
    xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n",
         fn, g_default_sessions, g_default_mailsperminute, g_default_mailspersession,
         g_default_retrytime, g_default_port);
    dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, dns_add_configured, nullptr);
    // ZOV_NAMESERVER=address[:port] asks that IPv4 server instead of the system's (a test
    // gives the daemon a name server of its own this way).
    const char *env = getenv("ZOV_NAMESERVER");
    if (env != nullptr && *env != '\0') {
        std::string text = env;
        size_t colon = text.find(':');
        struct sockaddr_in ns{};
        ns.sin_family = AF_INET;
        long port = colon == std::string::npos ? NS_DEFAULTPORT : atol(text.c_str() + colon + 1);
        if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &ns.sin_addr) == 1 && port > 0 &&
            port <= 65535) {
            ns.sin_port = htons((uint16_t)port);
            dns_set_nameserver(&ns);
            xlog(XLOG_INFO, "%s: name server %s from ZOV_NAMESERVER\n", fn, env);
        } else {
            xlog(XLOG_ERROR, "%s: ZOV_NAMESERVER `%s' is not an IPv4 address with a port\n", fn,
                 env);
        }
    }
}

void dns_destroy(void)
{
    const char *fn = "dns_destroy";
    if (g_domains == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", fn, list_size(g_domains));
    list_destroy(g_domains);
    g_domains = nullptr;
    xlog(XLOG_DEBUG, "%s: done\n", fn);
}

domaininfo_t *dns_getlockeddomain(const char *domainname, const char *port)
{
    const char *fn = "dns_getlockeddomain";
    if (domainname == nullptr || g_domains == nullptr)
        return nullptr;
    if (port == nullptr)
        port = "";
    xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", fn, domainname, port);
    domain_key_t key = {domainname, port};
    list_lock(g_domains);
    // Taken out and filed again below: its place follows the time of this look.
    auto *domain = static_cast<domaininfo_t *>(list_extractbyfunc(g_domains, domain_matches, &key));
    if (domain != nullptr) {
        xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", fn, domainname,
             vbuf_notnull(&domain->port));
    } else {
        char defport[16];
        snprintf(defport, sizeof defport, "%d", g_default_port);
        domain = domain_create(domainname, port[0] != 0 ? port : defport, 0, g_default_sessions,
                               g_default_mailspersession, g_default_mailsperminute,
                               g_default_retrytime);
        xlog(XLOG_DEBUG, "%s: Created entry for domain %s\n", fn, domainname);
    }
    mutex_lock(domain->lock);
    domain->lookup = get_timing_secs(nullptr);
    list_insert(g_domains, domain);
    list_unlock(g_domains);
    xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", fn, domainname);
    return domain;
}

void dns_domainlock(domaininfo_t *domain)
{
    if (domain != nullptr)
        mutex_lock(domain->lock);
}

void dns_domainunlock(domaininfo_t *domain)
{
    if (domain != nullptr)
        mutex_unlock(domain->lock);
}

void dns_usedomain(domaininfo_t *domain)
{
    if (domain != nullptr)
        domain->entries++;
}

void dns_releasedomain(domaininfo_t *domain)
{
    if (domain == nullptr)
        return;
    mutex_lock(domain->lock);
    if (domain->entries > 0)
        domain->entries--;
    if (domain->entries == 0)
        xlog(XLOG_DEBUG, "%s: No more entries for domain %s\n", "dns_releasedomain",
             domain->domainname);
    mutex_unlock(domain->lock);
}

void dns_domainrelease(domaininfo_t *domain)
{
    if (domain == nullptr)
        return;
    mutex_lock(domain->lock);
    if (domain->sessions > 0) {
        domain->sessions--;
        if (domain->sessions == 0)
            domain->mailsthissession = 0;
    }
    mutex_unlock(domain->lock);
}

void dns_mailsent(domaininfo_t *domain, time_t now)
{
    if (domain == nullptr)
        return;
    mutex_lock(domain->lock);
    domain->pauses = 0;
    domain->mailsthissession++;
    error_filter_mark(domain->minute_filter, now);
    mutex_unlock(domain->lock);
}

void dns_pause(domaininfo_t *domain)
{
    if (domain == nullptr)
        return;
    mutex_lock(domain->lock);
    time_t now = get_timing_secs(nullptr);
    if (domain->pauses > 0 && now < domain->holduntil) {
        // Failures that end while the domain is paused (another sender's attempt, the
        // second report of one failure) belong to the run that paused it.
        mutex_unlock(domain->lock);
        return;
    }
    // A domain that keeps failing (a dead or broken exchanger, a name server that does not
    // answer) is asked less and less often, not every RETRYTIME for ever.
    long hold = domain->retrytime > 0 ? domain->retrytime : 0;
    long most = hold > DNS_PAUSE_MAX ? hold : DNS_PAUSE_MAX;
    for (int i = 0; i < domain->pauses && hold > 0 && hold < most; i++)
        hold *= 2;
    if (hold > most)
        hold = most;
    if (hold < most)
        domain->pauses++;
    domain->holduntil = now + hold;
    mutex_unlock(domain->lock);
    xlog(XLOG_DEBUG, "%s: Domain %s paused for %ld seconds\n", "dns_pause", domain->domainname,
         hold);
}

static int dns_throttleok_locked(domaininfo_t *domain)
{
    const char *fn = "dns_throttleok";
    time_t now = get_timing_secs(nullptr);
    if (now < domain->holduntil) {
        xlog(XLOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", fn,
             domain->domainname, static_cast<int>(domain->holduntil - now));
        return 0;
    }
    if (domain->mailspersession > 0 && domain->mailsthissession >= domain->mailspersession) {
        xlog(XLOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", fn,
             domain->domainname, domain->mailspersession,
             domain->mailsthissession == 1 ? "" : "s");
        return 0;
    }
    if (domain->mailsperminute <= 0)
        return 1;
    if (!error_filter_above_limit(domain->minute_filter, now)) {
        xlog(XLOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n", fn,
             domain->domainname);
        return 1;
    }
    xlog(XLOG_INFO, "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
         fn, domain->domainname, domain->mailsperminute);
    return 0;
}

int dns_throttleok(domaininfo_t *domain, int lock)
{
    if (domain == nullptr)
        return 0;
    if (lock)
        mutex_lock(domain->lock);
    int ok = dns_throttleok_locked(domain);
    if (lock)
        mutex_unlock(domain->lock);
    return ok;
}
