// UCP transaction numbers: the per-instance table of TRNs in use. TRNs handed out run 1 to
// 99 and wrap to 1; 0 is never handed out. The table and the instance's counter (cc->trn)
// are guarded by the instance's trnlock.
#pragma once

struct connectorchild_t;
struct connectorthread_t;

#define UCP_TRN_COUNT 100

struct ucp_trninfo_t {
    unsigned char busy[UCP_TRN_COUNT]; // 1 = in use, indexed by TRN
};

// Creates the instance's table when absent and marks every entry free. Called on every new
// connection after the counter was reset.
void ucp_trninfo_init(connectorchild_t *cc);
// Frees the instance's table and clears cc->trndata; NULL and a missing table are ignored.
void ucp_trninfo_free(connectorchild_t *cc);
// A free TRN, now marked busy; waits in one-second steps (never holding trnlock) while all
// are busy. -1 when the instance thread is terminating.
int ucp_trninc(connectorthread_t *ct);
// Marks trn free again. Without a table, or for a TRN outside 0 to 99, nothing changes.
void ucp_clear_trn(connectorchild_t *cc, int trn);
