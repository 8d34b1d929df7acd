// Address parsing and the pause breaker. Addresses come from configuration files, the
// database and peers: every part is cut from the text by bounds, never read past its end.
#include "runtime/url.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/periodic.h"
#include "runtime/secret.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"

time_t (*url_clock)(void) = nullptr;

namespace {

const int URL_BLOCK_INITIAL = 10;
const int URL_BLOCK_MAX = 300;

struct scheme_t {
    std::string_view prefix;
    const char *port;
    int ssl;
};

const scheme_t schemes[] = {
    {"http://", "80", 0},
    {"https://", "443", 1},
    {"mysql://", "3306", 0},
};

time_t url_now()
{
    return url_clock != nullptr ? url_clock() : get_timing_secs(nullptr);
}

// The length of the scheme prefix that text starts with, 0 for none.
size_t scheme_length(std::string_view text)
{
    for (const scheme_t &s : schemes)
        if (text.substr(0, s.prefix.size()) == s.prefix)
            return s.prefix.size();
    return 0;
}

void set_part(vbuf_t *buf, std::string_view text)
{
    vbuf_init(buf);
    vbuf_append2(buf, text.data(), static_cast<int>(text.size()));
}

// The authority of a URL without its scheme ends where its path, query or fragment begins
// (RFC 3986 3.2): "host?x=1" names the host "host".
size_t authority_end(std::string_view rest)
{
    return rest.find_first_of("/?#");
}

// Percent-decodes len bytes of in into out (which may be in itself: the text only shrinks);
// plus turns "+" into a space as form data does. A "%" that is not followed by two hex
// digits is kept as written: no byte is made up from it. Returns the length written.
int percent_decode(const char *in, int len, char *out, bool plus)
{
    int o = 0;
    for (int i = 0; i < len; i++) {
        char c = in[i];
        int hi, lo;
        if (c == '%' && len - i >= 3 && (hi = hexvalue((unsigned char)in[i + 1])) >= 0 &&
            (lo = hexvalue((unsigned char)in[i + 2])) >= 0) {
            out[o++] = (char)(hi << 4 | lo);
            i += 2;
        } else {
            out[o++] = plus && c == '+' ? ' ' : c;
        }
    }
    return o;
}

// A user name or password, percent-decoded into buf; false when the decoded text holds a
// control byte (a NUL would cut it where it is used, CR LF would end a line).
bool set_userinfo_part(vbuf_t *buf, std::string_view text)
{
    std::string decoded(text);
    decoded.resize(percent_decode(decoded.data(), (int)decoded.size(), decoded.data(), false));
    for (unsigned char c : decoded)
        if (c < 0x20 || c == 0x7F)
            return false;
    set_part(buf, decoded);
    return true;
}

// One URL with its password replaced. The password is cut exactly as the parser cuts it:
// from the first ":" of the user part to the last "@" before the path.
std::string mask_userinfo(std::string_view text)
{
    size_t start = scheme_length(text);
    std::string_view authority = text.substr(start);
    authority = authority.substr(0, authority_end(authority));
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(text);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(text);
    std::string out(text.substr(0, start + colon + 1));
    out += SECRET_SHOWN;
    out += text.substr(start + at);
    return out;
}

// One URL with its password and the values of its secret query parameters replaced.
std::string mask_single(std::string_view text)
{
    return secret_mask(mask_userinfo(text));
}

void url_free_element(void *url)
{
    url_free(static_cast<url_t *>(url));
}

url_t *url_new()
{
    url_t *url = static_cast<url_t *>(kax_calloc(1, sizeof(url_t)));
    url->circuit_state = URL_CIRCUIT_CLOSED;
    for (vbuf_t *b : {&url->url, &url->host, &url->port, &url->path, &url->username, &url->password})
        vbuf_init0(b);
    pbuf_init(&url->alternatives, 0, 4, url_free_element);
    url->lock = mutex_create();
    url->blocked_for = URL_BLOCK_INITIAL;
    return url;
}

// A numeric port must lie in 1..65535 and is stored without leading zeros, so that no
// later reader takes it for octal. Any other port text (a service name, options that a
// caller reads itself) is kept as given; an empty one only where a port is required.
bool parse_port(std::string_view text, vbuf_t *port, bool required)
{
    if (text.empty())
        return !required;
    bool numeric = true;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            numeric = false;
            break;
        }
        if (value <= 65535)
            value = value * 10 + (c - '0');
    }
    if (!numeric) {
        set_part(port, text);
        return true;
    }
    if (value == 0 || value > 65535)
        return false;
    set_part(port, std::to_string(value));
    return true;
}

// One URL without its scheme: [user[:password]@] host-or-[ipv6] [:port] [/path] [?query]
// [#fragment]. The path keeps its query, since it is what a request names; the fragment
// is never sent (RFC 3986 3.5).
bool parse_single(url_t *url, std::string_view rest)
{
    size_t slash = authority_end(rest);
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    target = target.substr(0, target.find('#'));
    std::string path = target.empty() || target[0] != '/' ? std::string("/").append(target)
                                                          : std::string(target);
    set_part(&url->path, path);

    std::string_view hostport = authority;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        if (!set_userinfo_part(&url->username, userinfo.substr(0, colon)))
            return false;
        if (colon != std::string_view::npos &&
            !set_userinfo_part(&url->password, userinfo.substr(colon + 1)))
            return false;
    }

    std::string_view porttext;
    bool has_port = false;
    bool bracketed = false;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        set_part(&url->host, hostport.substr(1, close - 1));
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':')
                return false;
            porttext = hostport.substr(close + 2);
            has_port = true;
            bracketed = true;
        } else if (slash != std::string_view::npos) {
            // The bracket is followed directly by the path or query: it must be followed by a
            // port.
            return false;
        }
    } else {
        size_t colon = hostport.find(':');
        set_part(&url->host, hostport.substr(0, colon));
        if (colon != std::string_view::npos) {
            porttext = hostport.substr(colon + 1);
            has_port = true;
        }
    }
    return !has_port || parse_port(porttext, &url->port, bracketed);
}

// "|" url "|" url ... ["|RR"]: each item is a URL of its own.
bool parse_alternatives(url_t *url, std::string_view list)
{
    std::string_view items = list.substr(1);
    std::vector<std::string_view> parts;
    for (;;) {
        size_t bar = items.find('|');
        parts.push_back(items.substr(0, bar));
        if (bar == std::string_view::npos)
            break;
        items = items.substr(bar + 1);
    }
    if (parts.back() == "RR") {
        url->flags |= URL_FLAG_ROUNDROBIN;
        parts.pop_back();
    }
    if (parts.empty())
        return false; // a list that names no URL
    for (std::string_view part : parts) {
        std::string text(part);
        url_t *alt = url_create(text.c_str());
        if (alt == nullptr)
            return false;
        pbuf_append(&url->alternatives, alt);
    }
    url_t *first = static_cast<url_t *>(pbuf_getat(&url->alternatives, 0));
    vbuf_init(&url->host);
    vbuf_appendbuf(&url->host, &first->host);
    vbuf_init(&url->port);
    vbuf_appendbuf(&url->port, &first->port);
    set_part(&url->path, "/");
    return true;
}

// One try of one URL behind its breaker: -1 while it is paused (*paused then set, unless
// force runs the operation all the same), else the operation's result.
int url_try(url_t *url, url_func_t func, void *arg, bool force, bool *paused)
{
    const char *const fn = "url_perform";
    mutex_lock(url->lock);
    bool retry = false;
    if (url->circuit_state == URL_CIRCUIT_OPEN) {
        if (url->blocked_until >= url_now() && !force) {
            mutex_unlock(url->lock);
            if (paused != nullptr)
                *paused = true;
            return -1;
        }
        retry = true;
    }
    mutex_unlock(url->lock);
    if (retry)
        xlog(XLOG_DEBUG, "%s: url `%s' is worth trying again\n", fn,
             url_log_text(vbuf_tostring(&url->url)).c_str());

    int rc = func(url, arg);

    mutex_lock(url->lock);
    if (rc != 0) {
        url->blocked_for = url->blocked_for * 2 > URL_BLOCK_MAX ? URL_BLOCK_MAX : url->blocked_for * 2;
        url->blocked_until = url_now() + url->blocked_for;
        url->circuit_state = URL_CIRCUIT_OPEN;
        int secs = url->blocked_for;
        mutex_unlock(url->lock);
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "URL `");
        vbuf_append(&text, url_log_text(vbuf_tostring(&url->url)).c_str());
        vbuf_append(&text, "' is not working correctly, paused for ");
        vbuf_append(&text, std::to_string(secs).c_str());
        vbuf_append(&text, " seconds");
        periodic_entry(nullptr, XLOG_WARNING, &text);
        vbuf_freeptr(&text);
        return rc;
    }
    if (url->blocked_for > URL_BLOCK_INITIAL)
        url->blocked_for /= 2;
    url->circuit_state = URL_CIRCUIT_CLOSED;
    mutex_unlock(url->lock);
    return 0;
}

} // namespace

// An address text as logs may show it: every URL of it without its password. Addresses
// come from the configuration, and log files are read by more people than it is.
std::string url_log_text(std::string_view address)
{
    size_t start = scheme_length(address);
    if (address.size() <= start || address[start] != '|')
        return mask_single(address);
    std::string out(address.substr(0, start));
    std::string_view items = address.substr(start + 1);
    for (;;) {
        size_t bar = items.find('|');
        out += '|';
        out += mask_single(items.substr(0, bar));
        if (bar == std::string_view::npos)
            break;
        items = items.substr(bar + 1);
    }
    return out;
}

url_t *url_create(const char *address)
{
    const char *const fn = "url_create";
    if (address == nullptr)
        return nullptr;
    // A URL often comes with a message (a report callback): CR LF in it would end the
    // request line or a header where it is written and begin a request of the sender's
    // choosing, other control bytes would cut it.
    for (const char *p = address; *p != '\0'; p++) {
        if ((unsigned char)*p < 0x20 || *p == 0x7F) {
            xlog(XLOG_DEBUG, "%s: a control byte at %d, refused\n", fn, (int)(p - address));
            return nullptr;
        }
    }
    xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", fn, url_log_text(address).c_str());
    std::string_view rest(address);
    url_t *url = url_new();
    for (const scheme_t &s : schemes) {
        if (rest.substr(0, s.prefix.size()) == s.prefix) {
            rest.remove_prefix(s.prefix.size());
            set_part(&url->port, s.port);
            url->ssl = s.ssl;
            break;
        }
    }
    set_part(&url->url, rest);
    bool ok = !rest.empty() && rest[0] == '|' ? parse_alternatives(url, rest) : parse_single(url, rest);
    if (!ok) {
        url_free(url);
        return nullptr;
    }
    int n = pbuf_size(&url->alternatives);
    const char *host = vbuf_tostring(&url->host), *port = vbuf_tostring(&url->port),
               *user = vbuf_tostring(&url->username),
               *pass = vbuf_length(&url->password) > 0 ? SECRET_SHOWN : "";
    std::string shown_path = secret_mask(vbuf_tostring(&url->path));
    const char *path = shown_path.c_str();
    if (n > 0)
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d alternatives\n",
             fn, host, port, user, pass, path, n);
    else
        xlog(XLOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n",
             fn, host, port, user, pass, path);
    return url;
}

// A host a message may name: the characters of an RFC 3986 host (a name, an IPv4 address,
// or an IPv6 one without its brackets), with no percent-encoding, nothing else. A blank or
// a quote would reach whatever later writes or resolves the host as a different text than
// it was checked as.
static bool web_host_ok(const char *host)
{
    for (const char *p = host; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && strchr("-._~!$&'()*+,;=:", c) == nullptr)
            return false;
    }
    return true;
}

// The port of a message's URL is a number (url_create kept it in 1..65535 then): a
// service name or any other text is refused, not handed to the resolver.
static bool web_port_ok(const char *port)
{
    if (*port == '\0')
        return false;
    for (const char *p = port; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

url_t *url_create_web(const char *address)
{
    if (address == nullptr)
        return nullptr;
    std::string_view text(address);
    size_t start = text.rfind("http://", 0) == 0    ? 7
                   : text.rfind("https://", 0) == 0 ? 8
                                                    : 0;
    if (start == 0 || text.size() <= start || text[start] == '|')
        return nullptr;
    url_t *url = url_create(address);
    if (url != nullptr && (vbuf_length(&url->host) == 0 || pbuf_size(&url->alternatives) > 0 ||
                           !web_host_ok(vbuf_tostring(&url->host)) ||
                           !web_port_ok(vbuf_tostring(&url->port))))
        url_free_ptr(&url);
    if (url != nullptr)
        url->flags |= URL_FLAG_MESSAGE;
    return url;
}

void url_free(url_t *url)
{
    if (url == nullptr)
        return;
    for (vbuf_t *b : {&url->url, &url->host, &url->port, &url->path, &url->username, &url->password})
        vbuf_freeptr(b);
    pbuf_destroy(&url->alternatives);
    mutex_destroy(url->lock);
    kax_free(url);
}

void url_free_ptr(url_t **p)
{
    if (p == nullptr)
        return;
    url_free(*p);
    *p = nullptr;
}

url_t *url_perform(url_t *url, url_func_t func, void *arg)
{
    return url_perform2(url, func, arg, 0);
}

url_t *url_perform2(url_t *url, url_func_t func, void *arg, int flags)
{
    if (url == nullptr || func == nullptr)
        return nullptr;
    bool force = (flags & URL_PERFORM_PAUSED) != 0;
    int n = pbuf_size(&url->alternatives);
    if (n == 0) {
        bool paused = false;
        if (url_try(url, func, arg, false, &paused) == 0 ||
            (paused && force && url_try(url, func, arg, true, nullptr) == 0))
            return url;
        return nullptr;
    }
    // Read and written without the lock: concurrent round robin may repeat or skip one.
    int start = __atomic_load_n(&url->next_alternative, __ATOMIC_RELAXED);
    if (start < 0 || start >= n)
        start = 0;
    std::vector<int> skipped;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < n; i++) {
            int index = (start + i) % n;
            url_t *alt = static_cast<url_t *>(pbuf_getat(&url->alternatives, index));
            if (alt == nullptr)
                continue;
            bool paused = false;
            if (pass == 1 &&
                std::find(skipped.begin(), skipped.end(), index) == skipped.end())
                continue;
            if (url_try(alt, func, arg, pass == 1, &paused) != 0) {
                if (paused)
                    skipped.push_back(index);
                continue;
            }
            if (url->flags & URL_FLAG_ROUNDROBIN)
                __atomic_store_n(&url->next_alternative, (index + 1) % n, __ATOMIC_RELAXED);
            return alt;
        }
        // The paused ones, last, only when the caller asked for them.
        if (!force || skipped.empty())
            break;
    }
    return nullptr;
}

// ---- form data ----

int unescape_url(char *url, int len)
{
    if (url == nullptr || len <= 0)
        return 0;
    int out = percent_decode(url, len, url, true);
    // Only terminate inside the data: the caller's buffer may end at len.
    if (out < len)
        url[out] = '\0';
    return out;
}
