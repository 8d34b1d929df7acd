// Users and login: the user record, the user set of a connector, the login procedure,
// validation with lockout, session counting, logins by address and impersonation.
#include "store/accessuser.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/md5.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/secretcmp.h"
#include "runtime/ssl.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "routing/throttle.h"
#include "store/db.h"
#include "store/accessuserholder.h"
#include "store/ipaccess.h"
#include "store/loginguard.h"

// The marker of an AUTHIP entry that two users claim.
static accessuser_t *const AUTHIP_AMBIGUOUS = reinterpret_cast<accessuser_t *>(-1);


// ---- Records ----------------------------------------------------------------------------

accessuser_t *accessuser_create(const char *user, const char *password, int perms)
{
    accessuser_t *au = static_cast<accessuser_t *>(kax_calloc(1, sizeof(accessuser_t)));
    au->user = xstrdup(user != nullptr ? user : "");
    if (password != nullptr && strncasecmp(password, "md5:", 4) == 0) {
        au->password = xstrdup(password + 4);
        au->flags |= ACCESSUSER_FLAG_MD5;
    } else {
        au->password = xstrdup(password != nullptr ? password : "");
    }
    au->perms = perms;
    au->lock = mutex_create();
    au->dlr_delay.tv_sec = -1;
    au->valid_source_addresses = pbuf_create(0, 0, kax_free);
    return au;
}

void accessuser_free(accessuser_t *au)
{
    if (au == nullptr)
        return;
    kax_free(au->user);
    kax_free(au->password);
    pbuf_free(au->access);
    kax_free(au->clientconfig);
    kax_free(au->route);
    kax_free(au->routedlr);
    kax_free(au->routesat);
    kax_free(au->forcesourceaddr);
    throttle_destroy(au->throttle);
    mutex_destroy(au->lock);
    kax_free(au->cert_fp);
    kax_free(au->crypt_password);
    pbuf_free(au->valid_source_addresses);
    kax_free(au->throttleName);
    kax_free(au->client);
    pbuf_free(au->retired);
    kax_free(au);
}

void au_set_text(accessuser_t *au, char **field, const char *text)
{
    if (text != nullptr && *text == '\0')
        text = nullptr;
    if (*field == nullptr && text == nullptr)
        return;
    if (*field != nullptr && text != nullptr && strcmp(*field, text) == 0)
        return;
    if (*field != nullptr) {
        if (au->retired == nullptr)
            au->retired = pbuf_create(0, 0, kax_free);
        pbuf_append(au->retired, *field);
    }
    *field = text != nullptr ? xstrdup(text) : nullptr;
}

// ---- The user set -----------------------------------------------------------------------

accessuserholder_t *accessuserholder_get(connector_t *connector)
{
    if (connector->auh == nullptr) {
        accessuserholder_t *holder = new accessuserholder_t;
        holder->lock = mutex_create();
        connector->auh = holder;
    }
    return connector->auh;
}

static int au_getsessions(accessuser_t *au)
{
    mutex_lock(au->lock);
    int n = au->sessions;
    mutex_unlock(au->lock);
    return n;
}

// The AUTHIP keys of au in index, in key order.
static std::vector<std::string> authip_keys(const std::map<std::string, accessuser_t *> &index,
                                            const accessuser_t *au)
{
    std::vector<std::string> keys;
    for (const auto &[key, user] : index)
        if (user == au)
            keys.push_back(key);
    return keys;
}

void accessuserholder_clear_locked(accessuserholder_t *holder)
{
    // Every user is kept, with or without sessions, until the new set is settled: the
    // settling compares each with its successor. Those without a session are freed then
    // (accessuserholder_prune_dead_locked).
    // The AUTHIP keys of all users in one pass over the index, in key order.
    std::map<const accessuser_t *, std::vector<std::string>> keys;
    for (const auto &[key, user] : holder->authip)
        if (user != AUTHIP_AMBIGUOUS)
            keys[user].push_back(key);
    for (auto &[name, au] : holder->accessusers) {
        holder->deadusers[name].push_back(au);
        holder->authip_of_dead[au] = std::move(keys[au]);
    }
    holder->accessusers.clear();
    holder->authip.clear();
    free_char_ptr(&holder->dbname);
    holder->dbprofile = nullptr;
    holder->columns = -1;
}

void accessuserholder_clear(accessuserholder_t *holder)
{
    if (holder == nullptr)
        return;
    mutex_lock(holder->lock);
    accessuserholder_clear_locked(holder);
    mutex_unlock(holder->lock);
}

void accessuserholder_free(accessuserholder_t *holder)
{
    if (holder == nullptr)
        return;
    for (auto &[name, au] : holder->accessusers)
        accessuser_free(au);
    for (auto &[name, list] : holder->deadusers)
        for (accessuser_t *au : list)
            accessuser_free(au);
    kax_free(holder->dbname);
    mutex_destroy(holder->lock);
    delete holder;
}

int accessuserholder_add(accessuserholder_t *holder, accessuser_t *au)
{
    mutex_lock(holder->lock);
    int rc = holder->accessusers.emplace(au->user, au).second ? 0 : -1;
    mutex_unlock(holder->lock);
    return rc;
}

int accessuserholder_add_authip(accessuserholder_t *holder, const vbuf_t *key, accessuser_t *au,
                                const char **other)
{
    std::string k(reinterpret_cast<const char *>(key->ptr), key->len);
    mutex_lock(holder->lock);
    int rc = 0;
    auto it = holder->authip.find(k);
    if (it == holder->authip.end()) {
        holder->authip.emplace(k, au);
    } else if (it->second == au) {
        rc = 1;
    } else {
        rc = 2;
        *other = it->second != AUTHIP_AMBIGUOUS ? it->second->user : "";
        it->second = AUTHIP_AMBIGUOUS;
    }
    mutex_unlock(holder->lock);
    return rc;
}

void accessuserholder_forget_authip(accessuserholder_t *holder, accessuser_t *au)
{
    mutex_lock(holder->lock);
    std::erase_if(holder->authip, [au](const auto &entry) { return entry.second == au; });
    mutex_unlock(holder->lock);
}

accessuserholder_t *au_holder_of(connectorchild_t *cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
}

// The instance's peer address, "" for none. REQUIRES: not the holder's lock.
static std::string peer_ip(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    return ip;
}

// The live user of the name, or NULL. A user a reload replaced lives on only for the
// sessions it already has: a new login or lookup never reaches it, so a removed user or an
// old password is refused at once. REQUIRES: the holder's lock.
static accessuser_t *holder_find_locked(accessuserholder_t *holder, const char *name)
{
    auto lit = holder->accessusers.find(name);
    if (lit != holder->accessusers.end()) {
        // A table user whose row was found gone, expired or locked serves no new login:
        // the name is read from the table again.
        mutex_lock(lit->second->lock);
        bool revoked = (lit->second->flags & ACCESSUSER_FLAG_REVOKED) != 0;
        mutex_unlock(lit->second->lock);
        return revoked ? nullptr : lit->second;
    }
    return nullptr;
}

void accessuserholder_prune_dead_locked(accessuserholder_t *holder)
{
    for (auto dit = holder->deadusers.begin(); dit != holder->deadusers.end();) {
        std::erase_if(dit->second, [holder](accessuser_t *au) {
            if (au_getsessions(au) > 0)
                return false;
            holder->authip_of_dead.erase(au);
            accessuser_free(au);
            return true;
        });
        dit = dit->second.empty() ? holder->deadusers.erase(dit) : std::next(dit);
    }
}

static bool same_text(const char *x, const char *y)
{
    return strcmp(x != nullptr ? x : "", y != nullptr ? y : "") == 0;
}

// Two lists of texts (valid source addresses) with the same texts in the same order.
static bool same_texts(const pbuf_t *a, const pbuf_t *b)
{
    int n = a != nullptr ? pbuf_size(a) : 0;
    if (n != (b != nullptr ? pbuf_size(b) : 0))
        return false;
    for (int i = 0; i < n; i++)
        if (!same_text(static_cast<const char *>(pbuf_getat(a, i)),
                       static_cast<const char *>(pbuf_getat(b, i))))
            return false;
    return true;
}

// The first field that grants or restricts something and differs between the record a
// bound session holds and the user as read now, or NULL when none does. A session must
// keep no right, and lose no restriction, that the user no longer has. REQUIRES: old's
// lock; now is seen by nobody else, or is a file user (whose fields a login never changes).
static const char *au_security_change(const accessuser_t *old, const accessuser_t *now)
{
    if (old->userid != now->userid)
        return "its row";
    // A token session stands for the token, not the password; its rights are a plain
    // user's at most (oauth.cpp).
    bool token = old->client != nullptr && *old->client;
    if (!token) {
        // A record made without a password check (an impersonated user) holds none: only
        // a password the session could have logged in with counts.
        if (*old->password != '\0' &&
            (!same_text(old->password, now->password) ||
             (old->flags & ACCESSUSER_FLAG_MD5) != (now->flags & ACCESSUSER_FLAG_MD5)))
            return "password";
        if (!same_text(old->crypt_password, now->crypt_password))
            return "crypt password";
    }
    if (old->perms != (token ? now->perms & ACCESSUSER_PERMS_USER : now->perms))
        return "permissions";
    if (!same_text(old->cert_fp, now->cert_fp))
        return "certificate fingerprint";
    if (old->maxsessions != now->maxsessions)
        return "session limit";
    if (!same_texts(old->valid_source_addresses, now->valid_source_addresses))
        return "valid sources";
    if (!same_text(old->forcesourceaddr, now->forcesourceaddr))
        return "forced source address";
    return nullptr;
}

// Ends one session of au held for the holder's own use; frees the user when that was the
// last one and it is a replaced or temporary user. REQUIRES: the holder's lock.
static void holder_release_locked(accessuserholder_t *holder, accessuser_t *au)
{
    mutex_lock(au->lock);
    int n = --au->sessions;
    mutex_unlock(au->lock);
    if (n > 0)
        return;
    auto dit = holder->deadusers.find(au->user);
    if (dit != holder->deadusers.end()) {
        auto &list = dit->second;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == au) {
                list.erase(it);
                if (list.empty())
                    holder->deadusers.erase(dit);
                holder->authip_of_dead.erase(au);
                accessuser_free(au);
                return;
            }
        }
    }
    if (au->flags & ACCESSUSER_FLAG_TEMP) {
        auto lit = holder->accessusers.find(au->user);
        if (lit != holder->accessusers.end() && lit->second == au)
            holder->accessusers.erase(lit);
        accessuser_free(au);
    }
}

// Ends the sessions whose user is revoked, and those whose peer address the user's address
// list (addresses, as read again) no longer admits.
static void end_sessions(connector_t *connector,
                         const std::map<accessuser_t *, pbuf_t *> &addresses)
{
    mutex_lock(connector->childlock);
    for (int j = 0; j < pbuf_size(connector->children); j++) {
        connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, j));
        if (cc == nullptr)
            continue;
        bool allowed = (cc_getflags(cc) & CC_FLAG_ADDRESS_ALLOWED) != 0;
        // The record is read and the session told to end under the same locks: let go
        // between the two, the session could end (and free the record) or log in anew.
        mutex_lock(cc->userlock);
        accessuser_t *au = cc->au;
        if (au != nullptr) {
            mutex_lock(au->lock);
            const char *why = nullptr;
            if (au->flags & ACCESSUSER_FLAG_REVOKED) {
                why = "was removed or its rights changed";
            } else if (!allowed) {
                auto it = addresses.find(au);
                if (it != addresses.end() && !ipaccess_isok(it->second, cc->remoteip))
                    why = "may no longer connect from this address";
            }
            if (why != nullptr) {
                CCLOG(cc, XLOG_INFO, "%s: %s user %s %s: session ends\n", __func__,
                      cc_name(cc), au->user, why);
                cc_setflags(cc, CC_FLAG_USER_LOCKED);
            }
            mutex_unlock(au->lock);
        }
        mutex_unlock(cc->userlock);
    }
    mutex_unlock(connector->childlock);
}

void accessuser_end_revoked(connector_t *connector)
{
    accessuserholder_t *holder = connector != nullptr ? connector->auh : nullptr;
    if (holder == nullptr || !holder->revoke_pending.load() ||
        !holder->revoke_pending.exchange(false))
        return;
    end_sessions(connector, {});
}

// A users file read again: the sessions of a user that is gone, or whose record differs
// in a field that grants or restricts, end; those of a user that stays as it was take its
// new throughput. REQUIRES: the holder's lock.
static bool settle_file_locked(accessuserholder_t *holder)
{
    bool revoked = false;
    for (auto &[name, list] : holder->deadusers) {
        accessuser_t *live = holder_find_locked(holder, name.c_str());
        for (accessuser_t *dead : list) {
            mutex_lock(dead->lock);
            const char *change = live == nullptr ? "removed" : au_security_change(dead, live);
            if (change == nullptr &&
                holder->authip_of_dead[dead] != authip_keys(holder->authip, live))
                change = "AUTHIP";
            if (change == nullptr) {
                dead->throttle = throttle_update(
                    dead->throttle, throttle_getspeed(live->throttle, THROTTLETYPE_RECEIVE),
                    throttle_getspeed(live->throttle, THROTTLETYPE_SEND));
            } else if (!(dead->flags & ACCESSUSER_FLAG_REVOKED)) {
                xlog(XLOG_DEBUG, "%s: user %s changed (%s)\n", __func__, name.c_str(), change);
                dead->flags |= ACCESSUSER_FLAG_REVOKED;
                revoked = true;
            }
            mutex_unlock(dead->lock);
        }
    }
    return revoked;
}

// The users of a table that still have sessions from before the reload: each row is read
// again, and a user whose row is gone, expired, locked or changed in a field that grants
// or restricts is revoked. The users' address lists as read now go into *addresses (the
// caller frees them). REQUIRES: no lock; the users are held by one session each.
static bool settle_table(connector_t *connector, dbprofile_t *profile,
                         const std::vector<accessuser_t *> &users,
                         std::map<accessuser_t *, pbuf_t *> *addresses)
{
    bool revoked = false;
    time_t now = xgetsecs2(__func__);
    for (accessuser_t *au : users) {
        mutex_lock(au->lock);
        std::string name = au->user;
        bool checked_address = au->access != nullptr;
        mutex_unlock(au->lock);
        accessuser_t *fresh = nullptr;
        if (au_reread_db(connector, profile, name.c_str(), &fresh) != 0) {
            xlog(XLOG_WARNING, "%s: %s cannot read user %s again: its sessions stay as they "
                 "are until the next reading\n", __func__, connector_name(connector),
                 name.c_str());
            continue;
        }
        mutex_lock(au->lock);
        const char *change = fresh == nullptr              ? "row gone or expired"
                             : fresh->lockeduntil > now    ? "locked"
                                                           : au_security_change(au, fresh);
        if (change == nullptr) {
            au->throttle = throttle_update(
                au->throttle, throttle_getspeed(fresh->throttle, THROTTLETYPE_RECEIVE),
                throttle_getspeed(fresh->throttle, THROTTLETYPE_SEND));
        } else if (!(au->flags & ACCESSUSER_FLAG_REVOKED)) {
            xlog(XLOG_DEBUG, "%s: user %s changed (%s)\n", __func__, name.c_str(), change);
            au->flags |= ACCESSUSER_FLAG_REVOKED;
            revoked = true;
        }
        mutex_unlock(au->lock);
        // Only a session that was checked against the user's addresses is checked again
        // (an impersonated user's were not: the impersonator's were).
        if (change == nullptr && checked_address && fresh->access != nullptr) {
            (*addresses)[au] = fresh->access;
            fresh->access = nullptr;
        }
        accessuser_free(fresh);
    }
    return revoked;
}

void accessuserholder_settle(connector_t *connector)
{
    accessuserholder_t *holder = connector != nullptr ? connector->auh : nullptr;
    if (holder == nullptr)
        return;
    bool revoked = false;
    std::vector<accessuser_t *> held;
    mutex_lock(holder->lock);
    accessuserholder_prune_dead_locked(holder);
    dbprofile_t *profile = holder->dbprofile;
    // A table whose profile is missing has no user now: its users' sessions end.
    if (holder->dbname == nullptr || profile == nullptr) {
        revoked = settle_file_locked(holder);
    } else {
        // Held by one more session each, so that none is freed while its row is read
        // without the lock.
        for (auto &[name, list] : holder->deadusers)
            for (accessuser_t *dead : list) {
                mutex_lock(dead->lock);
                dead->sessions++;
                mutex_unlock(dead->lock);
                held.push_back(dead);
            }
    }
    mutex_unlock(holder->lock);
    std::map<accessuser_t *, pbuf_t *> addresses;
    if (!held.empty())
        revoked = settle_table(connector, profile, held, &addresses) || revoked;
    if (revoked || !addresses.empty())
        end_sessions(connector, addresses);
    for (auto &[au, list] : addresses)
        pbuf_free(list);
    if (!held.empty()) {
        mutex_lock(holder->lock);
        for (accessuser_t *au : held)
            holder_release_locked(holder, au);
        mutex_unlock(holder->lock);
    }
}

// Enters a temporary user among the live users; a temporary user it displaces lives on
// outside the set until its last session ends. REQUIRES: the holder's lock.
static void holder_put_temp_locked(accessuserholder_t *holder, accessuser_t *au)
{
    au->flags |= ACCESSUSER_FLAG_TEMP;
    auto it = holder->accessusers.find(au->user);
    if (it != holder->accessusers.end()) {
        accessuser_t *old = it->second;
        if (old != au && au_getsessions(old) <= 0)
            accessuser_free(old);
        it->second = au;
    } else {
        holder->accessusers.emplace(au->user, au);
    }
}

// ---- Passwords --------------------------------------------------------------------------

static int looks_like_crypt(const char *hash)
{
    // "$", an id, "$", and at least one more "$".
    if (hash[0] != '$')
        return 0;
    const char *second = strchr(hash + 1, '$');
    return second != nullptr && second > hash + 1 && strchr(second + 1, '$') != nullptr;
}

int au_crypt_ok(connectorchild_t *cc, const char *name, const char *hash, const char *password)
{
    if (!looks_like_crypt(hash)) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 "
              "crypt' for details.\n",
              __func__, cc_name(cc), name);
        return 0;
    }
    struct crypt_data *data = static_cast<struct crypt_data *>(kax_calloc(1, sizeof *data));
    errno = 0;
    const char *out = crypt_r(password, hash, data);
    int ok = 0;
    if (out == nullptr || out[0] == '*') {
        CCLOG(cc, XLOG_INFO, "%s: %s crypt failed for user `%s', errno %d\n", __func__,
              cc_name(cc), name, errno);
    } else {
        ok = secret_streq(out, hash);
        if (!ok)
            CCLOG(cc, XLOG_DEBUG2,
                  "%s: %s given password does not match the contents in the crypt_password "
                  "column\n",
                  __func__, cc_name(cc));
    }
    kax_free(data);
    return ok;
}

void au_md5_hex(const char *text, char hex[33])
{
    MD5_CTX ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text), (unsigned)strlen(text));
    MD5Final(digest, &ctx);
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

int au_md5_equal(const char *password, const char *digest)
{
    char hex[33], stored[33];
    au_md5_hex(password, hex);
    size_t n = digest != nullptr ? strlen(digest) : 0;
    // The stored digest may be in either case; ours is lower-case.
    for (size_t i = 0; i < 32; i++)
        stored[i] = i < n ? (char)tolower((unsigned char)digest[i]) : '\0';
    stored[32] = '\0';
    return n == 32 && secret_equal(hex, 32, stored, 32);
}

int au_password_ok(connectorchild_t *cc, accessuser_t *au, const char *password)
{
    if (password == nullptr)
        return 1;
    const char *nameno = cc_name(cc);
    if (au->crypt_password != nullptr && *au->crypt_password) {
        if (au_crypt_ok(cc, au->user, au->crypt_password, password))
            return 1;
        CCLOG(cc, XLOG_DEBUG, "%s: %s User %s incorrect crypt_password\n", __func__, nameno,
              au->user);
        return 0;
    }
    if (au->flags & ACCESSUSER_FLAG_MD5) {
        if (au_md5_equal(password, au->password))
            return 1;
        CCLOG(cc, XLOG_DEBUG, "%s: %s User %s incorrect md5password\n", __func__, nameno,
              au->user);
        return 0;
    }
    // No stored password (a user looked up by name only, a row without one) means no
    // login by password at all, not a login with the empty one.
    if (au->password != nullptr && *au->password != '\0' && secret_streq(au->password, password))
        return 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s User %s incorrect password\n", __func__, nameno, au->user);
    return 0;
}

// ---- Validation -------------------------------------------------------------------------

static void report(connectorchild_t *cc, int level, const std::string &text)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    vbuf_append2(&buf, text.data(), (int)text.size());
    periodic_entry(cc, level, &buf);
    vbuf_freeptr(&buf);
}

static const char *au_scope(connectorchild_t *cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->name : "";
}

// One more failure of the user from remoteip: after a few in a row the user is locked for
// a while, for logins from that address only: a record-wide lock would let anybody who
// knows a user's name lock the user out. Failures while locked do not extend the lock.
// failedlogins still counts every failure, for the user table. 1 when the failure was
// counted. REQUIRES: the user's lock.
static int au_count_failure_locked(connectorchild_t *cc, accessuser_t *au, time_t now,
                                   const char *remoteip)
{
    if (now < au->lockeduntil || loginguard_user_locked(au_scope(cc), au->user, remoteip, now))
        return 0;
    au->failedlogins++;
    if (loginguard_user_failed(au_scope(cc), au->user, remoteip, now))
        report(cc, XLOG_WARNING, std::string("Third failed login for ") + au->user +
                                     " from IP " + (remoteip != nullptr ? remoteip : ""));
    return 1;
}

// A failed login for a name that is no user: it counts toward the name's lock all the
// same, so that a lock says nothing about whether the name exists.
static void name_count_failure(connectorchild_t *cc, const char *name, time_t now,
                               const char *remoteip)
{
    loginguard_user_failed(au_scope(cc), name, remoteip, now);
}

// The peer certificate's fingerprint when the session is TLS and the peer sent one.
static int cc_peer_fingerprint(connectorchild_t *cc, vbuf_t *fp)
{
    if (cc->FD == nullptr)
        return 0;
    ZOVSocket *sock = static_cast<ZOVSocket *>(cc->FD);
    if (sock->ssl == nullptr)
        return 0;
    return ssl_get_peer_cert(sock->ssl, fp);
}

// Validates the user for a login from remoteip. reload: re-read a database user's row
// first; ipcheck: the user's address list applies. 0 or 10; counts failures and records
// the attempt in the user table.
static int access_validate2(connectorchild_t *cc, accessuser_t *au, const char *remoteip,
                            int reload, int ipcheck)
{
    accessuserholder_t *holder = au_holder_of(cc);
    const char *nameno = cc_name(cc);
    time_t now = xgetsecs2(__func__);
    int ret = 0;
    int count = 1;
    mutex_lock(au->lock);
    vbuf_t fp;
    vbuf_init0(&fp);
    // A user bound to a certificate logs in with that certificate only: without TLS or
    // without a peer certificate the password alone is not enough.
    if (au->cert_fp != nullptr && *au->cert_fp &&
        (cc_peer_fingerprint(cc, &fp) != 1 || vbuf_strcmp(&fp, au->cert_fp) != 0)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", __func__,
              nameno, au->user);
        ret = 10;
    }
    vbuf_freeptr(&fp);
    if (ret == 0 && au->maxsessions > 0 && au->sessions >= au->maxsessions) {
        report(cc, XLOG_WARNING, "Already have " + std::to_string(au->sessions) +
                                     " sessions for user " + au->user);
        ret = 10;
    }
    if (ret == 0 && ipcheck) {
        if (holder != nullptr && holder->dbprofile != nullptr && cc->connector != nullptr)
            accessuser_load_ipaccess(cc->connector, au, get_timing_secs(nullptr));
        if (au->access != nullptr && !ipaccess_isok(au->access, remoteip)) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n",
                  __func__, nameno, remoteip != nullptr ? remoteip : "", au->user);
            ret = 10;
        }
    }
    if (ret == 0 && reload && holder != nullptr && holder->dbname != nullptr) {
        ret = accessuser_reload(cc, au, nullptr);
        if (ret != 0)
            count = 0; // an expired or vanished account is no failed attempt of the user
    }
    if (ret == 0) {
        if (now < au->lockeduntil || loginguard_user_locked(au_scope(cc), au->user, remoteip, now)) {
            ret = 10;
            count = 0;
        } else {
            au->failedlogins = 0;
            loginguard_user_succeeded(au_scope(cc), au->user, remoteip);
        }
    }
    if (ret != 0 && count)
        au_count_failure_locked(cc, au, now, remoteip);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", __func__,
          nameno, (long)au->lockeduntil, (long)now, ret);
    mutex_unlock(au->lock);
    au_updateuser_login_from(cc, remoteip, au, ret == 0 ? "lastlogin" : "lastfailedlogin", now);
    return ret;
}

int access_validate(connectorchild_t *cc, accessuser_t *au)
{
    if (au == nullptr)
        return 10;
    mutex_lock(cc->userlock);
    char *ip = cc->remoteip != nullptr ? xstrdup(cc->remoteip) : nullptr;
    mutex_unlock(cc->userlock);
    int ret = access_validate2(cc, au, ip, 0, !(cc_getflags(cc) & CC_FLAG_ADDRESS_ALLOWED));
    if (ret == 0) {
        mutex_lock(au->lock);
        au->sessions++;
        mutex_unlock(au->lock);
    }
    kax_free(ip);
    return ret;
}

// ---- Login ------------------------------------------------------------------------------

// Acting as another user is a right of the login: asked for without it, the login fails as
// any other does, rather than going on as the user itself under the other's name.
static bool impersonation_refused(connectorchild_t *cc, const accessuser_t *au,
                                  const char *impersonated)
{
    if (impersonated == nullptr || *impersonated == '\0' ||
        (au->perms & ACCESSUSER_PERM_IMPERSONATE))
        return false;
    CCLOG(cc, XLOG_INFO, "%s: %s user %s may not act as another user\n", __func__, cc_name(cc),
          au->user);
    return true;
}

// The database path of a login: a temporary user from the table. REQUIRES: holder lock.
static int accessuser_permitted_db(validateinfo_t *vi, accessuserholder_t *holder)
{
    connectorchild_t *cc = vi->cc;
    int ipcheck = !(cc_getflags(cc) & CC_FLAG_ADDRESS_ALLOWED);
    accessuser_t *au = au_getau_db_from(cc, vi->remoteip, vi->user, vi->password, ipcheck, 1);
    if (au == nullptr) {
        // A known user with a wrong password counts toward the lock like any other refusal,
        // so that passwords cannot be guessed without limit. Known and unknown names take
        // the same way and the same time: both look the name up, and the known one's
        // failure reaches the row later (accessuser_flush_logins), not while the peer
        // waits for its answer.
        accessuser_t *known = au_getau_db_from(cc, vi->remoteip, vi->user, nullptr, 0, 0);
        time_t now = xgetsecs2(__func__);
        if (known != nullptr) {
            mutex_lock(known->lock);
            int counted = au_count_failure_locked(cc, known, now, vi->remoteip);
            mutex_unlock(known->lock);
            if (counted)
                au_queue_failed_login(cc, vi->remoteip, known, now);
            accessuser_free(known);
        } else {
            name_count_failure(cc, vi->user, now, vi->remoteip);
        }
        return 10;
    }
    int ret = access_validate2(cc, au, vi->remoteip, 0, ipcheck);
    if (ret != 0) {
        accessuser_free(au);
        return ret;
    }
    if (impersonation_refused(cc, au, vi->impersonated)) {
        accessuser_free(au);
        return 10;
    }
    if (vi->impersonated != nullptr && *vi->impersonated) {
        CCLOG(cc, XLOG_INFO, "%s: %s user %s acts as %s\n", __func__, cc_name(cc),
              au->user, vi->impersonated);
        accessuser_free(au);
        au = au_getau_db_from(cc, vi->remoteip, vi->impersonated, nullptr, 0, 0);
        if (au == nullptr)
            return 10;
    }
    holder_put_temp_locked(holder, au);
    vi->au = au;
    return 0;
}

// Finds and checks the user of a login; sets vi->ret and vi->au (with one more session).
static void au_load(validateinfo_t *vi)
{
    connectorchild_t *cc = vi->cc;
    accessuserholder_t *holder = au_holder_of(cc);
    int noname = vi->user == nullptr || *vi->user == '\0';
    if (holder == nullptr) {
        vi->ret = noname ? 0 : 10;
        return;
    }
    if (noname || vi->password == nullptr) {
        vi->ret = 10;
        return;
    }
    int ipcheck = !(cc_getflags(cc) & CC_FLAG_ADDRESS_ALLOWED);
    // A name locked for this address is refused before its password is looked at, with
    // the same answer whether the password is right or wrong and whether the name is a
    // user or not.
    if (loginguard_user_locked(au_scope(cc), vi->user, vi->remoteip, xgetsecs2(__func__))) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s user %s is locked for `%s'\n", __func__, cc_name(cc),
              vi->user, vi->remoteip != nullptr ? vi->remoteip : "");
        vi->ret = 10;
        return;
    }
    mutex_lock(holder->lock);
    vi->ret = 3;
    accessuser_t *known = nullptr;
    accessuser_t *au = holder_find_locked(holder, vi->user);
    if (au != nullptr && strcmp(au->user, vi->user) == 0) {
        if (!au_password_ok(cc, au, vi->password)) {
            known = au;
        } else {
            vi->au = au;
            vi->ret = access_validate2(cc, au, vi->remoteip, 1, ipcheck);
            if (vi->ret == 0 && impersonation_refused(cc, au, vi->impersonated))
                vi->ret = 10;
            if (vi->ret != 0)
                vi->au = nullptr;
        }
    }
    if (vi->au == nullptr && vi->ret == 3 && holder->dbprofile == nullptr) {
        // A wrong password counts toward the name's lock (the answer stays 3), for a
        // user and for a name that is none alike.
        time_t now = xgetsecs2(__func__);
        if (known != nullptr) {
            mutex_lock(known->lock);
            au_count_failure_locked(cc, known, now, vi->remoteip);
            mutex_unlock(known->lock);
        } else {
            name_count_failure(cc, vi->user, now, vi->remoteip);
        }
    }
    if (vi->au == nullptr && vi->ret == 3 && vi->remoteip != nullptr &&
        holder->dbprofile != nullptr)
        vi->ret = accessuser_permitted_db(vi, holder);
    if (vi->ret == 0 && vi->au != nullptr) {
        mutex_lock(vi->au->lock);
        vi->au->sessions++;
        mutex_unlock(vi->au->lock);
    }
    mutex_unlock(holder->lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s user %s gives %d\n", __func__, cc_name(cc),
          vi->user, vi->ret);
}

// Waits out the back-off that failed logins from remoteip earned, for wait_msecs at most;
// then the login is heard, whatever the address's back-off says: failures for other names
// slow a name's login, they never refuse it (a shared address would lock everyone behind
// it out). 0 when the login may be heard, -1 when the session ends meanwhile. Only this
// client's session waits.
static int login_wait_backoff(connectorchild_t *cc, const char *remoteip)
{
    if (remoteip == nullptr || *remoteip == '\0')
        return 0;
    // Other failures from the address may push the back-off on meanwhile: the wait as a
    // whole is bounded, not each step.
    int budget = loginguard_limits.wait_msecs;
    for (int wait = loginguard_backoff(remoteip); wait > 0 && budget > 0;
         wait = loginguard_backoff(remoteip)) {
        if (connector_shouldterminate(cc))
            return -1;
        int step = std::min({wait, budget, 100});
        xpause(step);
        budget -= step;
    }
    return 0;
}

int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *column)
{
    validateinfo_t vi = {user, password, impersonated, cc, 10, nullptr, nullptr};
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr)
        vi.remoteip = xstrdup(cc->remoteip);
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s user `%s' from `%s'\n", __func__, cc_name(cc),
          user != nullptr ? user : "", vi.remoteip != nullptr ? vi.remoteip : "");
    connector_logout(cc);
    bool heard = login_wait_backoff(cc, vi.remoteip) == 0;
    if (heard) {
        au_load(&vi);
        // A row read again on the way may have revoked its user's other sessions.
        accessuser_end_revoked(cc->connector);
    } else
        CCLOG(cc, XLOG_DEBUG, "%s: %s session ended while its login from `%s' waited\n",
              __func__, cc_name(cc), vi.remoteip != nullptr ? vi.remoteip : "");
    // Without a peer address (a login made inside the gateway) there is nobody to slow.
    bool peer = vi.remoteip != nullptr && *vi.remoteip != '\0';
    if (peer && heard && (vi.ret == 3 || vi.ret == 10))
        loginguard_failed(vi.remoteip, au_scope(cc), user);
    else if (peer && vi.ret == 0)
        loginguard_succeeded(vi.remoteip, au_scope(cc), user);
    if (vi.ret == 0 && column != nullptr) {
        vi.ret = access_checkcredit_for_au(cc, vi.au, 1, column);
        if (vi.ret != 0) {
            accessuser_release(cc, vi.au);
            vi.au = nullptr;
        }
    }
    if (vi.ret != 0) {
        std::string text = "accessuser_login2: ";
        text += vi.ret == 3 ? "Invalid login/password" : vi.ret == 16 ? "Invalid credits"
                                                                        : "Access denied";
        text += " on connector ";
        text += cc->connector != nullptr ? connector_name(cc->connector) : "";
        text += " from IP ";
        text += vi.remoteip != nullptr ? vi.remoteip : "";
        if (user != nullptr && *user) {
            text += " by username ";
            text += user;
        }
        report(cc, XLOG_WARNING, text);
    } else {
        mutex_lock(cc->userlock);
        cc->au = vi.au;
        const char *name = vi.au != nullptr ? vi.au->user : user;
        connector_set_username_locked(cc, name);
        mutex_unlock(cc->userlock);
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
        cc_login_done(cc);
    }
    if (!(flags & ACCESSUSER_LOGIN_NOLOG)) {
        std::string text;
        if (vi.au != nullptr) {
            text = vi.au->user;
            if (vi.au->client != nullptr && *vi.au->client)
                text += std::string(" client=") + vi.au->client;
        } else if (user != nullptr) {
            text = user;
        }
        logdata_t *data = logdata_create1(vi.ret == 0 ? LOGDATA_OK : 0, vi.ret);
        vbuf_append(&data->notebuf, text.c_str());
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, data);
    }
    kax_free(vi.remoteip);
    return vi.ret;
}

int accessuser_login(connectorchild_t *cc, const char *user, const char *password)
{
    return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

int access_login_wait(connectorchild_t *cc)
{
    std::string ip = peer_ip(cc);
    if (login_wait_backoff(cc, ip.c_str()) == 0)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s session ended while its login from `%s' waited\n", __func__,
          cc_name(cc), ip.c_str());
    return -1;
}

void access_login_failed(connectorchild_t *cc, const char *user, accessuser_t *au)
{
    std::string ip = peer_ip(cc);
    if (ip.empty())
        return;
    loginguard_failed(ip.c_str(), au_scope(cc), user);
    time_t now = xgetsecs2(__func__);
    if (au != nullptr) {
        mutex_lock(au->lock);
        au_count_failure_locked(cc, au, now, ip.c_str());
        mutex_unlock(au->lock);
    } else if (user != nullptr && *user != '\0') {
        name_count_failure(cc, user, now, ip.c_str());
    }
}

void access_login_succeeded(connectorchild_t *cc, const char *user)
{
    std::string ip = peer_ip(cc);
    if (!ip.empty())
        loginguard_succeeded(ip.c_str(), au_scope(cc), user);
}

int access_name_locked(connectorchild_t *cc, const char *user)
{
    std::string ip = peer_ip(cc);
    return loginguard_user_locked(au_scope(cc), user, ip.c_str(), xgetsecs2(__func__));
}

// ---- Sessions ---------------------------------------------------------------------------

void accessuser_release(connectorchild_t *cc, accessuser_t *au)
{
    accessuserholder_t *holder = au_holder_of(cc);
    // Without a user set no user was handed out by this module.
    if (au == nullptr || holder == nullptr)
        return;
    mutex_lock(holder->lock);
    mutex_lock(au->lock);
    int n = au->sessions - 1;
    mutex_unlock(au->lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s user %s has %d sessions\n", __func__, cc_name(cc),
          au->user, n);
    holder_release_locked(holder, au);
    mutex_unlock(holder->lock);
}

accessuser_dispatch_t accessuser_dispatch = {};

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name)
{
    if (accessuser_dispatch.getau != nullptr)
        return accessuser_dispatch.getau(cc, name);
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr || name == nullptr || *name == '\0')
        return nullptr;
    std::string ip = peer_ip(cc);
    mutex_lock(holder->lock);
    accessuser_t *au = holder_find_locked(holder, name);
    if (au == nullptr && holder->dbprofile != nullptr) {
        au = au_getau_db_from(cc, ip.c_str(), name, nullptr, 1, 1);
        if (au != nullptr)
            holder_put_temp_locked(holder, au);
    }
    if (au != nullptr) {
        mutex_lock(au->lock);
        au->sessions++;
        mutex_unlock(au->lock);
    }
    mutex_unlock(holder->lock);
    return au;
}

int accessuser_getau_info(connectorchild_t *cc, const char *name, accessuser_t *out)
{
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr || name == nullptr || out == nullptr)
        return -1;
    std::string ip = peer_ip(cc);
    mutex_lock(holder->lock);
    accessuser_t *au = holder_find_locked(holder, name);
    accessuser_t *loaded = nullptr;
    if (au == nullptr && holder->dbprofile != nullptr)
        au = loaded = au_getau_db_from(cc, ip.c_str(), name, nullptr, 0, 0);
    int rc = -1;
    if (au != nullptr) {
        out->userid = au->userid;
        out->flags = au->flags;
        out->user = xstrdup(au->user);
        out->charges = au->charges;
        rc = 0;
    }
    mutex_unlock(holder->lock);
    accessuser_free(loaded);
    return rc;
}

// ---- Logins by address ------------------------------------------------------------------

// The key of a peer in the AUTHIP index: its address in canonical text (as the entries
// are written), then the port. "" for a peer text that is no address: it matches nothing.
static std::string authip_key(const char *ip, int port)
{
    std::string key;
    if (ipaccess_canonical(ip, &key) != 0)
        return key;
    key += (char)((port >> 8) & 0xff);
    key += (char)(port & 0xff);
    return key;
}

// The entry for the peer and port, else for the peer on any port. REQUIRES: the holder's
// lock.
static std::map<std::string, accessuser_t *>::iterator
authip_find_locked(accessuserholder_t *holder, const char *ip, int port)
{
    auto none = holder->authip.end();
    std::string key = authip_key(ip, port);
    if (key.empty())
        return none;
    auto it = holder->authip.find(key);
    if (it == none && port != 0)
        it = holder->authip.find(authip_key(ip, 0));
    return it;
}

bool accessuser_authip_listed(accessuserholder_t *holder, const char *ip, int port)
{
    if (holder == nullptr || ip == nullptr || *ip == '\0')
        return false;
    mutex_lock(holder->lock);
    bool listed = !holder->authip.empty() && authip_find_locked(holder, ip, port) != holder->authip.end();
    mutex_unlock(holder->lock);
    return listed;
}

void access_autologin(connectorchild_t *cc)
{
    access_autologin2(cc, 0);
}

int access_autologin2(connectorchild_t *cc, int flags)
{
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr)
        return -1;
    mutex_lock(cc->userlock);
    std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
    int port = cc->remoteport != nullptr ? atoi(cc->remoteport) : 0;
    mutex_unlock(cc->userlock);
    if (ip.empty())
        return -1;
    accessuser_t *au = nullptr;
    int limited = 0;
    mutex_lock(holder->lock);
    bool listed = false;
    if (!holder->authip.empty()) {
        auto it = authip_find_locked(holder, ip.c_str(), port);
        listed = it != holder->authip.end();
        if (listed && it->second != AUTHIP_AMBIGUOUS)
            au = it->second;
    }
    if (au != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s logging in %s automagically\n", __func__,
              cc_name(cc), au->user);
        mutex_lock(au->lock);
        if (au->maxsessions > 0 && au->sessions >= au->maxsessions) {
            limited = 1;
            report(cc, XLOG_WARNING, "Already have " + std::to_string(au->sessions) +
                                         " sessions for user " + au->user);
        } else {
            au->sessions++;
        }
        mutex_unlock(au->lock);
    }
    mutex_unlock(holder->lock);
    if (au == nullptr || limited)
        return -1;
    connector_set_au(cc, au);
    cc_setstate(cc, KAXTHREADSTATE_BOUND);
    cc_login_done(cc);
    if (!(flags & ACCESSUSER_LOGIN_NOLOG)) {
        logdata_t *data = logdata_create1(LOGDATA_OK, 0);
        vbuf_append(&data->notebuf, au->user);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, data);
    }
    return 0;
}

int access_ok_for_anybody(connectorchild_t *cc)
{
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr)
        return 1;
    mutex_lock(cc->userlock);
    std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
    int port = cc->remoteport != nullptr ? atoi(cc->remoteport) : 0;
    mutex_unlock(cc->userlock);
    mutex_lock(holder->lock);
    dbprofile_t *profile = holder->dbprofile;
    int ok = profile == nullptr;
    if (!ok) {
        auto it = authip_find_locked(holder, ip.c_str(), port);
        ok = it != holder->authip.end() && it->second != AUTHIP_AMBIGUOUS;
    }
    mutex_unlock(holder->lock);
    // An accepted peer is tested on its address as accepted.
    if (!ok && cc->remoteaddr.addrlen > 0)
        ok = ipaccess_addr_ok_for_anybody(profile, &cc->remoteaddr, connector_name(cc->connector));
    else if (!ok)
        ok = ipaccess_ok_for_anybody(profile, ip.c_str(), connector_name(cc->connector));
    return ok;
}

// ---- What the connector core reads ------------------------------------------------------

int access_getpermission(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    mutex_lock(cc->userlock);
    int perms = 0;
    if (cc->au != nullptr) {
        mutex_lock(cc->au->lock);
        perms = cc->au->perms;
        mutex_unlock(cc->au->lock);
    }
    mutex_unlock(cc->userlock);
    return perms;
}

void au_validate_source(accessuser_t *au, vbuf_t *source)
{
    if (au == nullptr || source == nullptr)
        return;
    mutex_lock(au->lock);
    pbuf_t *list = au->valid_source_addresses;
    if (list != nullptr && pbuf_size(list) > 0) {
        const char *text = vbuf_notnull(source);
        bool valid = false;
        for (int i = 0; i < pbuf_size(list) && !valid; i++)
            valid = strcmp(static_cast<const char *>(pbuf_getat(list, i)), text) == 0;
        if (!valid) {
            std::string first = static_cast<const char *>(pbuf_getat(list, 0));
            vbuf_truncateat(source, source->ptr);
            vbuf_append(source, first.c_str());
        }
    }
    mutex_unlock(au->lock);
}

void accessuser_verify(accessuserholder_t *holder)
{
    if (holder == nullptr)
        return;
    mutex_lock(holder->lock);
    for (auto &[name, au] : holder->accessusers) {
        mutex_lock(au->lock);
        const char *routes[3] = {au->route, au->routedlr, au->routesat};
        const char *what[3] = {"", " DLR", " SAT replies"};
        for (int i = 0; i < 3; i++)
            if (routes[i] != nullptr && connector_getbyname(routes[i]) == nullptr)
                xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n",
                     __func__, what[i], routes[i], au->user);
        mutex_unlock(au->lock);
    }
    mutex_unlock(holder->lock);
}

int au_idletimeout(accessuser_t *au)
{
    if (au == nullptr)
        return 0;
    mutex_lock(au->lock);
    int secs = au->idletimeout;
    mutex_unlock(au->lock);
    return secs;
}

const char *au_throttlename(accessuser_t *au)
{
    if (au == nullptr)
        return nullptr;
    mutex_lock(au->lock);
    const char *name = au->throttleName;
    mutex_unlock(au->lock);
    return name;
}

