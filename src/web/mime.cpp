// The MIME reader: one message held in memory read in one pass into a mimemail_t. Every
// position is a pointer into the text checked against its end (msglen or the first NUL,
// whichever comes first); nothing is read beyond it. Containers recurse, at most
// MIME_MAXDEPTH deep.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "web/mime.h"
#include "web/rfc822.h"

const char *const mimelabels[MIME_NHEADERS] = {
    "mime-version", "content-type", "content-transfer-encoding", "x-priority",
    "from",         "to",           "subject",                   "content-disposition",
    "content-id",   "message-id",   "references",
};

// Set once a parse starts while the log level is DEBUG2; never cleared. Only adds log lines.
static std::atomic<int> mime_debug{0};

// Longest boundary parameter used; the delimiter adds "--".
#define MIME_MAXBOUNDARY 250

// The parse-time record of one header block.
struct mimeheader_t {
    int last; // 1 when the closing delimiter followed the part
    // per label: (parameter name, value); the main value under "" first
    std::vector<std::pair<std::string, std::string>> headerfields[MIME_NHEADERS];
    // every line as (name, value); made into an rfc822 list of the exact size when the
    // lines move into a part or the mail (mime_takelines)
    std::vector<std::pair<std::string, std::string>> lines;
};

// What a leaf that may be message text holds.
struct mimetext_t {
    mimepart_t *part = nullptr; // the leaf
    std::string bytes;   // its text in UTF-8, or its data
    bool binary = false; // data: an octet stream that is the message, or an "8bit" text part
    bool octets = false; // the octet stream, which passes to any target
    bool gsm = false;    // declared GSM 7-bit
};

// What one parse carries besides the mail.
struct mimeparse_t {
    mimemail_t *mail;
    const char *begin; // start of the text
    const char *end;   // end of the text
    int depth;         // open header blocks
    // The options for mail->oh in their order, and where the first of each key is: an
    // X-ZOV-Option- line replaces through the index, so many different keys cost no search
    // of the whole list per line, and the list is made at its final size at the end.
    std::vector<std::pair<int, std::string>> options;
    std::unordered_map<int, size_t> optindex;
    std::vector<std::string> bounds; // open delimiters ("--" and the boundary), outermost first
    // what the leaves that may be message text hold, by part
    std::unordered_map<const mimepart_t *, mimetext_t> texts;
    const char *rawbody;   // MIME_FLAG_RAWBODY: where the top-level body begins
    bool rawseparated;     // ... and whether an empty line came before it
};

// What ended an entity: a delimiter line of an open multipart, or the end of the text.
struct mimestop_t {
    int level = -1;           // index into mimeparse_t.bounds; -1: the end of the text
    bool closing = false;     // the closing delimiter ("--" after the boundary)
    const char *after = nullptr; // the position after the delimiter line
};

static void mimeheader_free(mimeheader_t *hdr) { delete hdr; }

// The block's lines as a new header list (NULL when it has none); the block keeps none.
static pbuf_t *mime_takelines(mimeheader_t *hdr)
{
    if (hdr->lines.empty())
        return nullptr;
    int n = (int)hdr->lines.size();
    pbuf_t *list = pbuf_create(n, 16, rfc822_headerfield_free_element);
    for (const auto &line : hdr->lines)
        pbuf_append(list, rfc822_headerfield_create(line.first.c_str(), line.second.c_str()));
    hdr->lines.clear();
    return list;
}

// The value of parameter name of a label (the main value for ""); NULL when absent.
static const char *mime_getfield(const mimeheader_t *hdr, int label, const char *name)
{
    for (const auto &field : hdr->headerfields[label]) {
        if (strcasecmp(field.first.c_str(), name) == 0)
            return field.second.c_str();
    }
    return nullptr;
}

static bool mime_isblank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends one field value running from p up to a ';' outside a quoted string, or the end:
// a quoted string loses its quotes and its backslash escapes (RFC 2045, 5322), trailing
// white space is removed. Returns the position of the ';' or the end.
static const char *mime_fieldvalue(const char *p, const char *end, std::string &out)
{
    bool quoted = false;
    size_t keep = out.size(); // what a quoted string ended with stays, blanks too
    for (; p < end && (quoted || *p != ';'); p++) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (quoted && *p == '\\' && p + 1 < end) {
            out += *++p;
        } else {
            out += *p;
        }
        if (quoted)
            keep = out.size();
    }
    while (out.size() > keep && mime_isblank((unsigned char)out.back()))
        out.pop_back();
    return p;
}

static int mime_pctvalue(std::string_view s, size_t i)
{
    if (i + 2 >= s.size())
        return -1;
    int h = hexvalue((unsigned char)s[i + 1]), l = hexvalue((unsigned char)s[i + 2]);
    return h < 0 || l < 0 ? -1 : h << 4 | l;
}

// Appends an RFC 2231 extended value with its %XX escapes decoded; a '%' that does not
// start an escape stays as written.
static void mime_pctdecode(std::string_view s, std::string &out)
{
    for (size_t i = 0; i < s.size(); i++) {
        int v = s[i] == '%' ? mime_pctvalue(s, i) : -1;
        if (v >= 0) {
            out += (char)v;
            i += 2;
        } else {
            out += s[i];
        }
    }
}

// RFC 2231: "name*" (charset'language'%XX...), and a value split into "name*0", "name*1"
// ... (each with a '*' when it is extended) put back together under the plain name, in
// UTF-8. It replaces a plain "name" given beside it, as readers prefer the exact form.
static void mime_rfc2231(std::vector<std::pair<std::string, std::string>> &fields, size_t first)
{
    struct segment_t {
        std::string name;
        std::vector<std::pair<int, std::pair<bool, std::string>>> pieces; // number, extended, text
    };
    std::vector<segment_t> found;
    std::vector<std::pair<std::string, std::string>> kept;
    for (size_t i = first; i < fields.size(); i++) {
        const std::string &name = fields[i].first;
        size_t star = name.find('*');
        if (star == std::string::npos || star == 0) {
            kept.push_back(std::move(fields[i]));
            continue;
        }
        std::string base = name.substr(0, star);
        std::string rest = name.substr(star + 1);
        bool extended = !rest.empty() && rest.back() == '*';
        if (extended)
            rest.pop_back();
        int number = 0;
        if (rest.empty()) {
            extended = true; // "name*"
        } else {
            char *e = nullptr;
            long n = strtol(rest.c_str(), &e, 10);
            if (*e != 0 || n < 0 || n > 999 || !isdigit((unsigned char)rest[0])) {
                kept.push_back(std::move(fields[i]));
                continue;
            }
            number = (int)n;
        }
        segment_t *seg = nullptr;
        for (auto &f : found) {
            if (strcasecmp(f.name.c_str(), base.c_str()) == 0)
                seg = &f;
        }
        if (seg == nullptr) {
            found.push_back(segment_t{base, {}});
            seg = &found.back();
        }
        seg->pieces.push_back({number, {extended, std::move(fields[i].second)}});
    }
    if (found.empty())
        return;
    for (auto &seg : found) {
        std::stable_sort(seg.pieces.begin(), seg.pieces.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string charset, bytes;
        for (size_t k = 0; k < seg.pieces.size(); k++) {
            bool extended = seg.pieces[k].second.first;
            std::string_view text = seg.pieces[k].second.second;
            if (k == 0 && extended) {
                // charset'language' before the first piece's text
                size_t q1 = text.find('\'');
                size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
                if (q2 != std::string_view::npos) {
                    charset = std::string(text.substr(0, q1));
                    text = text.substr(q2 + 1);
                }
            }
            if (extended)
                mime_pctdecode(text, bytes);
            else
                bytes += text;
        }
        std::string value;
        if (charset.empty() || strcasecmp(charset.c_str(), "utf-8") == 0 ||
            strcasecmp(charset.c_str(), "us-ascii") == 0) {
            value = bytes;
        } else {
            vbuf_t utf8;
            vbuf_init0(&utf8);
            if (conv_charset_to_utf8(charset.c_str(), bytes.data(), (int)bytes.size(), &utf8) < 0)
                xlog(XLOG_INFO, "%s: parameter %s in unknown charset %s\n", "mime_rfc2231",
                     seg.name.c_str(), charset.c_str());
            value.assign(vbuf_notnull(&utf8), vbuf_length(&utf8));
            vbuf_freeptr(&utf8);
        }
        for (auto it = kept.begin(); it != kept.end();) {
            if (strcasecmp(it->first.c_str(), seg.name.c_str()) == 0)
                it = kept.erase(it);
            else
                ++it;
        }
        kept.emplace_back(seg.name, std::move(value));
    }
    fields.resize(first);
    for (auto &k : kept)
        fields.push_back(std::move(k));
}

// Splits a labelled value into its main value and its parameters.
static void mime_splitfields(mimeheader_t *hdr, int label, const std::string &value)
{
    auto &fields = hdr->headerfields[label];
    const char *p = value.data();
    const char *end = p + value.size();
    std::string main;
    size_t first = fields.size() + 1; // this line's first parameter
    if (label == HEADER_SUBJECT) {
        // Unstructured text: a ';' or a '"' in it is text like any other.
        main = value;
        while (!main.empty() && mime_isblank((unsigned char)main.back()))
            main.pop_back();
        fields.emplace_back(std::string(), std::move(main));
        return;
    }
    p = mime_fieldvalue(p, end, main);
    fields.emplace_back(std::string(), std::move(main));
    bool extended = false;
    while (p < end) {
        p++; // the ';'
        while (p < end && mime_isblank((unsigned char)*p))
            p++;
        const char *name = p;
        // A name without '=' before the next ';' is dropped alone, so the parameters after
        // it are still read.
        while (p < end && *p != '=' && *p != ';')
            p++;
        if (p >= end)
            break;
        if (*p == ';')
            continue;
        const char *nameend = p;
        while (nameend > name && mime_isblank((unsigned char)nameend[-1]))
            nameend--;
        p++; // the '='
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        std::string v;
        p = mime_fieldvalue(p, end, v);
        fields.emplace_back(std::string(name, nameend - name), std::move(v));
        extended |= memchr(name, '*', (size_t)(nameend - name)) != nullptr;
    }
    if (extended)
        mime_rfc2231(fields, first);
}

// Appends an option; the first of its key is the one a later replace sets.
static void mime_addoption(mimeparse_t *ps, int key, const std::string &value)
{
    ps->optindex.emplace(key, ps->options.size());
    ps->options.emplace_back(key, value);
}

// An X-ZOV-Option- line: sets the option it names. What the sender may set is decided
// where the mail is taken in, with its connector's and its user's rights.
static void mime_setoption(mimeparse_t *ps, const char *keyword, const std::string &value)
{
    mgp_kwh_t *kwh = mgp_getkwh(keyword);
    int key = kwh != nullptr ? kwh->key : mgp_getkey(keyword);
    if (key <= 0)
        return;
    // The addresses are the envelope's.
    if (key == MGP_KEY_SOURCEADDR || key == MGP_KEY_DESTADDR || key == MGP_KEY_ORIGIN)
        return;
    // The writing side puts a value that is not plain ASCII into encoded words (RFC 2047):
    // read back, it is the UTF-8 text it was.
    std::string decoded = value;
    if (value.find("=?") != std::string::npos) {
        vbuf_t out;
        vbuf_init0(&out);
        mime_decodeheader(&out, value.data(), (int)value.size());
        decoded.assign(vbuf_notnull(&out), (size_t)vbuf_length(&out));
        vbuf_freeptr(&out);
    }
    auto it = ps->optindex.find(key);
    if (it != ps->optindex.end())
        ps->options[it->second].second = decoded;
    else
        mime_addoption(ps, key, decoded);
}

// Moves the collected options into the mail's list.
static void mime_storeoptions(mimeparse_t *ps)
{
    mgp_oh_t *oh = &ps->mail->oh;
    if (ps->options.size() > 4) {
        mgp_oh_destroy(oh);
        mgp_oh_init_slots(oh, (int)ps->options.size());
    }
    for (const auto &option : ps->options)
        mgp_option_add2(oh, option.first, option.second.data(), (int)option.second.size());
}

// Interprets one header line of a block.
static void mime_parseheaderline(mimeparse_t *ps, mimeheader_t *hdr, const std::string &line)
{
    static const char fn[] = "mime_parseheaderline";
    if (mime_debug.load(std::memory_order_relaxed))
        xlog(XLOG_DEBUG2, "%s: <%s>\n", fn, line.c_str());
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    std::string name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
        v++;
    std::string value = line.substr(v);

    int label = -1;
    for (int i = 0; i < MIME_NHEADERS; i++) {
        // A name that begins a label takes it ("To", but also "Re" for references).
        if (name.size() <= strlen(mimelabels[i]) &&
            strncasecmp(mimelabels[i], name.c_str(), name.size()) == 0) {
            label = i;
            break;
        }
    }
    hdr->lines.emplace_back(name, value);
    if (label < 0) {
        if (name.size() > 13 && strncasecmp(name.c_str(), "X-ZOV-Option-", 13) == 0)
            mime_setoption(ps, name.c_str() + 13, value);
        return;
    }
    mime_splitfields(hdr, label, value);
}

// Reads one header line starting at pos into line, unfolded (RFC 5322 2.2.3): CR bytes
// dropped, and a LF followed by a blank continues the line, the blank kept. Returns the
// position after the line's LF; *empty is set for a line of nothing but CR bytes.
static const char *mime_getheaderline(const char *pos, const char *end, std::string &line,
                                      bool *empty)
{
    line.clear();
    const char *p = pos;
    while (p < end) {
        const char *lf = (const char *)memchr(p, '\n', end - p);
        const char *stop = lf != nullptr ? lf : end;
        for (const char *q = p; q < stop; q++) {
            if (*q != '\r')
                line += *q;
        }
        if (lf == nullptr) {
            p = end;
            break;
        }
        // Only a line with content continues: an empty line always ends the block, even
        // when the body after it starts with a blank.
        if (!line.empty() && lf + 1 < end && (lf[1] == ' ' || lf[1] == '\t')) {
            line += lf[1];
            p = lf + 2;
            continue;
        }
        p = lf + 1;
        break;
    }
    *empty = line.empty();
    return p;
}

// The level (index into ps->bounds) of the open delimiter that the line at p is, the
// innermost first; -1 when it is none. A delimiter line is "--", the boundary, "--" for the
// closing one, optional blanks and the line end (RFC 2046 5.1.1), nothing else, so a
// boundary that begins another never matches the other's lines. *after is the position
// after its line end.
static int mime_delimline(const mimeparse_t *ps, const char *p, bool *closing, const char **after)
{
    if (ps->end - p < 2 || p[0] != '-' || p[1] != '-')
        return -1;
    for (int i = (int)ps->bounds.size() - 1; i >= 0; i--) {
        const std::string &b = ps->bounds[(size_t)i];
        if ((size_t)(ps->end - p) < b.size() || memcmp(p, b.data(), b.size()) != 0)
            continue;
        const char *q = p + b.size();
        bool close = false;
        if (ps->end - q >= 2 && q[0] == '-' && q[1] == '-') {
            close = true;
            q += 2;
        }
        while (q < ps->end && (*q == ' ' || *q == '\t'))
            q++; // transport padding
        if (q < ps->end && *q != '\r' && *q != '\n')
            continue;
        if (q < ps->end && *q == '\r')
            q++;
        if (q < ps->end && *q == '\n')
            q++;
        *closing = close;
        *after = q;
        return i;
    }
    return -1;
}

// From the line start p, the first line that is an open delimiter: its start, with *stop
// saying which it is; the end of the text (stop->level -1) when there is none.
static const char *mime_nextdelim(const mimeparse_t *ps, const char *p, mimestop_t *stop)
{
    stop->level = -1;
    stop->closing = false;
    stop->after = ps->end;
    if (ps->bounds.empty())
        return ps->end;
    while (p < ps->end) {
        bool closing = false;
        const char *after = nullptr;
        int level = mime_delimline(ps, p, &closing, &after);
        if (level >= 0) {
            stop->level = level;
            stop->closing = closing;
            stop->after = after;
            return p;
        }
        const char *lf = (const char *)memchr(p, '\n', (size_t)(ps->end - p));
        if (lf == nullptr)
            break;
        p = lf + 1;
    }
    return ps->end;
}

// Whether a header line is one (RFC 5322 field name: printable characters but ':' before
// the colon), the test Python's reader makes to tell headers from a body that follows them
// without an empty line.
static bool mime_isheaderline(const std::string &line)
{
    for (char c : line) {
        if (c == ':')
            return true;
        if ((unsigned char)c < 0x21 || (unsigned char)c > 0x7e)
            return false;
    }
    return false;
}

// Reads a header block at pos into hdr. Returns where its body begins: after the empty line
// that ended it, or at the first line that is a delimiter or no header line at all (the
// block then ran straight into its body), or the end of the text. *separated is set when an
// empty line ended the block.
static const char *mime_parseheader(mimeparse_t *ps, const char *pos, mimeheader_t *hdr,
                                    bool *separated)
{
    std::string line;
    const char *p = pos;
    bool first = true;
    *separated = false;
    while (p < ps->end) {
        bool closing = false;
        const char *after = nullptr;
        if (mime_delimline(ps, p, &closing, &after) >= 0)
            return p;
        bool empty = false;
        const char *next = mime_getheaderline(p, ps->end, line, &empty);
        if (empty) {
            *separated = true;
            return next;
        }
        if (line[0] == ' ' || line[0] == '\t' || (first && line.compare(0, 5, "From ") == 0)) {
            // A continuation with nothing to continue, or an mbox envelope line: passed over.
        } else if (!mime_isheaderline(line)) {
            return p;
        } else {
            mime_parseheaderline(ps, hdr, line);
        }
        first = false;
        p = next;
    }
    return ps->end;
}

// Where the content before the delimiter line at delim ends: the line end before it belongs
// to the delimiter (RFC 2046 5.1.1).
static const char *mime_contentend(const char *start, const char *delim)
{
    const char *e = delim;
    if (e > start && e[-1] == '\n')
        e--;
    if (e > start && e[-1] == '\r')
        e--;
    return e;
}

static char *mime_dupfield(const mimeheader_t *hdr, int label, const char *name)
{
    return xstrdup(mime_getfield(hdr, label, name));
}

// Appends part to *list, which is created with room for 16 on first use. A part list
// grows by its chunk; the chunk grows with the list, so a mail of many parts costs no copy
// of the whole list per part.
static void mime_appendpart(pbuf_t **list, mimepart_t *part)
{
    if (*list == nullptr)
        *list = pbuf_create(16, 16, mimemail_freepart_element);
    if ((*list)->chunksize < (*list)->used)
        (*list)->chunksize = (*list)->used;
    pbuf_append(*list, part);
}

static bool mime_prefixcase(const char *s, const char *prefix)
{
    return s != nullptr && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

static bool mime_equalcase(const char *s, const char *t)
{
    return s != nullptr && strcasecmp(s, t) == 0;
}

static bool mime_charsetis(const char *charset, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (strcasecmp(charset, name) == 0)
            return true;
    }
    return false;
}

static bool mime_isgsm(const char *charset)
{
    return charset != nullptr && mime_charsetis(charset, {"ia5", "gsm-7"});
}

// Reads the leaf whose content runs from pos to content_end into parts, and keeps its text
// when it may be message text.
static void mime_parsesinglepart(mimeparse_t *ps, const char *pos, const char *content_end,
                                 mimeheader_t *hdr, const char *type, pbuf_t **parts)
{
    const char *charset = mime_getfield(hdr, HEADER_CONTENTTYPE, "charset");
    const char *encoding = mime_getfield(hdr, HEADER_CONTENTTRANSFERENCODING, "");
    const char *name = mime_getfield(hdr, HEADER_CONTENTTYPE, "name");
    if (name == nullptr)
        name = mime_getfield(hdr, HEADER_DISPOSITION, "filename");

    int contentlen = (int)(content_end - pos);
    vbuf_t *body = vbuf_create(contentlen + 1, 0);
    if (mime_equalcase(encoding, "quoted-printable") || mime_equalcase(encoding, "base64")) {
        // The decoders read a NUL-terminated text; the content holds no NUL (the text
        // ends at the first one).
        std::string text(pos, (size_t)contentlen);
        if (encoding[0] == 'q' || encoding[0] == 'Q')
            xfromqp(text.c_str(), body, 0);
        else
            xsfrom64(text.c_str(), body);
    } else {
        vbuf_append2(body, pos, contentlen);
    }

    mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
    part->content_type = xstrdup(type);
    part->id = mime_dupfield(hdr, HEADER_CONTENTID, "");
    part->name = xstrdup(name);
    part->charsetname = xstrdup(charset);
    part->body = body;
    part->headers = mime_takelines(hdr);
    mime_appendpart(parts, part);
    if (mime_equalcase(charset, "utf-8"))
        part->charset = CHARCODE_UTF8;

    // A text sent as a file ("Content-Disposition: attachment") is not message text.
    bool attachment = mime_equalcase(mime_getfield(hdr, HEADER_DISPOSITION, ""), "attachment");
    mimetext_t text;
    text.part = part;
    if (strcasecmp(type, "text/plain") == 0 && !attachment) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        if (charset != nullptr && strcasecmp(charset, "8bit") == 0) {
            // The gateway's own label for data that is no text.
            text.binary = true;
            vbuf_appendstripcr2(&utf8, vbuf_notnull(body), vbuf_length(body));
        } else {
            mime_text_to_utf8(&utf8, vbuf_notnull(body), vbuf_length(body), charset);
        }
        text.gsm = mime_isgsm(charset);
        text.bytes.assign(vbuf_notnull(&utf8), (size_t)vbuf_length(&utf8));
        vbuf_freeptr(&utf8);
    } else if (strcasecmp(type, "application/octet-stream") == 0 && ps->depth <= 1) {
        // The whole message as bytes: how a gateway writes an 8-bit message as mail.
        part->charset = CHARCODE_8BIT;
        text.binary = true;
        text.octets = true;
        vbuf_t raw;
        vbuf_init0(&raw);
        vbuf_appendstripcr2(&raw, vbuf_notnull(body), vbuf_length(body));
        text.bytes.assign(vbuf_notnull(&raw), (size_t)vbuf_length(&raw));
        vbuf_freeptr(&raw);
    } else {
        // An attachment, a picture, an HTML twin of the text: not part of the text. An
        // octet stream beside other parts is a file, not the message.
        if (strcasecmp(type, "application/octet-stream") == 0)
            part->charset = CHARCODE_8BIT;
        xlog(XLOG_DEBUG, "%s: part of type %s%s%s left out of the text\n", "mime_parsesinglepart",
             type, name != nullptr ? " named " : "", name != nullptr ? name : "");
        return;
    }
    ps->texts.emplace(part, std::move(text));
}

static bool mime_iscontainer(const char *type)
{
    return mime_prefixcase(type, "multipart/") ||
           mime_equalcase(type, "application/vnd.wap.multipart.mixed") ||
           mime_equalcase(type, "application/vnd.wap.multipart.related");
}

// The top-level values lifted into the mail.
static void mime_settoplevel(mimeparse_t *ps, const mimeheader_t *hdr)
{
    static const char fn[] = "mime_parsepart";
    mimemail_t *mail = ps->mail;
    const char *from = mime_getfield(hdr, HEADER_FROM, "");
    if (from != nullptr) {
        kax_free(mail->from);
        mail->from = xstrdup(from);
    }
    const char *to = mime_getfield(hdr, HEADER_TO, "");
    if (to != nullptr) {
        kax_free(mail->to);
        mail->to = xstrdup(to);
    }
    const char *prio = mime_getfield(hdr, HEADER_XPRIORITY, "");
    if (prio != nullptr && (strcasecmp(prio, "high") == 0 || strtol(prio, nullptr, 10) == 1))
        mail->priority = 1;
    vbuf_init(&mail->subject);
    const char *subject = mime_getfield(hdr, HEADER_SUBJECT, "");
    if (subject != nullptr)
        mime_decodeheader(&mail->subject, subject, (int)strlen(subject));
    const char *msgid = mime_getfield(hdr, HEADER_MESSAGEID, "");
    if (msgid != nullptr) {
        xlog(XLOG_DEBUG, "%s: got message-id `%s'\n", fn, msgid);
        mime_addoption(ps, MGP_KEY_MESSAGEID, msgid);
    }
    const char *refs = mime_getfield(hdr, HEADER_REFERENCES, "");
    if (refs != nullptr) {
        xlog(XLOG_DEBUG, "%s: got references `%s'\n", fn, refs);
        mime_addoption(ps, MGP_KEY_REFERENCES, refs);
    }
}

// The type of a part: its Content-Type's main value, else deftype. A value without a
// subtype ("text") or without any '/' is text/plain, RFC 2045's default for a type that
// cannot be read.
static std::string mime_parttype(const mimeheader_t *hdr, const char *deftype)
{
    const char *type = mime_getfield(hdr, HEADER_CONTENTTYPE, "");
    if (type == nullptr || *type == '\0')
        return deftype;
    const char *slash = strchr(type, '/');
    if (slash == nullptr || slash == type || slash[1] == '\0')
        return "text/plain";
    return type;
}

// Reads one entity (a header block and its body) at pos into *parts. top is set for the
// message itself, where headerlist receives the block's lines; a part without Content-Type
// has type deftype. *stop says what ended the entity: a delimiter of an open multipart, or
// the end of the text. 0, or -1 when the message is unreadable (nested too deep).
static int mime_parsepart(mimeparse_t *ps, const char *pos, bool top, pbuf_t **parts,
                          pbuf_t **headerlist, const char *deftype, mimestop_t *stop)
{
    static const char fn[] = "mime_parsepart";
    mimemail_t *mail = ps->mail;
    if (ps->depth >= MIME_MAXDEPTH) {
        xlog(XLOG_DEBUG, "%s: containers nested deeper than %d\n", fn, MIME_MAXDEPTH);
        return -1;
    }
    mimeheader_t *hdr = new mimeheader_t();
    bool separated = false;
    const char *body = mime_parseheader(ps, pos, hdr, &separated);
    if (top)
        mime_settoplevel(ps, hdr);
    if (headerlist != nullptr) {
        pbuf_free(*headerlist);
        *headerlist = mime_takelines(hdr);
    }
    if (mail->mimeflags & MIME_FLAG_RAWBODY) {
        ps->rawbody = body;
        ps->rawseparated = separated;
        mimeheader_free(hdr);
        stop->level = -1;
        stop->closing = false;
        stop->after = ps->end;
        return 0;
    }

    std::string type = mime_parttype(hdr, deftype);
    pbuf_append(&mail->headerstack, hdr);
    ps->depth++;
    int rc = 0;
    const char *boundary = mime_getfield(hdr, HEADER_CONTENTTYPE, "boundary");
    if (mime_iscontainer(type.c_str()) && boundary != nullptr && *boundary != '\0') {
        // Only a container opens a delimiter: a leaf that names a boundary ends where its
        // container says.
        std::string delim = "--";
        delim.append(boundary, strnlen(boundary, MIME_MAXBOUNDARY));
        xlog(XLOG_DEBUG, "%s: using boundary `%s'\n", fn, delim.c_str());
        ps->bounds.push_back(delim);
        pbuf_append(&mail->boundarystack, &ps->bounds.back());
        const int level = (int)ps->bounds.size() - 1;
        mimestop_t s;
        mime_nextdelim(ps, body, &s); // the preamble is passed over
        if (s.level == level) {
            mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
            part->content_type = xstrdup(type.c_str());
            part->related_start = mime_dupfield(hdr, HEADER_CONTENTTYPE, "start");
            part->related_type = mime_dupfield(hdr, HEADER_CONTENTTYPE, "type");
            part->name = mime_dupfield(hdr, HEADER_CONTENTTYPE, "name");
            part->id = mime_dupfield(hdr, HEADER_CONTENTID, "");
            part->parts = pbuf_create(16, 16, mimemail_freepart_element);
            part->headers = mime_takelines(hdr);
            mime_appendpart(parts, part);
            // RFC 2046 5.1.5: the parts of a digest are messages unless they say otherwise.
            const char *childtype = strcasecmp(type.c_str(), "multipart/digest") == 0
                                        ? "message/rfc822"
                                        : "text/plain";
            while (rc == 0 && s.level == level && !s.closing)
                rc = mime_parsepart(ps, s.after, false, &part->parts, nullptr, childtype, &s);
        }
        pbuf_extractlast(&mail->boundarystack);
        ps->bounds.pop_back();
        if (rc == 0 && s.level == level) {
            // Its closing delimiter: the epilogue runs to the next delimiter of an
            // enclosing multipart.
            mime_nextdelim(ps, s.after, stop);
        } else {
            *stop = s; // ended by an enclosing delimiter or by the end of the text
        }
    } else if (mime_iscontainer(type.c_str())) {
        // A container without a boundary cannot be split: passed over without a part.
        mime_nextdelim(ps, body, stop);
    } else {
        const char *delim = mime_nextdelim(ps, body, stop);
        const char *content_end = stop->level >= 0 ? mime_contentend(body, delim) : ps->end;
        if (body < ps->end || top)
            mime_parsesinglepart(ps, body, content_end, hdr, type.c_str(), parts);
    }
    ps->depth--;
    pbuf_extractlast(&mail->headerstack);
    mimeheader_free(hdr);
    return rc;
}

// Appends the text of the parts that make the message text, as Python's email package
// chooses its body (get_body): inline text/plain leaves; of a multipart/alternative only
// the first child that has text; of a multipart/related only its root (the part that
// "start" names, else the first). Returns whether any part gave text.
static bool mime_collect(mimeparse_t *ps, const mimepart_t *part, std::vector<const mimetext_t *> &out)
{
    if (part == nullptr)
        return false;
    if (part->parts == nullptr) {
        auto it = ps->texts.find(part);
        if (it == ps->texts.end())
            return false;
        out.push_back(&it->second);
        return true;
    }
    const char *type = part->content_type != nullptr ? part->content_type : "";
    int n = pbuf_size(part->parts);
    if (strcasecmp(type, "multipart/alternative") == 0) {
        for (int i = 0; i < n; i++) {
            if (mime_collect(ps, (const mimepart_t *)pbuf_getat(part->parts, i), out))
                return true;
        }
        return false;
    }
    if (strcasecmp(type, "multipart/related") == 0 && n > 0) {
        const mimepart_t *root = nullptr;
        if (part->related_start != nullptr) {
            std::string start = part->related_start;
            for (int i = 0; i < n && root == nullptr; i++) {
                const mimepart_t *child = (const mimepart_t *)pbuf_getat(part->parts, i);
                if (child->id == nullptr)
                    continue;
                std::string id = child->id;
                if (id == start || "<" + start + ">" == id || "<" + id + ">" == start)
                    root = child;
            }
        }
        if (root == nullptr)
            root = (const mimepart_t *)pbuf_getat(part->parts, 0);
        return mime_collect(ps, root, out);
    }
    bool any = false;
    for (int i = 0; i < n; i++)
        any |= mime_collect(ps, (const mimepart_t *)pbuf_getat(part->parts, i), out);
    return any;
}

// Joins the text of the message's text parts and converts it for the target once.
static void mime_maketext(mimeparse_t *ps)
{
    static const char fn[] = "mime_parse";
    mimemail_t *mail = ps->mail;
    std::vector<const mimetext_t *> found;
    for (int i = 0; i < pbuf_size(mail->parts); i++)
        mime_collect(ps, (const mimepart_t *)pbuf_getat(mail->parts, i), found);
    mail->textparts = (int)found.size();
    if (found.empty())
        return;
    bool binary = false, gsm = true;
    for (const mimetext_t *t : found) {
        binary |= t->binary;
        gsm &= t->gsm;
    }
    if (binary) {
        // Data: its bytes as they are, the text beside it (if any) left out.
        int target = mail->mimeflags & MIME_TARGET_MASK;
        bool any = false;
        for (const mimetext_t *t : found) {
            // "8bit" text parts pass only to a target that takes any code.
            if (!t->binary || (target != MIME_TARGET_NONE && !t->octets))
                continue;
            vbuf_append2(mail->body, t->bytes.data(), (int)t->bytes.size());
            any = true;
        }
        if (any)
            mail->charset = CHARCODE_8BIT;
        return;
    }
    mail->gsmtext = gsm ? 1 : 0;
    std::string text;
    for (const mimetext_t *t : found)
        text += t->bytes;
    if (mail->maxsize > 0) {
        int chars = 0;
        size_t cut = std::string::npos;
        for (size_t i = 0; i < text.size(); i++) {
            if (((unsigned char)text[i] & 0xC0) == 0x80)
                continue;
            if (chars == mail->maxsize && cut == std::string::npos)
                cut = i;
            chars++;
        }
        if (cut != std::string::npos) {
            xlog(XLOG_INFO, "%s: text of %d characters cut to %d\n", fn, chars, mail->maxsize);
            text.resize(cut);
        }
    }
    vbuf_append2(&mail->text, text.data(), (int)text.size());
    mail->charset = mime_encode_text(mail, text.data(), (int)text.size(), mail->body);
    // Each text part is in the message's code now.
    for (auto &t : ps->texts) {
        if (!t.second.binary)
            t.second.part->charset = mail->charset;
    }
}

mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary)
{
    static const char fn[] = "mime_parse";
    if (log_get_level() >= XLOG_DEBUG2)
        mime_debug.store(1, std::memory_order_relaxed);
    mimemail_t *mail = mimemail_create();
    mail->boundary = boundary;
    mail->mimeflags = mimeflags;
    mail->maxsize = maxsize;
    int len = msg != nullptr && msglen > 0 ? (int)strnlen(msg, (size_t)msglen) : 0;
    int chunk = len / 2;
    mail->body = vbuf_create(1024, chunk > 1024 ? chunk : 1024);
    xlog(XLOG_DEBUG, "%s: msg=%p msglen=%d maxsize=%d, parts=%p\n", fn, (const void *)msg, msglen,
         maxsize, (void *)mail->parts);
    if (len == 0)
        return mail;

    mimeparse_t ps{};
    ps.mail = mail;
    ps.begin = msg;
    ps.end = msg + len;
    ps.depth = 0;
    // The delimiter strings are pointed to from the mail's stack while their level is read.
    ps.bounds.reserve(MIME_MAXDEPTH + 1);
    mimestop_t stop;
    if (mime_parsepart(&ps, msg, true, &mail->parts, &mail->headers, "text/plain", &stop) != 0) {
        mimemail_free(mail);
        return nullptr;
    }
    mime_storeoptions(&ps);
    if (mimeflags & MIME_FLAG_RAWBODY) {
        // The raw body begins with the line end of the empty line that ended the headers;
        // a block that ran into its body gets one, so the two stay apart.
        const char *pos = ps.rawbody != nullptr ? ps.rawbody : ps.end;
        if (ps.rawseparated) {
            pos--;
            if (pos > ps.begin && pos[-1] == '\r')
                pos--;
        } else {
            vbuf_append2(mail->body, "\r\n", 2);
        }
        vbuf_append2(mail->body, pos, (int)(ps.end - pos));
        return mail;
    }
    mime_maketext(&ps);
    return mail;
}

int mime_charcode2flag(int charcode)
{
    int flag;
    switch (charcode) {
    case 0:
        flag = MIME_TARGET_NONE;
        break;
    case CHARCODE_LATIN1:
        flag = MIME_TARGET_LATIN1;
        break;
    case CHARCODE_UCS2:
        flag = MIME_TARGET_UCS2;
        break;
    default:
        flag = MIME_TARGET_GSM;
        break;
    }
    xlog(XLOG_DEBUG2, "%s: charcode %d -> mimeflag %d\n", "mime_charcode2flag", charcode, flag);
    return flag;
}

mimemail_t *mime_parse2(vbuf_t *mimebuf, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *boundary, int charcode)
{
    int flags;
    if (msgtype == MGP_MSGTYPE_EMAIL) {
        flags = MIME_FLAG_RAWBODY;
    } else {
        flags = 0;
        if (usesubject)
            flags |= MIME_FLAG_SUBJECT;
        if (usesender)
            flags |= MIME_FLAG_SENDER;
    }
    flags |= mime_charcode2flag(charcode);
    return mime_parse(vbuf_notnull(mimebuf), vbuf_length(mimebuf), maxsize, flags, boundary);
}


// The encoded word (RFC 2047) at p, "=?" charset "?" encoding "?" text "?=", without
// white space inside: its parts, and the position after it; NULL when p starts none.
static const char *mime_encodedword(const char *p, const char *end, std::string_view *charset,
                                    char *encoding, std::string_view *text)
{
    if (end - p < 8 || p[0] != '=' || p[1] != '?')
        return nullptr;
    const char *cs = p + 2;
    const char *q = cs;
    while (q < end && *q != '?' && !mime_isblank((unsigned char)*q))
        q++;
    if (q == cs || end - q < 4 || *q != '?' || q[2] != '?')
        return nullptr;
    char enc = (char)tolower((unsigned char)q[1]);
    if (enc != 'q' && enc != 'b')
        return nullptr;
    const char *t = q + 3;
    const char *e = t;
    while (e + 1 < end && !(e[0] == '?' && e[1] == '=') && !mime_isblank((unsigned char)*e))
        e++;
    if (e + 1 >= end || e[0] != '?' || e[1] != '=')
        return nullptr;
    *charset = std::string_view(cs, (size_t)(q - cs));
    *encoding = enc;
    *text = std::string_view(t, (size_t)(e - t));
    return e + 2;
}

int mime_decodeheader(vbuf_t *out, const char *text, int len)
{
    static const char fn[] = "mime_decodeheader";
    if (out == nullptr)
        return 0;
    if (text == nullptr || len <= 0)
        return vbuf_length(out);
    const char *p = text;
    const char *end = text + len;
    const char *plain = p;      // start of the text not yet written
    bool afterword = false;     // only white space since the last encoded word
    vbuf_t decoded;
    vbuf_init0(&decoded);
    while (p < end) {
        std::string_view charset, encoded;
        char encoding = 0;
        const char *next = *p == '=' ? mime_encodedword(p, end, &charset, &encoding, &encoded)
                                     : nullptr;
        if (next == nullptr) {
            if (!mime_isblank((unsigned char)*p))
                afterword = false;
            p++;
            continue;
        }
        // White space between two encoded words is not text (RFC 2047 6.2).
        if (!afterword)
            vbuf_append2(out, plain, (int)(p - plain));
        std::string cs(charset);
        size_t star = cs.find('*'); // RFC 2231 language: "utf-8*de"
        if (star != std::string::npos)
            cs.resize(star);
        std::string word(encoded);
        vbuf_init(&decoded);
        if (encoding == 'q')
            xfromqp(word.c_str(), &decoded, 1);
        else
            xsfrom64(word.c_str(), &decoded);
        if (mime_charsetis(cs.c_str(), {"utf-8", "utf8"}) &&
            utf8_valid(vbuf_notnull(&decoded), vbuf_length(&decoded))) {
            vbuf_appendbuf(out, &decoded);
        } else if (mime_charsetis(cs.c_str(), {"iso-8859-1", "latin1", "latin-1"})) {
            xstrcharset2(vbuf_notnull(&decoded), vbuf_length(&decoded), CHARCODE_LATIN1,
                         CHARCODE_UTF8, out);
        } else if (conv_charset_to_utf8(cs.c_str(), vbuf_notnull(&decoded), vbuf_length(&decoded),
                                        out) < 0) {
            xlog(XLOG_INFO, "%s: encoded word in unknown charset %s, its bytes replaced\n", fn,
                 cs.c_str());
        }
        p = plain = next;
        afterword = true;
    }
    vbuf_append2(out, plain, (int)(end - plain));
    vbuf_freeptr(&decoded);
    return vbuf_length(out);
}


// Appends text with its CR bytes dropped.
static void mime_appendnocr(vbuf_t *out, const char *data, int len)
{
    vbuf_appendstripcr2(out, data, len);
}

void mime_text_to_utf8(vbuf_t *out, const char *data, int datalen, const char *charset)
{
    static const char fn[] = "mime_text_to_utf8";
    static const char replacement[] = "\xEF\xBF\xBD";
    if (out == nullptr || data == nullptr || datalen <= 0)
        return;
    xlog(XLOG_DEBUG2, "%s: charset %s\n", fn, charset != nullptr ? charset : "(none)");
    vbuf_t converted;
    vbuf_init0(&converted);
    if (charset == nullptr || *charset == '\0') {
        // No charset: 8-bit text that is valid UTF-8 is UTF-8 (as mail programs write it by
        // default), anything else the Latin-1 that the bytes spell.
        if (utf8_valid(data, datalen))
            mime_appendnocr(out, data, datalen);
        else
            xstrcharset2(data, datalen, CHARCODE_LATIN1, CHARCODE_UTF8, &converted);
    } else if (mime_charsetis(charset, {"iso-8859-1", "latin1", "latin-1", "iso_8859-1", "l1"})) {
        xstrcharset2(data, datalen, CHARCODE_LATIN1, CHARCODE_UTF8, &converted);
    } else if (mime_charsetis(charset, {"utf-8", "utf8"}) && utf8_valid(data, datalen)) {
        mime_appendnocr(out, data, datalen);
    } else if (mime_charsetis(charset, {"ucs-2", "ucs2", "ISO-10646-UCS-2"})) {
        // 16-bit big-endian codes: an odd last byte is half a character.
        int even = datalen & ~1;
        conv_charset_to_utf8("UCS-2BE", data, even, &converted);
        if (even != datalen)
            vbuf_append2(&converted, replacement, 3);
    } else if (mime_isgsm(charset)) {
        // Unpacked GSM codes are 7 bits: a byte above 0x7F is none.
        std::string codes;
        codes.reserve((size_t)datalen);
        for (int i = 0; i < datalen; i++) {
            unsigned char c = (unsigned char)data[i];
            if (c < 0x80) {
                codes += (char)c;
                continue;
            }
            xstrcharset2(codes.data(), (int)codes.size(), CHARCODE_GSM7, CHARCODE_UTF8, &converted);
            codes.clear();
            vbuf_append2(&converted, replacement, 3);
        }
        xstrcharset2(codes.data(), (int)codes.size(), CHARCODE_GSM7, CHARCODE_UTF8, &converted);
    } else if (conv_charset_to_utf8(charset, data, datalen, &converted) < 0) {
        // Bytes that are no character of the charset become U+FFFD, and a charset iconv does
        // not know keeps only its ASCII bytes: raw bytes are never taken for another code.
        xlog(XLOG_INFO, "%s: unknown charset %s: its non-ASCII bytes replaced\n", fn, charset);
    }
    mime_appendnocr(out, vbuf_notnull(&converted), vbuf_length(&converted));
    vbuf_freeptr(&converted);
}

int mime_encode_text(const mimemail_t *mail, const char *utf8, int len, vbuf_t *out)
{
    static const char fn[] = "mime_encode_text";
    int target = mail != nullptr ? mail->mimeflags & MIME_TARGET_MASK : MIME_TARGET_GSM;
    if (utf8 == nullptr || len < 0)
        len = 0;
    std::string fixed;
    if (!utf8_valid(utf8, len)) {
        vbuf_t l1;
        vbuf_init0(&l1);
        xstrcharset2(utf8, len, CHARCODE_LATIN1, CHARCODE_UTF8, &l1);
        fixed.assign(vbuf_notnull(&l1), (size_t)vbuf_length(&l1));
        vbuf_freeptr(&l1);
        utf8 = fixed.data();
        len = (int)fixed.size();
    }
    if (target == MIME_TARGET_NONE) {
        if (mail != nullptr && mail->gsmtext) {
            target = MIME_TARGET_GSM;
        } else {
            bool latin1 = true;
            conv_t conv;
            conv_init(&conv, utf8, len);
            for (unsigned cp; latin1 && (cp = get_utf8(&conv)) != (unsigned)-1;)
                latin1 = cp < 256;
            target = latin1 ? MIME_TARGET_LATIN1 : MIME_TARGET_UCS2;
        }
    }
    switch (target) {
    case MIME_TARGET_LATIN1:
        xlog(XLOG_DEBUG2, "%s: convert utf8 to latin1\n", fn);
        conv_utf8_to_latin1(utf8, len, out, ' ');
        return CHARCODE_LATIN1;
    case MIME_TARGET_UCS2:
        xlog(XLOG_DEBUG2, "%s: convert utf8 to ucs2\n", fn);
        conv_utf8_to_ucs2(utf8, len, out);
        return CHARCODE_UCS2;
    default:
        xlog(XLOG_DEBUG2, "%s: convert utf8 to gsm\n", fn);
        conv_utf8_to_gsm(utf8, len, out, ' ');
        return CHARCODE_GSM7;
    }
}

int mime_append_converted(vbuf_t *message, const mimemail_t *mail, const char *data,
                          int datalen, const char *charset, int *part_charset)
{
    static const char fn[] = "mime_append_converted";
    int target = mail != nullptr ? mail->mimeflags & MIME_TARGET_MASK : MIME_TARGET_GSM;
    if (data == nullptr || datalen < 0)
        datalen = 0;
    xlog(XLOG_DEBUG2, "%s: charset %s destcharset %d\n", fn, charset != nullptr ? charset : "(none)",
         target);
    int code = 0;
    if (charset != nullptr && strcasecmp(charset, "8bit") == 0) {
        if (target == MIME_TARGET_NONE) {
            vbuf_appendstripcr2(message, data, datalen);
            code = CHARCODE_8BIT;
        }
    } else {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        mime_text_to_utf8(&utf8, data, datalen, charset);
        mimemail_t one{};
        one.mimeflags = target;
        one.gsmtext = mime_isgsm(charset) ? 1 : 0;
        code = mime_encode_text(&one, vbuf_notnull(&utf8), vbuf_length(&utf8), message);
        vbuf_freeptr(&utf8);
    }
    if (code != 0 && part_charset != nullptr)
        *part_charset = code;
    return 0;
}
