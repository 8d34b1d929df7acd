#include "store/loginguard.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/xtime.h"

loginguard_limits_t loginguard_limits = {
    100,   // base_msecs
    10000, // max_msecs
    2000,  // wait_msecs
    600,   // forget_secs
    4,     // lock_failures
    60,    // lock_secs
};

namespace {

// Past this many entries the stale ones are dropped; a flood from ever new addresses then
// costs memory only up to twice this.
const size_t LOGINGUARD_PRUNE_AT = 4096;

struct address_entry_t {
    int failures;
    int64_t last_ms;  // monotonic time of the last failure
    int64_t until_ms; // no attempt is heard before this
};

struct user_entry_t {
    int failures;
    time_t last;         // wall-clock second of the last failure
    time_t locked_until; // wall-clock second
};

// Never destroyed: a detached thread may still log in while the process exits.
std::mutex &guard_lock = *new std::mutex;
std::unordered_map<std::string, address_entry_t> &addresses =
    *new std::unordered_map<std::string, address_entry_t>;
std::unordered_map<std::string, user_entry_t> &users =
    *new std::unordered_map<std::string, user_entry_t>;

int64_t now_ms(void)
{
    struct timeval tv;
    get_timing_tv(&tv);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

std::string user_key(const char *scope, const char *user, const char *ip)
{
    std::string key = scope != nullptr ? scope : "";
    key += '\0';
    key += user != nullptr ? user : "";
    key += '\0';
    key += ip != nullptr ? ip : "";
    return key;
}

// Drops the entries that are stale at now. REQUIRES: guard_lock.
template <typename Map, typename Stale> void prune_locked(Map &map, Stale stale)
{
    if (map.size() < LOGINGUARD_PRUNE_AT)
        return;
    for (auto it = map.begin(); it != map.end();) {
        if (stale(it->second))
            it = map.erase(it);
        else
            ++it;
    }
    // Still full: every entry is recent, a flood from many addresses. Starting afresh
    // costs the guessers' back-offs, never anybody's access.
    if (map.size() >= 2 * LOGINGUARD_PRUNE_AT)
        map.clear();
}

} // namespace

int loginguard_backoff(const char *ip)
{
    std::lock_guard<std::mutex> lock(guard_lock);
    auto it = addresses.find(ip != nullptr ? ip : "");
    if (it == addresses.end())
        return 0;
    int64_t left = it->second.until_ms - now_ms();
    return left > 0 ? (int)left : 0;
}

void loginguard_failed(const char *ip)
{
    int64_t now = now_ms();
    int64_t forget = (int64_t)loginguard_limits.forget_secs * 1000;
    std::lock_guard<std::mutex> lock(guard_lock);
    prune_locked(addresses, [&](const address_entry_t &e) { return now - e.last_ms >= forget; });
    address_entry_t &e = addresses[ip != nullptr ? ip : ""];
    if (e.failures > 0 && now - e.last_ms >= forget)
        e.failures = 0;
    e.failures++;
    int64_t backoff = loginguard_limits.base_msecs;
    for (int i = 1; i < e.failures && backoff < loginguard_limits.max_msecs; i++)
        backoff *= 2;
    if (backoff > loginguard_limits.max_msecs)
        backoff = loginguard_limits.max_msecs;
    e.last_ms = now;
    e.until_ms = now + backoff;
}

void loginguard_succeeded(const char *ip)
{
    std::lock_guard<std::mutex> lock(guard_lock);
    addresses.erase(ip != nullptr ? ip : "");
}

int loginguard_user_locked(const char *scope, const char *user, const char *ip, time_t now)
{
    std::lock_guard<std::mutex> lock(guard_lock);
    auto it = users.find(user_key(scope, user, ip));
    return it != users.end() && now < it->second.locked_until ? 1 : 0;
}

int loginguard_user_failed(const char *scope, const char *user, const char *ip, time_t now)
{
    time_t forget = loginguard_limits.forget_secs;
    std::lock_guard<std::mutex> lock(guard_lock);
    prune_locked(users, [&](const user_entry_t &e) {
        return now >= e.locked_until && now - e.last >= forget;
    });
    user_entry_t &e = users[user_key(scope, user, ip)];
    if (now < e.locked_until)
        return 0;
    if (e.failures > 0 && now - e.last >= forget)
        e.failures = 0;
    e.last = now;
    if (++e.failures < loginguard_limits.lock_failures)
        return 0;
    e.failures = 0;
    e.locked_until = now + loginguard_limits.lock_secs;
    return 1;
}

void loginguard_user_succeeded(const char *scope, const char *user, const char *ip)
{
    std::lock_guard<std::mutex> lock(guard_lock);
    users.erase(user_key(scope, user, ip));
}

void loginguard_clear(void)
{
    std::lock_guard<std::mutex> lock(guard_lock);
    addresses.clear();
    users.clear();
}
