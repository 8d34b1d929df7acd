// Address-translation pools: the pools of the SATPOOL sections with their address ranges,
// the translation of a source address into a pool address, the mapping of a reply back to
// the original sender, and the expiry of mappings. The maps and lists of a pool and the
// copies of its entries are kept by the pool store (satdb.cpp).
#include "store/sat.h"

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/lineconf.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/tree.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/qedb.h"

// The value for a SATPOOL section that gives no expiry: 4320 minutes are 72 hours, kept in the
// pool as 259200 seconds.
#define SATPOOL_DEFAULT_EXPIRE_MINUTES 4320
// Suffixes of seven digits or more span at most a million addresses.
#define SAT_LARGE_RANGE_DIGITS 7
#define SAT_LARGE_RANGE_SPAN 999999
// Longer suffixes do not fit the number they are read into.
#define SAT_MAX_SUFFIX_DIGITS 18
// "@file" lines may name files again; this many levels stop a file naming itself.
#define SAT_MAX_FILE_DEPTH 4
// The destination key of every message in an IGNORE_DESTADDR pool.
#define SAT_IGNORED_DESTKEY "x"

// Lines about one instance go to its connector's log, others to the general log.
#define SATLOG(cc, level, ...)                                  \
    do {                                                        \
        if ((cc) != nullptr)                                    \
            CCLOG((cc), XLOG_FAC_SAT | (level), __VA_ARGS__);   \
        else                                                    \
            xlog(XLOG_FAC_SAT | (level), __VA_ARGS__);          \
    } while (0)

// The longest expiry in seconds among the configured pools. satpool_createall sets it back to 0
// and the sections then raise it one by one, so a refresh can also lower it.
int satpool_maxexpire = 0;

// The destination address buffer of the sat_create running on this thread: the store's
// create slot gets only the destination key, which is "x" in an IGNORE_DESTADDR pool, and
// a received message has its formatted destination only in that buffer yet.
static thread_local const vbuf_t *sat_create_dest = nullptr;

// The pools in section order; changed only at start and refresh, under satpools_lock.
static pbuf_t *satpools = nullptr;
// Guards the list itself, not what is in a pool. Locks are taken in the order satpools_lock, the
// pool's lock, the destination list's lock; taking them the other way round could deadlock with
// satpools_expire, which goes through all three.
static std::mutex satpools_lock;

// ---- Small helpers ----------------------------------------------------------------------

int satpool_size(const satpool_t *pool)
{
    return pool != nullptr ? pbuf_size(pool->addresses) : 0;
}

// Builds "<address>/<destkey>", the key form of both maps of a pool: address "1005" and
// destination "4670" give "1005/4670", or "1005/x" in an IGNORE_DESTADDR pool. The buffer is
// emptied first, so one buffer can serve for several keys in a row; the caller frees it.
void sat_buildkey(vbuf_t *key, const char *address, const char *destkey)
{
    vbuf_init(key);
    vbuf_append(key, address != nullptr ? address : "");
    vbuf_appendbyte(key, '/');
    vbuf_append(key, destkey != nullptr ? destkey : "");
}

// Addresses ordered by length, then by bytes: the order of the numbers they spell, so
// that "1000000" is not taken for a member of "100" to "199".
static int sat_address_compare(const char *a, size_t alen, const char *b, size_t blen)
{
    if (alen != blen)
        return alen < blen ? -1 : 1;
    // The lengths are equal here, so alen bounds the read of both sides, and for digits the byte
    // order is the order of the numbers.
    return memcmp(a, b, alen);
}

// The sort callback gets pointers to the array's elements, hence the extra level. It must keep the
// same order as satpool_contains, which relies on the first and last address of the sorted array.
static int sat_address_sort(const void *a, const void *b)
{
    const char *x = *(const char *const *)a;
    const char *y = *(const char *const *)b;
    return sat_address_compare(x, strlen(x), y, strlen(y));
}

// Compares with the two ends only, not with the array. In a pool of "100-199, 300-399" the address
// "250" therefore counts as contained, and the mapping lookup that follows decides whether it is
// known. The ends are kept apart from the array, so the answer stays the same when a RANDOM pool
// shuffles its addresses.
int satpool_contains(const satpool_t *pool, const char *address)
{
    if (pool == nullptr || address == nullptr || vbuf_length(&pool->first_address) == 0)
        return 0;
    size_t len = strlen(address);
    const vbuf_t *first = &pool->first_address;
    const vbuf_t *last = &pool->last_address;
    return sat_address_compare(address, len, vbuf_notnull(first), (size_t)vbuf_length(first)) >= 0 &&
           sat_address_compare(address, len, vbuf_notnull(last), (size_t)vbuf_length(last)) <= 0;
}

// For the optional buffers of an entry, where NULL means no value: the old buffer is released even
// when there is no new text, so nothing of an earlier message stays behind.
static void sat_setbuf(vbuf_t **bufp, const char *text, int len)
{
    vbuf_destroy_ptr(bufp);
    if (text != nullptr && len > 0)
        *bufp = vbuf_createbuf2(text, len);
}

// The counterpart for buffers embedded in the entry, where an empty buffer means no value.
static void sat_settext(vbuf_t *buf, const char *text, int len)
{
    vbuf_init(buf);
    if (text != nullptr && len > 0)
        vbuf_append2(buf, text, len);
}

// ---- Address ranges ---------------------------------------------------------------------

// The addresses of one ADDRESSRANGE, gathered before they go into the pool in one piece:
// a pool may have a million of them.
struct sat_addresses_t {
    satpool_t *pool;
    std::vector<std::string> list;
    // The nesting level of the "@file" being read. It travels in this struct because the line
    // callback gets nothing but the config pointer and the line.
    int depth;
};

// Declared ahead because the two call each other: a value naming a file has its lines read by
// sat_rangeline, which passes each line back here.
static void satpool_setaddresses2(sat_addresses_t *addrs, const char *value, int depth);

static void satpool_addaddress(sat_addresses_t *addrs, std::string address)
{
    addrs->list.push_back(std::move(address));
    periodic_log("SAT pool addresses", nullptr);
}

static bool sat_all_digits(const std::string &s)
{
    for (char ch : s)
        if (!isdigit((unsigned char)ch))
            return false;
    return !s.empty();
}

// Expands a range by counting over the part where its ends differ and padding the count to that
// width. "4610050" to "4610129" share "4610", leaving the suffixes "050" and "129"; counting from
// 50 to 129 with three digits gives 80 addresses, "4610050" first.
static void satpool_addrange(sat_addresses_t *addrs, const std::string &low, const std::string &high)
{
    static const char fn[] = "satpool_addrange";
    satpool_t *pool = addrs->pool;
    // With ends of one length a single suffix width fits the whole range, and each address made
    // has the length of its ends, which the ordering by length needs.
    if (low.size() != high.size()) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: Range limits %s and %s has different lengths, ignored!\n",
             fn, low.c_str(), high.c_str());
        return;
    }
    // Equal ends must be handled before the scan for the common prefix: it would take up the whole
    // text and leave empty suffixes, which are refused as not numeric. It also lets a single
    // address that is not a number through.
    if (low == high) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: satpool %s has a singleton range (%s)\n", fn,
             pool->name, low.c_str());
        satpool_addaddress(addrs, low);
        return;
    }
    size_t p = 0;
    while (p < low.size() && low[p] == high[p])
        p++;
    int n = (int)(low.size() - p);
    std::string lowsuffix = low.substr(p), highsuffix = high.substr(p);
    // Only the differing part has to be digits. The prefix may hold other characters, so "+4610"
    // to "+4619" is a range with the suffixes "0" and "9".
    if (n > SAT_MAX_SUFFIX_DIGITS || !sat_all_digits(lowsuffix) || !sat_all_digits(highsuffix)) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: satpool %s range %s - %s is not a number range, ignored\n",
             fn, pool->name, low.c_str(), high.c_str());
        return;
    }
    long long from = strtoll(lowsuffix.c_str(), nullptr, 10);
    long long to = strtoll(highsuffix.c_str(), nullptr, 10);
    if (n >= SAT_LARGE_RANGE_DIGITS) {
        to = from + SAT_LARGE_RANGE_SPAN;
        // The top never gains a digit: every address of a range has the length of its ends.
        long long max = 1;
        // Makes the smallest number with n + 1 digits. With n = 7 that is 10000000, so a start of
        // 9500000 first gives a top of 10499999, which is then cut to 9999999.
        for (int i = 0; i < n; i++)
            max *= 10;
        if (to > max - 1)
            to = max - 1;
        xlog(XLOG_FAC_SAT | XLOG_WARNING,
             "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n", fn,
             pool->name, low.c_str(), high.c_str(), (int)p, low.c_str(), n, to);
    }
    // Room for the longest suffix and its terminator: n is at most 18 here and the count never
    // grows beyond n digits.
    char digits[SAT_MAX_SUFFIX_DIGITS + 2];
    std::string prefix = low.substr(0, p);
    for (long long i = from; i <= to; i++) {
        snprintf(digits, sizeof digits, "%0*lld", n, i);
        satpool_addaddress(addrs, prefix + digits);
    }
}

// Called by config_read for each line of an "@file". The line is one level deeper than the file's
// own name: the configured value has level 0, lines of its file level 1, and an "@" line at level
// 4 is refused, so files can nest four deep.
static int sat_rangeline(void *config, vbuf_t *line)
{
    auto *addrs = static_cast<sat_addresses_t *>(config);
    satpool_setaddresses2(addrs, vbuf_notnull(line), addrs->depth + 1);
    return 0;
}

static bool sat_separator(char ch)
{
    return ch == ' ' || ch == '\t' || ch == ',' || ch == '\r' || ch == '\n';
}

// Reads single addresses and "low-high" ranges separated by blanks, commas or line ends: "100-102,
// 200" adds 100, 101, 102 and 200. An "@" counts only as the first character after separators, and
// then the whole rest of the value is the file name. A missing value adds nothing, which makes
// satpool_createone refuse the pool.
static void satpool_setaddresses2(sat_addresses_t *addrs, const char *value, int depth)
{
    static const char fn[] = "satpool_setaddresses";
    satpool_t *pool = addrs->pool;
    if (value == nullptr)
        return;
    while (sat_separator(*value))
        value++;
    if (value[0] == '@') {
        if (depth >= SAT_MAX_FILE_DEPTH) {
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: satpool %s: `%s' nested too deep, ignored\n", fn,
                 pool->name, value);
            return;
        }
        // The level is put back after the nested file because later lines of the outer file take
        // theirs from the same field. Without that, each "@" line would push the lines after it
        // deeper until they were refused.
        int saved_depth = addrs->depth;
        addrs->depth = depth;
        // A failed read is only logged. Addresses gathered before it stay in the list, so the pool
        // can still be made from them.
        int rc = config_read(value + 1, addrs, sat_rangeline);
        addrs->depth = saved_depth;
        if (rc != 0)
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: satpool %s could not read `%s'\n", fn, pool->name,
                 value + 1);
        return;
    }
    const char *p = value;
    // A word ends at a separator or at "-", so an address cannot contain a "-". The result may be
    // empty, which both uses below check for.
    auto word = [&p]() {
        const char *start = p;
        while (*p != '\0' && !sat_separator(*p) && *p != '-')
            p++;
        return std::string(start, (size_t)(p - start));
    };
    auto skip = [&p]() {
        while (sat_separator(*p))
            p++;
    };
    skip();
    while (*p != '\0') {
        std::string low = word();
        // Blanks are skipped before looking for the "-", so "100 - 199" is one range while "100
        // 199" is two single addresses.
        skip();
        if (*p == '-') {
            p++;
            skip();
            std::string high = word();
            // A range lacking either end adds nothing: for "100-" not even the address 100 is
            // taken.
            if (!low.empty() && !high.empty())
                satpool_addrange(addrs, low, high);
        } else if (!low.empty()) {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: satpool %s uses address %s\n", fn, pool->name,
                 low.c_str());
            satpool_addaddress(addrs, low);
        }
        skip();
        // A "-" without a low end is skipped, never looped on.
        if (*p == '-')
            p++;
    }
}

// ---- Pools --------------------------------------------------------------------------------

static satpool_t *satpool_new(const char *name)
{
    // The zeroed memory leaves the flags and the expiry at 0 until satpool_createone sets them.
    // The new pool is in no list yet, so it can be filled without taking its lock.
    auto *pool = static_cast<satpool_t *>(kax_calloc(1, sizeof(satpool_t)));
    pool->name = xstrdup(name);
    pool->addresses = pbuf_create(0, 0, kax_free);
    vbuf_init0(&pool->first_address);
    vbuf_init0(&pool->last_address);
    pool->lock = mutex_create();
    sat_db_pool_init(pool);
    return pool;
}

// Releases a pool and everything it owns. It is the element destructor of the pool list and is
// also called directly for a pool refused before it got there. The store's part goes first, while
// the pool's other fields still exist.
static void satpool_free(void *element)
{
    auto *pool = static_cast<satpool_t *>(element);
    if (pool == nullptr)
        return;
    sat_db_pool_clear(pool);
    pbuf_free(pool->addresses);
    vbuf_freeptr(&pool->first_address);
    vbuf_freeptr(&pool->last_address);
    mutex_destroy(pool->lock);
    kax_free(pool->name);
    kax_free(pool);
}

static int satpool_name_is(void *element, const void *arg)
{
    return strcmp(static_cast<satpool_t *>(element)->name, static_cast<const char *>(arg)) == 0;
}

// REQUIRES: satpools_lock.
static satpool_t *satpool_find_locked(const char *name)
{
    if (satpools == nullptr)
        return nullptr;
    return static_cast<satpool_t *>(pbuf_find(satpools, satpool_name_is, name));
}

// The pool is used after the lock is released. That holds because pools are only ever added to the
// list, never removed singly, so the pointer stays good until satpools_free.
satpool_t *satpool_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    satpool_t *pool;
    {
        std::lock_guard<std::mutex> guard(satpools_lock);
        pool = satpool_find_locked(name);
    }
    if (pool == nullptr)
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: did not find SAT pool `%s'\n", __func__, name);
    return pool;
}

struct sat_createall_t {
    // 0, or -1 once a section was refused. It is never set back, so one bad section makes
    // satpool_createall fail although the remaining sections are still read.
    int result;
};

// One SATPOOL section. REQUIRES: satpools_lock; runs under the configuration lock.
static void satpool_createone(const char *name, conf_section_t *section, void *arg)
{
    static const char fn[] = "satpool_createone";
    auto *all = static_cast<sat_createall_t *>(arg);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: creating SAT pool %s\n", fn, name);
    // A pool that exists already, as on a refresh, keeps its addresses and its mappings; only the
    // flags and the expiry below are read anew. A changed ADDRESSRANGE of such a pool has no
    // effect.
    satpool_t *pool = satpool_find_locked(name);
    if (pool == nullptr) {
        pool = satpool_new(name);
        char *range = dynconf3_section_get_string_value_or(section, CONF_SAT_ADDRESSRANGE, nullptr,
                                                           nullptr);
        sat_addresses_t addrs = {pool, {}, 0};
        satpool_setaddresses2(&addrs, range, 0);
        periodic_log(nullptr, nullptr);
        // The empty array from satpool_new gives way to one created with the final count, so that
        // filling it need not grow it step by step.
        pbuf_free(pool->addresses);
        pool->addresses = pbuf_create((int)addrs.list.size(), 0, kax_free);
        for (const std::string &address : addrs.list)
            pbuf_append(pool->addresses, xstrdup(address.c_str()));
        // A pool without addresses is not entered in the list, so satpool_find does not know it.
        // The range text is freed only after the message that prints it.
        if (pbuf_size(pool->addresses) == 0) {
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", fn, name,
                 range != nullptr ? range : "");
            kax_free(range);
            satpool_free(pool);
            all->result = -1;
            return;
        }
        kax_free(range);
        // Must come before the ends are read: the lowest and highest address of all ranges
        // together are then simply the first and the last element.
        pbuf_sort(pool->addresses, sat_address_sort);
        int n = pbuf_size(pool->addresses);
        vbuf_append(&pool->first_address, static_cast<char *>(pbuf_getat(pool->addresses, 0)));
        vbuf_append(&pool->last_address, static_cast<char *>(pbuf_getat(pool->addresses, n - 1)));
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: got first `%s' last `%s'\n", fn,
             vbuf_notnull(&pool->first_address), vbuf_notnull(&pool->last_address));
        // The pool is entered only once its addresses and ends are complete; from here on the list
        // owns it.
        pbuf_append(satpools, pool);
    }
    // Each option sets its flag when its value is above 0 and clears it otherwise, so an option
    // taken out of the section is switched off at the next refresh.
    static const struct {
        conf_name_t key;
        int flag;
    } flags[] = {{CONF_SAT_THREADED, SATPOOL_THREADED},
                 {CONF_SAT_QUOTEDREPLY, SATPOOL_QUOTEDREPLY},
                 {CONF_SAT_IGNORE_DESTADDR, SATPOOL_IGNORE_DESTADDR},
                 {CONF_SAT_SOFTFAIL, SATPOOL_SOFTFAIL},
                 {CONF_SAT_RANDOM, SATPOOL_RANDOM}};
    int64_t minutes = dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE,
                                                      SATPOOL_DEFAULT_EXPIRE_MINUTES);
    if (minutes < 0)
        minutes = 0;
    // Keeps the seconds within an int: the limit is 35791394 minutes, or 2147483640 seconds. An
    // expiry of 0 minutes is allowed and makes a mapping due at the next expiry run.
    if (minutes > INT32_MAX / 60)
        minutes = INT32_MAX / 60;
    // On a refresh other threads may be translating with this pool, and they read its flags,
    // expiry and address order under the same lock.
    mutex_lock(pool->lock);
    for (const auto &f : flags) {
        if (dynconf3_section_get_long_value(section, f.key, 0) > 0)
            pool->flags |= f.flag;
        else
            pool->flags &= ~f.flag;
    }
    pool->expire = (int)(minutes * 60);
    // Shuffles in place, and again at each refresh. A list's current position is only an index, so
    // its search then goes on at some other address; the test for a free address still decides
    // what is handed out.
    if (pool->flags & SATPOOL_RANDOM)
        pbuf_randomize(pool->addresses);
    mutex_unlock(pool->lock);
    if (pool->expire > satpool_maxexpire)
        satpool_maxexpire = pool->expire;
}

// Creates the missing pools and renews the settings of the others, from dc3 or, when that is NULL,
// from the current configuration, which is held meanwhile. Returns 0, the error of the store, or
// -1 when a section was refused. A pool whose section is gone stays in the list with its old
// settings.
int satpool_createall(dynconf3_t *dc3, int init_db)
{
    static const char fn[] = "satpool_createall";
    int result = 0;
    bool created = false;
    {
        std::lock_guard<std::mutex> guard(satpools_lock);
        if (satpools == nullptr) {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: creating SAT pool list\n", fn);
            satpools = pbuf_create(0, 0, satpool_free);
            created = true;
        }
    }
    // The store is opened once, with the first creation of the list, and before any pool is made,
    // since a new pool sets up its maps through the store. It runs outside satpools_lock, which a
    // thread cannot take twice.
    if (created && init_db)
        result = sat_db_init();
    if (result == 0) {
        dynconf3_t *conf = dc3 != nullptr ? dc3 : dynconf3_hold();
        sat_createall_t all = {0};
        {
            std::lock_guard<std::mutex> guard(satpools_lock);
            satpool_maxexpire = 0;
            dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, satpool_createone, &all);
        }
        // Only a configuration held here is released; one passed in stays the caller's.
        if (dc3 == nullptr)
            dynconf3_release(conf);
        result = all.result;
    }
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: returning %d\n", fn, result);
    return result;
}

// Calls func for each pool with satpools_lock held throughout. The lock is not recursive, so func
// must not call satpool_find or this function; it may take a pool's lock.
void sat_for_all_pools(sat_pool_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    std::lock_guard<std::mutex> guard(satpools_lock);
    int n = satpools != nullptr ? pbuf_size(satpools) : 0;
    for (int i = 0; i < n; i++)
        func(static_cast<satpool_t *>(pbuf_getat(satpools, i)), arg);
}

static int satpools_count(void)
{
    std::lock_guard<std::mutex> guard(satpools_lock);
    return satpools != nullptr ? pbuf_size(satpools) : 0;
}

// With persistfiles set, each mapping was saved when it was created or used, so nothing is left to
// write here. Otherwise all are saved now, which has to happen before the store is closed.
void satpools_shutdown(void)
{
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: saving %d SAT pools\n", __func__, satpools_count());
    if (!persistfiles)
        satpools_persistall();
    sat_db_shutdown();
}

void satpools_free(void)
{
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: clear %d SAT pools\n", __func__, satpools_count());
    // Taken only after the log line, because satpools_count takes the same lock. Freeing the list
    // frees every pool, so no pointer from satpool_find may be used afterwards.
    std::lock_guard<std::mutex> guard(satpools_lock);
    pbuf_free_ptr(&satpools);
    satpool_maxexpire = 0;
}

void satpools_expire(void)
{
    sat_db_expire(time(nullptr));
}

// ---- Translating --------------------------------------------------------------------------

int sat_find_free_number(connectorchild_t *cc, satpool_t *pool, int start, int *next,
                         sat_find_free_func_t func, void *arg)
{
    // Tries every address once, beginning at start and wrapping round. With 5 addresses and start
    // 3 the order is 3, 4, 0, 1, 2; if 4 is free, 4 is returned and next becomes 0. Without a free
    // address the result is -1 and next is left as it was.
    int size = satpool_size(pool);
    if (size == 0 || func == nullptr)
        return -1;
    if (start < 0 || start >= size)
        start = 0;
    for (int attempt = 0; attempt < size; attempt++) {
        int index = (start + attempt) % size;
        const char *candidate = static_cast<const char *>(pbuf_getat(pool->addresses, index));
        if (func(arg, candidate)) {
            SATLOG(cc, XLOG_DEBUG2, "%s: %s found sat address %s on attempt %d\n", __func__,
                   cc_name(cc), candidate, attempt + 1);
            if (next != nullptr)
                *next = (index + 1) % size;
            return index;
        }
    }
    return -1;
}

// Chooses the pool and the destination key and leaves the mapping to the store, which replaces
// source in place. A result of 0 also covers messages that need no translation, as when no pool is
// configured; their source stays as it is.
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest)
{
    static const char fn[] = "sat_create";
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || source == nullptr ||
        vbuf_length(source) == 0)
        return 0;
    connector_t *connector = cc->connector;
    satpool_t *pool = nullptr;
    if (incoming) {
        // The user of a connection is read under its lock, and only the pool pointer is kept after
        // it. A pool set for the user goes before the one of the connector.
        mutex_lock(cc->userlock);
        if (cc->au != nullptr)
            pool = cc->au->satpool_create;
        mutex_unlock(cc->userlock);
        if (pool == nullptr)
            pool = connector->satpool_create_in;
    } else {
        pool = connector->satpool_create;
    }
    if (pool == nullptr)
        return 0;
    if (satpool_size(pool) == 0) {
        SATLOG(cc, XLOG_ERROR, "%s: %s pool %s has no usable address range\n", fn, cc_name(cc),
               pool->name);
        return 0;
    }
    // The key decides how far an address can be shared. Normally each destination has its own
    // mappings, so a pool of 100 addresses serves 100 mappings per destination; with the common
    // key it serves 100 in all.
    const char *destkey = (pool->flags & SATPOOL_IGNORE_DESTADDR) ? SAT_IGNORED_DESTKEY
                                                                  : vbuf_notnull(dest);
    SATLOG(cc, XLOG_DEBUG2, "%s: %s looking for sessions for destaddr `%s'\n", fn, cc_name(cc), destkey);
    // Set only for the length of this call. Left in place, it would point into a buffer of the
    // caller that may be gone when this thread next fills an entry.
    sat_create_dest = dest;
    int rc = sat_db_create(cc, qe, pool, source, destkey);
    sat_create_dest = nullptr;
    return rc;
}

// The message's text option as a new optional buffer, or nothing.
static void sat_option_to_buf(QE *qe, int key, vbuf_t **bufp, const char *prefix = nullptr)
{
    vbuf_destroy_ptr(bufp);
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    // Returning before the prefix is added keeps a message without a subject without one, instead
    // of giving its reply the subject "Re: ".
    if (text == nullptr || len <= 0)
        return;
    *bufp = vbuf_create(0, 0);
    if (prefix != nullptr)
        vbuf_append(*bufp, prefix);
    vbuf_append2(*bufp, text, len);
}

// Fills the entry from the message for the replies that will come back to its address.
// REQUIRES: the pool's lock.
static void satentry_populate_from_qe(connectorchild_t *cc, satentry_t *entry, QE *qe,
                                      satpool_t *pool)
{
    static const char fn[] = "satentry_populate_from_qe";
    const char *name = cc_name(cc);
    int len = 0;
    const char *text;
    // Only a threaded pool has an entry per message, so only there can a reply be tied to one
    // message. In other pools these fields stay empty and satentry_copy_to_qe passes over them.
    if (pool->flags & SATPOOL_THREADED) {
        qe_db_getid(qe);
        sat_settext(&entry->reference, qe_id_s(qe), (int)strlen(qe_id_s(qe)));
        SATLOG(cc, XLOG_DEBUG2, "%s: %s saving reference `%s'\n", fn, name,
               vbuf_notnull(&entry->reference));
        text = qe_option_get2(qe, MGP_KEY_MESSAGEID, &len);
        sat_settext(&entry->messageid, text, len);
        sat_option_to_buf(qe, MGP_KEY_REFERENCES, &entry->references);
        if (pool->flags & SATPOOL_QUOTEDREPLY) {
            // The text is stored as UTF-8 whatever the message used, with the message's own
            // character code kept beside it.
            text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
            int charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, CHARCODE_UNKNOWN);
            vbuf_destroy_ptr(&entry->origmessage);
            if (text != nullptr && len > 0) {
                entry->origmessage = vbuf_create(0, 0);
                xstrcharset2(text, len, charcode, CHARCODE_UTF8, entry->origmessage);
            }
            entry->origmessage_charset = charcode;
        }
        // The common key "x" says nothing about the real destination, so it is kept in the entry;
        // satentry_copy_to_qe makes it the source of the reply.
        if (pool->flags & SATPOOL_IGNORE_DESTADDR) {
            if (sat_create_dest != nullptr) {
                vbuf_init(&entry->destaddr);
                vbuf_appendbuf(&entry->destaddr, sat_create_dest);
            } else {
                text = qe_option_get2(qe, MGP_KEY_DESTADDR, &len);
                sat_settext(&entry->destaddr, text, len);
            }
        }
    }
    sat_option_to_buf(qe, MGP_KEY_SOURCEFULLNAME, &entry->sourcefullname);
    sat_option_to_buf(qe, MGP_KEY_DESTFULLNAME, &entry->destfullname);
    sat_option_to_buf(qe, MGP_KEY_SUBJECT, &entry->subject, "Re: ");
    // Cleared first, since a reused entry may carry the route of an earlier message. The user's
    // route is taken for connectors of type IN, and the message's own ROUTESAT option then
    // replaces it.
    vbuf_destroy_ptr(&entry->route);
    if (cc != nullptr && cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_IN) {
        mutex_lock(cc->userlock);
        if (cc->au != nullptr && cc->au->routesat != nullptr && cc->au->routesat[0] != '\0')
            entry->route = vbuf_createbuf(cc->au->routesat);
        mutex_unlock(cc->userlock);
    }
    text = qe_option_get2(qe, MGP_KEY_ROUTESAT, &len);
    if (text != nullptr && len > 0)
        sat_setbuf(&entry->route, text, len);
    if (entry->route != nullptr)
        SATLOG(cc, XLOG_DEBUG, "%s: %s replies will be routed to `%s'\n", fn, name,
               vbuf_notnull(entry->route));
    text = qe_option_get2(qe, MGP_KEY_USERNAME, &len);
    sat_settext(&entry->username, text, len);
    // Counted from the latest message, so a mapping in steady use does not run out. The entry must
    // be out of both expiry lists while this changes.
    entry->expire = time(nullptr) + pool->expire;
}

struct sat_free_arg_t {
    satpool_t *pool;
    const char *destkey;
    // Rebuilt for each candidate, so a search over a large pool reuses one buffer. Whoever starts
    // the search initialises and frees it.
    vbuf_t key;
};

// A candidate is free when no entry maps it for the destination key.
static int sat_address_is_free(void *arg, const char *address)
{
    auto *a = static_cast<sat_free_arg_t *>(arg);
    sat_buildkey(&a->key, address, a->destkey);
    int size = 0;
    return tcmapget(a->pool->sat_map, vbuf_notnull(&a->key), vbuf_length(&a->key), &size) == nullptr;
}

// The map value of key, or NULL.
static satentry_t *sat_map_get(TCMAP *map, const vbuf_t *key)
{
    // The maps hold the bytes of a pointer, not the entry itself. The size is checked before they
    // are copied out, and copying puts no demand on their alignment.
    int size = 0;
    const void *value = tcmapget(map, vbuf_notnull(key), vbuf_length(key), &size);
    if (value == nullptr || size != (int)sizeof(satentry_t *))
        return nullptr;
    satentry_t *entry;
    memcpy(&entry, value, sizeof entry);
    return entry;
}

static void sat_map_put(TCMAP *map, const vbuf_t *key, satentry_t *entry)
{
    // An existing value of the key is replaced. In a threaded pool this is how a second message
    // from the same source takes over the source key, while the first entry stays reachable by its
    // pool address.
    tcmapput(map, vbuf_notnull(key), vbuf_length(key), &entry, sizeof entry);
}

// Takes the entry out of a map when the key maps to it (a threaded pool maps a source to
// its latest entry only).
static void sat_map_remove(TCMAP *map, const vbuf_t *key, const satentry_t *entry)
{
    // If entries A and then B were made for one source, the source key maps to B. Removing A must
    // then leave the key alone, or B could no longer be found by its source.
    if (sat_map_get(map, key) == entry)
        tcmapout(map, vbuf_notnull(key), vbuf_length(key));
}

// The destination's list, made when missing. REQUIRES: the pool's lock.
static satlist_t *sat_getlist(connectorchild_t *cc, satpool_t *pool, const char *destkey, int create)
{
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, destkey);
    auto *list = static_cast<satlist_t *>(tree_getvalue(pool->entries, &key));
    // Replies look with create at 0, so one from an unknown sender leaves no empty list behind.
    if (list == nullptr && create) {
        SATLOG(cc, XLOG_DEBUG2, "%s: %s create new satlist for %s\n", __func__, cc_name(cc), destkey);
        list = satlist_create(pool, destkey);
        tree_setvalue(pool->entries, &key, list);
    }
    vbuf_freeptr(&key);
    return list;
}

// The same lookup for callers without a connection, so its log lines go to the general log.
// REQUIRES: the pool's lock.
satlist_t *sat_getlist_for(satpool_t *pool, const char *destkey, int create)
{
    return sat_getlist(nullptr, pool, destkey, create);
}

// Enters the entry into both maps. REQUIRES: the pool's lock.
void sat_map_add(satpool_t *pool, satentry_t *entry)
{
    // The entry's list must be set already, as it supplies the destination. Source "555" sent to
    // "777" as "1001" is entered as "555/777" in source_map and as "1001/777" in sat_map.
    const char *destkey = vbuf_notnull(&entry->list->destaddr);
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, vbuf_notnull(&entry->sourceaddr), destkey);
    sat_map_put(pool->source_map, &key, entry);
    sat_buildkey(&key, vbuf_notnull(&entry->sat_sourceaddr), destkey);
    sat_map_put(pool->sat_map, &key, entry);
    vbuf_freeptr(&key);
}

// Undoes sat_map_add by building the same keys again, so it must run while the entry still has its
// addresses and its list. The expiry lists are not touched. REQUIRES: the pool's lock.
void sat_map_drop(satpool_t *pool, satentry_t *entry)
{
    const char *destkey = vbuf_notnull(&entry->list->destaddr);
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, vbuf_notnull(&entry->sourceaddr), destkey);
    sat_map_remove(pool->source_map, &key, entry);
    sat_buildkey(&key, vbuf_notnull(&entry->sat_sourceaddr), destkey);
    sat_map_remove(pool->sat_map, &key, entry);
    vbuf_freeptr(&key);
}

// The map given decides what address means: the original sender for source_map, the pool address
// for sat_map. The entry found stays the pool's, so the caller must hold the pool's lock while
// using it.
satentry_t *sat_map_find(TCMAP *map, const char *address, const char *destkey)
{
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, address, destkey);
    satentry_t *entry = sat_map_get(map, &key);
    vbuf_freeptr(&key);
    return entry;
}

// Finds the mapping for the source in one of three ways: the existing one, a new one on a free
// address, or a new one on the address taken from an older mapping. Then it fills the entry from
// the message and replaces source by the pool address. Returns 0 or SAT_RESULT_NO_ADDRESS, and in
// that case source is unchanged.
int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *source, const char *destkey)
{
    static const char fn[] = "sat_tc_create";
    const char *name = cc_name(cc);
    const char *sourceaddr = vbuf_notnull(source);
    mutex_lock(pool->lock);
    satlist_t *list = sat_getlist(cc, pool, destkey, 1);
    mutex_lock(list->lock);
    satentry_t *entry = nullptr;
    // A threaded pool skips this lookup: two messages from one source get two addresses, so that
    // each reply can be tied to the message it answers.
    if (!(pool->flags & SATPOOL_THREADED)) {
        SATLOG(cc, XLOG_DEBUG2, "%s: %s looking for existing session with %s in list at %p\n", fn,
               name, sourceaddr, (void *)list);
        entry = sat_map_find(pool->source_map, sourceaddr, destkey);
        if (entry != nullptr) {
            SATLOG(cc, XLOG_DEBUG, "%s: %s using existing session as %s\n", fn, name,
                   vbuf_notnull(&entry->sat_sourceaddr));
            // The entry leaves both lists before its expiry changes and is inserted again at the
            // end. Changed in place, it would keep a position that no longer fits its time.
            list_extract(pool->list_expires, entry);
            list_extract(list->list_expires, entry);
        }
    }
    if (entry == nullptr) {
        SATLOG(cc, XLOG_DEBUG, "%s: %s create new satentry for source `%s' and destination `%s'\n", fn,
               name, sourceaddr, destkey);
        SATLOG(cc, XLOG_DEBUG2, "%s: %s looking for first free sat address to %s, range size = %d\n",
               fn, name, destkey, satpool_size(pool));
        const char *address = nullptr;
        satentry_t *old = nullptr;
        // Fewer mappings to this destination than addresses means that one should be free. When
        // all are in use the first in the expiry list gives way: with 3 addresses and 3 mappings,
        // a fourth source gets the address of the mapping that would expire first, and replies to
        // that address then go to the new source.
        if (list_size(list->list_expires) < satpool_size(pool)) {
            sat_free_arg_t arg = {pool, destkey, {}};
            vbuf_init0(&arg.key);
            int next = 0;
            // The search begins after the address last handed out for this destination, so
            // addresses are used in turn and one that has just become free is not given to another
            // source at once.
            int index = sat_find_free_number(cc, pool, list->current, &next, sat_address_is_free, &arg);
            vbuf_freeptr(&arg.key);
            if (index >= 0) {
                list->current = next;
                address = static_cast<const char *>(pbuf_getat(pool->addresses, index));
            }
        } else {
            old = static_cast<satentry_t *>(list_extractfirst(list->list_expires));
            if (old != nullptr)
                SATLOG(cc, XLOG_DEBUG, "%s: %s using temporary address %s\n", fn, name,
                       vbuf_notnull(&old->sat_sourceaddr));
            else
                CCLOG(cc, XLOG_ERROR, "%s: %s internal error, zovd must be restarted", fn, name);
        }
        if (address != nullptr || old != nullptr) {
            entry = satentry_create();
            sat_settext(&entry->sourceaddr, sourceaddr, vbuf_length(source));
            if (old != nullptr) {
                // The address is copied before the old entry is freed. The 1 tells sat_tc_remove
                // that the entry is already out of the destination's list and has to leave only
                // the pool's.
                vbuf_appendbuf(&entry->sat_sourceaddr, &old->sat_sourceaddr);
                satentry_remove(old, 1);
                satentry_free(old);
            } else {
                vbuf_append(&entry->sat_sourceaddr, address);
            }
            entry->expire = time(nullptr) + pool->expire;
            entry->list = list;
            sat_map_add(pool, entry);
        }
    }
    if (entry == nullptr) {
        mutex_unlock(list->lock);
        mutex_unlock(pool->lock);
        SATLOG(cc, XLOG_ERROR, "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n",
               fn, name, pool->name, sourceaddr, destkey);
        return SAT_RESULT_NO_ADDRESS;
    }
    // Done for a reused entry too, so that replies follow the latest message. It has to precede
    // both saving, which should include the new values, and the list inserts, which depend on the
    // expiry set in it.
    satentry_populate_from_qe(cc, entry, qe, pool);
    if (persistfiles)
        sat_db_save(entry);
    qe_option_replace2(qe, MGP_KEY_ORIGSOURCEADDR, vbuf_notnull(&entry->sourceaddr),
                       vbuf_length(&entry->sourceaddr));
    // sourceaddr points into this buffer, so it must not be read from here on. The original sender
    // survives in the entry and in the ORIGSOURCEADDR option just written.
    vbuf_init(source);
    vbuf_appendbuf(source, &entry->sat_sourceaddr);
    list_insert(list->list_expires, entry);
    list_insert(pool->list_expires, entry);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// ---- Restoring ----------------------------------------------------------------------------

// Writes the mapping into the reply: the lookup address back to the original sender, and
// the threading and naming options. REQUIRES: the pool's lock.
static void satentry_copy_to_qe(satinfo_t *info, satentry_t *entry, int report)
{
    static const char fn[] = "satentry_copy_to_qe";
    connectorchild_t *cc = info->cc;
    const char *name = cc_name(cc);
    satpool_t *pool = entry->list->pool;
    QE *qe = info->qe;
    SATLOG(cc, XLOG_DEBUG, "%s: %s replacing destaddr with %s\n", fn, name,
           vbuf_notnull(&entry->sourceaddr));
    // Writes to the buffers named in info, which for a report are copies; sat_restore carries
    // those over to the message's addresses.
    vbuf_init(info->destaddr);
    vbuf_appendbuf(info->destaddr, &entry->sourceaddr);
    if ((pool->flags & SATPOOL_IGNORE_DESTADDR) && vbuf_length(&entry->destaddr) > 0) {
        SATLOG(cc, XLOG_DEBUG2, "%s: %s replacing sourceaddr with `%s'\n", fn, name,
               vbuf_notnull(&entry->destaddr));
        vbuf_init(info->sourceaddr);
        vbuf_appendbuf(info->sourceaddr, &entry->destaddr);
    }
    if (vbuf_length(&entry->username) > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_XUSERNAME, &entry->username);
    // Names change sides, since the sender of the message is the receiver of the reply. A report
    // gets no ORIGID from here, and the saved route is used only when the reply has none of its
    // own.
    const struct {
        const vbuf_t *value;
        int key;
        const char *label;
    } fields[] = {
        {report ? nullptr : &entry->reference, MGP_KEY_ORIGID, "origid"},
        {&entry->messageid, MGP_KEY_INREPLYTO, "in-reply-to"},
        {entry->references, MGP_KEY_REFERENCES, "references"},
        {qe_option_get(qe, MGP_KEY_ROUTE) == nullptr ? entry->route : nullptr, MGP_KEY_ROUTE, "route"},
        {entry->origmessage, MGP_KEY_QUOTEDREPLY, "origmessage"},
        {entry->sourcefullname, MGP_KEY_DESTFULLNAME, "destfullname"},
        {entry->destfullname, MGP_KEY_SOURCEFULLNAME, "sourcefullname"},
        {entry->subject, MGP_KEY_SUBJECT, "subject"},
    };
    for (const auto &f : fields) {
        // Covers both kinds of field, the optional buffers that may be NULL and the embedded ones
        // that may be empty. The option already in the reply is then left as it is.
        if (f.value == nullptr || vbuf_length(f.value) == 0)
            continue;
        SATLOG(cc, XLOG_DEBUG2, "%s: %s setting %s to `%s'\n", fn, name, f.label, vbuf_notnull(f.value));
        qe_option_replace_vbuf(qe, f.key, f.value);
    }
}

// Looks the reply up from the other side: its sender is the destination of the mapping, and its
// destination is the pool address. On success the addresses in info are rewritten and the
// mapping's time starts again; on failure info->rc tells which of the two was unknown.
void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *sourcekey)
{
    static const char fn[] = "sat_tc_restore";
    const char *name = cc_name(cc);
    const char *address = vbuf_notnull(info->destaddr);
    mutex_lock(pool->lock);
    satlist_t *list = sat_getlist(cc, pool, sourcekey, 0);
    if (list == nullptr) {
        SATLOG(cc, XLOG_INFO, "%s: %s session with source `%s' not found in pool `%s'\n", fn, name,
               sourcekey, pool->name);
        // In a SOFTFAIL pool the result stays 0, so an unknown session is not reported as an
        // error. The same holds for an unknown address below.
        if (!(pool->flags & SATPOOL_SOFTFAIL))
            info->rc = SAT_RESULT_INVALID_SOURCEADDR;
        mutex_unlock(pool->lock);
        return;
    }
    mutex_lock(list->lock);
    satentry_t *entry = sat_map_find(pool->sat_map, address, sourcekey);
    if (entry == nullptr) {
        SATLOG(cc, XLOG_INFO, "%s: %s session with destination `%s' not found\n", fn, name, address);
        if (!(pool->flags & SATPOOL_SOFTFAIL))
            info->rc = SAT_RESULT_INVALID_DESTADDR;
    } else {
        SATLOG(cc, XLOG_DEBUG2,
               "%s: %s found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' username `%s'\n",
               fn, name, vbuf_notnull(&entry->sourceaddr), vbuf_notnull(&entry->sat_sourceaddr),
               vbuf_notnull(&list->destaddr), entry->route ? vbuf_notnull(entry->route) : "",
               vbuf_notnull(&entry->username));
        // As in sat_tc_create, the entry is out of both lists while its expiry changes, and goes
        // back only after it has been saved and copied to the reply.
        list_extract(pool->list_expires, entry);
        list_extract(list->list_expires, entry);
        entry->expire = time(nullptr) + pool->expire;
        if (persistfiles)
            sat_db_save(entry);
        satentry_copy_to_qe(info, entry, qe_option_getint(info->qe, MGP_KEY_MSGTYPE, 0) == MGP_MSGTYPE_DLR);
        list_insert(list->list_expires, entry);
        list_insert(pool->list_expires, entry);
    }
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
}

// Finds the pool by the address the reply was sent to and has the store map it back. Returns 0
// when the connector has no lookup pools or no pool covers the address, leaving the addresses as
// they were; otherwise the result the store put in info.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest)
{
    static const char fn[] = "sat_restore";
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || source == nullptr ||
        dest == nullptr)
        return 0;
    pbuf_t *pools = incoming ? cc->connector->satpool_lookup_in : cc->connector->satpool_lookup;
    if (pools == nullptr || pbuf_size(pools) == 0)
        return 0;
    bool report = qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == MGP_MSGTYPE_DLR;
    // A report travels the other way: it is looked up from its destination, and its source
    // is the pool address.
    vbuf_t lookup_source, lookup_address;
    // Suppose "555" wrote to "777" as "1001". A reply comes from "777" to "1001" and is looked up
    // as it is. A report comes from "1001" to "777", so swapped copies are looked up, and written
    // back it goes from "777" to "555".
    vbuf_init0(&lookup_source);
    vbuf_init0(&lookup_address);
    if (report) {
        vbuf_appendbuf(&lookup_source, dest);
        vbuf_appendbuf(&lookup_address, source);
    }
    satinfo_t info = {cc, qe, report ? &lookup_source : source, report ? &lookup_address : dest, 0};
    const char *address = vbuf_notnull(info.destaddr);
    satpool_t *pool = nullptr;
    // The first pool whose ends enclose the address is the only one asked. If it has no mapping,
    // later pools are not tried.
    for (int i = 0; i < pbuf_size(pools) && pool == nullptr; i++) {
        auto *candidate = static_cast<satpool_t *>(pbuf_getat(pools, i));
        if (satpool_contains(candidate, address))
            pool = candidate;
        else if (candidate != nullptr)
            SATLOG(cc, XLOG_DEBUG2, "%s: %s did not find %s in pool %s\n", fn, cc_name(cc), address,
                   candidate->name);
    }
    if (pool != nullptr) {
        std::string sourcekey = (pool->flags & SATPOOL_IGNORE_DESTADDR) ? SAT_IGNORED_DESTKEY
                                                                        : vbuf_notnull(info.sourceaddr);
        SATLOG(cc, XLOG_DEBUG2, "%s: %s looking for sessions for source `%s' destination `%s' in pool %s\n",
               fn, cc_name(cc), sourcekey.c_str(), address, pool->name);
        sat_db_restore(cc, pool, &info, sourcekey.c_str());
        if (report) {
            vbuf_init(source);
            vbuf_appendbuf(source, &lookup_source);
            vbuf_init(dest);
            vbuf_appendbuf(dest, &lookup_address);
        }
    }
    vbuf_freeptr(&lookup_source);
    vbuf_freeptr(&lookup_address);
    return info.rc;
}

// ---- Removal and expiry -------------------------------------------------------------------

void satentry_remove(satentry_t *entry, int from_expiry)
{
    if (entry == nullptr)
        return;
    if (entry->flags & SATENTRY_IN_SPOOL)
        sat_file_remove(entry);
    sat_db_remove(entry, from_expiry);
}

// Expects the caller to have taken the entry out of one expiry list already, and removes it from
// the other. With from_expiry set, the pool's list is the one left, as when sat_tc_create takes
// over an address; with 0 it is the destination's, as in sat_expire_pool. REQUIRES: the pool's
// lock.
void sat_tc_remove(satentry_t *entry, int from_expiry)
{
    if (entry == nullptr)
        return;
    if (entry->list != nullptr) {
        satpool_t *pool = entry->list->pool;
        sat_map_drop(pool, entry);
        if (from_expiry)
            list_extract(pool->list_expires, entry);
        else
            list_extract(entry->list->list_expires, entry);
    }
    sat_db_remove_entry(entry);
}

// The test tree_removebyfunc applies to each destination list; a non-zero result drops the list.
static int satlist_is_empty(void *element, void *arg)
{
    auto *list = static_cast<satlist_t *>(element);
    mutex_lock(list->lock);
    bool empty = list_size(list->list_expires) == 0;
    mutex_unlock(list->lock);
    if (empty)
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: list for addr `%s' is now empty\n",
             static_cast<const char *>(arg), vbuf_notnull(&list->destaddr));
    return empty;
}

static void sat_expire_pool(satpool_t *pool, void *arg)
{
    static const char fn[] = "sat_tc_expire";
    time_t now = *static_cast<time_t *>(arg);
    mutex_lock(pool->lock);
    int size = list_size(pool->list_expires);
    if (size > 0)
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: expire from SAT pool %s with list size %d\n", fn,
             pool->name, size);
    // Relies on the list giving the earliest expiry first, so the first entry not yet due ends the
    // run. At time 1000, with expiries of 900, 1000 and 1100, the first two are removed and the
    // third is put back.
    while (satentry_t *entry = static_cast<satentry_t *>(list_extractfirst(pool->list_expires))) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2,
             "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n", fn,
             vbuf_notnull(&entry->sourceaddr), vbuf_notnull(&entry->list->destaddr),
             vbuf_notnull(&entry->sat_sourceaddr), vbuf_notnull(&entry->list->destaddr),
             (long)(entry->expire - now));
        if (now < entry->expire) {
            list_insert(pool->list_expires, entry);
            xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: no more entries in list_expires, list size %d\n", fn,
                 list_size(pool->list_expires));
            break;
        }
        satentry_remove(entry, 0);
        satentry_free(entry);
    }
    // Lists are dropped only after their entries, and still under the pool's lock. Creating and
    // restoring find their list under that lock too, so none can be left holding a list that is
    // removed here. The list's position in the address rotation goes with it.
    int removed = tree_removebyfunc(pool->entries, satlist_is_empty, (void *)fn);
    if (removed > 0)
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: removing %d empty satlist entries\n", fn, removed);
    mutex_unlock(pool->lock);
}

// One time serves for all pools. The pool list stays locked for the whole run, so a configuration
// refresh waits until it is over.
void sat_tc_expire(time_t now)
{
    sat_for_all_pools(sat_expire_pool, &now);
}
