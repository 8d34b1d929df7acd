/*
 * Builds, copies and frees the records that say where a message goes, and picks the connector for
 * a message. A target is filled by name: routelist_out_add splits a comma-separated list and hands
 * the names to rle_addout, which looks for a connector or a group. rle_getnext then leaves the
 * choice to the group if there is one, or walks the connector list itself. The target's lock
 * covers that walk and the index from which load balancing goes on. Filling and freeing do not
 * take the lock, so neither may run while another thread uses the target.
 */
#include "routing/routetarget.h"

#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/queuetypedefs.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/connectorgroup.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"

// Gives the options list a destructor of the type pbuf expects, so that the list can free its own
// elements.
static void option_free_element(void *option)
{
    mgp_option_free((mgp_option_t *)option);
}

routetarget_t *routetarget_create(void)
{
    routetarget_t *target = (routetarget_t *)kax_calloc(1, sizeof(routetarget_t));
    // Load balancing starts one past this index, so -1 makes the first search begin at 0.
    target->indexlastout = -1;
    target->lock = mutex_create();
    // The two lists differ in ownership: connectors are only borrowed and outlive the target,
    // while the options belong to it.
    target->outs = pbuf_create(4, 0, PBUF_NOFREE);
    target->options = pbuf_create(4, 0, option_free_element);
    vbuf_init0(&target->username);
    return target;
}

// lb and the group are copied as well as the connectors: a keyword session or the later
// parts of a concatenated message must go where the first message went, and a target of
// a group without its group would route nowhere.
routetarget_t *routetarget_dup(const routetarget_t *target)
{
    // Made before the NULL check, so that a NULL source still yields an empty target. indexlastout
    // is not copied: the copy has its own lock and starts its rotation at the first connector.
    routetarget_t *copy = routetarget_create();
    if (target == nullptr)
        return copy;
    copy->lb = target->lb;
    copy->group = target->group;
    for (int i = 0; i < pbuf_size(target->outs); i++)
        pbuf_append(copy->outs, pbuf_getat(target->outs, i));
    for (int i = 0; i < pbuf_size(target->options); i++) {
        const mgp_option_t *option = (const mgp_option_t *)pbuf_getat(target->options, i);
        if (option != nullptr)
            pbuf_append(copy->options, mgp_option_dup(option));
    }
    vbuf_appendbuf(&copy->username, &target->username);
    if (target->pluginarg != nullptr)
        copy->pluginarg = xstrdup(target->pluginarg);
    // Each target frees its own url, so the pointer cannot be shared and the text is parsed again.
    // A source without urltext gives a copy without URL.
    if (target->urltext != nullptr) {
        copy->urltext = xstrdup(target->urltext);
        copy->url = url_create(copy->urltext);
    }
    return copy;
}

void routetarget_free(routetarget_t *target)
{
    if (target == nullptr)
        return;
    mutex_destroy(target->lock);
    pbuf_free(target->outs);
    pbuf_free(target->options);
    url_free(target->url);
    kax_free(target->urltext);
    kax_free(target->pluginarg);
    vbuf_freeptr(&target->username);
    kax_free(target);
}

void routetarget_free_ptr(routetarget_t **target)
{
    if (target == nullptr)
        return;
    routetarget_free(*target);
    *target = nullptr;
}

int rle_addout(routetarget_t *target, const char *name, const char *filename)
{
    const char *fn = "rle_addout";
    if (target == nullptr || name == nullptr)
        return 0;
    // " in file `NAME'" when the target comes from a routing file.
    std::string where = filename != nullptr ? std::string(" in file `") + filename + "'" : "";
    // Connectors are looked up before groups, so a name that both use means the connector.
    connector_t *connector = connector_getbyname(name);
    if (connector != nullptr) {
        // A target holds either connectors or a group: rle_getnext asks the group first, and
        // connectors listed beside it would never be chosen.
        if (target->group != nullptr)
            xlog(XLOG_WARNING, "%s: route target%s already contains a group, can't add individual connector `%s'\n",
                 fn, where.c_str(), name);
        else
            pbuf_append(target->outs, connector);
        return 0;
    }
    connectorgroup_t *group = connectorgroup_get(name);
    if (group == nullptr) {
        if (filename != nullptr)
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n", fn, name,
                 filename);
        else
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", fn, name);
    } else if (target->group != nullptr) {
        xlog(XLOG_WARNING, "%s: route target%s already contains a group, can't add additional group `%s'\n", fn,
             where.c_str(), name);
    } else if (pbuf_size(target->outs) > 0) {
        // Setting the group here would hide the connectors already listed, so the kind added first
        // wins.
        xlog(XLOG_WARNING,
             "%s: route target%s already contains individual connectors, can't add connector group `%s'\n", fn,
             where.c_str(), name);
    } else {
        target->group = group;
    }
    return 0;
}

int routelist_out_add(routetarget_t *target, const char *text, const char *filename)
{
    if (target == nullptr)
        return 0;
    pbuf_clear(target->outs);
    if (text == nullptr)
        return 0;
    std::string names(text);
    size_t start = 0;
    // The comparison includes the size itself, so that the part after the last comma gets its turn
    // even when empty. For "a," the second turn starts at 2, the size, finds an empty name and
    // skips it; start becomes 3 and the loop ends.
    while (start <= names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string::npos)
            comma = names.size();
        std::string name = names.substr(start, comma - start);
        if (!name.empty())
            rle_addout(target, name.c_str(), filename);
        start = comma + 1;
    }
    return 0;
}

// A connector that cannot take traffic now: gone, forced closed, or in error or dead.
static bool rle_unusable(connector_t *connector)
{
    int flags2 = connector_getflags(connector, 1);
    if ((flags2 & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSE)) != 0)
        return true;
    // The state can carry these bits beside the thread state, and they are cleared because the
    // comparison below is for equality. A connector that is merely on hold therefore stays usable
    // and can be chosen.
    int state = connector_getstate(connector) & ~(CONNECTOR_STATE_HOLD | CONNECTOR_STATE_FORCED_CLOSE);
    return state == KAXTHREADSTATE_ERROR || state == KAXTHREADSTATE_DEAD;
}

connector_t *rle_getnext(connectorchild_t *cc, routetarget_t *target, QE *qe, int *error)
{
    if (target == nullptr)
        return nullptr;
    if (target->group != nullptr)
        return connectorgroup_get_next_target(target->group, qe, error);
    mutex_lock(target->lock);
    int n = pbuf_size(target->outs);
    if (n == 0) {
        mutex_unlock(target->lock);
        return nullptr;
    }
    // With three connectors and index 1 chosen last, a balanced search starts at 2; after index 2
    // the sum is 3, out of range, and it wraps to 0. Without lb the search starts at 0, so the
    // list order is the order of preference.
    int start = target->lb ? target->indexlastout + 1 : 0;
    if (start < 0 || start >= n)
        start = 0;
    pbuf_clear(qe_rare(qe)->preferredroute);
    time_t now = 0;
    bool queuefull = false;
    bool pause = false;
    connector_t *chosen = nullptr;
    int index = start;
    for (int step = 0; step < n; step++) {
        index = (start + step) % n;
        connector_t *connector = (connector_t *)pbuf_getat(target->outs, index);
        if (connector == nullptr || rle_unusable(connector))
            continue;
        int verdict = connector_queuelimit(connector, &now);
        // A hard limit passes the connector over but is remembered, so that the caller can tell
        // full queues from having no connector. A soft limit still takes the message, at the cost
        // of a pause.
        if (verdict == QUEUELIMIT_HARD) {
            queuefull = true;
            continue;
        }
        pause = verdict == QUEUELIMIT_SOFT;
        chosen = connector;
        // The earlier connectors are where the message belongs once one of them is usable
        // again; the connector core moves it back when it is fetched.
        if (!target->lb && step > 0 && qe != nullptr) {
            qe_rare_t *rare = qe_rare_get(qe);
            if (rare->preferredroute == nullptr)
                rare->preferredroute = pbuf_create(4, 0, PBUF_NOFREE);
            // Without lb the search began at 0, so step equals index and the entries before it are
            // those passed over: when the third of A, B and C is chosen, step is 2, and A and B
            // are listed in that order.
            for (int i = 0; i < step; i++) {
                connector_t *earlier = (connector_t *)pbuf_getat(target->outs, i);
                CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
                      "%s: Sending qe to connector %d, adding %s to the preferred list.\n", __func__, index,
                      earlier->name);
                pbuf_append(rare->preferredroute, earlier);
            }
        }
        break;
    }
    // When nothing was chosen, index is the last one tried, just before start: from 1 in a list of
    // three it tries 1, 2 and 0, stores 0, and the next balanced search starts at 1 again.
    target->indexlastout = index;
    mutex_unlock(target->lock);
    // Paused only now: every message routed by the same line needs the target's lock.
    if (pause)
        connector_queuelimit_pause();
    if (chosen != nullptr)
        return chosen;
    // One full queue is enough to refuse: with one connector dead and the other at its hard limit,
    // the message does not fall back to the first connector below.
    if (queuefull) {
        if (error != nullptr)
            *error = 17;
        return nullptr;
    }
    // Nothing usable: the first connector still takes the message and keeps it queued
    // until it comes back.
    connector_t *first = (connector_t *)pbuf_getat(target->outs, 0);
    // A weaker test than rle_unusable: a first connector that is dead, in error or forced closed
    // still passes, and a removed one does not.
    if (first == nullptr || (connector_getflags(first, 1) & CONNECTOR_FLAG2_REMOVED) != 0)
        return nullptr;
    return first;
}
