// TCP: outgoing connections (optional source address, time limit in seconds, stop
// callback), listening socket sets and accepting, and the address record a connector keeps
// to reconnect to the address that worked last and to print peers. Names go through
// getaddrinfo and every resolved address is tried in turn, IPv4 and IPv6 alike.
#pragma once
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstdint>
#include "runtime/vbuftype.h"

// One socket address; zero-initialise it (or vbuf_init0 the name) before use.
struct zov_ipaddr_t {
    socklen_t addrlen;             // 0 when none is stored
    struct sockaddr_storage addr;  // family and port included
    vbuf_t name;                   // host name kept with the address
    uint16_t prio;                 // MX preference of a mail lookup
};

// The listening sockets of one listener.
struct fdinfo_t {
    int nfd;
    int *fds;
};

// Non-zero asks a connection attempt (or a TLS accept) to give up.
typedef int (*zov_func_stop_t)(void *obj);

// Connecting. port holds the decimal port; sourceip (or NULL) and sourceport (> 0) pick
// the local end; addr (or NULL) is a known address used instead of resolving host;
// actual_addr (or NULL) receives the address connected; timeout in seconds, <= 0 blocks.
// The descriptor returned is blocking with TCP_NODELAY; -1 on failure.
int tcp_make_connection_unblocked(const char *host, const vbuf_t *port, const char *sourceip,
                                  int sourceport, zov_ipaddr_t *addr, zov_ipaddr_t *actual_addr,
                                  int timeout, zov_func_stop_t stopfunc, void *obj);
int tcp_make_connection3(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport, zov_ipaddr_t *addr);
int tcp_make_connection2(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport);
int tcp_make_connection(const char *host, const vbuf_t *port);
// Sets O_NONBLOCK; the previous status flags go to *flags. A failing fcntl closes fd.
int tcp_set_nonblocking(int fd, int *flags);
// 1 when fd is a TCP socket whose connection is no longer established (the peer closed or
// reset it); 0 while it is, and for anything that is not a TCP socket.
int tcp_connection_gone(int fd);
void tcp_freeaddrinfo_ptr(struct addrinfo **res);

// Listening: one socket per address that host (NULL: all local addresses) and port
// resolve to; 0 when at least one listens.
int tcp_make_listener(const char *host, const char *port, fdinfo_t *fdinfo);
void fdinfo_clear(fdinfo_t *fdinfo);
int fdinfo_isopen(const fdinfo_t *fdinfo);
// Appends the descriptors as "a/b/c".
void fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *vbuf);
// A new array of POLLIN entries, one per socket; free it with fdinfo_free_ptr.
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *nfd);
void fdinfo_free_ptr(struct pollfd **p);
// Accepts one connection: peer address into ipaddr (when given), numeric address and port
// into remoteip/remoteport (when given, cut to their sizes). New descriptor or -1.
int fd_accept(int fd, char *remoteip, int ipsize, zov_ipaddr_t *ipaddr, char *remoteport,
              int portsize);

// Address records.
// Stores addrlen and copies addr; a NULL addr clears the stored address.
void ipaddr_set(zov_ipaddr_t *ipaddr, const struct sockaddr *addr, socklen_t addrlen);
void ipaddr_copy(zov_ipaddr_t *dest, const zov_ipaddr_t *source);
// 1 when lengths and address bytes are equal.
int ipaddr_compare(const zov_ipaddr_t *a1, const zov_ipaddr_t *a2);
// Host name of the address (numeric with numericonly or when the lookup fails; "?, rc N"
// when even that fails), cut to bufsize.
void ipaddr_name(const zov_ipaddr_t *addr, char *buf, int bufsize, int numericonly);
// Numeric text of an IPv4 or IPv6 socket address; other families write nothing.
void xinet_ntoa(const struct sockaddr *addr, char *addrbuf, int bufsize);
