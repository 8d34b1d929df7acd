// Connection handles, buffered reads with deadlines, line readers, the modem chat writer,
// descriptor loops, poll waits and serial-line settings.
#include "runtime/io.h"
#include "runtime/ioline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/scope.h"
#include "runtime/ssl.h"
#include "runtime/xtime.h"

// ---- Lifecycle and references ----

FaxData *fd_create(void)
{
    // Allocated at the size of the socket view so that both views address one object.
    ZOVSocket *fb = (ZOVSocket *)kax_calloc(1, sizeof(ZOVSocket));
    fb->lock = mutex_create();
    fb->writelock = mutex_create();
    fb->fd = -1;
    fb->write_timeout = FD_WRITE_TIMEOUT;
    fb->nonblock_fd = -1;
    vbuf_init0(&fb->msgtxt);
    vbuf_init0(&fb->held);
    return fb;
}

void fd_free(FaxData *FD)
{
    if (FD == nullptr)
        return;
    kax_free(FD->line);
    mutex_destroy(FD->lock);
    mutex_destroy(FD->writelock);
    vbuf_freeptr(&FD->msgtxt);
    vbuf_freeptr(&static_cast<ZOVSocket *>(FD)->held);
    kax_free(FD);
}

void fd_free_ptr(FaxData **p)
{
    if (p == nullptr)
        return;
    fd_free(*p);
    *p = nullptr;
}

void fd_fb_create(FaxData *FD, int fd)
{
    if (FD == nullptr)
        return;
    mutex_lock(FD->lock);
    FD->fd = fd;
    FD->flags = 0;
    FD->refcount = 1;
    // The number may be a closed descriptor's again: the new one is asked anew.
    static_cast<ZOVSocket *>(FD)->nonblock_fd = -1;
    mutex_unlock(FD->lock);
}

int fd_fb_preload(FaxData *FD, void *ssl, const void *bytes, int len)
{
    if (FD == nullptr || len < 0 || len > ZOVSOCKET_BUFSIZE)
        return -1;
    ZOVSocket *fb = static_cast<ZOVSocket *>(FD);
    mutex_lock(FD->lock);
    fb->ssl = ssl;
    if (len > 0)
        memcpy(fb->rbuf, bytes, (size_t)len);
    fb->n = len;
    fb->rinx = 0;
    mutex_unlock(FD->lock);
    return 0;
}

static ZOVSocket *fb_get(FaxData *FD, bool even_aborted)
{
    if (FD == nullptr)
        return nullptr;
    ZOVSocket *fb = nullptr;
    mutex_lock(FD->lock);
    if (even_aborted || (FD->flags & FD_FLAG_ABORTED) == 0) {
        FD->refcount++;
        fb = static_cast<ZOVSocket *>(FD);
    }
    mutex_unlock(FD->lock);
    return fb;
}

ZOVSocket *fd_fb_get(FaxData *FD) { return fb_get(FD, false); }

ZOVSocket *fd_fb_get_for_close(FaxData *FD) { return fb_get(FD, true); }

void fd_fb_release(ZOVSocket *fb)
{
    if (fb == nullptr)
        return;
    mutex_lock(fb->lock);
    if (fb->refcount > 0 && --fb->refcount == 0) {
        if (fb->ssl != nullptr) {
            ssl_destroy(fb->ssl);
            fb->ssl = nullptr;
        }
        xbclose(fb);
        // A reused handle starts with an empty read buffer, and nothing held for the
        // connection that is gone.
        fb->n = fb->rinx = 0;
        mutex_lock(fb->writelock);
        vbuf_truncateat(&fb->held, fb->held.ptr);
        mutex_unlock(fb->writelock);
    }
    mutex_unlock(fb->lock);
}

void fd_release_ptr(ZOVSocket **p)
{
    if (p == nullptr)
        return;
    fd_fb_release(*p);
    *p = nullptr;
}

void fd_abort(FaxData *FD)
{
    if (FD == nullptr)
        return;
    mutex_lock(FD->lock);
    FD->flags |= FD_FLAG_ABORTED;
    mutex_unlock(FD->lock);
}

void xbclose(ZOVSocket *fb)
{
    if (fb != nullptr && fb->fd != -1) {
        close(fb->fd);
        fb->fd = -1;
    }
}

void fb_destroy(ZOVSocket *fb) { kax_free(fb); }

int fb_isvalid(const ZOVSocket *fb)
{
    return fb != nullptr && (fb->fd >= 0 || fb->ssl != nullptr) ? 1 : 0;
}

void fclose_ptr(FILE **p)
{
    if (p != nullptr && *p != nullptr) {
        fclose(*p);
        *p = nullptr;
    }
}

// ---- Writes ----

// Waits until fd takes more bytes or the deadline passes: io_poll's result, 0 at the deadline.
static int wait_writable(int fd, const deadline_t *deadline)
{
    struct timeval left;
    if (deadline_remains(deadline, &left) < 0)
        return 0;
    return io_poll(fd, 1, (int)left.tv_sec, (int)left.tv_usec);
}

// After a write that would block: true once there is room, false when the caller stops
// (the time-out, logged, or an error).
static bool wait_for_room(const char *fn, int fd, const deadline_t *deadline, long long done,
                          long long size, bool quiet)
{
    int rc = wait_writable(fd, deadline);
    if (rc == 0 && !quiet)
        xlog(XLOG_WARNING,
             "%s: no room to write after %lld of %lld bytes within the time-out, fd=%d\n", fn,
             done, size, fd);
    // Out of time, the peer still had no room: the write would block. A poll interrupted
    // on its last turn leaves EINTR behind, which a caller would take for a failed
    // connection instead of a peer that is not reading.
    if (rc == 0)
        errno = EAGAIN;
    return rc > 0;
}

// Writes the whole buffer on a plain descriptor. A socket is written without blocking even
// when the descriptor blocks, so that the deadline bounds a peer that stops reading.
static int fd_write_all(int fd, const unsigned char *p, int size, const deadline_t *deadline,
                        bool quiet)
{
    static const char fn[] = "xbwrite";
    int done = 0;
    bool is_socket = true;
    while (done < size) {
        ssize_t w;
        if (is_socket) {
            // A peer that is gone gives EPIPE, not a signal.
            w = send(fd, p + done, (size_t)(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == ENOTSOCK) {
                is_socket = false;
                continue;
            }
        } else {
            w = write(fd, p + done, (size_t)(size - done));
        }
        if (w > 0) {
            done += (int)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (!wait_for_room(fn, fd, deadline, done, size, quiet))
            break;
    }
    return done > 0 || size == 0 ? done : -1;
}

// The time one write on the handle may take, from now.
static deadline_t write_deadline(const ZOVSocket *fb)
{
    deadline_t deadline;
    deadline_init(fb->write_timeout > 0 ? fb->write_timeout : FD_WRITE_TIMEOUT, &deadline);
    return deadline;
}

// Writes the buffers on a plain descriptor as fd_write_all writes one; the count written.
static long fd_writev_all(int fd, struct iovec *iov, int iovcnt, long size,
                          const deadline_t *deadline, bool quiet)
{
    static const char fn[] = "xbwritev";
    long done = 0;
    bool is_socket = true;
    while (iovcnt > 0) {
        int n = std::min(iovcnt, IOV_MAX);
        ssize_t w;
        if (is_socket) {
            struct msghdr msg = {};
            msg.msg_iov = iov;
            msg.msg_iovlen = (size_t)n;
            w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == ENOTSOCK) {
                is_socket = false;
                continue;
            }
        } else {
            w = writev(fd, iov, n);
        }
        if (w > 0) {
            done += w;
            // Past the buffers written whole; into the one cut.
            while (iovcnt > 0 && w >= (ssize_t)iov->iov_len) {
                w -= (ssize_t)iov->iov_len;
                iov++;
                iovcnt--;
            }
            if (w > 0) {
                iov->iov_base = (char *)iov->iov_base + w;
                iov->iov_len -= (size_t)w;
            }
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (!wait_for_room(fn, fd, deadline, done, size, quiet))
            break;
    }
    return done;
}

// Writes the held bytes and then iovcnt buffers of size bytes in all, in as few system
// calls as the socket takes; the held bytes are dropped either way. The count of the
// buffers' bytes written, -1 when none was; -1 with errno EPIPE, the buffers unwritten,
// when the held bytes failed. REQUIRES: writelock.
static long write_locked(ZOVSocket *fb, const struct iovec *iov, int iovcnt, long size,
                         const deadline_t *deadline, bool quiet = false)
{
    long held = vbuf_length(&fb->held);
    long rc;
    if (fb->ssl != nullptr) {
        // One record for all: gathered first, unless there is one buffer alone.
        if (held == 0 && iovcnt == 1) {
            rc = ssl_write(fb->ssl, iov[0].iov_base, (int)size, deadline);
        } else {
            for (int i = 0; i < iovcnt; i++)
                vbuf_append2(&fb->held, iov[i].iov_base, (int)iov[i].iov_len);
            rc = ssl_write(fb->ssl, vbuf_notnull(&fb->held), (int)(held + size), deadline);
        }
    } else if (fb->fd < 0) {
        rc = -1;
    } else if (held == 0 && iovcnt == 1) {
        rc = fd_write_all(fb->fd, (const unsigned char *)iov[0].iov_base, (int)size, deadline,
                          quiet);
    } else {
        // A copy: the partial writes move its entries on.
        struct iovec small[64];
        int n = iovcnt + (held > 0 ? 1 : 0);
        struct iovec *v = n <= 64 ? small
                                  : (struct iovec *)kax_malloc(sizeof(struct iovec) * (size_t)n);
        int k = 0;
        if (held > 0)
            v[k++] = {vbuf_notnull(&fb->held), (size_t)held};
        if (iovcnt > 0)
            memcpy(v + k, iov, sizeof(struct iovec) * (size_t)iovcnt);
        rc = fd_writev_all(fb->fd, v, n, held + size, deadline, quiet);
        if (v != small)
            kax_free(v);
    }
    vbuf_truncateat(&fb->held, fb->held.ptr);
    if (held > 0 && rc < held) {
        // Frames before the caller's may be cut: nothing after them would be read as meant.
        errno = EPIPE;
        return -1;
    }
    rc -= held;
    return rc > 0 || size == 0 ? rc : -1;
}

// Writes the held bytes alone: 0, or -1 (errno EPIPE) when they failed. REQUIRES: writelock.
static int xbflush_locked(ZOVSocket *fb, const deadline_t *deadline)
{
    if (vbuf_length(&fb->held) == 0)
        return 0;
    return write_locked(fb, nullptr, 0, 0, deadline) == 0 ? 0 : -1;
}

int xbwrite(ZOVSocket *fb, const void *ptr, int size)
{
    if (fb == nullptr)
        return -1;
    deadline_t deadline = write_deadline(fb);
    int rc;
    if (size < 0) {
        // A negative size would send whatever memory follows ptr.
        rc = -1;
    } else {
        struct iovec one = {const_cast<void *>(ptr), (size_t)size};
        mutex_lock(fb->writelock);
        rc = (int)write_locked(fb, &one, 1, size, &deadline);
        mutex_unlock(fb->writelock);
    }
    if (rc != size)
        xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", rc, size, fb->fd,
             errno);
    return rc;
}

static int writev_until(ZOVSocket *fb, const struct iovec *iov, int iovcnt, int tenths)
{
    if (fb == nullptr || iov == nullptr || iovcnt < 0)
        return -1;
    long size = 0;
    for (int i = 0; i < iovcnt; i++)
        size += (long)iov[i].iov_len;
    if (size > INT_MAX)
        return -1;
    deadline_t deadline = write_deadline(fb);
    int whole = fb->write_timeout > 0 ? fb->write_timeout : FD_WRITE_TIMEOUT;
    bool quiet = tenths > 0 && tenths < whole;
    if (quiet)
        deadline_init(tenths, &deadline);
    mutex_lock(fb->writelock);
    long rc = iovcnt > 0 ? write_locked(fb, iov, iovcnt, size, &deadline, quiet)
                         : (long)xbflush_locked(fb, &deadline);
    mutex_unlock(fb->writelock);
    if (rc != size) {
        // The caller reads errno for why the write stopped.
        int err = errno;
        xlog(XLOG_DEBUG, "%s: wrote %ld of %ld, fd=%d, errno=%d\n", "xbwritev", rc, size, fb->fd,
             err);
        errno = err;
    }
    return (int)rc;
}

int xbwritev(ZOVSocket *fb, const struct iovec *iov, int iovcnt)
{
    return writev_until(fb, iov, iovcnt, 0);
}

int xbwritev_within(ZOVSocket *fb, const struct iovec *iov, int iovcnt, int tenths)
{
    return writev_until(fb, iov, iovcnt, tenths);
}

int xbwrite_held(ZOVSocket *fb, const void *ptr, int size)
{
    if (fb == nullptr || size < 0)
        return -1;
    int rc = size;
    mutex_lock(fb->writelock);
    vbuf_append2(&fb->held, ptr, size);
    if (vbuf_length(&fb->held) >= XB_HELD_MAX) {
        deadline_t deadline = write_deadline(fb);
        if (xbflush_locked(fb, &deadline) != 0)
            rc = -1;
    }
    mutex_unlock(fb->writelock);
    return rc;
}

int xbflush(ZOVSocket *fb)
{
    if (fb == nullptr)
        return -1;
    deadline_t deadline = write_deadline(fb);
    mutex_lock(fb->writelock);
    int rc = xbflush_locked(fb, &deadline);
    mutex_unlock(fb->writelock);
    return rc;
}

int xbwrite_vbuf(ZOVSocket *fb, const vbuf_t *vbuf)
{
    return xbwrite(fb, vbuf_notnull(vbuf), vbuf_length(vbuf));
}

int fd_write(FaxData *FD, const char *ptr, int len)
{
    if (ptr == nullptr || len == 0)
        return 0;
    if (len < 0)
        len = (int)strlen(ptr);
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -2;
    int rc = xbwrite(fb, ptr, len);
    fd_fb_release(fb);
    return rc == len ? 0 : -1;
}

int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf)
{
    return fd_write(FD, vbuf_notnull(vbuf), vbuf_length(vbuf));
}

// ---- Waits ----

int io_poll(int fd, int for_writing, int secs, int usecs)
{
    // poll ignores a negative descriptor and would wait out the whole time (and nread or
    // nwrite forever).
    if (fd < 0) {
        errno = EBADF;
        return ZOV_READ_GONE;
    }
    long long ms = (long long)secs * 1000 + (usecs + 999) / 1000;
    int timeout = (int)std::clamp(ms, 0LL, (long long)INT_MAX);
    deadline_t deadline;
    deadline_init_usecs(secs, usecs, &deadline);
    const short want = for_writing ? POLLOUT : POLLIN;
    const short failmask = POLLERR | POLLHUP | POLLNVAL;
    int failcount = 0;
    for (;;) {
        struct pollfd pfd = {fd, want, 0};
        int rc = poll(&pfd, 1, timeout);
        xlog(XLOG_DEBUG2,
             "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x "
             "value 0x%02x errno %d failcount %d\n",
             "io_poll", fd, for_writing ? "writing" : "reading", timeout, rc, failmask, want,
             pfd.revents, errno, failcount);
        if (rc < 0) {
            if (errno != EINTR && errno != EAGAIN)
                return rc;
            if (errno == EAGAIN)
                xpause(1);
            struct timeval left;
            if (deadline_remains(&deadline, &left) < 0)
                return 0;
            if (++failcount > 10)
                xpause(10);
            timeout = (int)std::min((long long)left.tv_sec * 1000 + (left.tv_usec + 999) / 1000,
                                    (long long)INT_MAX);
            continue;
        }
        // Input that arrived before a hang-up is still there to read: report it readable
        // so that the last bytes from a pipe or a closing peer are not lost.
        if ((pfd.revents & POLLNVAL) == 0 && !for_writing && (pfd.revents & POLLIN) != 0)
            return 1;
        if (pfd.revents & failmask) {
            if (errno != EINPROGRESS)
                errno = EBADF;
            return ZOV_READ_GONE;
        }
        return (pfd.revents & want) ? 1 : 0;
    }
}

// Waits for input on the handle until the deadline: 0 to read, -1 (errno EINTR) when the
// deadline passed, or io_poll's negative result. No deadline reads without waiting.
static int iopoll(ZOVSocket *fb, const deadline_t *deadline)
{
    if (fb == nullptr)
        return ZOV_READ_GONE;
    if (deadline == nullptr)
        return 0;
    if (fb->ssl != nullptr && ssl_pending(fb->ssl) > 0)
        return 0;
    struct timeval left;
    while (deadline_remains(deadline, &left) == 0) {
        int rc = left.tv_usec > 0 ? io_poll(fb->fd, 0, 0, (int)left.tv_usec)
                                  : io_poll(fb->fd, 0, (int)left.tv_sec, 0);
        if (rc < 0)
            return rc;
        if (rc > 0)
            return 0;
    }
    errno = EINTR;
    return ZOV_READ_TIMEOUT;
}

// ---- Reads ----

// Moves up to want buffered bytes to out; the buffer empties when used up.
static int take_buffered(ZOVSocket *fb, unsigned char *out, int want)
{
    int k = std::min(want, fb->n - fb->rinx);
    if (k <= 0)
        return 0;
    memcpy(out, fb->rbuf + fb->rinx, (size_t)k);
    fb->rinx += k;
    if (fb->rinx == fb->n)
        fb->n = fb->rinx = 0;
    return k;
}

int xbreadt(ZOVSocket *fb, void *ptr, int sz, const deadline_t *deadline)
{
    static const char fn[] = "xbreadt";
    if (fb == nullptr) {
        xlog(XLOG_DEBUG, "%s: socket is closing down\n", fn);
        return ZOV_READ_GONE;
    }
    if (fb->fd < 0 && fb->ssl == nullptr) {
        xlog(XLOG_WARNING, "%s: no socket\n", fn);
        return ZOV_READ_GONE;
    }
    if (sz == 0)
        return 0;
    unsigned char *out = (unsigned char *)ptr;
    int want = sz == INT_MIN ? INT_MAX : sz < 0 ? -sz : sz;

    // Byte and line readers are served from the buffer without a system call.
    if (fb->n - fb->rinx >= want)
        return take_buffered(fb, out, want);

    if (fb->fd >= 0 && fb->nonblock_fd != fb->fd) {
        // Once per descriptor. Not through tcp_set_nonblocking: a failure there closes a
        // descriptor the handle still owns.
        int fl = fcntl(fb->fd, F_GETFL);
        if (fl < 0)
            return ZOV_READ_GONE;
        if ((fl & O_NONBLOCK) == 0 && fcntl(fb->fd, F_SETFL, fl | O_NONBLOCK) < 0)
            return ZOV_READ_GONE;
        struct stat st;
        fb->poll_first = fstat(fb->fd, &st) == 0 && !S_ISSOCK(st.st_mode);
        fb->nonblock_fd = fb->fd;
    }

    int total = 0;
    bool timeout = false;
    int lasterr = 0;
    // Read first and wait only when nothing is there: a busy connection is read without a
    // poll before every read.
    bool must_wait = fb->ssl == nullptr && fb->poll_first;
    for (;;) {
        if (fb->n - fb->rinx >= want)
            break;
        int k = take_buffered(fb, out + total, want);
        total += k;
        want -= k;
        fb->n = fb->rinx = 0;
        if (deadline_remains(deadline, nullptr) < 0) {
            timeout = true;
            break;
        }
        if (must_wait) {
            must_wait = false;
            int rc = iopoll(fb, deadline);
            if (rc != 0)
                xlog(XLOG_DEBUG2, "%s: iopoll returns %d at %d for fd %d, errno=%d\n", fn, rc, 512,
                     fb->fd, errno);
            // Deliberate: bytes already moved to the caller are reported, not lost behind -2.
            if (rc == ZOV_READ_GONE)
                return total > 0 ? total : ZOV_READ_GONE;
            if (rc == ZOV_READ_TIMEOUT) {
                if (errno == EBADF)
                    return total > 0 ? total : ZOV_READ_GONE;
                timeout = true;
                break;
            }
        }
        // A negative size reads no further than the bytes still wanted, also when the
        // request arrives in pieces: the caller may hand the descriptor on (to TLS, to a
        // child) right after it.
        int size = ZOVSOCKET_BUFSIZE - fb->n;
        if (sz < 0)
            size = std::min(size, want);
        errno = 0;
        int r = fb->ssl != nullptr ? ssl_read(fb->ssl, fb->rbuf + fb->n, size)
                                   : (int)read(fb->fd, fb->rbuf + fb->n, (size_t)size);
        lasterr = errno;
        if (r > 0) {
            fb->n += r;
            must_wait = fb->ssl == nullptr && fb->poll_first;
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            // Without a deadline nothing is waited for: no data now is a time-out.
            if (deadline == nullptr) {
                timeout = true;
                break;
            }
            must_wait = errno == EAGAIN || (fb->ssl == nullptr && fb->poll_first);
            continue;
        }
        if (r == 0 && errno == EINPROGRESS) {
            timeout = true;
        } else {
            // The end of the input: said once, for fb_is_closed.
            mutex_lock(fb->lock);
            fb->flags |= FD_FLAG_PEER_GONE;
            mutex_unlock(fb->lock);
        }
        break;
    }

    if (want > 0) {
        int avail = fb->n - fb->rinx;
        if (avail == 0 && !timeout && lasterr != EINTR) {
            if (total > 0) {
                xlog(XLOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
                     fn, total);
                return total;
            }
            xlog(XLOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", fn,
                 fb->n, sz, lasterr, fb->fd);
            return ZOV_READ_GONE;
        }
        if (avail >= want)
            return total + take_buffered(fb, out + total, want);
        if (avail == 0 && !timeout)
            return ZOV_READ_GONE;
        return total > 0 ? total : ZOV_READ_TIMEOUT;
    }
    return total;
}

int nread_linet(ZOVSocket *fb, char *buf, int maxlength, const deadline_t *deadline)
{
    if (fb == nullptr)
        return ZOV_READ_GONE;
    if (buf == nullptr || maxlength <= 0)
        return 0;
    buf[0] = 0;
    int len = 0;
    while (len < maxlength) {
        unsigned char c;
        int rc = xbreadt(fb, &c, 1, deadline);
        if (rc < 0)
            return rc;
        if (rc == 0 || c == '\n' || c == 0)
            break;
        if (c != '\r')
            buf[len++] = (char)c;
    }
    if (len == maxlength)
        return maxlength;
    buf[len] = 0;
    return len;
}

int nread_line(ZOVSocket *fb, char *buf, int maxlength)
{
    deadline_t deadline;
    deadline_init(50, &deadline);
    return nread_linet(fb, buf, maxlength, &deadline);
}

int vbuf_readline(vbuf_t *vbuf, ZOVSocket *fb, const deadline_t *deadline)
{
    return vbuf_readline_max(vbuf, fb, VBUF_READLINE_MAX, deadline);
}

int vbuf_readline_max(vbuf_t *vbuf, ZOVSocket *fb, int maxlen, const deadline_t *deadline)
{
    if (vbuf == nullptr)
        return 0;
    vbuf_init(vbuf);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    for (;;) {
        // A read refills the buffer when it is empty (and hands over its first byte); the
        // buffered bytes are then taken in runs, not one call per byte.
        if (fb->rinx >= fb->n) {
            unsigned char c;
            int rc = xbreadt(fb, &c, 1, deadline);
            if (rc < 0)
                return rc;
            if (rc == 0 || c == '\n' || c == 0)
                break;
            if (c == '\r')
                continue;
            if ((int)vbuf->len >= maxlen)
                return ZOV_READ_TOOLONG;
            vbuf_appendbyte(vbuf, c);
            continue;
        }
        const unsigned char *p = fb->rbuf + fb->rinx;
        int avail = fb->n - fb->rinx;
        int run = 0;
        while (run < avail && p[run] != '\n' && p[run] != 0 && p[run] != '\r')
            run++;
        int room = maxlen - (int)vbuf->len;
        if (run > room) {
            vbuf_append2(vbuf, (const char *)p, room);
            fb->rinx += room;
            return ZOV_READ_TOOLONG;
        }
        vbuf_append2(vbuf, (const char *)p, run);
        fb->rinx += run;
        bool end = false;
        if (run < avail) {
            end = p[run] != '\r';
            fb->rinx++; // the LF, NUL or CR
        }
        if (fb->rinx == fb->n)
            fb->n = fb->rinx = 0;
        if (end)
            break;
    }
    return vbuf_length(vbuf);
}

int get_line(ZOVSocket *fb, char *buf, int bufsize)
{
    if (buf == nullptr || bufsize <= 0)
        return -1;
    deadline_t deadline;
    deadline_init(50, &deadline);
    int len = 0;
    buf[0] = 0;
    while (len < bufsize - 1) {
        unsigned char c;
        if (xbreadt(fb, &c, 1, &deadline) != 1)
            return -1;
        if (c == '\n')
            break;
        if (c != '\r')
            buf[len++] = (char)c;
    }
    buf[len] = 0;
    return len;
}

int fd_read_line(FaxData *FD, char *buf, int maxlen, const deadline_t *deadline)
{
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    int rc = nread_linet(fb, buf, maxlen, deadline);
    fd_fb_release(fb);
    return rc;
}

int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, const deadline_t *deadline)
{
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    int rc = vbuf_readline(vbuf, fb, deadline);
    fd_fb_release(fb);
    return rc;
}

int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline)
{
    vbuf_init(vbuf);
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    const bool nostop = stopchar < 0 || stopchar >= 0x80;
    if (vbuf != nullptr && maxlen > 0)
        vbuf_ensure(vbuf, (uint32_t)maxlen);

    unsigned char piece[ZOVSOCKET_BUFSIZE];
    if (maxlen >= 0 && nostop) {
        int got = 0;
        while (got < maxlen) {
            int need = std::min(maxlen - got, ZOVSOCKET_BUFSIZE);
            int k = take_buffered(fb, piece, need);
            if (k == 0) {
                if (deadline == nullptr)
                    return ZOV_READ_TIMEOUT;
                k = xbreadt(fb, piece, need, deadline);
                if (k < 0)
                    return k;
            }
            vbuf_append2(vbuf, piece, k);
            got += k;
        }
        return got;
    }

    int inpiece = 0;
    int total = 0;
    for (;;) {
        unsigned char c;
        if (take_buffered(fb, &c, 1) == 0) {
            int rc = deadline == nullptr ? ZOV_READ_TIMEOUT : xbreadt(fb, &c, 1, deadline);
            if (rc != 1) {
                vbuf_append2(vbuf, piece, inpiece);
                return rc < 0 ? rc : ZOV_READ_GONE;
            }
        }
        if (!nostop && c == stopchar)
            break;
        if (maxlen >= 0 && total >= maxlen)
            return -1;
        piece[inpiece++] = c;
        total++;
        if (inpiece == ZOVSOCKET_BUFSIZE) {
            vbuf_append2(vbuf, piece, inpiece);
            inpiece = 0;
        }
    }
    vbuf_append2(vbuf, piece, inpiece);
    return vbuf != nullptr ? vbuf_length(vbuf) : total;
}

int fd_skip_until(FaxData *FD, int stopchar, const deadline_t *deadline)
{
    int rc = fd_read_until(FD, nullptr, stopchar, -1, deadline);
    return rc < 0 ? rc : 0;
}

int fd_unread(FaxData *FD, void *buf, int size)
{
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return 0;
    int held = fb->n - fb->rinx;
    if (buf != nullptr && size > 0 && held > 0)
        memcpy(buf, fb->rbuf + fb->rinx, (size_t)std::min(size, held));
    fd_fb_release(fb);
    return held;
}

int fb_is_closed(FaxData *FD)
{
    if (FD == nullptr)
        return 0;
    mutex_lock(FD->lock);
    int closed = (FD->flags & (FD_FLAG_ABORTED | FD_FLAG_PEER_GONE)) == FD_FLAG_PEER_GONE;
    mutex_unlock(FD->lock);
    return closed;
}

int fd_ssl_new(FaxData *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, zov_func_stop_t stopfunc, void *obj)
{
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return 0;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    void *ssl = ssl_new(sslinfo, fb->fd, is_outgoing, host, ssl_version, stopfunc, obj);
    if (ssl == nullptr)
        return 0;
    fb->ssl = ssl;
    // The handshake may have left the descriptor blocking: the next read sets it again.
    fb->nonblock_fd = -1;
    return 1;
}

// ---- Descriptor loops ----

int nread(int fd, void *buf, int size)
{
    unsigned char *p = (unsigned char *)buf;
    int got = 0;
    int empty = 0;
    while (got < size) {
        int rc = io_poll(fd, 0, 60, 0);
        if (rc == ZOV_READ_GONE && got > 0)
            return got;  // hang-up after part of the request: the part
        if (rc < 0)
            return rc;
        if (rc == 0)
            continue;
        ssize_t r = read(fd, p + got, (size_t)(size - got));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (r == 0) {
            if (++empty >= 20)
                return got;
            continue;
        }
        got += (int)r;
    }
    return got;
}

int nwrite(int fd, const void *buf, int size)
{
    const unsigned char *p = (const unsigned char *)buf;
    int done = 0;
    while (done < size) {
        int rc = io_poll(fd, 1, 5, 0);
        if (rc < 0)
            return rc;
        if (rc == 0)
            continue;
        ssize_t w = write(fd, p + done, (size_t)(size - done));
        if (w < 0) {
            xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", "nwrite", (int)w, errno);
            if (errno != EAGAIN && errno != EINTR)
                return -1;
            w = 0;
        }
        done += (int)w;
    }
    return size;
}

static void send_byte(ZOVSocket *fb, int c)
{
    if (c >= 0 && c < 0x80) {
        unsigned char b = (unsigned char)c;
        xbwrite(fb, &b, 1);
    }
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

int send_line(ZOVSocket *fb, const char *message)
{
    if (message == nullptr)
        message = "";
    xlog(XLOG_DEBUG, "send_line: <%s>\n", message);
    for (const char *p = message; *p != 0; p++) {
        if (*p != '\\') {
            send_byte(fb, (unsigned char)*p);
            continue;
        }
        p++;
        if (*p == 0)
            break;
        switch (*p) {
        case 'n': send_byte(fb, '\n'); break;
        case 'r': send_byte(fb, '\r'); break;
        case 'd': xpause(2000); break;
        case 'p': xpause(1000); break;
        case 'c': break;
        case '0':
            if (p[1] == 0 || p[2] == 0)
                goto done;
            if (is_digit(p[1]) && is_digit(p[2])) {
                send_byte(fb, (p[1] - '0') * 10 + (p[2] - '0'));
                p += 2;
            } else {
                send_byte(fb, '\\');
            }
            break;
        default: send_byte(fb, '\\'); break;
        }
    }
done:
    send_byte(fb, '\r');
    return 0;
}

// ---- Serial lines ----

int get_speed(int baud)
{
    static const struct {
        int baud;
        speed_t speed;
    } speeds[] = {
        {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
        {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &s : speeds)
        if (s.baud == baud)
            return (int)s.speed;
    return -1;
}

int set_termio(int fd, FaxData *FD)
{
    if (FD == nullptr)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0)
        return -1;
    int speed = get_speed(FD->baud);
    if (speed < 0)
        return -1;
    tio.c_cflag = (tcflag_t)speed | CREAD | HUPCL | CLOCAL | (FD->databits == 7 ? CS7 : CS8);
    tio.c_iflag = IGNBRK | IGNPAR;
    switch (FD->parity) {
    case 'E':
    case 'e':
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        break;
    case 'O':
    case 'o':
        tio.c_cflag |= PARENB | PARODD;
        tio.c_iflag |= INPCK;
        break;
    default: break;
    }
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, (speed_t)speed);
    cfsetospeed(&tio, (speed_t)speed);
    return tcsetattr(fd, TCSANOW, &tio) < 0 ? -1 : 0;
}

int set_flow(int fd, int mode)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0)
        return -1;
    switch (mode) {
    case 0: tio.c_iflag &= ~(tcflag_t)(IXON | IXOFF); break;
    case 1: tio.c_iflag = (tio.c_iflag | IXON) & ~(tcflag_t)IXOFF; break;
    case 2: tio.c_iflag = (tio.c_iflag | IXOFF) & ~(tcflag_t)IXON; break;
    case 3: tio.c_iflag |= IXON | IXOFF; break;
    case 5: tio.c_cflag &= ~(tcflag_t)CLOCAL; break;
    case 6: tio.c_cflag |= CLOCAL; break;
    default: return 0;
    }
    return tcsetattr(fd, TCSANOW, &tio) < 0 ? -1 : 0;
}

void toggle_dtr(int fd)
{
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);
    xpause(1000);
    ioctl(fd, TIOCMBIS, &dtr);
}
