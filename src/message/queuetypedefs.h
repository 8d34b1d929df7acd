// The queue entry (QE): the one in-memory record of a message from receipt until it is
// finished. Its attributes are MGP options; the frequent ones sit in typed members, a few
// in plain fields, the ports and concatenation numbers in the user data header, and all
// others in the option list. Only the qe_option_ operations (message/qe.h) know where a
// key lives; nothing else reaches into the members for options.
//
// An entry has one owner at a time and no lock over its options; `lock` is held by the
// thread that sends it, and `op_after_unlock` is what releasing that lock must do next.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "message/mgp.h"
#include "runtime/pbuf.h"
#include "runtime/profiling.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct domaininfo_t;
struct mms_t;
struct mutex_t;
struct udh_t;
struct url_t;
struct QE;

// Entry flags (QE.flags).
#define QE_FLAG_STORED_TC 0x02       // has a copy in the Tokyo Cabinet message store
#define QE_FLAG_MERGING 0x04         // being merged with its sibling parts for sending
#define QE_FLAG_NOSAVE 0x08          // never saved to a store
#define QE_FLAG_PROXYBOUND 0x10      // bound to one proxy partner instance
#define QE_FLAG_KWSTORE_FAILED 0x20  // keyword-store write failed, not tried again
#define QE_FLAG_MEMORYQUEUE 0x40     // kept only in a memory queue
#define QE_FLAG_STORED_LEVELDB 0x100 // has a copy in the LevelDB message store
#define QE_FLAG_MERGED_PART 0x200    // a part consumed by a reassembled message
#define QE_FLAG_STORED_SERVICE 0x400 // has a copy in a named service's store

// Bit of QE.udh_flags: the header went away since it was last saved.
#define QE_UDH_REMOVED 0x01

// Room for the id text: a decimal number or a UUID, NUL included.
#define QE_ID_SIZE 40

// What releasing the entry's lock does after unlocking.
enum qe_op_after_unlock_t {
    QE_OP_NONE = 0,
    QE_OP_FREE = 1,       // free the entry
    QE_OP_AFTER_SEND = 2, // run the after-send step
};

typedef void (*zov_func_free_t)(void *ptr);
typedef void *(*zov_func_dup_t)(void *ptr);
// Answers the receiving front end once the entry has been answered (a delayed answer).
typedef void (*post_response_t)(connectorchild_t *cc, QE *qe, int result);
// Settles the report record of a report message delivered through a proxy, then calls
// post_response.
typedef void (*dlr_post_response_t)(connectorchild_t *cc, QE *qe, int status);

struct QE {
    uint8_t npdusacked;  // PDUs acknowledged by the peer
    uint8_t npdusnaked;  // PDUs refused by the peer
    int32_t endmsecs;    // ENDMSECS; INT_MIN unset
    int32_t flags;       // QE_FLAG_*
    int32_t instance;    // INSTANCE cached; -1 unset
    int32_t tries;       // delivery attempts so far
    int32_t wants_dlr;   // report request bits decided at receipt (dlrvalue_t)
    int64_t id_private;  // the message id as a number; 0 until assigned
    time_t deltime;      // DELTIME cached; -1 unset
    time_t endsecs;      // ENDSECS; -1 unset
    domaininfo_t *domaininfo; // mail domain of an e-mail message, not owned
    mgp_oh_t oh;              // every option without a member or field
    pbuf_t *parts;            // parts joined into this entry for sending, not owned
    pbuf_t *preferredroute;   // connectors preferred by routing
    dlr_post_response_t dlr_post_response;
    post_response_t post_response;
    udh_t *udh;               // NULL: no header
    url_t *url;               // target of an HTTP connector
    void *dlr_proxydata;      // proxy data for report answers
    void *entryinfo;          // proxy entry information (proxyentryinfo_t)
    mms_t *mms;               // multimedia body
    void *proxydata;          // front-end data for a delayed answer
    void *op;                 // protocol operation that carried the message
    zov_func_free_t op_free;        // NULL: op is not freed with the entry
    zov_func_free_t proxydata_free; // NULL: kax_free
    mgp_option_t connector;      // 59 CONNECTOR
    mgp_option_t destaddr;       // 8 DESTADDR
    mgp_option_t dlr;            // 19 DLR
    mgp_option_t message;        // 16 MESSAGE
    mgp_option_t msgtype;        // 25 MSGTYPE
    mgp_option_t origdestaddr;   // 135 ORIGDESTADDR
    mgp_option_t origsourceaddr; // 134 ORIGSOURCEADDR
    mgp_option_t qpriority;      // 118 QPRIORITY
    mgp_option_t route;          // 38 ROUTE
    mgp_option_t smscid;         // 64 SMSCID
    mgp_option_t sourceaddr;     // 2 SOURCEADDR
    mgp_option_t startmsecs;     // 94 STARTMSECS
    mgp_option_t startsecs;      // 93 STARTSECS, seconds as a 32-bit INT option
    mgp_option_t vp;             // 18 VP
    vbuf_t remoteip;             // 34 REMOTEIP
    vbuf_t xusername;            // 119 XUSERNAME
    char id_s[QE_ID_SIZE];       // the id as text; empty until assigned
    int64_t retry_offset;        // ordering offset given by retries
    mutex_t *lock;
    qe_op_after_unlock_t op_after_unlock;
    profiling_t profdata;
    struct timeval holduntil;    // not to be sent before
    zov_func_dup_t op_dup;       // copies op when the entry is copied
    pbuf_t *merged_parts;        // parts reassembled into this entry, not owned
    char *fetched_for;           // instance that fetched it from a named service's store
    mgp_state_t udh_state;       // save state of the header; 0 none yet
    uint8_t udh_flags;           // QE_UDH_REMOVED
    mgp_option_t charcode;       // 28 CHARCODE
    mgp_option_t charge;         // 191 CHARGE
    mgp_option_t charge_cost;    // 192 CHARGE_COST
    mgp_option_t charge_reseller; // 201 CHARGE_RESELLER
    mgp_option_t dcs;            // 113 DCS
    mgp_option_t destaddrnpi;    // 10 DESTADDRNPI
    mgp_option_t destaddrton;    // 9 DESTADDRTON
    mgp_option_t mgpstatus;      // 61 STATUS
    mgp_option_t msgclass;       // 27 MSGCLASS
    mgp_option_t msgmode;        // 42 MESSAGEMODE
    mgp_option_t npdus;          // 133 PDUSEQMAX
    mgp_option_t priority;       // 32 PRIORITY
    mgp_option_t smscop;         // 36 SMSCOP
    mgp_option_t sourceaddrnpi;  // 4 SOURCEADDRNPI
    mgp_option_t sourceaddrton;  // 3 SOURCEADDRTON
    mgp_option_t sourcesubaddr;  // 5 SOURCESUBADDRESS
    mgp_option_t username;       // 22 USERNAME
};

// The status record of the message status store.
struct qeinfo_t {
    mgp_status_t status;
    time_t startsecs;
    vbuf_t username;
};
