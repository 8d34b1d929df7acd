// Parsers of the connector options that carry a small language of their own, and the
// reading of those options into the connector being configured.
#include "routing/connectorparse.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccfailure.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/errorfilter.h"
#include "connector/proxy.h"
#include "daemon/dynconf3.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "routing/urlhandlers.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/vbuftype.h"
#include "store/ipaccess.h"
#include "store/sat.h"
#include "web/httptransport.h"

// Turns a protocol constant into one bit, so a set of protocols fits in one mask: PBIT(UCP) |
// PBIT(SMPP) names two of them for connector_key_allowed. The shift only works for PROTOCOL_
// values below the width of an unsigned int.
#define PBIT(p) (1u << (PROTOCOL_##p))

// Commas and blanks count alike and runs of them collapse, so "a,b", "a b" and "a, ,b" hold the
// same two names. Callers pass the character as unsigned char, because isspace is undefined for
// negative values.
static bool is_sep(int ch) { return ch == ',' || isspace(ch); }

// ---- proxy partners -------------------------------------------------------------------

void proxyentry_free(proxyentry_t *entry)
{
    if (entry == nullptr)
        return;
    kax_free(entry->name);
    kax_free(entry);
}

// Adapter with the void pointer signature that pbuf_create takes, so that freeing the entries
// buffer also frees each partner's name.
static void proxyentry_free_cb(void *entry) { proxyentry_free(static_cast<proxyentry_t *>(entry)); }

// Reads names up to an optional "/mode" and returns a new configuration that the caller owns. Null
// comes back only for a null or empty text; a text of nothing but separators gives a configuration
// without entries.
proxyconfig_t *proxy_parse(const char *text)
{
    static const char fn[] = "proxy_parse";
    if (text == nullptr || *text == '\0') {
        xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", fn);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: parse `%s'\n", fn, text);
    auto *config = static_cast<proxyconfig_t *>(kax_calloc(1, sizeof(proxyconfig_t)));
    config->lock = mutex_create();
    config->entries = pbuf_create(4, 4, proxyentry_free_cb);

    const char *p = text;
    bool lb = false;
    while (*p != '\0') {
        if (is_sep((unsigned char)*p)) {
            p++;
            continue;
        }
        // The mode has to be the whole rest of the text in capitals, since strcmp compares up to
        // the end: "/LB" counts, while "/lb" or "/LB" followed by a blank is one of the ignored
        // modes.
        if (*p == '/') {
            // The mode ends the list; anything but the two known modes is ignored.
            if (strcmp(p + 1, "LB") == 0) {
                config->flags |= PROXYCONFIG_LB;
                lb = true;
            } else if (strcmp(p + 1, "MULTI") == 0) {
                config->flags |= PROXYCONFIG_MULTI;
            }
            break;
        }
        const char *start = p;
        // The first character is neither a separator nor a slash, so a name has at least one
        // character and the outer loop moves on. A slash stops the name without being consumed: in
        // "b/LB" the entry is "b" and the next turn reads the mode.
        while (*p != '\0' && *p != '/' && !is_sep((unsigned char)*p))
            p++;
        auto *entry = static_cast<proxyentry_t *>(kax_calloc(1, sizeof(proxyentry_t)));
        entry->name = static_cast<char *>(kax_malloc((size_t)(p - start) + 1));
        memcpy(entry->name, start, (size_t)(p - start));
        entry->name[p - start] = '\0';
        if (*p == '\0' || *p == '/')
            xlog(XLOG_DEBUG2, "%s: add final entry for %s\n", fn, entry->name);
        else
            xlog(XLOG_DEBUG2, "%s: add entry for %s\n", fn, entry->name);
        pbuf_append(config->entries, entry);
    }
    // Several partners without load balancing are marked as ordered. "a,b" gets ORDER, "a,b/MULTI"
    // gets both MULTI and ORDER, "a,b/LB" gets LB alone, and a single name gets no ORDER.
    if (pbuf_size(config->entries) > 1 && !lb)
        config->flags |= PROXYCONFIG_ORDER;
    return config;
}

// ---- prefix replacements --------------------------------------------------------------

replace_t *replace_create(void)
{
    auto *r = static_cast<replace_t *>(kax_calloc(1, sizeof(replace_t)));
    r->old_prefix = xstrdup("");
    r->new_prefix = xstrdup("");
    return r;
}

static void replace_destroy_cb(void *r) { replace_destroy(static_cast<replace_t *>(r)); }

// Creates the list with its first pair, so a list pointer that is still null tells the caller that
// no pair was found. The list frees its entries through replace_destroy_cb; both prefixes are
// copied, so the parser may clear and reuse its strings.
static void replace_add(list_t **listp, const std::string &oldp, const std::string &newp)
{
    static const char fn[] = "connector_parsereplaceentry";
    xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", fn, oldp.c_str(), newp.c_str());
    if (*listp == nullptr)
        *listp = list_create(LISTTYPE_LL, nullptr, replace_destroy_cb);
    if (*listp == nullptr)
        return;
    replace_t *r = static_cast<replace_t *>(kax_calloc(1, sizeof(replace_t)));
    r->old_prefix = xstrdup(oldp.c_str());
    r->new_prefix = xstrdup(newp.c_str());
    list_insertx(*listp, r);
}

// Reads "old/new" pairs character by character and returns how many it added. BETWEEN waits for a
// pair, OLD collects up to the slash, NEW collects up to the next comma or slash. "+49/0049, 00/+"
// adds "+49" to "0049" and "00" to "+", and returns 2.
int connector_parsereplaceentry(list_t **listp, const char *value)
{
    static const char fn[] = "connector_parsereplaceentry";
    enum { BETWEEN, OLD, NEW } state = BETWEEN;
    std::string oldp, newp;
    int added = 0;
    if (value == nullptr)
        return 0;
    for (const char *p = value; *p != '\0'; p++) {
        int ch = (unsigned char)*p;
        // An escaped character is taken literally, even if it is a comma, slash or blank: "a\,b/c"
        // has the old prefix "a,b". Between pairs it starts a new old prefix, hence the change to
        // OLD. The extra step of p keeps the loop from reading it a second time.
        if (ch == '\\') {
            // A backslash at the very end escapes nothing.
            if (p[1] == '\0')
                break;
            ch = (unsigned char)*++p;
            if (state == NEW)
                newp += (char)ch;
            else {
                oldp += (char)ch;
                state = OLD;
            }
            continue;
        }
        switch (state) {
        case BETWEEN:
            if (is_sep(ch))
                break;
            // A slash with nothing before it starts a pair whose old prefix is empty, so "/49" is
            // a valid entry.
            if (ch == '/') {
                state = NEW;
            } else {
                oldp += (char)ch;
                state = OLD;
            }
            break;
        case OLD:
            // Blanks inside a prefix are dropped rather than ending it: "4 9/0" has the old prefix
            // "49". Only an escaped blank is kept.
            if (isspace(ch))
                break;
            // The slash is what makes a pair. A comma that comes first discards the collected
            // text, so "49,50/0" yields only the pair from "50" to "0".
            if (ch == '/') {
                state = NEW;
            } else if (ch == ',') {
                xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", fn, oldp.c_str());
                oldp.clear();
                state = BETWEEN;
            } else {
                oldp += (char)ch;
            }
            break;
        case NEW:
            if (isspace(ch))
                break;
            // A second slash closes the pair just as a comma does, so "a/b/c/d" gives "a" to "b"
            // and "c" to "d".
            if (ch == ',' || ch == '/') {
                replace_add(listp, oldp, newp);
                added++;
                oldp.clear();
                newp.clear();
                state = BETWEEN;
            } else {
                newp += (char)ch;
            }
            break;
        }
    }
    // The end of the text closes a pair too. "a/" ends in NEW and is added with an empty new
    // prefix, while "a" ends in OLD and is dropped for lack of a slash.
    if (state == OLD) {
        xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", fn, oldp.c_str());
    } else if (state == NEW) {
        replace_add(listp, oldp, newp);
        added++;
    }
    return added;
}

// Feeds every value of a key into one list, so pairs may be spread over several lines or share
// one. Returns null instead of an empty list, which read_replacements takes as a reason to leave
// the current setting alone.
list_t *connector_parsereplacelist(pbuf_t *values)
{
    list_t *list = nullptr;
    for (int i = 0; i < pbuf_size(values); i++)
        connector_parsereplaceentry(&list, vbuf_tostring((vbuf_t *)pbuf_getat(values, i)));
    if (list != nullptr && list_size(list) == 0) {
        list_destroy(list);
        list = nullptr;
    }
    return list;
}

// ---- substitution lists and the destination pattern -----------------------------------

sublist_t *connector_parseregexplist(pbuf_t *values)
{
    // Passed by address, so that sublist_append can set it when the first expression arrives.
    // Without values it stays null, and read_regexps then keeps what the connector already has.
    sublist_t *list = nullptr;
    for (int i = 0; i < pbuf_size(values); i++) {
        auto *v = static_cast<vbuf_t *>(pbuf_getat(values, i));
        sublist_append(&list, vbuf_notnull(v), vbuf_length(v));
    }
    return list;
}

// Joins all values into one pattern: "49" and "43" become "(49)|(43)". The parentheses keep an
// alternation inside one value from mixing with its neighbours. Null means either no values or a
// pattern that does not compile, so the caller has to check the number of values first.
pcre2_code_8 *connector_compile_regexplist(connector_t *connector, pbuf_t *values)
{
    static const char fn[] = "connector_compile_regexplist";
    if (pbuf_size(values) == 0)
        return nullptr;
    const char *name = connector_name(connector);
    std::string pattern;
    for (int i = 0; i < pbuf_size(values); i++) {
        const char *v = vbuf_notnull((vbuf_t *)pbuf_getat(values, i));
        xlog(XLOG_DEBUG, "%s: %s valid destaddr `%s'\n", fn, name, v);
        if (i > 0)
            pattern += "|";
        pattern += "(";
        pattern += v;
        pattern += ")";
    }
    int err = 0;
    PCRE2_SIZE pos = 0;
    // PCRE2_ANCHORED ties the match to its starting position but not to the end of the address:
    // "(49)|(43)" accepts "4912" and refuses "0049". A value that must match the whole address
    // needs its own "$".
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)pattern.c_str(), pattern.size(), PCRE2_ANCHORED,
                                     &err, &pos, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR msg[1024];
        pcre2_get_error_message(err, msg, sizeof msg);
        // The position counts from the start of the joined pattern, including the added
        // parentheses and bars, and not from the start of the single value that caused the error.
        xlog(XLOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n", fn, name,
             pattern.c_str(), (const char *)msg, (long)pos);
        return nullptr;
    }
    return code;
}

// ---- pools, domains and addresses -----------------------------------------------------

pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names)
{
    static const char fn[] = "connector_findsatpools";
    int n = pbuf_size(names);
    if (n == 0)
        return nullptr;
    // PBUF_NOFREE makes this a list of borrowed pointers: freeing it leaves the pools themselves
    // alone. A name that satpool_find does not know leaves a null in its place, so readers of the
    // list must expect null entries.
    pbuf_t *pools = pbuf_create(n, 2, PBUF_NOFREE);
    for (int i = 0; i < n; i++) {
        const char *name = vbuf_notnull((vbuf_t *)pbuf_getat(names, i));
        satpool_t *pool = satpool_find(name);
        if (pool == nullptr)
            xlog(XLOG_INFO, "%s: %s can't find SAT pool %s\n", fn, connector_name(connector), name);
        // The place stays, so that the positions match the names.
        pbuf_putat(pools, i, pool);
    }
    return pools;
}

// The list is created with the first name, so a text without names returns null; read_local treats
// that as an error. The names are copies which the list frees.
pbuf_t *connector_parsedomains(const char *text)
{
    static const char fn[] = "connector_parsedomains";
    pbuf_t *list = nullptr;
    const char *p = text != nullptr ? text : "";
    while (*p != '\0') {
        if (is_sep((unsigned char)*p)) {
            p++;
            continue;
        }
        const char *start = p;
        while (*p != '\0' && !is_sep((unsigned char)*p))
            p++;
        std::string name(start, (size_t)(p - start));
        xlog(XLOG_DEBUG, "%s: Add local domain %s\n", fn, name.c_str());
        if (list == nullptr)
            list = pbuf_create(4, 4, kax_free);
        pbuf_append(list, xstrdup(name.c_str()));
    }
    return list;
}

// Only a coarse filter that covers the characters of IPv4 and IPv6 addresses. Something like
// "1.2.3" passes here, and judging its form is left to ipaccess_add.
static bool is_addr_char(int ch) { return isxdigit(ch) || ch == '.' || ch == ':'; }

pbuf_t *connector_parseips(const char *text)
{
    static const char fn[] = "connector_parseips";
    if (text == nullptr)
        text = "";
    xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", fn, text);
    pbuf_t *list = pbuf_create(4, 4, ipaccess_entry_free);
    const char *p = text;
    while (*p != '\0') {
        if (is_sep((unsigned char)*p)) {
            p++;
            continue;
        }
        const char *start = p;
        while (is_addr_char((unsigned char)*p))
            p++;
        std::string addr(start, (size_t)(p - start));
        int width = -1;
        if (!addr.empty() && *p == '/' && isdigit((unsigned char)p[1])) {
            p++;
            // Bounded so that a long digit run cannot overflow; any real width is small.
            long w = 0;
            while (isdigit((unsigned char)*p)) {
                // Stops growing once w has reached four digits but still consumes the rest:
                // "12345" ends as 1234. The result fits an int on the way to ipaccess_add.
                if (w < 1000)
                    w = w * 10 + (*p - '0');
                p++;
            }
            width = (int)w;
        }
        if (addr.empty() || (*p != '\0' && !is_sep((unsigned char)*p))) {
            xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", fn, (int)(p - text), text);
            pbuf_free(list);
            return nullptr;
        }
        if (ipaccess_add(list, addr.c_str(), width) != 0) {
            xlog(XLOG_ERROR, "%s: Can't parse address %s\n", fn, addr.c_str());
            pbuf_free(list);
            return nullptr;
        }
    }
    return list;
}

// ---- plug-ins -------------------------------------------------------------------------

static void pluginusage_free_cb(void *usage) { pluginusage_xfree(static_cast<pluginusage_t *>(usage)); }

// Adds one plug-in to the set collected in load, or sets load->fail. The fail mark matters because
// connector_loadplugins looks at it, and not at the return value, to stop and to throw the set
// away.
int connector_loadplugin(pluginloadarg_t *load, const char *name, const char *arg)
{
    static const char fn[] = "connector_loadplugin";
    const char *cname = connector_name(load->connector);
    http_pluginconfig_t *plugin = plugin_find(name);
    // Being known by name is not enough: a plug-in without a queue is refused in the same way as
    // an unknown one.
    if (plugin == nullptr || plugin->queue == nullptr) {
        xlog(XLOG_ERROR, "%s: Connector %s can't load plugin %s\n", fn, cname, name);
        load->fail = 1;
        return -1;
    }
    // One plug-in with this function marks the whole set; read_plugins later turns the mark into
    // CONNECTOR_FLAG2_ROUTE_WORKER on the connector.
    if (pluginconfig_have(plugin, PLUGIN_FUNC_BEFORE_ROUTE))
        load->flags |= CONNECTOR_PLUGINS_BEFORE_ROUTE;
    pluginusage_t *usage = pluginusage_create();
    usage->pluginconfig = plugin;
    if (arg != nullptr) {
        vbuf_append(&usage->arg, arg);
        xlog(XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s' with arg `%s'\n", fn, cname, name,
             arg);
    } else {
        xlog(XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n", fn, cname, name);
    }
    if (load->list == nullptr)
        load->list = pbuf_create(4, 4, pluginusage_free_cb);
    pbuf_append(load->list, usage);
    return 0;
}

// Splits "name:arg, name" at commas and loads the items in order, skipping blank ones. A comma
// always ends an item, so an argument cannot contain one. On failure the plug-ins already loaded
// stay in load->list for connector_loadplugins to free.
int connector_loadpluginlist(pluginloadarg_t *load, const char *value)
{
    const char *p = value != nullptr ? value : "";
    while (*p != '\0') {
        const char *end = strchr(p, ',');
        std::string item = end != nullptr ? std::string(p, (size_t)(end - p)) : std::string(p);
        p = end != nullptr ? end + 1 : p + strlen(p);
        // Blanks around a name are not part of it.
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        if (b == std::string::npos)
            continue;
        item = item.substr(b, e - b + 1);
        // Only the first colon separates, so "log:file:a" is the plug-in "log" with the argument
        // "file:a". Blanks were trimmed at the ends of the item only, so those beside the colon
        // remain part of the name or argument.
        size_t colon = item.find(':');
        std::string name = item.substr(0, colon);
        const char *arg = nullptr;
        // Declared outside the block below because arg points into it until connector_loadplugin
        // has run. "name:" passes an empty argument, while "name" alone passes null.
        std::string argtext;
        if (colon != std::string::npos) {
            argtext = item.substr(colon + 1);
            arg = argtext.c_str();
        }
        if (connector_loadplugin(load, name.c_str(), arg) != 0)
            return -1;
    }
    return 0;
}

pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags)
{
    pluginloadarg_t load = {0, 0, connector, nullptr};
    for (int i = 0; i < pbuf_size(values) && !load.fail; i++)
        connector_loadpluginlist(&load, vbuf_tostring((vbuf_t *)pbuf_getat(values, i)));
    if (load.fail) {
        pbuf_free(load.list);
        return nullptr;
    }
    // Written only on success, so the caller must give the variable a starting value, as
    // read_plugins does with 0.
    if (flags != nullptr)
        *flags = load.flags;
    return load.list;
}

// ---- URL handlers ---------------------------------------------------------------------

static bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    // The length test has to come first: with a shorter string the unsigned subtraction would wrap
    // around to a huge position and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// PERL_SERVER of the configuration being read while a section is read, taken before the
// walk over the sections: the walk holds the configuration lock, which the general
// getters take too. A refresh makes its configuration current only after every section
// was read, so the value comes from that one, not from the configuration still in use.
static const vbuf_t *reading_perl_server = nullptr;

static std::string perl_server(void)
{
    // Has a value only while connector_read_parsed_options runs. Called at any other time, the .pl
    // branches below behave as if PERL_SERVER were not set.
    return reading_perl_server != nullptr ? vbuf_notnull(reading_perl_server) : "";
}

static std::string config_path(const std::string &name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    // The global is copied so that the same kax_free below fits both cases, the copy and the
    // string from zovdir_init. Without the copy the global directory would be freed.
    char *dir = zovdir != nullptr ? xstrdup(zovdir) : zovdir_init();
    std::string path = std::string(dir != nullptr ? dir : "") + "/" + name;
    kax_free(dir);
    return path;
}

// Reads "prefix:library" or "prefix:library:function" and appends a handler to list. Only a null
// or unmatched line returns -1; a library that cannot be used still gives 0, with its handler
// marked HTTP_PLUGINCONFIG_FAILED.
int connector_parse_urlhandler(const char *line, pbuf_t *list)
{
    static const char fn[] = "connector_parse_urlhandler";
    regexp_matcher_t matcher{};
    if (line == nullptr ||
        matcher_init_regexp(&matcher, "([^:\\s]+):([^:\\s]+)(?::([^:\\s]+))?") != 0)
        return -1;
    // The count includes the whole match: 3 for "/sms:sms.so" and 4 for "/sms:sms.so:run", where
    // group 3 holds "run". That is why group 3 is read only when n is above 3.
    int n = matcher_match(&matcher, line);
    if (n < 3) {
        matcher_destroy(&matcher);
        return -1;
    }
    // Copied into strings of their own, because the matcher is destroyed before the handler is
    // built.
    std::string prefix = matcher_result(&matcher, 1);
    std::string library = matcher_result(&matcher, 2);
    const char *f = n > 3 ? matcher_result(&matcher, 3) : nullptr;
    std::string func = f != nullptr ? f : "";
    matcher_destroy(&matcher);
    xlog(XLOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", fn, n, prefix.c_str(),
         library.c_str(), func.c_str());

    http_pluginconfig_t *handler = http_pluginconfig_create();
    vbuf_append(&handler->prefix, prefix.c_str());
    if (!func.empty())
        handler->funcname = xstrdup(func.c_str());
    std::string path = config_path(library);
    handler->filename = xstrdup(path.c_str());
    // A Perl script is not opened here. The handler is only told its language and the server that
    // is to run it, whereas other libraries are opened at once by http_pluginconfig_open.
    if (ends_with(library, ".pl")) {
        std::string server = perl_server();
        if (server.empty()) {
            xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n", fn,
                 path.c_str());
            handler->flags |= HTTP_PLUGINCONFIG_FAILED;
        } else {
            handler->lang = HTTP_PLUGIN_LANG_EEI;
            vbuf_append(&handler->eei_server, server.c_str());
        }
    } else if (!http_pluginconfig_open(handler)) {
        handler->flags |= HTTP_PLUGINCONFIG_FAILED;
    }
    pbuf_append(list, handler);
    return 0;
}

pbuf_t *connector_parse_urlhandlers(pbuf_t *values)
{
    if (pbuf_size(values) == 0)
        return nullptr;
    // The list does not own the handlers, so freeing it would not free them; read_urlhandlers
    // passes it on to connector_set_pluginconfigs. A line that does not parse adds nothing, and
    // the remaining lines are still read.
    pbuf_t *list = pbuf_create(pbuf_size(values), 2, PBUF_NOFREE);
    for (int i = 0; i < pbuf_size(values); i++)
        connector_parse_urlhandler(vbuf_tostring((vbuf_t *)pbuf_getat(values, i)), list);
    return list;
}

// ---- driver libraries -----------------------------------------------------------------

void connector_protodriver_setdefault(connector_t *connector)
{
    static const char fn[] = "connector_protodriver_setdefault";
    protodriver_t *d = connector->protodriver;
    // A script's server may offer its own transport too.
    if (d->transport_init != nullptr || d->write != nullptr || d->funcexists[PROTODRIVER_TRANSPORT_INIT] ||
        d->funcexists[PROTODRIVER_WRITE])
        return;
    xlog(XLOG_DEBUG, "%s: %s neither transport_init nor transport_write found, using http\n", fn,
         connector_name(connector));
    // Reached only when the driver has neither transport_init nor write, by pointer or by mark.
    // The HTTP functions are installed as a complete set, so that a connection opened by one
    // transport is not read or closed by another.
    d->transport_init = httptransport_init;
    d->transport_free = httptransport_free;
    d->read2 = httptransport_read;
    d->write2 = httptransport_write;
    d->funcexists[PROTODRIVER_TRANSPORT_INIT] = 1;
    d->funcexists[PROTODRIVER_TRANSPORT_FREE] = 1;
    d->funcexists[PROTODRIVER_READ2] = 1;
    d->funcexists[PROTODRIVER_WRITE2] = 1;
    // The HTTP transport fills the read2 and write2 slots, so the plain pair is emptied. Pointer
    // and funcexists mark change together, because either may be tested, as the check at the top
    // of this function does.
    d->write = nullptr;
    d->read = nullptr;
    d->funcexists[PROTODRIVER_WRITE] = 0;
    d->funcexists[PROTODRIVER_READ] = 0;
}

// Looks an optional entry point up into *slot and marks whether it exists.
template <typename F>
static void driver_lookup(void *handle, protodriver_t *d, int index, const char *name, F *slot)
{
    *slot = reinterpret_cast<F>(dll_sym(handle, name));
    // A missing symbol is no error here: the slot becomes null and its mark 0. Only driver_setup
    // is compulsory, and connector_openlibrary looks that one up itself.
    d->funcexists[index] = *slot != nullptr ? 1 : 0;
}

// Returns 1 for success and 0 for failure, unlike the 0 and -1 of the readers below; read_library
// translates. The driver table is emptied before anything is opened, so after a failure the
// connector has no entry points of an earlier library either.
int connector_openlibrary(connector_t *connector, const char *library, const char *config)
{
    static const char fn[] = "connector_openlibrary";
    // A connector without instances has nothing to run, so this counts as success and the library
    // is not even opened.
    if (connector->instances == 0)
        return 1;
    if (library == nullptr)
        library = "";
    if (connector->protodriver == nullptr)
        connector->protodriver = protodriver_create();
    protodriver_t *d = connector->protodriver;
    // Nothing of an earlier library may survive into this one.
    *d = protodriver_t{};

    if (ends_with(library, ".pl")) {
        if (perl_server().empty()) {
            xlog(XLOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n", fn,
                 connector->name);
            return 0;
        }
        // The driver's servers are the general PERL_SERVER of this reading.
        if (connector->perlinfo == nullptr) {
            connector->perlinfo = http_pluginconfig_create();
            vbuf_append(&connector->perlinfo->eei_server, perl_server().c_str());
        }
        if (dll_eei_open(connector, library, config) != 1)
            return 0;
        // Has to follow dll_eei_open, since the default transport is chosen by looking at what the
        // driver table holds at that point.
        connector_protodriver_setdefault(connector);
        return 1;
    }

    void *handle = dll_open(library);
    if (handle == nullptr) {
        xlog(XLOG_ERROR, "%s: %s Can't open library: %s\n", fn, connector->name, dll_error());
        return 0;
    }
    auto setup = reinterpret_cast<protodriver_setup_func_t>(dll_sym(handle, "driver_setup"));
    if (setup == nullptr) {
        fprintf(stderr, "Can't find driver_setup: %s\n", dll_error());
        dll_close(handle);
        return 0;
    }
    // The earlier library is closed only after the new one has opened and shown its driver_setup,
    // so the failures above leave dllhandle as it was. By now the table holds no pointers into the
    // old library.
    dll_close(connector->dllhandle);
    connector->dllhandle = handle;
    // Must run before the lookups end, because the flags it returns decide below whose transport
    // is used. A null config reaches the library as an empty text.
    d->flags = setup(config != nullptr ? config : "", connector);
    driver_lookup(handle, d, PROTODRIVER_SHUTDOWN, "driver_shutdown", &d->shutdown);
    driver_lookup(handle, d, PROTODRIVER_INIT, "driver_init", &d->init);
    driver_lookup(handle, d, PROTODRIVER_FREE, "driver_free", &d->func_free);
    driver_lookup(handle, d, PROTODRIVER_ENCODELOGIN, "driver_encodelogin", &d->encodelogin);
    driver_lookup(handle, d, PROTODRIVER_ENCODEMESSAGE, "driver_encodemessage", &d->encodemessage);
    driver_lookup(handle, d, PROTODRIVER_ENCODEPOLL, "driver_encodepoll", &d->encodepoll);
    driver_lookup(handle, d, PROTODRIVER_ENCODELOGOUT, "driver_encodelogout", &d->encodelogout);
    driver_lookup(handle, d, PROTODRIVER_SETMESSAGESTATUS, "driver_setmessagestatus",
                  &d->setmessagestatus);
    // The flag decides, not the exports: a library that has transport_ functions but does not
    // return this flag still gets the HTTP transport.
    if (d->flags & PROTODRIVER_FLAG_OWN_TRANSPORT) {
        driver_lookup(handle, d, PROTODRIVER_WRITE, "transport_write", &d->write);
        driver_lookup(handle, d, PROTODRIVER_WRITE2, "transport_write2", &d->write2);
        driver_lookup(handle, d, PROTODRIVER_READ, "transport_read", &d->read);
        driver_lookup(handle, d, PROTODRIVER_READ2, "transport_read2", &d->read2);
        driver_lookup(handle, d, PROTODRIVER_TRANSPORT_INIT, "transport_init", &d->transport_init);
        driver_lookup(handle, d, PROTODRIVER_TRANSPORT_FREE, "transport_free", &d->transport_free);
    } else {
        connector_protodriver_setdefault(connector);
    }
    return 1;
}

// ---- retry reset ----------------------------------------------------------------------

void connector_resetretry(connector_t *connector)
{
    static const char fn[] = "connector_resetretry";
    if (connector == nullptr)
        return;
    // Held for the whole walk, so that the set of children cannot change under the loop by code
    // that takes the same lock. Slots may be null and are skipped.
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
        if (cc == nullptr)
            continue;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d error %d\n", fn, cc_name(cc),
              cc->lastlevel, (int)cc->lastcommand, cc->lasterror);
        // Saved and put back around the call, so that working out the retry behaviour again from
        // the last error does not alter the number of failed connects.
        int failed = cc->failedconnects;
        connector_update_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
        cc->failedconnects = failed;
        // The filter is built anew from the current settings, so whatever the old one had counted
        // is lost. Interval and count must both be above 0; otherwise the pointer stays null and
        // the instance has no filter.
        error_filter_free(cc->error_limit);
        cc->error_limit = nullptr;
        if (connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0)
            cc->error_limit =
                error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
    }
    mutex_unlock(connector->childlock);
}

// ---- reading the section --------------------------------------------------------------

static void free_vbuf(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

// Every value of a list key, in order (a pbuf_t of vbuf_t, the caller's).
static pbuf_t *list_values(conf_section_t *section, conf_name_t key)
{
    // A key that is not set leaves the buffer empty, which the readers below detect through
    // pbuf_size. Each of them has to free it on every path, including the early returns.
    pbuf_t *values = pbuf_create(2, 2, free_vbuf);
    dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
    return values;
}

// Returns a copy, so the section's value can be released here. A missing key and an empty value
// both give an empty text; only found tells them apart.
std::string connector_key_string(conf_section_t *section, conf_name_t key, bool *found)
{
    vbuf_t *v = nullptr;
    int present = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &v, &present);
    std::string text = present ? vbuf_notnull(v) : "";
    vbuf_destroy(v);
    if (found != nullptr)
        *found = present != 0;
    return text;
}

static void read_proxies(conf_section_t *section, creation_t *ctx)
{
    connector_t *c = ctx->connector;
    const uint32_t protocols = PBIT(UCP) | PBIT(SMPP);
    static const conf_name_t keys[] = {CONF_CONNECTOR_PROXY, CONF_CONNECTOR_PROXYRAW};
    for (conf_name_t key : keys) {
        if (!connector_key_allowed(section, ctx, key, CONNECTOR_TYPE_IN, protocols))
            continue;
        // The temporary string lives until the end of this statement, which is enough because
        // proxy_parse copies the names. An empty value gives null, and the current partners then
        // stay.
        proxyconfig_t *config = proxy_parse(connector_key_string(section, key, nullptr).c_str());
        if (config == nullptr)
            continue;
        if (key == CONF_CONNECTOR_PROXYRAW)
            config->flags |= PROXYCONFIG_RAW;
        // PROXYRAW, read later, replaces a PROXY list.
        proxy_clear(c->settings->proxies);
        c->settings->proxies = config;
        // The proxy bit is the one CMR uses as well.
        c->flags |= CONNECTOR_FLAG_CMR;
    }
}

static void read_replacements(conf_section_t *section, connector_t *c)
{
    // Pairs each key with the settings member it fills, so one loop serves all four. A new option
    // of this kind needs only another row.
    static const struct {
        conf_name_t key;
        list_t *connector_settings_t::*member;
    } keys[] = {
        {CONF_CONNECTOR_REPLACEPREFIX, &connector_settings_t::replacements},
        {CONF_CONNECTOR_REPLACEPREFIX_IN, &connector_settings_t::replacements_in},
        {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &connector_settings_t::replacements_source},
        {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &connector_settings_t::replacements_source_in},
    };
    for (const auto &k : keys) {
        pbuf_t *values = list_values(section, k.key);
        list_t *list = connector_parsereplacelist(values);
        pbuf_free(values);
        // No usable pair, whether the key is missing or its text holds none, keeps the list from
        // before; it does not clear it.
        if (list == nullptr)
            continue;
        connector_clear_replacements(c->settings->*k.member);
        list_destroy(c->settings->*k.member);
        c->settings->*k.member = list;
    }
}

static void read_regexps(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_read_parsed_options";
    connector_t *c = ctx->connector;
    static const struct {
        conf_name_t key;
        sublist_t *connector_settings_t::*member;
    } keys[] = {
        {CONF_CONNECTOR_REGEXP_MESSAGE, &connector_settings_t::regexp_message},
        {CONF_CONNECTOR_REGEXP_KEYWORD, &connector_settings_t::regexp_keyword},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR, &connector_settings_t::regexp_sourceaddr},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &connector_settings_t::regexp_sourceaddr_in},
        {CONF_CONNECTOR_REGEXP_DESTADDR, &connector_settings_t::regexp_destaddr},
        {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &connector_settings_t::regexp_destaddr_in},
    };
    for (const auto &k : keys) {
        pbuf_t *values = list_values(section, k.key);
        sublist_t *list = connector_parseregexplist(values);
        pbuf_free(values);
        if (list == nullptr)
            continue;
        sublist_free(c->settings->*k.member);
        c->settings->*k.member = list;
    }
    // Plain mail addresses become the local part unless the connector takes MMS or
    // other message types.
    if (c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_IN &&
        dynconf3_section_get_long_value(section, CONF_CONNECTOR_DEFAULT_MSGTYPE, 1) == 1) {
        static const char dflt[] = "s/@.*//";
        if (c->settings->regexp_sourceaddr_in == nullptr) {
            CONNLOG(c, XLOG_DEBUG, "%s: %s using default REGEXP_SOURCEADDR_IN `s/@.*//'\n", fn,
                    c->name);
            sublist_append(&c->settings->regexp_sourceaddr_in, dflt, -1);
        }
        if (c->settings->regexp_destaddr_in == nullptr) {
            CONNLOG(c, XLOG_DEBUG, "%s: %s using default REGEXP_DESTADDR_IN `s/@.*//'\n", fn,
                    c->name);
            sublist_append(&c->settings->regexp_destaddr_in, dflt, -1);
        }
    }
}

// LOCALDOMAINS and LOCALIPS of incoming SMTP: both or neither. 0 or -1 to abort.
static int read_local(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_read_parsed_options";
    connector_t *c = ctx->connector;
    const uint32_t smtp = PBIT(SMTP);
    bool domains = connector_key_allowed(section, ctx, CONF_CONNECTOR_LOCALDOMAINS,
                                         CONNECTOR_TYPE_IN, smtp) != 0;
    bool ips =
        connector_key_allowed(section, ctx, CONF_CONNECTOR_LOCALIPS, CONNECTOR_TYPE_IN, smtp) != 0;
    if (!domains && !ips)
        return 0;
    if (domains != ips) {
        CONNLOG(c, XLOG_ERROR, "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n",
                fn, c->name);
        return -1;
    }
    // The old lists go before the new texts are parsed, so a failure does not bring them back:
    // after -1 the connector may hold one new list and a null.
    pbuf_free_ptr(&c->localdomains);
    pbuf_free_ptr(&c->localips);
    c->localdomains = connector_parsedomains(connector_key_string(section, CONF_CONNECTOR_LOCALDOMAINS, nullptr).c_str());
    c->localips = connector_parseips(connector_key_string(section, CONF_CONNECTOR_LOCALIPS, nullptr).c_str());
    // The two parsers differ on blank text: connector_parsedomains returns null, which aborts
    // here, while connector_parseips returns an empty list, which passes.
    return c->localdomains != nullptr && c->localips != nullptr ? 0 : -1;
}

// PLUGIN; 0 or -1 to abort.
static int read_plugins(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_read_parsed_options";
    connector_t *c = ctx->connector;
    pbuf_t *values = list_values(section, CONF_CONNECTOR_PLUGIN);
    int n = pbuf_size(values);
    int flags = 0;
    pbuf_t *plugins = n > 0 ? connector_loadplugins(c, values, &flags) : nullptr;
    pbuf_free(values);
    if (n == 0)
        return 0;
    // Covers a plug-in that failed to load and also values that name none, such as a lone comma,
    // for which the list was never created. The connector's current plug-ins are still untouched
    // at this point.
    if (plugins == nullptr)
        return -1;
    pbuf_free(c->settings->plugins);
    c->settings->plugins = plugins;
    if (flags & CONNECTOR_PLUGINS_BEFORE_ROUTE) {
        CONNLOG(c, XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", fn, c->name);
        c->flags2 |= CONNECTOR_FLAG2_ROUTE_WORKER;
    }
    return 0;
}

// URLHANDLER; 0 or -1 to abort.
static int read_urlhandlers(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_read_parsed_options";
    connector_t *c = ctx->connector;
    pbuf_t *values = list_values(section, CONF_CONNECTOR_URLHANDLER);
    if (pbuf_size(values) == 0) {
        pbuf_free(values);
        // Handlers of an earlier reading that are no longer configured must stop serving.
        if (c->urlhandlers != nullptr)
            return connector_set_pluginconfigs(c, &c->urlhandlers, pbuf_create(1, 2, PBUF_NOFREE)) == 0 ? 0 : -1;
        return 0;
    }
    // The restriction concerns incoming connectors only. Outside test mode a misplaced option is
    // logged and skipped, and the connector goes on; in test mode it aborts the reading.
    if (c->type == CONNECTOR_TYPE_IN && c->protocol != PROTOCOL_HTTP) {
        CONNLOG(c, XLOG_ERROR,
                "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP only\n",
                fn, c->name);
        pbuf_free(values);
        return ctx->test ? -1 : 0;
    }
    pbuf_t *handlers = connector_parse_urlhandlers(values);
    pbuf_free(values);
    int rc = connector_set_pluginconfigs(c, &c->urlhandlers, handlers);
    return rc == 0 ? 0 : -1;
}

// LIBRARY of a DLL connector; 0 or -1 to abort.
static int read_library(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_read_parsed_options";
    connector_t *c = ctx->connector;
    // Asked before the protocol is compared, so that connector_key_allowed also sees a LIBRARY
    // given to a connector of another protocol. The 0 stands where the other readers name a
    // connector type.
    bool present = connector_key_allowed(section, ctx, CONF_CONNECTOR_LIBRARY, 0, PBIT(DLL)) != 0;
    if (c->protocol != PROTOCOL_DLL)
        return 0;
    if (!present) {
        CONNLOG(c, XLOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n", fn,
                c->name);
        return -1;
    }
    std::string library = connector_key_string(section, CONF_CONNECTOR_LIBRARY, nullptr);
    std::string config = connector_key_string(section, CONF_CONNECTOR_LIBRARY_CONFIG, nullptr);
    return connector_openlibrary(c, library.c_str(), config.c_str()) == 1 ? 0 : -1;
}

static int read_parsed_options(conf_section_t *section, creation_t *ctx);

int connector_read_parsed_options(conf_section_t *section, creation_t *ctx)
{
    // Lends the pointer to perl_server for this one reading and takes it back afterwards, so it
    // cannot outlive ctx. The variable is shared by the whole process, so two readings must not
    // overlap.
    reading_perl_server = ctx->perl_server;
    int rc = read_parsed_options(section, ctx);
    reading_perl_server = nullptr;
    return rc;
}

static int read_parsed_options(conf_section_t *section, creation_t *ctx)
{
    connector_t *c = ctx->connector;
    read_proxies(section, ctx);
    read_replacements(section, c);
    read_regexps(section, ctx);

    pbuf_t *values = list_values(section, CONF_CONNECTOR_VALID_DESTADDR_IN);
    // Checked first because connector_compile_regexplist returns null for an empty list as well.
    // With values present, null can only mean a bad pattern, and that aborts the reading.
    if (pbuf_size(values) > 0) {
        pcre2_code_8 *code = connector_compile_regexplist(c, values);
        if (code == nullptr) {
            pbuf_free(values);
            return -1;
        }
        // The old pattern is freed only once the new one has compiled, so a bad pattern leaves the
        // earlier one in place.
        pcre2_code_free((pcre2_code *)c->settings->valid_destaddr_in);
        c->settings->valid_destaddr_in = code;
    }
    pbuf_free(values);

    static const struct {
        conf_name_t key;
        pbuf_t *connector_t::*member;
    } pools[] = {
        {CONF_CONNECTOR_SATPOOL_LOOKUP, &connector_t::satpool_lookup},
        {CONF_CONNECTOR_SATPOOL_LOOKUP_IN, &connector_t::satpool_lookup_in},
    };
    for (const auto &k : pools) {
        pbuf_t *names = list_values(section, k.key);
        pbuf_t *found = connector_findsatpools(c, names);
        pbuf_free(names);
        // Null means that the key has no values, and the current pools stay. Names that were not
        // found still produce a list, with null entries, and that list replaces the old one.
        if (found == nullptr)
            continue;
        pbuf_free(c->*k.member);
        c->*k.member = found;
    }

    // Stops at the first step that fails, so a bad plug-in keeps the URL handlers and the library
    // from being read. Nothing is rolled back: what the earlier steps stored stays in the
    // connector when -1 is returned.
    if (read_local(section, ctx) != 0 || read_plugins(section, ctx) != 0 ||
        read_urlhandlers(section, ctx) != 0 || read_library(section, ctx) != 0)
        return -1;
    return 0;
}
