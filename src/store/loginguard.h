// Failed logins by peer address. A peer that fails logins slows itself, not the others:
// every failure from an address doubles the time its next login waits before it is heard
// (the wait is bounded, and then the login is heard, right password and all: other names'
// failures never refuse a name), and a name that fails again and again from one address is
// locked there only, so that a stranger guessing a user's password never locks the real
// user out, and one behind the same address locks out no one but the names it tried. So
// guessing stays slow: each name has a few tries per lock time from an address, and every
// try from an address that failed waits its back-off first. An IPv6 peer
// counts as its /64: one host holds a whole /64 and would otherwise start afresh with
// every address of it. The tables are bounded: when full, the least recently used entries
// go, never all of them at once.
#ifndef ZOV_STORE_LOGINGUARD_H
#define ZOV_STORE_LOGINGUARD_H

#include <cstddef>
#include <ctime>
#include <string>

// Tunables, read at each call (tests shorten them).
struct loginguard_limits_t {
    int base_msecs;     // back-off after the first failure from an address; doubles per failure
    int max_msecs;      // longest back-off
    int wait_msecs;     // longest a login waits out its address's back-off; then it is heard
    int forget_secs;    // an address without a failure for this long starts afresh
    int lock_failures;  // failures of one name from one address that lock the name there
    int lock_secs;      // how long such a lock lasts
    size_t max_entries; // entries each table holds at most
};
extern loginguard_limits_t loginguard_limits;

// The text failures from ip are counted under: the address itself, or for IPv6 its /64
// ("2001:db8:1:2::/64"); an IPv4 address written as IPv6 counts as the IPv4 address. A
// scope ("%eth0") is no part of the address; a text that is no address is its own group.
std::string loginguard_group(const char *ip);

// Milliseconds until a login from ip may be heard; 0 now. NULL counts as the address "".
int loginguard_backoff(const char *ip);
// A login from ip for user (named within scope, the connector; NULL for none) failed: the
// address's back-off grows.
void loginguard_failed(const char *ip, const char *scope, const char *user);
// A login from ip succeeded as user: the failures of that name from the address are
// forgiven; those for other names stay, so one account of its own does not let a peer
// guess the others' passwords at full speed.
void loginguard_succeeded(const char *ip, const char *scope, const char *user);

// The lock of one name (known user or not, within scope) for logins from ip; now is the
// wall-clock second that locks are reckoned in (as the user's own lock time is). 1 while
// locked.
int loginguard_user_locked(const char *scope, const char *user, const char *ip, time_t now);
// One more failure of the name from ip; 1 when it locked the name there just now. Failures
// while locked are not counted.
int loginguard_user_failed(const char *scope, const char *user, const char *ip, time_t now);
// A successful login of the user from ip clears its count there.
void loginguard_user_succeeded(const char *scope, const char *user, const char *ip);

// Forgets everything.
void loginguard_clear(void);

#endif
