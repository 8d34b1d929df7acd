// The queue entry (QE): the one in-memory record of a message from receipt until it is
// finished. Its attributes are MGP options; the frequent ones sit in compact typed members
// (texts and integers, below), a few in plain fields, the ports and concatenation numbers in the user data header, and all
// others in the option list. Only the qe_option_ operations (message/qe.h) know where a
// key lives; nothing else reaches into the members for options.
//
// An entry has one owner at a time and no lock over its options; its lock (qe_mutex_lock,
// message/qe.h) is held by the thread that sends it, and `op_after_unlock` is what releasing
// that lock must do next.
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
enum qe_op_after_unlock_t : uint8_t {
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

// Room for a member text inside the entry, NUL included; a longer one lives in a heap
// block of its exact size.
#define QE_TEXT_INLINE 14

// A text member: the value, type, save state and deleted mark of an option without the
// option's own buffer. The text sits in `bytes` (NUL-terminated, length `inlen`) or, with
// QE_META_HEAP in meta, in a heap block whose address `bytes` holds: a 32-bit length, the
// text and a NUL. A number (set from a number option) is kept as its decimal text and its
// type. Only message/qeoption.cpp reads or writes these.
struct qe_text_t {
    unsigned char bytes[QE_TEXT_INLINE];
    uint8_t inlen;
    uint8_t meta; // QE_META_* of qeoption.cpp
};

// The text members by index: those most messages carry in QE.texts, the others in the
// block QE.raretexts (index less QE_T_COMMON), made when the first of them is set.
// REMOTEIP and XUSERNAME are plain buffers (empty means absent).
enum qe_text_index_t {
    QE_T_CONNECTOR,
    QE_T_DESTADDR,
    QE_T_MESSAGE,
    QE_T_ORIGDESTADDR,
    QE_T_ORIGSOURCEADDR,
    QE_T_SOURCEADDR,
    QE_T_USERNAME,
    QE_T_REMOTEIP,
    QE_T_COMMON,
    QE_T_ROUTE = QE_T_COMMON,
    QE_T_SMSCID,
    QE_T_CHARGE,
    QE_T_CHARGE_COST,
    QE_T_CHARGE_RESELLER,
    QE_T_SOURCESUBADDR,
    QE_T_XUSERNAME,
    QE_T_COUNT,
};

// The integer members, by index into QE.ints and QE.intmeta.
enum qe_int_index_t {
    QE_I_DLR,
    QE_I_MSGTYPE,
    QE_I_QPRIORITY,
    QE_I_STARTMSECS,
    QE_I_STARTSECS,
    QE_I_VP,
    QE_I_CHARCODE,
    QE_I_DCS,
    QE_I_DESTADDRNPI,
    QE_I_DESTADDRTON,
    QE_I_MGPSTATUS,
    QE_I_MSGCLASS,
    QE_I_MSGMODE,
    QE_I_NPDUS,
    QE_I_PRIORITY,
    QE_I_SMSCOP,
    QE_I_SOURCEADDRNPI,
    QE_I_SOURCEADDRTON,
    QE_I_COUNT,
};

// Members few messages ever have, in a block of their own made when the first of them is
// set (qe_rare_get, message/qe.h): a queue may hold millions of entries without any.
// A message received from an SMPP or HTTP client and queued for a connector that is down
// has none of them: the proxy answer's members are set only for a proxied message (and
// cleared once answered), the report answer's for a report or a managing operation, the URL
// for an HTTP target, the domain for e-mail, the body for MMS, the parts for a send of
// joined parts, the preferred connectors after a fail-over and the operation for a plug-in
// that keeps one with the message.
struct qe_rare_t {
    void *dlr_proxydata;     // proxy data for report answers
    void *entryinfo;         // proxy entry information (proxyentryinfo_t)
    void *op;                // protocol operation that carried the message
    zov_func_free_t op_free; // NULL: op is not freed with the entry
    zov_func_dup_t op_dup;   // copies op when the entry is copied
    pbuf_t *merged_parts;    // parts reassembled into this entry, not owned
    char *fetched_for;       // instance that fetched it from a named service's store
    domaininfo_t *domaininfo; // mail domain of an e-mail message, not owned
    pbuf_t *parts;            // parts joined into this entry for sending, not owned
    pbuf_t *preferredroute;   // connectors preferred by routing
    dlr_post_response_t dlr_post_response;
    post_response_t post_response;
    url_t *url;               // target of an HTTP connector
    mms_t *mms;               // multimedia body
    void *proxydata;          // front-end data for a delayed answer
    zov_func_free_t proxydata_free; // NULL: kax_free
};

// Fields are ordered by size so that the entry has no padding to speak of: a queue may hold
// millions of them.
struct QE {
    uint8_t npdusacked;  // PDUs acknowledged by the peer
    uint8_t npdusnaked;  // PDUs refused by the peer
    uint8_t udh_flags;   // QE_UDH_REMOVED
    qe_op_after_unlock_t op_after_unlock;
    uint32_t lockword;   // the entry's lock, 0 when free; only qe_mutex_lock touches it
    int32_t endmsecs;    // ENDMSECS; INT_MIN unset
    int32_t flags;       // QE_FLAG_*
    int32_t instance;    // INSTANCE cached; -1 unset
    int32_t tries;       // delivery attempts so far
    int32_t wants_dlr;   // report request bits decided at receipt (dlrvalue_t)
    mgp_state_t udh_state; // save state of the header; 0 none yet
    int64_t id_private;  // the message id as a number; 0 until assigned
    time_t deltime;      // DELTIME cached; -1 unset
    time_t endsecs;      // ENDSECS; -1 unset
    // Every option without a member or field; NULL until the first such option is set
    // (qe_oh_make, message/qe.h), which a message loaded from the store never has. The
    // mgp_oh_ lookups take NULL as an empty list. Owned.
    mgp_oh_t *oh;
    udh_t *udh;               // NULL: no header
    // The typed option members (keys in message/qeoption.cpp's table): 59 CONNECTOR,
    // 8 DESTADDR, 16 MESSAGE, 135 ORIGDESTADDR, 134 ORIGSOURCEADDR, 2 SOURCEADDR,
    // 22 USERNAME as texts and the buffer 34 REMOTEIP here; 38 ROUTE, 64 SMSCID,
    // 191 CHARGE, 192 CHARGE_COST, 201 CHARGE_RESELLER, 5 SOURCESUBADDRESS and the buffer
    // 119 XUSERNAME in raretexts (NULL until one is set).
    qe_text_t texts[QE_T_COMMON];
    qe_text_t *raretexts;
    // 19 DLR, 25 MSGTYPE, 118 QPRIORITY, 94 STARTMSECS, 93 STARTSECS (seconds in 32 bits),
    // 18 VP, 28 CHARCODE, 113 DCS, 10 DESTADDRNPI, 9 DESTADDRTON, 61 STATUS, 27 MSGCLASS,
    // 42 MESSAGEMODE, 133 PDUSEQMAX, 32 PRIORITY, 36 SMSCOP, 4 SOURCEADDRNPI,
    // 3 SOURCEADDRTON as integers, each with its meta byte (type, state, deleted mark).
    int32_t ints[QE_I_COUNT];
    uint8_t intmeta[QE_I_COUNT];
    char id_s[QE_ID_SIZE];       // the id as text; empty until assigned
    int64_t retry_offset;        // ordering offset given by retries
    profiling_t profdata;
    struct timeval holduntil;    // not to be sent before; on the clock of holds (xgettime_hold)
    qe_rare_t *rare;             // NULL until a rare member is set; owned
};
// Each queued message holds one: a member more here than the allocator's 384-byte class
// holds costs every message 64 bytes (the next class). A new member that few messages set
// goes to qe_rare_t.
static_assert(sizeof(QE) <= 384, "QE outgrew its allocator size class");

// The status record of the message status store.
struct qeinfo_t {
    mgp_status_t status;
    time_t startsecs;
    vbuf_t username;
};
