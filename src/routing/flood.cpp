// Flood filter: a ring of receive times per destination, and a recency list of the
// destinations so that a trim only touches the expired ones at its old end.
#include "routing/flood.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/notify.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/scope.h"
#include "store/accessuser.h"

// How long a flooding user is locked out.
#define FLOOD_LOCK_SECS 30

// The receive times of one destination as a ring. next_ix is the slot written next, which holds
// the oldest time once the ring is full.
struct flood_entry_t {
    int next_ix = 0;
    std::vector<time_t> times; // 0: empty
    flood_entry_t *prev = nullptr, *next = nullptr;
    std::string key;
};

// The map finds an entry by destination, and the circular list through head orders the same
// entries by last use. lock guards both, together with the rings and last_trim.
struct flood_t {
    int count = 0;        // slots per destination: the allowed messages + 1
    int interval = 0;     // seconds
    time_t last_trim = 0;
    mutex_t *lock = nullptr;
    std::unordered_map<std::string, flood_entry_t *> map;
    // head.next is the least recently used entry, head.prev the most recently used.
    flood_entry_t head;
};

static bool is_time_unit(char unit)
{
    // 0 stands for a value without a unit letter.
    switch (unit) {
    case 0: case 's': case 'S': case 'm': case 'M': case 'h': case 'H':
    case 'd': case 'D': case 'w': case 'W':
        return true;
    }
    return false;
}

flood_t *flood_from_string(const char *text)
{
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", __func__, text != nullptr ? text : "");
    int64_t vals[2] = {0, 0};
    int nvals = 0;
    char unit = 0;
    if (text == nullptr || dynconf_parse_rotate_values("FLOOD", text, vals, &nvals, &unit) != 0)
        return nullptr;
    // No count, or a count of 0 that would refuse every message, is no usable filter.
    if (nvals < 2 || vals[1] < 1 || !is_time_unit(unit))
        return nullptr;
    int64_t interval = vals[0] * dynconf_time_unit(unit);
    // Both values end up in int fields. A count of 2147483647 is refused because the extra slot
    // would overflow; 2147483646 still fits.
    if (interval > INT32_MAX || vals[1] >= INT32_MAX)
        return nullptr;
    flood_t *flood = new flood_t();
    flood->interval = (int)interval;
    flood->count = (int)vals[1] + 1;
    flood->lock = mutex_create();
    flood->head.key = "head";
    // An empty list is head linked to itself. In this closed circle unlink_entry and append_mru
    // need no test for a first or last element.
    flood->head.prev = flood->head.next = &flood->head;
    xlog(XLOG_DEBUG, "%s: will allow max %ld messages per %d seconds\n", __func__,
         (long)vals[1], flood->interval);
    return flood;
}

int flood_create(const char *text, flood_t **flood)
{
    *flood = flood_from_string(text);
    return *flood != nullptr ? 0 : -1;
}

void flood_free(flood_t *flood)
{
    if (flood == nullptr)
        return;
    // The map holds every entry, so this walk reaches them all; head is a member of flood_t and
    // goes with it. No lock is taken, so no session may still be using the filter.
    for (auto &kv : flood->map)
        delete kv.second;
    mutex_destroy(flood->lock);
    delete flood;
}

long flood_size(flood_t *flood)
{
    if (flood == nullptr)
        return 0;
    mutex_lock(flood->lock);
    long n = (long)flood->map.size();
    mutex_unlock(flood->lock);
    return n;
}

// REQUIRES: flood->lock, and e linked. The cleared pointers mark e as being in no list, which
// flood_isok tests through prev.
static void unlink_entry(flood_entry_t *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

static void append_mru(flood_t *flood, flood_entry_t *e)
{
    flood_entry_t *head = &flood->head;
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
}

// REQUIRES: flood->lock.
static void flood_trim(flood_t *flood, time_t now)
{
    // Calls with the same now trim once, so a burst within one second pays for a single walk.
    if (now == flood->last_trim)
        return;
    long total = (long)flood->map.size();
    xlog(XLOG_DEBUG, "%s: examing flood filter with %ld entries\n", __func__, total);
    long removed = 0;
    flood_entry_t *head = &flood->head;
    while (head->next != head) {
        flood_entry_t *e = head->next;
        // Stepping back one slot from next_ix gives the newest time. Adding count - 1 avoids a
        // negative index: with 4 slots and next_ix 0 the result is slot 3.
        time_t newest = e->times[(e->next_ix + flood->count - 1) % flood->count];
        // Entries further on were used no earlier, so the first fresh one ends the walk. With an
        // interval of 10, a newest time of 100 is kept up to 111 and dropped from 112.
        if (newest == 0 || now - newest <= flood->interval + 1)
            break;
        unlink_entry(e);
        // The erase reads e->key, so the delete has to follow it.
        flood->map.erase(e->key);
        delete e;
        removed++;
    }
    flood->last_trim = now;
    if (profiling_enabled)
        xlog(XLOG_FAC_PROFILING | XLOG_INFO, "trimming flood filter, removed %ld of %ld entries\n",
             removed, total);
}

int flood_isok(connectorchild_t *cc, QE *qe, time_t now)
{
    if (cc == nullptr || cc->connector == nullptr)
        return 0;
    connector_settings_t *settings = nullptr;
    // The filter is reached through the settings, so this reference is held until the function
    // returns, past the last use of flood.
    refobj_t *held = connector_settings_get(cc->connector, &settings);
    ZOV_CLEANUP(refobj_release_ptr, &held);
    flood_t *flood = (flood_t *)settings->flood_filter;
    if (flood == nullptr)
        return 0;
    int len = 0;
    const char *dest = qe_option_get2(qe, MGP_KEY_DESTADDR, &len);
    if (dest == nullptr || len <= 0)
        return 8;
    std::string key(dest, (size_t)len);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ok to send qe `%s' to `%s'?\n", __func__, cc->nameno,
          qe_id_s(qe), key.c_str());

    mutex_lock(flood->lock);
    flood_entry_t *e;
    auto it = flood->map.find(key);
    if (it != flood->map.end()) {
        e = it->second;
    } else {
        e = new flood_entry_t();
        e->times.assign((size_t)flood->count, 0);
        e->key = key;
        flood->map.emplace(key, e);
    }
    // Worked for 3 messages in 10 seconds, which gives 4 slots: times 100, 101 and 102 fill slots
    // 0 to 2 and each finds the next slot empty. A message at 103 fills slot 3, wraps next_ix to 0
    // and finds 100 there, only 3 seconds back, so it is refused. At 110 it would have passed.
    e->times[(size_t)e->next_ix] = now;
    e->next_ix = (e->next_ix + 1) % flood->count;
    time_t earlier = e->times[(size_t)e->next_ix];
    // An entry that is already the most recent one stays put; unlinking it from its own
    // neighbours and re-appending after itself would break the list.
    if (flood->head.prev != e) {
        if (e->prev != nullptr)
            unlink_entry(e);
        append_mru(flood, e);
    }
    // The current entry survives this trim because its newest time is now.
    flood_trim(flood, now);
    mutex_unlock(flood->lock);

    if (earlier == 0 || now - earlier >= flood->interval)
        return 0;
    // This runs after the mutex is released, so sessions sending to other destinations do not wait
    // for the notice and the lock-out.
    notify_flood(cc, key.c_str());
    cc_setflags(cc, CC_FLAG_USER_LOCKED);
    access_lock_user(cc, FLOOD_LOCK_SECS);
    return 8;
}
