// The failed writes of a group commit, by ticket. Tickets count up in write order and
// only failures are kept, as ranges (they are rare). Beyond the newest GROUP_FAILS_KEPT
// ranges the oldest are forgotten, and every ticket up to the last one forgotten counts
// as failed: a caller that waits that late is refused a save that may have been durable
// rather than told that one is which may not be.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

#define GROUP_FAILS_KEPT 4096

struct group_fails_t {
    std::map<uint64_t, uint64_t> ranges;  // first ticket -> last ticket, both failed
    uint64_t forgotten = 0;               // tickets up to here count as failed

    void add(uint64_t first, uint64_t last)
    {
        if (first > last)
            return;
        ranges[first] = last;
        if (ranges.size() > GROUP_FAILS_KEPT) {
            forgotten = ranges.begin()->second;
            ranges.erase(ranges.begin());
        }
    }
    bool failed(uint64_t ticket) const
    {
        if (ticket <= forgotten)
            return true;
        auto it = ranges.upper_bound(ticket);
        if (it == ranges.begin())
            return false;
        return ticket <= std::prev(it)->second;
    }
};
