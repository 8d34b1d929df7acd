// The cookie jar: a character state machine over Set-Cookie and Cookie values, the jar's
// add-or-update by domain, path and name, and the Cookie / Set-Cookie lines for an exchange.
#include "store/cookie.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/log.h"
#include "runtime/secret.h"
#include "web/httprequest.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"

// Parses cookie texts into a jar and writes the jar's matching cookies back as header lines.
// cookieparse builds one cookie at a time, storing checked fields through cookie_setvalue, and
// hands it to cookiejar_add, which fills in defaults, enforces the size and count limits, and
// either appends it or updates the cookie with the same domain, path and name. The jar owns its
// cookies. For output, cookie_format_all sorts matching cookies into two lists by version, which
// the two append functions turn into Cookie or Set-Cookie lines. Formatting does not test expiry,
// so cookiejar_expire has to run first where expired cookies must not appear.
time_t (*cookie_clock)(void) = nullptr;

// Expiry times are set, tested and turned back into a remaining Max-Age with this one clock, so a
// replacement in cookie_clock shifts all three together.
static time_t cookie_now(void)
{
    return cookie_clock != nullptr ? cookie_clock() : get_timing_secs(nullptr);
}

// Lets comparisons and log calls take an unset field; an unset field and an empty one therefore
// compare as equal in the lookups.
static const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

// A cookie's value as the log shows it: a session cookie is as good as a password.
static const char *shown(const char *value)
{
    // A missing value is logged as an empty text, so the log still tells "no value" from "value
    // hidden".
    return value != nullptr ? SECRET_SHOWN : "";
}

static bool cookie_attribute(std::string_view name)
{
    // Cookie headers write attributes as $Path, Set-Cookie headers as Path; one leading "$" is
    // dropped so that both forms are recognised.
    if (!name.empty() && name.front() == '$')
        name.remove_prefix(1);
    // The lengths are compared first because the view is not NUL-terminated, and because a mere
    // prefix such as "Pa" must not pass for an attribute whose value may be logged.
    for (const char *a : {"Domain", "Path", "Max-Age", "Version", "Expires", "Secure", "Discard"})
        if (name.size() == strlen(a) && strncasecmp(name.data(), a, name.size()) == 0)
            return true;
    return false;
}

// A Cookie or Set-Cookie text (or a header line of one) as the log shows it: names and
// attributes as they are, every cookie value replaced by SECRET_SHOWN.
static std::string cookie_text_shown(std::string_view text)
{
    std::string out;
    // Start of the text that counts as the name of the next "=". It moves past each separator and
    // each value. In a whole header line the first name includes the header's own name, which
    // matches no attribute, so that value is hidden too.
    size_t name_start = 0;
    size_t i = 0;
    while (i < text.size()) {
        char ch = text[i];
        if (ch != '=') {
            out += ch;
            if (ch == ';' || ch == ',')
                name_start = i + 1;
            i++;
            continue;
        }
        std::string_view name = text.substr(name_start, i - name_start);
        while (!name.empty() && isspace(static_cast<unsigned char>(name.front())))
            name.remove_prefix(1);
        while (!name.empty() && isspace(static_cast<unsigned char>(name.back())))
            name.remove_suffix(1);
        out += '=';
        // i stays right behind the "=" while v skips blanks to find where the value begins. An
        // attribute is copied from i, blanks included. Since i has moved on by one, the outer loop
        // advances even when the value is empty.
        size_t v = ++i;
        while (v < text.size() && isspace(static_cast<unsigned char>(text[v])))
            v++;
        size_t end = v;
        // A quoted value runs to its closing quote, so a ";" or "," inside it does not end it and
        // leak the rest. Without a closing quote, everything up to the end of the text is treated
        // as the value.
        if (v < text.size() && text[v] == '"') {
            end = text.find('"', v + 1);
            end = end == std::string_view::npos ? text.size() : end + 1;
        } else {
            // Blanks do not end a plain value here, though they do in cookieparse: for "a=x y"
            // both words are hidden.
            end = text.find_first_of(";,", v);
            if (end == std::string_view::npos)
                end = text.size();
        }
        if (cookie_attribute(name))
            out.append(text.substr(i, end - i));
        else
            out += SECRET_SHOWN;
        i = end;
        name_start = end;
    }
    return out;
}

// Frees a cookie that is in no jar, or one that the jar is giving up; NULL is accepted, so the
// parser can call it with no cookie in progress.
static void cookie_free(cookie_t *cookie)
{
    if (cookie == nullptr)
        return;
    kax_free(cookie->name);
    kax_free(cookie->value);
    kax_free(cookie->domain);
    kax_free(cookie->path);
    kax_free(cookie);
}

// Adapter with the void * signature that the pointer buffer takes for freeing an element.
static void cookie_free_element(void *element)
{
    cookie_free(static_cast<cookie_t *>(element));
}

// Returns NULL when memory runs out. The caller owns the jar and gives it back with cookiejar_free
// or cookiejar_free_ptr.
cookiejar_t *cookiejar_create(void)
{
    auto *jar = static_cast<cookiejar_t *>(kax_calloc(1, sizeof(cookiejar_t)));
    if (jar == nullptr)
        return nullptr;
    pbuf_init(&jar->cookies, 4, 4, cookie_free_element);
    return jar;
}

void cookiejar_free(cookiejar_t *jar)
{
    if (jar == nullptr)
        return;
    // Only logs; the names must be read before pbuf_destroy below releases the buffer.
    for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
        auto *cookie = static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i));
        if (cookie != nullptr)
            xlog(XLOG_DEBUG2, "%s: Removing cookie %s=%s\n", __func__, nz(cookie->name),
                 shown(cookie->value));
    }
    pbuf_destroy(&jar->cookies);
    kax_free(jar);
}

// Clears the caller's pointer after freeing, so a second call with the same variable does nothing.
void cookiejar_free_ptr(cookiejar_t **jar)
{
    if (jar == nullptr)
        return;
    cookiejar_free(*jar);
    *jar = nullptr;
}

int cookie_domain_match(const char *domain, const char *host)
{
    if (domain == nullptr || *domain == '\0' || host == nullptr)
        return 0;
    if (strcmp(domain, host) == 0)
        return 1;
    size_t dlen = strlen(domain);
    size_t hlen = strlen(host);
    // The length test comes first: with a host shorter than the domain, host + hlen - dlen would
    // point before the host's text.
    if (hlen <= dlen || strcmp(host + hlen - dlen, domain) != 0)
        return 0;
    // One label at most before the domain: ".example.com" covers www.example.com, not
    // a.www.example.com.
    return memchr(host, '.', hlen - dlen) == nullptr ? 1 : 0;
}

// Every text of a cookie may end up in a header line; a control byte (CR and LF above
// all) would end that line early or smuggle in another header.
static bool cookie_text_ok(const char *text, int len)
{
    for (int i = 0; i < len; i++) {
        // The unsigned value keeps bytes from 0x80 up out of the "below 0x20" test where char is
        // signed, so non-ASCII text is accepted.
        auto ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x20 || ch == 0x7f)
            return false;
    }
    return true;
}

// Decimal seconds, digits only, up to COOKIE_MAXAGE_MAX: the expiry sum cannot overflow
// and the Max-Age written back is a number.
static bool cookie_parse_seconds(const char *text, int len, long *secs)
{
    // An empty text is refused instead of counting as 0; a sign or a blank is refused by the digit
    // test below.
    if (len <= 0)
        return false;
    long value = 0;
    for (int i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, not once at the end, so a long row of digits stops here before
        // value itself can overflow.
        if (value > COOKIE_MAXAGE_MAX)
            return false;
    }
    *secs = value;
    return true;
}

// Takes ownership of text and frees what the field held, so a repeated attribute replaces the
// earlier one without leaking it.
static void cookie_replace(char **member, char *text)
{
    kax_free(*member);
    *member = text;
}

// Stores the len bytes at text as the cookie's field; host is the request host that a
// Domain must cover. 0, or -1 when the value is not acceptable for the field.
static int cookie_setvalue(cookie_t *cookie, cookie_field_t field, const char *text, int len,
                           const char *host)
{
    if (cookie == nullptr)
        return -1;
    // The copy belongs to this function until cookie_replace takes it. The cases that only read a
    // number free it themselves, and each refusal breaks out to the free at the end.
    char *copy = xstrndup(text, len);
    if (copy == nullptr)
        return -1;
    switch (field) {
    case COOKIE_NAME:
    case COOKIE_VALUE:
    case COOKIE_PATH:
        if (!cookie_text_ok(text, len))
            break;
        cookie_replace(field == COOKIE_NAME    ? &cookie->name
                       : field == COOKIE_VALUE ? &cookie->value
                                               : &cookie->path,
                       copy);
        return 0;
    case COOKIE_DOMAIN:
        xlog(XLOG_DEBUG, "%s: request-host=%s, Domain=%s\n", __func__, nz(host), copy);
        // The order matters: copy[0] is known to be a dot before copy + 1 is searched, so an empty
        // value is not read past its end. The second dot is required so that ".com" is refused
        // while ".example.com" passes, and the request host must lie in the domain, so without a
        // host a Domain is not accepted.
        if (!cookie_text_ok(text, len) || copy[0] != '.' || strchr(copy + 1, '.') == nullptr ||
            !cookie_domain_match(copy, host)) {
            xlog(XLOG_DEBUG, "%s: Invalid domain %s for cookie %s from host %s\n", __func__,
                 copy, nz(cookie->name), nz(host));
            break;
        }
        cookie_replace(&cookie->domain, copy);
        return 0;
    case COOKIE_TTL: {
        long secs = 0;
        if (!cookie_parse_seconds(text, len, &secs))
            break;
        // Stored as an absolute time. Max-Age=0 gives vp equal to now, which cookie_is_expired
        // already counts as expired: this is how a server deletes a cookie. The flag records that
        // a Max-Age was given, for cookiejar_add and for replies.
        cookie->vp = cookie_now() + secs;
        cookie->flags |= COOKIE_FLAG_MAXAGE;
        xlog(XLOG_DEBUG, "%s: Cookie %s=%s is valid for %s -> %ld seconds\n", __func__,
             nz(cookie->name), shown(cookie->value), copy, secs);
        kax_free(copy);
        return 0;
    }
    case COOKIE_VERSION: {
        long version = strtol(copy, nullptr, 10);
        // Clamped into the range of int: -5 becomes 0, and a text without digits also gives 0.
        // Zero matters later, as cookie_format puts version 0 cookies in a list of their own.
        cookie->version = version > 0x7fffffffL ? 0x7fffffff : version < 0 ? 0 : (int)version;
        xlog(XLOG_DEBUG2, "%s: Cookie %s=%s has version %s -> %d\n", __func__, nz(cookie->name),
             shown(cookie->value), copy, cookie->version);
        kax_free(copy);
        return 0;
    }
    case COOKIE_INVALID:
        xlog(XLOG_DEBUG, "%s: Cookie value `%s' has no field\n", __func__, SECRET_SHOWN);
        break;
    }
    kax_free(copy);
    return -1;
}

// The cookie with exactly that domain, path and name, without the search's log line.
static cookie_t *cookiejar_lookup(const cookiejar_t *jar, const char *domain, const char *path,
                                  const char *name)
{
    // A linear search is enough as the jar is bounded by COOKIEJAR_MAX_COOKIES. Domain and path
    // must be equal here; whether a domain covers a host is left to cookie_domain_match.
    for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
        auto *cookie = static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i));
        if (cookie != nullptr && strcmp(nz(cookie->domain), nz(domain)) == 0 &&
            strcmp(nz(cookie->path), nz(path)) == 0 && strcmp(nz(cookie->name), nz(name)) == 0)
            return cookie;
    }
    return nullptr;
}

// Takes out the oldest cookie of the jar for which pick says yes.
static void cookiejar_drop_oldest(cookiejar_t *jar, const char *why,
                                  bool (*pick)(const cookie_t *, const char *), const char *domain)
{
    // New cookies are appended at the end, so the first one that pick accepts is the oldest. An
    // update in cookiejar_add keeps the cookie's place and does not make it younger.
    for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
        auto *cookie = static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i));
        if (cookie != nullptr && pick(cookie, domain)) {
            xlog(XLOG_DEBUG, "%s: %s full, dropping the oldest cookie %s of domain %s\n", __func__,
                 why, nz(cookie->name), nz(cookie->domain));
            // The removal shifts the buffer under the loop and frees the cookie, so the log line
            // comes before it and the return right after it.
            pbuf_remove2(&jar->cookies, cookie, cookie_free_element);
            return;
        }
    }
}

// Room for one more cookie of domain: the oldest of that domain goes when the domain has
// its share, the oldest of all when the jar has.
static void cookiejar_make_room(cookiejar_t *jar, const char *domain)
{
    int same = 0;
    for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
        auto *cookie = static_cast<const cookie_t *>(pbuf_getat(&jar->cookies, i));
        if (cookie != nullptr && strcmp(nz(cookie->domain), nz(domain)) == 0)
            same++;
    }
    // The domain's share is checked before the jar's total: a cookie dropped here also lowers the
    // size tested below, so when both limits are reached a single removal serves both.
    if (same >= COOKIEJAR_MAX_PER_DOMAIN)
        cookiejar_drop_oldest(
            jar, "domain",
            [](const cookie_t *c, const char *d) { return strcmp(nz(c->domain), nz(d)) == 0; },
            domain);
    if (pbuf_size(&jar->cookies) >= COOKIEJAR_MAX_COOKIES)
        cookiejar_drop_oldest(
            jar, "jar", [](const cookie_t *, const char *) { return true; }, domain);
}

// Takes the cookie: appends it with its default domain and path, or updates the jar's
// cookie of the same domain, path and name with it and frees it.
static void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, const char *host,
                          const char *path)
{
    // A text with only $Version leaves a cookie without a name; it is dropped here. An empty value
    // is fine, a missing one is not.
    if (cookie->name == nullptr || cookie->name[0] == '\0' || cookie->value == nullptr) {
        cookie_free(cookie);
        return;
    }
    // The flag marks a Domain that was sent, as opposed to the default taken from the host; only a
    // sent one is written out again by cookie_format.
    if (cookie->domain != nullptr)
        cookie->flags |= COOKIE_FLAG_DOMAIN;
    else
        cookie->domain = xstrdup(nz(host));
    if (cookie->path == nullptr) {
        // The directory of the request path, with its trailing "/".
        const char *reqpath = nz(path);
        const char *slash = strrchr(reqpath, '/');
        // For "/a/b.html" the last slash is at offset 2, so 3 bytes are kept: "/a/". A path
        // without any slash is taken whole.
        cookie->path = slash != nullptr ? xstrndup(reqpath, (int)(slash - reqpath) + 1)
                                        : xstrdup(reqpath);
    }
    xlog(XLOG_DEBUG, "%s: Adding cookie %s=%s, domain=%s, path=%s\n", __func__, cookie->name,
         shown(cookie->value), nz(cookie->domain), nz(cookie->path));
    // Measured after the defaults are filled in, so they count towards the limit. An oversized
    // cookie is refused before the lookup, which leaves a cookie of the same key in the jar
    // untouched.
    size_t bytes = strlen(cookie->name) + strlen(cookie->value) + strlen(nz(cookie->domain)) +
                   strlen(nz(cookie->path));
    if (bytes > COOKIE_MAX_BYTES) {
        xlog(XLOG_DEBUG, "%s: Cookie %s of %zu bytes is larger than %d, not kept\n", __func__,
             cookie->name, bytes, COOKIE_MAX_BYTES);
        cookie_free(cookie);
        return;
    }
    cookie_t *old = cookiejar_lookup(jar, cookie->domain, cookie->path, cookie->name);
    if (old == nullptr) {
        // Only a new cookie needs room; an update does not grow the jar and must not push another
        // cookie out.
        cookiejar_make_room(jar, cookie->domain);
        pbuf_append(&jar->cookies, cookie);
        return;
    }
    // The swap gives the jar's cookie the new value and leaves the old one in the cookie that is
    // freed below, so each string is freed once.
    std::swap(old->value, cookie->value);
    if ((cookie->flags & COOKIE_FLAG_MAXAGE) != 0) {
        old->vp = cookie->vp;
        old->flags |= COOKIE_FLAG_MAXAGE;
    }
    xlog(XLOG_DEBUG2, "%s: Updating old cookie.\n", __func__);
    cookie_free(cookie);
}

// Parser states: where the character just read stands.
enum {
    CP_BETWEEN = 0,    // between cookies
    CP_NAME = 1,       // in a name
    CP_AFTERNAME = 2,  // after a name
    CP_AFTEREQ = 3,    // after "="
    CP_PLAIN = 4,      // in a plain value
    CP_QUOTED = 5,     // in a quoted value
    CP_AFTERSEMI = 6,  // after ";"
    CP_AFTERVALUE = 7, // after a value
    CP_ATTR = 8,       // in an attribute name
};

// Returns 0 when the text was read, -1 for a NULL jar or text or at the first error. Cookies are
// added as soon as a "," ends them, so those before the faulty one stay in the jar even when the
// result is -1. The host checks Domain attributes and, with path, supplies the defaults.
int cookieparse(cookiejar_t *jar, const char *text, const char *host, const char *path)
{
    if (jar == nullptr || text == nullptr)
        return -1;
    xlog(XLOG_DEBUG2, "%s: parsing `%s'\n", __func__, cookie_text_shown(text).c_str());

    cookie_t *cookie = nullptr;
    cookie_field_t field = COOKIE_INVALID;
    int state = CP_BETWEEN;
    const char *mark = text;  // start of the name, attribute or value being read
    int badline = 0;          // source line of a "Bad cookie line" error
    int badstring = 0;        // source line of a "Bad cookie string" error

    // Leaving for state 0 ends the cookie in progress: kept when it got a value.
    auto between = [&]() {
        state = CP_BETWEEN;
        field = COOKIE_INVALID;
        if (cookie == nullptr)
            return;
        // cookiejar_add takes the cookie whether it keeps it or not, and the other branch frees
        // it; the pointer is therefore cleared below in both cases, or the next cookie would free
        // it again.
        if (cookie->value != nullptr)
            cookiejar_add(jar, cookie, host, path);
        else
            cookie_free(cookie);
        cookie = nullptr;
    };
    // A value is for one field only; a stray second one then has none.
    auto store = [&](const char *start, int len) {
        int rc = cookie_setvalue(cookie, field, start, len, host);
        field = COOKIE_INVALID;
        return rc;
    };

    const char *p = text;
    // A break inside the switch leaves only the switch; the two error variables in this condition
    // are what stops the loop.
    for (; *p != '\0' && badline == 0 && badstring == 0; p++) {
        char ch = *p;
        bool white = isspace(static_cast<unsigned char>(ch)) != 0;
        switch (state) {
        case CP_BETWEEN:
            // Stray commas and blanks between cookies are skipped, so ", ,a=1" reads like "a=1".
            if (ch != ',' && !white) {
                mark = p;
                state = CP_NAME;
            }
            break;
        case CP_NAME:
            if (ch == '=' || white) {
                int len = (int)(p - mark);
                cookie_free(cookie);
                // From here until between() runs, cookie is set. The states after the name rely on
                // this and use it without a NULL test.
                cookie = static_cast<cookie_t *>(kax_calloc(1, sizeof(cookie_t)));
                // A leading $Version describes the cookie that follows and is not its name. In
                // `$Version="1"; a=1` the nameless cookie gets version 1, then CP_ATTR names it
                // "a", and the 1 after that becomes its value: one cookie in all.
                if (len == 8 && memcmp(mark, "$Version", 8) == 0) {
                    field = COOKIE_VERSION;
                } else {
                    if (cookie_setvalue(cookie, COOKIE_NAME, mark, len, host) != 0) {
                        badstring = __LINE__;
                        break;
                    }
                    xlog(XLOG_DEBUG, "Got cookie name `%s'\n", cookie->name);
                    field = COOKIE_VALUE;
                }
                // Blanks may stand between the name and its "="; CP_AFTERNAME skips them.
                state = ch == '=' ? CP_AFTEREQ : CP_AFTERNAME;
            }
            break;
        case CP_AFTERNAME:
            if (ch == ',')
                between();
            else if (ch == ';')
                state = CP_AFTERSEMI;
            else if (ch == '=')
                state = CP_AFTEREQ;
            else if (!white)
                badline = __LINE__;
            break;
        case CP_AFTEREQ:
            // A plain value needs at least one character, so "a=;" is an error; an empty value is
            // written as a=\"\".
            if (ch == ';' || ch == ',') {
                badline = __LINE__;
            } else if (ch == '"') {
                mark = p + 1;
                state = CP_QUOTED;
            } else if (!white) {
                mark = p;
                state = CP_PLAIN;
            }
            break;
        case CP_PLAIN:
            // A blank ends a plain value. For "a=x y" the value is "x", and the "y" then met in
            // CP_AFTERVALUE makes the line bad.
            if (ch == ';' || ch == ',' || white) {
                if (store(mark, (int)(p - mark)) != 0) {
                    badstring = __LINE__;
                    break;
                }
                // A comma ends the whole cookie, a semicolon only this value. After a blank a
                // separator is still due, hence CP_AFTERVALUE.
                if (ch == ',')
                    between();
                else
                    state = white ? CP_AFTERVALUE : CP_AFTERSEMI;
            }
            break;
        case CP_QUOTED:
            // Only the closing quote is looked for: separators and blanks are part of the value,
            // and a backslash has no special meaning. The mark is behind the opening quote, so
            // neither quote is stored.
            if (ch == '"') {
                xlog(XLOG_DEBUG2, "%s: cut %d chars from offset %d\n", __func__, (int)(p - mark),
                     (int)(mark - text));
                if (store(mark, (int)(p - mark)) != 0) {
                    badstring = __LINE__;
                    break;
                }
                state = CP_AFTERVALUE;
            }
            break;
        case CP_AFTERSEMI:
            if (ch == ',') {
                between();
            } else if (!white) {
                // The "$" is left out of the name, so $Path and Path are matched by the same tests
                // in CP_ATTR.
                mark = ch == '$' ? p + 1 : p;
                state = CP_ATTR;
            }
            break;
        case CP_AFTERVALUE:
            if (ch == ';')
                state = CP_AFTERSEMI;
            else if (ch == ',')
                between();
            else if (!white)
                badline = __LINE__;
            break;
        case CP_ATTR: {
            // A word closed by ";" before any "=" or blank is passed over and changes nothing in
            // the cookie.
            if (ch == ';') {
                state = CP_AFTERSEMI;
                break;
            }
            if (ch == ',') {
                between();
                break;
            }
            if (ch != '=' && !white)
                break;
            int len = (int)(p - mark);
            xlog(XLOG_DEBUG2, "%s: checking field `%.*s'\n", __func__, len, mark);
            // Set before the name is compared; the attributes that take no value overwrite it with
            // CP_AFTERSEMI.
            state = ch == '=' ? CP_AFTEREQ : CP_AFTERNAME;
            if (len == 6 && strncasecmp(mark, "Domain", 6) == 0) {
                field = COOKIE_DOMAIN;
            } else if (len == 4 && strncasecmp(mark, "Path", 4) == 0) {
                field = COOKIE_PATH;
            } else if (len == 7 && strncasecmp(mark, "Max-Age", 7) == 0) {
                field = COOKIE_TTL;
            } else if (len == 7 && strncasecmp(mark, "Version", 7) == 0) {
                field = COOKIE_VERSION;
            } else if (len == 6 && strncasecmp(mark, "Secure", 6) == 0) {
                cookie->flags |= COOKIE_FLAG_SECURE;
                state = CP_AFTERSEMI;
            } else if (len == 7 && strncasecmp(mark, "Discard", 7) == 0) {
                cookie->flags |= COOKIE_FLAG_DISCARD;
                state = CP_AFTERSEMI;
            } else {
                // Any other attribute names the cookie anew; its value is the cookie's.
                if (cookie_setvalue(cookie, COOKIE_NAME, mark, len, host) != 0) {
                    badstring = __LINE__;
                    break;
                }
                xlog(XLOG_DEBUG, "Got cookie name `%s' at %d\n", cookie->name, (int)(mark - text));
                field = COOKIE_VALUE;
            }
            break;
        }
        }
    }

    // A plain value has no closing mark of its own, so one that reaches the end of the text is
    // stored here; p stands on the final NUL and p - mark is its length.
    if (badline == 0 && badstring == 0 && state == CP_PLAIN &&
        store(mark, (int)(p - mark)) != 0)
        badstring = __LINE__;
    if (badline != 0 || badstring != 0) {
        cookie_free(cookie);
        std::string seen = cookie_text_shown(text);
        if (badline != 0)
            xlog(XLOG_DEBUG, "%s:%d: Bad cookie line: `%s'\n", __func__, badline, seen.c_str());
        else
            xlog(XLOG_DEBUG, "%s:%d: Bad cookie string `%s'\n", __func__, badstring, seen.c_str());
        return -1;
    }
    // In these states the last value is complete. Otherwise the cookie in progress is dropped, for
    // example when a quote is still open, and the result is still 0.
    if (state == CP_PLAIN || state == CP_AFTERSEMI || state == CP_AFTERVALUE)
        between();
    else
        cookie_free(cookie);
    return 0;
}

// Filter for cookiejar_expire. A vp of 0 means that no expiry was set; a cookie whose time equals
// now has already expired.
static int cookie_is_expired(void *element, void *arg)
{
    auto *cookie = static_cast<cookie_t *>(element);
    return cookie->vp != 0 && cookie->vp <= *static_cast<time_t *>(arg) ? 1 : 0;
}

void cookiejar_expire(cookiejar_t *jar)
{
    if (jar == nullptr)
        return;
    // The clock is read once, so that all cookies of the pass are measured against the same
    // moment.
    time_t now = cookie_now();
    pbuf_removebyfunc2(&jar->cookies, cookie_is_expired, &now, cookie_free_element, 1);
}

cookie_t *cookiejar_find(const cookiejar_t *jar, const char *host, const char *path,
                         const char *name)
{
    if (jar == nullptr)
        return nullptr;
    cookie_t *cookie = cookiejar_lookup(jar, host, path, name);
    xlog(XLOG_DEBUG2, "%s: Search for cookie %s for host %s path %s returned `%s'\n", __func__,
         nz(name), nz(host), nz(path), cookie != nullptr ? shown(cookie->value) : "");
    return cookie;
}

// Also frees the cookie, so a pointer from cookiejar_find must not be used after this call.
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie)
{
    if (jar == nullptr || cookie == nullptr)
        return;
    pbuf_remove2(&jar->cookies, cookie, cookie_free_element);
}

// Adds the cookie to its list in arg when it goes to arg's host and target.
static void cookie_format(const cookie_t *cookie, cookiearg_t *arg)
{
    int match = cookie_domain_match(cookie->domain, arg->host);
    xlog(XLOG_DEBUG, "%s:%d: cookiedomain %s, host %s\n", __func__, __LINE__, nz(cookie->domain),
         arg->host);
    if (!match)
        return;
    std::string_view path = nz(cookie->path);
    // A path stored with its quotes is compared without them; the size test keeps a lone quote
    // from counting as both the first and the last.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    // Prefix comparison over path.size() bytes, as the view may end before the closing quote and
    // not at a NUL. An empty path covers every target.
    if (strncmp(arg->url, path.data(), path.size()) != 0)
        return;

    // Cookies with a version are kept apart because their request line starts with $Version, which
    // must not cover cookies that came without one.
    vbuf_t *list = cookie->version != 0 ? arg->vbuf : arg->vbuf0;
    if (vbuf_length(list) > 0)
        vbuf_appendbyte(list, ';');
    vbuf_append(list, nz(cookie->name));
    vbuf_appendbyte(list, '=');
    if (arg->out)
        vbuf_appendbyte(list, '"');
    vbuf_append(list, nz(cookie->value));
    if (arg->out)
        vbuf_appendbyte(list, '"');
    if ((cookie->flags & COOKIE_FLAG_DOMAIN) != 0) {
        // Both literals already open the quote that is closed after the domain. The "$" marks
        // attributes in a request, where a bare name would read as another cookie.
        vbuf_append(list, arg->out ? ";$Domain=\"" : ";Domain=\"");
        vbuf_append(list, nz(cookie->domain));
        vbuf_appendbyte(list, '"');
    }
    if (!arg->out) {
        vbuf_append(list, ";Version=1");
        if ((cookie->flags & COOKIE_FLAG_MAXAGE) != 0) {
            // vp is absolute while Max-Age is relative, so the time left is computed on writing.
            // With vp 100 and now 130 the difference is -30 and 0 is written, which tells the
            // client to drop the cookie.
            time_t left = cookie->vp - cookie_now();
            vbuf_append(list, ";Max-Age=");
            vbuf_appendint64(list, left > 0 ? (int64_t)left : 0);
        }
    }
}

// Both lists of the jar's cookies for that host and target.
static void cookie_format_all(const cookiejar_t *jar, cookiearg_t *arg)
{
    for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
        auto *cookie = static_cast<const cookie_t *>(pbuf_getat(&jar->cookies, i));
        if (cookie != nullptr)
            cookie_format(cookie, arg);
    }
}

// Appends up to two header lines to buf and nothing when no cookie matches. A version 1 cookie a
// with value 1 and no sent Domain gives `Cookie: $Version="1";a="1"`; with version 0 it goes on
// the second line, without the $Version part.
void cookie_appendformatted(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf)
{
    if (jar == nullptr || req == nullptr || buf == nullptr)
        return;
    const char *host = vbuf_notnull(&req->host);
    const char *url = vbuf_notnull(&req->url);
    vbuf_t list0;
    vbuf_t list;
    vbuf_init0(&list0);
    vbuf_init0(&list);
    cookiearg_t arg = {1, &list0, &list, nz(host), nz(url)};
    xlog(XLOG_DEBUG, "%s: Adding %d cookies for host %s, path %s\n", __func__,
         pbuf_size(&jar->cookies), arg.host, arg.url);
    cookie_format_all(jar, &arg);
    if (vbuf_length(&list) > 0) {
        vbuf_append(buf, "Cookie: $Version=\"1\";");
        vbuf_appendbuf(buf, &list);
        vbuf_append(buf, "\r\n");
    }
    if (vbuf_length(&list0) > 0) {
        vbuf_append(buf, "Cookie: ");
        vbuf_appendbuf(buf, &list0);
        vbuf_append(buf, "\r\n");
    }
    vbuf_freeptr(&list0);
    vbuf_freeptr(&list);
}

void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf)
{
    if (jar == nullptr || req == nullptr || buf == nullptr)
        return;
    const char *host = vbuf_notnull(&req->host);
    const char *url = vbuf_notnull(&req->url);
    if (*host == '\0')
        return;
    // Cookie domains are compared without a port: "example.com:8080" becomes "example.com". The
    // string has to outlive arg, which points into it.
    std::string hostname(host, strcspn(host, ":"));
    vbuf_t list0;
    vbuf_t list;
    vbuf_init0(&list0);
    vbuf_init0(&list);
    cookiearg_t arg = {0, &list0, &list, hostname.c_str(), nz(url)};
    xlog(XLOG_DEBUG, "%s: Adding %d cookies for reply to host `%s', path `%s'\n", __func__,
         pbuf_size(&jar->cookies), arg.host, arg.url);
    cookie_format_all(jar, &arg);
    for (vbuf_t *one : {&list, &list0}) {
        if (vbuf_length(one) == 0)
            continue;
        // Each header line is built on its own first, so that exactly this line can be logged with
        // its values hidden before it joins the reply.
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, "Set-Cookie: ");
        vbuf_appendbuf(&line, one);
        xlog(XLOG_DEBUG2, "%s: Adding `%s'\n", __func__,
             cookie_text_shown(vbuf_notnull(&line)).c_str());
        vbuf_appendbuf(buf, &line);
        vbuf_append(buf, "\r\n");
        vbuf_freeptr(&line);
    }
    vbuf_freeptr(&list0);
    vbuf_freeptr(&list);
}
