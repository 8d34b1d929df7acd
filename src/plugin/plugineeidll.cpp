// Library drivers and URL handlers run by an external plug-in server: every driver function
// of a ".pl" driver is an EEI_CMD_CALL_DLL_FUNC exchange with the instance's own server, and
// every request for a script URL handler one or more EEI_CMD_CALL_URL_HANDLER exchanges
// with a server from the handler's pool.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/dlr.h"
#include "message/message.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/dllencoder.h"
#include "plugin/dllserve.h"
#include "plugin/eei.h"
#include "plugin/plugineei.h"
#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "plugin/urlhandler.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/pool.h"
#include "runtime/xtime.h"
#include "smsc/gsmtpdu.h"

namespace {

// Built from pointer and length, so a key holding a zero byte keeps its full length; vbuf_notnull
// keeps the constructor from getting a null pointer for an empty key.
std::string key_of(const eei_named_value_t *v) { return std::string(vbuf_notnull(&v->key), (size_t)vbuf_length(&v->key)); }

bool key_is(const eei_named_value_t *v, const char *key) { return vbuf_strcmp(&v->key, key) == 0; }

// A number from 900 to 999 written as a key: those keys set options by number.
int numbered_key(const std::string &key)
{
    // The length test comes first, so "0905" and "90" are refused whatever their value. "905"
    // gives 905, while "899" passes the digit test and fails the range, giving -1.
    if (key.size() != 3)
        return -1;
    // Signs and blanks are refused here because atoi would accept them: "+90" has three characters
    // but gives -1. The cast is needed as isdigit is undefined for negative char values.
    for (char c : key)
        if (!isdigit((unsigned char)c))
            return -1;
    int n = atoi(key.c_str());
    return n >= 900 && n <= 999 ? n : -1;
}

// Returns a new string that the caller owns and releases with kax_free. An INT64 comes out in
// decimal, so a server may send a numeric password as the number 1234 and get "1234" stored.
char *text_dup(const eei_named_value_t *v)
{
    vbuf_t t;
    vbuf_init0(&t);
    plugin_eei_value_text(v, &t);
    char *s = xstrdup(vbuf_notnull(&t));
    vbuf_freeptr(&t);
    return s;
}

// Reads the level under log_lock and returns a copy. Callers store it in a client or handler when
// they set that up, so the stored level is a snapshot of that moment.
int connector_loglevel(connector_t *c)
{
    mutex_lock(c->log_lock);
    int level = c->loglevel;
    mutex_unlock(c->log_lock);
    return level;
}

// ---- Received records of a driver reply -------------------------------------------------

void set_text(vbuf_t *out, const char *s, int len)
{
    // out must already be an initialised buffer, since its old content is released before the
    // copy. For the same reason s must not point into out. With a null s or a length of 0, out
    // ends up empty.
    vbuf_freeptr(out);
    vbuf_init0(out);
    if (s != nullptr && len > 0)
        vbuf_append2(out, s, len);
}

// Copies the fields of an unpacked TPDU into m. The texts are copied through set_text, so the
// caller can free qe straight afterwards. A text option that qe lacks empties the matching buffer
// of m.
void from_tpdu(message_t *m, QE *qe)
{
    int len = 0;
    const char *s = qe_option_get2(qe, MGP_KEY_SOURCEADDR, &len);
    set_text(&m->sourceaddr, s, len);
    s = qe_option_get2(qe, MGP_KEY_DESTADDR, &len);
    set_text(&m->destaddr, s, len);
    s = qe_get_message(qe, &len, nullptr);
    set_text(&m->message, s, len);
    s = qe_option_get2(qe, MGP_KEY_UDH, &len);
    set_text(&m->udh, s, len);
    // A missing number type or plan becomes -1, the value that encode_message treats as unset and
    // leaves out. charcode and dlr below instead keep what m already had.
    m->sourceaddr_ton = qe_option_getint(qe, MGP_KEY_SOURCEADDRTON, -1);
    m->sourceaddr_npi = qe_option_getint(qe, MGP_KEY_SOURCEADDRNPI, -1);
    m->destaddr_ton = qe_option_getint(qe, MGP_KEY_DESTADDRTON, -1);
    m->destaddr_npi = qe_option_getint(qe, MGP_KEY_DESTADDRNPI, -1);
    m->charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, m->charcode);
    m->dlr = qe_option_getint(qe, MGP_KEY_DLR, m->dlr);
}

// Turns one reply value into message records appended to *messages. An array is walked
// recursively, so a single map, a list of maps and nested lists all end up in one flat list; any
// other type is ignored.
void decode_message_record(connectorchild_t *cc, const eei_named_value_t *v, pbuf_t **messages)
{
    if (v->valuetype == EEI_TYPE_ARRAY) {
        for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++)
            decode_message_record(cc, static_cast<eei_named_value_t *>(pbuf_getat(v->values, i)), messages);
        return;
    }
    if (v->valuetype != EEI_TYPE_MAP)
        return;
    message_t *m = message_create();
    // The TPDU is looked for in a pass of its own, before the other keys, so that the result does
    // not depend on key order. With {charcode: 8, tpdu: ...}, the charcode of the TPDU is stored
    // first and the second pass then sets 8.
    for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(v->values, i));
        if (e == nullptr || !key_is(e, "tpdu"))
            continue;
        vbuf_t hex;
        vbuf_init0(&hex);
        plugin_eei_value_text(e, &hex);
        QE *qe = gsm_unpack_tpdu(cc, vbuf_notnull(&hex), vbuf_length(&hex));
        vbuf_freeptr(&hex);
        // A TPDU that does not parse drops this record alone. The records before and after it in
        // the same array are kept, unlike in urlh_decode_messages, where the first failure ends
        // the decoding.
        if (qe == nullptr) {
            xlog(XLOG_INFO, "%s: could not parse this data as a tpdu\n", __func__);
            message_free(m);
            return;
        }
        from_tpdu(m, qe);
        qe_free(qe);
        // The first "tpdu" entry decides; further ones are skipped here and in the second pass.
        break;
    }
    for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(v->values, i));
        if (e == nullptr || key_is(e, "tpdu"))
            continue;
        std::string key = key_of(e);
        // num and text are pointers to the field that the key names, or null. At most one of them
        // is set, since the two key lists do not overlap, so the chain below can test them in
        // turn.
        int32_t *num = key == "charcode"         ? &m->charcode
                       : key == "dcs"            ? &m->dcs
                       : key == "dlr"            ? &m->dlr
                       : key == "sourceaddr_ton" ? &m->sourceaddr_ton
                       : key == "sourceaddr_npi" ? &m->sourceaddr_npi
                       : key == "destaddr_ton"   ? &m->destaddr_ton
                       : key == "destaddr_npi"   ? &m->destaddr_npi
                                                 : nullptr;
        vbuf_t *text = key == "sourceaddr" ? &m->sourceaddr
                       : key == "destaddr" ? &m->destaddr
                       : key == "message"  ? &m->message
                       : key == "udh"      ? &m->udh
                       : key == "username" ? &m->username
                                           : nullptr;
        if (num != nullptr) {
            *num = (int32_t)eei_named_value_get_int(e, 0);
        } else if (text != nullptr) {
            plugin_eei_value_text(e, text);
        } else if (key == "status") {
            m->status = (mgp_status_t)plugin_eei_value_status(e);
        } else if (int n = numbered_key(key); n > 0) {
            // The option keeps the type the server sent: the number 5 under "905" is stored as an
            // integer, the string "5" as a string. Arrays, maps and other types add nothing.
            if (e->valuetype == EEI_TYPE_INT64)
                mgp_oh_add0(&m->oh, mgp_option_create_int64(n, e->int64value));
            else if (e->valuetype == EEI_TYPE_STRING)
                mgp_oh_add0(&m->oh, mgp_option_create_string(n, vbuf_notnull(&e->strvalue), vbuf_length(&e->strvalue)));
        }
    }
    // Created when the first record is complete, so *messages stays as it was if nothing could be
    // decoded. The list owns its records and frees them through message_free.
    if (*messages == nullptr)
        *messages = pbuf_create(4, 4, [](void *m) { message_free((message_t *)m); });
    pbuf_append(*messages, m);
}

// Works like decode_message_record for delivery reports: arrays are flattened, maps become one
// record each and other types are ignored. Unknown keys within a map are passed over.
void decode_dlr_record(const eei_named_value_t *v, pbuf_t **dlrs)
{
    if (v->valuetype == EEI_TYPE_ARRAY) {
        for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++)
            decode_dlr_record(static_cast<eei_named_value_t *>(pbuf_getat(v->values, i)), dlrs);
        return;
    }
    if (v->valuetype != EEI_TYPE_MAP)
        return;
    dlrinfo_t *d = dlrinfo_create();
    // The time of receipt is the local clock at decoding. The submit and done times come from the
    // server in "submitts" and "donets" and are taken as time_t seconds.
    d->received_at = time(nullptr);
    for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(v->values, i));
        if (e == nullptr)
            continue;
        // Some fields go by two names: "origid" and "receipt" both fill keyword, "status" and
        // "messagestate" both fill status. If a map has both names of a pair, they are applied in
        // map order to the same field.
        if (key_is(e, "sourceaddr"))
            plugin_eei_value_text(e, &d->sourceaddr);
        else if (key_is(e, "destaddr"))
            plugin_eei_value_text(e, &d->destaddr);
        else if (key_is(e, "origid") || key_is(e, "receipt"))
            plugin_eei_value_text(e, &d->keyword);
        else if (key_is(e, "status") || key_is(e, "messagestate"))
            d->status = (mgp_status_t)plugin_eei_value_status(e);
        else if (key_is(e, "submitts"))
            d->sdate = (time_t)eei_named_value_get_int(e, 0);
        else if (key_is(e, "donets"))
            d->ddate = (time_t)eei_named_value_get_int(e, 0);
    }
    if (*dlrs == nullptr)
        *dlrs = pbuf_create(4, 4, [](void *d) { dlrinfo_free((dlrinfo_t *)d); });
    pbuf_append(*dlrs, d);
}

// Writes the values of a driver reply back into the argument block that the driver function was
// called with. Entries are applied in order, and a field whose key is absent from the reply keeps
// its value from before the call.
void apply_driver_args(connectorchild_t *cc, dll_encoder_arg_t *arg, pbuf_t *args)
{
    for (int i = 0; args != nullptr && i < pbuf_size(args); i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(args, i));
        if (e == nullptr)
            continue;
        std::string key = key_of(e);
        // Read for each entry, text ones included, but used just by the branches for numeric
        // fields.
        int n = (int)eei_named_value_get_int(e, 0);
        // These two are inputs of the call: dll_eei_call sends them, and a reply that contains
        // them changes nothing in arg.
        if (key == "first" || key == "message") {
            continue;
        } else if (key == "contenttype") {
            arg->httpdata->contenttype = (http_contenttype_t)n;
        } else if (key == "protocol") {
            arg->httpdata->protocol = n;
        } else if (key == "error") {
            // The names differ by direction: dll_eei_call sends this field as "retcode", and the
            // server sets it with "error".
            arg->error = n;
        } else if (key == "flags") {
            arg->flags = n;
        } else if (key == "forceclose") {
            arg->forceclose = n;
        } else if (key == "timeout") {
            arg->timeout = n;
        } else if (key == "smscop") {
            arg->smscop = n;
        } else if (key == "data") {
            plugin_eei_value_text(e, &arg->vbuf);
        } else if (key == "errortext") {
            plugin_eei_value_text(e, &arg->errortext);
        } else if (key == "headers") {
            plugin_eei_value_text(e, &arg->httpdata->headers);
        } else if (key == "urldata") {
            plugin_eei_value_text(e, &arg->httpdata->urldata);
        } else if (key == "receipt") {
            plugin_eei_value_text(e, &arg->receipt);
            // Line ends are cut from the receipt, as a script may well have read it from a line of
            // text.
            vbuf_chop_all(&arg->receipt, "\r\n");
        } else if (key == "username") {
            // arg owns username and password, so the old string is freed before the new one takes
            // its place. This also holds when a reply names the key twice.
            kax_free(arg->username);
            arg->username = text_dup(e);
        } else if (key == "password") {
            kax_free(arg->password);
            arg->password = text_dup(e);
        } else if (key == "messages") {
            decode_message_record(cc, e, &arg->messages);
        } else if (key == "dlrs") {
            decode_dlr_record(e, &arg->eei_dlrs);
        }
    }
}

// Builds the "message" argument of a driver call; the caller owns the map until it is added to an
// argument list. Unset values are left out instead of being sent empty: a sourceaddr_ton of -1
// gives no entry, while 0 is a real value and is sent.
eei_named_value_t *encode_message(const message_t *m)
{
    eei_named_value_t *map = eei_named_value_create_map("message", -1);
    pbuf_t **l = &map->values;
    if (m->id != nullptr && m->id[0] != 0)
        eei_append_string(l, "id", -1, m->id, (int)strlen(m->id));
    eei_append_int(l, "charcode", -1, m->charcode);
    eei_append_int(l, "dcs", -1, m->dcs);
    eei_append_int(l, "dlr", -1, m->dlr);
    eei_append_int(l, "status", -1, (int)m->status);
    if (m->sourceaddr_ton >= 0)
        eei_append_int(l, "sourceaddr_ton", -1, m->sourceaddr_ton);
    if (m->sourceaddr_npi >= 0)
        eei_append_int(l, "sourceaddr_npi", -1, m->sourceaddr_npi);
    if (m->destaddr_ton >= 0)
        eei_append_int(l, "destaddr_ton", -1, m->destaddr_ton);
    if (m->destaddr_npi >= 0)
        eei_append_int(l, "destaddr_npi", -1, m->destaddr_npi);
    // The texts are sent by length, since message and udh may hold binary data with zero bytes. An
    // empty one gets no entry.
    for (auto [key, v] : {std::pair<const char *, const vbuf_t *>{"sourceaddr", &m->sourceaddr},
                          {"destaddr", &m->destaddr},
                          {"message", &m->message},
                          {"keyword", &m->keyword},
                          {"udh", &m->udh}})
        if (vbuf_length(v) > 0)
            eei_append_string(l, key, -1, vbuf_notnull(v), vbuf_length(v));
    return map;
}

// Mask and driver start of a freshly started server of a driver instance.
void dll_eei_setup(plugin_eei_threadlocal_t *state)
{
    http_pluginconfig_t *info = state->plugin;
    plugin_eei_apply_mask(info, state->client->function_mask);
    connectorchild_t *cc = state->cc;
    // Bit n of the mask stands for driver function n. The test uses the mask of the server that
    // was just started, so after a restart with a changed script it follows the new script.
    bool has_init = (state->client->function_mask >> DLL_FUNCNO_DRIVER_INIT) & 1;
    xlog(XLOG_DEBUG2, "%s: config has 'driver_init'? %s\n", cc_name(cc), has_init ? "yes" : "no");
    if (!has_init)
        return;
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL_DRIVER_INIT);
    // Passing true includes the connector's password, which a driver needs for its login.
    plugin_eei_encode_cc(cc, &msg->connector, true);
    if (info->configstr != nullptr)
        vbuf_append(&msg->plugin_arg, info->configstr);
    msg->dbprofile = plugin_eei_encode_dbprofile(cc->connector->dbprofile_name);
    eei_data_t *reply = nullptr;
    int status = eei_cmd(state->client, msg, &reply);
    xlog(XLOG_DEBUG2, "%s: eei_cmd returned %d and result %d\n", cc_name(cc), status,
         reply != nullptr ? reply->result : -1);
    // The result of the driver start is logged and nothing more: a failing driver_init does not
    // stop the instance, and its calls still go to this server.
    eei_data_free(reply);
    eei_data_free(msg);
}

} // namespace

// ---- Library drivers ---------------------------------------------------------------------

void dll_eei_init(connectorchild_t *cc)
{
    // Gives the instance its own client and state. Without a descriptor or a client, driverinfo is
    // not set here, and dll_eei_call answers 2 for an instance that has none.
    connector_t *c = cc->connector;
    http_pluginconfig_t *info = c->perlinfo;
    if (info == nullptr)
        return;
    eei_client_t *client =
        eei_client_create(vbuf_notnull(&info->eei_server), c->name, info->filename != nullptr ? info->filename : "");
    if (client == nullptr)
        return;
    client->loglevel = connector_loglevel(c);
    plugin_eei_threadlocal_t *state = plugin_eei_threadlocal_create(client);
    // plugin, cc and setup must be in place before plugin_eei_ensure_server runs, because
    // dll_eei_setup reads all it needs from the state.
    state->plugin = info;
    state->cc = cc;
    state->setup = dll_eei_setup;
    cc->driverinfo = state;
    mutex_lock(info->lock);
    // The presence bytes were filled from the mask of the server that dll_eei_open started. They
    // are read under the lock because each later server start writes them again through
    // plugin_eei_apply_mask.
    bool has_init = info->functions[DLL_FUNCNO_DRIVER_INIT] != 0;
    mutex_unlock(info->lock);
    // Without driver_init the server starts with the instance's first call.
    if (has_init)
        plugin_eei_ensure_server(state, EEI_CMD_CALL_DRIVER_INIT);
}

void dll_eei_free(connectorchild_t *cc)
{
    auto *state = static_cast<plugin_eei_threadlocal_t *>(cc->driverinfo);
    if (state == nullptr)
        return;
    // Cleared before the state is freed, so the instance never holds a pointer to freed state; a
    // later dll_eei_call returns 2, and a second dll_eei_free does nothing.
    cc->driverinfo = nullptr;
    plugin_eei_threadlocal_free(state);
}

// Runs one driver function as a request and reply: the inputs in arg become message arguments, the
// reply's arguments are written back into arg, and the reply's result is returned. The exchange is
// synchronous, so arg must stay valid until the return.
int dll_eei_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg)
{
    auto *state = static_cast<plugin_eei_threadlocal_t *>(cc->driverinfo);
    if (state == nullptr || state->client == nullptr)
        return 2;
    // Checked before each call, so a server that has exited is started again and goes through
    // dll_eei_setup before it sees this function. If the start fails, nothing is sent and arg
    // stays as it was.
    if (plugin_eei_ensure_server(state, EEI_CMD_CALL_DLL_FUNC) != 0)
        return -1;
    const char *fname = plugin_function_name(funcno);
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL_DLL_FUNC);
    vbuf_append(&msg->function_name, fname);
    plugin_eei_encode_cc(cc, &msg->connector, true);
    eei_append_int(&msg->args, "first", -1, arg->first);
    eei_append_int(&msg->args, "flags", -1, arg->flags);
    eei_append_int(&msg->args, "smscop", -1, arg->smscop);
    eei_append_int(&msg->args, "retcode", -1, arg->error);
    if (vbuf_length(&arg->vbuf) > 0)
        eei_append_string(&msg->args, "data", -1, vbuf_notnull(&arg->vbuf), vbuf_length(&arg->vbuf));
    if (arg->message != nullptr)
        eei_append_pair(&msg->args, encode_message(arg->message));
    time_t now = get_timing_secs(nullptr);
    // The full connector list goes along at most once per monotonic second. For calls in seconds
    // 50, 50 and 51, the first and the third carry it, and the second leaves the server with what
    // it got before.
    if (now != state->connectors_sent_at) {
        state->connectors_sent_at = now;
        eei_named_value_t *all = eei_named_value_create_map("connectors", -1);
        plugin_eei_encode_connectors(nullptr, &all->values);
        eei_append_pair(&msg->args, all);
    }
    eei_data_t *reply = nullptr;
    int status = eei_cmd(state->client, msg, &reply);
    int result = reply != nullptr ? reply->result : -1;
    xlog(XLOG_DEBUG2, "%s: eei_cmd for dll function %s returned %d and result %d\n", cc_name(cc), fname, status,
         result);
    // Must come before the reply is freed, as the arguments belong to it.
    if (reply != nullptr)
        apply_driver_args(cc, arg, reply->args);
    eei_data_free(reply);
    eei_data_free(msg);
    return result;
}

// Called for a connector whose library is a script. It records script and configuration in the
// descriptor, starts a server for a moment to learn which functions exist, and enters the result
// in the connector's driver table. Returns 1 when the server started, else 0.
int dll_eei_open(connector_t *connector, const char *script, const char *config)
{
    xlog(XLOG_DEBUG, "%s: %s name `%s' config `%s'\n", __func__, connector->name, script != nullptr ? script : "",
         config != nullptr ? config : "");
    // The descriptor stays with the connector whatever the outcome; a reading of the
    // configuration that comes again keeps the one instances already use.
    http_pluginconfig_t *info = connector->perlinfo;
    if (info == nullptr) {
        info = http_pluginconfig_create();
        connector->perlinfo = info;
    }
    // The filename marks a descriptor as filled in. On a second reading it is set already, so the
    // strings that running instances point to are neither replaced nor freed.
    if (info->filename == nullptr) {
        info->lang = HTTP_PLUGIN_LANG_EEI;
        info->filename = xstrdup(script != nullptr ? script : "");
        info->configstr = config != nullptr && config[0] != 0 ? xstrdup(config) : nullptr;
    }
    eei_client_t *client = eei_client_create(vbuf_notnull(&info->eei_server), connector->name, info->filename);
    if (client == nullptr)
        return 0;
    client->loglevel = connector_loglevel(connector);
    int rc = eei_start(client);
    if (rc == 0) {
        plugin_eei_apply_mask(info, client->function_mask);
        protodriver_t *d = connector->protodriver;
        mutex_lock(info->lock);
        // Both limits are needed, because the index goes into two tables of separate size. The
        // bytes are copied under the lock, as a server starting elsewhere may be writing them.
        for (int n = 1; n < DLL_FUNCNO_LAST && n < PROTODRIVER_NFUNCS; n++)
            d->funcexists[n] = (unsigned char)info->functions[n];
        mutex_unlock(info->lock);
        // Entered after a successful start alone, so a script whose server cannot start does not
        // get its per-instance start and end functions from here.
        d->init = dll_eei_init;
        d->func_free = dll_eei_free;
    }
    // This first server only tells what the script implements.
    eei_data_t *bye = eei_data_create(EEI_CMD_EXIT);
    eei_cmd(client, bye, nullptr);
    eei_data_free(bye);
    eei_client_free(client);
    return rc == 0 ? 1 : 0;
}

// ---- URL handlers -------------------------------------------------------------------------

std::string plugin_eei_pool_name(const http_pluginconfig_t *handler)
{
    // The handler's address makes the name unique among living handlers. With a 64-bit address
    // printed as 0x and 16 digits, the name has 9 + 18 = 27 characters, well within the buffer.
    char name[48];
    snprintf(name, sizeof(name), "eei-urlh-%p", (const void *)handler);
    return name;
}

namespace {

struct urlh_pool_arg_t {
    http_pluginconfig_t *handler;
};

// Makes one pool entry, a client for a server of the handler. arg is the handler itself, as given
// to pool_create in urlh_pool, which sets connector_name and loglevel beforehand.
resource_t urlh_resource_create(const void *arg)
{
    auto *handler = static_cast<http_pluginconfig_t *>(const_cast<void *>(arg));
    std::string name = handler->connector_name != nullptr ? handler->connector_name : "";
    name += "-";
    // Slashes of the URL prefix become dashes in the client's name: connector "smsc1" with prefix
    // "/sms/in" gives "smsc1--sms-in".
    for (const char *p = vbuf_notnull(&handler->prefix); *p != 0; p++)
        name += *p == '/' ? '-' : *p;
    eei_client_t *client = eei_client_create(vbuf_notnull(&handler->eei_server), name.c_str(),
                                             handler->filename != nullptr ? handler->filename : "");
    if (client == nullptr)
        return nullptr;
    client->loglevel = handler->loglevel;
    auto *info = static_cast<plugin_eei_info_t *>(kax_calloc(1, sizeof(plugin_eei_info_t)));
    info->client = client;
    return info;
}

void urlh_resource_free(resource_t r)
{
    auto *info = static_cast<plugin_eei_info_t *>(r);
    if (info == nullptr)
        return;
    // The server is told to exit while the client still exists, since the command travels through
    // it; then the client and the entry that holds it are freed.
    eei_data_t *bye = eei_data_create(EEI_CMD_EXIT);
    eei_cmd(info->client, bye, nullptr);
    eei_data_free(bye);
    eei_client_free(info->client);
    kax_free(info);
}

pool_t *urlh_pool(http_pluginconfig_t *handler, connectorchild_t *cc)
{
    // The lock covers both the test and the creation, so two requests arriving together on a new
    // handler cannot create two pools.
    mutex_lock(handler->lock);
    if (handler->eei_pool == nullptr) {
        // The first connector to use the handler names its servers and sizes the pool.
        handler->connector_name = cc->connector->name;
        handler->loglevel = connector_loglevel(cc->connector);
        // Runs after the name and level are set, because urlh_resource_create reads both from the
        // handler. If a connector with 4 instances comes first and one with 10 later, the pool
        // keeps the size of 4.
        handler->eei_pool = pool_create(plugin_eei_pool_name(handler).c_str(), cc->connector->instances,
                                        urlh_resource_create, handler, urlh_resource_free);
    }
    pool_t *pool = handler->eei_pool;
    mutex_unlock(handler->lock);
    return pool;
}

// Upper-cased key of a URL handler's message entry to its option key; 0 to skip it.
int urlh_option_key(const std::string &key)
{
    if (key == "len")
        return 0;
    if (key == "destaddr_ton")
        return MGP_KEY_DESTADDRTON;
    if (key == "destaddr_npi")
        return MGP_KEY_DESTADDRNPI;
    if (key == "sourceaddr_ton")
        return MGP_KEY_SOURCEADDRTON;
    if (key == "sourceaddr_npi")
        return MGP_KEY_SOURCEADDRNPI;
    int n = numbered_key(key);
    // A numbered key is its own option key: "905" gives 905. "899" is outside the range and goes
    // on to the lookup by name.
    if (n > 0)
        return n;
    std::string upper = key;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    mgp_kwh_t *kwh = nullptr;
    int k = mgp_getkey(upper.c_str());
    // A name that is unknown, out of range, without a table entry or not settable by users gives
    // 0, and the caller then skips the field without an error.
    if (k <= 0 || k > MGP_KEY_MAX || (kwh = mgp_getkwhfromkey(k)) == nullptr || !mgp_is_user_settable(kwh))
        return 0;
    return k;
}

// The messages of a handler's reply as entries of the instance: 0, or 11 when a TPDU did
// not parse (decoding stops there).
int urlh_decode_messages(connectorchild_t *cc, const eei_named_value_t *v, pbuf_t **qes)
{
    if (v->valuetype == EEI_TYPE_ARRAY) {
        for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++) {
            int rc = urlh_decode_messages(cc, static_cast<eei_named_value_t *>(pbuf_getat(v->values, i)), qes);
            // The failure is handed up at once. Entries decoded before it remain in *qes, and the
            // caller has to free them.
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    if (v->valuetype != EEI_TYPE_MAP)
        return 0;
    QE *qe = nullptr;
    const eei_named_value_t *tpdu = nullptr;
    for (int i = 0; v->values != nullptr && i < pbuf_size(v->values) && tpdu == nullptr; i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(v->values, i));
        if (e != nullptr && key_is(e, "tpdu"))
            tpdu = e;
    }
    // The TPDU has to be found first because it creates the entry; the other fields are then added
    // to it. Without one, the entry starts as a new one of the connector, and if that cannot be
    // created the record is skipped and decoding goes on.
    if (tpdu != nullptr) {
        vbuf_t hex;
        vbuf_init0(&hex);
        plugin_eei_value_text(tpdu, &hex);
        qe = gsm_unpack_tpdu(cc, vbuf_notnull(&hex), vbuf_length(&hex));
        vbuf_freeptr(&hex);
        if (qe == nullptr)
            return 11;
    } else {
        qe = connector_createqe(cc);
        if (qe == nullptr)
            return 0;
    }
    for (int i = 0; v->values != nullptr && i < pbuf_size(v->values); i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(v->values, i));
        // Compares pointers, so just the entry that was unpacked above is passed over.
        if (e == nullptr || e == tpdu)
            continue;
        std::string key = key_of(e);
        xlog(XLOG_DEBUG2, "%s: got field `%s' with type %d\n", cc_name(cc), key.c_str(), (int)e->valuetype);
        int k = urlh_option_key(key);
        if (k <= 0)
            continue;
        if (e->valuetype == EEI_TYPE_INT64) {
            qe_option_addint64(qe, k, e->int64value);
        } else if (e->valuetype == EEI_TYPE_STRING) {
            // Keys found by name are at most MGP_KEY_MAX, so a larger one comes from a numbered
            // key and is stored by the custom variant.
            if (k <= MGP_KEY_MAX)
                qe_option_add2(qe, k, vbuf_notnull(&e->strvalue), vbuf_length(&e->strvalue));
            else
                qe_option_add_int_custom(qe, k, vbuf_notnull(&e->strvalue), vbuf_length(&e->strvalue));
        } else if (e->valuetype == EEI_TYPE_ARRAY) {
            // Each element is added on its own under the same key, so an array of two strings
            // makes two add calls. Elements that are neither INT64 nor STRING are ignored.
            for (int j = 0; e->values != nullptr && j < pbuf_size(e->values); j++) {
                auto *el = static_cast<eei_named_value_t *>(pbuf_getat(e->values, j));
                if (el != nullptr && el->valuetype == EEI_TYPE_INT64)
                    qe_option_addint64(qe, k, el->int64value);
                else if (el != nullptr && el->valuetype == EEI_TYPE_STRING && k <= MGP_KEY_MAX)
                    qe_option_add2(qe, k, vbuf_notnull(&el->strvalue), vbuf_length(&el->strvalue));
                else if (el != nullptr && el->valuetype == EEI_TYPE_STRING)
                    qe_option_add_int_custom(qe, k, vbuf_notnull(&el->strvalue), vbuf_length(&el->strvalue));
            }
        }
    }
    // The list has no free function: http_plugin_call_eei either takes the entries out one by one
    // or frees them with free_qes.
    if (*qes == nullptr)
        *qes = pbuf_create(4, 4, nullptr);
    pbuf_append(*qes, qe);
    return 0;
}

// Frees the entries and then empties the list, so that no freed pointer is left in it when its
// owner is released later.
void free_qes(pbuf_t *qes)
{
    for (int i = 0; qes != nullptr && i < pbuf_size(qes); i++)
        qe_free(static_cast<QE *>(pbuf_getat(qes, i)));
    pbuf_clear(qes);
}

} // namespace

// Serves one request in two kinds of exchange. The first hands over the payload and gets back
// credentials, messages and reports; after authorization each message is received by the
// connector, and a further exchange tells the server its outcome and collects the response body.
// Returns -1 when no server could be had from the pool, else 0.
int http_plugin_call_eei(http_request_t *req, http_pluginconfig_t *handler)
{
    const http_plugin_host_t &host = http_plugin_host;
    const char *funcname = handler->funcname != nullptr ? handler->funcname : "";
    xlog(XLOG_DEBUG2, "%s: handle url prefix `%s' in %s run by %s, calling %s\n", __func__,
         vbuf_notnull(&handler->prefix), handler->filename != nullptr ? handler->filename : "",
         vbuf_notnull(&handler->eei_server), funcname);
    connectorchild_t *cc = host.request_cc != nullptr ? host.request_cc(req) : nullptr;
    if (cc == nullptr)
        return 0;
    pool_t *pool = urlh_pool(handler, cc);
    // The same server is held until the end, so the script that parsed the request is also the one
    // told about its messages. Each return after this point must release it.
    auto *info = static_cast<plugin_eei_info_t *>(pool_fetch(pool));
    if (info == nullptr)
        return -1;

    eei_data_t *msg = eei_data_create(EEI_CMD_CALL_URL_HANDLER);
    vbuf_append(&msg->function_name, funcname);
    // False keeps the connector's password out of what a URL handler sees.
    plugin_eei_encode_cc(cc, &msg->connector, false);
    eei_append_int(&msg->args, "operation", -1, HTTP_OPERATION_HANDLE_DATA);
    int len = 0;
    const char *data = host.request_payload(req, &len);
    if (data != nullptr && len > 0)
        eei_append_string(&msg->args, "data", -1, data, len);
    eei_data_t *reply = nullptr;
    int status = eei_cmd(info->client, msg, &reply);
    xlog(XLOG_DEBUG2, "%s: eei_cmd returned %d and result %d\n", cc_name(cc), status,
         reply != nullptr ? reply->result : -1);

    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    int httpstatus = 0, failure = 0, contenttype = HTTP_CONTENTTYPE_NONE;
    vbuf_t body;
    vbuf_init0(&body);
    for (int i = 0; reply != nullptr && reply->args != nullptr && i < pbuf_size(reply->args); i++) {
        auto *e = static_cast<eei_named_value_t *>(pbuf_getat(reply->args, i));
        if (e == nullptr)
            continue;
        if (key_is(e, "username")) {
            kax_free(arg->username);
            arg->username = text_dup(e);
        } else if (key_is(e, "password")) {
            kax_free(arg->password);
            arg->password = text_dup(e);
        } else if (key_is(e, "status")) {
            httpstatus = plugin_eei_value_status(e);
        } else if (key_is(e, "messages")) {
            // After a TPDU that did not parse, further "messages" entries are not decoded, since
            // the whole request is refused anyway.
            if (failure == 0)
                failure = urlh_decode_messages(cc, e, &arg->qes);
        } else if (key_is(e, "dlrs")) {
            decode_dlr_record(e, &arg->eei_dlrs);
        }
    }
    // Resets the pointer too, as the exchanges in the loop below use the same variable.
    eei_data_free_ptr(&reply);

    // A decoding failure ends the test before authorize is called; such a request is answered with
    // 400 below.
    bool authorized = failure == 0 && host.authorize(req, arg->username, arg->password) == 0;
    if (authorized) {
        for (int i = 0; arg->qes != nullptr && i < pbuf_size(arg->qes); i++) {
            auto *qe = static_cast<QE *>(pbuf_getat(arg->qes, i));
            // The slot is emptied before the entry is passed on, so arg no longer refers to an
            // entry that the receiving code may free.
            pbuf_putat(arg->qes, i, nullptr);
            // A non-zero result drops this one message: it is freed, the server gets no outcome
            // for it, and the loop goes on with the next.
            if (connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr) != 0) {
                qe_free(qe);
                continue;
            }
            qeid_t id;
            memset(&id, 0, sizeof(id));
            int rc = connector_handle_received(cc, qe, &id, nullptr);
            xlog(XLOG_DEBUG2, "%s: incoming message got status %d id `%s'\n", cc_name(cc), rc, id.id_s);
            // The second call's arguments: the operation and the message's outcome.
            pbuf_free_ptr(&msg->args);
            // The request is used again with new arguments; the function name and connector
            // information from the first exchange stay in it. An id is added just for a message
            // that was accepted, with rc 0.
            eei_append_int(&msg->args, "operation", -1, HTTP_OPERATION_AFTER_RECEIVE);
            eei_named_value_t *m = eei_named_value_create_map("message", -1);
            eei_append_int(&m->values, "status", -1, rc);
            if (rc == 0)
                eei_append_string(&m->values, "id", -1, id.id_s, (int)strlen(id.id_s));
            eei_append_pair(&msg->args, m);
            status = eei_cmd(info->client, msg, &reply);
            for (int j = 0; reply != nullptr && reply->args != nullptr && j < pbuf_size(reply->args); j++) {
                auto *e = static_cast<eei_named_value_t *>(pbuf_getat(reply->args, j));
                if (e == nullptr)
                    continue;
                if (key_is(e, "data")) {
                    plugin_eei_value_text(e, &body);
                } else if (key_is(e, "content-type")) {
                    // A number is used as it is and a string is converted; any other type leaves
                    // the content type from an earlier message in place.
                    contenttype = e->valuetype == EEI_TYPE_INT64 ? (int)e->int64value
                                  : e->valuetype == EEI_TYPE_STRING ? (int)eei_named_value_get_int(e, 1)
                                                                    : contenttype;
                }
            }
            // Back to null before the next message, so an exchange without a reply cannot make the
            // loop read the previous one.
            eei_data_free_ptr(&reply);
        }
        // The slots are all null by now; clearing the list keeps them from being taken for
        // messages in the step below, which is there for the reports.
        pbuf_clear(arg->qes);
        // A report that could not be saved: the server is told to send it again.
        if (dll_handle_incoming_answered(cc, arg) != 0) {
            httpstatus = 503;
            // Drops any text the handler supplied, so the 503 goes out with an empty body.
            vbuf_truncateat(&body, body.ptr);
        }
        host.reply(req, httpstatus, 0, contenttype, &body);
    } else {
        // Messages decoded before a failure, or sent with refused credentials, are discarded here
        // without having reached the connector.
        free_qes(arg->qes);
        if (failure == 11)
            host.reply(req, 400, 0, contenttype, &body);
    }
    vbuf_freeptr(&body);
    eei_data_free(msg);
    dll_encoder_arg_free_ptr(&arg);
    pool_release(pool, info);
    return 0;
}
