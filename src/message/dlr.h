// The delivery-report engine at start, refresh and stop: its indexes and store, the
// import of stored and spooled reports, the expiry pass, and the record of a message when
// it is sent. The report record (dlr_t) and its typed addresses are here with their create
// and free functions; the engine itself is not built yet.
#pragma once
#include <vector>
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "message/address.h"
#include "message/mgp.h"
#include "message/queuetypedefs.h"
#include "runtime/vbuftype.h"

struct QE;
struct connectorchild_t;
struct dirinfo_t;
struct dynconf3_t;
struct pbuf_t;

struct dlr_t;
struct dlrfindarg_t;
typedef int (*dlr_callback_t)(dlr_t *dlr, int status, void *callbackdata);

// Bits of dlr_t.flags.
#define DLR_FLAG_DONE 0x0001           // a final report was handled (or it expired)
#define DLR_FLAG_FAKE 0x0002           // reports are matched and consumed, never forwarded
#define DLR_FLAG_EXPIRED 0x0004        // expired, its expiry report produced
#define DLR_FLAG_FORWARDED 0x0008      // a report message was forwarded
#define DLR_FLAG_EXPIRES_STATUS 0x00F0 // status of the report produced at expiry
#define DLR_FLAG_FREEIT 0x0100         // free when the last hold is released
#define DLR_FLAG_STORED 0x0200         // in the report store
#define DLR_FLAG_KEEP_STORED 0x0400    // keep the stored copy when freed
#define DLR_FLAG_CHANGED 0x0800        // changed since last saved
#define DLR_FLAG_FROM_TC 0x1000        // loaded from the Tokyo Cabinet store
#define DLR_FLAG_FROM_LEVELDB 0x2000   // loaded from the LevelDB store
#define DLR_FLAG_HLR 0x4000            // the message was an HLR lookup
#define DLR_FLAG_CANCEL_PENDING 0x8000 // cancel asked for before the SMSC id was known

// The record of an outgoing message whose delivery report is expected: how the message
// looked when it was received and when it was sent. Strings are NUL-terminated heap copies
// owned by the record; times are wall-clock seconds.
struct dlr_t {
    char *id;                     // the outgoing message's id text
    dlrvalue_t status;            // its report request value without the fake bit 0x04
    time_t created;
    time_t expires;
    time_t expired;               // 0 before expiry
    time_t submitted;             // 0 unknown
    time_t donets;                // done date of a report; 0 unknown
    char *sourceaddr;             // as sent, or NULL
    typed_address_t *sourceaddrin; // as received; owned, never NULL
    char *destaddr;               // as sent
    typed_address_t *destaddrin;  // as received; owned, never NULL
    char *keyword;                // the SMSC's message id, or NULL
    const char *keyword_without_0; // keyword after its leading '0's; points into keyword
    char *keywordin;              // the id the sender knows, or NULL
    char *connectorname;          // the receiving connector
    char *route;
    char *xusername;
    char *dlraddress;
    char *dlrpid;
    int32_t flags;                // DLR_FLAG_*
    int32_t busy;                 // hold count
    void *callbackdata;
    dlr_callback_t callback;      // nothing installs one
    char *pluginarg;
    char *filename;               // legacy spool file it was read from, or NULL
    dirinfo_t *dirinfo;           // spool node of that file; not owned
    struct timeval delay;         // how long a report message waits before routing
    pbuf_t *parts;                // ids (strings) of further records; owned, may be NULL
    mgp_oh_t options;             // options kept for the report message
    char *remoteip;
    char *client;
};

// The delay that new records get (DLR_DELAY); the engine's refresh sets it.
extern struct timeval dlr_delay;

// A zeroed record (the caller's) with two empty typed addresses, delay = dlr_delay and an
// empty option list.
dlr_t *dlr_create(void);
// Frees every owned member and the record; NULL is ignored.
void dlr_free(dlr_t *dlr);

// One incoming report as a driver hands it over. The driver initialises the buffers and
// frees them with the record.
struct dlrinfo_t {
    int32_t messlen;        // length of mess
    mgp_status_t status;    // status of the report
    int32_t bufferedstatus; // error code after mapping; -1 unset
    int32_t message_error;  // 0 unset
    int32_t network_error;  // -1 unset
    int32_t npdus;          // -1 unset
    time_t sdate;           // submit date; 0 unknown
    time_t ddate;           // done date; 0 unknown
    time_t received_at;
    const char *mess;       // the report's text, not owned, or NULL
    int *delayed;
    QE *qe;                 // built from the report PDU, owned until consumed, or NULL
    post_response_t post_response; // answers the proxy peer of a proxied report
    dlr_post_response_t dlr_post_response;
    void *proxydata;        // argument of post_response, owned
    void *cc;
    vbuf_t keyword;         // the SMSC's message id the report refers to
    vbuf_t err;
    vbuf_t infotext;
    vbuf_t mcc, mnc, msc, imsi;
    vbuf_t sourceaddr, destaddr;
    vbuf_t statustext;
};

// Creates the indexes and starts the report store; the store's start result (0 success).
int dlr_init(void);
// Re-reads the engine's settings; at start and on every refresh.
void dlr_refresh(dynconf3_t *dc3);
// Loads the report store and the queued legacy spool files; convert 1 rewrites the store
// and keeps the legacy records persistent. 0, or -1 when the store failed to load.
int dlr_import(int convert);
// A message is being sent on cc: its record gets the send time and the addresses as
// formatted for the network (either may be NULL); a message without a record gets a fake
// one, so that the network's report is matched and consumed.
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);
// One expiry pass.
void dlr_checkexpire(void);
// Saves and frees every record and closes the store.
void dlr_shutdown(void);
// Registers the report record of a message received on cc with the request value dlr.
void dlr_add(connectorchild_t *cc, QE *qe, int dlr);
// 1 when a new report record may be made (the store is below DLRSSIZE_REJECT), else 0.
int dlr_allow_new(void);
// The instance's session ended: reports that arrived on it and matched nothing are
// dropped.
void dlr_clear_unmatched(connectorchild_t *cc);

// The report store's loading: 1 when a stored record may be loaded at now, else 0.
int dlr_allow_load(dlr_t *dlr, time_t now);
// Takes over a record the report store loaded: cached, or freed when its id is cached.
void dlr_cache_from_load(dlr_t *dlr);
// The keyword-index search that the report store answers lookups by keyword with.
// REQUIRES: the engine's lock held. The record found, borrowed, or NULL.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int len);

// Cancels the report records of messages matching source, dest and messageid (each NULL or
// empty matches all) and owned by username (NULL or empty: none match). The number of
// records cancelled here; the entries that must be cancelled further at the connectors that
// sent them are appended to forward (the caller's).
int dlr_delete_qe(const char *source, const char *dest, const char *messageid,
                  const char *username, std::vector<QE *> *forward);
// Sends a cancel for each entry of forward towards the connector that sent it, with the
// source TON and NPI of the request; takes the entries and empties forward.
void dlr_forward_cancel(std::vector<QE *> *forward, int ton, int npi);
// Sets whether the report record of the message id asks for a report (dlr 0: none).
void dlr_modify_status(const char *messageid, int dlr);
