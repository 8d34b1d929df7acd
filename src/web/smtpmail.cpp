// Queue entries written as Internet mail: the header lines with the entry's options as
// X-ZOV-Option- headers (read back by the server connector of another gateway), the MIME
// lines, the quoted-printable body, and delivery reports in plain or DSN form.
//
// Every value here comes from someone else's message. None may end a header line early:
// subjects, names and message ids with control characters become encoded words, and an
// option value that would need one is left out (the reading side takes those values as
// they stand).
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "web/rfc822.h"
#include "web/smtp.h"

// Turns one queue entry into a mail by appending to a buffer that the caller owns, with no state
// kept between calls. smtp_buildmail picks the path by message type: a report, a multimedia
// message, a ready-made mail, or plain text that gets headers and a quoted-printable body. The
// body or report is built before the headers, because that step settles the subject and the
// charset the headers announce. From the To line on, each header line starts with its own CRLF and
// leaves its end open, so lines can be added or left out freely until smtp_genheader writes the
// blank line that ends the block.
#define SMTP_DSN_BOUNDARY "abc"

// ---- Header values ------------------------------------------------------------------------

// True for a byte that may not stand in a header value: it could end the line or confuse
// the reader (TAB is folding white space and may stay).
static bool is_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// TAB passes, as does a length of zero or less. Bytes from 0x80 up are not control characters
// here, so UTF-8 and Latin-1 text pass too.
bool smtp_has_ctl(const char *value, int len)
{
    for (int i = 0; i < len; i++)
        if (is_ctl((unsigned char)value[i]))
            return true;
    return false;
}

// Appends the bytes as RFC 2047 Q-encoded words in charset, each at most 75 characters,
// folded onto continuation lines. Bytes are grouped into characters by seq_len so that no
// character is split between two words.
static void append_words(vbuf_t *text, const std::string &bytes, const char *charset, bool utf8)
{
    // The limit of 75 counts the whole word, so the room for encoded text is what "=?charset?Q?"
    // and the closing "?=" leave: 75 - 15 - 2 = 58 for ISO-8859-1 and 75 - 10 - 2 = 63 for UTF-8.
    const std::string head = std::string("=?") + charset + "?Q?";
    const size_t room = 75 - head.size() - 2;
    std::string word;
    bool first = true;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t n = 1;
        if (utf8) {
            unsigned char c = (unsigned char)bytes[i];
            // The lead byte gives the length of the character: 0xE2 starts three bytes, so E2 82
            // AC becomes "=E2=82=AC" and stays in one word. The cut to the bytes left keeps the
            // inner loop inside the string.
            n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            n = std::min(n, bytes.size() - i);
        }
        std::string enc;
        for (size_t k = 0; k < n; k++) {
            // Unsigned matters here: isalnum is undefined for a negative char, and the shift below
            // must give an index from 0 to 15. Zero is ruled out before strchr, which would
            // otherwise match the terminator of its list.
            unsigned char c = (unsigned char)bytes[i + k];
            // The letters, digits and the few signs that RFC 2047 allows everywhere; a
            // blank is "_", everything else "=XX".
            if (isalnum(c) || (c != 0 && strchr("!*+-/", c) != nullptr)) {
                enc += (char)c;
            } else if (c == ' ') {
                enc += '_';
            } else {
                static const char hex[] = "0123456789ABCDEF";
                enc += '=';
                enc += hex[c >> 4];
                enc += hex[c & 15];
            }
        }
        // The word is closed before the character that would overflow it. Thirty bytes of 0xE9 in
        // ISO-8859-1 take 3 signs each: 19 of them make 57, the twentieth would make 60 > 58, so
        // the words hold 19 and 11. A reader drops the folding between two adjacent encoded words,
        // so the text joins up again without a blank.
        if (!word.empty() && word.size() + enc.size() > room) {
            if (!first)
                vbuf_append(text, "\r\n ");
            vbuf_append(text, (head + word + "?=").c_str());
            first = false;
            word.clear();
        }
        word += enc;
        i += n;
    }
    // Writes the last, partly filled word. The test on first makes empty input give one empty word
    // rather than nothing.
    if (!word.empty() || first) {
        if (!first)
            vbuf_append(text, "\r\n ");
        vbuf_append(text, (head + word + "?=").c_str());
    }
}

// Picks the plainest form that reads back unchanged: the bytes as they are, then Latin-1 words,
// then UTF-8 words. One decoding pass gathers what the choice needs. A null or empty value appends
// nothing.
void smtp_append_value(vbuf_t *text, const char *value, int len)
{
    if (value == nullptr || len <= 0)
        return;
    bool ascii = true, latin1 = true, valid = true;
    std::string l1;
    conv_t conv;
    conv_init(&conv, value, len);
    for (;;) {
        unsigned cp = get_utf8(&conv);
        // The decoder gives the same -1 at the end of the text and at a malformed sequence; only
        // the position tells them apart. Stopping short of the end means the value is not UTF-8.
        if (cp == (unsigned)-1) {
            valid = conv.pos >= conv.len;
            break;
        }
        if (cp >= 128)
            ascii = false;
        if (cp >= 256)
            latin1 = false;
        else
            l1 += (char)cp;
    }
    if (!valid) {
        // Not UTF-8: the bytes are taken for Latin-1 characters.
        append_words(text, std::string(value, (size_t)len), "ISO-8859-1", false);
        return;
    }
    // Plain ASCII that holds "=?" would be read back as an encoded word: it is written as
    // one itself, so that it reads back as written.
    if (ascii && !smtp_has_ctl(value, len) && memmem(value, (size_t)len, "=?", 2) == nullptr)
        vbuf_append2(text, value, len);
    else if (latin1)
        append_words(text, l1, "ISO-8859-1", false);
    else
        append_words(text, std::string(value, (size_t)len), "UTF-8", true);
}

// A null buffer counts as an empty value and appends nothing.
void smtp_append_value_vbuf(vbuf_t *text, const vbuf_t *value)
{
    if (value != nullptr)
        smtp_append_value(text, (const char *)value->ptr, (int)value->len);
}

// A display name: ASCII with one of the specials of RFC 5322 goes in quotes, so that a
// comma does not make two addresses of one.
static void append_phrase(vbuf_t *text, const char *name)
{
    int len = (int)strlen(name);
    bool plain = true, special = false;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c >= 128 || is_ctl(c))
            plain = false;
        else if (strchr("()<>[]:;@\\,.\"", c) != nullptr)
            special = true;
    }
    // Quoting is only for ASCII without control characters. Other names go through the encoder,
    // whose words turn the specials into "=XX", and must not be quoted, since an encoded word
    // inside a quoted string is not decoded (RFC 2047).
    if (!plain || !special) {
        smtp_append_value(text, name, len);
        return;
    }
    vbuf_appendbyte(text, '"');
    for (int i = 0; i < len; i++) {
        // Quote and backslash would end or alter the quoted string, so each gets a backslash: the
        // name Smith, "J" comes out as "Smith, \"J\"".
        if (name[i] == '"' || name[i] == '\\')
            vbuf_appendbyte(text, '\\');
        vbuf_appendbyte(text, (unsigned char)name[i]);
    }
    vbuf_appendbyte(text, '"');
}

void smtp_appendnondefault(vbuf_t *text, const char *keyword, int value, int defval)
{
    // INT_MIN stands for "not set" whatever the default is, so a caller can pass the result of an
    // option lookup straight on.
    if (value == defval || value == INT_MIN)
        return;
    vbuf_append(text, "\r\nX-ZOV-Option-");
    vbuf_append(text, keyword);
    vbuf_append(text, ": ");
    vbuf_appendint(text, value);
}

// One X-ZOV-Option- line with its value encoded; left out (and logged) when the value
// holds a control character, which the reading side would take as it stands.
static void append_option(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *keyword,
                          const char *value, int len)
{
    // The check comes before anything is appended, so a refused option leaves no half-written line
    // behind.
    if (smtp_has_ctl(value, len)) {
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s option %s left out: control character in value\n",
              __func__, cc_name(cc), qe_id_s(qe), keyword);
        return;
    }
    vbuf_append(text, "\r\nX-ZOV-Option-");
    vbuf_append(text, keyword);
    vbuf_append(text, ": ");
    smtp_append_value(text, value, len);
}

// A custom option as "name: value": only a name of printable characters without a colon
// or blank makes a header name.
static void append_custom(vbuf_t *text, connectorchild_t *cc, QE *qe, const mgp_option_t *o)
{
    vbuf_t line;
    vbuf_init0(&line);
    mgp_option_print(o, &line, MGP_FLAG_CUSTOM_OPTION | MGP_FLAG_CUSTOM_OPTION_FOR_MIME);
    // The printed text is copied with its length, so the buffer can be released before the checks
    // and their early return.
    std::string s((const char *)vbuf_notnull(&line), line.len);
    vbuf_freeptr(&line);
    // The first ": " splits name and value. In "a:b: c" the name would be "a:b", which the loop
    // refuses for its colon, and an empty name fails at sep > 0.
    size_t sep = s.find(": ");
    bool ok = sep != std::string::npos && sep > 0;
    for (size_t i = 0; ok && i < sep; i++) {
        unsigned char c = (unsigned char)s[i];
        ok = c > ' ' && c < 0x7f && c != ':';
    }
    // The value is looked at only when ok holds, which also means sep is a real position; with
    // npos the pointer sum would make no sense. Unlike other options, the accepted line is
    // appended as printed, without encoding.
    if (!ok || smtp_has_ctl(s.data() + sep + 2, (int)(s.size() - sep - 2))) {
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s custom option left out: not a header line\n",
              __func__, cc_name(cc), qe_id_s(qe));
        return;
    }
    vbuf_append(text, "\r\nX-ZOV-Option-");
    vbuf_append2(text, s.data(), (int)s.size());
}

// ---- Header blocks ------------------------------------------------------------------------

static const char *entry_or_connector(connector_t *c, QE *qe, int key)
{
    // An empty string counts as not set, so callers need to test only for null.
    int len = 0;
    const char *v = connector_qeoption_get2(c, qe, key, &len);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Gives the right-hand side of the Message-ID and never returns null or an empty string.
const char *smtp_getmydomain(connector_t *c)
{
    const char *d = connector_option_get(c, MGP_KEY_DOMAIN);
    return d != nullptr && *d != '\0' ? d : "localhost.localdomain";
}

// Options that have header lines of their own or that mean nothing to the other side.
static bool skipped_key(int key)
{
    switch (key) {
    case MGP_KEY_SOURCEADDRTON:
    case MGP_KEY_SOURCEADDRNPI:
    case MGP_KEY_DESTADDRTON:
    case MGP_KEY_DESTADDRNPI:
    case MGP_KEY_DLR:
    case MGP_KEY_CHARCODE:
    case MGP_KEY_ROUTE:
    case MGP_KEY_PROTOCOLID:
    case MGP_KEY_SUBJECT:
    case MGP_KEY_HEADER:
    case MGP_KEY_MESSAGEID:
    case MGP_KEY_INREPLYTO:
    case MGP_KEY_REFERENCES: return true;
    default: return false;
    }
}

// Writes the lines that all kinds of mail share. The last line is left without its CRLF, so the
// caller must go on with text that starts with one. The strings source, dest and the text buffer
// belong to the caller; source may be empty, which drops the From line, but neither address may be
// null.
void smtp_genbasicheader(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *source,
                         const char *dest, const char *subject, int dlr)
{
    connector_t *c = cc->connector;
    int flags[3];
    connector_get_all_flags(c, flags);
    if (*source != '\0') {
        vbuf_append(text, "From: ");
        const char *full = entry_or_connector(c, qe, MGP_KEY_SOURCEFULLNAME);
        if (full != nullptr) {
            append_phrase(text, full);
            vbuf_append(text, " <");
            vbuf_append(text, source);
            vbuf_append(text, ">");
        } else {
            vbuf_append(text, source);
        }
        vbuf_append(text, "\r\n");
    }
    vbuf_append(text, "To: ");
    const char *destfull = entry_or_connector(c, qe, MGP_KEY_DESTFULLNAME);
    if (destfull != nullptr) {
        append_phrase(text, destfull);
        vbuf_append(text, " <");
        vbuf_append(text, dest);
        vbuf_append(text, ">");
    } else {
        vbuf_append(text, dest);
    }
    if (!(flags[0] & CONNECTOR_FLAG_SUPPRESS_ZOVHEADERS)) {
        vbuf_append(text, "\r\nDate: ");
        smtp_append_date(text, 0);
    }
    // The caller's subject wins over the connector's configured one, and with neither there is no
    // Subject line at all.
    if (subject == nullptr || *subject == '\0')
        subject = connector_option_get(c, MGP_KEY_SUBJECT);
    if (subject != nullptr && *subject != '\0') {
        vbuf_append(text, "\r\nSubject: ");
        smtp_append_value(text, subject, (int)strlen(subject));
    }
    // Time stamp, entry id and domain together make the id, in the form <time.entry@domain>.
    vbuf_append(text, "\r\nMessage-ID: <");
    gettimestamp(text, 0);
    vbuf_append(text, ".");
    vbuf_append(text, qe_id_s(qe));
    vbuf_append(text, "@");
    vbuf_append(text, smtp_getmydomain(c));
    vbuf_append(text, ">");
    const char *inreplyto = qe_option_get(qe, MGP_KEY_INREPLYTO);
    const char *references = qe_option_get(qe, MGP_KEY_REFERENCES);
    bool irt = inreplyto != nullptr && *inreplyto != '\0';
    bool refs = references != nullptr && *references != '\0';
    if (irt) {
        vbuf_append(text, "\r\nIn-Reply-To: ");
        smtp_append_value(text, inreplyto, (int)strlen(inreplyto));
    }
    // References lists the earlier chain first and the direct parent last, as mail readers expect
    // for threading: references "<a> <b>" with a reply to "<c>" gives "<a> <b> <c>". With only a
    // parent known, the parent alone is the chain.
    if (irt || refs) {
        vbuf_append(text, "\r\nReferences: ");
        if (refs)
            smtp_append_value(text, references, (int)strlen(references));
        if (irt) {
            if (refs)
                vbuf_append(text, " ");
            smtp_append_value(text, inreplyto, (int)strlen(inreplyto));
        }
    }
    // For these four and for the DCS below, -1 means no value and leaves the line out, while 0 is
    // a real value and is written.
    smtp_appendnondefault(text, "SOURCEADDRTON", connector_getaddrton(c, qe, 0, 1, source), -1);
    smtp_appendnondefault(text, "SOURCEADDRNPI", connector_getaddrnpi(c, qe, 0, 1, source), -1);
    smtp_appendnondefault(text, "DESTADDRTON", connector_getaddrton(c, qe, 1, 1, dest), -1);
    smtp_appendnondefault(text, "DESTADDRNPI", connector_getaddrnpi(c, qe, 1, 1, dest), -1);
    smtp_appendnondefault(text, "DLR", dlr, 0);
    smtp_appendnondefault(text, "PROTOCOLID", connector_getprotocolid(c, qe, 0), 0);
    // Zero is a valid message class, so INT_MIN serves as the mark for a missing one.
    smtp_appendnondefault(text, "MSGCLASS", qe_option_getint(qe, MGP_KEY_MSGCLASS, INT_MIN),
                          INT_MIN);
    smtp_appendnondefault(text, "DCS", qe_option_getint(qe, MGP_KEY_DCS, -1), -1);
    if (*source != '\0')
        append_option(text, cc, qe, "SOURCEADDR", source, (int)strlen(source));
    if (*dest != '\0')
        append_option(text, cc, qe, "DESTADDR", dest, (int)strlen(dest));
    const char *username = qe_option_get(qe, MGP_KEY_USERNAME);
    if (username != nullptr && *username != '\0')
        append_option(text, cc, qe, "USERNAME", username, (int)strlen(username));
    if (qe_option_getint(qe, MGP_KEY_PRIORITY, 0) == 1)
        vbuf_append(text, "\r\nX-ZOV-Option-PRIORITY: 1\r\nX-Priority: 1");

    const bool report = qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == MGP_MSGTYPE_DLR;
    // The list in key order, without sorting the entry's own list under its owner.
    std::vector<mgp_option_t *> opts;
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        auto *o = mgp_oh_at(qe->oh, i);
        if (o != nullptr && !(o->flags & MGP_OPTION_DELETED) && o->key > 0)
            opts.push_back(o);
    }
    // Only pointers are sorted; the options still belong to the entry, which must not change until
    // the loop is done. The sort is stable so that options with the same key keep the order they
    // have in the entry.
    std::stable_sort(opts.begin(), opts.end(),
                     [](const mgp_option_t *a, const mgp_option_t *b) { return a->key < b->key; });
    for (mgp_option_t *o : opts) {
        const char *val = vbuf_notnull(&o->vbuf);
        int len = (int)o->vbuf.len;
        CCLOG(cc, XLOG_DEBUG, "%s: %s key=%d %.*s\n", __func__, cc_name(cc), o->key, len, val);
        if (skipped_key(o->key) || (report && o->key == MGP_KEY_ORIGID))
            continue; // a report's ORIGID has its own line
        char kw[MGP_KEYWORD_BUFSIZE];
        // The line carries the address the caller passed in, which may differ from the one stored
        // in the entry, and it is dropped when that address is empty.
        if (o->key == MGP_KEY_SOURCEADDR || o->key == MGP_KEY_DESTADDR) {
            const char *a = o->key == MGP_KEY_SOURCEADDR ? source : dest;
            if (*a != '\0')
                append_option(text, cc, qe, mgp_getkeyword2(o->key, kw), a, (int)strlen(a));
            continue;
        }
        // The keyword is worked out by the connector rather than taken from the option itself. The
        // string returned is ours to free, after append_option has copied it into the text.
        if (o->key == MGP_KEY_KEYWORD) {
            int klen = 0;
            char *k = connector_getkeyword(c, qe, &klen);
            if (k != nullptr)
                append_option(text, cc, qe, "KEYWORD", k, klen);
            kax_free(k);
            continue;
        }
        // Both kinds go out only if the connector allows it. A custom option carries its own name
        // and so needs append_custom; an SMPP option goes on to the general line at the end of the
        // loop.
        if (o->key == MGP_KEY_SMPPOPTION || o->key == MGP_KEY_CUSTOM_OPTION) {
            if (!(flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT))
                continue;
            if (o->key == MGP_KEY_CUSTOM_OPTION) {
                append_custom(text, cc, qe, o);
                continue;
            }
        } else {
            // System keywords stay inside this gateway; the user name is the one exception.
            mgp_kwh_t *kwh = mgp_getkwhfromkey(o->key);
            if (mgp_issystemkwh(kwh) && o->key != MGP_KEY_USERNAME)
                continue;
        }
        append_option(text, cc, qe, mgp_getkeyword2(o->key, kw), val, len);
    }
    if (qe->udh != nullptr) {
        vbuf_t hex;
        vbuf_init0(&hex);
        // The header prefix is written only once there are hex digits to follow, so an empty UDH
        // leaves no empty option line.
        if (udh_generatehex(qe->udh, &hex) > 0) {
            vbuf_append(text, "\r\nX-ZOV-Option-UDH: ");
            vbuf_appendbuf(text, &hex);
        }
        vbuf_freeptr(&hex);
    }
}

// Null means there is no fixed type, and smtp_genheader then names the charset itself. UCS-2 is
// announced as UTF-8, and an unknown charset as Latin-1.
static const char *content_type(int charcode)
{
    switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1: return "text/plain; charset=iso-8859-1";
    case CHARCODE_GSM7: return "text/plain; charset=GSM-7";
    case CHARCODE_8BIT: return "application/octet-stream";
    case CHARCODE_UCS2:
    case CHARCODE_UTF8: return "text/plain; charset=UTF-8";
    default: return nullptr;
    }
}

// A value for a report line: control characters would start lines of their own.
static std::string report_value(const char *v)
{
    std::string s = v != nullptr ? v : "";
    for (char &ch : s)
        if (is_ctl((unsigned char)ch) || ch == '\t')
            ch = '?';
    return s;
}

// Completes the header block and ends it with the blank line, so the body must follow directly.
// For a report charcode has no effect, since the report text sets its own type or none.
void smtp_genheader(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *source,
                    const char *dest, const char *subject, int charcode, int dlr)
{
    smtp_genbasicheader(text, cc, qe, source, dest, subject, dlr);
    vbuf_append(text, "\r\nMime-Version: 1.0");
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == MGP_MSGTYPE_DLR) {
        vbuf_append(text, "\r\nX-ZOV-Option-MSGTYPE: 5");
        // The id under which the message came in is preferred, and the entry's ORIGID is the
        // fallback. The option loop skips ORIGID for reports so that this is its one line.
        const char *orig = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
        if (orig == nullptr || *orig == '\0')
            orig = qe_option_get(qe, MGP_KEY_ORIGID);
        if (orig != nullptr && *orig != '\0')
            append_option(text, cc, qe, "ORIGID", orig, (int)strlen(orig));
        // INT_MIN marks a missing status, so a status of 0 is still written.
        int status = qe_option_getint(qe, MGP_KEY_STATUS, INT_MIN);
        if (status != INT_MIN) {
            vbuf_append(text, "\r\nX-ZOV-Option-STATUS: ");
            vbuf_appendint(text, status);
        }
        // This must test the same flag as smtp_builddlr, whose text holds the boundary lines only
        // in DSN form. Without the flag no Content-Type is written, and by MIME rules the report
        // then counts as plain US-ASCII text.
        if (connector_getflags(cc->connector, 0) & CONNECTOR_FLAG_DSN) {
            vbuf_append(text, "\r\nContent-Type: multipart/report; report-type=delivery-status;"
                              "\r\n\tboundary=" SMTP_DSN_BOUNDARY);
            // A multipart entity is never quoted-printable (RFC 2045 6.4).
            vbuf_append(text, "\r\nContent-Transfer-Encoding: 7bit");
        }
        vbuf_append(text, "\r\n\r\n");
        return;
    }
    vbuf_append(text, "\r\nContent-Type: ");
    const char *ct = content_type(charcode);
    if (ct != nullptr) {
        vbuf_append(text, ct);
    } else {
        vbuf_append(text, "text/plain; charset=");
        vbuf_append(text, charset_name(charcode));
    }
    vbuf_append(text, "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

// Appends the report body and may replace the caller's subject, so it has to run before the
// headers are written. The connector's DSN flag chooses between a two-line text and a multipart
// body with a part for people and a part for programs.
void smtp_builddlr(connectorchild_t *cc, QE *qe, vbuf_t *text, std::string *subject)
{
    connector_t *c = cc->connector;
    int status = qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN);
    // Only delivered and relayed count as success. A missing status defaults to unknown and is
    // therefore reported as a failure.
    const bool ok = status == MGP_STATUS_DELIVERED || status == MGP_STATUS_RELAYED;
    if (!(connector_getflags(c, 0) & CONNECTOR_FLAG_DSN)) {
        // A subject configured on the connector is respected: the caller's string stays as it is,
        // and if that is empty smtp_genbasicheader uses the connector's. The DSN form below sets
        // its own subject in any case.
        if (connector_option_get(c, MGP_KEY_SUBJECT) == nullptr)
            *subject = "Delivery receipt";
        vbuf_append(text, "Message: ");
        vbuf_append(text, report_value(qe_option_get(qe, MGP_KEY_MESSAGEIDIN)).c_str());
        vbuf_append(text, "\r\nStatus: ");
        vbuf_appendint(text, status);
        vbuf_append(text, "\r\n");
        return;
    }
    *subject = ok ? "Delivery notification (success)" : "Delivery notification (failure)";
    // The SCTS option is preferred as the id shown to the reader, and the incoming message id
    // serves when it is missing or empty.
    const char *idv = qe_option_get(qe, MGP_KEY_SCTS);
    if (idv == nullptr || *idv == '\0')
        idv = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    std::string id = report_value(idv);
    const char *dlraddr = qe_option_get(qe, MGP_KEY_DLRADDRESS);
    std::string destaddr = report_value(qe_option_get(qe, MGP_KEY_DESTADDR));
    // The text for people names the DLR address if there is one. The machine-readable part keeps
    // the two apart, as Original-Recipient and Final-Recipient.
    std::string recipient =
        dlraddr != nullptr && *dlraddr != '\0' ? report_value(dlraddr) : destaddr;
    vbuf_append(text, "--" SMTP_DSN_BOUNDARY "\r\n"
                      "Content-Type: text/plain; charset=us-ascii\r\n\r\n");
    if (ok) {
        vbuf_append(text, ("Your message (id " + id + ") was successfully delivered to\r\n" +
                           recipient + ".\r\n")
                              .c_str());
    } else {
        vbuf_append(text, ("Your message (id " + id + ") could not be delivered to\r\n" +
                           recipient + ".\r\nDelivery failed with status " +
                           std::to_string(status) + " (" + mgp_getstatusstr(status) + ").\r\n")
                              .c_str());
    }
    // The CRLF in front of a boundary belongs to the boundary, not to the part before it.
    vbuf_append(text, "\r\n--" SMTP_DSN_BOUNDARY "\r\n"
                      "Content-Type: message/delivery-status\r\n\r\n"
                      "Reporting-MTA: dns; ");
    vbuf_append(text, report_value(c->urlhost).c_str());
    vbuf_append(text, "\r\nOriginal-Envelope-ID: ");
    vbuf_append(text, id.c_str());
    // Ends the line, and since the next field starts with a CRLF of its own, whichever field that
    // is, an empty line results. A delivery status needs that empty line between the fields on the
    // message and those on the recipient (RFC 3464).
    vbuf_append(text, "\r\n");
    if (dlraddr != nullptr && *dlraddr != '\0') {
        vbuf_append(text, "\r\nOriginal-Recipient: ");
        vbuf_append(text, report_value(dlraddr).c_str());
    }
    vbuf_append(text, "\r\nFinal-Recipient: rfc822;");
    vbuf_append(text, destaddr.c_str());
    vbuf_append(text, "\r\nAction: ");
    // Any status other than these two, unknown included, is given as "failed", in step with the
    // wording chosen by ok above. The number follows in brackets, which mail syntax treats as a
    // comment.
    vbuf_append(text, status == MGP_STATUS_DELIVERED ? "delivered"
                      : status == MGP_STATUS_RELAYED ? "relayed"
                                                     : "failed");
    vbuf_append(text, " (");
    vbuf_appendint(text, status);
    vbuf_append(text, ")\r\n\r\n--" SMTP_DSN_BOUNDARY "--\r\n");
}

// ---- The whole mail -----------------------------------------------------------------------

int smtp_buildmail(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                   int dlr, vbuf_t *out)
{
    connector_t *c = cc->connector;
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, 0);
    const char *subj = qe_option_get(qe, MGP_KEY_SUBJECT);
    std::string subject = subj != nullptr ? subj : "";
    if (msgtype == MGP_MSGTYPE_DLR) {
        // The report goes into a buffer of its own because it is built first, to settle the
        // subject, but must stand after the headers.
        vbuf_t report;
        vbuf_init0(&report);
        smtp_builddlr(cc, qe, &report, &subject);
        smtp_genheader(out, cc, qe, source, dest, subject.c_str(), CHARCODE_LATIN1, dlr);
        vbuf_appendbuf(out, &report);
        vbuf_freeptr(&report);
        return 0;
    }
    if (msgtype == MGP_MSGTYPE_MMS)
        return smtp_mmstomime(out, cc, qe, source, dest, subject.c_str(), dlr);
    vbuf_t body;
    vbuf_init0(&body);
    // The charset returned here, not the one asked for, describes the body and is the one the
    // headers announce.
    int charcode = connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), nullptr, &body);
    // Taken before a subject is cut out of the body: a text that consists of nothing but a quoted
    // subject is not reported as empty.
    const int rc = body.len == 0 ? SMTP_MAIL_EMPTY : 0;
    // The body of such an entry is already a complete mail, so it is passed on without new headers
    // or encoding; source, dest and dlr play no part.
    if (msgtype == MGP_MSGTYPE_EMAIL) {
        vbuf_appendbuf(out, &body);
        vbuf_freeptr(&body);
        return rc;
    }
    const char *q = c->quotedsubject;
    const char *b = vbuf_notnull(&body);
    size_t blen = body.len;
    // The first two characters of quotedsubject are the opening and closing marks of a subject at
    // the start of the text. With "()" the body "(Hi)there" gives the subject "Hi" and leaves
    // "there", 5 of 9 bytes. Binary bodies are left alone, and without a closing mark the text
    // stays whole.
    if (q != nullptr && strlen(q) >= 2 && charcode != CHARCODE_8BIT && blen > 2 && b[0] == q[0]) {
        const char *close = (const char *)memchr(b + 1, q[1], blen - 1);
        if (close != nullptr) {
            // Replaces a subject set on the entry. If the marks enclose nothing, as in "()x", the
            // subject becomes empty and the connector's own is used.
            subject.assign(b + 1, (size_t)(close - b - 1));
            b = close + 1;
            blen = (size_t)(vbuf_notnull(&body) + body.len - b);
        }
    }
    smtp_genheader(out, cc, qe, source, dest, subject.c_str(), charcode, dlr);
    xtoqp(b, (int)blen, out);
    // b may point into this buffer, so it is released only after the text has been encoded into
    // out.
    vbuf_freeptr(&body);
    return rc;
}
