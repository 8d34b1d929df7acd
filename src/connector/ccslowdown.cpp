/*
 * Turns a peer's refusals into one pause that the instance and its connector share. slowdown_until
 * holds the end of the current pause: a refusal after it opens a new, longer round, while one
 * before it joins the running round and can only extend it. The end is then raised on the
 * connector, and the time left becomes the instance's retry delay. Clearing resets the round count
 * but lets a running pause finish.
 */
#include "connector/ccslowdown.h"

#include <sys/time.h>

#include <cstdint>

#include "connector/ccfailure.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/log.h"

void connector_slowdown(connectorchild_t *cc, int status, int asked_secs)
{
    if (cc == nullptr)
        return;
    struct timeval now;
    connector_failure_now(&now);
    int64_t now_us = (int64_t)now.tv_sec * 1000000 + now.tv_usec;
    if (asked_secs > CONNECTOR_SLOWDOWN_ASKED_MAX_SECS)
        asked_secs = CONNECTOR_SLOWDOWN_ASKED_MAX_SECS;
    // Read and written atomically: the answers of one burst may be judged on the reader
    // and on the instance thread at once.
    int64_t until = __atomic_load_n(&cc->slowdown_until, __ATOMIC_SEQ_CST);
    if (now_us >= until) {
        int rounds = __atomic_load_n(&cc->slowdown_rounds, __ATOMIC_SEQ_CST);
        if (rounds < 30)
            rounds++;
        // Round 1 gives 1 s, round 4 gives 8 s and round 7 gives 64 s; later rounds skip the
        // shift.
        int64_t secs = rounds > 7 ? CONNECTOR_SLOWDOWN_MAX_SECS : (int64_t)1 << (rounds - 1);
        if (secs > CONNECTOR_SLOWDOWN_MAX_SECS)
            secs = CONNECTOR_SLOWDOWN_MAX_SECS;
        // Applied after the cap, so a peer that asks for 120 s gets 120 s.
        if (secs < asked_secs)
            secs = asked_secs;
        until = now_us + secs * 1000000;
        __atomic_store_n(&cc->slowdown_rounds, rounds, __ATOMIC_SEQ_CST);
        CCLOG(cc, XLOG_INFO, "%s: %s peer answered %d: sending paused for %lld s (round %d)\n",
              __func__, cc->nameno, status, (long long)secs, rounds);
    } else if (now_us + (int64_t)asked_secs * 1000000 > until) {
        // A later answer of the round asks for longer: the peer knows best.
        until = now_us + (int64_t)asked_secs * 1000000;
        CCLOG(cc, XLOG_INFO, "%s: %s peer answered %d: sending paused for %d s as asked\n",
              __func__, cc->nameno, status, asked_secs);
    }
    __atomic_store_n(&cc->slowdown_until, until, __ATOMIC_SEQ_CST);
    struct timeval hold = {(time_t)(until / 1000000), (suseconds_t)(until % 1000000)};
    connector_raise_hold(cc->connector, &hold);
    // Always positive here: a refusal 3 s into an 8 s round waits the remaining 5 s.
    int64_t wait = until - now_us;
    cc->retryflags = RETRYFLAG_RETRY;
    cc->holddelay.tv_sec = (time_t)(wait / 1000000);
    cc->holddelay.tv_usec = (suseconds_t)(wait % 1000000);
}

void connector_slowdown_clear(connectorchild_t *cc)
{
    if (cc != nullptr)
        __atomic_store_n(&cc->slowdown_rounds, 0, __ATOMIC_SEQ_CST);
}
