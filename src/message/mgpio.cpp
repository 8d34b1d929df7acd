// The MGP line codec and its client helpers.
#include "message/mgpio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "runtime/tcp.h"
#include "runtime/vbufappend.h"

namespace {

constexpr int OP_LOGON = 1;
constexpr int OP_LOGOFF = 3;

// Decimal, zero-padded to three digits; larger numbers keep all their digits.
void append_number3(vbuf_t *buf, int n) { vbuf_appendint0(buf, n, 3); }

bool breaks_framing(const unsigned char *p, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        unsigned char c = p[i];
        if (c == '\n' || c == '\r' || c == 0 || c == MGP_ETX)
            return true;
    }
    return false;
}

// The operation number of a header of three decimal digits and LF; -1 for any other.
int header_opnumber(const unsigned char *hdr)
{
    int op = 0;
    for (int i = 0; i < 3; i++) {
        if (hdr[i] < '0' || hdr[i] > '9')
            return -1;
        op = op * 10 + (hdr[i] - '0');
    }
    return hdr[3] == '\n' ? op : -1;
}

struct mgp_bounds_t {
    int maxline;     // bytes of one option line
    int maxoptions;  // option lines of one operation
    long maxtotal;   // bytes of all option lines, LFs included
};

mgp_bounds_t bounds_of(int logged_on)
{
    if (logged_on)
        return {MGP_MAXLINE, MGP_MAXOPTIONS, MGP_MAXOPERATION};
    return {MGP_MAXLINE_LOGON, MGP_MAXOPTIONS_LOGON,
            (long)(MGP_MAXLINE_LOGON + 1) * MGP_MAXOPTIONS_LOGON};
}

// Reads the rest of a line into line (emptied first) as vbuf_readline does, but stops
// once it holds more than max bytes: the length (above max for a line that is too
// long), or a read's negative result.
int read_line_bounded(vbuf_t *line, ZOVSocket *fb, const deadline_t *deadline, int max)
{
    vbuf_init(line);
    char piece[1025];
    for (;;) {
        const int want = std::min(1024, max + 1 - vbuf_length(line));
        const int rc = nread_linet(fb, piece, want, deadline);
        if (rc < 0)
            return rc;
        vbuf_append2(line, piece, rc);
        // A piece that fills what was asked for may be followed by more of the line.
        if (rc < want || vbuf_length(line) > max)
            return vbuf_length(line);
    }
}

// Answers an operation the reader gives up on; the connection cannot go on, since the
// rest of the operation is still unread.
int refuse(ZOVSocket *fb, int op)
{
    mgp_oh_t oh;
    mgp_oh_init(&oh, 0);
    mgp_option_addint(&oh, MGP_KEY_RETCODE, MGP_RETCODE_MALFORMED);
    mgp_send_operation(fb, op + 100, &oh);
    mgp_oh_destroy(&oh);
    return ZOV_READ_GONE;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether an option line carries a password (LOGON, a new password): its value never
// reaches a log.
bool holds_password(const char *line, int len)
{
    int i = 0;
    while (i < len && is_space((unsigned char)line[i]))
        i++;
    int key = 0;
    for (; i < len && line[i] >= '0' && line[i] <= '9' && key < 1000; i++)
        key = key * 10 + (line[i] - '0');
    return key == MGP_KEY_PASSWORD || key == MGP_KEY_NEWPASSWORD;
}

// One option line: the key is the decimal number at its start (white space and
// a sign before it allowed), the value all after the first ":". A line without
// ":" adds nothing. -1 when the line has no key, a negative one or one beyond
// the int range.
int parse_line(const char *fn, const char *line, int len, mgp_oh_t *options)
{
    const unsigned char *p = (const unsigned char *)line;
    int i = 0;
    while (i < len && is_space(p[i]))
        i++;
    bool negative = false;
    if (i < len && (p[i] == '+' || p[i] == '-'))
        negative = p[i++] == '-';
    int digits = 0;
    long long key = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++, digits++) {
        key = key * 10 + (p[i] - '0');
        if (key > INT_MAX)
            break;
    }
    if (digits == 0 || key > INT_MAX || (negative && key != 0)) {
        xlog(XLOG_WARNING, "%s: read unparsable data: %.*s\n", fn, len, line);
        return -1;
    }
    const char *colon = (const char *)memchr(line, ':', (size_t)len);
    if (colon == nullptr)
        return 0;
    int vlen = len - (int)(colon + 1 - line);
    // With its length: a value read from memory may hold NUL bytes.
    mgp_option_add2(options, (int)key, colon + 1, vlen);
    return 0;
}

}  // namespace

int mgp_encode(int op, const mgp_oh_t *options, vbuf_t *buf)
{
    static const char fn[] = "mgp_encode";
    if (buf == nullptr || op < 0)
        return -1;
    const uint32_t start = buf->len;
    vbuf_appendbyte(buf, MGP_STX);
    append_number3(buf, op);
    vbuf_appendbyte(buf, '\n');
    int n = options != nullptr ? pbuf_size(&options->options) : 0;
    for (int i = 0; i < n; i++) {
        const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&options->options, i);
        if (o == nullptr || mgp_option_isdeleted(o) || o->key <= 0)
            continue;
        append_number3(buf, o->key);
        vbuf_appendbyte(buf, ':');
        const uint32_t vstart = buf->len;
        if (o->key == MGP_KEY_UDH || o->key == MGP_KEY_MESSAGE ||
            o->key == MGP_KEY_ORIGINAL_UDH) {
            mgp_option_print(o, buf, MGP_FLAG_HEX);
        } else {
            mgp_option_print(o, buf, o->key == MGP_KEY_CUSTOM_OPTION ? MGP_FLAG_CUSTOM_OPTION : 0);
            // Written as it is, such a byte would end the line or the operation early
            // and the rest of the value would be read as options of its own.
            if (breaks_framing(buf->ptr + vstart, buf->len - vstart)) {
                xlog(XLOG_WARNING,
                     "%s: option %d of operation %d holds a line break, NUL or ETX and "
                     "cannot be sent\n",
                     fn, o->key, op);
                vbuf_truncateat(buf, buf->ptr + start);
                return -1;
            }
        }
        vbuf_appendbyte(buf, '\n');
    }
    vbuf_appendbyte(buf, MGP_ETX);
    return 0;
}

int mgp_send_operation(ZOVSocket *fb, int op, const mgp_oh_t *options)
{
    static const char fn[] = "mgp_send_operation";
    unsigned char stackbuf[4096];
    vbuf_t buf;
    vbuf_initbuf(&buf, stackbuf, sizeof(stackbuf));
    if (fb == nullptr) {
        vbuf_freeptr(&buf);
        return -1;
    }
    if (mgp_encode(op, options, &buf) != 0) {
        vbuf_freeptr(&buf);
        return MGP_SEND_UNENCODABLE;
    }
    const int len = vbuf_length(&buf);
    const int rc = xbwrite_vbuf(fb, &buf);
    vbuf_freeptr(&buf);
    if (rc != len) {
        xlog(XLOG_DEBUG2, "%s: xbwrite returned %d but expected %d\n", fn, rc, len);
        return -1;
    }
    return 0;
}

int mgp_read_operation(ZOVSocket *fb, mgp_oh_t *options, int logged_on)
{
    deadline_t deadline;
    deadline_init(MGP_READ_TIMEOUT, &deadline);
    return mgp_read_operation_with_deadline(fb, options, &deadline, logged_on);
}

int mgp_read_operation_with_deadline(ZOVSocket *fb, mgp_oh_t *options, const deadline_t *deadline,
                                     int logged_on)
{
    static const char fn[] = "mgp_read_operation_with_deadline";
    if (fb == nullptr)
        return ZOV_READ_GONE;
    xlog(XLOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", fn, (void *)fb, fb->fd);
    unsigned char c = 0;
    int rc = xbreadt(fb, &c, 1, deadline);
    if (rc < 0) {
        xlog(XLOG_DEBUG, "%s: xbreadt returned %d, returning that\n", fn, rc);
        return rc;
    }
    if (rc == 0)
        return ZOV_READ_TIMEOUT;
    if (c != MGP_STX) {
        xlog(XLOG_DEBUG, "%s: first byte is 0x%02x, expected 0x%02x\n", fn, c, MGP_STX);
        return ZOV_READ_GONE;
    }
    // Three digits and LF. Digits that did not all arrive are no operation number.
    unsigned char hdr[4];
    rc = xbreadt(fb, hdr, -4, deadline);
    if (rc != 4) {
        xlog(XLOG_DEBUG, "%s: operation header incomplete, xbreadt returned %d\n", fn, rc);
        return ZOV_READ_TIMEOUT;
    }
    // A CR before the LF is dropped, as on every line.
    if (hdr[3] == '\r' && xbreadt(fb, &hdr[3], -1, deadline) != 1) {
        xlog(XLOG_DEBUG, "%s: operation header incomplete\n", fn);
        return ZOV_READ_TIMEOUT;
    }
    const int op = header_opnumber(hdr);
    if (op < 0) {
        xlog(XLOG_WARNING, "%s: malformed operation header %02x %02x %02x %02x\n", fn, hdr[0],
             hdr[1], hdr[2], hdr[3]);
        return refuse(fb, 0);
    }
    xlog(XLOG_DEBUG, "%s: got operation %d (%s)\n", fn, op, mgp_opname(op));

    const mgp_bounds_t bounds = bounds_of(logged_on);
    vbuf_t line;
    vbuf_init0(&line);
    int result = op;
    long total = 0;
    for (int nlines = 0;; nlines++) {
        if (xbreadt(fb, &c, 1, deadline) != 1) {
            result = ZOV_READ_TIMEOUT;
            break;
        }
        if (c == MGP_ETX)
            break;
        if (nlines == bounds.maxoptions) {
            xlog(XLOG_WARNING, "%s: operation %d has more than %d options\n", fn, op,
                 bounds.maxoptions);
            result = refuse(fb, op);
            break;
        }
        // The first byte counts towards the line.
        rc = read_line_bounded(&line, fb, deadline, bounds.maxline - 1);
        if (rc < 0) {
            result = ZOV_READ_TIMEOUT;
            break;
        }
        if (rc >= bounds.maxline) {
            xlog(XLOG_WARNING, "%s: operation %d has an option line longer than %d bytes\n", fn,
                 op, bounds.maxline);
            result = refuse(fb, op);
            break;
        }
        total += rc + 2; // the first byte and the LF
        if (total > bounds.maxtotal) {
            xlog(XLOG_WARNING, "%s: operation %d has more than %ld bytes of options\n", fn, op,
                 bounds.maxtotal);
            result = refuse(fb, op);
            break;
        }
        vbuf_insert2(&line, &c, 1);
        if (holds_password((const char *)line.ptr, vbuf_length(&line)))
            xlog(XLOG_DEBUG2, "%s: read a password line\n", fn);
        else
            xlog(XLOG_DEBUG2, "%s: read `%s'\n", fn, vbuf_notnull(&line));
        if (parse_line(fn, (const char *)line.ptr, vbuf_length(&line), options) != 0) {
            result = ZOV_READ_GONE;
            break;
        }
    }
    vbuf_freeptr(&line);
    return result;
}

int mgp_process_chunk(const vbuf_t *chunk, mgp_oh_t *options, int logged_on)
{
    static const char fn[] = "mgp_process_chunk";
    const int len = vbuf_length(chunk);
    const int op = len < 4 ? -1 : header_opnumber(chunk->ptr);
    if (op < 0) {
        xlog(XLOG_WARNING, "%s: operation of %d bytes has no header\n", fn, len);
        return -2;
    }
    const unsigned char *p = chunk->ptr;
    const mgp_bounds_t bounds = bounds_of(logged_on);
    if (len - 4 > bounds.maxtotal) {
        xlog(XLOG_WARNING, "%s: operation %d has more than %ld bytes of options\n", fn, op,
             bounds.maxtotal);
        return -2;
    }
    int linestart = 4;
    int nlines = 0;
    for (int i = 4; i < len && p[i] != MGP_ETX; i++) {
        if (p[i] != '\n') {
            if (i - linestart + 1 > bounds.maxline) {
                xlog(XLOG_WARNING, "%s: operation %d has an option line longer than %d bytes\n",
                     fn, op, bounds.maxline);
                return -2;
            }
            continue;
        }
        if (nlines++ == bounds.maxoptions) {
            xlog(XLOG_WARNING, "%s: operation %d has more than %d options\n", fn, op,
                 bounds.maxoptions);
            return -2;
        }
        if (parse_line(fn, (const char *)p + linestart, i - linestart, options) != 0)
            return -2;
        linestart = i + 1;
    }
    return op;
}

FaxData *mgp_connect(const char *host, int port)
{
    vbuf_t portbuf;
    vbuf_init0(&portbuf);
    vbuf_appendint(&portbuf, port);
    int fd = tcp_make_connection(host, &portbuf);
    vbuf_freeptr(&portbuf);
    if (fd < 0)
        return nullptr;
    FaxData *handle = fd_create();
    fd_fb_create(handle, fd);
    return handle;
}

void mgp_close(FaxData *handle)
{
    if (handle == nullptr)
        return;
    // The owner's reference; the handle is freed now, so a reference still held
    // elsewhere must not keep the descriptor open.
    ZOVSocket *fb = static_cast<ZOVSocket *>(handle);
    fd_fb_release(fb);
    xbclose(fb);
    fd_free(handle);
}

int mgp_logon(ZOVSocket *fb, const char *username, const char *password)
{
    mgp_oh_t oh;
    mgp_oh_init(&oh, 0);
    mgp_option_add(&oh, MGP_KEY_USERNAME, username != nullptr ? username : "");
    mgp_option_add(&oh, MGP_KEY_PASSWORD, password != nullptr ? password : "");
    int rc = mgp_send_operation(fb, OP_LOGON, &oh);
    mgp_oh_destroy(&oh);
    return rc;
}

int mgp_logoff(ZOVSocket *fb) { return mgp_send_operation(fb, OP_LOGOFF, nullptr); }

int mgp_read_response(ZOVSocket *fb)
{
    mgp_oh_t oh;
    mgp_oh_init(&oh, 0);
    int rc = mgp_read_operation(fb, &oh, 1);
    int retcode = -1;
    if (rc >= 0 && mgp_option_get0(&oh, MGP_KEY_RETCODE) != nullptr)
        retcode = mgp_oh_getint(&oh, MGP_KEY_RETCODE, -1);
    mgp_oh_destroy(&oh);
    return retcode;
}
