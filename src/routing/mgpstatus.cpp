// The status lists of GETCONNECTORINFO, GETPLUGININFO and GETDBINFO, and the answer of
// DBREQUEST. Repeated groups of options follow each other in a fixed order, which is what
// MGP clients parse.
#include "routing/mgpstatus.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/ratecounter.h"
#include "plugin/plugin.h"
#include "runtime/charset.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pool.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/db.h"

// Averages go out as text with two decimals.
static void add_average(mgp_oh_t *oh, int key, qstats_t *q, qstats_duration_t d, time_t now)
{
    // An average of 0.5 goes out as "0.50". snprintf never writes past the 64 bytes: a longer
    // number would be cut short and still be terminated.
    char text[64];
    snprintf(text, sizeof text, "%.2f", qstats_calc_average(q, d, now));
    mgp_option_add(oh, key, text);
}

// All three windows are calculated against the same now, so the figures of one entry belong to one
// moment.
static void add_averages(mgp_oh_t *oh, qstats_t *q, time_t now)
{
    add_average(oh, MGP_KEY_QSTATS1, q, DURATION_1MIN, now);
    add_average(oh, MGP_KEY_QSTATS5, q, DURATION_5MIN, now);
    add_average(oh, MGP_KEY_QSTATS15, q, DURATION_15MIN, now);
}

// ---- Connectors -------------------------------------------------------------------------

static void add_instance(connectorchild_t *cc, mgp_oh_t *oh, time_t now, const char *viewer)
{
    // The three values are copied under one hold of threadlock, so they fit together. The lock is
    // released before userlock is taken, so the two are never nested here.
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    int bindtype = cc->bindtype;
    proxy_state_t proxy_state = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    // An idle instance adds no options at all, so a client can't expect as many instance groups as
    // the connector's MGP_KEY_INSTANCES says.
    if (state == KAXTHREADSTATE_IDLE)
        return;
    mutex_lock(cc->userlock);
    // The text is copied while userlock is held, because the pointers may change once it is
    // released. NULL becomes an empty string, which leaves the option out further down.
    std::string remoteip = cc->remoteip != nullptr ? cc->remoteip : "";
    std::string username = cc->username != nullptr ? cc->username : "";
    mutex_unlock(cc->userlock);
    // Who is logged in where, and from which address, is not for other users to learn.
    if (viewer != nullptr && (username.empty() || username != viewer)) {
        // With viewer "anna", an instance used by "bob" or by nobody still shows its number, state
        // and averages, but no address or user. An empty viewer matches no instance, since an
        // empty username is refused before the comparison.
        remoteip.clear();
        username.clear();
    }

    mgp_option_addint(oh, MGP_KEY_INSTANCE, cc->instance);
    mgp_option_addint(oh, MGP_KEY_STATE, state);
    if (state == KAXTHREADSTATE_BOUND && bindtype > 0)
        mgp_option_addint(oh, MGP_KEY_MODE, bindtype);
    if (!remoteip.empty())
        mgp_option_add(oh, MGP_KEY_REMOTEIP, remoteip.c_str());
    if (!username.empty())
        mgp_option_add(oh, MGP_KEY_USERNAME, username.c_str());
    if (proxy_state != PROXY_FREE) {
        // The partner's name is read at once: its record outlives this call (instances go to
        // deathrow, not away), but it may leave the pairing at any moment.
        connectorchild_t *partner = connector_getmyproxycc(cc);
        // proxy_state is a copy taken earlier, so the pairing may have ended by now and the lookup
        // may find no partner. The option is sent even then, with a fixed word in place of the
        // name.
        mgp_option_add(oh, MGP_KEY_PROXY, partner != nullptr ? cc_name(partner) : "disconnecting");
    }
    add_averages(oh, cc->qstats, now);
}

// The connector's own options must come before those of its instances: MGP_KEY_STATE is used for
// both, and only its position, before or after an MGP_KEY_INSTANCE, tells whose state it is.
static void add_connector(connector_t *c, mgp_oh_t *oh, time_t now, const char *viewer)
{
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    mgp_option_add(oh, MGP_KEY_CONNECTOR, c->name);
    mgp_option_addint(oh, MGP_KEY_TYPE, c->type);
    mgp_option_addint(oh, MGP_KEY_PROTOCOL, c->protocol);
    mgp_option_addint(oh, MGP_KEY_INSTANCES, c->instances);
    mgp_option_addint(oh, MGP_KEY_INSTANCES_INUSE, inuse);
    mgp_option_addint(oh, MGP_KEY_MAXINSTANCES, maxinuse);
    mgp_option_addint(oh, MGP_KEY_STATE, connector_getstate(c));
    mgp_option_addint(oh, MGP_KEY_QUEUESIZE, connector_queuesize(c, 1));
    add_averages(oh, c->qstats, now);
    // A negative limit is left out of the answer, whereas 0 is sent as a real value.
    if (c->maxqueuesize >= 0)
        mgp_option_addint(oh, MGP_KEY_MAXQUEUESIZE, c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0)
        mgp_option_addint(oh, MGP_KEY_MAXQUEUESIZE_SOFT, c->maxqueuesize_soft);

    CONNLOG(c, XLOG_DEBUG2, "%s: %s fetch data for instances\n", __func__, c->name);
    // A copy of the slots: no connector lock is held while the instances are read (a proxy
    // partner's lookup takes the partner connector's childlock).
    pbuf_t *children = connector_get_children(c);
    for (int i = 0; i < pbuf_size(children); i++)
        add_instance(static_cast<connectorchild_t *>(pbuf_getat(children, i)), oh, now, viewer);
    pbuf_free(children);
}

static int connector_isgone(connector_t *c)
{
    mutex_lock(c->flaglock);
    int gone = c->flags2 & CONNECTOR_FLAG2_REMOVED;
    mutex_unlock(c->flaglock);
    return gone != 0;
}

void mgp_genconnectorinfo(connector_t *c, mgp_oh_t *oh, time_t now)
{
    // A NULL viewer switches off the hiding of addresses and users in add_instance.
    mgp_genconnectorinfo_for(c, oh, now, nullptr);
}

void mgp_genconnectorinfo_for(connector_t *c, mgp_oh_t *oh, time_t now, const char *viewer)
{
    if (oh == nullptr)
        return;
    std::vector<connector_t *> list;
    if (c != nullptr) {
        // A connector that the caller names is listed even if it is flagged as removed; only the
        // walk over all connectors filters those out.
        list.push_back(c);
    } else {
        for (int i = 0; i < connector_count(); i++) {
            auto *one = connector_getat(i);
            if (one != nullptr && !connector_isgone(one))
                list.push_back(one);
        }
        // qsort passes pointers to the list's elements, so the comparison function receives
        // connector_t ** and not connector_t *.
        qsort(list.data(), list.size(), sizeof(connector_t *), connector_order_by_name);
    }
    for (connector_t *one : list)
        add_connector(one, oh, now, viewer);
}

// ---- Plug-ins ---------------------------------------------------------------------------

static void add_plugin(http_pluginconfig_t *plugin, void *arg)
{
    if (plugin == nullptr || plugin->queue == nullptr || plugin->queue->name == nullptr)
        return;
    auto *oh = static_cast<mgp_oh_t *>(arg);
    // The workers are gathered first because their number has to go out ahead of their groups.
    // serves keeps a worker without a connector (NULL) apart from one whose connector name is
    // empty.
    struct worker_t {
        int instance, state;
        std::string serving;
        bool serves;
    };
    std::vector<worker_t> workers;
    int queuesize = 0;
    plugin_workers(
        plugin, &queuesize,
        [](int instance, int state, const char *serving, void *a) {
            static_cast<std::vector<worker_t> *>(a)->push_back(
                {instance, state, serving != nullptr ? serving : "", serving != nullptr});
        },
        &workers);
    mgp_option_add(oh, MGP_KEY_NAME, plugin->queue->name);
    mgp_option_addint(oh, MGP_KEY_INSTANCES, (int)workers.size());
    mgp_option_addint(oh, MGP_KEY_QUEUESIZE, queuesize);
    add_averages(oh, plugin->qstats, get_timing_secs(nullptr));
    for (const worker_t &w : workers) {
        mgp_option_addint(oh, MGP_KEY_INSTANCE, w.instance);
        mgp_option_addint(oh, MGP_KEY_STATE, w.state);
        if (w.serves)
            mgp_option_add(oh, MGP_KEY_CONNECTORNAME, w.serving.c_str());
    }
}

int mgp_genplugininfo(connectorthread_t *, mgp_oh_t *oh)
{
    // A NULL oh adds nothing and still gives 0, whereas mgp_gendbinfo answers 5 to it.
    if (oh != nullptr)
        plugin_foreach_ro(add_plugin, oh);
    return 0;
}

// ---- Database profiles ------------------------------------------------------------------

static void add_profile(dbprofile_t *p, void *arg)
{
    auto *oh = static_cast<mgp_oh_t *>(arg);
    mutex_lock(p->lock);
    mgp_option_add(oh, MGP_KEY_NAME, p->name);
    mgp_option_add(oh, MGP_KEY_TYPE, p->dbtype != nullptr ? p->dbtype : "");
    mgp_option_add(oh, MGP_KEY_DBNAME, p->dbname != nullptr ? p->dbname : "");
    mutex_unlock(p->lock);
    // The handles are read under their pool's lock, not through a pool signal: a signal
    // reaches busy handles only when they come back (long after this list is sent) and holds
    // every fetch until then. A busy handle is counted but has no line of its own.
    pool_t *pool = p->dbhs;
    // A profile without a pool still sends a count, so its group keeps the same leading options as
    // the others.
    if (pool == nullptr) {
        mgp_option_addint(oh, MGP_KEY_INSTANCES, 0);
        return;
    }
    mutex_lock(pool->lock);
    // With five handles of which two are busy, the count is 5 and three instance and state pairs
    // follow.
    mgp_option_addint(oh, MGP_KEY_INSTANCES, pool->size);
    for (int i = 0; i < pbuf_size(&pool->available); i++) {
        auto *dbh = static_cast<DBH *>(pbuf_getat(&pool->available, i));
        // The name is written out because __func__ would give add_profile here.
        xlog(XLOG_DEBUG, "%s: Adding instance %d\n", "mgp_gendbinfo", dbh->instance);
        mgp_option_addint(oh, MGP_KEY_INSTANCE, dbh->instance);
        mgp_option_addint(oh, MGP_KEY_STATE, dbh->state);
    }
    mutex_unlock(pool->lock);
}

int mgp_gendbinfo(const char *profile, mgp_oh_t *oh)
{
    if (oh == nullptr)
        return 5;
    // Only NULL selects all profiles; an empty name is looked up like any other.
    if (profile == nullptr) {
        db_foreachprofile(add_profile, oh);
        return 0;
    }
    dbprofile_t *p = db_findprofile(profile);
    if (p == nullptr)
        return 5;
    add_profile(p, oh);
    return 0;
}

// ---- Database requests ------------------------------------------------------------------

int do_dbrequest(const char *profile, const char *sql, mgp_oh_t *oh)
{
    dbprofile_t *p = db_findprofile(profile);
    if (p == nullptr || oh == nullptr)
        return 5;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, sql != nullptr ? sql : "");
    dbresult_t *res = db_fetch_sql2(p, &text, CHARCODE_UTF8);
    vbuf_freeptr(&text);
    // Nothing has been appended to oh at this point, so the failure answer
    // (MGP_RETCODE_DB_FAILURE) carries no partial result.
    if (res == nullptr) {
        xlog(XLOG_DEBUG, "%s: done, ret = %d\n", __func__, 14);
        return 14;
    }
    // A statement that returns columns sends 0. One without columns sends lastid, for example 42
    // after an insert that was given row id 42, and the loops below then add nothing.
    mgp_option_addint64(oh, MGP_KEY_ID, res->nfields > 0 ? 0 : res->lastid);
    for (int c = 0; c < res->nfields; c++)
        mgp_option_add(oh, MGP_KEY_DBNAME, res->colnames[c] != nullptr ? res->colnames[c] : "");
    vbuf_t hex;
    vbuf_init0(&hex);
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        for (int c = 0; c < res->nfields; c++) {
            vbuf_t *field = dbrow_field(row, c);
            if (field == nullptr)
                continue;
            vbuf_init(&hex); // empties it, keeping its memory
            // Hex lets any byte travel as text, zero bytes included: the field "A1" is sent as
            // "4131".
            vbuf_append_vbuf_hex(&hex, field);
            mgp_option_addbuf(oh, MGP_KEY_DBDATA, &hex);
        }
    }
    vbuf_freeptr(&hex);
    // err must be read before dbresult_free releases res. It is taken after the last fetch, and
    // rows added before an error stay in oh beside the non-zero result.
    int ret = res->err;
    dbresult_free(res);
    xlog(XLOG_DEBUG, "%s: done, ret = %d\n", __func__, ret);
    return ret;
}
