/*
 * Keeps two in-memory tables of failed logins behind one mutex: one per address group, which
 * yields a back-off in milliseconds, and one per scope, name and group, which yields a lock in
 * wall-clock seconds. Callers ask first (loginguard_backoff, loginguard_user_locked) and report
 * the outcome afterwards through the failed or succeeded calls; the two tables are updated by
 * separate calls and know nothing of each other. Keys are built before the mutex is taken, and
 * room is made before a new entry goes in.
 */
#include "store/loginguard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/xtime.h"

loginguard_limits_t loginguard_limits = {
    100,   // base_msecs
    10000, // max_msecs
    2000,  // wait_msecs
    600,   // forget_secs
    4,     // lock_failures
    60,    // lock_secs
    16384, // max_entries
};

namespace {

// Names whose failures an address keeps apart, so that a success forgives them; failures
// for further names stay on the address for good.
const size_t LOGINGUARD_NAMES_PER_ADDRESS = 8;

// failures is at least the sum of the counts in by_name; the excess comes from names that found
// the list full, and no success can take it off.
struct address_entry_t {
    int failures;
    int64_t last_ms;  // monotonic time of the last failure
    int64_t until_ms; // no attempt is heard before this
    uint64_t used;    // recency, for eviction
    std::vector<std::pair<std::string, int>> by_name; // failures per scope and name
};

struct user_entry_t {
    int failures;
    time_t last;         // wall-clock second of the last failure
    time_t locked_until; // wall-clock second
    uint64_t used;
};

// Never destroyed: a detached thread may still log in while the process exits.
std::mutex &guard_lock = *new std::mutex;
std::unordered_map<std::string, address_entry_t> &addresses =
    *new std::unordered_map<std::string, address_entry_t>;
std::unordered_map<std::string, user_entry_t> &users =
    *new std::unordered_map<std::string, user_entry_t>;
// Shared by both tables and raised only when a failure is recorded, so eviction goes by the latest
// failure; asking for a back-off or a lock does not refresh an entry.
uint64_t use_counter = 0; // REQUIRES: guard_lock

int64_t now_ms(void)
{
    struct timeval tv;
    get_timing_tv(&tv);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The NUL between the parts cannot occur inside a C string, so scope "ab" with user "c" and scope
// "a" with user "bc" get different keys.
std::string name_key(const char *scope, const char *user)
{
    std::string key = scope != nullptr ? scope : "";
    key += '\0';
    key += user != nullptr ? user : "";
    return key;
}

std::string user_key(const char *scope, const char *user, const char *ip)
{
    std::string key = name_key(scope, user);
    key += '\0';
    key += loginguard_group(ip);
    return key;
}

int64_t backoff_for(int failures)
{
    int64_t backoff = loginguard_limits.base_msecs;
    // With the defaults, failure 1 gives 100 ms, failure 2 gives 200, and failure 8 reaches 12800,
    // which is cut to 10000. Stopping at the maximum also keeps a large failure count from
    // overflowing the value.
    for (int i = 1; i < failures && backoff < loginguard_limits.max_msecs; i++)
        backoff *= 2;
    return backoff > loginguard_limits.max_msecs ? loginguard_limits.max_msecs : backoff;
}

// Makes room for one more entry: the stale entries go first; when the table is still full,
// the least valuable eighth by rank (lower goes first). A flood of new addresses or names
// then costs the flood's own oldest entries, never the whole table. REQUIRES: guard_lock.
template <typename Map, typename Stale, typename Rank>
void make_room_locked(Map &map, Stale stale, Rank rank)
{
    size_t cap = loginguard_limits.max_entries > 0 ? loginguard_limits.max_entries : 1;
    if (map.size() < cap)
        return;
    std::erase_if(map, [&](const auto &entry) { return stale(entry.second); });
    if (map.size() < cap)
        return;
    using ranked_t = std::pair<decltype(rank(map.begin()->second)), typename Map::iterator>;
    // Iterators can be collected and erased one by one because erasing from an unordered_map
    // invalidates only the erased element's iterator.
    std::vector<ranked_t> all;
    all.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it)
        all.emplace_back(rank(it->second), it);
    // A full table of 16384 drops 16384 - 16384 + 1 + 2048 = 2049 entries, so the scan is not
    // repeated for each newcomer. If the limit was lowered meanwhile, the surplus goes too.
    size_t drop = std::max<size_t>(1, map.size() - cap + 1 + cap / 8);
    drop = std::min(drop, all.size());
    // Only a partition is needed: the drop lowest ranks end up in front, in no particular order.
    // drop is at least 1 here, so drop - 1 is a valid index.
    std::nth_element(all.begin(), all.begin() + (long)(drop - 1), all.end(),
                     [](const ranked_t &a, const ranked_t &b) { return a.first < b.first; });
    for (size_t i = 0; i < drop; i++)
        map.erase(all[i].second);
}

} // namespace

std::string loginguard_group(const char *ip)
{
    if (ip == nullptr)
        return "";
    std::string bare(ip, strcspn(ip, "%"));
    unsigned char a[16];
    // Text without a colon, or that does not parse as IPv6, is returned unchanged, with any "%"
    // part still on it.
    if (bare.find(':') == std::string::npos || inet_pton(AF_INET6, bare.c_str(), a) != 1)
        return ip;
    char text[INET6_ADDRSTRLEN + 4];
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, mapped, sizeof mapped) == 0) {
        inet_ntop(AF_INET, a + 12, text, sizeof text);
        return text;
    }
    memset(a + 8, 0, 8);
    inet_ntop(AF_INET6, a, text, sizeof text);
    return std::string(text) + "/64";
}

int loginguard_backoff(const char *ip)
{
    std::string key = loginguard_group(ip);
    std::lock_guard<std::mutex> lock(guard_lock);
    auto it = addresses.find(key);
    if (it == addresses.end())
        return 0;
    int64_t left = it->second.until_ms - now_ms();
    return left > 0 ? (int)left : 0;
}

void loginguard_failed(const char *ip, const char *scope, const char *user)
{
    std::string key = loginguard_group(ip);
    std::string name = name_key(scope, user);
    int64_t now = now_ms();
    int64_t forget = (int64_t)loginguard_limits.forget_secs * 1000;
    std::lock_guard<std::mutex> lock(guard_lock);
    // Only a new key needs room. Evicting before the reference below is taken also means that the
    // entry being updated cannot be the one erased.
    if (addresses.find(key) == addresses.end())
        make_room_locked(
            addresses, [&](const address_entry_t &e) { return now - e.last_ms >= forget; },
            [](const address_entry_t &e) { return e.used; });
    address_entry_t &e = addresses[key];
    // Eviction runs only on a full table, so an old entry may still be here and has to be
    // restarted by hand.
    if (e.failures > 0 && now - e.last_ms >= forget) {
        e.failures = 0;
        e.by_name.clear();
    }
    e.failures++;
    auto named = std::find_if(e.by_name.begin(), e.by_name.end(),
                              [&](const auto &p) { return p.first == name; });
    if (named != e.by_name.end())
        named->second++;
    else if (e.by_name.size() < LOGINGUARD_NAMES_PER_ADDRESS)
        e.by_name.emplace_back(name, 1);
    e.last_ms = now;
    e.until_ms = now + backoff_for(e.failures);
    e.used = ++use_counter;
}

// Takes the name's share off the total and recomputes the back-off. With three failures for one
// name and two for another, a success of the first leaves two, hence 200 ms.
void loginguard_succeeded(const char *ip, const char *scope, const char *user)
{
    std::string key = loginguard_group(ip);
    std::string name = name_key(scope, user);
    std::lock_guard<std::mutex> lock(guard_lock);
    auto it = addresses.find(key);
    if (it == addresses.end())
        return;
    address_entry_t &e = it->second;
    auto named = std::find_if(e.by_name.begin(), e.by_name.end(),
                              [&](const auto &p) { return p.first == name; });
    if (named == e.by_name.end())
        return;
    e.failures -= named->second;
    e.by_name.erase(named);
    if (e.failures <= 0) {
        addresses.erase(it);
        return;
    }
    // Counted from the last failure, not from now, so a success can shorten the wait but does not
    // start a new one.
    e.until_ms = e.last_ms + backoff_for(e.failures);
}

int loginguard_user_locked(const char *scope, const char *user, const char *ip, time_t now)
{
    std::string key = user_key(scope, user, ip);
    std::lock_guard<std::mutex> lock(guard_lock);
    auto it = users.find(key);
    // The end second is already free: a lock of 60 seconds set at 1000 holds through 1059.
    return it != users.end() && now < it->second.locked_until ? 1 : 0;
}

int loginguard_user_failed(const char *scope, const char *user, const char *ip, time_t now)
{
    std::string key = user_key(scope, user, ip);
    time_t forget = loginguard_limits.forget_secs;
    std::lock_guard<std::mutex> lock(guard_lock);
    // An entry is stale only once its lock has run out as well. In the rank, false sorts before
    // true, so unlocked names are evicted first, oldest failure first.
    if (users.find(key) == users.end())
        make_room_locked(
            users,
            [&](const user_entry_t &e) { return now >= e.locked_until && now - e.last >= forget; },
            // Locks are the last to go.
            [&](const user_entry_t &e) { return std::make_pair(now < e.locked_until, e.used); });
    user_entry_t &e = users[key];
    e.used = ++use_counter;
    // A failure during the lock does not push its end out, though it has refreshed the entry's
    // recency above.
    if (now < e.locked_until)
        return 0;
    if (e.failures > 0 && now - e.last >= forget)
        e.failures = 0;
    e.last = now;
    if (++e.failures < loginguard_limits.lock_failures)
        return 0;
    // Starting again from zero gives the name its full number of tries after the lock; a kept
    // count would lock it again on the next failure.
    e.failures = 0;
    e.locked_until = now + loginguard_limits.lock_secs;
    return 1;
}

void loginguard_user_succeeded(const char *scope, const char *user, const char *ip)
{
    std::string key = user_key(scope, user, ip);
    std::lock_guard<std::mutex> lock(guard_lock);
    // Erasing the entry drops a lock still running along with the count.
    users.erase(key);
}

void loginguard_clear(void)
{
    std::lock_guard<std::mutex> lock(guard_lock);
    addresses.clear();
    users.clear();
}
