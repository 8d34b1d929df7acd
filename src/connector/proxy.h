// Proxy sessions: the partners of an incoming PROXY connector (proxyconfig_t), the per-
// instance bookkeeping of masters and slaves (proxyinfo_t) and the entries that name one
// instance of a connector (proxyentryinfo_t). The records live with their owners: the
// configuration with the connector, the info with the instance.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tcmap.h"

struct QE;
struct connector_t;
struct connectorchild_t;
enum csm_event_t : int32_t;

// Proxy flags of an instance. RAW and MULTI are copied from the connector's configuration
// into every new instance.
#define PROXY_FLAG_RAW 0x08
#define PROXY_FLAG_MULTI 0x10
#define PROXY_FLAG_LOGIN_REPLIED 0x20 // the login answer was given to the client
#define PROXY_FLAG_RAW_RELAY 0x40     // used by the raw relay of the drivers
#define PROXY_FLAG_LOGGED_OUT 0x80    // a slave has logged out
#define PROXY_FLAG_DISCONNECTING 0x100
#define PROXY_FLAG_IDLE_ON_LOGOUT 0x200 // set the instance idle when its logout is answered
#define PROXY_FLAG_ENDING 0x400 // a master whose session the gateway ends (proxy_end_session)

// One partner named by PROXY: the connector is looked up by name on first use.
struct proxyentry_t {
    char *name;            // owned
    connector_t *connector; // borrowed; NULL until resolved
};

// The parsed value of PROXY or PROXYRAW.
struct proxyconfig_t {
    int next;       // index where the next partner search starts
    int flags;
    mutex_t *lock;
    pbuf_t *entries; // proxyentry_t, owned
};

// Names one instance: a connector and an instance number.
struct proxyentryinfo_t {
    connector_t *connector; // borrowed
    int instance;
};

typedef void (*proxy_response_func_t)(connectorchild_t *cc, QE *qe, int trn);

// Per instance: a master's slaves or a slave's master.
struct proxyinfo_t {
    std::atomic<int> flags; // written under flaglock, read without it (every message)
    int current;    // index in entries of the last slave used for routing; -1 initially
    int login_trn;
    int logout_trn;
    mutex_t *flaglock;
    mutex_t *lock; // guards entries, current, the trns, login_qe and the callbacks
    pbuf_t *entries; // proxyentryinfo_t, owned
    TCMAP *trnmap;   // raw relay: the SMPP driver's records by trn; NULL until used
    int owed; // a master's answers that its partners still owe its client in owed_session
    uint32_t owed_session;
    QE *login_qe;    // owned
    // owned: a partner's refusal of the login, held while another partner may still accept
    QE *login_refusal;
    proxy_response_func_t post_login_response;
    proxy_response_func_t post_logout_response;
};

// A new entry naming the instance (its connector and number); the caller's to free.
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
// NULL is ignored.
void proxyentryinfo_free(proxyentryinfo_t *entryinfo);
// No partners, current -1; the caller's to free.
proxyinfo_t *proxyinfo_create(void);
// NULL is ignored.
void proxyinfo_free(proxyinfo_t *info);
// Frees a proxy configuration: its entries, lock and record; NULL is ignored.
void proxy_clear(proxyconfig_t *proxyconfig);

// ---- State and flags ------------------------------------------------------------------
// The proxy state (proxy_state_t) is guarded by the instance's threadlock, the flags by the
// record's flaglock; both are taken innermost and briefly.

// The instance's proxy state; 0 for NULL.
int cc_getproxystate(connectorchild_t *cc);
// Sets the state. PROXY_FREE clears PROXY_FLAG_DISCONNECTING; CONNECTING or CONNECTED wakes
// an instance without a state machine, so that it connects.
void cc_setproxystate(connectorchild_t *cc, int state);
// The instance's proxy flags, read under their lock; 0 without a proxy record.
int cc_getproxyflags(connectorchild_t *cc);
// ORs the bits in and returns the new flags. Newly setting PROXY_FLAG_DISCONNECTING on an
// instance without a state machine flushes its outstanding operations.
int cc_setproxyflag(connectorchild_t *cc, int bits);
// Clears the bits; the new flags.
int cc_clearproxyflag(connectorchild_t *cc, int bits);

// ---- Sessions -------------------------------------------------------------------------
// Lock order: a connector's proxyconfig_t lock, then a master's lock, then a slave's lock.
// Answers to the client (login and logout callbacks) are called with the master's lock
// held; events to state machines are fed after all these locks are released.

// For an incoming proxy master session, before the client's login is read: reserves a free
// instance of a partner connector (with MULTI, one of every partner) as the master's
// slave(s). 1 when reserved (with MULTI always), 0 when no partner instance could be had.
int connector_getproxyinstance(connectorchild_t *cc);
// Logs the client of master cc in on its slaves: keeps qe (taken) for the session and sends
// each slave a copy. The client gets exactly one answer through func(cc, answer, trn): the
// first partner that accepts, else the last refusal once no partner is left to answer (an
// answer without STATUS when none answered at all). 0.
int proxy_login(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func);
// A partner's answer to the login that its slave cc sent (qe taken): STATUS 0 is an
// acceptance, any other a refusal. fatal: the partner refused the credentials for good. A
// master whose client was refused is wound down.
void proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal);
// The slave connector (borrowed) that receives qe submitted on the master cc, with the
// slave's instance number in *instance: the slaves in turn, skipping those that cannot take
// it; wanted limits the choice to one connector (NULL: any). A message announcing more
// parts (MMS) stays on the current slave. NULL when the master has no usable slave.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted);
// The connector (borrowed) of the slave last chosen for routing on master cc, or NULL.
connector_t *proxy_routingtarget(connectorchild_t *cc);
// The slave connector (borrowed) whose MESSAGEID_PREFIX begins messageid, NULL when none.
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid);
// Logs the client of master cc out of its slaves; qe (taken, may be NULL) is relayed to
// each, and func(cc, NULL, trn) (may be NULL) answers the client once no slave is left. 0.
int proxy_logout(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func);
// The gateway ends the session of master cc (a refresh, a stop, its user locked), which reads
// no more from its client: as proxy_logout, with PROXY_FLAG_ENDING set. logout (taken, may be
// NULL) is relayed to each slave behind what the master relayed before, so that the
// partners' answers to that come back first; func(cc, NULL, trn) runs once no slave is left.
int proxy_end_session(connectorchild_t *cc, QE *logout, int trn, proxy_response_func_t func);
// The number of the instance's partners.
int proxy_partner_count(connectorchild_t *cc);
// Counts the answers that master cc's client waits for from the partners (messages relayed
// as messages): one more owed, one given for the master's session (an answer for an
// earlier session is not counted), and how many are owed (may be below 0 while an answer
// overtakes its count).
void proxy_owe(connectorchild_t *cc);
void proxy_paid(connectorchild_t *cc, uint32_t session);
int proxy_owed(connectorchild_t *cc);
// Winds down the sessions tied to cc, whose session ended or whose logout was answered: a
// slave leaves its masters (a master without slaves is disconnected), a master disconnects
// its slaves. 1.
int proxy_logout_reply(connectorchild_t *cc);
// proxy_logout_reply for an instance in a proxy session (state CONNECTING, CONNECTED or
// SLAVE); else 0.
int proxy_disconnect_me(connectorchild_t *cc);
// Posts the event to the state machines of the instance's proxy partners (wakes partners
// without one).
void proxy_wakeup_all(connectorchild_t *cc, csm_event_t event);
// Logs at DEBUG2 the instance's partners after func and text.
void proxy_printslave(connectorchild_t *cc, const char *func, const char *text);
