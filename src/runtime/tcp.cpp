// TCP connections, listeners, accepting and address records.
#include "runtime/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/periodic.h"
#include "runtime/scope.h"
#include "runtime/xtime.h"

// Makes fd non-blocking and hands back the old flags so that a caller can restore them, as
// connect_one does once it is connected. On failure fd has already been closed here, so the caller
// must not close it again.
int tcp_set_nonblocking(int fd, int *flags)
{
    static const char fn[] = "tcp_set_nonblocking";
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        xlog(XLOG_ERROR, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", fn, fd, errno);
        close(fd);
        return -1;
    }
    // Stored before the early return below, so *flags is filled even when the descriptor was
    // non-blocking already. In that case restoring the flags later leaves it non-blocking.
    if (flags != nullptr)
        *flags = fl;
    if (fl & O_NONBLOCK)
        return 0;
    if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        xlog(XLOG_ERROR, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", fn, fd, errno);
        close(fd);
        return -1;
    }
    return 0;
}

// Takes the address of the pointer so that it can be registered while the list is still null and
// free whatever getaddrinfo stores there later. A null list is skipped, and resetting the pointer
// makes a second call do nothing.
void tcp_freeaddrinfo_ptr(struct addrinfo **res)
{
    if (res != nullptr && *res != nullptr) {
        freeaddrinfo(*res);
        *res = nullptr;
    }
}

// A failing resolver goes to the repeated-message log so that a dead host does not flood it.
static void report_resolver(const std::string &what, int rc)
{
    // The text holds just the host, the port and the resolver's message, with no time or counter,
    // so repeats of the same failure produce identical entries.
    std::string text = "getaddrinfo for " + what + " failed: " + gai_strerror(rc);
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append2(&vb, text.data(), (int)text.size());
    periodic_entry(nullptr, XLOG_INFO, &vb);
    vbuf_freeptr(&vb);
}

// The settings of one connection attempt, passed unchanged to connect_one for each address tried.
// It owns nothing: the strings and the source list belong to tcp_make_connection_unblocked and its
// caller and must outlive the attempt.
struct connect_ctx_t {
    const char *host;
    const char *port;
    const struct addrinfo *source;
    // Seconds allowed per address, not for the whole list, because wait_connected starts counting
    // anew on each call. With a timeout of 10 and three silent addresses, an attempt can take
    // about 30 seconds. Zero or less leaves the socket blocking.
    int timeout;
    zov_func_stop_t stopfunc;
    void *obj;
};

// Waits for a non-blocking connect in one-second slices, asking the stop callback between
// them. 0 connected, -1 with errno set.
static int wait_connected(int fd, const connect_ctx_t *c)
{
    static const char fn[] = "tcp_make_connection_unblocked";
    // Counts slices that ended without an event. With a timeout of 3, the stop callback is asked
    // after the first, second and third empty slice, and then the loop ends with ETIMEDOUT.
    int secs = 0;
    while (secs < c->timeout) {
        int rc = io_poll(fd, 1, 1, 0);
        if (rc == 0) {
            if (c->stopfunc != nullptr && c->stopfunc(c->obj) != 0) {
                xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", fn, c->host, c->port);
                return -1;
            }
            secs++;
            xlog(XLOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", fn, c->host,
                 c->port, secs, c->timeout);
            continue;
        }
        // ZOV_READ_GONE is let through on purpose, since the socket's own pending error says more
        // than the poll result. An interrupted poll is repeated without counting a second.
        if (rc < 0 && rc != ZOV_READ_GONE) {
            if (errno == EINTR || errno == EINPROGRESS)
                continue;
            return -1;
        }
        // Writable, or an error or hang-up condition: the pending error tells which. (A
        // refused connect reports the condition at once; waiting on would spin.)
        int err = 0;
        // SO_ERROR holds the outcome of the background connect, and 0 means it succeeded. Reading
        // it also clears it in the kernel, so the value is kept in err for the log and for errno.
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
            xlog(XLOG_ERROR, "%s: getsockopt failed, errno=%d\n", fn, errno);
            return -1;
        }
        // A hang-up with no pending error must not pass for success, so it is given an error code
        // of its own.
        if (err == 0 && rc == ZOV_READ_GONE)
            err = ECONNABORTED;
        if (err != 0) {
            xlog(XLOG_ERROR, "%s: connection to %s:%s failed, sockopt-error=%d\n", fn, c->host,
                 c->port, err);
            // Set after logging, so that connect_one and its caller see the connect's own error.
            errno = err;
            return -1;
        }
        return 0;
    }
    errno = ETIMEDOUT;
    xlog(XLOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", fn, c->host, c->port, errno);
    return -1;
}

// close may overwrite errno, which would hide why the connection failed. The constant -1 lets
// connect_one clean up and return in one statement.
static int close_keep_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

// One address: a blocking descriptor with TCP_NODELAY, or -1.
static int connect_one(const struct sockaddr *sa, socklen_t salen, int family, int socktype,
                       int protocol, const connect_ctx_t *c)
{
    static const char fn[] = "tcp_make_connection_unblocked";
    xlog(XLOG_DEBUG2, "%s: try connecting address with family %d type %d protocol %d addrlen %d\n",
         fn, family, socktype, protocol, (int)salen);
    int fd = socket(family, socktype, protocol);
    // A family the machine does not support can fail here, and the caller then moves on to the
    // next resolved address.
    if (fd < 0) {
        xlog(XLOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", fn,
             errno);
        return -1;
    }
    // Non-blocking mode is needed just for a time limit. Without one, connect blocks and saved
    // stays unused. When tcp_set_nonblocking fails it has closed fd, hence the plain return: a
    // second close could hit a descriptor that another thread has just been given.
    int saved = 0;
    if (c->timeout > 0 && tcp_set_nonblocking(fd, &saved) < 0)
        return -1;
    if (c->source != nullptr) {
        bool bound = false;
        // The source may have resolved to both IPv4 and IPv6 addresses, while the socket has one
        // family. Binding an address of the other family fails, so the list is walked until one
        // fits. If none does, this destination is given up.
        for (const struct addrinfo *s = c->source; s != nullptr && !bound; s = s->ai_next) {
            xlog(XLOG_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n",
                 fn, s->ai_family, s->ai_socktype, s->ai_protocol);
            bound = bind(fd, s->ai_addr, s->ai_addrlen) == 0;
        }
        if (!bound) {
            xlog(XLOG_ERROR, "%s: bind failed for fd %d, errno=%d\n", fn, fd, errno);
            return close_keep_errno(fd);
        }
    }
    // Numeric forms for the log lines below. They start empty, so a failing getnameinfo still
    // leaves printable strings.
    char hbuf[NI_MAXHOST] = "";
    char pbuf[NI_MAXSERV] = "";
    int gni = getnameinfo(sa, salen, hbuf, sizeof(hbuf), pbuf, sizeof(pbuf),
                          NI_NUMERICHOST | NI_NUMERICSERV);
    xlog(XLOG_DEBUG2, "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n",
         fn, hbuf, pbuf, c->timeout, gni);
    int rc;
    for (;;) {
        rc = connect(fd, sa, salen);
        // Copied at once, because the logging and the pause that follow may change errno.
        int e = errno;
        xlog(XLOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", fn, fd, pbuf, rc, rc == 0 ? 0 : e);
        // A blocking connect interrupted by a signal goes on in the background; the retry
        // then finds it done.
        if (e == EISCONN && rc != 0) {
            rc = 0;
            errno = 0;
        }
        if (rc == 0 || e == EINPROGRESS)
            break;
        xpause(100);
        // Puts the connect error back after the pause, because the tests after the loop read
        // errno. EINTR and EALREADY go round again; other errors leave the loop as failures.
        errno = e;
        if (e != EINTR && e != EALREADY)
            break;
    }
    // The usual path with a timeout: the non-blocking connect has started and its result comes
    // from wait_connected. Errors known immediately, such as an unreachable network, take the
    // other branch.
    if (rc != 0 && errno == EINPROGRESS) {
        rc = wait_connected(fd, c);
    } else if (rc != 0) {
        xlog(XLOG_ERROR, "%s: connect failed fd=%d, errno=%d host=%s, port=%s\n", fn, fd, errno,
             hbuf, pbuf);
    }
    if (rc != 0) {
        xlog(XLOG_DEBUG, "%s: connection to host %s port %s on fd %d failed with %d, errno %d\n", fn,
             hbuf, pbuf, fd, rc, errno);
        return close_keep_errno(fd);
    }
    // Gives back the flags saved before the connect, so the caller gets a blocking descriptor
    // whether or not a timeout was used.
    if (c->timeout > 0 && fcntl(fd, F_SETFL, saved) < 0) {
        xlog(XLOG_ERROR, "%s: second fcntl(%d, SETFL) failed, errno=%d\n", fn, fd, errno);
        return close_keep_errno(fd);
    }
    // Turns off Nagle's algorithm, so small writes are sent without waiting for earlier data to be
    // acknowledged.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        xlog(XLOG_ERROR, "%s: setsockopt on fd %d failed with errno=%d\n", fn, fd, errno);
        return close_keep_errno(fd);
    }
    return fd;
}

// Connects either to the known address in addr or to the addresses host resolves to, in the
// resolver's order, and returns the first descriptor that connects. actual_addr is written just on
// success, so a failed attempt keeps the address stored there before.
int tcp_make_connection_unblocked(const char *host, const vbuf_t *port, const char *sourceip,
                                  int sourceport, zov_ipaddr_t *addr, zov_ipaddr_t *actual_addr,
                                  int timeout, zov_func_stop_t stopfunc, void *obj)
{
    static const char fn[] = "tcp_make_connection_unblocked";
    const char *portstr = vbuf_notnull(port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_NUMERICSERV demands a decimal port and avoids a service name lookup. AI_ADDRCONFIG leaves
    // out families for which the machine has no address configured. SOCK_STREAM below keeps the
    // resolver from listing an address again for other socket types.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    struct addrinfo *source = nullptr;
    ZOV_CLEANUP(tcp_freeaddrinfo_ptr, &source);
    // The source is resolved once and reused for every destination. With neither an address nor a
    // port the list stays null and connect_one skips bind, so the kernel picks the local end.
    if (sourceport > 0 || sourceip != nullptr) {
        char sp[16];
        snprintf(sp, sizeof(sp), "%d", sourceport);
        // Passive: a source port alone binds the wildcard address, not loopback.
        struct addrinfo shints = hints;
        shints.ai_flags |= AI_PASSIVE;
        // Without a source port the service is null, which yields port 0, and bind then lets the
        // kernel choose a free port.
        int rc = getaddrinfo(sourceip, sourceport > 0 ? sp : nullptr, &shints, &source);
        if (rc != 0) {
            // Stands for the wildcard in the message; a std::string cannot be built from a null
            // pointer.
            std::string what = sourceip != nullptr ? sourceip : "0.0.0.0";
            what += ":";
            if (sourceport > 0)
                what += sp;
            report_resolver(what, rc);
            return -1;
        }
    }
    // host is replaced by an empty string for logging purposes. The lookup further down still
    // receives the original pointer, because null has its own meaning to getaddrinfo.
    connect_ctx_t c = {host != nullptr ? host : "", portstr, source, timeout, stopfunc, obj};

    // With a known address the name lookup is skipped and host serves for messages. The port is
    // written into the caller's record, so addr must be writable and keeps the new port even when
    // the connection fails.
    if (addr != nullptr) {
        char *end = nullptr;
        long pn = strtol(portstr, &end, 10);
        // Rejects an empty port (nothing parsed), trailing text such as "80x", numbers outside 0
        // to 65535 such as 70000, and a record with no address or an impossible length.
        if (end == portstr || *end != 0 || pn < 0 || pn > 65535 || addr->addrlen == 0 ||
            addr->addrlen > sizeof(addr->addr))
            return -1;
        // The port sits at a different place in each family's structure, in network byte order:
        // 443 is 0x01BB and is stored as the bytes 01 BB.
        int family = addr->addr.ss_family;
        if (family == AF_INET)
            ((struct sockaddr_in *)&addr->addr)->sin_port = htons((uint16_t)pn);
        else if (family == AF_INET6)
            ((struct sockaddr_in6 *)&addr->addr)->sin6_port = htons((uint16_t)pn);
        else
            return -1;
        int fd = connect_one((const struct sockaddr *)&addr->addr, addr->addrlen, family,
                             SOCK_STREAM, 0, &c);
        // Copies the whole record, host name included, whereas the resolving path below stores
        // just the socket address.
        if (fd >= 0 && actual_addr != nullptr && actual_addr != addr)
            ipaddr_copy(actual_addr, addr);
        return fd;
    }

    struct addrinfo *res = nullptr;
    ZOV_CLEANUP(tcp_freeaddrinfo_ptr, &res);
    int rc = getaddrinfo(host, portstr, &hints, &res);
    if (rc != 0) {
        report_resolver(std::string(c.host) + ":" + portstr, rc);
        return -1;
    }
    int count = 0;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        count++;
    xlog(XLOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", fn, c.host, portstr, count);
    // Addresses are tried one after another, and the first success ends the search. An address
    // that fails has had its descriptor closed by connect_one, so nothing is left open when the
    // next one starts.
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = connect_one(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                             ai->ai_protocol, &c);
        if (fd >= 0) {
            if (actual_addr != nullptr)
                ipaddr_set(actual_addr, ai->ai_addr, ai->ai_addrlen);
            return fd;
        }
    }
    return -1;
}

// The blocking form: a timeout of 0 and no stop callback, so the kernel's own connect limit
// applies.
int tcp_make_connection3(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport, zov_ipaddr_t *addr)
{
    return tcp_make_connection_unblocked(host, port, sourceip, sourceport, addr, nullptr, 0,
                                         nullptr, nullptr);
}

// Resolves host on each call, as no known address is passed.
int tcp_make_connection2(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport)
{
    return tcp_make_connection3(host, port, sourceip, sourceport, nullptr);
}

// Leaves the choice of local address and port to the kernel.
int tcp_make_connection(const char *host, const vbuf_t *port)
{
    return tcp_make_connection2(host, port, nullptr, 0);
}

// ---- Listening ----

void fdinfo_clear(fdinfo_t *fdinfo)
{
    // Closes the sockets and frees the array. Both fields are reset, so clearing the same set
    // again does nothing.
    if (fdinfo == nullptr)
        return;
    for (int i = 0; i < fdinfo->nfd; i++) {
        xlog(XLOG_DEBUG2, "%s: close socket %d\n", "fdinfo_clear", fdinfo->fds[i]);
        close(fdinfo->fds[i]);
    }
    kax_free(fdinfo->fds);
    fdinfo->fds = nullptr;
    fdinfo->nfd = 0;
}

// Relies on nfd counting just the sockets that listen, as tcp_make_listener leaves it.
int fdinfo_isopen(const fdinfo_t *fdinfo) { return fdinfo != nullptr && fdinfo->nfd > 0 ? 1 : 0; }

// Puts the slash before each number but the first, so descriptors 5 and 6 give "5/6". An empty set
// appends nothing.
void fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *vbuf)
{
    if (fdinfo == nullptr || vbuf == nullptr)
        return;
    for (int i = 0; i < fdinfo->nfd; i++) {
        char num[16];
        snprintf(num, sizeof(num), i > 0 ? "/%d" : "%d", fdinfo->fds[i]);
        vbuf_append(vbuf, num);
    }
}

// Builds a separate array for poll in the order of fds, so entry i belongs to fds[i]. It is a
// snapshot: once the set is cleared, the descriptors in it are closed. An empty set gives null
// with *nfd 0.
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *nfd)
{
    int n = fdinfo != nullptr ? fdinfo->nfd : 0;
    if (nfd != nullptr)
        *nfd = n;
    if (n <= 0)
        return nullptr;
    // Zeroed memory, so revents reads as 0 before the first poll.
    struct pollfd *p = (struct pollfd *)kax_calloc((size_t)n, sizeof(struct pollfd));
    for (int i = 0; i < n; i++) {
        p[i].fd = fdinfo->fds[i];
        p[i].events = POLLIN;
    }
    return p;
}

// Takes the address of the pointer, like tcp_freeaddrinfo_ptr, and nulls it after freeing so that
// a repeated call is harmless.
void fdinfo_free_ptr(struct pollfd **p)
{
    if (p != nullptr) {
        kax_free(*p);
        *p = nullptr;
    }
}

// Switches on a boolean socket option; the result is that of setsockopt, with errno set when it is
// negative.
static int set_int_option(int fd, int level, int name)
{
    int one = 1;
    return setsockopt(fd, level, name, &one, sizeof(one));
}

// Opens a socket for each resolved address and keeps those that reach listen. A failing address is
// closed and passed over, so a machine where one family does not work still listens on the other.
int tcp_make_listener(const char *host, const char *port, fdinfo_t *fdinfo)
{
    static const char fn[] = "tcp_make_listener";
    if (fdinfo == nullptr)
        return -1;
    const char *hostname = host != nullptr ? host : "";
    const char *portstr = port != nullptr ? port : "";
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_PASSIVE turns a null host into the wildcard addresses instead of loopback; it has no
    // effect when a host is given.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    ZOV_CLEANUP(tcp_freeaddrinfo_ptr, &res);
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        xlog(XLOG_ERROR, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n", fn,
             hostname, portstr, errno, rc, gai_strerror(rc));
        return -1;
    }
    int count = 0;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        count++;
    xlog(XLOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", fn, hostname, portstr, count);
    // fds must be null or an array from the same allocator on entry, so zero-initialise a new
    // fdinfo_t. The new array has room for every result, so the append at the end of the loop
    // cannot overrun it.
    kax_free(fdinfo->fds);
    fdinfo->fds = (int *)kax_calloc((size_t)count, sizeof(int));
    fdinfo->nfd = 0;

    // An address in use is remembered rather than logged at once, because it matters just when no
    // other address could be opened.
    bool inuse = false;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) {
            xlog(XLOG_ERROR, "%s: socket() failed with errno=%d\n", fn, errno);
            continue;
        }
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        if (set_int_option(s, SOL_SOCKET, SO_REUSEADDR) < 0) {
            xlog(XLOG_ERROR, "%s: setsockopt SO_REUSEADDR on fd %d failed errno=%d\n", fn, s, errno);
            close(s);
            continue;
        }
        // On Linux accepted sockets inherit this and TCP_NODELAY from the listener, so fd_accept
        // sets neither.
        if (set_int_option(s, SOL_SOCKET, SO_KEEPALIVE) < 0) {
            xlog(XLOG_ERROR, "%s: setsockopt SO_KEEPALIVE on fd %d failed with errno=%d\n", fn, s,
                 errno);
            close(s);
            continue;
        }
        if (set_int_option(s, IPPROTO_TCP, TCP_NODELAY) < 0) {
            xlog(XLOG_ERROR, "%s: setsockopt TCP_NODELAY on fd %d failed with errno=%d\n", fn, s,
                 errno);
            close(s);
            continue;
        }
        // An IPv6 wildcard socket would otherwise also take the IPv4 port and make the
        // IPv4 socket's bind fail.
        if (ai->ai_family == AF_INET6)
            set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY);
        if (bind(s, ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno == EADDRINUSE) {
                inuse = true;
            } else {
                char hbuf[NI_MAXHOST] = "";
                char pbuf[NI_MAXSERV] = "";
                // Saved first, since getnameinfo may change errno before the message is written.
                int e = errno;
                getnameinfo(ai->ai_addr, ai->ai_addrlen, hbuf, sizeof(hbuf), pbuf, sizeof(pbuf),
                            NI_NUMERICHOST | NI_NUMERICSERV);
                xlog(XLOG_ERROR,
                     "%s: can't bind to address `%s' port `%s' for fd %d, is it a local address? "
                     "errno=%d\n",
                     fn, hbuf, pbuf, s, e);
            }
            close(s);
            continue;
        }
        // The backlog: about 128 completed connections may wait for accept.
        if (listen(s, 128) < 0) {
            xlog(XLOG_ERROR, "%s: listen on fd %d failed with errno=%d\n", fn, s, errno);
            close(s);
            continue;
        }
        // Stored at nfd rather than at the result's own position, so skipped addresses leave no
        // gaps. If the first of three results fails, the other two occupy fds[0] and fds[1].
        fdinfo->fds[fdinfo->nfd++] = s;
    }
    if (fdinfo->nfd > 0) {
        vbuf_t list;
        vbuf_init0(&list);
        fdinfo_print(fdinfo, &list);
        xlog(XLOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", fn, fdinfo->nfd,
             hostname, portstr, fdinfo->nfd >= 2 ? "s" : "", vbuf_notnull(&list));
        vbuf_freeptr(&list);
        return 0;
    }
    if (inuse)
        xlog(XLOG_ERROR, "%s: bind failed errno=%d\n", fn, EADDRINUSE);
    // No socket was kept, so this just frees the array and leaves the set empty for fdinfo_isopen.
    fdinfo_clear(fdinfo);
    return -1;
}

int fd_accept(int fd, char *remoteip, int ipsize, zov_ipaddr_t *ipaddr, char *remoteport,
              int portsize)
{
    // Emptied before accept, so the texts are valid empty strings when accept or the numeric
    // conversion fails.
    if (remoteip != nullptr && ipsize > 0)
        remoteip[0] = 0;
    if (remoteport != nullptr && portsize > 0)
        remoteport[0] = 0;
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int nfd = accept(fd, (struct sockaddr *)&ss, &len);
    // errno is still that of accept, so the caller can tell EAGAIN or EINTR from a real failure.
    if (nfd < 0)
        return -1;
    xlog(XLOG_DEBUG2, "%s: accept(%d) returned new fd %d with remote address size %d\n",
         "fd_accept", fd, nfd, (int)len);
    // The kernel reports the full address length even when it had to cut the address to fit. A
    // larger value would make ipaddr_set clear the record and getnameinfo read past ss.
    if (len > sizeof(ss))
        len = sizeof(ss);
    if (ipaddr != nullptr)
        ipaddr_set(ipaddr, (struct sockaddr *)&ss, len);
    char hbuf[NI_MAXHOST] = "";
    char pbuf[NI_MAXSERV] = "";
    if (getnameinfo((struct sockaddr *)&ss, len, hbuf, sizeof(hbuf), pbuf, sizeof(pbuf),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        if (remoteip != nullptr && ipsize > 0)
            snprintf(remoteip, (size_t)ipsize, "%s", hbuf);
        // snprintf cuts and terminates: port 50123 with a portsize of 4 is stored as "501".
        if (remoteport != nullptr && portsize > 0)
            snprintf(remoteport, (size_t)portsize, "%s", pbuf);
    }
    return nfd;
}

// ---- Address records ----

void ipaddr_set(zov_ipaddr_t *ipaddr, const struct sockaddr *addr, socklen_t addrlen)
{
    if (ipaddr == nullptr)
        return;
    // A length that does not fit is treated like a missing address: the record becomes empty
    // instead of holding part of one. The host name is left alone here and below.
    if (addr == nullptr || addrlen > sizeof(ipaddr->addr)) {
        ipaddr->addrlen = 0;
        memset(&ipaddr->addr, 0, sizeof(ipaddr->addr));
        return;
    }
    ipaddr->addrlen = addrlen;
    // Zeroes the rest of the storage before the copy. addr must therefore not point into this same
    // record, or its bytes would be wiped before they are read.
    memset(&ipaddr->addr, 0, sizeof(ipaddr->addr));
    memcpy(&ipaddr->addr, addr, addrlen);
    char text[INET6_ADDRSTRLEN] = "";
    xinet_ntoa(addr, text, sizeof(text));
    xlog(XLOG_DEBUG2, "%s: saved address %s\n", "ipaddr_set", text);
}

// Copies the address and the host name; prio in dest keeps its value. Copying a record onto itself
// is ruled out first, because dest's name is initialised before source's is read.
void ipaddr_copy(zov_ipaddr_t *dest, const zov_ipaddr_t *source)
{
    if (dest == nullptr || source == nullptr || dest == source)
        return;
    dest->addrlen = source->addrlen;
    memcpy(&dest->addr, &source->addr, sizeof(dest->addr));
    vbuf_init(&dest->name);
    vbuf_appendbuf(&dest->name, &source->name);
}

// Two null pointers count as equal, and so do two empty records, as there are no bytes to differ.
// The port is part of the compared bytes, so the same host on another port is different; name and
// prio are ignored.
int ipaddr_compare(const zov_ipaddr_t *a1, const zov_ipaddr_t *a2)
{
    if (a1 == nullptr || a2 == nullptr)
        return a1 == a2 ? 1 : 0;
    // The length is checked against the storage before memcmp uses it.
    return a1->addrlen == a2->addrlen && a1->addrlen <= sizeof(a1->addr) &&
                   memcmp(&a1->addr, &a2->addr, a1->addrlen) == 0
               ? 1
               : 0;
}

// Tries a reverse lookup first and falls back to the numeric form. The lookup may query a name
// server and block, so pass numericonly where a delay would hurt.
void ipaddr_name(const zov_ipaddr_t *addr, char *buf, int bufsize, int numericonly)
{
    if (buf == nullptr || bufsize <= 0)
        return;
    buf[0] = 0;
    const struct sockaddr *sa = addr != nullptr ? (const struct sockaddr *)&addr->addr : nullptr;
    socklen_t len = addr != nullptr && addr->addrlen <= sizeof(addr->addr) ? addr->addrlen : 0;
    char host[NI_MAXHOST];
    // The code printed after "?, rc " when the record is null, empty or has an impossible length.
    int rc = EAI_FAMILY;
    if (sa != nullptr && len > 0) {
        // With numericonly a failure is set by hand, which leads straight to the numeric
        // conversion. NI_NAMEREQD makes a missing name an error instead of quietly giving digits.
        rc = numericonly ? EAI_NONAME
                         : getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
        if (rc != 0)
            rc = getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    }
    if (rc != 0)
        snprintf(buf, (size_t)bufsize, "?, rc %d", rc);
    else
        snprintf(buf, (size_t)bufsize, "%s", host);
}

// Formats into a local buffer large enough for both families, then cuts to bufsize. addrbuf stays
// untouched for other families, so initialise it first, as ipaddr_set does.
void xinet_ntoa(const struct sockaddr *addr, char *addrbuf, int bufsize)
{
    if (addr == nullptr || addrbuf == nullptr || bufsize <= 0)
        return;
    char text[INET6_ADDRSTRLEN];
    const char *r = nullptr;
    if (addr->sa_family == AF_INET)
        r = inet_ntop(AF_INET, &((const struct sockaddr_in *)addr)->sin_addr, text, sizeof(text));
    else if (addr->sa_family == AF_INET6)
        r = inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)addr)->sin6_addr, text,
                      sizeof(text));
    if (r != nullptr)
        snprintf(addrbuf, (size_t)bufsize, "%s", text);
}

// Asks the kernel for the connection state without reading, so waiting data stays in place. After
// the peer closes, the state is CLOSE_WAIT and the answer is 1, even if unread data remains. A
// socket still connecting also gives 1.
int tcp_connection_gone(int fd)
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    memset(&info, 0, sizeof info);
    // A negative descriptor, or one without TCP_INFO such as a pipe, is reported as not gone.
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_state != TCP_ESTABLISHED;
}
