// One PDU of a queue entry: the part of a message that fits one short message of the
// connector, with its own user data header, the addresses formatted for the protocol and
// its text. The send slot of a protocol driver receives entries PDU by PDU.
#pragma once

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct QE;
struct udh_t;

struct qepdu_t {
    // character code of msg: 1 GSM 7-bit, 2 8-bit data, 3 ISO-8859-1, 4 UCS-2, 32 UTF-8
    int charcode;
    int seqno; // 1-based number of this part within the entry
    // report request put on this PDU: the first part carries the entry's, the others 0
    dlrvalue_t dlr;
    QE *qe; // the entry this PDU belongs to (not owned)
    udh_t *udh; // this part's own header (owned); NULL when the entry has none and needs none
    vbuf_t sourceaddr; // source address formatted for the protocol
    vbuf_t destaddr; // destination address formatted for the protocol
    vbuf_t msg; // this part's text or data; held in msgbuf until it grows beyond it
    unsigned char msgbuf[256];
    int flags; // bit 0: the text comes from the entry's unsaved body (MESSAGE_NOT_PERSISTED)
};
