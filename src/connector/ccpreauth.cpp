#include "connector/ccpreauth.h"

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "connector/connector.h"
#include "runtime/mutex.h"

namespace {

struct preauth_table_t {
    std::mutex lock;
    // connector and address key -> sessions not logged in
    std::unordered_map<std::string, int> counts;
    // instance -> the count it holds
    std::unordered_map<const connectorchild_t *, std::string> held;
};

// Made once and never destroyed: instance threads may still leave while the process exits.
preauth_table_t &preauth_table()
{
    static preauth_table_t &t = *new preauth_table_t;
    return t;
}

// Whether any instance holds a count: a login or an end of session that finds none (the
// usual case for connectors without a bound) takes no lock.
std::atomic<int> preauth_any{0};

} // namespace

int connector_preauth_bound(connector_t *connector)
{
    // The instances that run: a reload changes INSTANCES in place.
    mutex_lock(connector->childlock);
    int half = connector->current_instances / 2;
    mutex_unlock(connector->childlock);
    return half > 0 ? half : 1;
}

std::string preauth_address_key(const struct sockaddr_storage *addr)
{
    if (addr->ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        return std::string("4") + std::string(reinterpret_cast<const char *>(&in->sin_addr), 4);
    }
    if (addr->ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        const char *b = reinterpret_cast<const char *>(&in6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return std::string("4") + std::string(b + 12, 4);
        return std::string("6") + std::string(b, 8);
    }
    return std::string();
}

int cc_preauth_enter(connectorchild_t *cc, const struct sockaddr_storage *addr, int bound)
{
    cc_preauth_leave(cc); // a session left counted by a path that missed its end
    std::string key = preauth_address_key(addr);
    if (bound <= 0 || key.empty())
        return 0;
    key.insert(0, reinterpret_cast<const char *>(&cc->connector), sizeof cc->connector);
    preauth_table_t &t = preauth_table();
    std::lock_guard<std::mutex> lk(t.lock);
    int &n = t.counts[key];
    if (n >= bound)
        return -1;
    n++;
    t.held[cc] = std::move(key);
    preauth_any.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void cc_preauth_leave(connectorchild_t *cc)
{
    if (cc == nullptr || preauth_any.load(std::memory_order_relaxed) == 0)
        return;
    preauth_table_t &t = preauth_table();
    std::lock_guard<std::mutex> lk(t.lock);
    auto it = t.held.find(cc);
    if (it == t.held.end())
        return;
    auto c = t.counts.find(it->second);
    if (c != t.counts.end() && --c->second <= 0)
        t.counts.erase(c);
    t.held.erase(it);
    preauth_any.fetch_sub(1, std::memory_order_relaxed);
}
