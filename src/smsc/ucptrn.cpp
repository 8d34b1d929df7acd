/*
 * Reserves and releases the numbers that mark a connection's outstanding UCP operations.
 * ucp_trninc searches forward from cc->trn and moves the counter past the number it takes, so a
 * number just released is not the next one tried. It stays reserved until ucp_clear_trn, or until
 * ucp_trninfo_init wipes the table for a new connection. A caller that finds the table full waits
 * for one of these.
 */
#include "smsc/ucptrn.h"

#include <unistd.h>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/mutex.h"
#include "runtime/log.h"

void ucp_trninfo_init(connectorchild_t *cc)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s\n", __func__, cc_name(cc));
    mutex_lock(cc->trnlock);
    if (cc->trndata == nullptr)
        cc->trndata = new ucp_trninfo_t{};
    // Reservations left from an earlier connection would otherwise keep their numbers busy for
    // good.
    for (unsigned char &b : cc->trndata->busy)
        b = 0;
    mutex_unlock(cc->trnlock);
}

void ucp_trninfo_free(connectorchild_t *cc)
{
    if (cc == nullptr || cc->trndata == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s info at %p\n", __func__, cc_name(cc),
          static_cast<void *>(cc->trndata));
    delete cc->trndata;
    cc->trndata = nullptr;
}

// The TRN after trn: 1 follows 99, and 0 is skipped.
static int next_trn(int trn)
{
    return trn >= UCP_TRN_COUNT - 1 || trn < 1 ? 1 : trn + 1;
}

// A free TRN marked busy, or -1 when every entry is in use. REQUIRES: cc->trnlock held.
static int take_free_trn(connectorchild_t *cc)
{
    if (cc->trndata == nullptr)
        cc->trndata = new ucp_trninfo_t{};
    // A counter outside the table (FIRST_TRN 0, or a value the configuration check let
    // through in an older setup) starts the search at 1 rather than indexing outside.
    int start = cc->trn >= 1 && cc->trn < UCP_TRN_COUNT ? cc->trn : 1;
    int trn = start;
    // Starting within 1 to 99, the search meets each number once and ends on returning to its
    // start. A full table leaves cc->trn unchanged.
    do {
        if (!cc->trndata->busy[trn]) {
            cc->trndata->busy[trn] = 1;
            cc->trn = next_trn(trn);
            return trn;
        }
        trn = next_trn(trn);
    } while (trn != start);
    return -1;
}

int ucp_trninc(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    for (;;) {
        mutex_lock(cc->trnlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enter starting at %d\n", __func__, cc_name(cc), cc->trn);
        int trn = take_free_trn(cc);
        if (trn >= 0) {
            mutex_unlock(cc->trnlock);
            CCLOG(cc, XLOG_DEBUG, "%s: %s use trn %d\n", __func__, cc_name(cc), trn);
            return trn;
        }
        CCLOG(cc, XLOG_ERROR,
              "%s: %s Can't find a free trn value! Pausing, and trying again...\n", __func__,
              cc_name(cc));
        mutex_unlock(cc->trnlock);
        // Checked only after a failed search, so a terminating thread still gets a TRN if one is
        // free. The lock is already released, or ucp_clear_trn could never end the wait.
        if (ct_is_terminating(ct))
            return -1;
        sleep(1);
    }
}

void ucp_clear_trn(connectorchild_t *cc, int trn)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s clear trn %d\n", __func__, cc_name(cc), trn);
    if (trn < 0 || trn >= UCP_TRN_COUNT)
        return;
    mutex_lock(cc->trnlock);
    if (cc->trndata == nullptr) {
        mutex_unlock(cc->trnlock);
        return;
    }
    if (!cc->trndata->busy[trn])
        CCLOG(cc, XLOG_WARNING, "%s: %s Tried to clear trn %d, which was already free.\n",
              __func__, cc_name(cc), trn);
    cc->trndata->busy[trn] = 0;
    mutex_unlock(cc->trnlock);
}
