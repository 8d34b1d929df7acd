// Instance states, flags and wake-ups: the two thread states and the flag word of an
// instance, the three flag words of a connector, the accessors that guard them, the derived
// predicates (connected, idle, terminating, should exit), the aggregate state of a
// connector, the count of instances in use and the wake-up of instances.
#pragma once
#include "connector/connector.h"

// ---- Instance flag word (connectorchild_t.flags, under threadlock) ---------------------

#define CC_FLAG_ONE 0x1              // send one queued message
#define CC_FLAG_ALL 0x2              // send all queued messages
#define CC_FLAG_BOUNCE 0x4           // end the current session
#define CC_FLAG_ABORT 0x8            // abort the blocking I/O of the connection at once
#define CC_FLAG_USER_LOCKED 0x10     // the user may no longer work: end the session
#define CC_FLAG_REFRESH_GATE 0x20    // the refresh pause holds this instance's refreshlock
#define CC_FLAG_FRESH_CONNECTION 0x40
#define CC_FLAG_MACHINE 0x80         // reserved to the state machine
#define CC_FLAG_FAILED 0x100         // a reader thread marked a failure for the thread
#define CC_FLAG_WAITS_CONNECTOR 0x200
#define CC_FLAG_TERMINATE 0x400      // the instance must end
#define CC_FLAG_PAUSE_THREAD 0x800
#define CC_FLAG_PAUSE_READER 0x1000
#define CC_FLAG_THREAD_PAUSED 0x2000
#define CC_FLAG_READER_PAUSED 0x4000
#define CC_FLAG_ADDRESS_ALLOWED 0x8000
// The instance thread (reader) is inside its refresh point: it waits for the refreshlock or
// holds it, and clears the bit before it lets the lock go. A pass that holds the lock and
// sees the bit knows the thread stands still, also when it is still on its way out of the
// pause before.
#define CC_FLAG_THREAD_IN_REFRESH 0x10000
#define CC_FLAG_READER_IN_REFRESH 0x20000
// End the session as its peer expects, and take no new one while it is set. The reader
// stops reading and settles what it read; the writer writes every answer, logs out where
// the protocol lets the server do so, and closes (the session loop). Only incoming
// instances that cc_ends_session_gently accepts get it; a refresh clears it once its
// sessions ended, a stop ends the instances.
#define CC_FLAG_END_SESSION 0x40000

// ---- Connector flag words (flags, flags2, flags3 of connector_t, under flaglock) -------
// Bits named after a key carry that boolean key of the CONNECTOR section.

#define CONNECTOR_FLAGS 0
#define CONNECTOR_FLAGS2 1
#define CONNECTOR_FLAGS3 2

// per-domain delivery: each session connects to the addresses found for the destination domain
// and failures pause that domain
#define CONNECTOR_FLAG_MX 0x1
#define CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE 0x2  // the global queue limit does not apply
#define CONNECTOR_FLAG_PRESERVESAR 0x4
#define CONNECTOR_FLAG_UDHVIAOPTIONAL 0x8
#define CONNECTOR_FLAG_CDMA 0x18  // both bits
#define CONNECTOR_FLAG_SUPPRESS_ZOVHEADERS 0x20
#define CONNECTOR_FLAG_MTBILLING 0x40
#define CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE 0x80
#define CONNECTOR_FLAG_DLRIGNOREKEYWORD 0x100
#define CONNECTOR_FLAG_STATIC 0x200
#define CONNECTOR_FLAG_NOBINARYMAPPING 0x400
#define CONNECTOR_FLAG_NOUCS2MAPPING 0x800
#define CONNECTOR_FLAG_USESENDER 0x1000
#define CONNECTOR_FLAG_USESUBJECT 0x2000
#define CONNECTOR_FLAG_USEPRIORITY 0x4000
#define CONNECTOR_FLAG_USEDELTIME 0x8000
#define CONNECTOR_FLAG_NODLR 0x10000
#define CONNECTOR_FLAG_CMR 0x20000
#define CONNECTOR_FLAG_FORCECLOSE 0x40000
#define CONNECTOR_FLAG_HOLD 0x80000  // the connector is on hold: it does not send
#define CONNECTOR_FLAG_GSMNOSCA 0x100000
#define CONNECTOR_FLAG_PDULOG 0x200000  // PDU log file
#define CONNECTOR_FLAG_HEXID 0x400000
#define CONNECTOR_FLAG_ALLOWROUTE 0x800000
#define CONNECTOR_FLAG_AUTOMATICTONNPI 0x1000000
#define CONNECTOR_FLAG_USESUBUNIT 0x2000000
#define CONNECTOR_FLAG_SOURCEADDR_GSM 0x4000000
#define CONNECTOR_FLAG_REJECT_EMPTY 0x8000000
#define CONNECTOR_FLAG_REVDLR 0x10000000
#define CONNECTOR_FLAG_REVDLR_IN 0x20000000
#define CONNECTOR_FLAG_DSN 0x40000000
#define CONNECTOR_FLAG_SYSTEM_OPTIONS 0x80000000
#define CONNECTOR_FLAG2_USE_RESPONSE 0x1
#define CONNECTOR_FLAG2_DLR_ERR_HEX 0x2
#define CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT 0x4
#define CONNECTOR_FLAG2_RELATIVE_VP 0x8
#define CONNECTOR_FLAG2_NOCHARGEFAILED 0x10
#define CONNECTOR_FLAG2_CHARCODE_CONVERT 0x20
#define CONNECTOR_FLAG2_MERGE 0x100
#define CONNECTOR_FLAG2_SPLIT 0x200
// the connector is no longer configured: its instances end, lookups by name ignore it, passes
// over all connectors skip it
#define CONNECTOR_FLAG2_REMOVED 0x400
#define CONNECTOR_FLAG2_SAVE_SMSCIDS_IN 0x800
#define CONNECTOR_FLAG2_ACISIONMODE 0x1000
#define CONNECTOR_FLAG2_PRE_SPLIT 0x2000
#define CONNECTOR_FLAG2_CDMA_NO_PORTS 0x4000
#define CONNECTOR_FLAG2_DLR_SUPPORT 0x8000
#define CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF 0x10000 // a failed queue is requeued on itself
#define CONNECTOR_FLAG2_SET_DLR_TEXT 0x80000
#define CONNECTOR_FLAG2_SAVE_SMSCIDS 0x100000
#define CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR 0x200000
#define CONNECTOR_FLAG2_SOURCEADDR_IN_DLR 0x400000  // on by default
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CONNECTOR_FLAG2_FORCED_CLOSE 0x2000000  // the connector stays closed
#define CONNECTOR_FLAG2_PDULOGDB 0x4000000  // PDU log into the database
#define CONNECTOR_FLAG2_WINDOWSIZE_AUTO 0x8000000  // adaptive send window
#define CONNECTOR_FLAG2_REROUTE_ON_FAIL 0x10000000
#define CONNECTOR_FLAG2_ALLOW_INJECT_DLR 0x20000000
#define CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID 0x80000000
#define CONNECTOR_FLAG3_CHARGE_SENT_PDUS 0x1
#define CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS 0x8
#define CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION 0x10
#define CONNECTOR_FLAG3_GSMNOSCA_IN 0x20
#define CONNECTOR_FLAG3_ALLOW_QPRIORITY 0x40
#define CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE 0x100
#define CONNECTOR_FLAG3_MERGE_IN 0x200
#define CONNECTOR_FLAG3_DLR_TO_SAME_IP 0x400
#define CONNECTOR_FLAG3_ENABLE_MESSAGEBODY 0x4000
#define CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE 0x8000
#define CONNECTOR_FLAG3_RELATIVE_DELTIME 0x10000
#define CONNECTOR_FLAG3_LOG_NAMES 0x20000  // connector log lines name options by keyword
#define CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS 0x100000
#define CONNECTOR_FLAG3_CACHE_USER_READS 0x800
#define CONNECTOR_FLAG3_BATCH_USER_UPDATES 0x1000
#define CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS 0x2000

// Bits the connector section reader sets or keeps besides the boolean keys.
#define CONNECTOR_FLAG2_HEXID_GIVEN 0x40     // hexadecimal ids decided by HEXID or the version
#define CONNECTOR_FLAG2_ROUTE_WORKER 0x80    // received messages are routed by a route worker
#define CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN 0x40000 // INTERFACEVERSION was configured
#define CONNECTOR_FLAG3_CSM 0x4              // runs the connector state machine
#define CONNECTOR_FLAG3_IMPLICIT_TLS 0x40000 // SMTP on port 465
#define CONNECTOR_FLAG3_STARTTLS 0x80000     // SMTP on port 587

// The aggregate state's extra bits (connector_getstate).
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSE 0x1000

// Log lines of an instance or a connector, through the connector's own level check and
// log rotation.
#define CCLOG(cc, level, ...)                                                              \
    xlog_cb(connectorchild_logcheck, (cc),                                                 \
            (cc) != nullptr && (cc)->connector != nullptr ? (cc)->connector->rotate_params \
                                                          : nullptr,                       \
            (level), __VA_ARGS__)
// CCLOG for code that also runs without an instance (a codec used by a tool or a test): the
// global log then.
#define CCLOG_ANY(cc, level, ...)                                                          \
    do {                                                                                   \
        if ((cc) != nullptr)                                                               \
            CCLOG((cc), (level), __VA_ARGS__);                                             \
        else                                                                               \
            xlog((level), __VA_ARGS__);                                                    \
    } while (0)
#define CONNLOG(connector, level, ...)                                                    \
    xlog_cb(connector_logcheck_cb, (connector), (connector)->rotate_params, (level),      \
            __VA_ARGS__)

// ---- Thread states (under the instance's threadlock) -----------------------------------

thread_state_t cc_getstate(connectorchild_t *cc);
// Whether a user is logged in on the instance's session (by a login or by its address).
bool cc_user_logged_in(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
// The instance's name for a log line: "-" without an instance (see CCLOG_ANY).
const char *cc_logname(const connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
// Stores the state; *notify 1 when it changed (not for the first NULL to IDLE). IDLE, ERROR
// and DEAD clear the bounce bit.
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notify);
// cc_setstate2, then the state-change notifiers when it changed.
void cc_setstate(connectorchild_t *cc, thread_state_t state);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
// Sets a connected or bound instance IDLE and returns 0; otherwise returns 1.
int cc_setidle(connectorchild_t *cc);
int ct_should_connect(connectorthread_t *ct);

// ---- Login deadline of an accepted client ---------------------------------------------
// A client that connects and never logs in holds an instance; these bound that time.

// Starts the deadline: the client must log in within secs (monotonic from now). secs <= 0
// sets none.
void cc_login_deadline_start(connectorchild_t *cc, int secs);
// The client has logged in (or, where nobody logs in, shown that it speaks the protocol):
// no deadline any more. Where nobody logs in (connector_nobody_logs_in) the session still
// counts against its address until it ends: a request or a greeting says nothing about who
// holds the connection.
void cc_login_done(connectorchild_t *cc);
// Whether no client of connector ever authenticates: a mail connector without XAUTH, or
// another connector without users and without XAUTH.
bool connector_nobody_logs_in(const connector_t *connector);
// 1 when a deadline is set and now (monotonic seconds) has reached it.
int cc_login_expired(connectorchild_t *cc, time_t now);
// Seconds left until the deadline (0 when passed), -1 when none is set.
int cc_login_remaining(connectorchild_t *cc, time_t now);

// ---- Flags ----------------------------------------------------------------------------

int cc_getflags(connectorchild_t *cc);
// ORs the bits in; then aborts the I/O for CC_FLAG_ABORT and passes CSM_EVENT_TERMINATE
// (CC_FLAG_TERMINATE) or CSM_EVENT_UNBIND (CC_FLAG_BOUNCE, CC_FLAG_USER_LOCKED) to the
// state machine. The machine's result, 0 when no event.
int cc_setflags(connectorchild_t *cc, int bits);
// Clears the bits; the old flags.
int cc_clearflags(connectorchild_t *cc, int bits);
int cc_testandclear(connectorchild_t *cc);
int cc_testandclear_reader(connectorchild_t *cc);
int cc_is_paused(connectorchild_t *cc);
// True (and cleared) when the view's flags carry CC_FLAG_FAILED.
int ct_isfailed(connectorthread_t *ct);
// Word index: CONNECTOR_FLAGS, CONNECTOR_FLAGS2 or CONNECTOR_FLAGS3; others do nothing.
void connector_setflags(connector_t *connector, int index, int bits);
void connector_clearflags(connector_t *connector, int index, int bits);
int connector_getflags(connector_t *connector, int index);
// INSTANCES as the last reading set it (under flaglock: a reload changes it while the
// instances run); 0 for no connector.
int connector_getinstances(connector_t *connector);
// The three words as one reading, all zero for NULL. Read on every message, so without
// flaglock, except while a reload rewrites them.
void connector_get_all_flags(connector_t *connector, int words[3]);
// A reload's rewrite of the flag words begins (begin 1) or ends (0): in between, readers
// wait for flaglock rather than see a word that is neither the old nor the new.
// REQUIRES: flaglock held.
void connector_flags_rewrite(connector_t *connector, int begin);
// loglevel, and *dlr_level the delivery-report level; 1 for NULL.
int connector_get_loglevels(connector_t *connector, int *dlr_level);
// True (1) when the connector's own level lets a line of this level through.
int connector_logcheck(connector_t *connector, int level);
int connectorchild_logcheck(void *cc, int level);
// connector_logcheck in the shape of a log check callback.
int connector_logcheck_cb(void *connector, int level);

// ---- Termination and exit -------------------------------------------------------------

int connector_shouldterminate(connectorchild_t *cc);
int ct_is_terminating(connectorthread_t *ct);
int cc_socket_closed(connectorchild_t *cc);
int connector_early_exit(connectorchild_t *cc, int isidle);
int ct_early_exit(connectorthread_t *ct, int isidle);

// ---- Aggregate state, instances in use ------------------------------------------------

// DEAD, BOUND, CONNECTED, IDLE or ERROR over the instances, with CONNECTOR_STATE_HOLD and
// CONNECTOR_STATE_FORCED_CLOSE ORed in.
int connector_getstate(connector_t *connector);
void connector_registerinstance(connector_t *connector);
void connector_unregisterinstance(connector_t *connector);
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

// ---- Wake-ups and signals -------------------------------------------------------------
// A wake-up never waits for a lock that its own thread holds: an instance woken by the
// thread that holds its condition is signalled as held. Wake-ups asked for while the
// thread holds a connector's queuelock or another instance's condition run when the thread
// has released them all (a fetch holds its condition and then takes queuelock, so waking
// under queuelock, or taking a second condition, could wait for a thread that waits for us).

// The instance's condition lock, taken and released by the instance's own fetch and wait.
void cc_condlock(connectorchild_t *cc);
void cc_condunlock(connectorchild_t *cc);
// A connector's queuelock; REQUIRES of the unlock: this thread took it with the lock.
// connector_queuelock_held tells whether this thread holds it.
void connector_queuelock(connector_t *connector);
void connector_queueunlock(connector_t *connector);
int connector_queuelock_held(connector_t *connector);
// 1 when this thread has wake-ups waiting for its locks to go: a fetch then returns
// instead of waiting, so that they run.
int cc_wakeups_deferred(void);

void cc_wakeup(connectorchild_t *cc, csm_event_t event);
// Every instance: for what concerns them all (hold released, reload, refresh, shutdown).
void connector_wakeup(connector_t *connector, csm_event_t event);

// One message queued: wakes one instance that waits for a message and may take one of
// user's queue (NULL: the shared queue, any instance), or none when none waits; a busy
// instance fetches again when it is done. Instances run by a state machine all get the
// event, which their machine takes only in the states that fetch.
void connector_wakeone(connector_t *connector, const char *user);
// Between these, on this thread, only the first connector_wakeone for each connector and
// user wakes at once; the others run at the end (they nest). A batch settled at once then
// wakes a sender once or twice, and it sends what the batch queued together, instead of
// waking and writing for every message.
void connector_wakeone_batch_begin(void);
void connector_wakeone_batch_end(void);
// An instance woken for a message that it could not take passes the wake-up to another
// waiting instance (of user's queue, NULL: any), at most once round the instances.
void cc_pass_wakeup(connectorchild_t *cc, int hops, const char *user);
// The wake-up count given to the instance by an enqueue, now cleared; 0 when none.
int cc_take_wakeup(connectorchild_t *cc);
// The connector's count of enqueues: a fetch reads it before it searches, and
// connector_waitformessage does not wait when it has changed since.
unsigned connector_enqueue_mark(connector_t *connector);
// 1 while the instance waits for a message (a test looks at it).
int cc_waiting_for_message(connectorchild_t *cc);
// Test hook: called with every wake-up of one instance (cc_wakeup), NULL normally.
extern void (*cc_wakeup_observer)(connectorchild_t *cc, csm_event_t event);
void cc_signalone(connectorchild_t *cc);
void cc_signalreader(connectorchild_t *cc);
