// Users that may log in on a connector, held per connector: the user record, the user set
// of a connector (accessuserholder_t), the login procedure with its result codes, session
// counting, logins by address (AUTHIP) and the permission mask. Users come from a users
// file (accessuser_load, accessuserfile.cpp) or from the user table of a database profile
// (connector_set_userdb, accessuserdb.cpp).
//
// Lock order: an instance's userlock, then the holder's lock, then a user's lock.
#pragma once
#include <sys/time.h>

#include <ctime>

#include "message/amount.h"

struct accessuserholder_t;
struct connector_t;
struct connectorchild_t;
struct dbresult_t;
struct dbrow_t;
struct filterlist_t;
struct mutex_t;
struct pbuf_t;
struct regexp_matcher_t;
struct routelist_t;
struct satpool_t;
struct throttle_t;
struct vbuf_t;


struct accessuser_t {
    char *user;              // user name; compared exactly
    char *password;          // plain password, or an MD5 hex digest with ACCESSUSER_FLAG_MD5
    int flags;               // ACCESSUSER_FLAG_*
    int perms;               // permission mask (ACCESSUSER_PERMS_*)
    amount_t creditssend;    // credit of a credits user at load time
    int userid;              // row id in the user table; 0 for users from a file
    int failedlogins;        // consecutive failed logins; guarded by lock
    int idletimeout;         // seconds idle before the session is closed; 0 none
    int sessions;            // sessions currently holding this record; guarded by lock
    int maxsessions;         // most sessions at once; 0 unlimited
    time_t lockeduntil;      // wall-clock second until which logins are refused; 0 none
    pbuf_t *access;          // ipaccess entries the user may connect from; NULL: anywhere
    char *clientconfig;      // CLIENTCONFIG of the MGP logon reply
    char *route;             // explicit route for the user's messages (option AUROUTE)
    char *routedlr;          // route for delivery reports of the user's messages
    char *routesat;          // route for address-translation replies (option ROUTESAT)
    char *forcesourceaddr;   // source address forced onto the user's messages, or NULL
    routelist_t *routelist;  // the user's own routing file (borrowed from the registry)
    throttle_t *throttle;    // THROUGHPUT limits, owned
    satpool_t *satpool_create; // pool that gives replies translated addresses (borrowed)
    mutex_t *lock;           // guards the counters, lock time and reloadable fields
    filterlist_t *charges;   // the user's charge list (borrowed)
    char *cert_fp;           // expected SHA-1 fingerprint of the peer certificate
    // validity-period bounds of the user's messages when above 0; guarded by lock
    int min_vp, max_vp;
    struct timeval dlr_delay; // delay of the user's delivery reports; tv_sec -1 for none
    time_t credit_check_at;  // wall-clock second of the last credit check
    int credit_check_result;
    time_t access_loaded_at; // monotonic second at which access was last read
    char *crypt_password;    // crypt(3) hash; checked instead of password when set
    pbuf_t *valid_source_addresses; // of texts: the only source addresses the user may use
    char *throttleName;      // THROTTLE section for the user's received messages
    char *client;            // OAuth client id of a token login; NULL or empty for none
    // Texts that a reload replaced: other instances may still read the old pointer without
    // the user's lock (the forced source address, the throttle name), so they live as long
    // as the record. Only a changed value is retired.
    pbuf_t *retired;
};

#define ACCESSUSER_FLAG_CREDITS 0x01 // charged in creditssend
#define ACCESSUSER_FLAG_TEMP 0x08    // loaded for a login or lookup; freed with its last session
#define ACCESSUSER_FLAG_MD5 0x10     // password holds an MD5 hex digest
#define ACCESSUSER_FLAG_BALANCE 0x20 // charged in charge_balance
#define ACCESSUSER_FLAG_RX 0x40      // MODE RX: the user only receives
#define ACCESSUSER_FLAG_REVOKED 0x80 // removed, locked or expired, or a right or restriction changed

#define ACCESSUSER_PERMS_GUEST 0x3
#define ACCESSUSER_PERMS_USER 0x27
#define ACCESSUSER_PERMS_ADMIN 0xbffff
#define ACCESSUSER_PERMS_INTERNAL 0xfffff
#define ACCESSUSER_PERM_IMPERSONATE 0x40000

// accessuser_login2 flags: no connector-log login event.
#define ACCESSUSER_LOGIN_NOLOG 0x8

// The working record of one login.
struct validateinfo_t {
    const char *user;
    const char *password;
    const char *impersonated; // name to act as, or NULL
    connectorchild_t *cc;
    int ret;                  // MGP result code
    accessuser_t *au;         // the user found
    char *remoteip;           // copy of the peer address, owned
};

// A new user: zeroed, own lock, no delivery-report delay. A password starting with "md5:"
// (any case) loses the prefix and sets ACCESSUSER_FLAG_MD5; NULL is stored as "".
accessuser_t *accessuser_create(const char *user, const char *password, int perms);
// Frees every member and the record; NULL is ignored.
void accessuser_free(accessuser_t *au);

// Logs the instance in: 0, 3 (unknown user or wrong password among the connector's
// users), 10 (not allowed) or 16 (no credits). Ends any earlier login of the instance.
// impersonated: name to act as (INTERNAL users of a user table), or NULL. column: a
// credit column that must be at least 1, or NULL. flags: ACCESSUSER_LOGIN_*.
int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *column);
int accessuser_login(connectorchild_t *cc, const char *user, const char *password);
// For logins checked outside accessuser_login2 (SMTP CRAM-MD5 and the connector's own
// XAUTHUSERNAME, bearer tokens), so that they go through the login guard as every login
// does. access_login_wait: waits out the back-off of the instance's peer address, for the
// guard's wait_msecs at most; 0 when the login may be heard, -1 when the session ended
// meanwhile.
int access_login_wait(connectorchild_t *cc);
// A failed login of user (NULL: no name) from the instance's peer: the address's back-off
// grows and the name's count toward its lock too (au: the user record, when known).
void access_login_failed(connectorchild_t *cc, const char *user, accessuser_t *au);
// A successful login of user: that name's failures from the address are forgiven.
void access_login_succeeded(connectorchild_t *cc, const char *user);
// 1 when the name is locked for logins from the instance's peer.
int access_name_locked(connectorchild_t *cc, const char *user);
// Validates a user found otherwise (a token login): 0 with one more session, else the
// refusal's result code.
int access_validate(connectorchild_t *cc, accessuser_t *au);
// Ends one session of the user on the instance; NULL is ignored. A temporary or replaced
// user is freed with its last session. REQUIRES: not the holder's lock.
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
// Warns about routes of the live users to connectors that do not exist; NULL is ignored.
void accessuser_verify(accessuserholder_t *holder);
// Frees all users of the holder, its indexes, lock and record; NULL is ignored.
void accessuserholder_free(accessuserholder_t *holder);
// When the user has valid source addresses and the address is not one of them, replaces it
// by the first of them.
void au_validate_source(accessuser_t *au, vbuf_t *source);

// The user named name with one more session (loaded as a temporary user when needed); the
// caller ends the session with accessuser_release. NULL when there is no such user.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name);
// Fills out (userid, flags, a copy of user, charges) for the named user: 0, or -1 when
// there is no such user or no user set. The caller frees out->user.
int accessuser_getau_info(connectorchild_t *cc, const char *name, accessuser_t *out);

// What the user lookups do; tests fill it to stand in for the users.
struct accessuser_dispatch_t {
    accessuser_t *(*getau)(connectorchild_t *cc, const char *name);
    int (*checkcredit_for_pdus)(connectorchild_t *cc, int count, const char *column);
};
extern accessuser_dispatch_t accessuser_dispatch;
// The logged-in user's permission mask, under the user lock; 0 without a user.
int access_getpermission(connectorchild_t *cc);
// 0 when the instance's logged-in user has credits for count messages (column: the credit
// column, NULL for the default), else an MGP result code.
int access_checkcredit_for_pdus(connectorchild_t *cc, int count, const char *column);
// The same check for a given user: 0, 10 or 16.
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int count,
                              const char *column);
// The user's own idle time-out in seconds, 0 for none. REQUIRES: the instance's userlock.
int au_idletimeout(accessuser_t *au);
// 1 when a client from the instance's remote address may connect to a connector whose
// users may come from a database (addresses of users who log in by address always may).
int access_ok_for_anybody(connectorchild_t *cc);
// Logs the client of a new session in by its address when a user logs in that way.
// Whether a client from ip (numeric text) and port logs in by its address alone (AUTHIP):
// its connection is its whole login.
bool accessuser_authip_listed(accessuserholder_t *holder, const char *ip, int port);
void access_autologin(connectorchild_t *cc);
// The same: 0 when the address logged a user in, else -1; flags: ACCESSUSER_LOGIN_NOLOG
// leaves the login event out of the connector log.
int access_autologin2(connectorchild_t *cc, int flags);
// The name of the user's own THROTTLE section, NULL for none (borrowed; lives as long as
// the user). REQUIRES: the instance's userlock.
const char *au_throttlename(accessuser_t *au);
// Locks the instance's logged-in database user in the user table for the given seconds
// (the flood filter uses it); nothing for users from a file.
void access_lock_user(connectorchild_t *cc, int seconds);

// ---- Users files (accessuserfile.cpp) ----------------------------------------------------

// The parser state of one users-file load.
struct accessuser_parseinfo_t {
    connector_t *connector;
    const char *filename;
    regexp_matcher_t *matcher_user_line;
    regexp_matcher_t *matcher_extra_list;
    regexp_matcher_t *matcher_extra_entry;
    regexp_matcher_t *matcher_host_port;
    regexp_matcher_t *matcher_valid_source;
};

// Replaces the connector's users by those of the file (relative to the configuration
// directory): 0, or -1 when the file cannot be read or a line fails. NULL: no users.
int accessuser_load(connector_t *connector, const char *filename);
int accessuser_read_line(accessuser_parseinfo_t *info, vbuf_t *line, int row);
int accessuser_parseextra(accessuser_parseinfo_t *info, accessuser_t *au, const char *text);
int authip_parse(connector_t *connector, accessuser_t *au, const char *value,
                 regexp_matcher_t *host_port);
// Appends the "|"-separated addresses of value to the user's valid sources; 0 or -1.
int au_parse_valid_sources(accessuser_parseinfo_t *info, accessuser_t *au, const char *value);

// ---- The user table (accessuserdb.cpp) --------------------------------------------------

// Takes the connector's users from the user table of the named profile from now on.
void connector_set_userdb(connector_t *connector, const char *dbname);
// A new user record from the table (the caller's), or NULL. with_ip: only with an address
// row for the connector (and the address list loaded); check_password: password must match.
accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *name, const char *password,
                                  int with_ip, int check_password);
accessuser_t *au_from_row(connectorchild_t *cc, const char *name, const char *password,
                          dbresult_t *res, int ip_column, int check_password, int reload_column);
// True when password matches the row (columns of password, md5password, crypt_password).
// *stored: the stored text to keep (borrowed from the row; "" for crypt); *flags gets
// ACCESSUSER_FLAG_MD5 for a digest. A NULL password matches.
int au_password_is_ok(connectorchild_t *cc, const char *name, const char *password,
                      dbrow_t *row, int pos_password, int pos_md5, int pos_crypt,
                      const char **stored, int *flags);
// Re-reads the user's row: 0, 10 (row gone, expired, profile missing) or 16 (condition not
// met). condition: a credit condition, or NULL. REQUIRES: the user's lock.
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *condition);
// Writes a validation into the user's row (column lastlogin or lastfailedlogin).
int smsc_updateuser_login(connectorchild_t *cc, accessuser_t *au, const char *column,
                          time_t when);
void accessuser_load_ipaccess(connector_t *connector, accessuser_t *au, time_t now);
void accessuser_load_access_from_dbresult(accessuser_t *au, dbresult_t *res, int column,
                                          time_t now);
// The schema-dependent columns of the user query, or ", NULL".
void accessuser_add_expires(vbuf_t *sql);
void accessuser_add_crypt_password(vbuf_t *sql);
void accessuser_add_valid_sources(vbuf_t *sql);
void accessuser_add_throttle(vbuf_t *sql);
// Appends the twelve reloadable columns; returns 12.
int au_append_reloadable_fields(vbuf_t *sql);
// Sets the reloadable fields from the row, starting at column pos. REQUIRES: the user's
// lock (or a user nobody else sees yet).
void au_update_reloadable_fields(accessuser_t *au, dbrow_t *row, int pos);

// ---- Shared by the three files ----------------------------------------------------------

// The holder of the connector, created on first use.
accessuserholder_t *accessuserholder_get(connector_t *connector);
// Empties the holder as a reload does: users with sessions become dead users.
void accessuserholder_clear(accessuserholder_t *holder);
// After the connector's users were read again (a file, or the rows of a table's bound users):
// sessions of a user gone, locked or changed in a right or restriction end; the others take
// the user's new throughput. REQUIRES: no lock (SQL and the connector's childlock follow).
void accessuserholder_settle(connector_t *connector);
// Enters the user among the holder's live users under its name (the holder takes it).
// -1 when the name is taken.
int accessuserholder_add(accessuserholder_t *holder, accessuser_t *au);
// The AUTHIP index entry: 0 entered, 1 duplicate of the same user, 2 claimed by another
// user (the entry now matches nobody; *other gets that user's name, borrowed).
int accessuserholder_add_authip(accessuserholder_t *holder, const vbuf_t *key, accessuser_t *au,
                                const char **other);
// Removes the AUTHIP entries that lead to the user (an ambiguous entry stays ambiguous).
void accessuserholder_forget_authip(accessuserholder_t *holder, accessuser_t *au);
// Replaces *field by a copy of text (NULL or "" for none), retiring the old text.
void au_set_text(accessuser_t *au, char **field, const char *text);
// 1 when the user's name is exactly name and password matches (NULL always does).
int au_password_ok(connectorchild_t *cc, accessuser_t *au, const char *password);
// True when hash looks like a crypt(3) setting and crypt(password, hash) gives hash.
int au_crypt_ok(connectorchild_t *cc, const char *name, const char *hash, const char *password);
// The hex MD5 digest of text, lower-case.
void au_md5_hex(const char *text, char hex[33]);
// 1 when digest (hex, either case) is the MD5 digest of password; compared in constant time.
int au_md5_equal(const char *password, const char *digest);
// Records a failed login of a table user in its row (lastfailedlogin, lastipstr and one
// more failedlogins) at the next accessuser_flush_logins, so that the peer's answer does
// not wait for the write: a write only for names that exist would tell them apart.
void au_queue_failed_login(connectorchild_t *cc, const char *remoteip, accessuser_t *au,
                           time_t when);
// Writes the failed logins recorded so far. Called once a second with the credit updates
// (user_ops_flush) and before a successful login is written.
void accessuser_flush_logins(void);
