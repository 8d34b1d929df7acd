/*
 * Decides from a peer's address alone whether a connection may go ahead, by comparing leading
 * address bits with lists of entries. Configuration texts and database rows both end up in
 * ipaccess_add, which turns a host into entries, and the address tests come down to
 * ipaccess_findaccess. Two global lists are rebuilt and swapped by ipaccess_refresh under a shared
 * lock, while per-connector lists from the user table are cached under a mutex and reloaded by
 * age. The variants that take text parse it first and then call the variant for socket addresses.
 * Until the first ipaccess_refresh the global lists are empty and the user table test lets
 * everyone pass.
 */
#include "store/ipaccess.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/db.h"

// The cached zovuseraccess addresses of one connector ("*": the rows for all connectors).
struct ipaccess_list_t {
    time_t updated_at; // monotonic second of the last load
    int loaded;        // 0 until the first load, whatever the clock says
    // The connector name as asked for, or "*"; cache_get finds the list by it.
    char *name;
    // Owned entries, emptied and refilled in place by cache_refresh, so they may be read only
    // under all_ips_lock.
    pbuf_t *ips;
};

static std::atomic<int> permit_localhost{0};
// The global lists, swapped whole by a reload while connections are accepted: a reader
// holds globals_lock shared while it looks into them, and a list is freed only after the
// swap, once no reader can still be in it.
static std::shared_mutex globals_lock;
static pbuf_t *globally_denied = nullptr;  // guarded by globals_lock
static pbuf_t *globally_allowed = nullptr; // guarded by globals_lock
static pbuf_t *all_ips = nullptr; // of ipaccess_list_t, owning; guarded by all_ips_lock
// Created by the first refresh and kept from then on; while it is NULL,
// ipaccess_addr_ok_for_anybody admits everyone.
static mutex_t *all_ips_lock = nullptr;
// Seconds a cached list stays valid; zero or less switches the user table test off.
static std::atomic<long> ip_access_timeout{0};

time_t (*ipaccess_clock)(void) = nullptr;

static time_t ipaccess_now(void)
{
    return ipaccess_clock != nullptr ? ipaccess_clock() : get_timing_secs(nullptr);
}

// ---- entries --------------------------------------------------------------------------

void ipaccess_entry_free(void *entry)
{
    ipaccess_t *e = static_cast<ipaccess_t *>(entry);
    if (e == nullptr)
        return;
    // The name buffer belongs to the entry and has to go before the struct that holds its pointer.
    vbuf_freeptr(&e->addr.name);
    kax_free(e);
}

static pbuf_t *iplist_create(void) { return pbuf_create(16, 16, ipaccess_entry_free); }

// The address bytes of an IPv4 or IPv6 socket address and their count; NULL for another
// family.
static const unsigned char *addr_bytes(const struct sockaddr_storage *ss, int *n)
{
    if (ss->ss_family == AF_INET) {
        *n = 4;
        return reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const struct sockaddr_in *>(ss)->sin_addr);
    }
    if (ss->ss_family == AF_INET6) {
        *n = 16;
        return reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr);
    }
    *n = 0;
    return nullptr;
}

// Appends one entry per usable address and succeeds if at least one was added. With width 64 and a
// host that has both an IPv4 and an IPv6 address, the IPv4 one is skipped with a warning, the IPv6
// one is added and the result is 0.
static int add_addrinfo(pbuf_t *list, const struct addrinfo *res, const char *host, int width)
{
    static const char fn[] = "ipaccess_add";
    int added = 0;
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int bits;
        if (ai->ai_family == AF_INET)
            bits = 32;
        else if (ai->ai_family == AF_INET6)
            bits = 128;
        else
            continue;
        // The copy below goes into a sockaddr_storage, so a longer address would overrun it.
        if (ai->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        // More bits than the address has would compare bytes beyond it.
        if (width > bits) {
            xlog(XLOG_WARNING, "%s: width %d is too large for an address of `%s'\n", fn, width,
                 host);
            continue;
        }
        ipaccess_t *e = static_cast<ipaccess_t *>(kax_calloc(1, sizeof(ipaccess_t)));
        vbuf_init0(&e->addr.name);
        e->addr.addrlen = ai->ai_addrlen;
        memcpy(&e->addr.addr, ai->ai_addr, ai->ai_addrlen);
        // A negative width stands for the full address, 32 or 128 bits; 0 is kept as it is and
        // matches every address of the family.
        e->ipwidth = (unsigned)(width < 0 ? bits : width);
        xlog(XLOG_DEBUG2, "%s: adding address with length %d and width %d\n", fn,
             (int)ai->ai_addrlen, (int)e->ipwidth);
        pbuf_append(list, e);
        added++;
    }
    return added > 0 ? 0 : -1;
}

int ipaccess_add(pbuf_t *list, const char *host, int width)
{
    static const char fn[] = "ipaccess_add";
    if (list == nullptr || host == nullptr || *host == '\0')
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may return the same address once per type, and the list
    // would hold duplicates.
    hints.ai_socktype = SOCK_STREAM;
    // A numeric address is taken as written: the families configured on this host decide
    // nothing about which peers a list names.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        // Only a text that is not numeric gets this far. This call may ask a name server and
        // block, and AI_ADDRCONFIG leaves out families for which this host has no address.
        hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
        rc = getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", fn, host,
             errno, rc, gai_strerror(rc));
        return -1;
    }
    int result = add_addrinfo(list, res, host, width);
    // The entries hold copies of the addresses, so the result can go at once.
    freeaddrinfo(res);
    return result;
}

// The peer's numeric address text as a socket address; 0, or -1 when it is none.
static int parse_peer(const char *remoteip, zov_ipaddr_t *addr)
{
    // Zeroed first, so a failed parse leaves a length of 0, which usable() rejects.
    memset(addr, 0, sizeof *addr);
    if (remoteip == nullptr || *remoteip == '\0')
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a peer's text must not set off a name lookup, and a host name counts as no
    // address.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(remoteip, nullptr, &hints, &res) != 0)
        return -1;
    int rc = -1;
    if (res != nullptr && res->ai_addrlen <= sizeof(addr->addr)) {
        addr->addrlen = res->ai_addrlen;
        memcpy(&addr->addr, res->ai_addr, res->ai_addrlen);
        rc = 0;
    }
    freeaddrinfo(res);
    return rc;
}

// ---- parsing --------------------------------------------------------------------------

// The width after "/": 0 with *width set, or -1 when it is not a plain decimal number.
static int parse_width(const char *p, int *width)
{
    // Needs a digit first, so an empty width and a signed one are both refused; a negative number
    // would otherwise mean the full address.
    if (!isdigit((unsigned char)*p))
        return -1;
    long w = 0;
    // Digits stop counting once w reaches 100000, so w stays at 999999 or less and fits an int.
    // "4294967328" ends as 429496, which add_addrinfo rejects as too wide, instead of wrapping
    // round to 32.
    for (; isdigit((unsigned char)*p); p++)
        if (w < 100000)
            w = w * 10 + (*p - '0');
    // Trailing characters, as in "24x", make the whole width invalid.
    if (*p != '\0')
        return -1;
    *width = (int)w;
    return 0;
}

void accessaddr_parse_to_pbuf(const char *text, pbuf_t *list)
{
    static const char fn[] = "accessaddr_parse_to_pbuf";
    if (text == nullptr || list == nullptr)
        return;
    std::string copy(text);
    size_t pos = 0;
    while (pos < copy.size()) {
        // A blank anywhere in the rest wins over a comma. "a b,c" gives a, b and c, but "a,b c"
        // gives "a,b" as one item and then c.
        size_t end = copy.find_first_of(" \t\r\n\f\v", pos);
        if (end == std::string::npos)
            end = copy.find(',', pos);
        if (end == std::string::npos)
            end = copy.size();
        std::string item = copy.substr(pos, end - pos);
        pos = end + 1;
        // Two separators in a row yield an empty item, which is no error.
        if (item.empty())
            continue;
        int width = -1;
        size_t slash = item.find('/');
        if (slash != std::string::npos) {
            // A width that cannot be read would otherwise widen the entry to every address.
            if (parse_width(item.c_str() + slash + 1, &width) != 0) {
                xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", fn, text);
                xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", fn, text);
                continue;
            }
            // Cuts off the slash and the width, leaving the bare host for the lookup.
            item.resize(slash);
        }
        xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", fn, item.c_str(), width);
        if (ipaccess_add(list, item.c_str(), width) != 0)
            xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", fn, text);
    }
}

void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list)
{
    if (texts == nullptr || list == nullptr)
        return;
    for (int i = 0; i < pbuf_size(texts); i++) {
        const vbuf_t *text = static_cast<const vbuf_t *>(pbuf_getat(texts, i));
        if (text == nullptr || vbuf_length(text) == 0)
            continue;
        // Created only when some text is not empty, so NULL means nothing was configured. If every
        // item is then refused, the list is empty but not NULL; for a connector that matches
        // nobody, whereas NULL means everyone may connect.
        if (*list == nullptr)
            *list = iplist_create();
        accessaddr_parse_to_pbuf(vbuf_notnull(text), *list);
    }
}

pbuf_t *access_list_create(pbuf_t *lines)
{
    pbuf_t *list = nullptr;
    ipaccess_parse_vbufs(lines, &list);
    return list;
}

// ---- matching -------------------------------------------------------------------------

int ipaccess_findaccess(const ipaccess_t *entry, const zov_ipaddr_t *addr)
{
    static const char fn[] = "ipaccess_findaccess";
    if (entry == nullptr || addr == nullptr || addr->addrlen == 0)
        return 0;
    // Families are compared as they stand: an IPv4-mapped IPv6 address does not match an IPv4
    // entry.
    if (entry->addr.addr.ss_family != addr->addr.ss_family)
        return 0;
    int n = 0;
    const unsigned char *a = addr_bytes(&entry->addr.addr, &n);
    const unsigned char *b = addr_bytes(&addr->addr, &n);
    if (a == nullptr || b == nullptr) {
        xlog(XLOG_WARNING, "%s: unknown address family %d\n", fn, (int)addr->addr.ss_family);
        return 0;
    }
    // Splits the width into whole bytes and leftover bits: 20 gives 2 bytes and 4 bits. A width of
    // 0 gives 0 and 0, so nothing is compared and the entry matches its whole family.
    unsigned whole = entry->ipwidth / 8, rest = entry->ipwidth % 8;
    // Keeps the reads below inside the address. For IPv4, width 33 needs 5 bytes where there are
    // 4, so the entry matches nothing.
    if (whole + (rest != 0 ? 1 : 0) > (unsigned)n) {
        xlog(XLOG_DEBUG2, "%s: address just %d bytes, required match %d bytes\n", fn, n,
             (int)whole);
        return 0;
    }
    if (memcmp(a, b, whole) != 0)
        return 0;
    if (rest == 0)
        return 1;
    // Keeps the top rest bits of the next byte. With rest 4 the mask is 0xF0, so 0x1A and 0x15
    // match while 0x1A and 0x2A do not.
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (a[whole] & mask) == (b[whole] & mask) ? 1 : 0;
}

// A NULL list matches nothing here, so a caller for whom NULL means "everyone may connect" must
// settle that before asking.
static int list_matches(const pbuf_t *list, const zov_ipaddr_t *addr)
{
    for (int i = 0; list != nullptr && i < pbuf_size(list); i++)
        if (ipaccess_findaccess(static_cast<const ipaccess_t *>(pbuf_getat(list, i)), addr))
            return 1;
    return 0;
}

// Only an IPv4 or IPv6 address can be tested; anything else (no address at all) is
// denied by every test below, never let through.
static int usable(const zov_ipaddr_t *addr)
{
    return addr != nullptr && addr->addrlen > 0 &&
           (addr->addr.ss_family == AF_INET || addr->addr.ss_family == AF_INET6);
}

int ipaccess_addr_listed(const pbuf_t *list, const zov_ipaddr_t *addr)
{
    return usable(addr) && list_matches(list, addr) ? 1 : 0;
}

int ipaccess_addr_globally_denied(const zov_ipaddr_t *addr)
{
    // Fails towards refusal: an unusable address counts as denied here, and as not allowed in
    // ipaccess_addr_globally_allowed.
    if (!usable(addr))
        return 1;
    std::shared_lock<std::shared_mutex> hold(globals_lock);
    return list_matches(globally_denied, addr) ? 1 : 0;
}

int ipaccess_addr_globally_allowed(const zov_ipaddr_t *addr)
{
    if (!usable(addr))
        return 0;
    std::shared_lock<std::shared_mutex> hold(globals_lock);
    return list_matches(globally_allowed, addr) ? 1 : 0;
}

int ipaccess_listed(const pbuf_t *list, const char *remoteip)
{
    zov_ipaddr_t addr;
    return parse_peer(remoteip, &addr) == 0 ? ipaccess_addr_listed(list, &addr) : 0;
}

// A text that is no address (a cut one, say) is denied: "cannot tell" is never "not
// denied".
int ipaccess_globally_denied(const char *remoteip)
{
    zov_ipaddr_t addr;
    return parse_peer(remoteip, &addr) == 0 ? ipaccess_addr_globally_denied(&addr) : 1;
}

int ipaccess_globally_allowed(const char *remoteip)
{
    zov_ipaddr_t addr;
    return parse_peer(remoteip, &addr) == 0 ? ipaccess_addr_globally_allowed(&addr) : 0;
}

static int is_loopback(const zov_ipaddr_t *addr)
{
    // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence the ntohl. Just
    // that one address counts, not the rest of the 127 block.
    if (addr->addr.ss_family == AF_INET)
        return ntohl(reinterpret_cast<const struct sockaddr_in *>(&addr->addr)->sin_addr.s_addr) ==
               INADDR_LOOPBACK;
    if (addr->addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&addr->addr);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return 0;
}

int ipaccess_addr_isok(const pbuf_t *list, const zov_ipaddr_t *addr)
{
    static const char fn[] = "ipaccess_isok";
    if (!usable(addr))
        return 0;
    // Comes before the list, so with the setting on a loopback peer passes even if the list is
    // NULL or does not name it.
    if (permit_localhost) {
        char text[INET6_ADDRSTRLEN] = "";
        xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr->addr), text, sizeof text);
        xlog(XLOG_DEBUG2, "%s: check ip address `%s'\n", fn, text);
        if (is_loopback(addr))
            return 1;
    }
    return list_matches(list, addr);
}

int ipaccess_isok(const pbuf_t *list, const char *remoteip)
{
    zov_ipaddr_t addr;
    return parse_peer(remoteip, &addr) == 0 ? ipaccess_addr_isok(list, &addr) : 0;
}

int ipaccess_canonical(const char *text, std::string *out)
{
    // Emptied before text is read, so text must not point into *out.
    out->clear();
    zov_ipaddr_t addr;
    if (parse_peer(text, &addr) != 0 || !usable(&addr))
        return -1;
    char buf[INET6_ADDRSTRLEN] = "";
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr.addr), buf, sizeof buf);
    // The buffer starts out empty, so an empty text here means the conversion wrote nothing.
    if (buf[0] == '\0')
        return -1;
    *out = buf;
    return 0;
}

// ---- settings -------------------------------------------------------------------------

static void free_vbuf_cb(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

// A new list of every value of the key; NULL when none holds an item.
static pbuf_t *global_list(dynconf3_t *dc3, conf_name_t key)
{
    // Holds the raw setting texts just for the parse; the entries keep addresses, not these
    // strings, so it is freed before returning.
    pbuf_t *texts = pbuf_create(4, 4, free_vbuf_cb);
    dynconf3_append_pbuf(dc3, key, CONF_TYPE_STRING, texts);
    pbuf_t *list = nullptr;
    ipaccess_parse_vbufs(texts, &list);
    pbuf_free(texts);
    return list;
}

static void iplistcache_free(void *p)
{
    ipaccess_list_t *l = static_cast<ipaccess_list_t *>(p);
    if (l == nullptr)
        return;
    kax_free(l->name);
    pbuf_free(l->ips);
    kax_free(l);
}

void ipaccess_refresh(dynconf3_t *dc3)
{
    permit_localhost = dynconf3_get_long_value(dc3, CONF_PERMIT_LOCALHOST, 0) > 0 ? 1 : 0;
    int64_t timeout = dynconf3_get_long_value(dc3, CONF_IP_ACCESS_TIMEOUT, 0);
    // Clamped because long may be narrower than the 64-bit setting. cache_refresh reads the value
    // at each age test, so a new timeout also applies to lists already cached.
    ip_access_timeout = timeout > LONG_MAX ? LONG_MAX : (long)timeout;
    // Built aside and swapped in, so a list is never seen half-built.
    pbuf_t *deny = global_list(dc3, CONF_IP_DENY);
    pbuf_t *allow = global_list(dc3, CONF_IP_ALLOW);
    {
        // Host names were resolved while building the lists, before this lock, so a slow lookup
        // does not hold up readers; only the pointer swap excludes them.
        std::unique_lock<std::shared_mutex> hold(globals_lock);
        std::swap(deny, globally_denied);
        std::swap(allow, globally_allowed);
    }
    // After the swap these two names hold the previous lists, not the ones just built.
    pbuf_free(deny);
    pbuf_free(allow);
    // Nothing guards the creation of the lock itself, so the first refresh must finish before
    // other threads run the user table test.
    if (all_ips_lock == nullptr)
        all_ips_lock = mutex_create();
    mutex_lock(all_ips_lock);
    if (all_ips == nullptr)
        all_ips = pbuf_create(16, 16, iplistcache_free);
    mutex_unlock(all_ips_lock);
}

// ---- the addresses of the user table --------------------------------------------------

// REQUIRES: all_ips_lock. The cached list of name, created empty on first use.
static ipaccess_list_t *cache_get(const char *name)
{
    // Lists are not removed again, so the cache grows by one for each distinct name asked for, "*"
    // and the empty name included.
    for (int i = 0; i < pbuf_size(all_ips); i++) {
        ipaccess_list_t *l = static_cast<ipaccess_list_t *>(pbuf_getat(all_ips, i));
        if (l != nullptr && strcmp(l->name, name) == 0)
            return l;
    }
    // The zeroed struct has loaded at 0, which makes cache_refresh fill the list on first use.
    ipaccess_list_t *l = static_cast<ipaccess_list_t *>(kax_calloc(1, sizeof(ipaccess_list_t)));
    l->name = xstrdup(name);
    l->ips = iplist_create();
    pbuf_append(all_ips, l);
    return l;
}

// REQUIRES: all_ips_lock. Reloads the list from the table when it is due.
static void cache_refresh(ipaccess_list_t *l, dbprofile_t *profile)
{
    static const char fn[] = "ipaccess_ok_for_anybody";
    time_t now = ipaccess_now();
    // With a timeout of 60 and a load at second 100, the list serves through second 159 and is
    // reloaded by the first test from 160 on.
    if (l->loaded && now - l->updated_at < (time_t)ip_access_timeout)
        return;
    // Emptied and stamped before the query, so a failed load also counts as one: the list then
    // admits nobody until the timeout has passed, and the database is not asked again for every
    // connection in between.
    pbuf_clear(l->ips);
    l->updated_at = now;
    l->loaded = 1;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) {
        xlog(XLOG_WARNING, "%s: no database for the addresses of connector %s\n", fn, l->name);
        return;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    // A NULL ipaddress is read as 0 and comes back as the all-zero IPv4 text, which is used only
    // when ipstr is empty.
    vbuf_append(&sql, "SELECT INET_NTOA(IFNULL(ipaddress, 0)), ipwidth, ipstr FROM ");
    db_appendtablename(&sql, "zovuseraccess");
    vbuf_append(&sql, " WHERE connector=");
    db_appendstring(dbh, &sql, l->name);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    // Released before the rows are read, so the handle is not held during host lookups in
    // ipaccess_add.
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    for (dbrow_t *row; res != nullptr && (row = dbresult_fetchrow(res)) != nullptr;) {
        const vbuf_t *ipstr = dbrow_field(row, 2);
        const vbuf_t *host =
            ipstr != nullptr && vbuf_length(ipstr) > 0 ? ipstr : dbrow_field(row, 0);
        if (host == nullptr)
            continue;
        // The result is ignored on purpose of the loop: a row whose host or width cannot be used
        // is left out and the remaining rows still count.
        ipaccess_add(l->ips, vbuf_notnull(host), dbrow_int(row, 1, 0));
    }
    dbresult_free(res);
}

int ipaccess_addr_ok_for_anybody(dbprofile_t *profile, const zov_ipaddr_t *addr,
                                 const char *connectorname)
{
    static const char fn[] = "ipaccess_ok_for_anybody";
    if (ip_access_timeout <= 0 || all_ips_lock == nullptr)
        return 1;
    int parsed = usable(addr);
    const char *name = connectorname != nullptr ? connectorname : "";
    int ok = 0;
    // Held through both the reload and the match, since another thread's reload would empty the
    // list being searched.
    mutex_lock(all_ips_lock);
    // The connector's own rows come first; the "*" list is looked up, and reloaded if due, only
    // when they do not admit the peer.
    for (const char *n : {name, "*"}) {
        ipaccess_list_t *l = cache_get(n);
        cache_refresh(l, profile);
        if (parsed && list_matches(l->ips, addr)) {
            ok = 1;
            break;
        }
    }
    mutex_unlock(all_ips_lock);
    if (!ok) {
        char text[INET6_ADDRSTRLEN] = "";
        // An unusable address is logged with an empty text after "from".
        if (parsed)
            xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr->addr), text, sizeof text);
        std::string line = "cannot find any user who is allowed to connect to connector ";
        line.append(name).append(" from ").append(text);
        xlog(XLOG_INFO, "%s: %s\n", fn, line.c_str());
    }
    return ok;
}

int ipaccess_ok_for_anybody(dbprofile_t *profile, const char *remoteip, const char *connectorname)
{
    zov_ipaddr_t addr;
    // Goes on with an address of length 0 instead of refusing here: the result is still 1 while
    // the test is switched off, and otherwise the refusal is logged like any other.
    if (parse_peer(remoteip, &addr) != 0)
        memset(&addr, 0, sizeof addr);
    return ipaccess_addr_ok_for_anybody(profile, &addr, connectorname);
}
