// A decoded message as the web, mail, multimedia and plug-in front ends hold it before it
// becomes a queue entry: the numbers with -1 for unset, the texts, further options and
// the PDUs it came in.
#pragma once
#include <cstdint>
#include <ctime>

#include "message/mgp.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct QE;

struct message_t {
    char *id;
    int32_t charcode;
    int32_t concatsmsmax; // -1 unset
    int32_t concatsmsref; // -1 unset
    int32_t concatsmsseq; // -1 unset
    int32_t dcs;
    int32_t destaddr_npi; // -1 unset; any number a peer or store gave
    int32_t destaddr_ton; // -1 unset
    int32_t destport;           // -1 unset
    int32_t dlr;
    int32_t flags;
    int32_t len;
    int32_t messagetype;
    int32_t msgclass;
    int32_t protocolid;
    int32_t sourceaddr_npi; // -1 unset
    int32_t sourceaddr_ton; // -1 unset
    int32_t sourceport;           // -1 unset
    mgp_status_t status;
    int32_t udhlen;
    int32_t vp; // INT_MIN unset
    time_t deltime;
    char *receipt;
    char *itemid;
    QE *qe;        // the entry made from this message, not owned
    mgp_oh_t oh;   // further options
    pbuf_t *pdus;  // the message's PDUs
    void *mmsbody; // multimedia body, not owned
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t message;
    vbuf_t udh;
    vbuf_t keyword;
    vbuf_t messageid_in;
    vbuf_t username;
};

message_t *message_create(void);
// Frees what the message owns (not qe, not mmsbody); NULL is ignored. Only
// message_destroy again or kax_free may follow.
void message_destroy(message_t *message);
void message_free(message_t *message);
void message_free_ptr(message_t **message);
