// The cookie jar of the HTTP connectors: an outgoing connector keeps the cookies its server
// sets (Set-Cookie) and sends them back in later requests; the server side reads the
// cookies a client sends (Cookie) and can set cookies in its replies. Version-1 cookie rules:
// Version, Max-Age, Discard, Domain with a leading dot, the "$Version" request form.
// Memory only: cookies leave a jar when they expire, when newer ones push them out
// (the bounds below) or when the jar is freed. Cookie values are secrets to the log: it shows
// names, never values (SECRET_SHOWN).
// No lock: a jar belongs to the one thread that runs its connector instance or HTTP session.
#pragma once
#include <ctime>

#include "runtime/pbuf.h"

struct vbuf_t;
struct http_request_t;

#define COOKIE_FLAG_DISCARD 0x1
#define COOKIE_FLAG_SECURE 0x2
#define COOKIE_FLAG_DOMAIN 0x4  // a Domain attribute was given (else the domain is the host's)
#define COOKIE_FLAG_MAXAGE 0x8  // a Max-Age was given: vp is its end

// The longest Max-Age taken, in seconds (about 68 years); a longer one is a bad cookie.
#define COOKIE_MAXAGE_MAX 2147483647L

// Bounds of a jar, after RFC 6265 section 6.1: a cookie larger than COOKIE_MAX_BYTES (name,
// value, domain and path) is not kept; a domain keeps its COOKIEJAR_MAX_PER_DOMAIN newest
// cookies and the whole jar its COOKIEJAR_MAX_COOKIES newest, the oldest going first. A
// service that sets cookie after cookie grows neither the jar nor the Cookie lines of the
// requests that follow.
#define COOKIE_MAX_BYTES 4096
#define COOKIEJAR_MAX_PER_DOMAIN 50
#define COOKIEJAR_MAX_COOKIES 300

struct cookie_t {
    int version;  // 0 when not given
    int flags;    // COOKIE_FLAG_*
    time_t vp;    // monotonic second at which the cookie expires; 0: never
    // Owned texts, NULL when not given; domain and path get defaults in the jar.
    char *name;
    char *value;
    char *domain;
    char *path;
};

struct _cookiejar_t {
    pbuf_t cookies;  // cookie_t, owned, in the order added
};
typedef struct _cookiejar_t cookiejar_t;

// What the next value parsed is for.
enum cookie_field_t {
    COOKIE_INVALID = 0,
    COOKIE_NAME = 1,
    COOKIE_VALUE = 2,
    COOKIE_DOMAIN = 3,
    COOKIE_PATH = 4,
    COOKIE_TTL = 5,  // the Max-Age
    COOKIE_VERSION = 6,
};

// One formatting pass over a jar.
struct cookiearg_t {
    int out;           // 1: Cookie lines of a request; 0: Set-Cookie lines of a reply
    vbuf_t *vbuf0;     // the version-0 cookies, ";"-separated
    vbuf_t *vbuf;      // the other cookies, ";"-separated
    const char *host;  // the request's host, without port
    const char *url;   // the request target
};

// The monotonic clock of expiry; NULL reads get_timing_secs. Tests set it.
extern time_t (*cookie_clock)(void);

// An empty jar, the caller's to free with cookiejar_free.
cookiejar_t *cookiejar_create(void);
// Frees every cookie and the jar; NULL is ignored.
void cookiejar_free(cookiejar_t *jar);
void cookiejar_free_ptr(cookiejar_t **jar);

// Parses a Set-Cookie value (client side) or a Cookie value (server side) received in an
// exchange with host for path, and adds its cookies within the jar's bounds. 0, or -1 when
// the text is malformed: the cookie being parsed is dropped, those before it stay in the jar.
int cookieparse(cookiejar_t *jar, const char *text, const char *host, const char *path);
// Removes and frees every cookie whose Max-Age has run out.
void cookiejar_expire(cookiejar_t *jar);

// Appends the Cookie header lines (each ending in CRLF) of an outgoing request, for its
// Host text and target.
void cookie_appendformatted(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf);
// Appends the Set-Cookie header lines of a reply to the request, for its Host text (any port
// left out) and target; nothing when the request named no host.
void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf);

// The cookie with exactly that domain, path and name (borrowed), or NULL.
cookie_t *cookiejar_find(const cookiejar_t *jar, const char *host, const char *path,
                         const char *name);
// Takes the cookie out of the jar and frees it; a cookie of another jar is left alone.
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);

// 1 when a cookie of that domain goes to host: the texts are equal, or host ends with the
// domain and what stands before it has no "."; else 0 (always for no domain).
int cookie_domain_match(const char *domain, const char *host);
