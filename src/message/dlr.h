// The delivery-report engine: one record (dlr_t) for every sent message whose report the
// gateway expects, indexed by message id and by the SMSC's message id; the hold count that
// protects a record while a thread works on it; matching of incoming reports and the report
// messages that go back to the sender; start, refresh, flush and shutdown.
//
// Holds: a record found through a lookup is held (busy raised under busy_lock) and given
// back with dlr_release; the holder alone writes its members, and its flags change only
// under busy_lock. The cancel and modify searches and the export read records that others
// may hold, under busy_lock: a holder replaces the texts they read (the addresses and the
// SMSC id) under busy_lock too, never freeing one that such a reader still uses. A lookup
// that meets a record held by another thread waits for the release (bounded), so that a
// report or a second add never passes a record by.
#pragma once
#include <cstdio>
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
struct connectorthread_t;
struct kwentry_t;
struct dirinfo_t;
struct dynconf3_t;
struct pbuf_t;
struct qeid_t;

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
// Bits that describe a record's life in this process only: a record read from the store or
// a legacy file never brings them, whatever was written there.
#define DLR_FLAGS_PROCESS                                                                    \
    (DLR_FLAG_FREEIT | DLR_FLAG_STORED | DLR_FLAG_CHANGED | DLR_FLAG_FROM_TC |               \
     DLR_FLAG_FROM_LEVELDB)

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
    // The connector the message left through, set with its SMSC id; NULL for a record
    // from before such names were kept, which a receipt of any connector may match.
    char *outconnector;
};

// The delay that new records get (DLR_DELAY); the engine's refresh sets it.
extern struct timeval dlr_delay;

// A zeroed record (the caller's) with two empty typed addresses, delay = dlr_delay and an
// empty option list.
dlr_t *dlr_create(void);
// Frees every owned member and the record; NULL is ignored.
void dlr_free(dlr_t *dlr);

struct connector_t;

// Holds: a held record (borrowed, the engine's) or NULL. A record held by another thread is
// waited for (a few seconds at most); one marked for removal counts as absent.
dlr_t *dlr_extractbyid(const char *id);
// NULL for reports (MSGTYPE 5), query responses (15), modify requests (17) and an empty id.
dlr_t *dlr_extractbyqe(QE *qe);
// Gives a hold back; at the last one saves a changed record and removes one marked freeit.
void dlr_release(dlr_t *dlr);
void dlr_release_ptr(dlr_t **dlr);
// Removes the record (at once, or by its last holder when held).
void dlr_remove(dlr_t *dlr);
// REQUIRES: busy_lock.
void dlr_remove_locked(dlr_t *dlr);
// Sets and clears bits of flags under busy_lock.
void dlr_flags_change(dlr_t *dlr, int32_t set, int32_t clear);

// Enters the record in the indexes (again after a change of its times or SMSC id).
void dlr_cache(dlr_t *dlr);
// Caches, then saves through the store when reports persist; the store's result, else 0.
int dlr_save(dlr_t *dlr);
// Makes the record of a message: held by the caller, cached. NULL without DESTADDR.
dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, int value);
// Store loaders: 1 when a loaded record may be kept (not expired a day ago, room left).
int dlr_allow_load(dlr_t *dlr, time_t now);
// Store loaders hand each kept record over; a copy of an id already cached is freed.
void dlr_cache_from_load(dlr_t *dlr);
// Saves every cached record through the store (forced, or when reports do not persist).
void dlr_flush(int forced);
// The connector's DLR_EXPIRES_STATUS when set, else the global one.
mgp_status_t dlr_get_expires_status(connector_t *connector);
// The id the sender knows: the first PART_ID, else MESSAGEIDIN, else the id text. Borrowed
// from the message.
const char *dlr_get_zov_id(QE *qe);
// Points keyword_without_0 past the leading '0's of keyword.
void dlr_set_keyword_without_0(dlr_t *dlr);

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
    mgp_oh_t *oh;           // not read by the engine
    vbuf_t service_type;    // not read by the engine
    vbuf_t part_id;         // the id of the record the report belongs to, when known
    // A receipt whose peer may hear success only once its report is durably handed on:
    // when the report waits for its submit response, the waiting copy takes both over
    // (answer_arg cleared here) and calls answer (answer_arg, 0) once the report went its
    // way, or answer (answer_arg, -1) when it is dropped or its report could not be saved
    // (the peer hears a refusal, if anything); answer frees the arg.
    void (*answer)(void *arg, int rc);
    void *answer_arg;
};

// The state of one keyword or address search.
struct dlrfindarg_t;
typedef int (*dlrfind_func_t)(dlrfindarg_t *arg, dlr_t *dlr);
struct dlrfindarg_t {
    const char *keyword;    // the SMSC id without leading zeros, or NULL
    const char *destaddr;   // the report's addresses ("" when absent)
    const char *sourceaddr;
    int64_t keywordint;     // the id as a number, or 0
    dlr_t *perfect;         // an exact match: the search stops
    dlr_t *best;            // the best partial match so far
    dlr_t *id0;             // first record met without an id; not a result
    int minmatchlengthdest; // suffix lengths to beat
    int minmatchlengthsource;
    dlrfind_func_t func;
    dlrinfo_t *info;
    connectorchild_t *cc;
    int held_seen;          // a record under the SMSC id was held by another thread
    // A record that fit but left through a connector that does not reach the receipt's
    // SMSC (the last one met); for the operator's hint only.
    dlr_t *unreached;
    // The last other sending connector asked about, and the answer (a search by addresses
    // alone meets many records of the same connectors).
    const char *reach_asked;
    bool reach_answer;
};

// A report message waiting for the proxy peer's answer: the record it keeps held and the
// report's status.
struct dlr_response_t {
    dlr_t *dlr;
    int status;
};

// dlrinfo_t records: -1 for bufferedstatus, network_error and npdus, buffers initialised.
void dlrinfo_init(dlrinfo_t *info);
dlrinfo_t *dlrinfo_create(void);
// Frees the buffers and proxydata; NULL is ignored.
void dlrinfo_destroy(dlrinfo_t *info);
void dlrinfo_free(dlrinfo_t *info);
void dlrinfo_free_ptr(dlrinfo_t **info);

// An incoming report on cc: matched to its record by part id, SMSC id and addresses, and
// turned into a report message for the sender. 1 when a report message was routed or the
// report went to the failover connector, else 0. info stays the caller's; info->qe is
// consumed in every case; id (may be NULL) receives the routed message's id.
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                         qeid_t *id);
// dlr_extract_and_send for an entrance that answers its peer itself on the calling thread
// (a request or a connection of its own): a receipt that waits for its submit response is
// waited for here, until its report went its way or DLR_PARK_SECS and an expiry pass are
// over, so that the peer hears success only once the report is saved. *answer: 0 when the
// peer may hear success, -1 when it should hear its protocol's temporary refusal (the
// report could not be saved, the receipt was dropped, or the wait ran out) and send the
// receipt again. info->answer and answer_arg are the waiter's (the caller sets neither).
// REQUIRES: no lock that the report engine or the expiry pass takes.
int dlr_extract_and_send_answered(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                                  dlrinfo_t *info, qeid_t *id, int *answer);
// The keyword search of a report (waits for a matching record that another thread holds).
// A held record or NULL. A receipt that dlr_extract_and_send finds no record for while sent
// messages still wait for their submit response waits for those (DLR_PARK_SECS at most).
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info);
// Forwards the report for dlr (held by the caller, or NULL); see dlr_extract_and_send.
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
              qeid_t *id);
// The report message of a record (or of none) for connector; NULL without a clock.
QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status);
// After a report: a final status ends the record (removed when released), else it is saved.
// Releases the caller's hold; 1 when the record stays.
int dlr_keepifneeded(dlr_t *dlr, int status);
int dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status);
// The dlr_post_response hook of a report message sent to a proxy peer.
void dlr_post_response(connectorchild_t *cc, QE *qe, int status);
// The SMSC answered the submission of qe with its message id keyword (may be NULL). The
// record is saved; it is durable after the thread's next dlr_sync.
void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword);
// Makes the records that this thread's submit responses saved durable, with one sync for
// all of them (none when there are none): a sent message's stored copy may go only after
// its record and SMSC id are durable, or after a crash the message would count as sent
// while its receipt found no record. 0, or -1 when the sync failed.
int dlr_sync(void);
// Whether this thread owes a dlr_sync, which it hands over: the owed mark is cleared and
// the caller has dlr_db_sync run for it (possibly on another thread) before it relies on
// the records.
bool dlr_sync_take(void);
// The gateway itself reports a final status of qe to its sender.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf);

// What the engine calls in the connector core and the other modules: filled by the daemon at
// start-up (connector_dlr_services), by tests with what they observe. An empty slot does
// the least: a message that cannot be handed on is freed.
struct dlr_services_t {
    int (*handle_received)(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text);
    // handle_received, then done (arg, rc) once the message's fate is settled: rc 0 when it
    // is durably queued (at once, or when the receiving reader's batch of saves settles).
    // Empty: handle_received and done at once.
    int (*handle_received_then)(connectorchild_t *cc, QE *qe, qeid_t *id,
                                void (*done)(void *arg, int rc), void *arg);
    QE *(*createqe)(connectorchild_t *cc);
    int (*routeto)(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
    connector_t *(*getbyname)(const char *name);
    connectorchild_t *(*getmyproxycc)(connectorchild_t *cc);
    void (*plugin_dlr)(connectorchild_t *cc, int function, dlrinfo_t *info);
    void (*plugin_result)(connectorchild_t *cc, int function, QE *qe, int status);
    void (*log_received)(connectorchild_t *cc, QE *qe);
    void (*hlrlookup_reply)(connectorchild_t *cc, QE *qe);
    QE *(*build_forward_delete_qe)(connectorchild_t *cc, dlrinfo_t *info, int ton, int npi);
    connectorchild_t *(*getdummychild)(connector_t *connector);
    // Finds the queued message of the id in any connector's queues and finishes it as
    // deleted; 0 when found.
    int (*delete_qe)(connectorchild_t *cc, const char *id);
    int (*setformattedaddresses)(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
    void (*failure_update)(const char *destaddr, int delivered);
    void (*kwstore_remove)(connector_t *connector, const char *source, const char *dest, const char *kw);
    // Whether receipts arriving on arrival may be for messages sent through the connector
    // called sender (named in arrival's DLR_CONNECTORS). Empty: only the arrival connector.
    bool (*reaches_same_smsc)(connector_t *arrival, const char *sender);
};
extern dlr_services_t dlr_services;

// The in-memory keyword search behind both stores. REQUIRES: busy_lock. The record found,
// held, or NULL.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *kw, int kwlen);
// The two record tests of a search: 1 when the record is a perfect match.
int dlr_keyword_test(dlrfindarg_t *arg, dlr_t *dlr);
int dlr_address_test(dlrfindarg_t *arg, dlr_t *dlr);

// Creates the indexes and starts the report store; the store's start result (0 success).
int dlr_init(void);
// Re-reads the engine's settings; at start and on every refresh.
void dlr_refresh(dynconf3_t *dc3);
// Loads the report store and the queued legacy spool files; convert 1 rewrites the store
// and keeps the legacy records persistent. 0, or -1 when the store failed to load.
int dlr_import(int convert);
// Reads the legacy spool files queued by dlr_load since the last import and deletes them.
// The spool walk runs after dlr_import at start, so it reads the files it queued itself.
void dlr_import_spoolfiles(int convert);
// A message is being sent on cc: its record gets the send time and the addresses as
// formatted for the network (either may be NULL); a message without a record gets a fake
// one, so that the network's report is matched and consumed.
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);
// One expiry pass: clears records expired an hour ago, produces the expiry reports of
// records whose time has come (none for a record that a report was forwarded for), then
// trims the oldest records while the engine holds DLRSSIZE or more. Main loop only.
void dlr_checkexpire(void);
// The expiry report of one record; consumes the caller's hold. A record whose receiving
// connector is gone expires without a report.
void dlr_expire(dlr_t *dlr);
// Queues a legacy spool record file (path copied) for dlr_import; the spool walker calls it
// for each file of the report tree.
void dlr_load(const char *path, dirinfo_t *dirinfo);
// Writes every record as a <dlr> element of the XML spool export.
void dlr_export(FILE *fp);
// Saves and frees every record and closes the store.
void dlr_shutdown(void);
// Registers the report record of a message received on cc with the request value dlr.
void dlr_add(connectorchild_t *cc, QE *qe, int dlr);
// 1 when a new report record may be made (the store is below DLRSSIZE_REJECT), else 0.
int dlr_allow_new(void);
// At the start of a session's end, before the session is reset: from here its receipts
// that still wait are left to dlr_clear_unmatched, not to the expiry pass.
void dlr_detach_unmatched(connectorchild_t *cc);
// The instance's session ended: receipts that came on it and still wait for the submit
// response of their message go the way of a receipt that matches nothing.
void dlr_clear_unmatched(connectorchild_t *cc);

// One message to be cancelled, or one cancel to be forwarded to the SMSC.
#define DLR_MESSAGEINFO_QUEUED 0x1 // still queued in the gateway: freeing it deletes the message
struct dlr_messageinfo_t {
    int32_t flags;          // DLR_MESSAGEINFO_*
    time_t sent_at;         // keyword-store entries: when the message was sent; else 0
    char *id;               // the gateway's message id (or a keyword-store entry's keyword)
    char *keyword;          // the id to cancel at the SMSC, or the keyword a query matched
    dlr_t *dlr;             // the record, held by this entry; NULL for fake records
    connectorchild_t *cc;   // the instance that asked
    char *destaddr, *sourceaddr; // addresses for a forwarded cancel, or NULL
    char *qeid_s;           // the message id text of a keyword-store entry, or NULL
};
typedef std::vector<dlr_messageinfo_t *> dlr_messageinfo_array_t;

// Copies both texts; everything else empty. The caller's (dlr_messageinfo_free).
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
// An entry's keywords, id and send time, with its addresses as sent (else as received).
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(kwentry_t *entry);
// Releases the record; a queued entry's message is found in the queues and finished as
// deleted. NULL is ignored.
void dlr_messageinfo_free(dlr_messageinfo_t *mess);
// Frees every entry and the array; NULL is ignored.
void dlr_messageinfo_array_free(dlr_messageinfo_array_t *array);

// The criteria of a cancel or modify: NULL or empty means any, but a query must name at
// least one, and it reaches only the records of username.
struct dlr_query_t {
    const char *sourceaddr, *destaddr, *keyword;
    const char *username;
    connectorchild_t *cc;
};
// The keyword by which the record matches the query (borrowed from the record), or NULL.
// With outgoing, the SMSC's id when the record has one. REQUIRES: busy_lock; the caller
// should hold dlr, since another holder may be rewriting the members read here.
const char *dlr_matching_keyword(const dlr_query_t *query, dlr_t *dlr, int outgoing);

// Cancel search for the user logged in on cc. Returns the entries of messages still queued
// (freeing them deletes the messages; their records forward the cancel at the submit
// response) and sets *forwarded to the cancels to send to the SMSC; both arrays are the
// caller's (dlr_messageinfo_array_free). Fake records matched are removed.
dlr_messageinfo_array_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                                       const char *keyword, dlr_messageinfo_array_t **forwarded);
// Hands one delete request per entry (NULL: none) to the connector core on cc.
void dlr_forward_cancel(connectorchild_t *cc, dlr_messageinfo_array_t *forwarded, int addrton, int addrnpi);
// The records of the cc user's matching messages: value 0 removes them, a value with 0x04
// makes them fake, any other makes them real.
void dlr_modify(connectorchild_t *cc, const char *source, const char *dest, const char *kw, int value);
// The message's DLR option becomes wantdlr, and its record follows: made, removed, or its
// fake flag changed.
void dlr_modify_status(connectorchild_t *cc, QE *qe, int wantdlr);
// Sends a delete request to the SMSC for every message of the thread's user that has an
// SMSC id.
void dlr_delete_for_user(connectorthread_t *ct);

