// The MGP line codec: one operation on the wire is STX, the operation number in
// three (or more) digits and LF, one line per option (key in three digits, ":",
// value, LF), then ETX. UDH, MESSAGE and ORIGINAL_UDH travel as upper-case
// hexadecimal, custom options as name "=" URL-encoded value, everything else as
// its text. The reader keeps values as received (hexadecimal stays
// hexadecimal). Also here: the client helpers that connect, log on and off, and
// read a response.
//
// The codec holds no state; one thread reads or writes a connection at a time.
#pragma once
#include "message/mgp.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"

#define MGP_STX 0x02
#define MGP_ETX 0x03
// Time allowed for one operation, in tenths of a second.
#define MGP_READ_TIMEOUT 300

// Appends the wire form of op with the live options of key above 0 (options may
// be NULL). 0, or -1 with nothing appended for a negative op or a value that
// cannot be carried on a line (LF, CR, NUL or ETX in a plain value or a custom
// option's name).
int mgp_encode(int op, const mgp_oh_t *options, vbuf_t *buf);
// Encodes and writes the whole operation; 0, MGP_SEND_UNENCODABLE when mgp_encode
// refused it (nothing written), or -1 when it could not be written.
#define MGP_SEND_UNENCODABLE (-3)
int mgp_send_operation(ZOVSocket *fb, int op, const mgp_oh_t *options);

// Bounds on one operation read from a peer. Before LOGON the peer is nobody yet and gets
// little room; after it a line must hold a long message or MMS body in hexadecimal and an
// operation may list many ids. A line's bytes are counted without its LF (and, on a
// stream, without CRs).
#define MGP_MAXLINE_LOGON 1024
#define MGP_MAXOPTIONS_LOGON 16
#define MGP_MAXLINE (4 * 1024 * 1024)
#define MGP_MAXOPTIONS 4096
// Bytes of all option lines of one operation after LOGON: one line at its bound and room
// for the others. The two bounds above alone would let one operation hold gigabytes.
#define MGP_MAXOPERATION (MGP_MAXLINE + 1024 * 1024)
// RETCODE of the answer to an operation the reader refuses (invalid message).
#define MGP_RETCODE_MALFORMED 11

// Reads one operation, appending its options; logged_on selects the bounds (0: before
// LOGON). Results: the operation number (0 or more); ZOV_READ_TIMEOUT (-1) on time-out,
// end of data or a failed read after the first byte; ZOV_READ_GONE (-2) when the
// connection was closed before the first byte, the first byte is not STX or an option
// line is unparsable. A header other than three digits and LF (CR LF will do), an option
// line longer than the bound or more option lines than the bound are answered on fb with
// the response operation (100 + the operation number; 100 for a bad header) carrying
// RETCODE MGP_RETCODE_MALFORMED, and give ZOV_READ_GONE: the rest of the operation is
// left unread, so the caller must close the connection. What was parsed before a
// failure stays in options.
int mgp_read_operation(ZOVSocket *fb, mgp_oh_t *options, int logged_on);
int mgp_read_operation_with_deadline(ZOVSocket *fb, mgp_oh_t *options, const deadline_t *deadline,
                                     int logged_on);
// Parses one operation held in memory: the bytes after STX (three digits, LF, option
// lines, ETX) within the bounds that logged_on selects. The operation number, or -2 when
// the header is not three digits and LF, a line is unparsable or a bound is passed
// (options before that line are kept; the caller answers the peer).
int mgp_process_chunk(const vbuf_t *chunk, mgp_oh_t *options, int logged_on);

// Client side. mgp_connect returns a handle holding the connection (NULL on
// failure); take the socket view with fd_fb_get and release it before
// mgp_close.
FaxData *mgp_connect(const char *host, int port);
void mgp_close(FaxData *handle);
// LOGON with USERNAME and PASSWORD (NULL sent as empty); the result of
// mgp_send_operation.
int mgp_logon(ZOVSocket *fb, const char *username, const char *password);
int mgp_logoff(ZOVSocket *fb);
// RETCODE of the next operation, whatever it is (read with the bounds after LOGON); -1
// when it has none or the read fails.
int mgp_read_response(ZOVSocket *fb);
