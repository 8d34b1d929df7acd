// Hayes modem control: open and lock the line, initialise, dial, answer, hang up, and the
// result-code reader.
#include "smsc/modem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/devlock.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/vbuftype.h"

namespace {

// Reader states of one result.
enum actionwords_t { FIRST_TIME = 0, DTMF = 1, VERBOSE = 2, NUMERIC = 3 };

const char DLE = 0x10;
const char XON = 0x11;
const char XOFF = 0x13;

// With prefix set only the characters of text are compared, so that "CONNECT 9600" counts as
// CONNECT; without it the whole line must match.
struct result_name_t {
    const char *text;
    int code;
    bool prefix;
};

// Compared in this order: exact and case-sensitive, CONNECT and +FCO as prefixes.
const result_name_t result_names[] = {
    {"OK", MODEM_RESULT_OK, false},
    {"RING", MODEM_RESULT_RING, false},
    {"NO CARRIER", MODEM_RESULT_NO_CARRIER, false},
    {"ERROR", MODEM_RESULT_ERROR, false},
    {"CONNECT", MODEM_RESULT_CONNECT, true},
    {"VCON", MODEM_RESULT_CONNECT, false},
    {"NO DIAL TONE", MODEM_RESULT_NO_DIALTONE, false},
    {"NO DIALTONE", MODEM_RESULT_NO_DIALTONE, false},
    {"BUSY", MODEM_RESULT_BUSY, false},
    {"NO ANSWER", MODEM_RESULT_NO_ANSWER, false},
    {"+FCO", MODEM_RESULT_CONNECT, true},
    {"CED", MODEM_RESULT_CED, false},
};

// Factory settings, carrier detect following the carrier, hang-up when DTR drops, result codes on,
// echo off. modem_disconnect needs the DTR setting, since it hangs up by no other means, and the
// reader needs the result codes.
const char default_initstring[] = "AT&F&C1&D2Q0E0";

// A result read within secs seconds (tenths allowed through tenths).
int read_result(FaxData *FD, int tenths)
{
    deadline_t deadline;
    // The deadline is in tenths of a second: 30 waits three seconds.
    deadline_init(tenths, &deadline);
    return mread_message(FD, &deadline);
}

int send_command(FaxData *FD, const char *command)
{
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -1;
    int rc = send_line(fb, command);
    fd_fb_release(fb);
    return rc;
}

// The byte after a CR that ends a result: taken when it is the LF of CR LF, else left for
// the next reader. A modem that ends its lines with LF alone, or CR alone, loses nothing.
void drop_lf_after_cr(ZOVSocket *fb)
{
    deadline_t deadline;
    // A tenth of a second is enough for an LF that follows its CR, and a modem that sends CR alone
    // delays each result by no more than that.
    deadline_init(1, &deadline);
    char c = 0;
    if (xbreadt(fb, &c, -1, &deadline) != 1)
        return;
    if (c == '\n')
        return;
    // Back in front of the unread bytes: this thread is the handle's reader.
    if (fb->rinx > 0) {
        // The read index has moved on, so there is a free place before it and stepping back is
        // enough.
        fb->rbuf[--fb->rinx] = (unsigned char)c;
    } else if (fb->n < ZOVSOCKET_BUFSIZE) {
        // With the index at 0 the buffered bytes move up by one to make room in front; source and
        // target overlap, hence memmove.
        memmove(fb->rbuf + 1, fb->rbuf, (size_t)fb->n);
        fb->rbuf[0] = (unsigned char)c;
        fb->n++;
    }
}

// The line cannot give another result: closed by the peer, aborted or without descriptor.
bool line_gone(FaxData *FD)
{
    // The descriptor and the flags are read under the lock that modem_disconnect holds when it
    // sets FD_FLAG_ABORTED.
    mutex_lock(FD->lock);
    bool gone = FD->fd < 0 || (FD->flags & (FD_FLAG_ABORTED | FD_FLAG_PEER_GONE)) != 0;
    mutex_unlock(FD->lock);
    return gone;
}

bool told_to_end(connectorchild_t *cc)
{
    return connector_shouldterminate(cc) ||
           (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED);
}

} // namespace

void msg_parse(FaxData *FD)
{
    const char *buf = vbuf_notnull(&FD->msgtxt);
    int len = (int)vbuf_length(&FD->msgtxt);
    if (len == 1)
        xlog(XLOG_DEBUG, "msg_parse: <%s> len=%d *buf=%d\n", buf, len, (unsigned char)buf[0]);
    else
        xlog(XLOG_DEBUG, "msg_parse: <%s> len=%d\n", buf, len);
    // Set first, so that a text matching nothing is left as an unknown result.
    FD->message = MODEM_RESULT_NONE;
    // A single byte can only be flow control here; any other one stays unknown without a look at
    // the table.
    if (len == 1) {
        if (buf[0] == XON)
            FD->message = MODEM_RESULT_XON;
        else if (buf[0] == XOFF)
            FD->message = MODEM_RESULT_XOFF;
        return;
    }
    for (const result_name_t &r : result_names) {
        size_t n = strlen(r.text);
        if (r.prefix ? strncmp(buf, r.text, n) == 0 : strcmp(buf, r.text) == 0) {
            FD->message = r.code;
            return;
        }
    }
}

// The first byte that is not CR or LF selects the state, and the state decides how the result
// ends. For CR LF "OK" CR LF the leading pair is skipped, O starts a verbose line, K is added, the
// second CR ends it, its LF is dropped and msg_parse leaves 0 in FD->message. A return of 0 means
// that something was read, not that it was a known result, so callers must look at FD->message as
// well.
int mread_message(FaxData *FD, const deadline_t *deadline)
{
    static const char fn[] = "mread_message";
    if (FD == nullptr)
        return -1;
    // The previous result is cleared before anything can fail, so that a caller does not take an
    // old code or text for a new one.
    FD->message = MODEM_RESULT_NONE;
    FD->msgtxt.len = 0;
    if (FD->msgtxt.ptr != nullptr)
        FD->msgtxt.ptr[0] = 0;
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -1;
    // Gives the reference back on every return below.
    ZOV_CLEANUP(fd_release_ptr, &fb);
    int state = FIRST_TIME;
    for (;;) {
        char c = 0;
        if (xbreadt(fb, &c, -1, deadline) != 1) {
            xlog(XLOG_DEBUG, "%s: read timeout\n", fn);
            return -1;
        }
        switch (state) {
        case FIRST_TIME:
            if (c == '\r' || c == '\n')
                break;
            // XON is reported at once, as no line end follows it. An XOFF has no such shortcut: it
            // starts a verbose line and is recognised by msg_parse when that line ends.
            if (c == XON) {
                FD->message = MODEM_RESULT_XON;
                xlog(XLOG_DEBUG, "Got XON\n");
                return 0;
            }
            if (c == DLE) {
                state = DTMF;
            } else if (c >= '0' && c <= '9') {
                // Numeric codes equal the MODEM_RESULT values, so "7" is BUSY without a table. The
                // rest is read up to the line end, which keeps it out of the next result.
                FD->message = c - '0';
                state = NUMERIC;
            } else {
                vbuf_appendbyte(&FD->msgtxt, c);
                state = VERBOSE;
            }
            break;
        case VERBOSE:
            // Any byte outside printable ASCII ends the line, not just CR or LF, so line noise
            // after a result cannot become part of its text.
            if (c != '\r' && c != '\n' && (unsigned char)c >= 0x20 && (unsigned char)c < 0x7F) {
                if (vbuf_length(&FD->msgtxt) >= MODEM_MAXLINE) {
                    // Not a result the modem would send: end it as unknown.
                    xlog(XLOG_DEBUG, "%s: line longer than %d\n", fn, MODEM_MAXLINE);
                    FD->message = MODEM_RESULT_NONE;
                    return 0;
                }
                vbuf_appendbyte(&FD->msgtxt, c);
                break;
            }
            // mread_message would skip a left-over LF by itself, but another reader of the line,
            // such as mwait_for_message, would see it as data.
            if (c == '\r')
                drop_lf_after_cr(fb);
            msg_parse(FD);
            return 0;
        case NUMERIC:
            if (c != '\r' && c != '\n')
                break;
            if (c == '\r')
                drop_lf_after_cr(fb);
            xlog(XLOG_DEBUG, "%s: Numeric message=%d\n", fn, FD->message);
            return 0;
        default: // DTMF: shielded codes are not supported
            xlog(XLOG_DEBUG, "%s: This should never happen!\n", fn);
            return -1;
        }
    }
}

int mwait_for_message(FaxData *FD, const char *text, const deadline_t *deadline)
{
    // An empty text counts as seen: nothing is read and the line need not be open.
    if (text == nullptr || *text == '\0')
        return 0;
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -1;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    size_t want = strlen(text);
    // Only the last want bytes can complete the text.
    std::string tail;
    for (;;) {
        char c = 0;
        if (xbreadt(fb, &c, -1, deadline) != 1)
            return -1;
        // A sliding window finds a match that starts inside a failed one: waiting for "AAB" in
        // "AAAB", the tail goes from "AAA" to "AAB" and matches. Bytes after the text stay unread
        // for the next reader.
        tail.push_back(c);
        if (tail.size() > want)
            tail.erase(0, tail.size() - want);
        if (tail == text) {
            xlog(XLOG_DEBUG, "%s: Got `%s'\n", __func__, text);
            return 0;
        }
    }
}

int modem_open(connectorchild_t *cc)
{
    static const char fn[] = "modem_open";
    FaxData *FD = cc->FD;
    const char *line = FD->line != nullptr ? FD->line : "";
    CCLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", fn, cc_name(cc), line);
    if (is_locked(line) != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s device %s already locked\n", fn, cc_name(cc), line);
        return -1;
    }
    if (create_lock(line) != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s could not lock %s\n", fn, cc_name(cc), line);
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the line from becoming
    // the process's controlling terminal, and O_CLOEXEC keeps it out of programs started later.
    int fd = open(line, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s can't open %s errno=%d\n", fn, cc_name(cc), line, errno);
        // The lock was taken above and would otherwise keep the device blocked for the next
        // attempt.
        remove_lock(line);
        return -1;
    }
    if (FD->fd < 0)
        fd_fb_create(FD, fd);
    else
        close(fd); // the handle keeps the line it already has open
    connector_t *connector = cc->connector;
    FD->baud = connector->modem_bps > 0 ? connector->modem_bps : 9600;
    FD->databits = 8;
    FD->parity = 'N';
    set_termio(FD->fd, FD);
    set_flow(FD->fd, 3);
    send_command(FD, "AT");
    // A modem with echo still on returns "AT" first, which reads as an unknown result; the second
    // read then takes the OK behind it.
    if (read_result(FD, 30) != 0 || FD->message != MODEM_RESULT_OK)
        read_result(FD, 10);
    const char *init = connector->initstring != nullptr ? connector->initstring : default_initstring;
    send_command(FD, init);
    read_result(FD, 30);
    // Only ERROR fails. A time-out leaves MODEM_RESULT_NONE, gets one more second below and still
    // counts as opened.
    if (FD->message == MODEM_RESULT_ERROR) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Modem init failed\n", fn, cc_name(cc));
        return -1;
    }
    if (FD->message != MODEM_RESULT_OK)
        read_result(FD, 10);
    return 0;
}

// On a failure after modem_open the line stays open and locked; modem_disconnect is what gives
// both up.
int modem_connect(connectorchild_t *cc, const char *number)
{
    static const char fn[] = "modem_connect";
    CCLOG(cc, XLOG_DEBUG, "%s: enter\n", fn);
    FaxData *FD = cc->FD;
    FD->message = MODEM_RESULT_NONE;
    // Without a number "ATDT" alone would redial whatever the modem last dialled.
    if (number == nullptr || *number == '\0') {
        CCLOG(cc, XLOG_ERROR, "%s: %s no number to dial\n", fn, cc_name(cc));
        errno = EDESTADDRREQ;
        return -1;
    }
    if (modem_open(cc) != 0) {
        errno = ENODEV;
        return -1;
    }
    char command[256];
    snprintf(command, sizeof command, "ATDT%s", number);
    send_command(FD, command);
    FD->message = 0;
    deadline_t deadline;
    deadline_init(600, &deadline);
    for (;;) {
        if (told_to_end(cc)) {
            FD->message = MODEM_RESULT_NONE;
            break;
        }
        // A second at a time, so that an instance told to end is not held for the minute.
        deadline_t step;
        deadline_init(10, &step);
        if (deadline_remains(&deadline, nullptr) < 0) {
            FD->message = MODEM_RESULT_NONE;
            break;
        }
        if (mread_message(FD, &step) != 0) {
            // A failed read is normally just the one-second step running out. On a dead line it
            // fails at once, and without this test the loop would spin until the minute is over.
            if (line_gone(FD))
                break;
            continue;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: message=%d\n", fn, FD->message);
        int m = FD->message;
        // Other results, such as the echoed dial command, are read past and the wait goes on.
        if (m == MODEM_RESULT_CONNECT || m == MODEM_RESULT_BUSY || m == MODEM_RESULT_NO_CARRIER ||
            m == MODEM_RESULT_NO_ANSWER)
            break;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: return %d\n", fn, FD->message);
    if (FD->message == MODEM_RESULT_CONNECT)
        return 0;
    // Only BUSY has an error of its own; no carrier, no answer, a time-out and an order to end all
    // become ECONNREFUSED.
    errno = FD->message == MODEM_RESULT_BUSY ? EBUSY : ECONNREFUSED;
    return -1;
}

// Sends no command, so the modem has to pick up by itself, and expects a line that modem_open has
// already prepared.
int modem_answer(connectorchild_t *cc)
{
    static const char fn[] = "modem_answer";
    CCLOG(cc, XLOG_DEBUG, "%s:\n", fn);
    FaxData *FD = cc->FD;
    FD->message = MODEM_RESULT_NONE;
    deadline_t deadline;
    deadline_init(300, &deadline);
    for (;;) {
        if (told_to_end(cc) || deadline_remains(&deadline, nullptr) < 0) {
            FD->message = MODEM_RESULT_NONE;
            break;
        }
        deadline_t step;
        deadline_init(10, &step);
        if (mread_message(FD, &step) != 0) {
            if (line_gone(FD))
                break;
            continue;
        }
        // The first result other than RING decides, even an unknown one, so nothing may be left
        // over from an earlier call.
        if (FD->message != MODEM_RESULT_RING)
            break;
    }
    if (FD->message == MODEM_RESULT_CONNECT) {
        CCLOG(cc, XLOG_DEBUG, "%s: Got CONNECT\n", fn);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: Failed %d\n", fn, FD->message);
    return -1;
}

int modem_disconnect(connectorchild_t *cc, int keepopen)
{
    CCLOG(cc, XLOG_DEBUG, "modem_disconnect: keepopen %d\n", keepopen);
    FaxData *FD = cc != nullptr ? cc->FD : nullptr;
    if (FD == nullptr)
        return 0;
    ZOVSocket *fb = fd_fb_get_for_close(FD);
    if (fb == nullptr)
        return 0;
    if (fb->fd < 0) {
        fd_fb_release(fb);
        return 0;
    }
    toggle_dtr(fb->fd);
    if (keepopen) {
        fd_fb_release(fb);
        // Takes the result that the hang-up may cause, such as NO CARRIER, which modem_answer
        // would otherwise read as the outcome of the next call.
        read_result(FD, 20);
        return 0;
    }
    // The session's close (connector_disconnect) aborts the handle and drops the owner's
    // reference itself; otherwise this is the line's end and that reference goes here.
    mutex_lock(FD->lock);
    // The flag tells who drops the owner's reference. If it is clear, this call sets it and
    // releases twice, for the owner and for itself; if it is set, the session's close has that
    // task and one release remains. Test and set share one hold of the lock, so the reference
    // cannot be dropped twice.
    bool owner_left = (FD->flags & FD_FLAG_ABORTED) == 0;
    FD->flags |= FD_FLAG_ABORTED;
    mutex_unlock(FD->lock);
    if (owner_left)
        fd_fb_release(fb);
    fd_fb_release(fb);
    // The lock file goes last, so that no other process finds the line free while this call still
    // holds its reference.
    if (FD->line != nullptr)
        remove_lock(FD->line);
    return 0;
}
