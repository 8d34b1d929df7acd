// Proxy sessions: the partners of an incoming PROXY connector (proxyconfig_t), the per-
// instance bookkeeping of masters and slaves (proxyinfo_t) and the entries that name one
// instance of a connector (proxyentryinfo_t). The records live with their owners: the
// configuration with the connector, the info with the instance.
#pragma once
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tcmap.h"

struct QE;
struct connector_t;
struct connectorchild_t;

// Proxy flags of an instance. RAW and MULTI are copied from the connector's configuration
// into every new instance.
#define PROXY_FLAG_RAW 0x08
#define PROXY_FLAG_MULTI 0x10
#define PROXY_FLAG_LOGIN_REPLIED 0x20 // the login answer was given to the client
#define PROXY_FLAG_RAW_RELAY 0x40     // used by the raw relay of the drivers
#define PROXY_FLAG_LOGGED_OUT 0x80    // a slave has logged out
#define PROXY_FLAG_DISCONNECTING 0x100
#define PROXY_FLAG_IDLE_ON_LOGOUT 0x200 // set the instance idle when its logout is answered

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
    int flags;      // guarded by flaglock
    int current;    // index in entries of the last slave used for routing; -1 initially
    int login_trn;
    int logout_trn;
    mutex_t *flaglock;
    mutex_t *lock; // guards entries, current, the trns, login_qe and the callbacks
    pbuf_t *entries; // proxyentryinfo_t, owned
    TCMAP *trnmap;   // raw relay: trn to proxytrninfo_t; NULL until used
    QE *login_qe;    // owned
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

// The instance's proxy flags, read under their lock; 0 without a proxy record.
int cc_getproxyflags(connectorchild_t *cc);

// The slave connector (borrowed) that receives qe submitted on the master cc, with the
// slave's instance number in *instance; wanted limits the choice to one connector (NULL:
// any). NULL when the master has no slaves.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted);

enum csm_event_t : int32_t;
// Logs the client cc in on its partners with the login entry qe (taken); the answer goes back
// through func(cc, qe, trn) once a partner answered. The result of starting the login.
int proxy_login(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func);
// Logs the client cc out of its partners; qe (taken, may be NULL) carries the client's
// logout, and func(cc, qe, trn) (may be NULL) answers it once the partners are logged out.
// The result of starting the logout.
int proxy_logout(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func);
// The partner connector (borrowed) that handled the message of that id for the client cc,
// NULL when none is known.
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid);
// A partner's answer to a proxied login (qe taken); fatal: the partner refused the
// credentials for good.
int proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal);
// Answers the logout of a proxy session towards the client; 0 when nothing was to answer.
int proxy_logout_reply(connectorchild_t *cc);
// For an incoming proxy master session: takes a free instance of a partner connector;
// non-zero on success.
int connector_getproxyinstance(connectorchild_t *cc);
// Posts the event to the state machines of the instance's proxy partners.
void proxy_wakeup_all(connectorchild_t *cc, csm_event_t event);
// Logs the pairing of the instance with its partner, with text.
void proxy_printslave(connectorchild_t *cc, const char *text);
