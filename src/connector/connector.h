// Connector records: the connector (connector_t), its instances (connectorchild_t, prefix
// cc_) and the thread views of instances (connectorthread_t, prefix ct_); the protocol
// slots through which the core calls the drivers; the registry of connectors by name; the
// default and forced option layers of a connector; and the enumerations the connector
// core shares. States, flags and wake-ups are in connector/ccstate.h.
//
// Locks of a connector: childlock guards children; flaglock the writes of the three flag
// words (read without it, see connector_get_all_flags);
// registerlock inuse and maxinuse; log_lock the two log levels; reroutelock holduntil.
// Of an instance: threadlock guards the writes of the states, flags and bindtype (single
// reads take no lock: they come on every message); userlock the user,
// remote address and system id; trnlock trn. Lock order: childlock before an instance's
// threadlock; a threadlock is released before flaglock is taken.
#pragma once
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "message/address.h"
#include "message/mgp.h"
#include "runtime/kaxthread.h"
#include "runtime/log.h"
#include "runtime/logrotate.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "runtime/tcmap.h"
#include "runtime/tcp.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/oauth.h"

struct FaxData;
struct QE;
struct accessuser_t;
struct accessuserholder_t;
struct acl_t;
struct cc_windowsize_t;
struct csm_t;
struct deadline_t;
struct domaininfo_t;
struct error_filter_t;
struct filterlist_t;
struct http_pluginconfig_t;
struct kaxcond_t;
struct kaxthread_t;
struct list_t;
struct mapping_t;
struct mutex_t;
struct protodriver_t;
struct proxyconfig_t;
struct proxyinfo_t;
struct qepdu_t;
struct qstats_t;
struct refcounter_t;
struct routelist_t;
struct satpool_t;
struct sslinfo_t;
struct sublist_t;
struct throttle_t;
struct tree_t;
struct ucp_trninfo_t;
struct url_t;
struct pcre2_real_code_8;
typedef struct pcre2_real_code_8 pcre2_code_8;

struct connector_t;
struct connector_settings_t;
struct connectorchild_t;
struct connectorthread_t;

// ---- Enumerations ---------------------------------------------------------------------

// Direction of a connector (type).
#define CONNECTOR_TYPE_IN 1
#define CONNECTOR_TYPE_OUT 2

enum subprotocol_t : int32_t {
    SUBPROTOCOL_DEFAULT = 0,
    SUBPROTOCOL_MOBILEWAY = 1,
    SUBPROTOCOL_SWAPCOM = 2,
    SUBPROTOCOL_TMOBILE = 3,
    SUBPROTOCOL_SMSCI = 4,
    SUBPROTOCOL_PPG = 5,
    SUBPROTOCOL_DYNAMIC = 6,
    SUBPROTOCOL_SYNIVERSE_HLR = 7,
    SUBPROTOCOL_TYNTEC_HLR = 8,
    SUBPROTOCOL_JSON = 9,
};

// Events of the connector log.
enum connector_event_t : int32_t {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15,
};

enum bindtype_t : int32_t {
    BINDTYPE_INVALID = 0,
    BINDTYPE_TX = 1,
    BINDTYPE_RX = 2,
    BINDTYPE_TRX = 3,
    BINDTYPE_MUST_BE_32BIT = 65536,
};

enum proxy_state_t : int32_t {
    PROXY_FREE = 0,
    PROXY_CONNECTING = 1, // a partner chosen, its session being set up
    PROXY_CONNECTED = 2,  // a client session with partners, or a partner connected
    PROXY_SLAVE = 3,      // a partner whose login succeeded
};

// Events of the connector state machine.
enum csm_event_t : int32_t {
    CSM_EVENT_NONE = 0,
    CSM_EVENT_ENTRY_IN_QUEUE = 1,
    CSM_EVENT_CONNECTED = 2,
    CSM_EVENT_GOT_BIND_REQUEST = 3,
    CSM_EVENT_GOT_BIND_RESPONSE = 4,
    CSM_EVENT_BIND_RESPONSE_SENT = 5,
    CSM_EVENT_GOT_MSG_RESPONSE = 6,
    CSM_EVENT_TIMEOUT_ETC = 7,
    CSM_EVENT_GOT_UNBIND_REQUEST = 8,
    CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
    CSM_EVENT_READ_FATAL = 10,
    CSM_EVENT_GOT_FAILED_RESPONSE = 11,
    CSM_EVENT_BIND = 12,
    CSM_EVENT_UNBIND = 13,
    CSM_EVENT_UNBIND_SENT = 14,
    CSM_EVENT_OK_TO_CONNECT = 15,
    CSM_EVENT_SLAVE_IS_BOUND = 16,
    CSM_EVENT_ALL_PROXIES_GONE = 17,
    CSM_EVENT_DATA_TO_SEND = 18,
    CSM_EVENT_WINDOW_IS_FULL = 19,
    CSM_EVENT_TERMINATE = 20,
    CSM_EVENT_CAN_RECEIVE = 21,
};

// "IN", "OUT", "UNK".
const char *connector_gettypestr(int type);
// The protocol's name; "" outside the table.
const char *connector_getprotocolstr(int protocol);
// "CONN", "IDLE", "ERROR", "DEAD", "BOUND"; "" for the other values.
const char *connector_getstatestr(int state);
// "CONNECT" .. "DELETE"; "" outside the table.
const char *connector_geteventstr(int event);

// ---- Records --------------------------------------------------------------------------

// The read-only description of an instance handed to plug-ins.
struct connectorinfo_t {
    int instance;
    int loglevel; // the connector's level when the instance was created
    char *name;   // owned copy of the connector name
    vbuf_t username; // USERNAME of the connector's default layer
    vbuf_t password; // always empty: plug-ins get no password (kept for the libraries' layout)
};

// Protocol slots, filled by a driver's setup; an empty slot is skipped by every caller.
typedef int (*connector_keepalive_func_t)(connectorthread_t *ct);
// 0 when logged in; another value is the failure status of the login.
typedef int (*connector_login_func_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_logout_func_t)(connectorthread_t *ct);
typedef int (*connector_pollreceive_func_t)(connectorthread_t *ct, void *arg);
// 0 when something was handled, -2 when the connection is gone, else nothing was read.
typedef int (*connector_readoperation_func_t)(connectorthread_t *ct, const deadline_t *deadline);
typedef int (*connector_send_func_t)(connectorthread_t *ct, qepdu_t *pdu);
typedef void (*connector_clear_trn_func_t)(connectorchild_t *cc, int trn);
typedef void (*connector_trninfo_func_t)(connectorchild_t *cc);
typedef void (*connector_update_id_func_t)(connectorchild_t *cc, connector_t *target, QE *qe);
typedef void (*connector_update_retries_func_t)(connectorchild_t *cc, int level, int command,
                                                int status);

// One configured connector. Text members are owned; most settings are filled from the
// CONNECTOR section and released by connector_clear.
struct connector_t {
    mgp_msgtype_t default_msgtype; // message type given to entries that arrive without one
    char billing_prefix; // billing prefix value of the connector section
    int conntype; // kind of line: 1 network connection (set at creation), 2 modem on a serial line
    // number of instance records created so far (incremented by connector_createchild)
    int current_instances;
    // default delivery-report request for incoming messages (DEFAULT_DLR_IN)
    dlrvalue_t default_dlr_in;
    // default delivery-report request for outgoing messages (DEFAULT_DLR_OUT)
    dlrvalue_t default_dlr_out;
    int default_vp; // default validity period (DEFAULT_VP); the minimum 32-bit value means unset
    int delayfirstmessage; // delay before the first message of a session (DELAYFIRSTMESSAGE)
    int destport_in; // destination port forced on incoming messages (FORCE_DESTPORT_IN)
    int dlr_count; // present in the record; no operation reads or writes it
    // status given to delivery reports that expire (DLR_EXPIRES_STATUS)
    mgp_status_t dlr_expires_status;
    // log level for delivery-report lines of this connector (DLR_LOGLEVEL, default the global
    // one)
    int dlr_loglevel;
    // minimum length of an SMSC message id when matching reports (DLRMINMATCHLENGTH)
    int dlrminmatchlength;
    int dlr_idstrip; // characters stripped from SMSC message ids (DLR_IDSTRIP)
    int dlr_text_format; // format of delivery-report texts (DLR_TEXT_FORMAT)
    int error_limit_interval; // ERROR_LIMIT interval in seconds; 0 when unset
    int error_limit_maxcount; // ERROR_LIMIT error count; 0 when unset
    int first_trn; // first transaction number of every new session (FIRST_TRN, default 1)
    std::atomic<int> flags; // first flag word; written under flaglock
    std::atomic<int> flags2; // second flag word; written under flaglock
    // forced character code (FORCE_CHARCODE); the minimum 32-bit value means unset
    int force_charcode;
    int force_dcs; // forced data coding scheme (FORCE_DCS, -1 unset)
    dlrvalue_t force_dlr_in; // forced delivery-report request on incoming messages (FORCE_DLR_IN)
    dlrvalue_t force_dlr_out; // forced delivery-report request on outgoing messages (FORCE_DLR_OUT)
    int force_vp; // forced validity period; the minimum 32-bit value means unset
    int idletimeout; // idle time-out of a session
    // seconds an incoming client has to log in (HTTP: to send a request head); 0 no limit
    int logintimeout;
    // 1 while the listener's busy answerer runs (answers clients when every instance is
    // taken); guarded by childlock
    int busyanswer_running;
    // configured number of instances (INSTANCES); 0 for a connector removed by a refresh
    int instances;
    int interfaceversion; // protocol interface version as a number
    int inuse; // instances with a registered session now
    // count of enqueues (atomic): a fetch that saw it change since it began does not wait
    unsigned enqueued;
    unsigned wakenext; // (atomic) where the next search for a waiting instance starts
    int keepalive; // keep-alive interval
    // which connector-log events also go to the database: bit n for event n
    int logdb_mask;
    // connector log level (LOGLEVEL, default the global connector level); guarded by log_lock
    int loglevel;
    int logmessage; // whether message texts are logged (LOGMESSAGE)
    int longmessage; // maximum number of parts of a long message
    int maxfailedconnects; // failures in a row before the long pause (MAXFAILEDCONNECTS, default 3)
    int maxfailedsleep; // long pause in seconds (MAXFAILEDSLEEP, default 60)
    int maxinuse; // highest value inuse has reached
    int maxmessagelength; // maximum message length accepted
    int messagelength; // length of one PDU in characters
    int messages_per_request; // messages per request of a web connector
    int mms_charcode; // character set of MMS texts (MMS_TEXT_CHARSET)
    int mode; // protocol mode value of the connector section
    int modem_bps; // line speed of a modem connector
    int msgdelay; // pause between messages in milliseconds (MSGDELAY times 100)
    // seconds after which a sent operation without answer expires (OPSENTEXPIRES, default 30)
    int opsentexpires;
    int opsmaxexpired; // expired operations tolerated per session
    int opsmaxoutstanding; // send window: operations awaiting an answer
    int opsmaxpending; // operations that may wait for the window
    int opsmaxpersession; // operations per session before it is closed
    int pollreceive; // interval of receive polling (POLLRECEIVE)
    int prefixlength; // length of the address prefix left unchanged by masquerading
    protocol_t protocol; // protocol_t of the connector
    int qemaxtries; // delivery attempts per message (MAXTRIES, 0 unlimited)
    int qpriority; // default queue priority (DEFAULT_QPRIORITY, default 3)
    // number of the connector's entries held in the message store, recounted at most once a
    // second
    int queue_size;
    int retrytime; // pause after a failure in seconds (RETRYTIME, default 30)
    int simulate; // 1 when the connector only simulates sending (SIMULATE greater than 0), else 0
    int smpp_ussd_service_op; // SMPP USSD service operation value
    mgp_operation_t smscop; // default SMSC operation (DEFAULT_SMSCOP)
    int sourceport_in; // source port forced on incoming messages (FORCE_SOURCEPORT_IN)
    int status; // status value of the connector
    subprotocol_t subprotocol; // subprotocol_t variant of the protocol
    int throughput; // present in the record; no operation reads or writes it
    // TLS mode; a value above 0 means TLS is started by the protocol itself, so the connect
    // sequence does not start it
    int tls;
    int type; // direction: 1 incoming (IN), 2 outgoing (OUT)
    int ucp_default_nt; // default notification type of UCP
    // pause before each connect, in tenths of a second (WAITBEFORECONNECT, default 0)
    int waitbeforeconnect;
    // pause after the connection is made, in tenths of a second (WAITDELAY, default 0)
    int waitdelay;
    time_t expire_at; // next time the queue expiry runs; guarded by expire_at_lock
    time_t expire_merge_after; // second after which unmerged parts are examined again
    time_t lastlogflush; // present in the record; no operation reads or writes it
    // second of the last failover of the queue (at most one per 5 seconds)
    time_t last_reroute;
    // time of the oldest queued entry, used when matching entries for fetching
    time_t oldest;
    time_t recount_at; // second after which queue_size is recounted
    time_t refreshat; // time at which the section was last read
    accessuserholder_t *auh; // holder of the users that may log in on this connector
    char *address; // address value of the section
    char *addressrange; // address range value of the section
    char *authpassword; // password for authentication towards the peer
    char *authusername; // user name for authentication towards the peer
    char *dlr_failover; // connector to which delivery reports fail over
    char *dynamic_dlr_route; // route used for dynamically routed delivery reports
    char *failover; // failover connector names (FAILOVER)
    char *failover_all; // failover for all messages (FAILOVER_ALL)
    char *gsmstore; // message store of a GSM modem
    char *initstring; // modem initialisation string
    char *interfaceversion_str; // protocol interface version as text
    char *masqkey; // key of address masquerading
    char *messageid_prefix; // prefix of message ids
    char *mimeboundary; // MIME boundary text
    char *modem; // serial device of a modem connector
    char *name; // connector name; the registry key
    char *parsemessage; // message parsing rule
    char *quotedsubject; // subject used when quoting a reply
    char *retrieveurl_obsolete; // present in the record; no operation reads or writes it
    char *separator; // separator text of quoted replies
    char *tz; // time zone of SMPP times (SMPPTZ)
    char *url; // target URL text
    char *urlhost; // host part of the URL
    char *vasid; // MM7 value-added-service id
    char *vaspid; // MM7 value-added-service-provider id
    char *waitfor; // text awaited after connecting (WAITFOR), or none
    int xauth; // authentication mode value
    // the dummy instance (instance number -1) used where work must run without a real instance
    connectorchild_t *dummychild;
    char *subaddress; // sub-address value
    // listening sockets of an incoming connector, shared by its instances (count and array of
    // descriptors)
    fdinfo_t fd;
    FILE *logfp; // present in the record; no operation reads or writes it
    filterlist_t *charges; // charge filter list
    http_pluginconfig_t *perlinfo; // plug-in configuration of the connector, or none
    pbuf_t *localdomains; // mail domains that count as local
    list_t *queue; // list created with the record, ordered by the queue order of
    list_t *retryscheme; // loaded retry rules, or none
    list_t *unrouted; // list used by routing for entries without a route
    mgp_oh_t oh_default; // default option layer 
    mgp_oh_t oh_forced; // forced option layer 
    mutex_t *childlock; // guards children
    mutex_t *flaglock; // guards the writes of flags, flags2 and flags3
    mutex_t *lock; // general connector lock
    mutex_t *mergelock; // guards merging of message parts
    mutex_t *queuelock; // guards the per-user queues
    mutex_t *queuesizelock; // guards queue counters
    mutex_t *registerlock; // guards inuse and maxinuse
    mutex_t *reroutelock; // guards holduntil and failover of the queue
    pbuf_t *aah; // IP access list: peer addresses allowed to connect
    pbuf_t *cdrfields; // fields of call-detail records
    pbuf_t *children; // instance records by instance number (the array does not own them)
    // instance records waiting to be destroyed (owns them; freed with connectorchild_destroy)
    pbuf_t *deathrow;
    pbuf_t *localips; // local IP addresses
    // HTTP proxies whose X-Forwarded-For names the client (ipaccess_t entries); NULL: none
    pbuf_t *trusted_proxies;
    pbuf_t *satpool_lookup; // address-translation pools searched for outgoing messages
    pbuf_t *satpool_lookup_in; // address-translation pools searched for incoming messages
    pbuf_t *urlhandlers; // URL handlers of a library driver
    // function table of a library driver (protodriver_t); zeroed at creation
    protodriver_t *protodriver;
    qstats_t *qstats; // transaction-rate counter of the connector
    satpool_t *satpool_create; // address-translation pool in which new outgoing entries are created
    satpool_t *satpool_create_in; // the same for incoming entries
    sslinfo_t *sslinfo; // TLS settings, or none
    // merge state of message parts, keyed by reference (frees its values as merge info)
    tree_t *parts;
    tree_t *queues; // per-user queues, keyed by user name
    vbuf_t *default_protocolid; // default protocol id (option PROTOCOLID of the default layer)
    vbuf_t *force_protocolid; // forced protocol id (option PROTOCOLID of the forced layer)
    vbuf_t *prompt; // prompt text of a line protocol
    vbuf_t *route; // default route (option ROUTE of the default layer)
    void *dllconfig; // present in the record; no operation reads or writes it
    void *dllhandle; // handle of the loaded driver library
    void *errorcode_map; // map of protocol error codes
    void *merr_to_mers_map; // UCP error-code map
    void *smpp_nec_to_ucp_rsn_merr_map; // SMPP-to-UCP reason map
    void *smpp_to_ucp_ec_map; // SMPP-to-UCP error-code map (also gives an error text)
    void *ucp_to_smpp_map; // UCP-to-SMPP error-code map
    connector_keepalive_func_t func_keepalive; // protocol slot 1
    connector_login_func_t func_login; // protocol slot 2
    connector_logout_func_t func_logout; // protocol slot 3
    connector_pollreceive_func_t func_pollreceive; // protocol slot 4
    connector_readoperation_func_t func_readoperation; // protocol slot 5
    connector_send_func_t func_send; // protocol slot 6
    connector_clear_trn_func_t func_clear_trn; // protocol slot 7
    connector_trninfo_func_t func_trninfo_free; // protocol slot 8
    connector_trninfo_func_t func_trninfo_init; // protocol slot 9
    connector_update_id_func_t func_update_id; // protocol slot 10
    connector_update_retries_func_t func_update_retries; // protocol slot 11
    int tonnpi_values[6]; // type-of-number and numbering-plan pairs used for automatic TON/NPI
    // forced and default source and destination addresses, indexed [forced or default][source or
    // destination][two variants], each a TON, NPI and address buffer
    typed_address_t addressinfo[2][2][2];
    int maxqueuesize; // queue limit (MAXQUEUESIZE, -1 none)
    int maxqueuesize_soft; // soft queue limit (MAXQUEUESIZE_SOFT, -1 none)
    char *note; // free note text
    int esmclass_clearmask; // bits cleared from the ESM class
    int64_t retry_offset; // offset added to retry times; guarded by retry_offset_lock
    mutex_t *retry_offset_lock; // guards retry_offset
    mutex_t *expire_at_lock; // guards expire_at
    int max_vp; // largest validity period sent (MAX_VP, -1 none)
    int force_dcs_text; // DCS forced for text messages (FORCE_DCS_TEXT, -1 unset)
    int default_charcode_text_in; // default character code of incoming text
    int default_charcode_text_in_soft; // soft default character code of incoming text
    int default_charcode_text_out; // default character code of outgoing text
    // the connector may not connect before this time (monotonic clock); guarded by reroutelock
    struct timeval holduntil;
    char *dbprofile_name; // database profile used by the connector
    int replace_if_present; // replace-if-present value
    std::atomic<int> flags3; // third flag word; written under flaglock
    // Odd while a reload rewrites the flag words (connector_flags_rewrite): a reader then
    // takes flaglock instead of reading words that are half the old and half the new.
    std::atomic<unsigned> flags_seq;
    int smpp_key_for_mnc; // SMPP option tag that carries the MNC
    int smpp_key_for_mcc; // SMPP option tag that carries the MCC
    int smpp_key_for_mncmcc; // SMPP option tag that carries MCC and MNC together
    int smpp_key_for_msc; // SMPP option tag that carries the MSC
    int smpp_key_for_imsi; // SMPP option tag that carries the IMSI
    // DCS used for Latin-1 text (DCS_FOR_LATIN1, default 3; reset to 3 by connector_clear)
    int dcs_for_latin1;
    // DCS used for IA5 text (DCS_FOR_IA5, default 1; reset to 1 by connector_clear)
    int dcs_for_ia5;
    pbuf_t *notifiers; // notifiers by kind, or none
    url_t *full_url; // parsed target URL
    mutex_t *merge_in_lock; // guards merge_in_entries
    pbuf_t *merge_in_entries; // incoming parts waiting to be merged
    mgp_longmode_t longmode; // what happens to over-long messages (mgp_longmode_t)
    // logged-in users and their peer addresses; guarded by sessions_lock
    TCMAP *sessions;
    mutex_t *sessions_lock; // guards sessions
    mutex_t *log_lock; // guards loglevel and dlr_loglevel
    // rotation settings of the connector log file (zeroed at creation)
    rotate_params_t *rotate_params;
    uint32_t supported_output_encodings; // bit mask of output encodings the protocol can carry
    int persistent_instances; // instances kept connected (PERSISTENT_INSTANCES)
    oauth_token_info_t oauth_token_info; // OAuth 2.0 token of the connector, with its own lock
    // The settings a reading replaces whole (connector/ccsettings.h): settings is the set
    // the configuring thread reads and builds; other threads take a hold on the published
    // one through settings_holder.
    connector_settings_t *settings;
    refcounter_t *settings_holder;
};

// One instance (session or line) of a connector.
struct connectorchild_t {
    int authprotocols; // authentication methods offered by the peer
    // bindtype_t of the session; -1 at creation; written under threadlock, read without it
    std::atomic<int> bindtype;
    int bind_op_sent; // transaction of the login operation sent; set to -1 on disconnect
    int failedconnects; // failures counted in a row
    connector_event_t failedevent; // event of a failure marked by a reader thread
    int failedflags; // flags of a marked failure (always 0 when marked)
    int failedlevel; // level of a marked failure
    int failedstatus; // status of a marked failure
    std::atomic<int> flags; // instance flag word; written under threadlock, read without it
    int holddelay_obsolete; // number kept from an earlier layout, neither read nor written
    int instance; // instance number, 0 upwards; -1 for the dummy instance
    int interfaceversion; // interface version agreed with the peer
    // command (event or operation) of the last failure; MGP_SMSCOP_NONE when cleared
    mgp_operation_t lastcommand;
    int lasterror; // status of the last failure; 0 when cleared
    int lastlevel; // level of the last failure; -1 when cleared
    // failures in a row allowed before the long pause, as set by the last retry decision
    int maxfailedconnects;
    int maxfailedsleep; // long pause in seconds, as set by the last retry decision
    int nexpired; // operations expired in this session
    int nopssentsession; // operations sent in this session; 0 at connect and disconnect
    int nsentmsgs; // present in the record; no operation reads or writes it
    // thread_state_t of the reader thread; DEAD at creation; written under threadlock
    std::atomic<thread_state_t> readerthreadstate;
    // thread_state_t of the instance's route worker: DEAD when it has none or it ended;
    // guarded by threadlock. The instance waits for it before it is retired.
    thread_state_t routeworkerstate;
    int reason; // reason code of the last login answer (set by the OIS driver)
    int retryflags; // retry flags of the last retry decision
    int retrytime; // pause after a failure in seconds, as set by the last retry decision
    int sessionid; // 1 while the instance is registered as in use, else 0
    // 1 while the instance thread waits on cond for a message (set under cond, cleared by
    // the thread or by the enqueue that claims it); read and written atomically
    int msgwaiting;
    // 1 while the instance thread waits for a message with room in its window, nothing held
    // back for it and no close waiting for the last answer: a response gives it no work, and
    // does not wake it. Read and written atomically.
    int respquiet;
    // Who sends the instance's next messages while its writer waits for room in its window
    // alone (SENDTURN_*): the reader whose responses free places sends them itself
    // (the send turn of ccwindow.h), rather than waking the writer for each place. Written under
    // cond; read and written atomically.
    int sendturn;
    // 1 while the first pending reply is the rest of one that a full connection cut
    // (OPPENDING_FLAG_CUT): nothing else may be written before it. Read and written
    // atomically, so that a send asks without a lock.
    int reply_cut;
    // Calls of cc_wakeup so far, read and written atomically: the instance thread compares
    // it with the count it saw when it last read its window, so that a response that came
    // in between is not slept through.
    unsigned wakeups;
    // > 0: an enqueue woke the instance for a message, the count of instances the wake-up
    // went through; its next fetch takes it and passes it on when it cannot take the
    // message. Read and written atomically
    int wakehops;
    // Advanced by every new connection (guarded by trnlock): a reply completed on another
    // thread names the session it answers, and is dropped when that session has ended.
    uint32_t session_generation;
    int status; // present in the record; no operation of the connector core uses it
    // thread_state_t of the instance thread; written under threadlock, read without it
    std::atomic<thread_state_t> threadstate;
    int trn; // next transaction number; guarded by trnlock
    int unbindreceived; // set when the peer asked to log out; 0 on each new connection
    // The answer to that logout is being written: a message waits for the next session.
    // Atomic access; 0 on each new connection.
    int logout_answered;
    time_t holduntil; // time before which the instance waits
    time_t lastop; // monotonic second of the last operation (set at connect)
    // monotonic second by which an accepted client must have logged in, 0 once it has (or
    // when no limit applies); read and written atomically (cc_login_*)
    time_t logindeadline;
    time_t lastpollreceive; // time of the last receive poll
    // monotonic second before which the instance may not connect again
    time_t maxfailedtime;
    time_t reader_alive_at; // present in the record; no operation reads or writes it
    accessuser_t *au; // the logged-in user (accessuser_t), or none; guarded by userlock
    char *remoteip; // peer address text; guarded by userlock
    char *systemid; // system id given by the peer at login; guarded by userlock
    char *username; // logged-in user name; guarded by userlock
    connectorinfo_t *info; // connectorinfo_t given to plug-ins
    connector_t *connector; // the owning connector
    domaininfo_t *domaininfo; // mail domain served by this session, or none
    // address of the connected peer as resolved for the connection (zov_ipaddr_t)
    zov_ipaddr_t inaddr;
    zov_ipaddr_t remoteaddr; // address of the peer of an accepted connection (zov_ipaddr_t)
    // error-rate filter, present only when ERROR_LIMIT is set
    error_filter_t *error_limit;
    FaxData *FD; // connection handle (FaxData) of the session; created with the record
    pbuf_t *opssent; // operations sent and awaiting an answer; guarded by opssent_lock
    mutex_t *opssent_lock; // guards opssent
    mutex_t *pending_messages_lock; // guards pending_messages
    mutex_t *pending_replies_lock; // guards pending_replies
    // Held by connector_send_replies from taking the replies out until they are written, so
    // that two flushes never reorder them; queuing a reply never waits for it.
    mutex_t *replies_writelock;
    mutex_t *queuelock; // instance queue lock
    mutex_t *readerlock; // guards readerthread
    mutex_t *refreshlock; // the refresh pause gate
    mutex_t *threadlock; // guards the states, flags and bindtype
    mutex_t *trnlock; // guards trn
    mutex_t *userlock; // guards au, username, remoteip, remoteport, systemid
    kaxthread_t *readerthread; // the reader thread of the session, or none
    pbuf_t *pending_messages; // messages waiting for room in the window
    pbuf_t *pending_replies; // replies waiting to be written
    proxyinfo_t *proxyinfo; // proxy partners and state; created with the record
    proxy_state_t proxy_state; // proxy_state_t
    QE *failedqe; // entry of a marked failure
    QE *qe; // entry being worked on (also the entry that caused an on-demand connect)
    // 1 while qe was written to the peer and awaits its answer (cc_lend_sent_qe): the
    // session's end judges it instead of putting it back unsent. Guarded by queuelock.
    int qe_sent;
    qstats_t *qstats; // transaction-rate counter of the instance
    ucp_trninfo_t *trndata; // transaction table of the UCP driver
    void *driverinfo; // state of the protocol driver
    void *plugininfo; // state of plug-ins for this instance
    void *transportinfo; // state of a library transport
    cc_windowsize_t *wsinfo; // adaptive window state (cc_windowsize_t), or none
    // display name used in log lines: the connector name and the instance number, separated by a
    // comma, in parentheses; text of namenobuf
    char *nameno;
    struct timeval holddelay; // hold delay of the last retry decision
    // The peer's slow-down answers (SMPP throttled, queue full): the rounds in a row, each
    // doubling the pause, and the monotonic microsecond the current pause ends; the rounds
    // go back to 0 when a message goes through. Read and written atomically.
    int slowdown_rounds;
    int64_t slowdown_until;
    kaxcond_t *cond; // condition object on which the instance thread waits for work
    // connector state machine (csm_t) when the connector runs on events, or none
    csm_t *csm;
    char *remoteport; // peer port text; guarded by userlock
    vbuf_t namenobuf; // buffer that holds nameno
    uint64_t max_message_size; // largest message the peer accepts
};

// The view of one instance taken by the thread that serves it (ct_update2).
struct connectorthread_t {
    bindtype_t bindtype; // copy of the instance's bindtype
    // set by the creator; bit value 1 makes a closed socket count as terminating (see
    // ct_is_terminating)
    int flags;
    int cc_flags; // copy of the instance flags
    thread_state_t state; // copy of the instance thread state
    thread_state_t reader_state; // copy of the reader thread state
    int proxy_state; // copy of the proxy state
    int opssent; // number of sent operations awaiting an answer
    // current window: the adaptive window size when present, else opsmaxoutstanding of the
    // connector
    int opsmaxoutstanding;
    int opsmaxpending; // the adaptive window size when present, else opsmaxpending of the connector
    unsigned wakeups_seen; // cc->wakeups when opssent and the pending counts were last read
    int pending_messages; // number of messages waiting for the window
    int pending_replies; // number of replies waiting to be written
    int connector_flags[3]; // copies of the connector's flags, flags2, flags3
    time_t last_expire_check; // time of the last check for expired operations (kept by the thread)
    multitime_t now; // time of the snapshot: wall clock and monotonic clock (multitime_t)
    struct timeval next; // wall-clock time one second after now
    connectorchild_t *cc; // the instance
    void *protoinfo; // per-thread state of the protocol driver
    void (*protoinfo_free)(void *protoinfo); // frees protoinfo; called by connectorthread_free
    vbuf_t username; // copy of the instance's user name (incoming connectors only)
    // Set by the writer while messages follow each other: their frames are held back to go
    // out together (xbwrite_held) until connector_flush_held or any other write.
    int hold_writes;
};

// ---- Registry -------------------------------------------------------------------------

// All connectors (owns them; frees with connector_free) and the trie of them by name
// (does not own them). Created by the connector set-up from the configuration.
extern pbuf_t *connectors;
extern tree_t *connector_tree;

// Appends the connector to connectors and stores it in connector_tree under its name.
void connector_add(connector_t *connector);
// The number of registered connectors and the one at index i (borrowed; NULL outside),
// each read under the registry's lock. Connectors are never removed from the array while
// the daemon runs, so a walk by index stays valid while a reading adds more.
int connector_count(void);
connector_t *connector_getat(int i);
// The connector of that name (trailing blanks ignored), borrowed; NULL when none. A removed
// connector counts as absent unless find_gone is set.
connector_t *connector_getbyname2(const char *name, int find_gone);
connector_t *connector_getbyname(const char *name);
const char *connector_name(const connector_t *connector);
// Byte-wise comparison of the names of two connectors; a and b are the addresses of two
// connector_t pointers, as pbuf_sort and qsort pass them.
int connector_order_by_name(const void *a, const void *b);
typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);
// Calls func for every instance of every connector that is not removed, holding that
// connector's childlock.
void connector_foreach(connector_foreach_func_t func, void *arg);

// ---- Life of a connector --------------------------------------------------------------

// Creates the lock of the message reference counter and registers what the core provides
// to the lower layers; called once at start.
void connector_init(void);
// A new connector named name, with its locks, lists and dummy instance (number -1).
connector_t *connector_create(const char *name);
// Releases everything; NULL is ignored.
void connector_free(connector_t *connector);
void connector_free_ptr(connector_t **p);
// Releases the configuration-derived data so that a refresh can fill the record again;
// with everything also the identity and the locks.
void connector_clear(connector_t *connector, int everything);
// The shutdown pass over all connectors: instances to deathrow, runtime data freed.
void connectors_clear(void);

// A prefix replacement of an address: old prefix and new prefix (owned texts).
struct replace_t {
    char *old_prefix;
    char *new_prefix;
};
void replace_destroy(replace_t *replacement);
// Takes every replacement out of the list and frees it.
void connector_clear_replacements(list_t *list);
void proxy_clear(proxyconfig_t *proxyconfig);
// Entries of a library driver, as indexes into protodriver_t.funcexists: a mark is 1 when
// the library (or the built-in HTTP transport standing in for its own) provides it. The
// dialog entries are indexed by their plug-in function numbers (DLL_FUNCNO_*).
enum protodriver_func_t : int32_t {
    PROTODRIVER_SHUTDOWN = 0,
    PROTODRIVER_FREE = 1,
    PROTODRIVER_INIT = 26,
    PROTODRIVER_ENCODELOGIN = 27,
    PROTODRIVER_ENCODEMESSAGE = 28,
    PROTODRIVER_ENCODEPOLL = 29,
    PROTODRIVER_ENCODELOGOUT = 30,
    PROTODRIVER_SETMESSAGESTATUS = 31,
    PROTODRIVER_SETMESSAGESTATUS2 = 32,
    PROTODRIVER_TRANSPORT_INIT = 33,
    PROTODRIVER_TRANSPORT_FREE = 34,
    PROTODRIVER_WRITE = 35,
    PROTODRIVER_WRITE2 = 36,
    PROTODRIVER_READ = 37,
    PROTODRIVER_READ2 = 38,
    PROTODRIVER_NFUNCS = 40,
};
// The library brings its own transport (the driver_setup result).
#define PROTODRIVER_FLAG_OWN_TRANSPORT 0x01
// The driver finishes the messages it sent itself (through its reports, say).
#define PROTODRIVER_FLAG_FINISHES 0x02
// Messages are handed to the driver as entries only, not unpacked into a message record.
#define PROTODRIVER_FLAG_NOUNPACK 0x08
struct dll_encoder_arg_t;
struct message_t;
// A dialog step of a library driver on an instance's argument block: 0 done, 1 data to
// send and an answer to read, 2 failure or connection to be closed.
typedef int (*dll_encoder_t)(connectorchild_t *cc, dll_encoder_arg_t *arg);
// The function table of a library driver. The entry points are extern "C" functions of
// the library; the encoders fill the argument block with the request to send, the
// transport moves bytes.
struct protodriver_t {
    int flags; // what the library's setup entry returned (PROTODRIVER_FLAG_*)
    unsigned char funcexists[PROTODRIVER_NFUNCS];
    void (*shutdown)(connector_t *connector); // called when the driver is unloaded
    void (*init)(connectorchild_t *cc);
    void (*func_free)(connectorchild_t *cc);
    dll_encoder_t encodelogin;
    dll_encoder_t encodemessage;
    dll_encoder_t encodepoll;
    dll_encoder_t encodelogout;
    // Told the outcome (0 taken, 2 refused) of a message the driver received.
    void (*setmessagestatus)(connectorchild_t *cc, message_t *message, int status);
    dll_encoder_t setmessagestatus2;
    // The transport: its state hangs on the instance (transportinfo) from connect to
    // disconnect; write2 and read2 take the instance's argument block.
    void (*transport_init)(connectorchild_t *cc);
    void (*transport_free)(connectorchild_t *cc);
    int (*write)(connectorchild_t *cc, vbuf_t *data);
    int (*read)(connectorchild_t *cc, vbuf_t *data, int *forceclose, int *error);
    dll_encoder_t write2;
    dll_encoder_t read2;
};
// The set-up entry every driver library exports as "driver_setup": called with the
// LIBRARY_CONFIG text and the connector; its result becomes the driver's flags.
typedef int (*protodriver_setup_func_t)(const char *config, connector_t *connector);
// Zeroed.
protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *driver);

// ---- Instances ------------------------------------------------------------------------

// Creates an instance in the lowest free slot (state IDLE) and returns it.
connectorchild_t *connector_createchild(connector_t *connector);
// Builds an instance record (directly only for the dummy instance, number -1).
connectorchild_t *connectorchild_create(connector_t *connector, int instance);
// Frees the instance; NULL is ignored.
void connectorchild_destroy(connectorchild_t *cc);
// The instance's display name for log lines, "" for none.
inline const char *cc_name(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}
// The instance in slot no, borrowed; NULL for none or an empty or out-of-range slot.
connectorchild_t *connector_getchild(connector_t *connector, int no);
// A new array of the filled slots in slot order, taken under childlock; it does not own
// the instances; the caller frees the array. NULL for a NULL connector.
pbuf_t *connector_get_children(connector_t *connector);
connectorchild_t *connector_getdummychild(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
// The first proxy partner of the instance, borrowed; NULL when it has none.
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
// False only when the info's log level is below the low four bits of level.
int connectorinfo_logcheck(void *info, int level);

// ---- Thread views ---------------------------------------------------------------------

// A zeroed view of the instance with flags; only the times are taken.
connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
// Refreshes the view: always the times; bit 1 the states, flags and window; bit 2 the
// operation counts.
void ct_update2(connectorthread_t *ct, int flags);
void ct_update(connectorthread_t *ct);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **p);

// ---- Options of a connector -----------------------------------------------------------
// Texts are borrowed and live until the connector's next refresh; len (when given) gets
// the length, 0 for none. A NULL connector yields NULL or the default.

// Default layer; ROUTE and PROTOCOLID read their own members, VP reads default_vp.
const char *connector_option_get2(connector_t *connector, int key, int *len);
const char *connector_option_get(connector_t *connector, int key);
const char *connector_option_getnonnull(connector_t *connector, int key);
int connector_option_getint(connector_t *connector, int key, int defval);
int connector_option_add(connector_t *connector, int key, const char *text);
int connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
// Forced layer; PROTOCOLID reads force_protocolid, VP force_vp.
const char *connector_foption_get2(connector_t *connector, int key, int *len);
const char *connector_foption_get(connector_t *connector, int key);
const char *connector_foption_getnonnull(connector_t *connector, int key);
int connector_foption_getint(connector_t *connector, int key, int defval);
int connector_foption_add(connector_t *connector, int key, const char *text);
int connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
// The entry's option, else the default layer's.
const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_qeoption_get(connector_t *connector, QE *qe, int key);
// The forced layer, else the entry, else the default layer.
const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key);
int connector_fqeoption_getint(connector_t *connector, QE *qe, int key, int defval);

// ---- Passes over all connectors -------------------------------------------------------
// The refresh pause, the close passes and the shutdown order: connector/ccrefresh.h.

// The periodic expiry pass over all connector queues.
void connector_checkexpire(void);
// Re-checks the users that may log in on every configured connector.
void connector_verifyall(void);

// Reads exactly length more bytes from the instance's connection onto vbuf: 0 when
// complete, the number still missing when the deadline passed, ZOV_READ_GONE when the
// connection is gone. The deadline is renewed once, with the time left at the start, when
// the first bytes arrive.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int length,
                          const deadline_t *deadline);
