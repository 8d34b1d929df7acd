// MIME: Internet messages read from memory into a tree of parts, and part trees written
// back as MIME entities.
//
// The reader (mime_parse) turns one message (header block, empty line, body) into a
// mimemail_t: the top-level header lines, a tree of decoded parts, a few header values
// lifted into fields and options, and one text body converted into the character code the
// caller asks for. Its input comes from peers on the internet: every position is checked
// against the end of the text, and containers nest at most MIME_MAXDEPTH deep (a deeper
// message is unreadable).
//
// The writer (mime_encodepart) turns a part tree into a header text and a body text;
// mms_encodemime writes the content of an MMS record as one MIME entity.
//
// No state is shared between calls apart from the reader's debug switch.
#pragma once
#include "message/mgp.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct mms_t;

// ---- Records ----------------------------------------------------------------------------

// The caller's flag word (mimemail_t.mimeflags).
#define MIME_FLAG_SUBJECT 0x01 // the caller uses the subject; recorded only
#define MIME_FLAG_RAWBODY 0x04 // only the top-level header block is read; body is the rest
#define MIME_FLAG_SENDER 0x08  // the caller uses the sender; recorded only
// The character code of the body: exactly one of these.
#define MIME_TARGET_MASK 0xF0
#define MIME_TARGET_GSM 0x10
#define MIME_TARGET_LATIN1 0x20
#define MIME_TARGET_UCS2 0x40
#define MIME_TARGET_NONE 0x80

// Deepest nesting of containers the reader accepts.
#define MIME_MAXDEPTH 32

// Header labels the reader splits into fields; the index into mimelabels.
enum mime_header_t {
    HEADER_MIMEVERSION = 0,
    HEADER_CONTENTTYPE = 1,
    HEADER_CONTENTTRANSFERENCODING = 2,
    HEADER_XPRIORITY = 3,
    HEADER_FROM = 4,
    HEADER_TO = 5,
    HEADER_SUBJECT = 6,
    HEADER_DISPOSITION = 7,
    HEADER_CONTENTID = 8,
    HEADER_MESSAGEID = 9,
    HEADER_REFERENCES = 10,
};
#define MIME_NHEADERS 11
// Lower-case label texts, indexed by mime_header_t.
extern const char *const mimelabels[MIME_NHEADERS];

// One part. Every string is an owned copy and may be NULL. A part with a child list
// (parts not NULL) is a container, any other a leaf.
struct mimepart_t {
    // 0; CHARCODE_UTF8 when declared "utf-8"; for text/plain the code the conversion gave;
    // CHARCODE_8BIT for application/octet-stream
    int charset;
    char *content_type;  // main value of Content-Type; "text/plain" for a leaf without one
    char *id;            // main value of Content-ID as written, angle brackets kept
    char *name;          // Content-Type "name", else Content-Disposition "filename"
    char *related_type;  // Content-Type "type" (containers)
    char *related_start; // Content-Type "start" (containers)
    vbuf_t *body;        // decoded content (leaves)
    pbuf_t *parts;       // children (containers), freed with mimemail_freepart
    pbuf_t *headers;     // the part's own lines, rfc822_headerfield_t*; none for the top part
    char *charsetname;   // a leaf's charset parameter as declared; NULL when none. Writers
                         // label the part's bytes with it, so that they are read as sent
};

// One parsed message.
struct mimemail_t {
    int charset;      // code of body, chosen once for the whole text; 0 when it has none
    char *from;       // main value of the top-level From, owned
    char *to;         // main value of the top-level To, owned
    vbuf_t subject;   // main value of the top-level Subject, encoded words decoded
    int mimeflags;    // MIME_FLAG_* and one MIME_TARGET_*
    int maxsize;      // upper bound of body in bytes; 0 or less: none
    int priority;     // 1 when the top-level X-Priority asks for high priority
    mgp_oh_t oh;      // X-ZOV-Option- headers of every block; MESSAGEID, REFERENCES
    const char *boundary; // the caller's text, carried through unused; not owned
    vbuf_t *body;     // the text converted for the target code (see text), or an octet
                      // stream that is the whole message; owned
    vbuf_t text;      // the message text in UTF-8: the inline text/plain parts in document
                      // order (one alternative of a multipart/alternative, the root of a
                      // multipart/related), each read in its own charset
    int textparts;    // text parts found (an empty one counts); 0: the mail has no text
    int gsmtext;      // 1 when every text part was declared GSM 7-bit (kept in that code)
    pbuf_t *parts;    // the top-level part (at most one after a parse), owned
    pbuf_t *headers;  // top-level header lines, rfc822_headerfield_t*, owned
    pbuf_t headerstack;   // parse-time stack of open header blocks, not owning
    pbuf_t boundarystack; // parse-time stack of open delimiters, not owning
};

// ---- Reader -----------------------------------------------------------------------------

// A new empty mail (the caller's, freed with mimemail_free).
mimemail_t *mimemail_create(void);
// Parses msglen bytes of msg (reading stops at a NUL) as RFC 2045/2046 and Python's email
// package read it: a delimiter belongs to its own multipart, a header block that runs into
// its body without an empty line ends at the first line that is no header line, parts of a
// multipart/digest are message/rfc822 unless they say otherwise. A new mail that the caller
// frees with mimemail_free, or NULL when containers nest deeper than MIME_MAXDEPTH. A text
// longer than maxsize characters (when positive) is cut there, and the cut logged.
// boundary is stored unused in the mail.
mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary);
// mime_parse on the text of mimebuf: msgtype 6 (e-mail) reads only the header block and
// keeps the rest as the body; otherwise usesubject and usesender set their flags. The body
// is converted for charcode (mime_charcode2flag). New mail or NULL as mime_parse.
mimemail_t *mime_parse2(vbuf_t *mimebuf, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *boundary, int charcode);
// The MIME_TARGET_* flag of a character code: 0 NONE, 3 LATIN1, 4 UCS2, any other GSM.
int mime_charcode2flag(int charcode);
// Appends datalen bytes of text in charset to message, converted for the target code of
// mail (mime_encode_text), and stores that code in *part_charset when given. Without a
// charset the text is UTF-8 when it is valid UTF-8, else Latin-1. CR bytes are dropped.
// "8bit" data passes only to the target NONE (code CHARCODE_8BIT). Always 0.
int mime_append_converted(vbuf_t *message, const mimemail_t *mail, const char *data,
                          int datalen, const char *charset, int *part_charset);
// Appends datalen bytes of text in charset (NULL: none) to out as UTF-8, CR bytes dropped:
// UTF-8 when no charset is given and the bytes are UTF-8, else Latin-1; "ucs-2" big-endian
// (an odd last byte is U+FFFD); "ia5"/"gsm-7" unpacked GSM codes (a byte above 0x7F is no
// GSM code: U+FFFD); any other charset through iconv (bytes that are no character there,
// and every non-ASCII byte of an unknown charset, become U+FFFD).
void mime_text_to_utf8(vbuf_t *out, const char *data, int datalen, const char *charset);
// Appends the UTF-8 text utf8 to out in the code of mail's target and returns that code:
// GSM 7-bit, Latin-1 or UCS-2 as the target names (characters the code lacks become a
// space); for MIME_TARGET_NONE GSM 7-bit when every text part was declared GSM, else
// Latin-1 when every character fits, else UCS-2. A byte sequence that is not UTF-8 is
// read as Latin-1.
int mime_encode_text(const mimemail_t *mail, const char *utf8, int len, vbuf_t *out);
// Appends len bytes of a header value to out with its encoded words ("=?charset?q?...?="
// and "?b?") decoded; ISO-8859-1 words become UTF-8, other charsets keep their bytes, and
// white space between words stays. Returns the new length of out.
int mime_decodeheader(vbuf_t *out, const char *text, int len);

// Queries over a part tree, depth first in list order; results are borrowed.
// The first part whose content id (with or without its angle brackets, ignoring case)
// begins name, or whose name equals name ignoring case; NULL when none.
mimepart_t *mime_findpart(const pbuf_t *parts, const char *name);
// The SMIL part: a top-level application/smil leaf, else the last one found in a
// container, else the first leaf named "*.smil" (its content_type then becomes
// "application/smil"); NULL when none.
mimepart_t *mime_findsmil(const pbuf_t *parts);
// Leaves of the tree; a multipart/alternative with children counts as one.
int mime_countnamedleafs(const pbuf_t *parts);

// Release; all accept NULL. The _ptr forms also clear the pointer.
void mimemail_free(mimemail_t *mail);
void mimemail_free_ptr(mimemail_t **mail);
void mimemail_freepart(mimepart_t *part);
// mimemail_freepart as the free function of a part list: a list calls its free function
// through a void * pointer, and a call through a pointer of another type is undefined.
void mimemail_freepart_element(void *part);
void mimepart_free_ptr(mimepart_t **part);

// ---- Writer -----------------------------------------------------------------------------

enum mime_encoding_t {
    ENCODING_NONE = 0,
    ENCODING_QP = 1,
    ENCODING_BASE64 = 2,
    ENCODING_BINARY = 3,
    ENCODING_7BIT = 4,
};

// The writer's state for one document.
struct mimeinfo_t {
    int level;              // container depth: 0 while the outermost part is written
    vbuf_t *headers;        // where header lines go; becomes vbuf after the outermost
                            // container's header; not owned
    vbuf_t *vbuf;           // the body text; not owned
    const vbuf_t *boundary; // base boundary of the document; not owned
    connectorchild_t *cc;   // selects the MM7, PAP and CMGPAP forms; NULL for plain MIME
};

// Writes part and, recursively, its children. The caller sets up info with level 0, its
// header and body buffers, the base boundary and the instance (or NULL). A container at
// depth n is delimited with the base boundary, "." and n. For an outermost container the
// header buffer gets its Content-Type line with its line end and the body buffer the
// delimited children; for an outermost leaf the two texts only make sense joined directly.
// With an MM7 instance a leaf without content id is given one (kept on the part).
void mime_encodepart(mimepart_t *part, mimeinfo_t *info);
// Fills boundary (emptied first) with defaultboundary, or, when that is NULL or empty,
// with "Vesk.", the process id, "_" and a random 64-bit number in decimal.
void mms_set_boundary(vbuf_t *boundary, const char *defaultboundary);
// Appends the content of mms as one MIME entity (header, empty line, body) to out:
// multipart/related with the SMIL part as start when there is one, else multipart/mixed.
// defaultboundary as for mms_set_boundary.
void mms_encodemime(vbuf_t *out, mms_t *mms, const char *defaultboundary);
