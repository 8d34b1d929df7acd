// HTTP plug-ins: each call is a POST of a JSON document to the service URL plus "/" and
// the function name; a 2xx answer of key=value tokens sets the result, the route and the
// message options a client may set. Each pool slot keeps its own libcurl handle, so
// connections to the service stay open between calls.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/url.h"
#include "runtime/xtime.h"
#include "routing/connectorgroup.h"

// An answer body longer than this fails the call (13): a service gone wrong must not make
// the gateway buffer without bound.
#define PLUGIN_HTTP_MAX_BODY (1024 * 1024)

namespace {

// The state of one pool slot, made by plugin_http_thread_start and given to libcurl as the
// argument of both callbacks. It serves one transfer at a time, in the thread that makes the call.
struct http_slot_t {
    CURL *curl;
    // Body of the transfer now running or run last; http_try empties it and plugin_http_make_call
    // reads it afterwards.
    std::string respbuf;
    // Set when http_write refuses a body, so that the failed call gets its own warning instead of
    // a bare curl code.
    bool too_long;
    pluginthread_t *thread; // the slot running the transfer now, for the progress function
};

// libcurl delivers the body in pieces, so each one is appended to those before it. A return value
// other than the length given makes libcurl end the transfer with an error, which http_try reports
// as a failure.
size_t http_write(char *data, size_t size, size_t n, void *arg)
{
    auto *slot = static_cast<http_slot_t *>(arg);
    size_t len = size * n;
    // The test comes before the append, so respbuf never grows past the limit: a body of exactly
    // 1048576 bytes passes, one byte more ends the transfer.
    if (slot->respbuf.size() + len > PLUGIN_HTTP_MAX_BODY) {
        slot->too_long = true;
        return 0;
    }
    slot->respbuf.append(data, len);
    return len;
}

void json_string(std::string &out, const char *s, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x80) {
                // Bytes are taken as Latin-1 code points.
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

// Numbers travel as JSON strings too: a result of 0 becomes "result":"0" and a comma. Each member
// leaves that trailing comma behind, so whoever writes members must end the object with
// close_object. An empty value is left out unless always is set.
void member(std::string &out, const char *name, const char *value, size_t len, bool always = false)
{
    if (len == 0 && !always)
        return;
    json_string(out, name, strlen(name));
    out += ':';
    json_string(out, value, len);
    out += ",";
}

void member(std::string &out, const char *name, const std::string &value, bool always = false)
{
    member(out, name, value.data(), value.size(), always);
}

// A null buffer is skipped like an empty one.
void member(std::string &out, const char *name, const vbuf_t *v)
{
    if (v != nullptr)
        member(out, name, vbuf_notnull(v), (size_t)vbuf_length(v));
}

// Ends an object or member list: trailing commas and newlines go before the closing text.
void close_object(std::string &out, const char *closing)
{
    // With closing text " }", the members "a":"1","b":"2", end as "a":"1","b":"2" }. Commas inside
    // values are out of reach, because the closing quote stops the loop; so does the opening brace
    // of an object without members.
    while (!out.empty() && (out.back() == ',' || out.back() == '\n'))
        out.pop_back();
    out += closing;
}

// Callback for qe_foreach_option, and called directly for the report's options, so the password
// filter covers both. arg is the string being written.
void option_member(mgp_option_t *o, void *arg)
{
    // A filter answers for the message, not for the logins that brought it.
    if (o->key == MGP_KEY_PASSWORD || o->key == MGP_KEY_NEWPASSWORD)
        return;
    int len = 0;
    const char *text = mgp_option_get2(o, &len);
    if (text == nullptr || len <= 0)
        return;
    char name[MGP_KEYWORD_BUFSIZE];
    member(*static_cast<std::string *>(arg), mgp_getkeyword2(o->key, name), text, (size_t)len);
}

// Gives six decimals, so a half becomes 0.500000. The caller passes the time in, which makes a
// connector's three averages refer to the same moment.
std::string average(qstats_t *q, qstats_duration_t d, time_t now)
{
    char text[64];
    snprintf(text, sizeof text, "%f", qstats_calc_average(q, d, now));
    return text;
}

// One line of the connector list: the connector's name and its state now.
void connector_member(connector_t *c, void *arg)
{
    std::string &out = *static_cast<std::string *>(arg);
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    time_t now = get_timing_secs(nullptr);
    out += " ";
    const char *name = connector_name(c) != nullptr ? connector_name(c) : "";
    json_string(out, name, strlen(name));
    out += ": { ";
    member(out, "protocol", std::to_string((int)c->protocol), true);
    member(out, "instances", std::to_string(c->instances), true);
    member(out, "inuse", std::to_string(inuse), true);
    member(out, "maxinuse", std::to_string(maxinuse), true);
    member(out, "state", std::to_string(connector_getstate(c)), true);
    member(out, "queuesize", std::to_string(connector_queuesize(c, 1)), true);
    // A negative limit leaves its member out, so the service must be ready for a connector without
    // it; a limit of 0 is sent.
    if (c->maxqueuesize >= 0)
        member(out, "maxqueuesize", std::to_string(c->maxqueuesize), true);
    if (c->maxqueuesize_soft >= 0)
        member(out, "maxqueuesize_soft", std::to_string(c->maxqueuesize_soft), true);
    member(out, "qstat1", average(c->qstats, DURATION_1MIN, now), true);
    member(out, "qstat5", average(c->qstats, DURATION_5MIN, now), true);
    member(out, "qstat15", average(c->qstats, DURATION_15MIN, now), true);
    if (c->note != nullptr)
        member(out, "note", c->note, strlen(c->note));
    close_object(out, " },\n");
}

// One line of the group list: the group's members with their weights.
void group_member(vbuf_t *name, pbuf_t *members, void *arg)
{
    // A group g with one member a of weight 1 becomes "g": { "a": { "weight":"1" } }, on a line of
    // its own. The inner close_object leaves a comma after each member, and the outer one removes
    // the last of them.
    std::string &out = *static_cast<std::string *>(arg);
    out += " ";
    json_string(out, vbuf_notnull(name), (size_t)vbuf_length(name));
    out += ": {";
    for (int i = 0; i < pbuf_size(members); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
        if (item == nullptr || item->connector == nullptr)
            continue;
        out += " ";
        const char *cname = connector_name(item->connector) != nullptr ? connector_name(item->connector) : "";
        json_string(out, cname, strlen(cname));
        out += ": { ";
        member(out, "weight", std::to_string(item->weight), true);
        close_object(out, " },");
    }
    close_object(out, " },\n");
}

// A member holding one line per entry, or nothing when there is none.
void list_member(std::string &doc, const char *name, const std::string &lines)
{
    if (lines.empty())
        return;
    json_string(doc, name, strlen(name));
    doc += ": {\n";
    doc += lines;
    // Each line ends in a comma and a newline; the last pair is removed here before the brace.
    close_object(doc, "\n},\n");
}

// The document, and its copy for the logs. Neither carries a password: the connector's
// is for its SMSC, and a filter service is no place to keep it.
void plugin_http_append_request(http_pluginconfig_t *plugin, pluginrequest_t *request, std::string &doc,
                                std::string &logdoc)
{
    // Members are added piece by piece, each ending in a comma, with newlines in between for
    // reading. The close_object calls at the end remove whatever separators are left, so parts can
    // be absent without breaking the JSON.
    doc = "{\n";
    if (request->qe != nullptr) {
        doc += "\"qe\": { ";
        qe_foreach_option(request->qe, option_member, &doc);
        close_object(doc, " },\n");
    }
    member(doc, "ccarg", request->ccarg);
    doc += "\n";
    member(doc, "result", std::to_string(request->result), true);
    doc += "\n";
    if (dlrinfo_t *d = request->dlrinfo) {
        doc += "\"dlrinfo\": {\n";
        if (d->oh != nullptr)
            for (int i = 0; i < mgp_oh_noptions(d->oh); i++) {
                // Options marked as deleted are still in the list, so they are skipped here;
                // option_member then applies the password filter as it does for the message.
                auto *o = mgp_oh_at(d->oh, i);
                if (o != nullptr && o->key > 0 && !mgp_option_isdeleted(o))
                    option_member(o, &doc);
            }
        member(doc, "service_type", &d->service_type);
        member(doc, "sourceaddr", &d->sourceaddr);
        member(doc, "destaddr", &d->destaddr);
        member(doc, "status", std::to_string((int)d->status), true);
        close_object(doc, " },\n");
    }
    member(doc, "route", &request->route);
    member(doc, "route_data", &request->route_data);
    doc += "\n";
    // The two texts part here: whatever is added below must be appended to both, unless it is
    // meant for one of them alone.
    logdoc = doc;
    // A private copy of a request carries the instance's identity in ci and has no cc, so ci is
    // looked at first and the instance is the fallback.
    connectorinfo_t *ci = request->ci;
    if (ci == nullptr && request->cc != nullptr)
        ci = request->cc->info;
    if (ci != nullptr) {
        std::string c = "\"connector\": { ";
        member(c, "name", ci->name != nullptr ? ci->name : "");
        member(c, "instance", std::to_string(ci->instance), true);
        member(c, "loglevel", std::to_string(ci->loglevel), true);
        member(c, "username", &ci->username);
        close_object(c, " },\n");
        doc += c;
        logdoc += c;
    }
    // CONNECTORS is replaced by configuration loads under the queue's lock.
    mutex_lock(plugin->queue->lock);
    // Copying the names lets the lock go before the connectors are visited, so the queue is not
    // held up while each one's state is collected.
    std::string names = plugin->connectors != nullptr ? plugin->connectors : "";
    mutex_unlock(plugin->queue->lock);
    std::string lines;
    plugin_foreach_connector(names.c_str(), connector_member, &lines);
    std::string lists;
    list_member(lists, "connectors", lines);
    lines.clear();
    connectorgroup_foreach(group_member, &lines);
    list_member(lists, "groups", lines);
    doc += lists;
    logdoc += lists;
    close_object(doc, "\n}");
    close_object(logdoc, "\n}");
}

// Takes both letter cases. On any other character it returns false and leaves *v unset, so the
// result must be tested before the value is used.
bool hexval(char c, int *v)
{
    if (c >= '0' && c <= '9')
        *v = c - '0';
    else if (c >= 'a' && c <= 'f')
        *v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        *v = c - 'A' + 10;
    else
        return false;
    return true;
}

// Decodes pairs of digits: 414243 gives ABC. A last digit without a partner is dropped (41424
// gives AB), and a pair with a wrong character ends the text there (41zz42 gives A).
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi, lo;
        if (!hexval(hex[i], &hi) || !hexval(hex[i + 1], &lo))
            break;
        out += (char)(hi * 16 + lo);
    }
    return out;
}

// Handles one "qe." key of the answer. The old option is removed from the message at once, while
// the new one goes into prepared, which plugin_http_parse_response attaches after the whole answer
// has been read.
void parse_qe(pluginrequest_t *request, const std::string &name, const std::string &value,
              std::vector<mgp_option_t *> &prepared)
{
    if (request->qe == nullptr)
        return;
    std::string keyword = name, encoding;
    // A name such as text/hex splits into the keyword text and the encoding /hex. With another
    // suffix the value is used as it stands, after a warning.
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        keyword = name.substr(0, slash);
        encoding = name.substr(slash);
        if (encoding != "/hex")
            xlog(XLOG_WARNING, "%s: unknown encoding '%s' ignored, please fix the plugin\n", __func__,
                 encoding.c_str());
    }
    // The service may write keywords in any letter case. The encoding was split off before this,
    // so /hex has to be in lower case.
    for (char &c : keyword)
        c = (char)toupper((unsigned char)c);
    int key = mgp_getkey(keyword.c_str());
    if (key <= 0) {
        xlog(XLOG_DEBUG, "%s: unknown message key `%s'\n", __func__, keyword.c_str());
        return;
    }
    // A service answers for the message's content, never for how the gateway tracks it.
    if (!mgp_is_user_settable(mgp_getkwhfromkey(key))) {
        xlog(XLOG_WARNING, "%s: plugin may not set message key `%s', ignored\n", __func__, keyword.c_str());
        return;
    }
    // The delete comes after the checks above, so an unknown or forbidden key leaves the message
    // untouched.
    qe_option_delete(request->qe, key);
    std::string v = encoding == "/hex" ? unhex(value) : value;
    // The parser passes no empty values, so this is a hex value whose first pair could not be
    // decoded. The option is then gone from the message and nothing replaces it.
    if (v.empty())
        return;
    if (key == MGP_KEY_CHARCODE) {
        // A recognised character code is stored as an integer; text that charcode_parse rejects
        // falls through and is stored as a string.
        int code = charcode_parse(v.c_str());
        if (code >= 0) {
            prepared.push_back(mgp_option_create_int(key, code));
            return;
        }
    }
    // The length is passed along because a decoded hex value may contain zero bytes.
    prepared.push_back(mgp_option_create_string(key, v.data(), (int)v.size()));
}

// Reads the answer from left to right as key and value tokens divided by blanks or line ends.
// Values cannot contain blanks, which is what the /hex form of message options is for. Malformed
// text ends the reading, but the pairs before it keep their effect.
void plugin_http_parse_response(pluginrequest_t *request, pluginresponse_t *response, const std::string &body)
{
    std::vector<mgp_option_t *> prepared;
    size_t at = 0, n = body.size();
    auto blank = [](char c) { return isspace((unsigned char)c) != 0; };
    for (;;) {
        while (at < n && blank(body[at]))
            at++;
        if (at >= n)
            break;
        // key: the longest run of non-blanks before the last "=" that a value follows.
        size_t end = at;
        while (end < n && !blank(body[end]))
            end++;
        std::string word = body.substr(at, end - at);
        std::string key, value;
        size_t eq = word.rfind('=');
        // Splitting at the last "=" means a key may contain one but a value may not: a=b=c gives
        // key a=b and value c. A word that starts or ends with its last "=" goes to the branch
        // below.
        if (eq != std::string::npos && eq > 0 && eq + 1 < word.size()) {
            key = word.substr(0, eq);
            value = word.substr(eq + 1);
            at = end;
        } else {
            // "key = value" or "key= value" or "key =value" with blanks around the "=".
            size_t p = end;
            std::string k = word;
            // For "route= x" the word already holds the "=", which is cut off here; for "route =
            // x" or "route =x" it is looked for after the blanks.
            if (!k.empty() && k.back() == '=')
                k.pop_back();
            else {
                while (p < n && blank(body[p]))
                    p++;
                // A word that no "=" follows ends the reading, and the rest of the body is
                // ignored.
                if (p >= n || body[p] != '=')
                    break;
                p++;
            }
            while (p < n && blank(body[p]))
                p++;
            size_t vend = p;
            while (vend < n && !blank(body[vend]))
                vend++;
            if (k.empty() || vend == p)
                break;
            key = k;
            value = body.substr(p, vend - p);
            at = vend;
        }
        xlog(XLOG_DEBUG2, "%s: found `%s' = `%s'\n", __func__, key.c_str(), value.c_str());
        if (key == "result") {
            response->result = atoi(value.c_str());
        } else if (key == "errorcode") {
            response->errorcode = atoi(value.c_str());
        } else if (key == "errormessage") {
            // Freeing the old text first means a key that occurs twice leaves the last value and
            // no leak; route and route_data below work the same way.
            kax_free(response->errormessage);
            response->errormessage = xstrdup(value.c_str());
        } else if (key == "route") {
            kax_free(response->route);
            response->route = xstrdup(value.c_str());
        } else if (key == "route_data") {
            vbuf_freeptr(&response->route_data);
            vbuf_init0(&response->route_data);
            vbuf_append(&response->route_data, value.c_str());
        } else if (key.rfind("qe.", 0) == 0) {
            parse_qe(request, key.substr(3), value, prepared);
        } else if (key.rfind("dlrinfo.", 0) == 0) {
            dlrinfo_t *d = request->dlrinfo;
            // The position was already moved past this pair, so continue goes on with the next
            // one.
            if (d == nullptr)
                continue;
            std::string f = key.substr(8);
            // These four fields are replaced as text, and status below is converted by
            // mgp_getstatus. Other names under dlrinfo are ignored without a log line.
            vbuf_t *slot = f == "mcc" ? &d->mcc : f == "mnc" ? &d->mnc : f == "msc" ? &d->msc : f == "imsi" ? &d->imsi : nullptr;
            if (slot != nullptr) {
                vbuf_freeptr(slot);
                vbuf_init0(slot);
                vbuf_append(slot, value.c_str());
            } else if (f == "status") {
                d->status = (mgp_status_t)mgp_getstatus(value.c_str());
            }
        } else {
            xlog(XLOG_DEBUG, "%s: unknown response key `%s'\n", __func__, key.c_str());
        }
    }
    // Adding the options after the loop keeps repeated keys: had the first been added at once, the
    // delete in parse_qe for the second would have removed it. The list is empty when the request
    // has no message, because parse_qe returns early then.
    for (mgp_option_t *o : prepared)
        qe_option_add0(request->qe, o);
}

// Carries the call through the single void pointer of url_perform to http_try, and the curl code
// of the latest transfer back.
struct http_call_t {
    http_slot_t *slot;
    const char *function;
    CURLcode res;
};

// Makes one transfer for url_perform, which gets 0 for success and -1 for failure.
int http_try(url_t *url, void *arg)
{
    auto *call = static_cast<http_call_t *>(arg);
    std::string address = std::string(url->ssl ? "https://" : "http://") + vbuf_notnull(&url->url);
    // Trailing slashes are removed so that one slash stands before the function name, whether or
    // not the configured URL ends in one.
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    address += "/";
    address += call->function;
    xlog(XLOG_DEBUG2, "%s: post to `%s'\n", __func__, url_log_text(address).c_str());
    // Both are reset for each transfer, so that a partial body or an overrun from an earlier one
    // is not taken for this one's.
    call->slot->respbuf.clear();
    call->slot->too_long = false;
    curl_easy_setopt(call->slot->curl, CURLOPT_URL, address.c_str());
    call->res = curl_easy_perform(call->slot->curl);
    xlog(XLOG_DEBUG2, "%s: url `%s' resulted in curl response code %d\n", __func__, url_log_text(address).c_str(),
         (int)call->res);
    // This concerns the transfer alone: an answer with status 404 or 500 also counts as success
    // here, and plugin_http_make_call looks at the status.
    return call->res == CURLE_OK ? 0 : -1;
}

// Aborts a transfer whose caller no longer waits for it: its instance is ending or the slot
// is told to stop. A hung service would otherwise hold both up for the whole time-out.
int http_progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *slot = static_cast<http_slot_t *>(arg);
    pluginthread_t *t = slot->thread;
    if (t == nullptr)
        return 0;
    // plugin_pool_stop sets the stop bit from another thread under this lock. It is released
    // before the instance is checked, since that check takes locks of its own.
    mutex_lock(t->lock);
    bool stop = (t->state & KAXTHREADSTATE_STOP) != 0;
    mutex_unlock(t->lock);
    // Non-zero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // plugin_http_make_call does not log as a warning.
    return stop || plugin_cc_terminating(t->cc) ? 1 : 0;
}

// Makes the state of a new or reloaded slot. Options set here stay on the handle for all its
// transfers; the URL and the body are set for each call.
void *plugin_http_thread_start(void *, http_pluginconfig_t *)
{
    // The parentheses matter: they zero the plain members, so thread starts as null and
    // http_progress can tell that no call is running.
    auto *slot = new http_slot_t();
    slot->curl = curl_easy_init();
    // Keeps libcurl from using signals for its time-outs, which would be process-wide and
    // unsuitable with many threads.
    curl_easy_setopt(slot->curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(slot->curl, CURLOPT_WRITEFUNCTION, http_write);
    curl_easy_setopt(slot->curl, CURLOPT_WRITEDATA, slot);
    curl_easy_setopt(slot->curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // This limit covers the whole transfer including the connect, so the two limits do not add up
    // to 30 seconds.
    curl_easy_setopt(slot->curl, CURLOPT_TIMEOUT, 15L);
    // libcurl leaves the progress function uncalled unless this is 0, and without it a stop would
    // go unnoticed until the time-out.
    curl_easy_setopt(slot->curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(slot->curl, CURLOPT_XFERINFOFUNCTION, http_progress);
    curl_easy_setopt(slot->curl, CURLOPT_XFERINFODATA, slot);
    return slot;
}

void plugin_http_thread_stop(void *state)
{
    auto *slot = static_cast<http_slot_t *>(state);
    if (slot == nullptr)
        return;
    // The handle holds pointers to the slot for its callbacks, so it has to go before the slot
    // does.
    curl_easy_cleanup(slot->curl);
    delete slot;
}

} // namespace

// Sets the plug-in up, and runs again for "after_reload", where switching every function on undoes
// what 404 answers switched off.
void plugin_http_init(http_pluginconfig_t *plugin)
{
    plugin->lang = HTTP_PLUGIN_LANG_HTTP;
    if (plugin->queue != nullptr) {
        plugin->queue->thread_start = plugin_http_thread_start;
        plugin->queue->thread_stop = plugin_http_thread_stop;
    }
    mutex_lock(plugin->lock);
    for (int f = 1; f <= 8; f++)
        plugin->functions[f] = 1;
    mutex_unlock(plugin->lock);
}

// Makes the call in the caller's thread and fills response. The return value is 1 on every path; a
// failed call shows as result 13 in the response.
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response,
                          int *timedout)
{
    http_pluginconfig_t *plugin = thread->config;
    const char *function = plugin_function_name(request->function);
    xlog(XLOG_DEBUG2, "%s: enter for plugin `%s', function `%s'\n", __func__, plugin->queue->name, function);
    // Handled here without a POST, and before the slot is checked, because it needs no curl
    // handle.
    if (request->function == PLUGIN_FUNC_AFTER_RELOAD) {
        plugin_http_init(plugin);
        return 1;
    }
    auto *slot = static_cast<http_slot_t *>(thread->threadlocal_state);
    if (slot == nullptr || slot->curl == nullptr) {
        response->result = 13;
        return 1;
    }
    std::string doc, logdoc;
    plugin_http_append_request(plugin, request, doc, logdoc);
    xlog(XLOG_DEBUG2, "%s: post data:\n%s\n", __func__, logdoc.c_str());
    std::string httplog = std::string("http.") + plugin->queue->name;
    xlog_http(httplog.c_str(), XLOG_DEBUG, "Write function:%s payload:%s\n", function, logdoc.c_str());
    curl_easy_setopt(slot->curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the text, so doc must stay unchanged until
    // url_perform returns. The next call sets a new pointer before it uses the handle.
    curl_easy_setopt(slot->curl, CURLOPT_POSTFIELDS, doc.c_str());
    curl_easy_setopt(slot->curl, CURLOPT_POSTFIELDSIZE, (long)doc.size());
    http_call_t call = {slot, function, CURLE_OK};
    // Set just for the transfer, so that http_progress checks this slot's stop bit and instance;
    // null afterwards tells it there is nothing to check.
    slot->thread = thread;
    url_t *done = url_perform(plugin->url, http_try, &call);
    slot->thread = nullptr;
    if (done == nullptr) {
        // Time-outs and aborted transfers get no warning here, but they lead to result 13 like
        // other failures.
        if (slot->too_long)
            xlog(XLOG_WARNING, "%s: plugin `%s' answered more than %d bytes\n", __func__, plugin->queue->name,
                 PLUGIN_HTTP_MAX_BODY);
        else if (call.res != CURLE_OPERATION_TIMEDOUT && call.res != CURLE_ABORTED_BY_CALLBACK)
            xlog(XLOG_WARNING, "%s: plugin `%s' got curl return code %d\n", __func__, plugin->queue->name,
                 (int)call.res);
        response->result = 13;
        // The waiting side changes this flag from its own thread, hence the lock. *timedout tells
        // the caller that nobody is waiting for the answer any more.
        mutex_lock(request->still_waiting_lock);
        if (!request->still_waiting)
            *timedout = 1;
        mutex_unlock(request->still_waiting_lock);
        return 1;
    }
    long status = 0;
    curl_easy_getinfo(slot->curl, CURLINFO_RESPONSE_CODE, &status);
    xlog(XLOG_DEBUG2, "%s: got response code %ld: `%s'\n", __func__, status, slot->respbuf.c_str());
    xlog_http(httplog.c_str(), XLOG_DEBUG, "Read status:%ld data:%s\n", status, slot->respbuf.c_str());
    if (status == 404) {
        // This function stays off until the next reload.
        mutex_lock(plugin->lock);
        // The range check protects the array. plugin_call_via_pool reads the entry under the same
        // lock and answers 0 without a POST while it is off.
        if (request->function >= 1 && request->function < DLL_FUNCNO_LAST)
            plugin->functions[request->function] = 0;
        mutex_unlock(plugin->lock);
    } else if (status >= 200 && status <= 299) {
        // For other statuses the body is not parsed, so response and message stay as they were.
        plugin_http_parse_response(request, response, slot->respbuf);
    }
    return 1;
}
