// The steps of mms_submit (web/mms.h): the recipients of one MMS with their rewritten
// addresses, and their hand-off to the connector core.
#pragma once
#include <string>

#include "message/address.h"
#include "runtime/pbuf.h"

struct QE;
struct connectorchild_t;
struct mms_t;

// The state of one submission.
struct ccqe_t {
    connectorchild_t *cc;
    QE *qe;      // the entry, handed on by the steps
    mms_t *mms;  // its record
    pbuf_t dests; // address_t*, owned: the recipients in To, Cc, Bcc order
    int allok;   // 1 while every recipient was taken
    int destno;  // recipients still to be queued
    std::string sourceaddr; // the rewritten source address
};

void ccqe_init(ccqe_t *ccqe, connectorchild_t *cc, QE *qe, mms_t *mms, const char *sender);
void ccqe_destroy(ccqe_t *ccqe);
// Adds the recipient when the connector takes its address (msgtype 9 for "wappush=",
// formatted the bare rewritten address); a refused one clears allok.
void mms_fixdestaddr(ccqe_t *ccqe, const char *address);
// One entry per recipient, the last being ccqe->qe itself: the number queued (or, for
// delivery reports, handed to the report engine). Every entry is handed on or freed.
int mms_submitone(ccqe_t *ccqe);
// One entry for all recipients, the others as EXTRA_DESTADDR: 1 when queued, else 0 (the
// entry is then freed or owned by the core).
int mms_submit_multi(ccqe_t *ccqe);
