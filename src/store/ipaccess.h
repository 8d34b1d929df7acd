// IP access lists: whether an incoming connector talks to a peer at all, from its address.
// - The global lists IP_DENY and IP_ALLOW and the loopback exception PERMIT_LOCALHOST,
//   rebuilt at every refresh (ipaccess_refresh).
// - A connector's own list from its ACCESS lines (access_list_create), living with the
//   connector.
// - A cache per connector of all zovuseraccess addresses, which tells before any login
//   whether some user may connect from the peer's address (IP_ACCESS_TIMEOUT seconds old at
//   most; 0 switches that test off).
//
// A list is a pbuf_t of ipaccess_t that owns its entries (release: ipaccess_entry_free).
// An item is a host with an optional "/" and a number of leading bits; a host name gives one
// entry per address it resolves to.
//
// The global lists are replaced only during a refresh, while the instances pause, and are
// read without a lock; the cache is guarded by its own lock, SQL query included.
#pragma once
#include <ctime>
#include <string>

#include "runtime/tcp.h"

struct dbprofile_t;
struct dynconf3_t;
struct pbuf_t;

// One list entry.
struct ipaccess_t {
    zov_ipaddr_t addr;  // family, address bytes and length
    unsigned ipwidth;   // leading address bits that must match
};

// Reads PERMIT_LOCALHOST, IP_ACCESS_TIMEOUT, IP_DENY and IP_ALLOW, rebuilds both global
// lists and creates the cache and its lock on first use (the cache is kept across refreshes).
void ipaccess_refresh(dynconf3_t *dc3);

// The IP access list of a connector from its ACCESS lines (vbuf_t texts); the caller's,
// freed with pbuf_free. NULL when no line holds any text (everyone may connect).
pbuf_t *access_list_create(pbuf_t *lines);
// Parses each non-empty text (vbuf_t) of texts into *list, creating it (capacity 16) when
// NULL.
void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list);
// Parses one text: items separated by blanks, or by commas when no blank is left in the
// rest. An item that cannot be used is logged and left out.
void accessaddr_parse_to_pbuf(const char *text, pbuf_t *list);
// Appends the addresses of host with a prefix width (negative: the full address) to list: 0,
// or -1 when the host does not resolve or no address of it can take the width.
int ipaccess_add(pbuf_t *list, const char *host, int width);
// Frees one entry that ipaccess_add appended (the release function of such lists).
void ipaccess_entry_free(void *entry);

// 1 when the entry's first ipwidth bits equal those of the address (same family only).
int ipaccess_findaccess(const ipaccess_t *entry, const zov_ipaddr_t *addr);
// The tests on a peer's socket address, as accepted (decide on this, not on a text):
// an address that is neither IPv4 nor IPv6, or none, is denied and admitted nowhere.
// 1 when some entry of list (NULL: none) matches addr; no exception for loopback.
int ipaccess_addr_listed(const pbuf_t *list, const zov_ipaddr_t *addr);
// 1 when addr matches the IP_DENY (or is unusable), or the IP_ALLOW list.
int ipaccess_addr_globally_denied(const zov_ipaddr_t *addr);
int ipaccess_addr_globally_allowed(const zov_ipaddr_t *addr);
// 1 when some entry of list (NULL: none) matches addr, or, with PERMIT_LOCALHOST, when it
// is 127.0.0.1 or ::1.
int ipaccess_addr_isok(const pbuf_t *list, const zov_ipaddr_t *addr);
// 1 when some row of the profile's zovuseraccess table for the connector, or for all
// connectors ("*"), admits addr; always 1 while IP_ACCESS_TIMEOUT is 0.
int ipaccess_addr_ok_for_anybody(dbprofile_t *profile, const zov_ipaddr_t *addr,
                                 const char *connectorname);

// The same tests on a peer's numeric address text. A text that does not parse as an
// address is treated as an unusable address: denied, never allowed.
int ipaccess_listed(const pbuf_t *list, const char *remoteip);
int ipaccess_globally_denied(const char *remoteip);
int ipaccess_globally_allowed(const char *remoteip);
int ipaccess_isok(const pbuf_t *list, const char *remoteip);
int ipaccess_ok_for_anybody(dbprofile_t *profile, const char *remoteip, const char *connectorname);

// The canonical numeric text of an IPv4 or IPv6 address text (RFC 5952 for IPv6, without a
// scope), so that texts of one address compare equal: 0, or -1 (out emptied) when the text
// is no address.
int ipaccess_canonical(const char *text, std::string *out);

// Monotonic seconds of the cache's age test; NULL reads the monotonic clock (tests set it).
extern time_t (*ipaccess_clock)(void);
