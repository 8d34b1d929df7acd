/*
 * Reads routing files into ordered lists of lines and picks a connector for a message from the
 * first line that matches it or from an open keyword session. routelist_load only registers a
 * file; routelist_parse and routelist_line build its entries, and routelist_route tests them in
 * turn with rle_match and applies the chosen target to the message. routelist_lock guards the
 * registry and lets one parse run at a time, while each list has its own lock for swapping its
 * entries. Clearing a list only marks it, so new lines take effect at the next load or route.
 * routelist_check_file stands apart and registers nothing.
 */
#include "routing/routelist.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connector/ccplugin.h"
#include "connector/ccstate.h"
#include "connector/cmr.h"
#include "connector/connector.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "routing/conditions.h"
#include "routing/connectorgroup.h"
#include "routing/routelistcheck.h"
#include "runtime/lineconf.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/url.h"
#include "runtime/xstring.h"
#include "store/kwsession.h"

namespace {

// Bit of routefilter_t.flags: the keyword is weak.
const int ROUTEFILTER_WEAK = 0x1;

// One address test, in one of three forms chosen by routeprefix_create: a compiled pattern when re
// is set, a wildcard pattern when usewildcardmatch is set, else plain text. Hold it through a
// unique_ptr, because an implicit copy would free re twice.
struct routeprefix_t {
    int option = 0;            // MGP_KEY_DESTADDR or MGP_KEY_SOURCEADDR
    std::string prefix;        // for a pattern the pattern text with its anchor
    pcre2_code *re = nullptr;  // owned
    int usewildcardmatch = 0;
    ~routeprefix_t() { pcre2_code_free(re); }
};

struct routefilter_t {
    // Only a value above 0 makes routelist_route open a keyword session for the line.
    int kwsessionlifetime = 0;
    int flags = 0;
    std::string kw;            // empty: no keyword test
    // Wildcard pattern for the destination address, looked at only together with kw. There an
    // empty pattern makes the line fail, while "*" accepts even a message without a destination
    // address.
    std::string kwdestaddr;
    // Compared as a whole and with case; empty means no network test.
    std::string destnetwork;
    pbuf_t *conditions = nullptr; // owned; NULL: no condition test
};

// One line of a routing file. Its kind shows in which members are filled: plugin for '!' lines,
// has_conditions for '?' lines, prefixes for address lines, in for lines that select by incoming
// connector.
struct routelistentry_t {
    std::string in;
    // Set only for a selector with pattern characters. The member in then holds its text as well,
    // since rle_match looks at in to learn whether the connector test applies.
    pcre2_code *in_re = nullptr; // owned
    std::vector<std::unique_ptr<routeprefix_t>> prefixes;
    routefilter_t filter;
    pluginusage_t *plugin = nullptr; // owned
    routetarget_t *target = nullptr; // owned
    int flags = 0;
    bool has_conditions = false; // a '?' line: matches only through its conditions

    // The target has to exist from the start: routelist_option writes into it before the targets
    // of the line are added.
    routelistentry_t() : target(routetarget_create()) {}
    ~routelistentry_t()
    {
        pcre2_code_free(in_re);
        pbuf_free(filter.conditions);
        pluginusage_xfree(plugin);
        routetarget_free(target);
    }
    // The raw pointers above have one owner, so a copy would free them twice.
    routelistentry_t(const routelistentry_t &) = delete;
    routelistentry_t &operator=(const routelistentry_t &) = delete;
};

using routelist_entries_t = std::vector<std::unique_ptr<routelistentry_t>>;

} // namespace

// The entries are a reference-counted snapshot: a search takes a reference under
// entrieslock and walks it without any lock, and a refresh swaps in a new snapshot, so the
// old lines are freed only when the last search over them has finished.
struct routelist_t {
    std::mutex entrieslock;
    // NULL until the first parse. A parse fills a vector of its own and replaces this pointer; it
    // does not edit a published vector.
    std::shared_ptr<const routelist_entries_t> entries;
    std::string filename;
    // Atomic because routelist_route reads it without a lock. 0 asks for a parse; 1 means that a
    // parse has begun or ended, whether or not it succeeded.
    std::atomic<int> loaded{0};
};

namespace {

// A plug-in line, a routing line (sign, selector, targets, options), or a blank one.
const char ROUTING_LINE[] =
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$";

// Guards the registry and the parsing of its lists. Where a list's entrieslock is needed too, it
// is taken second; keep that order.
mutex_t *routelist_lock;
// Owns the lists, keyed by file name. They leave it only at shutdown, which lets callers keep a
// routelist_t pointer across refreshes.
std::map<std::string, routelist_t *> *routelists;
// Read by routing threads while a refresh may set it.
std::atomic<routelist_t *> globalroutelist{nullptr};

bool re_match(pcre2_code *re, const char *subject, uint32_t options)
{
    pcre2_match_data *md = regexp_match_data(re);
    if (md == nullptr)
        return false;
    int rc = pcre2_match(re, (PCRE2_SPTR)subject, PCRE2_ZERO_TERMINATED, 0, options, md,
                         regexp_match_context());
    // PCRE2 returns 0 for a match with more groups than the match data can hold, so 0 counts as a
    // match. Negative codes are "no match" as well as errors, and both mean that the line is
    // passed over.
    return rc >= 0;
}

// *error and *offset are written only when the result is NULL. The caller owns the returned code.
pcre2_code *re_compile(const std::string &pattern, std::string *error, long *offset)
{
    int code = 0;
    PCRE2_SIZE at = 0;
    pcre2_code *re = pcre2_compile((PCRE2_SPTR)pattern.c_str(), PCRE2_ZERO_TERMINATED, 0, &code, &at, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof(buf));
        *error = (const char *)buf;
        *offset = (long)at;
    }
    return re;
}

// The lines stay in force until the file is parsed again, which swaps in the new ones:
// searches running meanwhile still route by the old lines instead of finding none.
void routelist_clear(routelist_t *list)
{
    list->loaded = 0;
}

std::shared_ptr<const routelist_entries_t> routelist_snapshot(routelist_t *list)
{
    // The lock covers just the copy of the pointer: copying a shared_ptr while routelist_parse
    // assigns to the same one would be a data race. The copy then keeps the lines alive without
    // the lock.
    std::lock_guard<std::mutex> guard(list->entrieslock);
    return list->entries;
}

// ---- Reading a file --------------------------------------------------------------------

struct routelist_parse_t {
    routelist_t *list;
    // Collected privately and published in one go at the end of the parse, so no search sees half
    // a file.
    routelist_entries_t entries;
    regexp_matcher_t matcher;
};

// One prefix text of a line or a prefix file.
std::unique_ptr<routeprefix_t> routeprefix_create(int option, const std::string &text)
{
    // For example "/46[0-9]+" becomes the pattern "^46[0-9]+", "46*1" a wildcard pattern and
    // "4670" a plain prefix. The added '^' keeps a pattern from matching in the middle of an
    // address.
    auto prefix = std::make_unique<routeprefix_t>();
    prefix->option = option;
    prefix->prefix = text;
    if (!text.empty() && text[0] == '/') {
        std::string pattern = text.substr(1);
        if (pattern.empty() || pattern[0] != '^')
            pattern = "^" + pattern;
        std::string error;
        long offset = 0;
        prefix->re = re_compile(pattern, &error, &offset);
        if (prefix->re != nullptr) {
            prefix->prefix = pattern;
            return prefix;
        }
        xlog(XLOG_INFO, "%s: Parse error of routing regexp %s at %ld: %s\n", __func__, text.c_str(), offset,
             error.c_str());
        return prefix; // the whole text as a plain prefix
    }
    prefix->usewildcardmatch = text.find_first_of("*?[]") != std::string::npos;
    return prefix;
}

struct prefixfile_t {
    routelistentry_t *entry;
};

// Adds one line of an '@' file to the entry as a prefix. A sign counts only as the very first
// character; without one the prefix is for the destination address. Only the first word after it
// is used: "< 4670 note" gives the source prefix "4670". A blank line adds nothing.
int prefixfile_line(void *arg, vbuf_t *line)
{
    routelistentry_t *entry = ((prefixfile_t *)arg)->entry;
    const char *p = vbuf_notnull(line);
    int option = MGP_KEY_DESTADDR;
    if (*p == '%' || *p == '>') {
        p++;
    } else if (*p == '<') {
        option = MGP_KEY_SOURCEADDR;
        p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    std::string text(p);
    size_t end = text.find_first_of(" \t");
    if (end != std::string::npos)
        text.resize(end);
    if (!text.empty())
        entry->prefixes.push_back(routeprefix_create(option, text));
    return 0;
}

// "\\" is one backslash, "\hh" the byte hh. false on a stray backslash.
bool keyword_unescape(const std::string &in, std::string *out)
{
    // Options are split at commas and white space before they get here, so a keyword containing
    // these has to be written with escapes. "a\20b" gives "a b": at the backslash the two digits
    // 20 are read as hex, i skips them, and the loop goes on with 'b'. A single digit at the end,
    // as in "a\4", is refused.
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            out->push_back(in[i]);
            continue;
        }
        // Tested before the hex form, so two backslashes followed by 41 give one backslash and the
        // text 41.
        if (i + 1 < in.size() && in[i + 1] == '\\') {
            out->push_back('\\');
            i++;
            continue;
        }
        if (i + 2 < in.size() && isxdigit((unsigned char)in[i + 1]) && isxdigit((unsigned char)in[i + 2])) {
            out->push_back((char)std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// One option item of a routing line; false drops the line.
bool routelist_option(routelistentry_t *entry, const std::string &item, const char *filename, int row)
{
    const char *fn = "routelist_option";
    if (item == "LB") {
        entry->target->lb = 1;
        entry->target->indexlastout = -1;
        return true;
    }
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
        xlog(XLOG_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n", fn, filename, row);
        return false;
    }
    // The split is at the first '=', so a value may itself contain '=': "PLUGINARG=a=b" has the
    // value "a=b".
    std::string name = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    if (name == "KEYWORD" || name == "WEAKKEYWORD") {
        size_t colon = value.find(':');
        if (colon == std::string::npos) {
            xlog(XLOG_ERROR, "%s: Syntax error %s\n", fn, value.c_str());
            return false;
        }
        std::string kw;
        if (!keyword_unescape(value.substr(colon + 1), &kw)) {
            xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s\n", fn, value.c_str());
            return false;
        }
        // "KEYWORD=46*:hello" gives the address pattern "46*" and the keyword "hello". The address
        // part is stored as written; escapes are resolved only after the colon.
        entry->filter.kwdestaddr = value.substr(0, colon);
        entry->filter.kw = kw;
        if (name == "WEAKKEYWORD")
            entry->filter.flags |= ROUTEFILTER_WEAK;
        return true;
    }
    if (name == "DESTNETWORK") {
        entry->filter.destnetwork = value;
        return true;
    }
    if (name == "USERNAME") {
        // Cuts the buffer at its own start, so that a repeated USERNAME replaces the earlier value
        // instead of extending it.
        vbuf_truncateat(&entry->target->username, entry->target->username.ptr);
        vbuf_append2(&entry->target->username, value.c_str(), (int)value.size());
        return true;
    }
    if (name == "KEYWORDSESSION") {
        // Text that is not a number gives 0 too. The line stays in use and merely opens no
        // session.
        entry->filter.kwsessionlifetime = atoi(value.c_str());
        if (entry->filter.kwsessionlifetime == 0)
            xlog(XLOG_INFO, "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n", fn, filename,
                 row);
        return true;
    }
    if (name == "URL") {
        // Parsed here so that a bad value is reported with its row and drops the line. The text is
        // kept as well, because routelist_apply_target builds a new url_t from it for each
        // message.
        url_t *url = url_create(value.c_str());
        if (url == nullptr) {
            xlog(XLOG_INFO, "%s: Address %s invalid url, file %s, row %d.\n", fn, url_log_text(value).c_str(),
                 filename, row);
            return false;
        }
        url_free(entry->target->url);
        entry->target->url = url;
        kax_free(entry->target->urltext);
        entry->target->urltext = xstrdup(value.c_str());
        return true;
    }
    if (name == "PLUGINARG") {
        kax_free(entry->target->pluginarg);
        entry->target->pluginarg = xstrdup(value.c_str());
        return true;
    }
    if (name.compare(0, 4, "SET:") == 0) {
        std::string keyword = name.substr(4);
        mgp_kwh_t *kwh = mgp_getkwh(keyword.c_str());
        if (kwh == nullptr) {
            xlog(XLOG_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n", fn, keyword.c_str(), filename,
                 row);
            return false;
        }
        if (kwh->key == MGP_KEY_ID) {
            xlog(XLOG_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n", fn, keyword.c_str(), filename,
                 row);
            return false;
        }
        // Repeated SET: items add up, unlike USERNAME, URL or PLUGINARG, where the last one on the
        // line wins.
        pbuf_append(entry->target->options, mgp_option_create_string(kwh->key, value.c_str(), (int)value.size()));
        return true;
    }
    xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", fn, name.c_str(), filename, row);
    return false;
}

// Items are separated by commas and white space, so no value holds either.
bool routelist_options(routelistentry_t *entry, const std::string &text, const char *filename, int row)
{
    size_t i = 0;
    while (i < text.size()) {
        // For "LB, DESTNETWORK=x" the first round takes 0 to 2, the next one skips the comma and
        // the blank and takes 4 to the end. Since end lies beyond start, i moves forward in each
        // round.
        size_t start = text.find_first_not_of(", \t", i);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(", \t", start);
        if (end == std::string::npos)
            end = text.size();
        if (!routelist_option(entry, text.substr(start, end - start), filename, row))
            return false;
        i = end;
    }
    return true;
}

// The comma-separated names of a line's targets field, empty ones left out.
std::vector<std::string> target_names(const std::string &text)
{
    std::vector<std::string> names;
    size_t start = 0;
    // start may equal the size after a trailing comma; substr then gives an empty name, which is
    // dropped. "a,,b," therefore yields a and b.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        if (!name.empty())
            names.push_back(name);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names;
}

// routelist_out_add, with the row named where a name is no connector or group: the
// operator has to find the line.
void add_targets(routetarget_t *target, const std::string &text, const char *filename, int row)
{
    for (const std::string &name : target_names(text)) {
        // Connectors and connector groups are both valid targets, and a name is skipped only when
        // it is neither. The other names of the line are still added.
        if (connector_getbyname(name.c_str()) == nullptr &&
            connectorgroup_get(name.c_str()) == nullptr) {
            xlog(XLOG_WARNING,
                 "%s: route target connector `%s' not found in file `%s' on row %d, ignored\n",
                 "rle_addout", name.c_str(), filename, row);
            continue;
        }
        rle_addout(target, name.c_str(), filename);
    }
}

// Returns non-zero to stop the file (an unknown route plug-in).
int routelist_line(void *arg, vbuf_t *line, int row)
{
    const char *fn = "routelist_line";
    routelist_parse_t *parse = (routelist_parse_t *)arg;
    const char *filename = parse->list->filename.c_str();
    const char *text = vbuf_notnull(line);
    regexp_matcher_t *m = &parse->matcher;
    if (matcher_match(m, text) < 0) {
        xlog(XLOG_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", fn, filename, row, text);
        return 0;
    }
    auto entry = std::make_unique<routelistentry_t>();
    // Groups 2 to 4 belong to a plug-in line, groups 6 to 9 to a routing line. "%4670 c1,c2 LB"
    // gives the sign "%" in 6, the selector "4670" in 7, the targets "c1,c2" in 8 and the options
    // "LB" in 9. A change to ROUTING_LINE that shifts the groups must be followed here and in
    // routecheck_line.
    if (strcmp(matcher_result(m, 2), "!") == 0) {
        std::string name = matcher_result(m, 3);
        std::string options = matcher_result(m, 4);
        http_pluginconfig_t *plugin = plugin_find(name.c_str());
        if (plugin == nullptr) {
            xlog(XLOG_ERROR, "%s: cannot find plugin `%s'\n", fn, name.c_str());
            return -1;
        }
        entry->plugin = pluginusage_create();
        entry->plugin->pluginconfig = plugin;
        if (!routelist_options(entry.get(), options, filename, row))
            return 0;
        parse->entries.push_back(std::move(entry));
        return 0;
    }
    std::string selector = matcher_result(m, 7);
    if (selector.empty())
        return 0; // an empty line
    std::string sign = matcher_result(m, 6);
    std::string targets = matcher_result(m, 8);
    std::string options = matcher_result(m, 9);
    // '%' and '>' mean the same, a destination prefix.
    if (sign == "%" || sign == ">") {
        entry->prefixes.push_back(routeprefix_create(MGP_KEY_DESTADDR, selector));
    } else if (sign == "<") {
        entry->prefixes.push_back(routeprefix_create(MGP_KEY_SOURCEADDR, selector));
    } else if (sign == "?") {
        // Set before the parse, so a line whose conditions cannot be parsed stays in the list but
        // matches no message. The selector group takes no white space, so the conditions have to
        // be written without any.
        entry->has_conditions = true;
        entry->filter.conditions = conditions_parse(selector.c_str());
        if (entry->filter.conditions == nullptr)
            xlog(XLOG_ERROR, "%s: can't parse condition line: %s\n", fn, selector.c_str());
    } else if (sign == "@") {
        // All prefixes of the named file go into this one entry. They share its targets and
        // options and hold a single place in the search order, and an empty file leaves an entry
        // that matches nothing.
        prefixfile_t pf = {entry.get()};
        config_reader_t reader;
        config_reader_init(&reader, prefixfile_line, 0);
        config_reader_read(&reader, selector.c_str(), &pf);
    } else if (selector.find_first_of("*.?[") != std::string::npos) {
        std::string error;
        long offset = 0;
        // Without a sign the selector names the incoming connector, and one of the characters * .
        // ? [ makes it a regular expression. A pattern is not checked against the defined
        // connectors, unlike the plain name below.
        entry->in_re = re_compile(selector, &error, &offset);
        if (entry->in_re == nullptr) {
            xlog(XLOG_INFO, "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s\n", fn,
                 selector.c_str(), filename, offset, error.c_str());
            return 0;
        }
        entry->in = selector;
    } else {
        // The line is dropped for good if the connector is unknown now, so connectors must be set
        // up before the list is parsed. The same goes for the targets in add_targets.
        if (connector_getbyname(selector.c_str()) == nullptr) {
            xlog(XLOG_WARNING, "%s: Routing file `%s' has incoming connector `%s', which is not defined\n", fn,
                 filename, selector.c_str());
            return 0;
        }
        entry->in = selector;
    }
    if (!routelist_options(entry.get(), options, filename, row))
        return 0;
    // Comes after the options, which may still reject the line. The entry is kept even when none
    // of its targets is known, so it can still match a message and end the search.
    add_targets(entry->target, targets, filename, row);
    parse->entries.push_back(std::move(entry));
    return 0;
}

// REQUIRES: routelist_lock held. 1 when the file was read to its end.
int routelist_parse(routelist_t *list)
{
    const char *fn = "routelist_parse";
    // Also true for a file that failed earlier: until the next clear it is reported as read.
    if (list->loaded)
        return 1;
    list->loaded = 1; // a file that failed is not read again before the next clear
    routelist_parse_t parse;
    parse.list = list;
    memset(&parse.matcher, 0, sizeof(parse.matcher));
    matcher_init_regexp(&parse.matcher, ROUTING_LINE);
    int rc = config_read_with_row(list->filename.c_str(), &parse, routelist_line);
    matcher_destroy(&parse.matcher);
    int ok = 1;
    if (rc == -1) {
        xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", fn, list->filename.c_str());
        ok = 0;
    } else if (rc != 0) {
        ok = 0;
    }
    // Done whatever ok says. If a line stopped the file, the lines before it come into force and
    // those after it are absent.
    auto entries = std::make_shared<routelist_entries_t>(std::move(parse.entries));
    std::lock_guard<std::mutex> guard(list->entrieslock);
    list->entries = entries;
    return ok;
}

// ---- Matching a message ----------------------------------------------------------------

enum rle_match_t { RLE_NONE, RLE_PREFIX, RLE_KEYWORD, RLE_WEAK, RLE_STAR, RLE_CONNECTOR, RLE_PASS };

// State of one search: the values of the message under test, and what the search found. The loop
// in routelist_route stops at the first match, so no more than one of the line pointers for
// prefix, keyword and connector matches is set.
struct rle_matcharg_t {
    const char *sourceaddr;
    const char *destaddr;
    const char *inconnector;
    const char *keyword;
    const char *destnetwork;
    QE *qe;
    connectorchild_t *cc;
    kwsession_t *kwsession = nullptr;
    // Tells "not looked up yet" from "looked up, none found". The session store is asked at most
    // once per search, and not at all when no line gets as far as its keyword test.
    bool kwsession_checked = false;
    int mgp_error = 0;
    routelistentry_t *kwrle = nullptr;
    routelistentry_t *starrle = nullptr;
    routelistentry_t *kwrle_weak = nullptr;
    routelistentry_t *connrle = nullptr;
    routelistentry_t *prefixrle = nullptr;
    // Set by each plug-in line that is called, even one that gives no route. It is meaningful only
    // while plugin_route is set.
    routelistentry_t *pluginrle = nullptr;
    char *plugin_route = nullptr; // owned
};

// The forms are tried in this order: pattern, wildcard, "=" for the exact address, plain prefix
// without regard to case. "4670" matches 46701234 but not 467, and "=4670" matches 4670 alone. A
// text with wildcard characters is matched as a wildcard pattern even when it starts with '='.
bool prefix_match(const routeprefix_t *prefix, const char *addr)
{
    if (prefix->re != nullptr)
        return re_match(prefix->re, addr, 0);
    const char *p = prefix->prefix.c_str();
    if (prefix->usewildcardmatch)
        return xstr_wildcardmatch(p, addr) != 0;
    if (*p == '=')
        return strcmp(p + 1, addr) == 0;
    return strncasecmp(addr, p, prefix->prefix.size()) == 0;
}

// The keyword test of a line whose prefix or incoming connector matched.
rle_match_t keyword_test(const routelistentry_t *e, rle_matcharg_t *arg)
{
    const routefilter_t &f = e->filter;
    if (!arg->kwsession_checked) {
        arg->kwsession_checked = true;
        arg->kwsession = kwsession_find(arg->sourceaddr, arg->destaddr);
    }
    bool star = f.kw == "*";
    // A '*' line steps aside for an open session: the search goes on, and routelist_route can use
    // the session afterwards.
    if (star && arg->kwsession != nullptr)
        return RLE_PASS;
    if (!star) {
        // The keyword of the line is a prefix without regard to case, so "hello" also accepts
        // HELLOWORLD.
        if (arg->keyword == nullptr || strncasecmp(arg->keyword, f.kw.c_str(), f.kw.size()) != 0)
            return RLE_PASS;
    }
    if (f.kwdestaddr.empty())
        return RLE_PASS;
    if (f.kwdestaddr != "*" && (arg->destaddr == nullptr || !xstr_wildcardmatch(f.kwdestaddr.c_str(), arg->destaddr)))
        return RLE_PASS;
    if (star)
        return RLE_STAR;
    return (f.flags & ROUTEFILTER_WEAK) ? RLE_WEAK : RLE_KEYWORD;
}

// One line. RLE_PASS: it does not match; RLE_NONE: the search ends (plug-in result).
rle_match_t rle_match(routelistentry_t *e, rle_matcharg_t *arg)
{
    bool has_in = !e->in.empty();
    // Only a known incoming connector can rule the line out here. PCRE2_ANCHORED ties a pattern to
    // the start of the name but not to its end, so "c.1" accepts c01 and also c012.
    if (has_in && arg->inconnector != nullptr) {
        bool ok = e->in_re != nullptr ? re_match(e->in_re, arg->inconnector, PCRE2_ANCHORED)
                                      : strcmp(e->in.c_str(), arg->inconnector) == 0;
        if (!ok)
            return RLE_PASS;
    }
    // Stands before the kinds of lines part ways, so DESTNETWORK also decides whether a plug-in is
    // called.
    if (!e->filter.destnetwork.empty() &&
        (arg->destnetwork == nullptr || e->filter.destnetwork != arg->destnetwork))
        return RLE_PASS;
    if (e->has_conditions) {
        // Reported as a prefix match, which gives condition lines the same rank over a session;
        // the keyword is not looked at.
        if (e->filter.conditions != nullptr && conditions_match(e->filter.conditions, arg->qe))
            return RLE_PREFIX;
        return RLE_PASS;
    }
    if (e->plugin != nullptr) {
        pluginresponse_t *response = nullptr;
        // The route string is taken out of the response before that is freed, so it belongs to
        // this function until it is freed or handed to arg->plugin_route. A non-zero result
        // refuses the message, a route name ends the search, and neither lets the next line have
        // its turn.
        int result = connector_call_single_plugin(arg->cc, e->plugin, PLUGIN_FUNC_ROUTE, arg->qe, &response);
        char *route = response != nullptr ? response->route : nullptr;
        if (response != nullptr)
            response->route = nullptr;
        pluginresponse_free(response);
        arg->pluginrle = e;
        if (result != 0) {
            kax_free(route);
            arg->mgp_error = result;
            return RLE_NONE;
        }
        if (route != nullptr && *route != '\0') {
            arg->plugin_route = route;
            return RLE_NONE;
        }
        kax_free(route);
        return RLE_PASS;
    }
    // Without a destination address no prefix of the line is tried, source prefixes included.
    if (arg->destaddr != nullptr) {
        for (const auto &prefix : e->prefixes) {
            const char *addr = prefix->option == MGP_KEY_SOURCEADDR ? arg->sourceaddr : arg->destaddr;
            if (addr == nullptr || !prefix_match(prefix.get(), addr))
                continue;
            // The first prefix that matches decides for the line: if the keyword test then fails,
            // its other prefixes are not tried.
            if (e->filter.kw.empty())
                return RLE_PREFIX;
            return keyword_test(e, arg);
        }
    }
    if (has_in && arg->inconnector != nullptr) {
        if (e->filter.kw.empty())
            return RLE_CONNECTOR;
        return keyword_test(e, arg);
    }
    return RLE_PASS;
}

} // namespace

routelist_dispatch_t routelist_dispatch = {};

// May be called again: an existing lock and registry are kept. routelist_load and
// routelist_refresh call it with 0 when nothing has been set up yet.
int routelist_init(int init_kwsessions)
{
    if (routelist_lock == nullptr)
        routelist_lock = mutex_create();
    mutex_lock(routelist_lock);
    if (routelists == nullptr)
        routelists = new std::map<std::string, routelist_t *>();
    mutex_unlock(routelist_lock);
    return init_kwsessions ? kwsessions_init() : 0;
}

// Pointers from routelist_load and routelist_getglobal dangle after this, so routing must have
// ended before. routelist_init can set everything up again.
void routelist_shutdown(void)
{
    if (routelist_lock == nullptr)
        return;
    mutex_lock(routelist_lock);
    if (routelists != nullptr) {
        for (auto &entry : *routelists)
            delete entry.second;
        delete routelists;
        routelists = nullptr;
    }
    globalroutelist = nullptr;
    mutex_unlock(routelist_lock);
    mutex_destroy(routelist_lock);
    routelist_lock = nullptr;
}

const char *routelist_filename(const routelist_t *routelist)
{
    return routelist != nullptr ? routelist->filename.c_str() : nullptr;
}

routelist_t *routelist_getglobal(void)
{
    return globalroutelist;
}

// Only registers the file; reading it is left to routelist_loadall, routelist_loadit or the first
// message routed by it. If filename is that of old, the same object comes back, marked for a new
// parse.
routelist_t *routelist_load(routelist_t *old, const char *filename)
{
    if (routelist_dispatch.load != nullptr)
        return routelist_dispatch.load(old, filename);
    if (old != nullptr)
        routelist_clear(old);
    if (filename == nullptr || *filename == '\0')
        return old;
    if (routelist_lock == nullptr)
        routelist_init(0);
    mutex_lock(routelist_lock);
    // For a new name the map creates the slot with NULL, which is filled below. The reference is
    // used only under the lock; the pointer is copied to result before the lock is released.
    routelist_t *&list = (*routelists)[filename];
    if (list == nullptr) {
        list = new routelist_t();
        list->filename = filename;
    }
    routelist_t *result = list;
    mutex_unlock(routelist_lock);
    return result;
}

// One bad file does not stop the others: it only turns the result to 0. A missing registry counts
// as success.
int routelist_loadall(void)
{
    if (routelist_dispatch.loadall != nullptr)
        return routelist_dispatch.loadall();
    if (routelist_lock == nullptr)
        return 1;
    int ok = 1;
    mutex_lock(routelist_lock);
    for (auto &entry : *routelists)
        if (!routelist_parse(entry.second))
            ok = 0;
    mutex_unlock(routelist_lock);
    return ok;
}

// Several threads may find the list unloaded and come here together. The test of loaded is
// repeated under the lock in routelist_parse, so one of them reads the file and the others return.
int routelist_loadit(routelist_t *list)
{
    if (list == nullptr || routelist_lock == nullptr)
        return 1;
    mutex_lock(routelist_lock);
    int ok = routelist_parse(list);
    mutex_unlock(routelist_lock);
    return ok;
}

void routelist_refresh(dynconf3_t *dc3)
{
    if (routelist_lock == nullptr)
        routelist_init(0);
    mutex_lock(routelist_lock);
    for (auto &entry : *routelists)
        routelist_clear(entry.second);
    // Released first because routelist_load and routelist_loadall take this lock themselves.
    mutex_unlock(routelist_lock);
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(dc3, CONF_ROUTING, &name);
    // When ROUTING is empty routelist_load hands back the old list, so the former global list
    // stays in place.
    globalroutelist = routelist_load(globalroutelist, vbuf_nonempty_string(name));
    vbuf_destroy(name);
    routelist_loadall();
}

void routelist_apply_target(connectorchild_t *cc, QE *qe, routetarget_t *target)
{
    if (qe == nullptr || target == nullptr)
        return;
    if (vbuf_length(&target->username) > 0)
        qe_option_replace(qe, MGP_KEY_XUSERNAME, vbuf_notnull(&target->username));
    if (target->urltext != nullptr) {
        // The message holds its own url_t, so the former one is freed and a new one is made from
        // the text instead of sharing the one in the target.
        qe_rare_t *rare = qe_rare_get(qe);
        url_free(rare->url);
        rare->url = url_create(target->urltext);
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s Message using URL %s\n", __func__,
              cc != nullptr ? cc->nameno : "", url_log_text(target->urltext).c_str());
    }
    if (target->pluginarg != nullptr)
        qe_option_replace(qe, MGP_KEY_PLUGINARG, target->pluginarg);
    // All keys are deleted before any is added. In a single loop, a line that sets the same key
    // twice would delete its first value again when it came to the second.
    for (int i = 0; i < pbuf_size(target->options); i++) {
        const mgp_option_t *option = (const mgp_option_t *)pbuf_getat(target->options, i);
        qe_option_delete(qe, option->key);
    }
    for (int i = 0; i < pbuf_size(target->options); i++) {
        const mgp_option_t *option = (const mgp_option_t *)pbuf_getat(target->options, i);
        qe_option_add(qe, option->key, vbuf_notnull(&option->vbuf));
    }
}

// Works in two steps: the loop finds the first matching line and files it in arg by kind, then the
// branches turn that into a target. The split is needed because a session found on the way can
// take the place of a weaker line.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *routelist, QE *qe, int *error)
{
    if (routelist_dispatch.route != nullptr)
        return routelist_dispatch.route(cc, routelist, qe, error);
    if (routelist == nullptr || qe == nullptr)
        return nullptr;
    if (!routelist->loaded)
        routelist_loadit(routelist);
    // This reference must live to the end of the function, since target and the line pointers in
    // arg point into the entries. A refresh may replace the list meanwhile.
    std::shared_ptr<const routelist_entries_t> entries = routelist_snapshot(routelist);
    if (entries == nullptr || entries->empty())
        return nullptr;
    const char *nameno = cc != nullptr ? cc->nameno : "";
    rle_matcharg_t arg;
    arg.sourceaddr = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    arg.destaddr = qe_option_get(qe, MGP_KEY_DESTADDR);
    arg.inconnector = qe_option_get(qe, MGP_KEY_CONNECTOR);
    arg.keyword = qe_option_get(qe, MGP_KEY_KEYWORD);
    arg.destnetwork = qe_option_get(qe, MGP_KEY_DESTNETWORK);
    arg.qe = qe;
    arg.cc = cc;
    // The order in the file is the priority: a broad line placed above a narrow one hides it.
    for (const auto &e : *entries) {
        rle_match_t m = rle_match(e.get(), &arg);
        if (m == RLE_PASS)
            continue;
        if (m == RLE_PREFIX)
            arg.prefixrle = e.get();
        else if (m == RLE_KEYWORD)
            arg.kwrle = e.get();
        else if (m == RLE_WEAK)
            arg.kwrle_weak = e.get();
        else if (m == RLE_STAR)
            arg.starrle = e.get();
        else if (m == RLE_CONNECTOR)
            arg.connrle = e.get();
        break;
    }
    connector_t *result = nullptr;
    routetarget_t *target = nullptr;
    bool session_used = false;
    // Nothing is applied to the message in this case. error is written here only for a refusal by
    // a plug-in; otherwise it is passed on to rle_getnext.
    if (arg.mgp_error != 0) {
        if (error != nullptr)
            *error = arg.mgp_error;
    } else {
        if (arg.plugin_route != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s route from a plugin\n", __func__, nameno);
            target = arg.pluginrle->target;
            // If the plug-in named no known connector, result stays NULL and rle_getnext below is
            // asked with the target of the plug-in line.
            result = connector_getbyname(arg.plugin_route);
        } else if (arg.prefixrle != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s matching prefix\n", __func__, nameno);
            target = arg.prefixrle->target;
        } else if (arg.kwrle != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s matching keyword\n", __func__, nameno);
            target = arg.kwrle->target;
            // Uses the addresses the message came with, before routelist_apply_target changes its
            // options.
            if (arg.kwrle->filter.kwsessionlifetime > 0)
                kwsession_add(arg.sourceaddr, arg.destaddr, target, arg.kwrle->filter.kwsessionlifetime);
        } else if (arg.kwsession != nullptr) {
            // Since the search stops at the first match, the order of these branches matters for
            // the session alone. It gives way to a plug-in route, a prefix or a keyword line, and
            // wins over a weak keyword, a connector line or no match. A message that hits a weak
            // line while its session is open goes to the session's target.
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s matching session\n", __func__, nameno);
            target = kwsession_target(arg.kwsession);
            session_used = true;
        } else if (arg.kwrle_weak != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s matching weak keyword\n", __func__, nameno);
            target = arg.kwrle_weak->target;
            if (arg.kwrle_weak->filter.kwsessionlifetime > 0)
                kwsession_add(arg.sourceaddr, arg.destaddr, target, arg.kwrle_weak->filter.kwsessionlifetime);
        } else if (arg.starrle != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s match '*'\n", __func__, nameno);
            target = arg.starrle->target;
        } else if (arg.connrle != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s matching connector\n", __func__, nameno);
            target = arg.connrle->target;
        } else {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s no match\n", __func__, nameno);
        }
        if (result == nullptr && target != nullptr)
            result = rle_getnext(cc, target, qe, error);
        // The message is changed only once a connector is found; without one it keeps its options.
        if (result != nullptr) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s routing to %s\n", __func__, nameno, result->name);
            routelist_apply_target(cc, qe, target);
            cmr_add_target(qe, cc != nullptr ? cc->connector : nullptr, result, target);
        }
    }
    // The session from kwsession_find is given back by exactly one of these calls, also after a
    // refusal. An update is made only when the session supplied the target.
    if (session_used)
        kwsession_update(arg.kwsession);
    else
        kwsession_release(arg.kwsession);
    kax_free(arg.plugin_route);
    return result;
}

// ---- Checking a file against a configuration not yet applied ---------------------------

namespace {

// Counts for one run of routelist_check_file. names and filename are borrowed from its caller.
struct routecheck_t {
    regexp_matcher_t matcher;
    const std::set<std::string> *names;
    const char *filename;
    int lines = 0;        // routing lines with targets
    int routed = 0;       // of those, lines with at least one known target
    int pluginlines = 0;  // plug-in lines route by themselves
};

// Reads the same groups of ROUTING_LINE as routelist_line but creates no entries. It returns 0 in
// every case, so the whole file is gone through and each unknown target gets its warning.
int routecheck_line(void *arg, vbuf_t *line, int row)
{
    routecheck_t *check = static_cast<routecheck_t *>(arg);
    const char *text = vbuf_notnull(line);
    if (matcher_match(&check->matcher, text) < 0)
        return 0; // logged and skipped when the file is read for use
    if (strcmp(matcher_result(&check->matcher, 2), "!") == 0) {
        check->pluginlines++;
        return 0;
    }
    if (*matcher_result(&check->matcher, 7) == '\0')
        return 0;
    std::vector<std::string> names = target_names(matcher_result(&check->matcher, 8));
    if (names.empty())
        return 0;
    check->lines++;
    bool known = false;
    for (const std::string &name : names) {
        // Looked up in the names passed in and not with connector_getbyname, which knows the
        // configuration in force and not the one being checked.
        if (check->names->count(name) > 0)
            known = true;
        else
            xlog(XLOG_WARNING, "%s: route target `%s' on row %d of routing file `%s' is no "
                 "connector or group of the configuration\n", "routelist_check_file",
                 name.c_str(), row, check->filename);
    }
    if (known)
        check->routed++;
    return 0;
}

} // namespace

// Returns 0 when the file can be used or none is named, -1 when it cannot be read or routes
// nowhere. Selectors and options are not examined.
int routelist_check_file(const char *filename, const std::set<std::string> &names)
{
    static const char fn[] = "routelist_check_file";
    if (filename == nullptr || *filename == '\0')
        return 0;
    routecheck_t check;
    check.names = &names;
    check.filename = filename;
    memset(&check.matcher, 0, sizeof check.matcher);
    matcher_init_regexp(&check.matcher, ROUTING_LINE);
    int rc = config_read_with_row(filename, &check, routecheck_line);
    matcher_destroy(&check.matcher);
    if (rc != 0) {
        // The reader said at ERROR which path and why.
        xlog(XLOG_ERROR, "%s: routing file `%s' cannot be read\n", fn, filename);
        return -1;
    }
    // Fails only if no line at all can route. Of 3 lines with one known target among them routed
    // is 1 and the file passes with warnings; with none known it is refused, unless a plug-in line
    // is present. A file without any target lines passes too.
    if (check.lines > 0 && check.routed == 0 && check.pluginlines == 0) {
        xlog(XLOG_ERROR, "%s: routing file `%s' routes to no connector: none of the targets "
             "of its %d line(s) is a connector or group of the configuration\n", fn, filename,
             check.lines);
        return -1;
    }
    return 0;
}
