// Failed logins by peer address. A peer that fails logins slows itself, not the others:
// every failure from an address doubles the time before that address's next attempt is
// heard, and a user that fails again and again from one address is locked there only, so
// that a stranger guessing a user's password never locks the real user out.
#ifndef ZOV_STORE_LOGINGUARD_H
#define ZOV_STORE_LOGINGUARD_H

#include <ctime>

// Tunables, read at each call (tests shorten them).
struct loginguard_limits_t {
    int base_msecs;    // back-off after the first failure from an address; doubles per failure
    int max_msecs;     // longest back-off
    int wait_msecs;    // longest a login waits out its address's back-off; beyond, refused
    int forget_secs;   // an address without a failure for this long starts afresh
    int lock_failures; // failures of one user from one address that lock the user there
    int lock_secs;     // how long such a lock lasts
};
extern loginguard_limits_t loginguard_limits;

// Milliseconds until a login from ip may be heard; 0 now. NULL counts as the address "".
int loginguard_backoff(const char *ip);
// A login from ip failed: the address's back-off grows.
void loginguard_failed(const char *ip);
// A login from ip succeeded: the address starts afresh.
void loginguard_succeeded(const char *ip);

// The lock of one user (named within scope, the connector) for logins from ip; now is the
// wall-clock second that user locks are reckoned in (as the user's own lock time is).
// 1 while locked.
int loginguard_user_locked(const char *scope, const char *user, const char *ip, time_t now);
// One more failure of the user from ip; 1 when it locked the user there just now. Failures
// while locked are not counted.
int loginguard_user_failed(const char *scope, const char *user, const char *ip, time_t now);
// A successful login of the user from ip clears its count there.
void loginguard_user_succeeded(const char *scope, const char *user, const char *ip);

// Forgets everything.
void loginguard_clear(void);

#endif
