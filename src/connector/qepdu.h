// One PDU of a queue entry: the part of the entry's text that fits one short message of
// the connector, with its formatted addresses and its own user data header.
#pragma once
#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct QE;
struct udh_t;

// Bit of qepdu_t.flags: the text comes from the entry's unsaved body
// (MESSAGE_NOT_PERSISTED).
#define QEPDU_FLAG_NOT_PERSISTED 0x1

struct qepdu_t {
    int charcode;        // character code of msg
    int seqno;           // number of this part within the entry, from 1
    dlrvalue_t dlr;      // report request of this PDU; only the first part carries the entry's
    QE *qe;              // the entry, not owned
    udh_t *udh;          // this part's own header, owned; NULL when none is needed
    vbuf_t sourceaddr;   // formatted for the protocol
    vbuf_t destaddr;
    vbuf_t msg;          // this part's text or data; uses msgbuf until it grows beyond it
    char msgbuf[256];
    int flags;           // QEPDU_FLAG_*
};
