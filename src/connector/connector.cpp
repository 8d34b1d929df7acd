// Connectors: the registry by name, the life of a connector record (create, clear, free,
// the shutdown pass), prefix replacements, driver tables and the name tables.
#include "connector/connector.h"

#include <climits>
#include <cstring>

#include "connector/acl.h"
#include "connector/ccmerge.h"
#include "connector/ccplugin.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorinit.h"
#include "connector/proxy.h"
#include "message/merge.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "plugin/plugin.h"
#include "routing/flood.h"
#include "routing/throttle.h"
#include "runtime/charmap.h"
#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/regexp.h"
#include "runtime/ssl.h"
#include "runtime/tree.h"
#include "runtime/url.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "store/accessuser.h"
#include "store/numbermap.h"

// Keeps every registered connector in an array that owns the records and in a tree that finds them
// by name, and builds and takes apart those records. connector_create prepares a record and
// connector_add registers it; both containers are then read under one registry lock. Tearing down
// happens in stages: connector_clear empties the settings for a refresh, connectors_clear releases
// run-time data at shutdown, and connector_free does what is left and frees the record. Instances
// move from the borrowed slots in children to deathrow, which destroys them.
pbuf_t *connectors = nullptr;
tree_t *connector_tree = nullptr;

// ---- Name tables ----------------------------------------------------------------------

const char *connector_gettypestr(int type)
{
    switch (type) {
    case CONNECTOR_TYPE_IN:
        return "IN";
    case CONNECTOR_TYPE_OUT:
        return "OUT";
    default:
        return "UNK";
    }
}

// Indexed by protocol_t; the last slot has no name.
static const char *const protocol_names[22] = {
    "NONE", "MGP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "EBE", "cdr", "FAX", "MM1", "EAIF", "MM7", "PAP", "CMG", "DLL", "ROUTE", "",
};

const char *connector_getprotocolstr(int protocol)
{
    // The bound comes from the table itself. With its 22 slots, 0 to 21 are looked up, while -1
    // and 22 give an empty text, so callers can print the result without a check.
    if (protocol < 0 || protocol >= (int)(sizeof(protocol_names) / sizeof(protocol_names[0])))
        return "";
    return protocol_names[protocol];
}

// Indexed by thread state; 0 and 5 to 7 are not states an instance reports.
static const char *const state_names[9] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "",
                                           "BOUND"};

const char *connector_getstatestr(int state)
{
    // State 8 is the last slot, so 9 and above give an empty text just like the unnamed slots in
    // between.
    if (state < 0 || state >= (int)(sizeof(state_names) / sizeof(state_names[0])))
        return "";
    return state_names[state];
}

static const char *const event_names[16] = {
    "CONNECT", "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",   "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE",
};

const char *connector_geteventstr(int event)
{
    // The position of a name is the number of its event in connector_event_t, so a new event needs
    // its name at the same index.
    if (event < 0 || event >= (int)(sizeof(event_names) / sizeof(event_names[0])))
        return "";
    return event_names[event];
}

// ---- Registry -------------------------------------------------------------------------

static void connector_free_void(void *connector) { connector_free((connector_t *)connector); }

// Guards the growth of connectors and connector_tree: the main thread adds connectors on a
// reading while other threads look names up and walk the array.
static mutex_t *registry_lock(void)
{
    // A local static is initialised once even when several threads arrive together, so the lock
    // exists for the first caller whichever thread that is.
    static mutex_t *lock = mutex_create();
    return lock;
}

int connector_count(void)
{
    mutex_lock(registry_lock());
    int n = pbuf_size(connectors);
    mutex_unlock(registry_lock());
    return n;
}

connector_t *connector_getat(int i)
{
    // The lock covers the read of the array, which an append may be enlarging. The record itself
    // is used after the unlock, which relies on connectors staying registered.
    mutex_lock(registry_lock());
    connector_t *connector = (connector_t *)pbuf_getat(connectors, i);
    mutex_unlock(registry_lock());
    return connector;
}

void connector_add(connector_t *connector)
{
    if (connector == nullptr)
        return;
    mutex_lock(registry_lock());
    // The set-up makes both at start; tests and tools may register without it.
    if (connectors == nullptr)
        connectors = pbuf_create(16, 16, connector_free_void);
    if (connector_tree == nullptr)
        connector_tree = tree_create(TREE_NOFREE);
    // From here the array owns the record, while the tree created with TREE_NOFREE only refers to
    // it. Both are filled under the same lock, so no reader finds the connector in one and misses
    // it in the other.
    pbuf_append(connectors, connector);
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, connector->name != nullptr ? connector->name : "");
    tree_setvalue(connector_tree, &key, connector);
    mutex_unlock(registry_lock());
    vbuf_freeptr(&key);
}

static int connector_isremoved(connector_t *connector)
{
    // Taking flaglock makes the check wait for a thread that is changing the flag words.
    mutex_lock(connector->flaglock);
    int flags2 = connector->flags2;
    mutex_unlock(connector->flaglock);
    return (flags2 & CONNECTOR_FLAG2_REMOVED) != 0;
}

connector_t *connector_getbyname2(const char *name, int find_gone)
{
    if (name == nullptr)
        return nullptr;
    // Names from configuration values and protocol fields may carry trailing blanks.
    size_t len = strlen(name);
    // Only the end is trimmed: "abc" followed by a blank and a tab shrinks from length 5 to 3,
    // while leading blanks stay part of the name. A name of blanks alone ends at 0 and finds
    // nothing.
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t'))
        len--;
    if (len == 0)
        return nullptr;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append2(&key, name, (int)len);
    mutex_lock(registry_lock());
    // The tree is missing before the first registration and after the shutdown pass; a lookup then
    // simply finds nothing.
    connector_t *connector =
        connector_tree != nullptr ? (connector_t *)tree_getvalue(connector_tree, &key) : nullptr;
    mutex_unlock(registry_lock());
    vbuf_freeptr(&key);
    // Checked after the registry lock is released, so flaglock is not taken inside it here. A
    // removed connector is still in the tree, which is what lets find_gone return it.
    if (connector != nullptr && !find_gone && connector_isremoved(connector))
        return nullptr;
    return connector;
}

connector_t *connector_getbyname(const char *name) { return connector_getbyname2(name, 0); }

const char *connector_name(const connector_t *connector)
{
    return connector != nullptr ? connector->name : nullptr;
}

int connector_order_by_name(const void *a, const void *b)
{
    // The arguments are addresses of array elements, which are pointers themselves, hence the
    // double step. A NULL element or name compares as an empty text and so sorts first.
    const connector_t *ca = *(const connector_t *const *)a;
    const connector_t *cb = *(const connector_t *const *)b;
    const char *na = ca != nullptr && ca->name != nullptr ? ca->name : "";
    const char *nb = cb != nullptr && cb->name != nullptr ? cb->name : "";
    return strcmp(na, nb);
}

void connector_foreach(connector_foreach_func_t func, void *arg)
{
    // The count is read anew on each round, so connectors added during the walk are visited too.
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr || connector_isremoved(connector))
            continue;
        // Held while func runs, so the slots cannot change under the loop. A slow func keeps other
        // threads from this connector's instances for as long as it takes.
        mutex_lock(connector->childlock);
        for (int j = 0; j < pbuf_size(connector->children); j++) {
            connectorchild_t *cc = (connectorchild_t *)pbuf_getat(connector->children, j);
            // Slots can be empty, because an instance keeps its number as its index.
            if (cc != nullptr)
                func(cc, arg);
        }
        mutex_unlock(connector->childlock);
    }
}

// ---- Life of a connector --------------------------------------------------------------

static void connectorchild_destroy_void(void *cc) { connectorchild_destroy((connectorchild_t *)cc); }

static void merge_in_info_free_void(void *info) { merge_in_info_free((merge_in_info_t *)info); }

static void qe_mergeinfo_free_void(void *info) { qe_mergeinfo_free((qe_mergeinfo_t *)info); }

static void queue_qe_free(void *qe) { qe_free0((QE *)qe); }

connector_t *connector_create(const char *name)
{
    // The record starts zeroed, so the members not set below begin as 0 or NULL.
    connector_t *connector = (connector_t *)kax_calloc(1, sizeof(connector_t));
    connector->conntype = 1;
    connector->loglevel = log_get_connector_level();
    connector->name = xstrdup(name != nullptr ? name : "");
    // The members whose unset value is not 0 start unset.
    connector->default_vp = INT_MIN;
    connector->force_vp = INT_MIN;
    connector->force_charcode = INT_MIN;

    // The queue frees the entries still in it when it is destroyed.
    connector->queue = list_create(LISTTYPE_AVL_KELTO, queuecompare, queue_qe_free);

    connector->childlock = mutex_create();
    connector->flaglock = mutex_create();
    connector->lock = mutex_create();
    connector->mergelock = mutex_create();
    connector->queuelock = mutex_create();
    connector->queuesizelock = mutex_create();
    connector->registerlock = mutex_create();
    connector->reroutelock = mutex_create();
    connector->retry_offset_lock = mutex_create();
    connector->expire_at_lock = mutex_create();
    connector->merge_in_lock = mutex_create();
    connector->sessions_lock = mutex_create();
    connector->log_lock = mutex_create();

    // Ownership is split on purpose: children only borrows the instances, and deathrow destroys
    // them. An instance present in both is therefore destroyed once.
    connector->children = pbuf_create(4, 4, PBUF_NOFREE);
    connector->deathrow = pbuf_create(4, 4, connectorchild_destroy_void);
    connector->merge_in_entries = pbuf_create(10, 10, merge_in_info_free_void);

    connector->protodriver = protodriver_create();
    connector->qstats = qstats_create();
    // The tree of parts frees its merge records, whereas the tree of queues made next does not
    // free its values.
    connector->parts = tree_create(qe_mergeinfo_free_void);
    connector->queues = tree_create(TREE_NOFREE);
    connector->sessions = tcmapnew();
    connector->rotate_params = (rotate_params_t *)kax_calloc(1, sizeof(rotate_params_t));

    mgp_oh_init(&connector->oh_default, 8);
    mgp_oh_init(&connector->oh_forced, 8);
    connector_settings_init(connector);
    // Made after the locks, containers and settings, because it is created from this connector. It
    // is not placed in children, so walks over the instances do not meet it.
    connector->dummychild = connectorchild_create(connector, -1);
    oauth_token_info_init(&connector->oauth_token_info);
    connector->fd.nfd = 0;
    connector->fd.fds = nullptr;

    xlog(XLOG_DEBUG2, "%s: %s queue at %p\n", "connector_create", connector->name,
         (void *)connector->queue);
    return connector;
}

static void list_destroy_ptr(list_t **p)
{
    // Resetting the pointer lets the clearing functions run more than once on the same record
    // without destroying a list twice.
    list_destroy(*p);
    *p = nullptr;
}

static void mutex_destroy_ptr(mutex_t **p)
{
    mutex_destroy(*p);
    *p = nullptr;
}

// Works in two halves. The first drops what a configuration reading filled in and leaves name,
// queue, locks and instances alone, so a refresh can go on using the record. The second, with
// everything set, removes those basics as well and leaves a record fit only for connector_free to
// finish.
void connector_clear(connector_t *connector, int everything)
{
    if (connector == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: %s enter\n", "connector_clear", connector->name);
    // Pointers are reset as they are freed, so a setting absent from the next reading is unset
    // instead of keeping its old value.
    pbuf_free_ptr(&connector->aah);
    list_destroy_ptr(&connector->retryscheme);
    pbuf_free_ptr(&connector->localdomains);
    pbuf_free_ptr(&connector->localips);
    pbuf_free_ptr(&connector->trusted_proxies);
    free_char_ptr(&connector->address);
    free_char_ptr(&connector->addressrange);
    free_char_ptr(&connector->authpassword);
    free_char_ptr(&connector->authusername);
    pbuf_free_ptr(&connector->cdrfields);
    free_char_ptr(&connector->gsmstore);
    free_char_ptr(&connector->urlhost);
    free_char_ptr(&connector->url);
    free_char_ptr(&connector->vasid);
    free_char_ptr(&connector->vaspid);
    free_char_ptr(&connector->initstring);
    free_char_ptr(&connector->masqkey);
    free_char_ptr(&connector->mimeboundary);
    free_char_ptr(&connector->modem);
    free_char_ptr(&connector->note);
    free_char_ptr(&connector->parsemessage);
    vbuf_destroy_ptr(&connector->prompt);
    free_char_ptr(&connector->quotedsubject);
    free_char_ptr(&connector->separator);
    free_char_ptr(&connector->failover);
    free_char_ptr(&connector->failover_all);
    // The pools belong to the pool registry; the connector only points at them.
    connector->satpool_create = nullptr;
    connector->satpool_create_in = nullptr;
    pbuf_free_ptr(&connector->satpool_lookup);
    pbuf_free_ptr(&connector->satpool_lookup_in);
    free_char_ptr(&connector->subaddress);
    free_char_ptr(&connector->waitfor);
    free_char_ptr(&connector->tz);
    free_char_ptr(&connector->dynamic_dlr_route);
    // Two layers, two sides and two variants make eight address buffers.
    for (auto &layer : connector->addressinfo)
        for (auto &side : layer)
            for (auto &variant : side)
                vbuf_destroy_ptr(&variant.address);
    mgp_oh_clear(&connector->oh_default);
    mgp_oh_clear(&connector->oh_forced);
    // The protocol still has to be the one the record was running with, so a refresh must clear
    // before it writes a new protocol.
    if (connector->protocol == PROTOCOL_UCP)
        ucp_cleanup_connector(connector);
    else if (connector->protocol == PROTOCOL_SMPP)
        smpp_cleanup_connector(connector);
    free_char_ptr(&connector->interfaceversion_str);
    free_char_ptr(&connector->messageid_prefix);
    if (connector->perlinfo != nullptr) {
        xlog(XLOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n", "connector_clear",
             connector->name, (void *)connector->perlinfo);
        http_pluginconfig_free(connector->perlinfo);
        connector->perlinfo = nullptr;
    }
    dll_close(connector->dllhandle);
    connector->dllhandle = nullptr;
    map_free((map_t *)connector->errorcode_map);
    connector->errorcode_map = nullptr;
    sslinfo_free(connector->sslinfo);
    connector->sslinfo = nullptr;
    vbuf_destroy_ptr(&connector->default_protocolid);
    vbuf_destroy_ptr(&connector->force_protocolid);
    vbuf_destroy_ptr(&connector->route);
    free_char_ptr(&connector->dlr_failover);
    free_char_ptr(&connector->dbprofile_name);
    // These two go back to their defaults, not to 0, so that a value from the previous reading
    // does not survive one that leaves them out.
    connector->dcs_for_latin1 = 3;
    connector->dcs_for_ia5 = 1;
    pbuf_free_ptr(&connector->notifiers);
    if (!everything)
        return;

    // This is a private copy of the filled slots, freed below without touching the instances. They
    // must still exist here, which is why connector_free destroys deathrow only after this call.
    pbuf_t *children = connector_get_children(connector);
    if (pbuf_size(children) > 0) {
        xlog(XLOG_DEBUG2, "%s: %s clear plugin_info for %d children\n", "connector_clear",
             connector->name, pbuf_size(children));
        for (int i = 0; i < pbuf_size(children); i++)
            http_plugin_info_free((connectorchild_t *)pbuf_getat(children, i));
    }
    pbuf_free(children);
    accessuserholder_free(connector->auh);
    connector->auh = nullptr;
    connector_settings_destroy(connector);
    // Kept until the full clear because log lines and the registry refer to the connector by its
    // name.
    free_char_ptr(&connector->name);
    qstats_free(connector->qstats);
    connector->qstats = nullptr;
    mutex_destroy_ptr(&connector->lock);
    mutex_destroy_ptr(&connector->flaglock);
    mutex_destroy_ptr(&connector->log_lock);
    mutex_destroy_ptr(&connector->registerlock);
    mutex_destroy_ptr(&connector->mergelock);
    // Destroys the messages still queued in memory together with the list, so nothing may add to
    // the queue or fetch from it any more.
    list_destroy_ptr(&connector->queue);
    mutex_destroy_ptr(&connector->queuelock);
    mutex_destroy_ptr(&connector->queuesizelock);
    mutex_destroy_ptr(&connector->reroutelock);
    mutex_destroy_ptr(&connector->retry_offset_lock);
    mutex_destroy_ptr(&connector->expire_at_lock);
    tree_free_ptr(&connector->queues);
    pbuf_free_ptr(&connector->urlhandlers);
    // The first half only emptied the two option layers for refilling; this ends their use.
    mgp_oh_destroy(&connector->oh_default);
    mgp_oh_destroy(&connector->oh_forced);
    url_free_ptr(&connector->full_url);
    mutex_destroy_ptr(&connector->merge_in_lock);
    pbuf_free_ptr(&connector->merge_in_entries);
}

// Hands every instance to deathrow once; the slots keep pointing at them so that proxy
// partners can still find each other while the instances are destroyed.
static void connector_children_to_deathrow(connector_t *connector)
{
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        void *cc = pbuf_getat(connector->children, i);
        // Both the shutdown pass and connector_free come through here. Without the search an
        // instance would enter deathrow twice and be destroyed twice.
        if (cc != nullptr && pbuf_find(connector->deathrow, pbuf_cmp_pointer, cc) == nullptr)
            pbuf_append(connector->deathrow, cc);
    }
}

// The run-time data that the shutdown pass releases.
static void connector_clear_runtime(connector_t *connector)
{
    // A connector that went through the shutdown pass gets here again from connector_free. The
    // pointers are reset for that reason, and the second destroy of the dummy instance gets NULL,
    // which is ignored.
    connectorchild_destroy(connector->dummychild);
    connector->dummychild = nullptr;
    list_destroy_ptr(&connector->unrouted);
    tree_free_ptr(&connector->parts);
    fdinfo_clear(&connector->fd);
    mgp_oh_clear(&connector->oh_forced);
    mgp_oh_clear(&connector->oh_default);
    sslinfo_free(connector->sslinfo);
    connector->sslinfo = nullptr;
}

// Does not take the connector out of the array or the tree, so a registered one must not be freed
// directly while others can still look it up. The array calls this for its own elements when it is
// freed.
void connector_free(connector_t *connector)
{
    if (connector == nullptr)
        return;
    // A connector freed without the shutdown pass (a failed set-up, a test) still holds its
    // instances and run-time data.
    connector_children_to_deathrow(connector);
    connector_clear_runtime(connector);
    // Comes before connector_clear, which closes the driver library and frees the name.
    connector_unload_plugins(connector);
    connector_clear(connector, 1);
    protodriver_free(connector->protodriver);
    connector->protodriver = nullptr;
    // The sessions map is not touched by connector_clear, so it is released separately here.
    connector_sessions_free(connector);
    kax_free(connector->rotate_params);
    connector->rotate_params = nullptr;
    // The instances go before childlock and children: destroying one looks its proxy
    // partners up in their connectors' slots.
    pbuf_free_ptr(&connector->deathrow);
    mutex_destroy_ptr(&connector->childlock);
    pbuf_free_ptr(&connector->children);
    oauth_token_info_destroy(&connector->oauth_token_info);
    kax_free(connector);
}

void connector_free_ptr(connector_t **p)
{
    if (p == nullptr)
        return;
    // Resets only the pointer passed in; other copies of it are left dangling.
    connector_free(*p);
    *p = nullptr;
}

void connectors_clear(void)
{
    // Unlike connector_foreach this does not skip removed connectors, since they hold instances
    // and run-time data as well.
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr)
            continue;
        // The instances are only handed over here and stay alive; connector_free destroys them.
        // Partners on other connectors can thus still be reached during the pass.
        connector_children_to_deathrow(connector);
        xlog(XLOG_DEBUG2, "%s: %s at %p with children at %p and %d on deathrow at %p\n",
             "connectors_clear", connector->name, (void *)connector, (void *)connector->children,
             pbuf_size(connector->deathrow), (void *)connector->deathrow);
        connector_clear_runtime(connector);
    }
    // Drops the index alone: the records remain in connectors, but lookups by name no longer find
    // them.
    tree_free_ptr(&connector_tree);
    connector_concat_refno_clear();
}

// ---- Prefix replacements, proxies and driver tables -----------------------------------

void replace_destroy(replace_t *replacement)
{
    if (replacement == nullptr)
        return;
    kax_free(replacement->old_prefix);
    kax_free(replacement->new_prefix);
    kax_free(replacement);
}

void connector_clear_replacements(list_t *list)
{
    void *item;
    // Each item leaves the list before it is freed, so the list never holds a freed pointer. It
    // ends up empty but still exists and can be filled again.
    while ((item = list_extractfirst(list)) != nullptr)
        replace_destroy((replace_t *)item);
}

protodriver_t *protodriver_create(void)
{
    // Zeroed, so that every function pointer is NULL and every funcexists mark is 0 until a driver
    // library fills them in.
    return (protodriver_t *)kax_calloc(1, sizeof(protodriver_t));
}

void protodriver_free(protodriver_t *driver) { kax_free(driver); }

void connector_verifyall(void)
{
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        // Removed connectors stay in the array, so they have to be skipped here by their flag.
        if (connector == nullptr ||
            (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            continue;
        accessuser_verify(connector->auh);
    }
}
