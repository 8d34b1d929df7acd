// Users and sessions on instances.
#include "connector/ccuser.h"

#include <cstring>

#include "connector/ccstate.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routelist.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/oauth.h"

// The maps hold their records by address.
static void *tcmap_valueptr(const void *value, int vsiz)
{
    // A missing key arrives here as a null value, so the callers get nullptr both for an absent
    // record and for a value that is not exactly one pointer long.
    if (value == nullptr || vsiz != (int)sizeof(void *))
        return nullptr;
    void *ptr;
    // The map hands back raw bytes, so the pointer is copied out instead of being read through a
    // cast that would assume alignment.
    memcpy(&ptr, value, sizeof ptr);
    return ptr;
}

static void *tcmap_getptr(const TCMAP *map, const char *key)
{
    int vsiz = 0;
    const void *value = tcmapget(map, key, (int)strlen(key), &vsiz);
    return tcmap_valueptr(value, vsiz);
}

// The record at the key that tcmapiternext just returned.
static void *tcmap_iterptr(const char *key)
{
    int vsiz = 0;
    const void *value = tcmapiterval(key, &vsiz);
    return tcmap_valueptr(value, vsiz);
}

// Stores the pointer's bytes, not the record. Putting to a key that is already there would drop
// the old pointer without freeing its record, so callers look the key up first.
static void tcmap_putptr(TCMAP *map, const char *key, void *ptr)
{
    tcmapput(map, key, (int)strlen(key), &ptr, (int)sizeof ptr);
}

// ---- The user of an instance ------------------------------------------------------------

void connector_set_au(connectorchild_t *cc, accessuser_t *au)
{
    char *name = nullptr;
    int sessions = 0;
    if (au != nullptr) {
        // The name is copied under the record's own lock, which is released before userlock is
        // taken; the two are not nested here.
        mutex_lock(au->lock);
        name = au->user != nullptr ? xstrdup(au->user) : nullptr;
        sessions = au->sessions;
        mutex_unlock(au->lock);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for `%s' at %p which now has %d sessions\n", __func__,
          cc->nameno, name != nullptr ? name : "", (void *)au, sessions);
    // The user and its name change under one hold of userlock, so a reader that holds it sees a
    // matching pair. The instance takes over the copied name.
    mutex_lock(cc->userlock);
    cc->au = au;
    kax_free(cc->username);
    cc->username = name;
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, cc->nameno);
}

// Session counts are found through the user and the name that this clears. cc_remove_session must
// therefore run before it; afterwards the lookup finds nothing and the count stays as it was.
void connector_logout(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    cc->au = nullptr;
    accessuser_release(cc, au);
    free_char_ptr(&cc->username);
    mutex_unlock(cc->userlock);
}

// The caller holds userlock, as connector_set_username does. The old name is freed before the new
// one is copied, so name must not point at cc->username itself.
void connector_set_username_locked(connectorchild_t *cc, const char *name)
{
    if (cc == nullptr)
        return;
    kax_free(cc->username);
    cc->username = name != nullptr ? xstrdup(name) : nullptr;
}

void connector_set_username(connectorchild_t *cc, const char *name)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for `%s'\n", __func__, cc->nameno,
          name != nullptr ? name : "");
    mutex_lock(cc->userlock);
    connector_set_username_locked(cc, name);
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, cc->nameno);
}

void connector_get_username(connectorchild_t *cc, vbuf_t *buffer)
{
    // Emptied before the checks, so every early return leaves an empty name instead of the
    // buffer's former content.
    vbuf_truncateat(buffer, buffer->ptr);
    // Only a peer that logged in on us is a user; an outgoing instance logs in elsewhere.
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_IN)
        return;
    mutex_lock(cc->userlock);
    // Copied while userlock is held, because the setters and the logout free this string.
    if (cc->username != nullptr)
        vbuf_append(buffer, cc->username);
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", __func__, cc->nameno, vbuf_notnull(buffer));
}

// Appends to both buffers without clearing them first. An SMPP token containing a dash supplies
// both values; otherwise each is looked up by itself, in the connector first and then in qe, so
// the name can come from one and the password from the other.
void connector_get_username_and_password(connectorchild_t *cc, QE *qe, vbuf_t *username,
                                         vbuf_t *password)
{
    connector_t *connector = cc->connector;
    oauth_token_info_t *info = &connector->oauth_token_info;
    mutex_lock(info->lock);
    const oauth_token_t *token = info->token;
    const char *access = token != nullptr && token->scope_type == OAUTH_SCOPE_SMPP
                             ? token->access_token
                             : nullptr;
    const char *dash = access != nullptr ? strchr(access, '-') : nullptr;
    // Splits at the first dash: "abc-def-1" gives the name "abc" and the password "def-1". A token
    // without a dash is not used, and the configured options apply.
    if (dash != nullptr) {
        vbuf_append2(username, access, (int)(dash - access));
        vbuf_append(password, dash + 1);
    } else {
        int keys[2] = {MGP_KEY_USERNAME, MGP_KEY_PASSWORD};
        vbuf_t *out[2] = {username, password};
        for (int i = 0; i < 2; i++) {
            int len = 0;
            const char *text = connector_option_get2(connector, keys[i], &len);
            if (len == 0)
                text = qe_option_get2(qe, keys[i], &len);
            if (len > 0)
                vbuf_append2(out[i], text, len);
        }
    }
    // Held until here because access and dash point into the token's own text.
    mutex_unlock(info->lock);
}

// Takes userlock and then the user's lock; keep this order wherever both are needed. Options for
// which the user has no value are left in qe as they were.
void cc_set_au_routes(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    if (au != nullptr) {
        mutex_lock(au->lock);
        if (au->route != nullptr)
            qe_option_replace(qe, MGP_KEY_AUROUTE, au->route);
        const char *filename = routelist_filename(au->routelist);
        if (filename != nullptr)
            qe_option_replace(qe, MGP_KEY_AUROUTELIST, filename);
        if (au->routesat != nullptr)
            qe_option_replace(qe, MGP_KEY_ROUTESAT, au->routesat);
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
}

// ---- Session counts ---------------------------------------------------------------------

zovuser_sessions_t *zovuser_sessions_lookup(connectorchild_t *cc)
{
    // The counts are keyed by username, so without a logged-in user the result is nullptr, the
    // same as for a user who has no counts yet.
    if (cc == nullptr || cc->au == nullptr || cc->username == nullptr ||
        cc->connector == nullptr || cc->connector->sessions == nullptr)
        return nullptr;
    return static_cast<zovuser_sessions_t *>(tcmap_getptr(cc->connector->sessions, cc->username));
}

zovuser_ips_t *zovuser_ips_lookup(zovuser_sessions_t *sessions, const char *ip)
{
    if (sessions == nullptr || ip == nullptr)
        return nullptr;
    return static_cast<zovuser_ips_t *>(tcmap_getptr(sessions->ips, ip));
}

// Two levels of maps: username to sessions record, then remote address to count. With do_create 0
// nothing is added; otherwise missing levels are made, with a count of 0. The caller holds
// sessions_lock, since both maps may change.
zovuser_ips_t *zovuser_ips_lookup_or_create(connectorchild_t *cc, int do_create)
{
    if (cc == nullptr || cc->remoteip == nullptr)
        return nullptr;
    zovuser_sessions_t *sessions = zovuser_sessions_lookup(cc);
    if (sessions == nullptr) {
        // Without a user there is nothing to count under.
        if (!do_create || cc->au == nullptr || cc->username == nullptr ||
            cc->connector == nullptr || cc->connector->sessions == nullptr)
            return nullptr;
        sessions = static_cast<zovuser_sessions_t *>(kax_calloc(1, sizeof(zovuser_sessions_t)));
        sessions->ips = tcmapnew();
        // The map keeps its own copy of the key, so the entry outlives the instance's username.
        tcmap_putptr(cc->connector->sessions, cc->username, sessions);
    }
    zovuser_ips_t *ips = zovuser_ips_lookup(sessions, cc->remoteip);
    if (ips == nullptr && do_create) {
        ips = static_cast<zovuser_ips_t *>(kax_calloc(1, sizeof(zovuser_ips_t)));
        tcmap_putptr(sessions->ips, cc->remoteip, ips);
    }
    return ips;
}

// Adds delta to the count of the instance's user and address; a new count is made only
// for a session that starts.
static void cc_change_session(connectorchild_t *cc, int delta, const char *func)
{
    connector_t *connector = cc->connector;
    if (connector == nullptr)
        return;
    // Lock order is userlock, then sessions_lock: the first keeps the name stable while it serves
    // as key, the second guards the maps and the count.
    mutex_lock(cc->userlock);
    mutex_lock(connector->sessions_lock);
    // A removal with no matching entry changes nothing, rather than creating a count of -1.
    zovuser_ips_t *ips = zovuser_ips_lookup_or_create(cc, delta > 0);
    if (ips != nullptr) {
        // Two sessions from one address take the count from 0 to 2, and their ends bring it back
        // to 0. The entry stays in the map at 0.
        ips->count += delta;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s user `%s' IP `%s' gets new session count %d\n", func,
              cc->nameno, cc->username, cc->remoteip, ips->count);
    }
    mutex_unlock(connector->sessions_lock);
    mutex_unlock(cc->userlock);
}

void cc_add_session(connectorchild_t *cc)
{
    cc_change_session(cc, 1, __func__);
}

void cc_remove_session(connectorchild_t *cc)
{
    cc_change_session(cc, -1, __func__);
}

// Collects the other addresses from which this instance's user has sessions. The strings put in
// pbuf are fresh copies, independent of the map.
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *pbuf)
{
    if (cc == nullptr || cc->remoteip == nullptr || cc->connector == nullptr)
        return;
    connector_t *connector = cc->connector;
    mutex_lock(connector->sessions_lock);
    zovuser_sessions_t *sessions = zovuser_sessions_lookup(cc);
    if (sessions != nullptr) {
        // The iterator position is kept inside the map, so sessions_lock must cover the whole
        // walk, not just single steps.
        tcmapiterinit(sessions->ips);
        int ksiz = 0;
        const char *key;
        while ((key = static_cast<const char *>(tcmapiternext(sessions->ips, &ksiz))) != nullptr) {
            if ((size_t)ksiz == strlen(cc->remoteip) && memcmp(key, cc->remoteip, ksiz) == 0)
                continue;
            auto *ips = static_cast<zovuser_ips_t *>(tcmap_iterptr(key));
            int count = ips != nullptr ? ips->count : 0;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s found ip `%.*s' with %d sessions\n", __func__,
                  cc->nameno, ksiz, key, count);
            // Ended sessions leave entries with count 0, which are not reported.
            if (count != 0)
                pbuf_append(pbuf, xstrndup(key, ksiz));
        }
    }
    mutex_unlock(connector->sessions_lock);
}

// The map owns only the pointer bytes, so each address record is freed before the map goes.
void zovuser_sessions_free(zovuser_sessions_t *sessions)
{
    if (sessions == nullptr)
        return;
    if (sessions->ips != nullptr) {
        tcmapiterinit(sessions->ips);
        int ksiz = 0;
        const char *key;
        while ((key = static_cast<const char *>(tcmapiternext(sessions->ips, &ksiz))) != nullptr)
            kax_free(tcmap_iterptr(key));
        tcmapdel(sessions->ips);
    }
    kax_free(sessions);
}

// Destroys the lock as well as the counts, so it must come after the last instance that could
// still add, remove or list sessions on this connector.
void connector_sessions_free(connector_t *connector)
{
    if (connector == nullptr)
        return;
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    mutex_lock(connector->sessions_lock);
    if (connector->sessions != nullptr) {
        tcmapiterinit(connector->sessions);
        int ksiz = 0;
        const char *key;
        while ((key = static_cast<const char *>(tcmapiternext(connector->sessions, &ksiz))) !=
               nullptr)
            zovuser_sessions_free(static_cast<zovuser_sessions_t *>(tcmap_iterptr(key)));
        tcmapdel(connector->sessions);
        connector->sessions = nullptr;
    }
    mutex_unlock(connector->sessions_lock);
    mutex_destroy(connector->sessions_lock);
    connector->sessions_lock = nullptr;
}
