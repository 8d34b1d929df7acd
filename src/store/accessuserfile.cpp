// Users files: one user per line, "name password settings...", read into the connector's
// user set.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "routing/routelist.h"
#include "routing/throttle.h"
#include "runtime/lineconf.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/secret.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/accessuserfile.h"
#include "store/accessuserholder.h"
#include "store/ipaccess.h"
#include "store/sat.h"

// Parses user lines into accessuser objects and enters them, with their AUTHIP keys, into an
// accessuserholder. A line is split by read_line_into, which passes each setting to
// parseextra_into; that one in turn uses the source and address parsers. The public single-item
// entry points write straight to the connector's holder, whereas a whole file goes through a
// private staging holder. Loading swaps that staging holder in after a complete read, and checking
// throws it away. The matchers in the parse info are shared working state, so each result must be
// used or copied before the same matcher runs again.
static const char *const EXTRA_ENTRY = "\\s*([^=\\s]+)\\s*(=\\s*(.*\\S)\\s*)?";
static const char *const VALID_SOURCE = "\\s*([^|\\s]+)(\\s*\\|\\s*(.*))?";

// The connector is null while a file is merely checked, so log lines then carry an empty name.
static const char *cname(const connector_t *connector)
{
    return connector != nullptr ? connector_name(connector) : "";
}

// A decimal number that fills the whole text.
static int parse_number(const char *text, int *out)
{
    // Only `*out` of a successful parse is written; on failure the caller's value stays. strtol
    // skips leading blanks and accepts a sign, but anything after the digits fails: " 12" gives
    // 12, while "12 " and "12x" are refused.
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // `end == text` catches text without digits. Overflow needs both tests: errno reports what a
    // long can't hold, and the range test catches what fits a 64-bit long but not an int, such as
    // 3000000000.
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return -1;
    *out = (int)v;
    return 0;
}

int au_parse_valid_sources(accessuser_parseinfo_t *info, accessuser_t *au, const char *value)
{
    const char *name = cname(info->connector);
    xlog(XLOG_DEBUG2, "%s: %s parsing `%s'\n", __func__, name, value);
    std::string rest = value;
    for (;;) {
        if (matcher_match(info->matcher_valid_source, rest.c_str()) < 2)
            return -1;
        const char *addr = matcher_result(info->matcher_valid_source, 1);
        // The list needs its own copy, because the next round's match replaces the matcher's
        // results.
        pbuf_append(au->valid_source_addresses, xstrdup(addr));
        xlog(XLOG_DEBUG2, "%s: %s found source `%s'\n", __func__, name, addr);
        // No "|": the list is complete. A "|" with nothing after it fails the next match.
        if (*matcher_result(info->matcher_valid_source, 2) == '\0')
            return 0;
        rest = matcher_result(info->matcher_valid_source, 3);
    }
}

// Enters each address of a ";" list into the given holder as a key that leads to this user. The
// holder is a parameter so that a file reading can collect keys in its staging holder without
// touching the connector's.
static int authip_into(accessuserholder_t *holder, connector_t *connector, accessuser_t *au,
                       const char *value, regexp_matcher_t *host_port)
{
    const char *name = cname(connector);
    std::string all = value;
    size_t start = 0;
    int rc = 0;
    // The bound includes size() so that an empty last item still gets its round; the last item
    // then sets start to size() + 1, which ends the loop. With "a;b" (size 3), start goes 0, 2, 4.
    while (start <= all.size()) {
        size_t semi = all.find(';', start);
        std::string item = all.substr(start, semi == std::string::npos ? std::string::npos
                                                                       : semi - start);
        start = semi == std::string::npos ? all.size() + 1 : semi + 1;
        // Blanks after a ";" are dropped, so "a; b" yields "b"; an item of blanks alone becomes
        // empty.
        size_t skip = item.find_first_not_of(" \t");
        item = skip == std::string::npos ? "" : item.substr(skip);
        int n = matcher_match(host_port, item.c_str());
        const char *host = matcher_result_host(host_port);
        const char *porttext = matcher_result_port(host_port);
        // A bracketed address needs its port: that is why it was bracketed.
        int bracketed = n >= 3 && *matcher_result(host_port, 2) != '\0';
        if (n < 2 || host == nullptr || *host == '\0' || (bracketed && porttext == nullptr)) {
            xlog(XLOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", "authip_parse", name, item.c_str());
            continue;
        }
        // Port 0 stands for an address given without a port, so "host" and "host:0" build the same
        // key.
        int port = 0;
        if (porttext != nullptr && (parse_number(porttext, &port) != 0 || port < 0 ||
                                    port > 65535)) {
            xlog(XLOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", "authip_parse", name, item.c_str());
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: %s parsed `%s' gave n=%d, host=%s, port=%d\n", "authip_parse", name,
             item.c_str(), n, host, port);
        // An address is keyed in its canonical text, as a peer's address is looked up:
        // "2001:DB8::1" and "2001:db8:0::1" name one peer.
        std::string canonical;
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, ipaccess_canonical(host, &canonical) == 0 ? canonical.c_str() : host);
        // The port follows the address as two bytes, high byte first: 2775 becomes 0x0A 0xD7. The
        // key can hold zero bytes (port 80 is 0x00 0x50), so it has to be compared by its length
        // and not as a C string. Code that looks up a peer must build it the same way.
        vbuf_appendbyte(&key, (port >> 8) & 0xff);
        vbuf_appendbyte(&key, port & 0xff);
        const char *other = nullptr;
        int added = accessuserholder_add_authip(holder, &key, au, &other);
        vbuf_freeptr(&key);
        if (added != 0) {
            xlog(XLOG_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", "authip_parse", name,
                 item.c_str(), au->user);
            if (added == 2)
                xlog(XLOG_ERROR, "%s: %s the first user with IP:port %s is %s\n", "authip_parse", name,
                     item.c_str(), other != nullptr ? other : "");
            // A duplicate fails the whole setting, but the loop goes on, so further duplicates are
            // logged too and later items are still entered. When a line is being read,
            // read_line_into takes those entries back.
            rc = -1;
        }
    }
    return rc;
}

int authip_parse(connector_t *connector, accessuser_t *au, const char *value,
                 regexp_matcher_t *host_port)
{
    return authip_into(accessuserholder_get(connector), connector, au, value, host_port);
}

// Applies one setting, "KEY" or "KEY = value", to the user. The steps run in order: role words,
// which need no value, then the test for a missing value, then the keywords that need one.
// Keywords are compared exactly, including case, and an unknown one is an error, so a misspelt
// restriction can't pass unnoticed. Empty text counts as no setting and succeeds.
static int parseextra_into(accessuser_parseinfo_t *info, accessuserholder_t *holder,
                           accessuser_t *au, const char *text)
{
    const char *name = cname(info->connector);
    if (text == nullptr || *text == '\0')
        return 0;
    if (matcher_match(info->matcher_extra_entry, text) < 2) {
        xlog(XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", "accessuser_parseextra", name,
             secret_mask(text).c_str(), au->user);
        return -1;
    }
    // Both are copied out as strings. Group 3 ends at the last non-blank character, so blanks
    // inside a value survive: "ROUTE = a b " gives key "ROUTE" and value "a b".
    std::string key = matcher_result(info->matcher_extra_entry, 1);
    std::string value = matcher_result(info->matcher_extra_entry, 3);
    xlog(XLOG_DEBUG2, "%s: %s key=%s, value=%s\n", "accessuser_parseextra", name, key.c_str(),
         secret_name(key) ? SECRET_SHOWN : value.c_str());

    static const struct {
        const char *key;
        int perms;
    } roles[] = {{"GUEST", ACCESSUSER_PERMS_GUEST},
                 {"USER", ACCESSUSER_PERMS_USER},
                 {"ADMIN", ACCESSUSER_PERMS_ADMIN},
                 {"INTERNAL", ACCESSUSER_PERMS_INTERNAL}};
    // Roles are tested ahead of the empty-value check because they stand alone. If a line names
    // several, the last one wins.
    for (const auto &r : roles)
        if (key == r.key) {
            au->perms = r.perms;
            return 0;
        }
    if (value.empty()) {
        xlog(XLOG_WARNING, "%s: %s missing value for parameter `%s', for user `%s'\n", "accessuser_parseextra",
             name, key.c_str(), au->user);
        return -1;
    }
    const char *v = value.c_str();
    // Text settings: the member each one sets.
    const struct {
        const char *key;
        char **field;
    } texts[] = {{"ROUTE", &au->route},
                 {"ROUTEDLR", &au->routedlr},
                 {"ROUTESAT", &au->routesat},
                 {"CLIENTCONFIG", &au->clientconfig},
                 {"FORCE_SOURCEADDR_IN", &au->forcesourceaddr},
                 {"CERT_FINGERPRINT", &au->cert_fp},
                 {"CRYPT_PASSWORD", &au->crypt_password},
                 {"THROTTLE", &au->throttleName}};
    for (const auto &t : texts)
        if (key == t.key) {
            au_set_text(au, t.field, v);
            return 0;
        }
    // Number settings.
    const struct {
        const char *key;
        int *field;
    } numbers[] = {{"MAXSESSIONS", &au->maxsessions},
                   {"MIN_VP", &au->min_vp},
                   {"MAX_VP", &au->max_vp}};
    for (const auto &n : numbers)
        if (key == n.key) {
            // The number goes straight into the user's member, which keeps its earlier value if
            // the text isn't a number.
            if (parse_number(v, n.field) != 0) {
                xlog(XLOG_ERROR, "%s: %s invalid number `%s' for %s of user %s\n", "accessuser_parseextra",
                     name, v, key.c_str(), au->user);
                return -1;
            }
            return 0;
        }
    if (key == "MODE") {
        if (strcmp(v, "RX") != 0) {
            xlog(XLOG_ERROR, "%s: %s invalid MODE `%s' for user `%s'\n", "accessuser_parseextra", name, v,
                 au->user);
            return -1;
        }
        au->flags |= ACCESSUSER_FLAG_RX;
        return 0;
    }
    if (key == "ROUTING") {
        // The present list is handed in and the returned pointer must be stored back, so a
        // repeated ROUTING works on what the earlier one left.
        au->routelist = routelist_load(au->routelist, v);
        return 0;
    }
    if (key == "THROUGHPUT" || key == "THROUGHPUT_IN" || key == "THROUGHPUT_OUT") {
        int speed = 0;
        if (parse_number(v, &speed) != 0) {
            xlog(XLOG_ERROR, "%s: %s invalid number `%s' for %s of user %s\n", "accessuser_parseextra", name, v,
                 key.c_str(), au->user);
            return -1;
        }
        // THROUGHPUT replaces the throttle with a new one for both directions, while the _IN and
        // _OUT forms set one direction of the present one. Order on the line therefore matters:
        // THROUGHPUT=5 then THROUGHPUT_IN=10 gives 10 in and 5 out, but the reverse order leaves 5
        // both ways.
        if (key == "THROUGHPUT") {
            throttle_destroy(au->throttle);
            au->throttle = throttle_create(speed, speed);
        } else {
            au->throttle = throttle_setspeed(au->throttle,
                                             key == "THROUGHPUT_IN" ? THROTTLETYPE_RECEIVE
                                                                    : THROTTLETYPE_SEND,
                                             speed);
        }
        return 0;
    }
    if (key == "SATPOOL_CREATE") {
        au->satpool_create = satpool_find(v);
        return 0;
    }
    if (key == "AUTHIP")
        return authip_into(holder, info->connector, au, v, info->matcher_host_port);
    if (key == "DLR_DELAY") {
        if (tv_parse(&au->dlr_delay, v) != 0) {
            xlog(XLOG_ERROR, "%s: %s invalid DLR_DELAY `%s' for user %s\n", "accessuser_parseextra", name, v,
                 au->user);
            return -1;
        }
        return 0;
    }
    if (key == "VALID_SOURCES")
        return au_parse_valid_sources(info, au, v);
    xlog(XLOG_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", "accessuser_parseextra", name, key.c_str(),
         au->user);
    return -1;
}

int accessuser_parseextra(accessuser_parseinfo_t *info, accessuser_t *au, const char *text)
{
    return parseextra_into(info, accessuserholder_get(info->connector), au, text);
}

// Turns one line into one user of the holder, or into none. A blank line returns 0 and adds
// nothing; a repeated name, a bad setting or a failed match returns -1. The user enters the holder
// only after all its settings were applied, though its AUTHIP keys are entered during parsing.
static int read_line_into(accessuser_parseinfo_t *info, accessuserholder_t *holder,
                          vbuf_t *line, int row)
{
    const char *name = cname(info->connector);
    const char *text = vbuf_notnull(line);
    int n = matcher_match(info->matcher_user_line, text);
    if (n < 0)
        return -1;
    if (n < 3) // the blank alternative
        return 0;
    std::string user = matcher_result(info->matcher_user_line, 1);
    std::string password = matcher_result(info->matcher_user_line, 2);
    std::string extra = matcher_result(info->matcher_user_line, 3);
    // Passwords stay out of every log: only whether the line gives one. A crypt(3) hash in
    // the settings is as secret as the password.
    xlog(XLOG_DEBUG, "%s: %s user=%s, password=%s, extra=%s\n", "accessuser_read_line", name, user.c_str(),
         password.empty() ? "" : SECRET_SHOWN, secret_mask(extra).c_str());
    // Before its settings: a second line of a name must not touch the first one's entries.
    mutex_lock(holder->lock);
    bool listed = holder->accessusers.count(user) > 0;
    mutex_unlock(holder->lock);
    if (listed) {
        xlog(XLOG_WARNING, "%s: %s user %s listed more than once\n", "accessuser_read_line", name,
             user.c_str());
        return -1;
    }
    // A user without a role word keeps the USER permissions given here.
    accessuser_t *au = accessuser_create(user.c_str(), password.c_str(), ACCESSUSER_PERMS_USER);
    size_t pos = 0;
    int rc = 0;
    while (pos < extra.size()) {
        const char *rest = extra.c_str() + pos;
        if (matcher_match(info->matcher_extra_list, rest) < 2)
            break;
        std::string setting = matcher_result(info->matcher_extra_list, 1);
        // Group 0 is the whole matched text, so its length is how far to move on, whereas group 1
        // is the setting alone. It is measured before the setting is applied.
        size_t len = strlen(matcher_result(info->matcher_extra_list, 0));
        if (parseextra_into(info, holder, au, setting.c_str()) != 0) {
            rc = -1;
            break;
        }
        // An empty match would leave pos where it is and repeat the loop for ever.
        if (len == 0)
            break;
        pos += len;
    }
    if (rc != 0) {
        // A user without the restrictions its line asked for must not exist at all.
        xlog(XLOG_ERROR, "%s: %s user %s on row %d of %s not created: invalid settings\n",
             "accessuser_read_line", name, user.c_str(), row, info->filename);
        // The AUTHIP keys were entered on behalf of this user before the user itself, so they must
        // go while it still exists; freeing it first would leave keys that lead to freed memory.
        accessuserholder_forget_authip(holder, au);
        accessuser_free(au);
        return -1;
    }
    // The lock was released after the earlier name test, so another thread could have added the
    // same name to a shared holder since; add therefore decides again. On success the holder owns
    // the user, on failure it is still ours to free.
    if (accessuserholder_add(holder, au) != 0) {
        xlog(XLOG_WARNING, "%s: %s user %s listed more than once\n", "accessuser_read_line", name,
             user.c_str());
        accessuserholder_forget_authip(holder, au);
        accessuser_free(au);
        return -1;
    }
    return 0;
}

// Adds to the connector's live user set at once, without the staging that accessuser_load uses.
int accessuser_read_line(accessuser_parseinfo_t *info, vbuf_t *line, int row)
{
    return read_line_into(info, accessuserholder_get(info->connector), line, row);
}

// Carries both the parse info and the target holder through the reader's single config pointer. It
// lives on the stack of read_file_into, for the length of one read.
struct reading_t {
    accessuser_parseinfo_t *info;
    accessuserholder_t *into;
};

static int read_line_cb(void *config, vbuf_t *line, int row)
{
    reading_t *reading = static_cast<reading_t *>(config);
    return read_line_into(reading->info, reading->into, line, row);
}

// Reads the file's users into a holder that nobody else sees. 0, or -1 (logged).
static int read_file_into(connector_t *connector, const char *filename,
                          accessuserholder_t *into)
{
    // Zeroed because the chain of initialisations stops at the first failure, while the loop at
    // the end destroys all five. Matchers that were never set up reach matcher_destroy in this
    // zeroed state.
    regexp_matcher_t m[5] = {};
    int rc = 0;
    if (matcher_init(&m[0], REGEXP_MATCHER_USERLIST) != 0 ||
        matcher_init(&m[1], REGEXP_MATCHER_LIST_HEAD) != 0 ||
        matcher_init_regexp(&m[2], EXTRA_ENTRY) != 0 ||
        matcher_init(&m[3], REGEXP_MATCHER_HOST_PORT) != 0 ||
        matcher_init_regexp(&m[4], VALID_SOURCE) != 0)
        rc = -1;
    if (rc == 0) {
        // Filled by position: the matchers must stay in the order user line, settings list, single
        // setting, host and port, valid source.
        accessuser_parseinfo_t info = {connector, filename, &m[0], &m[1], &m[2], &m[3], &m[4]};
        reading_t reading = {&info, into};
        config_reader_t reader;
        // A line that fails is reported by its row: it holds a password.
        config_reader_init_with_row(&reader, read_line_cb, CONFIG_READER_SECRETS);
        rc = config_reader_read(&reader, filename, &reading) != 0 ? -1 : 0;
    }
    for (auto &matcher : m)
        matcher_destroy(&matcher);
    return rc;
}

// A staging holder needs a real lock even though one thread uses it, because read_line_into locks
// the holder it is given.
static accessuserholder_t *staging_create(void)
{
    accessuserholder_t *holder = new accessuserholder_t;
    holder->lock = mutex_create();
    return holder;
}

// Runs the same reading as a load, without a connector, and discards the users, so the result
// tells whether a load of the file would read whole. No file name counts as success, as it does
// for accessuser_load.
int accessuser_check_file(const char *filename)
{
    if (filename == nullptr)
        return 0;
    accessuserholder_t *staging = staging_create();
    int rc = read_file_into(nullptr, filename, staging);
    accessuserholder_free(staging);
    return rc;
}

// The users of a reading are entered into a holder of their own and take the connector's
// place only when the whole file has been read: a file with one bad line must not leave
// the connector with the users above that line (the administrator further down refused).
int accessuser_load(connector_t *connector, const char *filename)
{
    const char *name = cname(connector);
    xlog(XLOG_DEBUG, "%s: %s enter\n", __func__, name);
    accessuserholder_t *holder = accessuserholder_get(connector);
    // No file name means no users: the set is emptied under the lock and then settled, just as
    // after a successful load.
    if (filename == nullptr) {
        mutex_lock(holder->lock);
        accessuserholder_clear_locked(holder);
        mutex_unlock(holder->lock);
        xlog(XLOG_DEBUG, "%s: %s No file\n", __func__, name);
        accessuserholder_settle(connector);
        return 0;
    }
    accessuserholder_t *staging = staging_create();
    int rc = read_file_into(connector, filename, staging);
    if (rc == 0) {
        // Users and their AUTHIP keys are exchanged under one lock, so that whoever takes the lock
        // sees either the old pair or the new pair, never new keys beside old users.
        mutex_lock(holder->lock);
        accessuserholder_clear_locked(holder);
        holder->accessusers = std::move(staging->accessusers);
        holder->authip = std::move(staging->authip);
        // A moved-from container is valid but its content is unspecified. Clearing both makes sure
        // that freeing the staging holder below can't reach users the connector now owns.
        staging->accessusers.clear();
        staging->authip.clear();
        mutex_unlock(holder->lock);
        // The bound sessions of users that went or changed end here.
        accessuserholder_settle(connector);
    } else {
        xlog(XLOG_ERROR, "%s: %s users file %s did not read whole: the users as they were "
             "stay\n", __func__, name, filename);
    }
    // Needed on both paths: after a failure this releases the users read so far, after a success
    // just the emptied holder and its lock.
    accessuserholder_free(staging);
    return rc;
}
