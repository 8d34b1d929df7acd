// Filter plug-ins run by an external plug-in server: one server per pool slot, every call
// an EEI_CMD_CALL exchange whose reply sets the response, the message options and the
// report. The encoders of connector, connector-list, group and database-profile
// information here serve the library drivers and URL handlers too.
#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "plugin/eei.h"
#include "plugin/plugineei.h"
#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "routing/connectorgroup.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "smsc/gsmtpdu.h"
#include "store/db.h"

// ---- Encoders shared by every EEI request -----------------------------------------------

static void append_text(pbuf_t **list, const char *key, const char *text)
{
    // Absent and empty text are both left out, so the receiver sees a missing key and not an empty
    // value.
    if (text != nullptr && text[0] != 0)
        eei_append_string(list, key, -1, text, (int)strlen(text));
}

static void append_vbuf(pbuf_t **list, const char *key, const vbuf_t *v)
{
    if (vbuf_length(v) > 0)
        eei_append_string(list, key, -1, vbuf_notnull(v), vbuf_length(v));
}

// Gives a new map, or NULL when the name is NULL, empty or not configured; callers must handle
// NULL, as plugin_eei_encode_cc does by adding no pair. Empty fields of the profile are left out
// of the map by append_text.
eei_named_value_t *plugin_eei_encode_dbprofile(const char *name)
{
    if (name == nullptr || name[0] == 0)
        return nullptr;
    dbprofile_t *p = db_findprofile(name);
    if (p == nullptr)
        return nullptr;
    eei_named_value_t *map = eei_named_value_create_map("dbprofile", -1);
    // The fields are copied under the profile's lock, so the map cannot mix values from before and
    // after a change made under that lock.
    mutex_lock(p->lock);
    append_text(&map->values, "dbname", p->dbname);
    append_text(&map->values, "host", p->host);
    append_text(&map->values, "port", p->port);
    append_text(&map->values, "username", p->username);
    append_text(&map->values, "socket", p->socket);
    mutex_unlock(p->lock);
    return map;
}

// Appends the instance's identity and its connector's settings to the list; nothing is added for a
// NULL instance or one without a connector. The password goes in only with binds_with, which
// plugin_make_call_eei passes as false for filter calls.
void plugin_eei_encode_cc(connectorchild_t *cc, pbuf_t **list, bool binds_with)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    connector_t *c = cc->connector;
    append_text(list, "name", c->name);
    eei_append_int(list, "instance", -1, cc->instance);
    // Only the read happens under log_lock; encoding follows once it is released. The flag word
    // below is handled the same way, so this function never holds two of these locks at once.
    mutex_lock(c->log_lock);
    int loglevel = c->loglevel;
    mutex_unlock(c->log_lock);
    eei_append_int(list, "loglevel", -1, loglevel);
    if (cc->info != nullptr)
        append_vbuf(list, "username", &cc->info->username);
    if (binds_with) {
        int len = 0;
        const char *password = connector_option_get2(c, MGP_KEY_PASSWORD, &len);
        if (password != nullptr && len > 0)
            eei_append_string(list, "password", -1, password, len);
    }
    mutex_lock(c->flaglock);
    // The comparison turns the flag bit into a plain 0 or 1, whatever the bit's position.
    int forceclose = (c->flags & CONNECTOR_FLAG_FORCECLOSE) != 0;
    mutex_unlock(c->flaglock);
    eei_append_int(list, "forceclose", -1, forceclose);
    append_text(list, "note", c->note);
    eei_named_value_t *db = plugin_eei_encode_dbprofile(c->dbprofile_name);
    if (db != nullptr)
        eei_append_pair(list, db);
}

// Whether name is one of the comma- or blank-separated names (all when names is NULL).
static bool name_listed(const char *names, const char *name)
{
    // NULL selects every connector, but an empty string selects none: the loop below then never
    // runs and the function ends with false.
    if (names == nullptr)
        return true;
    size_t n = strlen(name);
    for (const char *p = names; *p != 0;) {
        // Any run of commas and blanks counts as one separator, so "a, b" yields "a" and "b".
        // After a trailing separator the token has length 0, which the n > 0 test below keeps from
        // matching an empty name.
        while (*p == ',' || isspace((unsigned char)*p))
            p++;
        const char *start = p;
        while (*p != 0 && *p != ',' && !isspace((unsigned char)*p))
            p++;
        // The lengths are compared first, so a listed "gw10" does not match the name "gw1" (4
        // against 3 characters) although the first three characters agree.
        if ((size_t)(p - start) == n && n > 0 && strncmp(start, name, n) == 0)
            return true;
    }
    return false;
}

// Builds one map, keyed by the connector's name, with its type, state, load and limits. Each group
// of counters is read under its own lock, so the map is a near-simultaneous picture and not an
// atomic one.
static eei_named_value_t *encode_connector(connector_t *c, time_t now)
{
    eei_named_value_t *map = eei_named_value_create_map(c->name, -1);
    pbuf_t **l = &map->values;
    eei_append_int(l, "type", -1, c->type);
    append_text(l, "type_name", connector_gettypestr(c->type));
    eei_append_int(l, "protocol", -1, c->protocol);
    append_text(l, "protocol_name", connector_getprotocolstr(c->protocol));
    mutex_lock(c->registerlock);
    // Both counters are taken in one hold of registerlock, so they fit each other.
    int inuse = c->inuse, maxinuse = c->maxinuse;
    mutex_unlock(c->registerlock);
    eei_append_int(l, "instances", -1, c->instances);
    eei_append_int(l, "inuse", -1, inuse);
    eei_append_int(l, "maxinuse", -1, maxinuse);
    int state = connector_getstate(c);
    eei_append_int(l, "state", -1, state);
    append_text(l, "state_name", connector_getstatestr(state));
    mutex_lock(c->queuesizelock);
    int queuesize = c->queue_size;
    mutex_unlock(c->queuesizelock);
    eei_append_int(l, "queuesize", -1, queuesize);
    // A connector without statistics simply lacks the three averages; they are not sent as zero.
    if (c->qstats != nullptr) {
        eei_append_pair(l, eei_named_value_create_decimal("qstat1", qstats_calc_average(c->qstats, DURATION_1MIN, now)));
        eei_append_pair(l, eei_named_value_create_decimal("qstat5", qstats_calc_average(c->qstats, DURATION_5MIN, now)));
        eei_append_pair(l,
                        eei_named_value_create_decimal("qstat15", qstats_calc_average(c->qstats, DURATION_15MIN, now)));
    }
    // A negative limit is left out, while 0 is sent as a real value. The soft limit below follows
    // the same rule.
    if (c->maxqueuesize >= 0)
        eei_append_int(l, "maxqueuesize", -1, c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0)
        eei_append_int(l, "maxqueuesize_soft", -1, c->maxqueuesize_soft);
    append_text(l, "note", c->note);
    return map;
}

void plugin_eei_encode_connectors(const char *names, pbuf_t **list)
{
    time_t now = time(nullptr);
    for (int i = 0, n = connector_count(); i < n; i++) {
        connector_t *c = connector_getat(i);
        // Connectors with no instances are skipped even when they are named in the list.
        if (c == nullptr || c->name == nullptr || c->instances <= 0 || !name_listed(names, c->name))
            continue;
        eei_append_pair(list, encode_connector(c, now));
    }
}

// Callback of connectorgroup_foreach; arg is the address of the list to extend. A group with NULL
// or unusable members is still appended, just with fewer or no entries, so the receiver learns
// that the group exists.
static void group_encode(vbuf_t *name, pbuf_t *members, void *arg)
{
    auto *list = static_cast<pbuf_t **>(arg);
    eei_named_value_t *group = eei_named_value_create_map(vbuf_notnull(name), vbuf_length(name));
    for (int i = 0; members != nullptr && i < pbuf_size(members); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
        if (item == nullptr || item->connector == nullptr || item->connector->name == nullptr)
            continue;
        eei_named_value_t *m = eei_named_value_create_map(item->connector->name, -1);
        eei_append_int(&m->values, "weight", -1, item->weight);
        eei_append_pair(&group->values, m);
    }
    eei_append_pair(list, group);
}

void plugin_eei_encode_groups(pbuf_t **list) { connectorgroup_foreach(group_encode, list); }

// Sends the report's addresses, status and optional parameters. The reply is not symmetrical:
// apply_reply takes back only mcc, mnc, msc, imsi and status.
void plugin_eei_encode_dlrinfo(dlrinfo_t *d, pbuf_t **list)
{
    append_vbuf(list, "service_type", &d->service_type);
    append_vbuf(list, "sourceaddr", &d->sourceaddr);
    append_vbuf(list, "destaddr", &d->destaddr);
    eei_append_int(list, "status", -1, (int)d->status);
    if (d->oh == nullptr)
        return;
    for (int i = 0; i < mgp_oh_noptions(d->oh); i++) {
        auto *o = mgp_oh_at(d->oh, i);
        // Deleted options can still sit in the list, so they are filtered here together with keys
        // that are not positive.
        if (o == nullptr || o->key <= 0 || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        const char *text = mgp_option_get2(o, &len);
        if (text == nullptr || len <= 0)
            continue;
        char name[32];
        // The parameter's number in hexadecimal serves as its name: key 5136 becomes "0x1410". A
        // 32-bit key needs at most 11 bytes with the terminator, well within the buffer.
        snprintf(name, sizeof(name), "0x%x", o->key);
        eei_append_string(list, name, -1, text, len);
    }
}

// The connector list and the group list, each at most once a second per state.
void plugin_eei_add_connectors(plugin_eei_threadlocal_t *state, const char *names, eei_data_t *msg, bool groups)
{
    // The stamps belong to the slot's state, so each slot sends its own server the lists. With
    // three calls in the same second, the first carries the connectors and the other two leave
    // that part of the message out.
    time_t now = get_timing_secs(nullptr);
    state->now = now;
    if (now != state->connectors_sent_at) {
        state->connectors_sent_at = now;
        plugin_eei_encode_connectors(names, &msg->connectors);
    }
    // Groups have a stamp of their own, so a call made with groups false does not use up the group
    // list's turn for that second.
    if (groups && now != state->groups_sent_at) {
        state->groups_sent_at = now;
        plugin_eei_encode_groups(&msg->groups);
    }
}

// ---- Reply values ---------------------------------------------------------------------

void plugin_eei_value_text(const eei_named_value_t *v, vbuf_t *out)
{
    // The old content is released first, so out must already be an initialised buffer. A NULL
    // value, or one that is neither string nor integer, leaves it empty.
    vbuf_freeptr(out);
    vbuf_init0(out);
    if (v == nullptr)
        return;
    if (v->valuetype == EEI_TYPE_STRING) {
        vbuf_appendbuf(out, &v->strvalue);
    } else if (v->valuetype == EEI_TYPE_INT64) {
        char num[32];
        // Integers become decimal text, so a server may send 262 or "262" and the caller gets the
        // same three characters.
        snprintf(num, sizeof(num), "%ld", (long)v->int64value);
        vbuf_append(out, num);
    }
}

// Turns a reply value into a status number. An integer is taken as it stands, even a negative one;
// a string is looked up by mgp_getstatus, and an unknown name, a NULL or another type gives 0.
int plugin_eei_value_status(const eei_named_value_t *v)
{
    if (v == nullptr)
        return 0;
    if (v->valuetype == EEI_TYPE_INT64)
        return (int)v->int64value;
    if (v->valuetype == EEI_TYPE_STRING) {
        // The copy supplies the terminating zero that the lookup needs, since the buffer carries
        // its own length.
        std::string s(vbuf_notnull(&v->strvalue), (size_t)vbuf_length(&v->strvalue));
        int status = mgp_getstatus(s.c_str());
        return status > 0 ? status : 0;
    }
    return 0;
}

// Adds one reply value to the message under a key that plugin_eei_store_qe_value has already
// resolved and checked. Value types without a case here are dropped silently.
static void store_option(QE *qe, int key, const char *keyword, const eei_named_value_t *v)
{
    switch (v->valuetype) {
    case EEI_TYPE_INT64:
        qe_option_addint64(qe, key, v->int64value);
        xlog(XLOG_DEBUG2, "%s: qe `%s' gets back option %d/%s with int value %ld\n", __func__, qe_id_s(qe), key,
             keyword, (long)v->int64value);
        break;
    case EEI_TYPE_ARRAY:
        // The elements are stored by recursion under the array's own key, so an array of three
        // strings makes three separate adds for that option. The elements' own keys are not looked
        // at.
        for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++) {
            auto *e = static_cast<eei_named_value_t *>(pbuf_getat(v->values, i));
            if (e != nullptr)
                store_option(qe, key, keyword, e);
        }
        break;
    case EEI_TYPE_STRING: {
        const char *s = vbuf_notnull(&v->strvalue);
        int len = vbuf_length(&v->strvalue);
        // Keys up to MGP_KEY_MAX are stored as ordinary options; higher ones go through the call
        // for custom options.
        if (key <= MGP_KEY_MAX)
            qe_option_add2(qe, key, s, len);
        else
            qe_option_add_int_custom(qe, key, s, len);
        xlog(XLOG_DEBUG2, "%s: qe `%s' gets back option %d/%s with string value `%s' (length %d)\n", __func__,
             qe_id_s(qe), key, keyword, s, len);
        break;
    }
    default:
        break;
    }
}

void plugin_eei_store_qe_value(QE *qe, const eei_named_value_t *v)
{
    std::string keyword(vbuf_notnull(&v->key), (size_t)vbuf_length(&v->key));
    // The keyword is put in upper case before the lookup, so a server may answer with "text" or
    // "TEXT" alike.
    for (char &c : keyword)
        c = (char)toupper((unsigned char)c);
    int key = mgp_getkey(keyword.c_str());
    // An unknown keyword is skipped without a log line, and the rest of the reply is still
    // applied.
    if (key <= 0)
        return;
    // Keeps a plug-in from setting built-in options that users may not set. The test applies only
    // up to MGP_KEY_MAX; a higher key goes straight to store_option.
    if (key <= MGP_KEY_MAX && !mgp_is_user_settable(mgp_getkwhfromkey(key)))
        return;
    store_option(qe, key, keyword.c_str(), v);
}

// Copies a successful reply into the response, and changes the request's report and message in
// place. Parts the server left empty do not overwrite what is already there.
static void apply_reply(pluginrequest_t *request, pluginresponse_t *response, eei_data_t *reply)
{
    response->result = reply->result;
    response->errorcode = reply->error_code;
    if (vbuf_length(&reply->error_message) > 0) {
        // The earlier string is owned by the response and must be freed before the pointer is
        // replaced; the route below works the same way.
        kax_free(response->errormessage);
        response->errormessage = xstrdup(vbuf_notnull(&reply->error_message));
    }
    if (vbuf_length(&reply->route) > 0) {
        kax_free(response->route);
        response->route = xstrdup(vbuf_notnull(&reply->route));
    }
    // Unlike the error text and the route, this is appended to whatever the response already
    // holds.
    if (vbuf_length(&reply->route_data) > 0)
        vbuf_appendbuf(&response->route_data, &reply->route_data);
    if (dlrinfo_t *d = request->dlrinfo) {
        for (int i = 0; reply->dlrinfo != nullptr && i < pbuf_size(reply->dlrinfo); i++) {
            auto *v = static_cast<eei_named_value_t *>(pbuf_getat(reply->dlrinfo, i));
            if (v == nullptr)
                continue;
            // Chooses the report field by the pair's key; a key outside these four leaves slot
            // NULL and is then tried as "status", or else ignored.
            vbuf_t *slot = vbuf_strcmp(&v->key, "mcc") == 0    ? &d->mcc
                           : vbuf_strcmp(&v->key, "mnc") == 0  ? &d->mnc
                           : vbuf_strcmp(&v->key, "msc") == 0  ? &d->msc
                           : vbuf_strcmp(&v->key, "imsi") == 0 ? &d->imsi
                                                               : nullptr;
            if (slot != nullptr) {
                plugin_eei_value_text(v, slot);
                // Removes zero bytes that a server counted into the text: "262" sent with its
                // terminator has length 4 and is cut to 3.
                while (vbuf_length(slot) > 0 && vbuf_notnull(slot)[vbuf_length(slot) - 1] == 0)
                    vbuf_chop(slot, 1);
            } else if (vbuf_strcmp(&v->key, "status") == 0) {
                d->status = (mgp_status_t)plugin_eei_value_status(v);
            }
        }
    }
    // A missing or empty list means the message stays as it is. A list with entries is the
    // complete new set: if the message had options A and B that are not system ones and the server
    // returns only A, B is gone.
    if (request->qe != nullptr && reply->qe_server != nullptr && pbuf_size(reply->qe_server) > 0) {
        // This must come before the loop, which would otherwise add the returned options to the
        // old ones, or lose them if it came after.
        qe_delete_nonsystem(request->qe);
        for (int i = 0; i < pbuf_size(reply->qe_server); i++) {
            auto *v = static_cast<eei_named_value_t *>(pbuf_getat(reply->qe_server, i));
            if (v != nullptr)
                plugin_eei_store_qe_value(request->qe, v);
        }
    }
}

// ---- Slots ------------------------------------------------------------------------------

void plugin_eei_apply_mask(http_pluginconfig_t *plugin, uint64_t mask)
{
    // Bit n of the mask stands for function n, so 0x202 marks functions 1 and 9 as present and the
    // others as absent. Bit 0 is not used, and bits from DLL_FUNCNO_LAST up are ignored.
    mutex_lock(plugin->lock);
    for (int n = 1; n < DLL_FUNCNO_LAST; n++)
        plugin->functions[n] = (mask >> n) & 1 ? 1 : 0;
    mutex_unlock(plugin->lock);
    // Logging waits until the lock is released and works from the mask, not from the shared table.
    for (int n = 1; n < DLL_FUNCNO_LAST; n++)
        if ((mask >> n) & 1)
            xlog(XLOG_DEBUG2, "%s: it has function %d: `%s'\n", __func__, n, plugin_function_name(n));
}

// Whether the client's server has exited, without reaping it (the client reaps and logs).
static bool server_exited(eei_client_t *client)
{
    if (client->pid <= 0)
        return true;
    siginfo_t info;
    // With WNOHANG a child that is still running also gives a return of 0. The zeroed si_pid then
    // tells it apart from one that has exited, whose pid is filled in.
    memset(&info, 0, sizeof(info));
    // A failure, such as the pid no longer being a child of this process, counts as an exit.
    if (waitid(P_PID, (id_t)client->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == client->pid;
}

// Makes sure the slot has a live server that has been through setup, replacing one that has
// exited. Gives 0 when it is ready, or else the code of eei_start. Call it before each exchange
// that needs the server.
int plugin_eei_ensure_server(plugin_eei_threadlocal_t *state, int cmd)
{
    eei_client_t *client = state->client;
    // A live process is not enough: setup_pid must match too, which shows that setup has run for
    // this very process and not for a predecessor.
    if (client->pid > 0 && client->pid == state->setup_pid && !server_exited(client))
        return 0;
    if (client->pid > 0 && server_exited(client)) {
        // An EXIT to a server that is gone only reaps it (and logs how it ended).
        eei_data_t *bye = eei_data_create(EEI_CMD_EXIT);
        eei_cmd(client, bye, nullptr);
        eei_data_free(bye);
    }
    if (client->pid <= 0) {
        xlog(XLOG_DEBUG2, "%s: starting the server for cmd %d\n", __func__, cmd);
        int rc = eei_start(client);
        if (rc != 0)
            return rc;
    }
    // The pid is recorded before setup runs, and setup reports no result, so each server process
    // is set up once even if its create_config call fails.
    state->setup_pid = client->pid;
    if (state->setup != nullptr)
        state->setup(state);
    return 0;
}

// Mask and configuration of a freshly started server of a filter plug-in.
static void plugin_eei_setup(plugin_eei_threadlocal_t *state)
{
    http_pluginconfig_t *plugin = state->plugin;
    plugin_eei_apply_mask(plugin, state->client->function_mask);
    // A server that does not announce function 9 gets no create_config message, and its setup ends
    // with the mask.
    if (!((state->client->function_mask >> 9) & 1))
        return;
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL_CREATE_CONFIG);
    if (plugin->configstr != nullptr)
        vbuf_append(&msg->plugin_arg, plugin->configstr);
    msg->dbprofile = plugin_eei_encode_dbprofile(plugin->queue->dbprofile);
    eei_data_t *reply = nullptr;
    // The outcome is only logged: a failed create_config does not stop the slot from using the
    // server.
    int status = eei_cmd(state->client, msg, &reply);
    xlog(XLOG_DEBUG2, "%s: create_config returned %d\n", __func__, status);
    eei_data_free(reply);
    eei_data_free(msg);
}

// Turns a descriptor into one for an external program. No process is started here; that waits for
// a slot's first call.
void plugin_eei_init(http_pluginconfig_t *plugin, const char *server)
{
    xlog(XLOG_DEBUG2, "%s: enter with filename `%s'\n", __func__, plugin->filename != nullptr ? plugin->filename : "");
    plugin->lang = HTTP_PLUGIN_LANG_EEI;
    vbuf_freeptr(&plugin->eei_server);
    vbuf_init0(&plugin->eei_server);
    vbuf_append(&plugin->eei_server, server != nullptr ? server : "");
    // A descriptor without a queue has no slots, so there are no start and stop functions to set.
    if (plugin->queue != nullptr) {
        plugin->queue->thread_start = plugin_eei_thread_start;
        plugin->queue->thread_stop = plugin_eei_thread_stop;
    }
    mutex_lock(plugin->lock);
    // What the program provides is unknown until a server has started and sent its mask, so every
    // function is assumed present. plugin_eei_apply_mask then replaces these assumptions.
    for (int f = 1; f < DLL_FUNCNO_LAST; f++)
        plugin->functions[f] = 1;
    mutex_unlock(plugin->lock);
}

// The state takes over the client, which plugin_eei_threadlocal_free later frees. The zeroed
// setup_pid cannot match a running server, so the first plugin_eei_ensure_server runs the setup.
plugin_eei_threadlocal_t *plugin_eei_threadlocal_create(eei_client_t *client)
{
    auto *state = static_cast<plugin_eei_threadlocal_t *>(kax_calloc(1, sizeof(plugin_eei_threadlocal_t)));
    state->client = client;
    return state;
}

void plugin_eei_threadlocal_free(plugin_eei_threadlocal_t *state)
{
    if (state == nullptr)
        return;
    if (state->client != nullptr) {
        // The server is told to exit while the client still exists; freeing the client first would
        // leave nothing to send the command through.
        eei_data_t *bye = eei_data_create(EEI_CMD_EXIT);
        eei_cmd(state->client, bye, nullptr);
        eei_data_free(bye);
        eei_client_free(state->client);
    }
    kax_free(state);
}

// Creates a slot's state, or gives NULL when no client can be made, in which case the next call in
// that slot tries again. The state only borrows the plug-in, which must outlive it.
void *plugin_eei_thread_start(void *, http_pluginconfig_t *plugin)
{
    const char *file = plugin->filename != nullptr ? plugin->filename : "";
    xlog(XLOG_DEBUG2, "%s: enter with filename `%s'\n", __func__, file);
    eei_client_t *client = eei_client_create(vbuf_notnull(&plugin->eei_server), plugin->queue->name, file);
    if (client == nullptr) {
        xlog(XLOG_WARNING, "%s: Plugin file %s could not be started.\n", __func__, file);
        return nullptr;
    }
    client->loglevel = plugin->loglevel;
    plugin_eei_threadlocal_t *state = plugin_eei_threadlocal_create(client);
    state->plugin = plugin;
    state->setup = plugin_eei_setup;
    // The server is started by the slot's first call: the pool runs this under its lock,
    // which a server slow to greet must not hold.
    return state;
}

void plugin_eei_thread_stop(void *arg)
{
    plugin_eei_threadlocal_free(static_cast<plugin_eei_threadlocal_t *>(arg));
}

// Runs one call in a pool slot. The return is -1 when no server could be had and 0 otherwise, even
// after a failed exchange, so the verdict is in response->result: 17 without an answer, 0 when the
// function is absent, or the server's own result.
int plugin_make_call_eei(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response, int *)
{
    http_pluginconfig_t *plugin = thread->config;
    const char *fname = plugin_function_name(request->function);
    if (request->cc != nullptr)
        xlog(XLOG_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", __func__, cc_name(request->cc),
             plugin->queue->name, fname);
    else
        xlog(XLOG_DEBUG2, "%s: enter for plugin `%s', function `%s'\n", __func__, plugin->queue->name, fname);
    // Without an answer nothing vouches for the message: it is refused as on a time-out.
    response->result = 17;
    // A slot whose server did not start tries again, as a server that died is replaced.
    if (thread->threadlocal_state == nullptr)
        thread->threadlocal_state = plugin_eei_thread_start(nullptr, plugin);
    auto *state = static_cast<plugin_eei_threadlocal_t *>(thread->threadlocal_state);
    if (state == nullptr || state->client == nullptr)
        return -1;
    // This comes before the look at the function table, because starting a server rewrites that
    // table.
    if (plugin_eei_ensure_server(state, EEI_CMD_CALL) != 0) {
        xlog(XLOG_WARNING, "%s: Plugin file %s could not be started.\n", __func__, plugin->filename);
        xlog_eei(state->client, XLOG_WARNING, "Plugin file %s could not be started.\n", plugin->filename);
        return -1;
    }
    // The mask of a server that just started may lack the function: the call passes.
    if (request->function >= 1 && request->function < DLL_FUNCNO_LAST) {
        // The lock is needed because another slot's server may be starting and rewriting the table
        // at this moment.
        mutex_lock(plugin->lock);
        int present = plugin->functions[request->function];
        mutex_unlock(plugin->lock);
        if (!present) {
            response->result = 0;
            return 0;
        }
    }
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL);
    msg->result = request->result;
    vbuf_append(&msg->function_name, fname);
    // The message is lent to msg, not copied; the pointer is cleared again before msg is freed.
    msg->qe_client = request->qe;
    vbuf_t tpdu;
    vbuf_init0(&tpdu);
    // The encoded TPDU is made only on request (GENERATE_TPDU, bit 0 of the queue's flags), and
    // needs both an instance and a message.
    if (request->cc != nullptr && request->qe != nullptr && (plugin->queue->flags & 1)) {
        gsm_encode_qe(&tpdu, request->cc, request->qe);
        vbuf_appendbuf(&msg->tpdu, &tpdu);
    }
    vbuf_freeptr(&tpdu);
    vbuf_appendbuf(&msg->route, &request->route);
    vbuf_appendbuf(&msg->route_data, &request->route_data);
    if (request->cc != nullptr)
        plugin_eei_encode_cc(request->cc, &msg->connector, false);
    if (request->ccarg != nullptr)
        vbuf_appendbuf(&msg->plugin_arg, request->ccarg);
    if (request->dlrinfo != nullptr)
        plugin_eei_encode_dlrinfo(request->dlrinfo, &msg->dlrinfo);
    plugin_eei_add_connectors(state, plugin->connectors, msg, true);
    eei_data_t *reply = nullptr;
    int status = eei_cmd(state->client, msg, &reply);
    xlog(XLOG_DEBUG2, "%s: eei_cmd returned %d and result %d\n", __func__, status,
         reply != nullptr ? reply->result : -1);
    if (status == 0 && reply != nullptr) {
        response->result = 0;
        apply_reply(request, response, reply);
    }
    // The message belongs to the request, so the pointer is taken out before eei_data_free
    // releases what msg holds.
    msg->qe_client = nullptr;
    eei_data_free(reply);
    eei_data_free(msg);
    return 0;
}
