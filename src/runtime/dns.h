// Mail domains and their mail exchangers. One entry per domain and port keeps the MX hosts
// in preference order with their IPv4/IPv6 addresses, hands out delivery addresses with
// fallbacks (the domain's own addresses when it has no MX, the next host when one fails),
// and applies the per-domain limits of the DOMAIN sections ("*" gives the defaults).
// Questions are made with the system resolver library (one state per thread) and asked
// over TCP with time limits of our own.
//
// Lock order: the domain list's lock before a domain's lock.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdint>
#include <ctime>

#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tcp.h"
#include "runtime/vbuftype.h"

struct dynconf3_t;
struct error_filter_t;

#define DOMAININFO_FLAG_CONFIGURED 0x1

struct mx_record_t;

// One address of an MX host (port 0).
struct ip_record_t {
    struct sockaddr_storage addr;
    socklen_t addrlen;
    mx_record_t *mx;
};

// One MX host.
struct mx_record_t {
    int prio;
    uint32_t rnd;          // tie-break between equal preferences
    time_t valid_until;    // wall clock; -1: expires at the next look
    char *name;
    char *cname_value;
    pbuf_t a_records;      // ip_record_t, in the order found
};

// One mail domain; lock guards every member after it.
struct domaininfo_t {
    char *domainname;
    mutex_t *lock;
    pbuf_t records;        // mx_record_t, sorted by mx_record_compare
    int flags;             // DOMAININFO_FLAG_*
    int mailsthissession;
    int mailspersession;   // <= 0: unlimited
    int mailsperminute;    // <= 0: unlimited
    int mailsthisminute;
    int maxsessions;
    int sessions;          // counted up by the callers, down by dns_domainrelease
    int retrytime;
    int entries;
    time_t lookup;         // monotonic seconds
    time_t lastmail;
    time_t holduntil;      // monotonic seconds
    error_filter_t *minute_filter;
    vbuf_t port;
    int pauses;            // dns_pause calls since the last delivered mail
};

// Life cycle. dns_init reads the DOMAIN sections of conf once (until dns_destroy).
void dns_init(dynconf3_t *conf);
void dns_destroy(void);

// The entry for the domain and port (empty port: any port), made with the defaults when
// new; returned locked, released with dns_domainunlock.
domaininfo_t *dns_getlockeddomain(const char *domainname, const char *port);
void dns_domainlock(domaininfo_t *domain);
void dns_domainunlock(domaininfo_t *domain);
void dns_usedomain(domaininfo_t *domain);
void dns_releasedomain(domaininfo_t *domain);
void dns_domainrelease(domaininfo_t *domain);
// now: monotonic seconds, as dns_throttleok reads them.
// A delivered mail: counted, and the domain's next pause starts again from RETRYTIME.
void dns_mailsent(domaininfo_t *domain, time_t now);
// No mail to the domain for RETRYTIME seconds, doubled for each pause since its last
// delivered mail, up to an hour (or RETRYTIME when longer). A call while such a pause
// runs changes nothing.
void dns_pause(domaininfo_t *domain);
// 1 when the domain may get another mail now; lock non-zero takes the entry's lock.
int dns_throttleok(domaininfo_t *domain, int lock);

// Delivery addresses, in MX preference order. result must be initialised (tcp.h).
bool domain_get_first(domaininfo_t *domain, zov_ipaddr_t *result);
bool domain_get_next(domaininfo_t *domain, zov_ipaddr_t *result);
void domain_remove_result(domaininfo_t *domain, zov_ipaddr_t *result);

// Closes the calling thread's resolver state (a thread's end closes it too).
void dns_cleanup_thread(void);

// Element comparison of domaininfo_t.records: preference, then the random number.
int mx_record_compare(const void *a, const void *b);

// The name server that lookups ask instead of the system's (NULL: the system's); closes
// the calling thread's resolver state. dns_init takes one from ZOV_NAMESERVER
// (address:port). Lookups ask over TCP, each question answered within 5 seconds, one look
// at a domain at most 100 questions within 10 seconds.
void dns_set_nameserver(const struct sockaddr_in *server);

// Answer parsers, fed with the bytes a name server sent (len of them). The MX parser adds
// one host per MX record to the domain (now: wall clock) and returns how many; the address
// parser adds the A and AAAA records to the host and takes a CNAME into cname_value, and
// returns how many records it took. -1 when the message cannot be parsed.
int dns_parse_mx_answer(domaininfo_t *domain, const unsigned char *answer, int len, time_t now);
int dns_parse_addr_answer(mx_record_t *mx, const unsigned char *answer, int len);
