// Sessions that have not logged in yet, bounded per client address, as nginx's limit_conn
// and Postfix's anvil bound a client: a client that opens connections and never logs in, or
// keeps failing its login (whose guard delays it inside its session), holds at most half the
// instances of an incoming connector, and the others stay free for clients from elsewhere.
// A client that logs in holds its share only for the moment its login takes. An address is
// an IPv4 address, or the /64 network of an IPv6 address (a host holds a whole /64, and a
// client could take a new address of it for each connection); an IPv4 address mapped into
// IPv6 counts as itself.
//
// A session counts from its accept until it logs in (cc_login_done) or ends
// (cc_unregister_instance), whichever comes first. One lock guards the counts of every
// connector; it is held only to count.
#pragma once

#include <sys/socket.h>

#include <string>

struct connectorchild_t;
struct connector_t;

// The bound of a connector: half its running instances, at least one. REQUIRES: childlock
// not held.
int connector_preauth_bound(connector_t *connector);
// The key that groups addr with the addresses that share its bound; empty for a family
// other than IPv4 and IPv6.
std::string preauth_address_key(const struct sockaddr_storage *addr);
// Counts the accepted session of cc from addr: 0, or -1 when its address holds bound
// sessions that have not logged in already (nothing counted). bound <= 0: no bound, 0.
int cc_preauth_enter(connectorchild_t *cc, const struct sockaddr_storage *addr, int bound);
// The session of cc has logged in or ended: it no longer counts. Idempotent.
void cc_preauth_leave(connectorchild_t *cc);
