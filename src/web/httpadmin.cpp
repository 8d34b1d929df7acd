/*
 * Serves the admin pages over HTTP, writing JSON or configuration text straight into the request's
 * reply body. http_exec_admin is the way in: it splits the path into a page and a rest, checks the
 * request's origin, method and header, logs the user in, and only then calls the page function.
 * Some page functions check permissions themselves and others rely on those earlier checks, so a
 * page function should be reached through http_exec_admin. Lists are built by callbacks that end
 * each item with a comma, and the last comma is cut before the closing bracket. The configuration,
 * the reload and the activation time come through the hooks in http_admin_daemon.
 */
#include "web/httpadmin.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connector/ccadmin.h"
#include "connector/ccqueue.h"
#include "connector/ccrefresh.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "routing/connectorinstances.h"
#include "routing/mgpserver.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/secret.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/version.h"
#include "runtime/xtime.h"
#include "store/sat.h"
#include "web/httpresponse.h"
#include "web/postdata.h"
#include "web/rfc822.h"

// Zero-initialised, so each hook is null until the daemon registers it; each place that calls a
// hook tests it first.
http_admin_daemon_t http_admin_daemon = {};

namespace {

// A JSON string: the quotes and the escaped text.
void json_string(vbuf_t *body, const char *text, int len = -1)
{
    vbuf_appendbyte(body, '"');
    // A null text still yields the two quotes, which keeps the document valid JSON. A negative len
    // means the text is zero-terminated and is measured here.
    if (text != nullptr)
        vbuf_append_json(body, text, len >= 0 ? len : (int)strlen(text));
    vbuf_appendbyte(body, '"');
}

void json_string(vbuf_t *body, const std::string &text)
{
    // The length is passed along, so strlen does not end the text early at a zero byte inside it.
    json_string(body, text.data(), (int)text.size());
}

// A reply without body, under a plain content type.
void no_body(http_request_t *req, int status)
{
    req->status = status;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    // Cutting at the start of the buffer also drops whatever a page had already appended before it
    // gave up.
    vbuf_truncateat(&req->statustext, req->statustext.ptr);
}

void json_reply(http_request_t *req)
{
    // Pages call this before their checks; a later no_body turns the type back to plain text.
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
}

// The local time as YYYY-MM-DD HH:MM:SS.
void append_localtime(vbuf_t *body, time_t t)
{
    struct tm tm;
    // localtime_r fills the caller's own struct, so request threads running at once do not
    // overwrite each other's result.
    localtime_r(&t, &tm);
    char text[80]; // room for any int the fields may hold
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(body, text);
}

// ---- config ---------------------------------------------------------------------------

const char *const group_names[] = {"general",  "connectors", "connectorgroups", "databases",
                                   "domains",  "plugins",    "satpools",        "services",
                                   "throttles"};

// Indexed by section type, in step with group_names. Entry 0 is empty because the general section
// has no header line. Both tables hold nine entries, and the "type < 9" tests in config_section
// must follow if one is added.
const char *const section_words[] = {"",       "CONNECTOR", "CONNECTORGROUP",
                                     "DB",     "DOMAIN",    "PLUGIN",
                                     "SATPOOL", "SERVICE",  "THROTTLE"};

const char *level_name(int64_t level)
{
    static const char *const names[] = {"FATAL", "CRITICAL", "ERROR", "WARNING",
                                        "INFO",  "DEBUG",    "DEBUG2"};
    // A level outside 0 to 6 gives an empty text instead of reading past the table: 3 is
    // "WARNING", 7 is "".
    return level >= 0 && level < 7 ? names[level] : "";
}

// A path with the configuration directory and its "/" cut from the front.
std::string relative_path(const char *path)
{
    std::string p = path != nullptr ? path : "";
    if (zovdir != nullptr && *zovdir != '\0') {
        std::string dir = zovdir;
        // The size test keeps p[dir.size()] inside the text, and the "/" test stops a sibling
        // directory from matching. With the directory "/etc/gw", "/etc/gw/a.conf" becomes "a.conf"
        // while "/etc/gw2/a.conf" stays whole.
        if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')
            return p.substr(dir.size() + 1);
    }
    return p;
}

// The value as the page shows it; *shown false for a value written as the key alone
// (a true boolean, an empty text).
std::string value_text(const conf_entry_t *entry, const conf_value_t *value, bool json,
                       bool *keyonly)
{
    *keyonly = false;
    // A value without a string becomes "", so the cases below can use s without a null test.
    const char *s = value->string_value != nullptr ? vbuf_notnull(value->string_value) : "";
    switch (entry->type) {
    case CONF_TYPE_BOOLEAN:
        // JSON shows a boolean as "1" or "0". The text form writes a true one as the bare key and
        // a false one as key=0.
        if (json)
            return value->long_value != 0 ? "1" : "0";
        *keyonly = value->long_value != 0;
        // For a true boolean this "0" is never printed, because config_value leaves out the text
        // when keyonly is set.
        return "0";
    case CONF_TYPE_CHARCODE: return charset_name((int)value->long_value);
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_FILE_NAME: return relative_path(s);
    case CONF_TYPE_LOGLEVEL: return level_name(value->long_value);
    case CONF_TYPE_INTEGER:
    case CONF_TYPE_NON_NEGATIVE_INTEGER:
    case CONF_TYPE_NON_ZERO_INTEGER:
    case CONF_TYPE_PORT:
    case CONF_TYPE_SSL_VERSION:
    case CONF_TYPE_STATUS:
    case CONF_TYPE_TON:
    case CONF_TYPE_NPI: return std::to_string(value->long_value);
    // Types without a case of their own show the stored string. In the text form an empty one is
    // written as the bare key, in JSON as "".
    default:
        *keyonly = !json && *s == '\0';
        return s;
    }
}

// The state handed through the arg pointers of both nested walks, sections and values. last_type
// moves only in JSON form, where sections are grouped by type.
struct config_walk_t {
    vbuf_t *body;
    bool json;
    bool env_visible;
    int last_type = -1; // section type of the last section written, -1 before the first
};

void trim_commas(vbuf_t *body)
{
    // Each list item ends with a comma, so no callback has to know whether it is the last. After
    // an empty list the body ends in a bracket and nothing is cut.
    vbuf_chop_all(body, ",");
}

void config_value(conf_value_t *value, conf_value_info_t *info)
{
    // The arg is the config_walk_t that config_section passes on when it walks the values of a
    // section.
    auto *w = static_cast<config_walk_t *>(info->arg);
    const conf_entry_t *entry = info->entry;
    if (entry == nullptr || value == nullptr)
        return;
    std::string key(vbuf_notnull(&entry->name), entry->name.len);
    // A value taken from the environment shows only to a user with the environment permission. Its
    // text stays empty, so the masking below does not apply and the notice is written instead.
    bool hidden = (value->flags & CONF_VALUE_FROM_ENV) && !w->env_visible;
    bool keyonly = false;
    std::string text = hidden ? "" : value_text(entry, value, w->json, &keyonly);
    // Whoever may read the configuration need not learn the passwords in it: the peers'
    // logins, the database's and the certificate key's.
    if (secret_name(key) && !text.empty())
        text = SECRET_SHOWN;
    else if (entry->type == CONF_TYPE_ADDRESS)
        text = url_log_text(text);
    if (w->json) {
        // Values of every type, numbers and booleans included, go out as JSON strings. The comma
        // after the last one is cut by config_section.
        vbuf_append(w->body, "\n   ");
        json_string(w->body, key);
        vbuf_append(w->body, ": ");
        // Hidden, the value stays a JSON string that says so.
        json_string(w->body, hidden ? key + " set from the environment, value is hidden." : text);
        vbuf_appendbyte(w->body, ',');
        return;
    }
    vbuf_append(w->body, "\n");
    if (hidden) {
        // In the text form the notice takes the place of the key=value line and starts with "#".
        vbuf_append(w->body, ("# " + key + " set from the environment, value is hidden.").c_str());
        return;
    }
    vbuf_append(w->body, key.c_str());
    if (!keyonly) {
        vbuf_appendbyte(w->body, '=');
        vbuf_append2(w->body, text.data(), (int)text.size());
    }
}

// Called once for each section. In JSON the sections nest as group, name, values, and a group is
// opened when the type changes. This relies on the walk delivering the sections of one type
// together; a type that came back later would open a second group of the same name.
void config_section(const char *name, conf_section_t *section, void *arg)
{
    // Two levels of arg: the walk hands over its own struct, which carries the section type and,
    // in its arg, our config_walk_t.
    auto *t = static_cast<dynconf3_foreach_section_type_t *>(arg);
    auto *w = static_cast<config_walk_t *>(t->arg);
    int type = (int)t->section_no;
    if (w->json) {
        // The general section has no name level; its values stand directly in its object.
        if (type == 0) {
            vbuf_append(w->body, "\n \"general\": {");
        } else {
            if (type != w->last_type) {
                // General closes itself, so only a group above 0 is closed here. For the types 0,
                // 1, 1, 3 the first 1 opens "connectors", the second adds to it, and 3 closes it
                // and opens "databases".
                if (w->last_type > 0) {
                    trim_commas(w->body);
                    vbuf_append(w->body, "\n },");
                }
                vbuf_append(w->body, "\n \"");
                vbuf_append(w->body, type < 9 ? group_names[type] : "other");
                vbuf_append(w->body, "\": {");
            }
            vbuf_append(w->body, "\n  ");
            json_string(w->body, name);
            vbuf_append(w->body, ": {");
        }
        w->last_type = type;
        if (http_admin_daemon.section_foreach_value != nullptr)
            http_admin_daemon.section_foreach_value(section, config_value, w);
        trim_commas(w->body);
        // General is finished here. Other sections close only their own object and leave the group
        // open for the next section, or for http_exec_admin_config at the end.
        vbuf_append(w->body, type == 0 ? "\n }," : "\n  },");
        return;
    }
    // In the text form general values stand bare, while other sections are framed as "CONNECTOR
    // name <", one value per line, and ">".
    if (type != 0) {
        vbuf_append(w->body, "\n\n");
        vbuf_append(w->body, type < 9 ? section_words[type] : "");
        vbuf_appendbyte(w->body, ' ');
        vbuf_append(w->body, name);
        vbuf_append(w->body, " <");
    }
    if (http_admin_daemon.section_foreach_value != nullptr)
        http_admin_daemon.section_foreach_value(section, config_value, w);
    if (type != 0)
        vbuf_append(w->body, "\n>");
}

// ---- connectors -----------------------------------------------------------------------

bool connector_gone(connector_t *c)
{
    // A removed connector can still turn up in the table the list page walks; this flag is what
    // tells it apart.
    return (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
}

void average(vbuf_t *body, const char *name, qstats_t *q, qstats_duration_t d, time_t now)
{
    char text[64];
    // Without statistics the average is written as "0.00". The field begins with a comma, so it
    // must follow another field of the same object.
    snprintf(text, sizeof text, "%.2f", q != nullptr ? qstats_calc_average(q, d, now) : 0.0);
    vbuf_append(body, ", \"");
    vbuf_append(body, name);
    vbuf_append(body, "\": \"");
    vbuf_append(body, text);
    vbuf_append(body, "\"");
}

void admin_instance(vbuf_t *body, connectorchild_t *cc)
{
    // The state and bind type are copied under the lock, so they belong together and the
    // formatting below runs without holding it.
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    int bindtype = cc->bindtype;
    mutex_unlock(cc->threadlock);
    // Idle instances are left out, so the children listed can be fewer than the connector's
    // instances.
    if (state == KAXTHREADSTATE_IDLE)
        return;
    // The strings are copied because the pointers may only be read under userlock. It is taken
    // after threadlock is released, so the two are never nested here, and the user can be slightly
    // newer than the state.
    mutex_lock(cc->userlock);
    std::string remoteip = cc->remoteip != nullptr ? cc->remoteip : "";
    std::string username = cc->username != nullptr ? cc->username : "";
    mutex_unlock(cc->userlock);
    vbuf_append_s_i_s(body, " { \"instance\": ", cc->instance, "");
    vbuf_append_s_i_s(body, ", \"state\": ", (int)state, ", \"mode\": \"");
    vbuf_append(body, bindtype == BINDTYPE_RX    ? "RX"
                      : bindtype == BINDTYPE_TRX ? "TRX"
                      : bindtype == BINDTYPE_TX  ? "TX"
                                                 : "");
    vbuf_append(body, "\"");
    // The user name is written only together with a remote address; an instance without an address
    // shows neither.
    if (!remoteip.empty()) {
        vbuf_append(body, ", \"remoteip\": ");
        json_string(body, remoteip);
        vbuf_append(body, ", \"username\": ");
        json_string(body, username);
    }
    vbuf_append(body, " },");
}

void admin_connector(vbuf_t *body, connector_t *c, time_t now)
{
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    vbuf_append(body, " { \"name\": ");
    json_string(body, c->name);
    vbuf_append(body, ", \"type\": \"");
    vbuf_append(body, c->type == CONNECTOR_TYPE_IN ? "INCOMING" : "OUTGOING");
    vbuf_append(body, "\", \"protocol\": ");
    json_string(body, connector_getprotocolstr(c->protocol));
    vbuf_append_s_i_s(body, ", \"instances\": ", c->instances, "");
    vbuf_append_s_i_s(body, ", \"inuse\": ", inuse, "");
    vbuf_append_s_i_s(body, ", \"used\": ", maxinuse, "");
    vbuf_append_s_i_s(body, ", \"state\": ", connector_getstate(c), "");
    vbuf_append_s_i_s(body, ", \"queuesize\": ", connector_queuesize(c, 0), "");
    // A negative limit leaves its field out, while a limit of 0 is still shown.
    if (c->maxqueuesize >= 0)
        vbuf_append_s_i_s(body, ", \"max_queuesize\": ", c->maxqueuesize, "");
    if (c->maxqueuesize_soft >= 0)
        vbuf_append_s_i_s(body, ", \"max_queuesize_soft\": ", c->maxqueuesize_soft, "");
    average(body, "qstats1", c->qstats, DURATION_1MIN, now);
    average(body, "qstats5", c->qstats, DURATION_5MIN, now);
    average(body, "qstats15", c->qstats, DURATION_15MIN, now);
    vbuf_append(body, ", \"children\": [");
    pbuf_t *children = connector_get_children(c);
    for (int i = 0; i < pbuf_size(children); i++)
        admin_instance(body, static_cast<connectorchild_t *>(pbuf_getat(children, i)));
    // The list is released here, after the last instance is written. If all instances were idle,
    // the array comes out as "[ ]".
    pbuf_free(children);
    trim_commas(body);
    vbuf_append(body, " ] },");
}

// ---- queue ----------------------------------------------------------------------------

void queue_field(vbuf_t *body, const char *name, const char *value)
{
    // Missing and empty options are left out. The field starts with a comma, so queue_entry writes
    // the id before calling this.
    if (value == nullptr || *value == '\0')
        return;
    vbuf_append(body, ", \"");
    vbuf_append(body, name);
    vbuf_append(body, "\": ");
    json_string(body, value);
}

void queue_entry(QE *qe, void *arg)
{
    auto *body = static_cast<vbuf_t *>(arg);
    vbuf_append(body, " { \"id\": ");
    json_string(body, qe_id_s(qe));
    vbuf_append_s_i_s(body, ", \"msgtype\": ", qe_option_getint(qe, MGP_KEY_MSGTYPE, 0), "");
    // A missing start time reads as 0, and the starttime field is then left out.
    int start = qe_option_getint(qe, MGP_KEY_STARTSECS, 0);
    if (start > 0) {
        vbuf_append(body, ", \"starttime\": \"");
        append_localtime(body, start);
        vbuf_append(body, "\"");
    }
    queue_field(body, "username", qe_option_get(qe, MGP_KEY_USERNAME));
    queue_field(body, "xusername", qe_option_get(qe, MGP_KEY_XUSERNAME));
    queue_field(body, "sourceaddr", qe_option_get(qe, MGP_KEY_SOURCEADDR));
    queue_field(body, "destaddr", qe_option_get(qe, MGP_KEY_DESTADDR));
    vbuf_append(body, " },");
}

void satpool_entry(satpool_t *pool, void *arg)
{
    auto *body = static_cast<vbuf_t *>(arg);
    vbuf_append(body, " { \"name\": ");
    json_string(body, pool->name);
    vbuf_append(body, " },");
}

// The segments of a tail: "/a/b/c" -> a, b, c; empty segments are kept so that a path
// such as "/a//hold" does not match.
std::vector<std::string> segments(const char *tail)
{
    std::vector<std::string> out;
    std::string t = tail != nullptr ? tail : "";
    // A null, empty or slashless tail gives no segments, but "/" alone gives one empty segment.
    // Callers therefore test both the count and the contents.
    if (t.empty() || t[0] != '/')
        return out;
    size_t at = 1;
    for (;;) {
        // For "/q1/hold" the first pass finds the slash at 3 and takes "q1"; the second starts at
        // 4, finds none and takes "hold" to the end.
        size_t slash = t.find('/', at);
        out.push_back(t.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return out;
}


// ---- Requests a page of another site may have made ------------------------------------
// A browser that holds an administrator's Basic login sends it with any request a page
// makes to the gateway: a link, an image, a form. An action is therefore taken only from a
// POST that carries a header such a page cannot add (without a CORS preflight, which the
// gateway never answers), and no admin request whose Origin or Referer names another site
// is served.

// The value of the request's header name, empty when it is not there.
std::string_view header_value(const http_request_t *req, const char *name)
{
    rfc822_headerfield_t *field = rfc822_findheader(req->headers, name);
    if (field == nullptr)
        return {};
    // The view points into the request's own header, so it must not outlive the request. An absent
    // header and an empty one look the same here.
    return std::string_view(vbuf_notnull(&field->value), field->value.len);
}

// "host:port" in lower case, with defport when the authority names no port; "" for none.
std::string host_and_port(std::string_view authority, const char *defport)
{
    while (!authority.empty() && (authority.back() == ' ' || authority.back() == '\t' ||
                                  authority.back() == '\r'))
        authority.remove_suffix(1);
    if (authority.empty())
        return "";
    std::string a(authority);
    // Host names compare without regard to case, so both sides are lowered before they are
    // matched.
    for (char &c : a)
        c = (char)tolower((unsigned char)c);
    // An IPv6 literal keeps its colons inside the brackets.
    size_t colon = a.rfind(':');
    size_t bracket = a.rfind(']');
    // In "[::1]" the last colon lies before the bracket, so the default port is added; in
    // "[::1]:8080" it lies after it and the port is kept.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return a + ":" + defport;
    // A colon with nothing behind it counts as no port: "gw:" becomes "gw:80" when defport is
    // "80".
    if (colon + 1 == a.size())
        return a + defport;
    return a;
}

// Whether the http or https URL names the host and port the request was sent to.
bool names_this_host(std::string_view url, const vbuf_t *host)
{
    size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        return false; // "null" and anything else that names no site of ours
    std::string_view scheme = url.substr(0, sep);
    // The scheme decides the default port, and schemes other than http and https are turned down.
    const char *defport = scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0 ? "80"
                          : scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0
                              ? "443"
                              : nullptr;
    if (defport == nullptr)
        return false;
    std::string_view authority = url.substr(sep + 3);
    // The authority ends at the first "/", "?" or "#"; without one of these it is the whole
    // remainder.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The host is what follows the last "@", so "gw@other" is compared as "other".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string ours = host_and_port(std::string_view(vbuf_notnull(host), host->len), defport);
    // Without a Host nothing matches, so a request that gives an Origin or Referer but no Host is
    // refused.
    return !ours.empty() && host_and_port(authority, defport) == ours;
}

// Whether the Origin and the Referer, where given, name the gateway's own host.
bool from_this_site(const http_request_t *req)
{
    for (const char *name : {"Origin", "Referer"}) {
        // Presence is tested apart from the value, so a header that is there but empty fails. A
        // request with neither header passes, as clients other than browsers often send none.
        if (rfc822_findheader(req->headers, name) != nullptr &&
            !names_this_host(header_value(req, name), &req->host))
            return false;
    }
    return true;
}

} // namespace

// ---- The pages ------------------------------------------------------------------------

void http_exec_admin_info(http_request_t *req, const char *tail)
{
    vbuf_t *body = &req->statustext;
    json_reply(req);
    if (tail != nullptr && strcmp(tail, "/reload") == 0) {
        // http_exec_admin leaves this action out of its administrator test, so this permission bit
        // is the check that guards the reload.
        if (!connector_havepermission(req->cc, ADMIN_PERM_RELOAD)) {
            no_body(req, HTTP_STATUS_UNAUTHORIZED);
            return;
        }
        int rc = http_admin_daemon.refresh != nullptr ? http_admin_daemon.refresh(0, req->cc)
                                                      : MGP_RETCODE_UNSUPPORTED;
        // The reload's return code goes into the body. The HTTP status stays 200 even when the
        // reload failed, so a client must read "status".
        vbuf_append_s_i_s(body, "{ \"status\": ", rc, " }");
        return;
    }
    char version[VERSION_BUFSIZE];
    vbuf_append(body, "{ \"info\": { \"version\": ");
    json_string(body, version_get(version, ZOV_RELEASE));
    time_t at = http_admin_daemon.activated_at != nullptr ? http_admin_daemon.activated_at() : 0;
    if (at > 0) {
        vbuf_append(body, ", \"activated_at\": \"");
        append_localtime(body, at);
        vbuf_append(body, "\"");
    }
    vbuf_append(body, " } }");
}

void http_exec_admin_config(http_request_t *req, http_contenttype_t wanted)
{
    req->status = HTTP_STATUS_OK;
    // The type is plain text for both forms; wanted changes only the body.
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    if (!connector_havepermission(req->cc, ADMIN_PERM_CONFIG)) {
        no_body(req, HTTP_STATUS_UNAUTHORIZED);
        return;
    }
    config_walk_t w;
    w.body = &req->statustext;
    // Wanted kinds other than JSON, no extension included, get the text form.
    w.json = wanted == HTTP_CONTENTTYPE_JSON;
    w.env_visible = connector_havepermission(req->cc, ADMIN_PERM_ENVIRONMENT);
    if (w.json)
        vbuf_append(w.body, "{ \"config\": {");
    if (http_admin_daemon.foreach_section_type != nullptr)
        http_admin_daemon.foreach_section_type(config_section, &w);
    if (w.json) {
        trim_commas(w.body);
        // Closes the group config_section left open for the last section. A last_type of 0 means
        // only general was written, which closed itself, and -1 means no section at all.
        if (w.last_type > 0)
            vbuf_append(w.body, "\n }");
        vbuf_append(w.body, "\n} }\n");
    }
}

void http_exec_admin_connectors(http_request_t *req)
{
    req->status = HTTP_STATUS_OK;
    json_reply(req);
    std::vector<connector_t *> list;
    for (int i = 0; i < connector_count(); i++) {
        connector_t *c = connector_getat(i);
        if (c != nullptr && !connector_gone(c))
            list.push_back(c);
    }
    // connector_order_by_name compares through pointers to the elements, as qsort does; the lambda
    // turns its result into the less-than std::sort needs.
    std::sort(list.begin(), list.end(), [](connector_t *a, connector_t *b) {
        return connector_order_by_name(&a, &b) < 0;
    });
    // The clock the rate counters count by.
    time_t now = req->ct != nullptr ? req->ct->now.wallclock.tv_sec : xgetsecs2(__func__);
    vbuf_t *body = &req->statustext;
    vbuf_append(body, "{ \"list\": [");
    for (connector_t *c : list)
        admin_connector(body, c, now);
    trim_commas(body);
    vbuf_append(body, " ] }");
}

void http_exec_admin_queue(http_request_t *req, const char *tail)
{
    json_reply(req);
    std::vector<std::string> seg = segments(tail);
    // The tail must be exactly one non-empty segment: "/q1" is looked up, while "/", "/q1/" and
    // "/q1/x" end in 404.
    connector_t *c = seg.size() == 1 && !seg[0].empty() ? connector_getbyname(seg[0].c_str())
                                                         : nullptr;
    if (c == nullptr) {
        no_body(req, HTTP_STATUS_NOT_FOUND);
        return;
    }
    vbuf_t *body = &req->statustext;
    vbuf_append_s_i_s(body, "{ \"state\": ", connector_getstate(c), ", \"queue\": [");
    // No user named: the listing itself limits a user without 0x40 to his own messages.
    int n = connectorqueue_collect(req->ct, c->name, nullptr, 10, queue_entry, body);
    trim_commas(body);
    // The size follows the list because it is known only once the messages have been collected.
    vbuf_append_s_i_s(body, " ], \"queuesize\": ", n, " }");
}

int http_exec_admin_connector(http_request_t *req, const char *tail)
{
    json_reply(req);
    std::vector<std::string> seg = segments(tail);
    // Accepts "/connector/operation" with an optional third segment, the target connector.
    if (seg.size() < 2 || seg.size() > 3 || seg[0].empty() || seg[1].empty() ||
        (seg.size() == 3 && seg[2].empty()))
        return HTTP_STATUS_NOT_FOUND;
    connector_t *c = connector_getbyname(seg[0].c_str());
    connector_t *target = seg.size() == 3 ? connector_getbyname(seg[2].c_str()) : nullptr;
    // A third segment must name an existing connector whatever the operation, although only
    // moveall uses it.
    if (c == nullptr || (seg.size() == 3 && target == nullptr))
        return HTTP_STATUS_NOT_FOUND;
    connectorchild_t *cc = req->cc;
    const std::string &op = seg[1];
    // Maps each operation to the permission it needs. A new entry also needs a branch below;
    // without one it would answer "{}" and do nothing.
    struct {
        const char *name;
        int permission;
    } const ops[] = {{"hold", ADMIN_PERM_HOLD},   {"unhold", ADMIN_PERM_HOLD},
                     {"release", ADMIN_PERM_CLOSE}, {"forceclose", ADMIN_PERM_CLOSE},
                     {"bounce", ADMIN_PERM_CLOSE},  {"clear", ADMIN_PERM_CLEAR},
                     {"moveall", ADMIN_PERM_MOVE}};
    int permission = -1;
    for (const auto &o : ops)
        if (op == o.name)
            permission = o.permission;
    vbuf_t *body = &req->statustext;
    // An unknown operation is reported in the body with status 200, and the name from the URL goes
    // through json_string to be escaped.
    if (permission < 0) {
        vbuf_append(body, "{ \"error\": ");
        json_string(body, "Unknown operation " + op);
        vbuf_append(body, " }");
        return HTTP_STATUS_OK;
    }
    if (!connector_havepermission(cc, permission))
        return HTTP_STATUS_UNAUTHORIZED;
    if (op == "hold" || op == "unhold") {
        connector_hold(cc, c, op == "hold");
    } else if (op == "release") {
        // The three closing operations are one call told apart by its second argument: 0 for
        // release, 1 for forceclose, 2 for bounce.
        connector_force_close(c, 0, -1, nullptr);
    } else if (op == "forceclose") {
        connector_force_close(c, 1, -1, nullptr);
    } else if (op == "bounce") {
        connector_force_close(c, 2, -1, nullptr);
    } else if (op == "clear") {
        // The logged-in user's name is fetched into a local buffer for the deletion, and the
        // buffer must be freed once that is done.
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        connector_deletemessages(c, &user, 1);
        vbuf_freeptr(&user);
    } else if (op == "moveall") {
        // Reached when moveall was given without a third segment; moving needs a target, so this
        // too is a 404.
        if (target == nullptr)
            return HTTP_STATUS_NOT_FOUND;
        connector_movemessages(cc, c, target, nullptr);
    }
    vbuf_append(body, "{}");
    return HTTP_STATUS_OK;
}

// Makes no permission check of its own; http_exec_admin has tested for an administrator before
// calling it.
void http_exec_admin_satpools(http_request_t *req)
{
    json_reply(req);
    vbuf_t *body = &req->statustext;
    vbuf_append(body, "{ \"list\": [");
    sat_for_all_pools(satpool_entry, body);
    trim_commas(body);
    vbuf_append(body, " ] }");
}

void http_exec_admin(http_request_t *req, const char *tail, http_contenttype_t wanted)
{
    connectorchild_t *cc = req->cc;
    // "/page" and the rest; a query was cut off by the server.
    std::string path = tail != nullptr ? tail : "";
    size_t q = path.find('?');
    if (q != std::string::npos)
        path.resize(q);
    // The search starts at 1 to skip the leading slash. "/connector/q1/hold" gives the page
    // "connector" and the rest "/q1/hold"; "/info" gives "info" and an empty rest.
    size_t end = path.find('/', 1);
    std::string page = path.size() > 1 ? path.substr(1, end == std::string::npos ? std::string::npos : end - 1) : "";
    std::string rest = end == std::string::npos ? "" : path.substr(end);
    // Refused before the login is looked at: a forged request costs the user no failed
    // login, and tells its maker nothing.
    const bool action = page == "connector" || (page == "info" && rest == "/reload");
    if (!from_this_site(req)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s admin request from another site refused\n", __func__,
              cc_name(cc));
        no_body(req, HTTP_STATUS_FORBIDDEN);
        return;
    }
    if (action && req->nmethod != HTTP_METHOD_POST) {
        no_body(req, HTTP_STATUS_METHOD_NOT_ALLOWED);
        // A 405 reply has to name the methods that are accepted, hence the Allow line.
        vbuf_append(&req->request_headers, "Allow: POST\r\n");
        return;
    }
    // A header that is present but empty is refused like a missing one.
    if (action && header_value(req, ADMIN_ACTION_HEADER).empty()) {
        no_body(req, HTTP_STATUS_FORBIDDEN);
        return;
    }
    char *user = nullptr;
    int rc = http_authorize(cc, req, nullptr, nullptr, nullptr, &user, nullptr);
    if (rc != 0) {
        // The reply kind is still text: the row is a text row whatever the extension.
        req->status = HTTP_STATUS_UNAUTHORIZED;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        http_request_set_response(req, nullptr, rc, "Login failed", nullptr, nullptr);
        return;
    }
    // The old name is freed only after the login succeeded, and the request then owns the new one.
    kax_free(req->username);
    req->username = user;
    // The default for the pages below; a page that refuses or finds nothing replaces it.
    req->status = HTTP_STATUS_OK;
    CCLOG(cc, XLOG_DEBUG, "%s: %s page `%s' tail `%s'\n", __func__, cc_name(cc), page.c_str(),
          rest.c_str());
    // The sessions' users and addresses, the version and the pools are an administrator's
    // to see.
    if ((page == "connectors" || page == "satpools" || (page == "info" && !action)) &&
        !connector_havepermission(cc, ADMIN_PERMS_ADMINISTRATOR)) {
        no_body(req, HTTP_STATUS_FORBIDDEN);
        return;
    }
    if (page == "info") {
        http_exec_admin_info(req, rest.c_str());
    } else if (page == "config") {
        http_exec_admin_config(req, wanted);
    } else if (page == "connectors") {
        http_exec_admin_connectors(req);
    } else if (page == "queue") {
        http_exec_admin_queue(req, rest.c_str());
    } else if (page == "connector") {
        int status = http_exec_admin_connector(req, rest.c_str());
        // The operation returns its status instead of setting it. For anything but 200, no_body
        // sets the status and clears the reply body.
        if (status != HTTP_STATUS_OK)
            no_body(req, status);
    } else if (page == "satpools") {
        http_exec_admin_satpools(req);
    } else {
        // Unknown pages are answered only after the login, so a caller without one gets 401 and
        // does not learn which pages exist.
        no_body(req, HTTP_STATUS_NOT_FOUND);
    }
}
