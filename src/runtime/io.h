// Connection handles: one record per connection (TCP socket, TLS session over one, serial
// line, pipe) with a reference count and an abort bit, so that a connector thread can end a
// connection while readers still hold it; a 4096-byte read buffer that the byte and line
// readers share; reads and writes with deadlines; the modem chat writer; descriptor loops,
// poll waits and serial-line settings.
// Reads return the byte count, ZOV_READ_TIMEOUT when the deadline passed (or the partial
// count when some bytes came first) and ZOV_READ_GONE when the connection is gone.
// Writes go out whole or fail: short writes, a full socket buffer and signals are waited out
// until the handle's write time-out passes, so that a PDU is never cut in the middle.
#pragma once
#include <sys/uio.h>
#include <cstdio>
#include "runtime/mutex.h"
#include "runtime/tcp.h"
#include "runtime/vbuftype.h"

struct sslinfo_t;

#define FD_FLAG_ABORTED 0x1
// A read found the input ended (the peer closed or reset the connection); cleared when the
// handle takes a new descriptor.
#define FD_FLAG_PEER_GONE 0x2
#define ZOVSOCKET_BUFSIZE 4096
// Time one write may take, in tenths of a second, unless the handle sets its own.
#define FD_WRITE_TIMEOUT 300

// Results of a connection read besides a byte count.
#define ZOV_READ_TIMEOUT (-1)  // the deadline passed with nothing read
#define ZOV_READ_GONE (-2)     // no handle or socket, peer closed, error or hang-up

// The handle; every one is allocated at the size of ZOVSocket (fd_create).
struct FaxData {
    mutex_t *lock;  // guards refcount, flags and the setting of fd
    int baud;       // serial line speed
    int databits;   // 7 or 8
    int parity;     // 'E'/'e' even, 'O'/'o' odd, else none
    int message;
    int refcount;   // holders of the socket view
    int flags;      // FD_FLAG_ABORTED: no new references; FD_FLAG_PEER_GONE
    int fd;         // -1 when none
    char *line;     // serial device path
    vbuf_t msgtxt;
    // Held for the whole of one write: a frame written by another thread than the session's
    // writer (a reply completed elsewhere, a logout from the reader) never lands inside
    // another frame when the kernel takes a write in pieces.
    mutex_t *writelock;
};

// The socket view of the same record. One reader at a time owns rbuf.
struct ZOVSocket : FaxData {
    int n;     // bytes in rbuf
    int rinx;  // next unread byte; unread bytes are rbuf[rinx..n)
    unsigned char rbuf[ZOVSOCKET_BUFSIZE];
    void *ssl;  // TLS session (SSL *), or NULL
    // Tenths of a second that one write may take (FD_WRITE_TIMEOUT from fd_create); a peer
    // that reads nothing for that long fails the write instead of blocking the writer.
    int write_timeout;
    // Bytes that xbwrite_held keeps back to go out with the ones that follow; every other
    // write on the handle sends them first. Guarded by writelock; dropped with the
    // connection.
    vbuf_t held;
    // The descriptor that the reader has made non-blocking, -1 when none: the reads ask the
    // kernel once per descriptor, not on every call. Owned by the reader, as rbuf is.
    int nonblock_fd;
    // Set with nonblock_fd: the descriptor is not a socket (a serial line, a pipe). A
    // terminal may read 0 bytes when nothing came, so its reads wait for input first.
    int poll_first;
};

// Lifecycle and references.
FaxData *fd_create(void);
void fd_free(FaxData *FD);
void fd_free_ptr(FaxData **p);
// Sets the descriptor, clears the flags and makes the owner's reference.
void fd_fb_create(FaxData *FD, int fd);
// Gives a handle just made by fd_fb_create the TLS session (or NULL) that was set up on its
// descriptor elsewhere and the len bytes already read from the connection, which its reads
// return first. 0; -1 when they do not fit (more than ZOVSOCKET_BUFSIZE).
int fd_fb_preload(FaxData *FD, void *ssl, const void *bytes, int len);
// A new reference, NULL for a NULL or aborted handle.
ZOVSocket *fd_fb_get(FaxData *FD);
// As fd_fb_get, also on an aborted handle.
ZOVSocket *fd_fb_get_for_close(FaxData *FD);
// The last release destroys the TLS session and closes the descriptor.
void fd_fb_release(ZOVSocket *fb);
void fd_release_ptr(ZOVSocket **p);
void fd_abort(FaxData *FD);
void xbclose(ZOVSocket *fb);
void fb_destroy(ZOVSocket *fb);
int fb_isvalid(const ZOVSocket *fb);
void fclose_ptr(FILE **p);

// Writes all size bytes, waiting for room (short writes, a full socket buffer, EINTR) up to
// the handle's write_timeout; size on success. Anything else is a failure: the count
// written before the deadline passed or the connection failed, or -1 when none was.
int xbwrite(ZOVSocket *fb, const void *ptr, int size);
int xbwrite_vbuf(ZOVSocket *fb, const vbuf_t *vbuf);
// Writes the buffers one after the other as xbwrite writes one: in as few system calls as
// the socket takes them, with the write lock held for all, so that no other frame lands
// between them. Returns the bytes written (the sum of the sizes when all went out), or -1
// when none was.
int xbwritev(ZOVSocket *fb, const struct iovec *iov, int iovcnt);
// As xbwritev, but waits for room at most tenths of a second (never past the handle's
// write_timeout), without a warning: a writer that comes back to the rest later (a peer that
// reads slowly or not at all) is not held up by one peer for the whole time-out.
int xbwritev_within(ZOVSocket *fb, const struct iovec *iov, int iovcnt, int tenths);
// Keeps size bytes back to be written with the next write on the handle, by xbflush, or
// at once when XB_HELD_MAX bytes are held: a writer that sends frame after frame makes one
// system call for many. size when kept or written; -1 when a write of held bytes failed
// (errno EPIPE: part of them may have gone out, so the stream is cut).
#define XB_HELD_MAX 16384
int xbwrite_held(ZOVSocket *fb, const void *ptr, int size);
// Writes the held bytes: 0 when there were none or all went out, -1 (errno EPIPE) when the
// write failed; they are dropped either way. A write of another kind fails the same way,
// without writing its own bytes, when the held bytes before it fail.
int xbflush(ZOVSocket *fb);
// 0 when all was written, -1 when the write failed, -2 without a reference; len < 0: strlen.
int fd_write(FaxData *FD, const char *ptr, int len);
int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf);

// Reads. A NULL deadline reads only what is there without waiting.
// sz > 0 reads ahead up to a buffer; sz < 0 asks for -sz bytes and reads no further.
int xbreadt(ZOVSocket *fb, void *ptr, int sz, const deadline_t *deadline);
// One line (CR dropped; LF, NUL or no data ends it), NUL-terminated; maxlength bytes
// stored return maxlength without a terminator and leave the rest unread.
int nread_linet(ZOVSocket *fb, char *buf, int maxlength, const deadline_t *deadline);
int nread_line(ZOVSocket *fb, char *buf, int maxlength);
// A line into vbuf (emptied first): vbuf_readline_max with VBUF_READLINE_MAX (ioline.h).
int vbuf_readline(vbuf_t *vbuf, ZOVSocket *fb, const deadline_t *deadline);
// A line within 5 seconds, CR dropped, NUL-terminated; at most bufsize - 1 bytes are
// stored and the rest of a longer line stays unread. Length or -1.
int get_line(ZOVSocket *fb, char *buf, int bufsize);
int fd_read_line(FaxData *FD, char *buf, int maxlen, const deadline_t *deadline);
int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, const deadline_t *deadline);
// Reads up to and including stopchar (not stored; 0x80-0xFF: none) or, without a stop
// character, exactly maxlen bytes; maxlen < 0 means no limit.
int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen,
                  const deadline_t *deadline);
int fd_skip_until(FaxData *FD, int stopchar, const deadline_t *deadline);
// The bytes read from the connection that no reader has taken yet: copies up to size of them
// into buf (may be NULL) without taking them and returns how many there are, which may
// exceed size. No system call, so a reader learns without blocking whether a whole record
// is already in; only the handle's reader may call it. 0 without a handle.
int fd_unread(FaxData *FD, void *buf, int size);
// 1 when a read on the handle found that the peer closed or reset the connection, 0 while
// none has or once the handle was aborted. No system call: the session's own reader, which
// reads 0 bytes from a closed peer, is what notices it.
int fb_is_closed(FaxData *FD);
// 1 when a TLS session was set up on the descriptor and attached, else 0.
int fd_ssl_new(FaxData *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, zov_func_stop_t stopfunc, void *obj);

// Descriptor loops and waits.
// 1 ready, 0 time-out, ZOV_READ_GONE on error/hang-up/invalid descriptor, or poll's
// failing result.
int io_poll(int fd, int for_writing, int secs, int usecs);
int nread(int fd, void *buf, int size);
int nwrite(int fd, const void *buf, int size);
// Modem chat string with \n \r \d \p \c \0NN escapes, ended by CR.
int send_line(ZOVSocket *fb, const char *message);

// Serial lines.
int get_speed(int baud);
int set_termio(int fd, FaxData *FD);
int set_flow(int fd, int mode);
void toggle_dtr(int fd);
