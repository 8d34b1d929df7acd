/*
 * Keeps the registry of connector groups and picks, for each message routed to a group, the member
 * that takes it. A reload first copies the sections into plain records, then marks the registered
 * groups stale and refills those that still have a section, so group addresses survive reloads.
 * Routing looks a name up under the registry lock, lets go of it, and then chooses under the
 * group's own lock. That choice combines the weighted or in-order schedule with each candidate's
 * state and queue limits. A pause for a long queue comes last, with no lock held.
 */
#include "routing/connectorgroup.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "runtime/kaxthread.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/xtime.h"

// Every group ever configured; created with the first group.
static pbuf_t *groups;
// Made during static initialisation and kept through cleanup, so lookups can lock it before the
// first group exists and after the last is gone.
static mutex_t *groups_lock = mutex_create();

static void connectorgroup_free(void *element)
{
    connectorgroup_t *group = static_cast<connectorgroup_t *>(element);
    if (group == nullptr)
        return;
    pbuf_free(group->items);
    mutex_destroy(group->lock);
    vbuf_freeptr(&group->name);
    kax_free(group);
}

// REQUIRES: groups_lock.
static connectorgroup_t *find_locked(const char *name)
{
    // groups is NULL until a reload creates the first group, and again after cleanup; the search
    // then has nothing to visit.
    for (int i = 0; i < pbuf_size(groups); i++) {
        connectorgroup_t *group = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (group != nullptr && vbuf_strcmp(&group->name, name) == 0)
            return group;
    }
    return nullptr;
}

void connectorgroup_foreach(connectorgroup_foreach_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    mutex_lock(groups_lock);
    for (int i = 0; i < pbuf_size(groups); i++) {
        connectorgroup_t *group = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (group == nullptr)
            continue;
        // Taken inside the registry lock, the same order as in a reload and in mgp_gengroupinfo;
        // the reverse order could deadlock with them. A slow func holds up lookups by name as well
        // as routing through this group.
        mutex_lock(group->lock);
        func(&group->name, group->items, arg);
        mutex_unlock(group->lock);
    }
    mutex_unlock(groups_lock);
}

// The pointer is used after the lock is released, which works because a reload reuses group
// records instead of freeing them. A group that turns stale after this call still has its old
// members, so a message already on its way there is routed as before.
connectorgroup_t *connectorgroup_get(const char *name)
{
    if (name == nullptr)
        return nullptr;
    mutex_lock(groups_lock);
    connectorgroup_t *group = find_locked(name);
    // The stale flag changes only while the registry lock is held.
    if (group != nullptr && (group->flags & CONNECTORGROUP_FLAG_STALE))
        group = nullptr;
    mutex_unlock(groups_lock);
    return group;
}

int connectorgroup_exists(const char *name)
{
    // The answer describes the moment of the call; a reload may change it as soon as the registry
    // lock is released.
    return connectorgroup_get(name) != nullptr ? 1 : 0;
}

// ---- Reading the sections -------------------------------------------------------------

// What one section says, gathered under the configuration lock and applied after it.
struct group_section_t {
    std::string name;
    std::string type;
    // Tells a section without a type from one whose type is an empty string; both end as FAILOVER
    // with a -1 result.
    bool has_type = false;
    // Raw values in configuration order, either "name" or "name:weight"; read_group splits them.
    std::vector<std::string> connectors;
};

static void free_vbuf(void *vbuf) { vbuf_destroy(static_cast<vbuf_t *>(vbuf)); }

// Runs once per section and copies everything into std::string, so that nothing in the record
// points into the configuration once the walk is over.
static void gather_section(const char *name, conf_section_t *section, void *arg)
{
    auto *sections = static_cast<std::vector<group_section_t> *>(arg);
    // The reference holds only until the vector grows again, so this function must add no second
    // record while it uses s.
    group_section_t &s = sections->emplace_back();
    s.name = name != nullptr ? name : "";
    vbuf_t *type = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTORGROUP_TYPE, &type, &found);
    if (found && type != nullptr) {
        s.has_type = true;
        s.type.assign(vbuf_notnull(type), (size_t)vbuf_length(type));
    }
    vbuf_destroy(type);
    pbuf_t *values = pbuf_create(4, 4, free_vbuf);
    dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, values);
    for (int i = 0; i < pbuf_size(values); i++) {
        vbuf_t *v = static_cast<vbuf_t *>(pbuf_getat(values, i));
        if (v != nullptr)
            s.connectors.emplace_back(vbuf_notnull(v), (size_t)vbuf_length(v));
    }
    pbuf_free(values);
}

// Euclid's algorithm: 6 and 4 become 4 and 2, then 2 and 0, giving 2. With b at 0 the result is a.
static int gcd_of(int a, int b)
{
    while (b != 0) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

static void item_free(void *item) { kax_free(item); }

// Resets the group and fills it from its section. -1 for an unknown type.
// REQUIRES: group->lock.
static int read_group(connectorgroup_t *group, const group_section_t &s)
{
    static const char fn[] = "connectorgroup_create_all";
    int rc = 0;
    // The weighted schedule starts over: the next probe lands on index 0, where a current weight
    // of 0 less the gcd is not positive and is replaced by the maximum weight.
    group->current = -1;
    group->current_weight = 0;
    // This also removes the stale mark that connectorgroup_create_all has just set, which is how a
    // group with a section comes back into use.
    group->flags = 0;
    group->gcd = 1;
    group->max_weight = 0;
    group->total_weight = 0;
    group->type = CONNECTORGROUP_TYPE_FAILOVER;
    pbuf_clear(group->items);

    // The comparison is exact, so "lb" counts as unknown and makes a FAILOVER group.
    if (s.has_type && s.type == "LB") {
        group->type = CONNECTORGROUP_TYPE_LB;
    } else if (!s.has_type || s.type != "FAILOVER") {
        xlog(XLOG_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n",
             fn, s.name.c_str(), s.type.c_str());
        // Only the result is affected: the members are still read, and the group works as
        // FAILOVER.
        rc = -1;
    }

    for (const std::string &value : s.connectors) {
        std::string cname = value;
        int weight = 1;
        // The last colon separates the weight, so "a:b:3" is connector "a:b" with weight 3. A name
        // containing a colon therefore needs an explicit weight: "a:b" alone is read as connector
        // "a" with weight 0.
        size_t colon = value.rfind(':');
        if (colon != std::string::npos) {
            cname = value.substr(0, colon);
            weight = (int)strtol(value.c_str() + colon + 1, nullptr, 10);
        }
        connector_t *connector = connector_getbyname(cname.c_str());
        if (connector == nullptr) {
            xlog(XLOG_WARNING, "%s: group `%s' uses connector `%s' which does not exist\n", fn,
                 s.name.c_str(), cname.c_str());
            continue;
        }
        // Checked for both group types, so "name:0" leaves a member out of a FAILOVER group too.
        // Text without leading digits after the colon also reads as 0 and ends here.
        if (weight < 1) {
            xlog(XLOG_INFO, "%s: group `%s' ignores connector %s as weight < 1\n", fn,
                 s.name.c_str(), cname.c_str());
            continue;
        }
        if (weight > CONNECTORGROUP_WEIGHT_MAX) {
            xlog(XLOG_INFO, "%s: connector `%s' in group `%s' given weight %d, lowered to %d\n",
                 fn, cname.c_str(), s.name.c_str(), weight, CONNECTORGROUP_WEIGHT_MAX);
            weight = CONNECTORGROUP_WEIGHT_MAX;
        }
        connectoritem_t *item = static_cast<connectoritem_t *>(kax_calloc(1, sizeof(connectoritem_t)));
        item->weight = weight;
        item->connector = connector;
        // Noted before the append, because the first weight must replace the initial gcd of 1.
        // Folding it in instead would keep the gcd at 1 for good: weights 4 and 6 should give 4,
        // then 2.
        bool first = pbuf_size(group->items) == 0;
        pbuf_append(group->items, item);
        if (weight > group->max_weight)
            group->max_weight = weight;
        group->total_weight += weight;
        xlog(XLOG_DEBUG,
             "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n", fn,
             cname.c_str(), weight, s.name.c_str(), group->total_weight);
        // The gcd is the step by which the schedule lowers its threshold. Weights 20 and 10 give
        // 10, so a cycle has the two levels 20 and 10 instead of twenty.
        if (group->type == CONNECTORGROUP_TYPE_LB)
            group->gcd = first ? weight : gcd_of(group->gcd, weight);
    }
    return rc;
}

int connectorgroup_create_all(dynconf3_t *dc3)
{
    // Gathered before the registry lock is taken, so routing is not held up while the
    // configuration is walked.
    std::vector<group_section_t> sections;
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, gather_section, &sections);

    int rc = 0;
    mutex_lock(groups_lock);
    for (int i = 0; i < pbuf_size(groups); i++) {
        connectorgroup_t *group = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (group == nullptr)
            continue;
        mutex_lock(group->lock);
        // The registry lock stays held from this mark until the sections are applied, so
        // connectorgroup_get can't see a configured group as stale in between.
        group->flags |= CONNECTORGROUP_FLAG_STALE;
        mutex_unlock(group->lock);
    }
    for (const group_section_t &s : sections) {
        // Two sections of the same name meet in one group: the second resets what the first filled
        // in, so the last one counts.
        connectorgroup_t *group = find_locked(s.name.c_str());
        if (group == nullptr) {
            if (groups == nullptr)
                groups = pbuf_create(4, 4, connectorgroup_free);
            group = static_cast<connectorgroup_t *>(kax_calloc(1, sizeof(connectorgroup_t)));
            group->lock = mutex_create();
            group->items = pbuf_create(4, 4, item_free);
            vbuf_init0(&group->name);
            vbuf_append2(&group->name, s.name.data(), (int)s.name.size());
            pbuf_append(groups, group);
        }
        mutex_lock(group->lock);
        // A bad type in one section doesn't stop the others; the -1 is kept and returned at the
        // end.
        if (read_group(group, s) != 0)
            rc = -1;
        mutex_unlock(group->lock);
    }
    mutex_unlock(groups_lock);
    return rc;
}

// Pointers handed out by connectorgroup_get dangle after this, so routing must have ended.
// Clearing groups lets a later lookup find an empty registry.
void connectorgroups_cleanup(void)
{
    mutex_lock(groups_lock);
    pbuf_free(groups);
    groups = nullptr;
    mutex_unlock(groups_lock);
}

// ---- Queue limits ---------------------------------------------------------------------

int connector_queuelimit(connector_t *connector, time_t *now)
{
    static const char fn[] = "connector_maxqueuesize_reached";
    // A negative limit means no limit, and with both negative the queue isn't even counted. Zero
    // is a real limit: a hard maximum of 0 refuses an empty queue as well.
    if (connector == nullptr || (connector->maxqueuesize < 0 && connector->maxqueuesize_soft < 0))
        return QUEUELIMIT_OK;
    if (now != nullptr && *now == 0)
        *now = xgetsecs2(fn);
    int size = connector_queuesize(connector, 1);
    // The hard limit is tested first because a queue above it usually passes the soft one too.
    // With a maximum of 100 and a soft maximum of 80, size 79 is OK, 80 to 99 is SOFT, and 100 is
    // HARD.
    if (connector->maxqueuesize >= 0 && size >= connector->maxqueuesize) {
        CONNLOG(connector, XLOG_DEBUG,
                "%s: %s current queue size %d >= max %d, message can't be routed here\n", fn,
                connector->name, size, connector->maxqueuesize);
        return QUEUELIMIT_HARD;
    }
    if (connector->maxqueuesize_soft >= 0 && size >= connector->maxqueuesize_soft) {
        CONNLOG(connector, XLOG_DEBUG, "%s: %s current queue size %d >= soft max %d, pausing\n",
                fn, connector->name, size, connector->maxqueuesize_soft);
        return QUEUELIMIT_SOFT;
    }
    return QUEUELIMIT_OK;
}

void connector_queuelimit_pause(void)
{
    usleep((useconds_t)connector_limits.softmax_pause_msecs * 1000);
}

int connector_maxqueuesize_reached(connector_t *connector, time_t *now)
{
    int verdict = connector_queuelimit(connector, now);
    if (verdict == QUEUELIMIT_SOFT)
        connector_queuelimit_pause();
    return verdict == QUEUELIMIT_HARD ? 1 : 0;
}

// ---- Choosing a member ----------------------------------------------------------------

// A member whose queue reached its hard maximum is passed over; the route then fails with
// 17 unless another member takes the message.
static bool queue_full(int verdict, int *error)
{
    if (verdict != QUEUELIMIT_HARD)
        return false;
    if (error != nullptr)
        *error = 17;
    return true;
}

// A member that may take a message now: not gone, not closed by force, not in ERROR or
// DEAD. *fallback takes the first member that is not gone.
static bool member_usable(connectorgroup_t *group, int index, int *fallback)
{
    connectoritem_t *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, index));
    if (item == nullptr || item->connector == nullptr)
        return false;
    int flags2 = connector_getflags(item->connector, CONNECTOR_FLAGS2);
    if (flags2 & CONNECTOR_FLAG2_REMOVED)
        return false;
    // Recorded before the tests for forced close and state, so a member that fails those can still
    // serve as the fallback. In an LB group "first" means first in probing order, which need not
    // be index 0.
    if (*fallback < 0)
        *fallback = index;
    if (flags2 & CONNECTOR_FLAG2_FORCED_CLOSE)
        return false;
    // The two marks are masked off so that the rest compares equal to a plain thread state. A
    // connector on hold is thus still usable, while one on hold and in ERROR is still recognised
    // as in ERROR.
    int state = connector_getstate(item->connector) &
                ~(CONNECTOR_STATE_HOLD | CONNECTOR_STATE_FORCED_CLOSE);
    return state != KAXTHREADSTATE_ERROR && state != KAXTHREADSTATE_DEAD;
}

// A message can be routed more than once; marks from an earlier attempt would otherwise name a
// group or preferred members that this routing didn't choose.
static void clear_routing_marks(QE *qe)
{
    if (qe == nullptr)
        return;
    pbuf_clear(qe_rare(qe)->preferredroute);
    qe_option_delete(qe, MGP_KEY_GROUP);
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *error)
{
    static const char fn[] = "connectorgroup_get_next_target";
    if (group == nullptr)
        return nullptr;
    mutex_lock(group->lock);
    clear_routing_marks(qe);
    const bool lb = group->type == CONNECTORGROUP_TYPE_LB;
    const int n = pbuf_size(group->items);
    // FAILOVER starts from index 0 on each call, so configuration order is priority; LB goes on
    // after the member where the last call stopped.
    int index = lb ? group->current : -1;
    int chosen = -1;
    int fallback = -1;
    int verdict = QUEUELIMIT_OK;
    time_t now = 0;
    for (int probe = 0; probe < n; probe++) {
        index = (index + 1) % n;
        connectoritem_t *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, index));
        if (lb) {
            // Reaching index 0 starts a new round with a lower threshold, and only members at
            // least that heavy take part. With A at 4 and B at 2 the gcd is 2: round one has
            // threshold 4 and picks A, round two has threshold 2 and picks A, then B. The
            // threshold then falls to 0 and is set back to 4, so the cycle is A, A, B.
            if (index == 0) {
                group->current_weight -= group->gcd;
                if (group->current_weight <= 0)
                    group->current_weight = group->max_weight;
            }
            if (item->weight < group->current_weight)
                continue;
        }
        if (!member_usable(group, index, &fallback))
            continue;
        verdict = connector_queuelimit(item->connector, &now);
        if (queue_full(verdict, error))
            continue;
        chosen = index;
        break;
    }
    // Stored even when nothing was chosen. Only the first pass moves the schedule; a pick by the
    // second pass below leaves it alone.
    if (lb && n > 0)
        group->current = index;
    // The weights may have passed over the only usable members: a lighter member that can
    // take the message is better than a fallback that cannot send it.
    if (lb && chosen < 0) {
        // For example, A with weight 5 is in ERROR and B has weight 1. At threshold 5 the first
        // pass rejects A for its state and B for its weight; this pass ignores weights and takes
        // B.
        for (int i = 0; i < n; i++) {
            if (!member_usable(group, i, &fallback))
                continue;
            connectoritem_t *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, i));
            verdict = connector_queuelimit(item->connector, &now);
            if (queue_full(verdict, error))
                continue;
            chosen = i;
            break;
        }
    }
    // Members ahead of the chosen one have higher priority but were passed over; they are noted on
    // the message in configuration order. If C is chosen from A, B, C, the list holds A and B. A
    // fallback is picked later and gets no such list.
    if (chosen >= 0 && !lb && qe != nullptr && chosen > 0) {
        qe_rare_t *rare = qe_rare_get(qe);
        // The list borrows the connectors, hence PBUF_NOFREE: releasing it must not release them.
        if (rare->preferredroute == nullptr)
            rare->preferredroute = pbuf_create(4, 4, PBUF_NOFREE);
        for (int i = 0; i < chosen; i++) {
            connectoritem_t *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, i));
            xlog(XLOG_DEBUG2, "%s: adding `%s' to preferred list of targets\n", fn,
                 item->connector->name);
            pbuf_append(rare->preferredroute, item->connector);
        }
    }
    if (chosen < 0 && fallback >= 0) {
        verdict = QUEUELIMIT_OK; // the fallback is taken whatever its queue
        // Even when all members are in ERROR or closed by force, the message gets a target,
        // provided one of them has not been removed.
        chosen = fallback;
        connectoritem_t *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, chosen));
        xlog(XLOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", fn,
             item->connector->name);
    }
    connector_t *result = nullptr;
    if (chosen >= 0) {
        // The connector itself is taken out while the lock is held, since a reload may replace the
        // item as soon as it is released.
        result = static_cast<connectoritem_t *>(pbuf_getat(group->items, chosen))->connector;
        if (qe != nullptr)
            qe_option_replace_vbuf(qe, MGP_KEY_GROUP, &group->name);
        // Overwrites the 17 that a full member passed over earlier may have left.
        if (error != nullptr)
            *error = 0;
        xlog_group(&group->name, "Routing message %s to %s\n", qe_id_s(qe), result->name);
    } else {
        xlog_group(&group->name, "Found no valid route for message %s\n", qe_id_s(qe));
    }
    mutex_unlock(group->lock);
    // Paused only now: other threads routing through this group need its lock meanwhile.
    if (verdict == QUEUELIMIT_SOFT)
        connector_queuelimit_pause();
    return result;
}

// A connector hides a group of the same name, and it is returned without a queue test here. *error
// is written only on the group path, so the caller must set it beforehand.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *error)
{
    static const char fn[] = "connector_get_routing_target";
    clear_routing_marks(qe);
    connector_t *connector = connector_getbyname(name);
    if (connector != nullptr) {
        xlog(XLOG_DEBUG2, "%s: found connector `%s'\n", fn, name);
        return connector;
    }
    connectorgroup_t *group = connectorgroup_get(name);
    if (group != nullptr) {
        xlog(XLOG_DEBUG2, "%s: found group `%s' at %p\n", fn, name, (void *)group);
        return connectorgroup_get_next_target(group, qe, error);
    }
    return nullptr;
}

// ---- GETGROUPINFO ---------------------------------------------------------------------

int mgp_gengroupinfo(mgp_oh_t *oh)
{
    mutex_lock(groups_lock);
    for (int i = 0; i < pbuf_size(groups); i++) {
        connectorgroup_t *group = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (group == nullptr)
            continue;
        mutex_lock(group->lock);
        // The output is one flat sequence in which a group's members follow its NAME and TYPE, so
        // the next NAME is what ends a group.
        mgp_option_addbuf(oh, MGP_KEY_NAME, &group->name);
        mgp_option_addint(oh, MGP_KEY_TYPE, (int32_t)group->type);
        for (int m = 0; m < pbuf_size(group->items); m++) {
            connectoritem_t *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, m));
            if (item == nullptr)
                continue;
            // INSTANCE is the position in the member array. In a FAILOVER group this gives the
            // order of preference, while PRIORITY carries the weight, which that type doesn't use
            // for choosing.
            mgp_option_addint(oh, MGP_KEY_INSTANCE, m);
            mgp_option_add(oh, MGP_KEY_CONNECTORNAME, item->connector->name);
            mgp_option_addint(oh, MGP_KEY_PRIORITY, item->weight);
        }
        mutex_unlock(group->lock);
    }
    mutex_unlock(groups_lock);
    return 0;
}
