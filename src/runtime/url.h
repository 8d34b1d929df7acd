// URLs of remote services (HTTP connectors and plug-ins, named services, database hosts).
// One address text may list several alternative URLs; url_perform runs an operation with
// failover or round robin across them. Every URL carries a pause breaker: a failing URL is
// skipped for a pause that doubles with each failure (up to 300 s) and halves with each
// success, so that a dead service is not hammered.
//
// Address syntax: [scheme] [user[:password]@] (host | "[" ipv6 "]") [":" port] ["/" path]
// ["?" query] ["#" fragment] (RFC 3986: the authority ends at the first "/", "?" or "#"; the
// path keeps the query and drops the fragment; user and password are percent-decoded) with
// the schemes "http://" (port 80), "https://" (443) and "mysql://" (3306). A list of
// alternatives is "|" url "|" url ... ["|RR"] after the optional scheme; RR means round robin.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

enum url_circuit_state_t {
    URL_CIRCUIT_CLOSED = 0, // in use
    URL_CIRCUIT_OPEN = 1,   // paused
};

#define URL_FLAG_ROUNDROBIN 0x1
#define URL_FLAG_MESSAGE 0x2 // made by url_create_web: a message chose it, a connector did not

struct url_t {
    url_circuit_state_t circuit_state;
    int ssl;          // 1 for "https://"
    vbuf_t url;       // the address text without its scheme
    vbuf_t host;      // an IPv6 address without its brackets
    vbuf_t port;      // decimal text; empty when neither given nor implied by the scheme
    vbuf_t path;      // starts with "/"; "/" when the address has none
    vbuf_t username;
    vbuf_t password;
    int flags;            // URL_FLAG_*
    int next_alternative; // index of the alternative to try first
    pbuf_t alternatives;  // url_t, owned
    mutex_t *lock;        // guards the breaker members below
    int blocked_for;      // current pause length in seconds
    time_t blocked_until; // end of the current pause, monotonic seconds
};

// The operation url_perform runs: 0 is success, anything else a failure of that URL.
typedef int (*url_func_t)(url_t *url, void *arg);

// Monotonic seconds for the breaker; NULL reads the monotonic clock (tests set it).
extern time_t (*url_clock)(void);

// A new URL, or NULL for a NULL address or one that does not parse: a closing IPv6 bracket
// followed by anything but ":", an unclosed bracket, a port that is not a number from 1 to
// 65535, or an alternative that does not parse.
url_t *url_create(const char *address);
// A URL that a message supplied (a report callback): one address that starts with
// "http://" or "https://" and names a host, no list of alternatives. NULL for anything
// else: a message chooses no other scheme, and no failover across hosts of its choosing.
// The URL carries URL_FLAG_MESSAGE: a request to it gets none of a connector's credentials.
url_t *url_create_web(const char *address);
// An address text as logs may show it: every URL of it with its password and the values of
// its secret query parameters (runtime/secret.h) replaced by "***". Addresses come from the
// configuration, and log files are read by more people.
std::string url_log_text(std::string_view address);
// Frees the record, its parts and its alternatives; NULL is ignored.
void url_free(url_t *url);
void url_free_ptr(url_t **p);
// The URL (the record or one of its alternatives) for which func returned 0, or NULL when
// none did or every one was paused.
url_t *url_perform(url_t *url, url_func_t func, void *arg);
// url_perform with flags: URL_PERFORM_PAUSED also runs func on the URLs that are paused,
// after the others failed, for a caller whose own retry rules decided that the time to
// try has come (the breaker then only orders the tries). The breakers learn every result.
#define URL_PERFORM_PAUSED 0x1
url_t *url_perform2(url_t *url, url_func_t func, void *arg, int flags);

// Decodes URL form data in place: "+" becomes a space, "%" and two hex digits that byte; a
// "%" without two hex digits after it is kept as written. Returns the new length;
// terminates the text only when it became shorter.
int unescape_url(char *url, int len);
