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
    auto it = ps->optindex.find(key);
    if (it != ps->optindex.end())
        ps->options[it->second].second = value;
    else
        mime_addoption(ps, key, value);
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

// Reads a header block into hdr; returns the start of the empty line that ended it, or
// the end of the text.
static const char *mime_parseheader(mimeparse_t *ps, const char *pos, mimeheader_t *hdr)
{
    std::string line;
    const char *p = pos;
    while (p < ps->end) {
        bool empty = false;
        const char *next = mime_getheaderline(p, ps->end, line, &empty);
        if (empty)
            return p;
        mime_parseheaderline(ps, hdr, line);
        p = next;
    }
    return ps->end;
}

// The position after the line end at p (CR bytes, then an optional LF).
static const char *mime_skiplineend(const char *p, const char *end)
{
    while (p < end && *p == '\r')
        p++;
    if (p < end && *p == '\n')
        p++;
    return p;
}

// Looks for the delimiter (with its leading line end) at or after pos. Returns where the
// content before it ends (before the CR LF or LF), or NULL; *after is the position after the
// delimiter line, *closing set for the closing delimiter.
static const char *mime_findboundary(const char *pos, const char *end, const std::string &delim,
                                     const char **after, int *closing)
{
    // delim is "\n--" and the boundary; a CR before the LF belongs to the line end too.
    const char *hit = (const char *)memmem(pos, end - pos, delim.data(), delim.size());
    if (hit == nullptr)
        return nullptr;
    const char *content_end = hit > pos && hit[-1] == '\r' ? hit - 1 : hit;
    const char *p = hit + delim.size();
    *closing = 0;
    if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
        *closing = 1;
        p += 2;
    }
    while (p < end && (*p == ' ' || *p == '\t'))
        p++; // transport padding
    p = mime_skiplineend(p, end);
    *after = p;
    return content_end;
}

static const std::string *mime_innerdelim(mimeparse_t *ps)
{
    int n = pbuf_size(&ps->mail->boundarystack);
    return n > 0 ? (const std::string *)pbuf_getat(&ps->mail->boundarystack, n - 1) : nullptr;
}

// Reads the content of a leaf up to the innermost open delimiter. Returns the position
// after it (the end of the text when there is none); *last is set after the closing one.
static const char *mime_readtoboundary(mimeparse_t *ps, const char *pos, const char **content_end,
                                       int *last)
{
    const std::string *delim = mime_innerdelim(ps);
    *content_end = ps->end;
    if (delim == nullptr)
        return ps->end;
    const char *after = nullptr;
    int closing = 0;
    // A delimiter right after the empty line of the header block shares that line's end:
    // the part is empty.
    const char *from = pos > ps->begin && pos[-1] == '\n' ? pos - 1 : pos;
    const char *cend = mime_findboundary(from, ps->end, *delim, &after, &closing);
    if (cend == nullptr)
        return ps->end; // no delimiter: the part runs to the end
    *content_end = cend > pos ? cend : pos;
    if (closing) {
        *last = 1;
        // One blank line after a closing delimiter is skipped, so that the next delimiter
        // of the enclosing container starts the next block.
        if (after < ps->end && (*after == '\r' || *after == '\n'))
            after = mime_skiplineend(after, ps->end);
    }
    return after;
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

// Reads one leaf at pos into parts. Returns the position after it, or NULL when its text
// cannot be converted.
static const char *mime_parsesinglepart(mimeparse_t *ps, const char *pos, mimeheader_t *hdr,
                                        pbuf_t **parts)
{
    mimemail_t *mail = ps->mail;
    if (pos >= ps->end)
        return pos;
    const char *content_end = nullptr;
    const char *next = mime_readtoboundary(ps, pos, &content_end, &hdr->last);

    const char *type = mime_getfield(hdr, HEADER_CONTENTTYPE, "");
    if (type == nullptr)
        type = "text/plain";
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
    part->body = body;
    part->headers = mime_takelines(hdr);
    mime_appendpart(parts, part);
    if (mime_equalcase(charset, "utf-8"))
        part->charset = CHARCODE_UTF8;

    // A text sent as a file ("Content-Disposition: attachment") is not message text.
    bool attachment = mime_equalcase(mime_getfield(hdr, HEADER_DISPOSITION, ""), "attachment");
    if (strcasecmp(type, "text/plain") == 0 && !attachment) {
        if (mime_append_converted(mail->body, mail, vbuf_notnull(body), vbuf_length(body),
                                  charset, &part->charset) < 0)
            return nullptr;
    } else if (strcasecmp(type, "application/octet-stream") == 0 && ps->depth <= 1) {
        // The whole message as bytes: how a gateway writes an 8-bit message as mail.
        vbuf_appendstripcr2(mail->body, vbuf_notnull(body), vbuf_length(body));
        part->charset = CHARCODE_8BIT;
    } else {
        // An attachment, a picture, an HTML twin of the text: not part of the text. An
        // octet stream beside other parts is a file, not the message.
        if (strcasecmp(type, "application/octet-stream") == 0)
            part->charset = CHARCODE_8BIT;
        xlog(XLOG_DEBUG, "%s: part of type %s%s%s left out of the text\n", "mime_parsesinglepart",
             type, name != nullptr ? " named " : "", name != nullptr ? name : "");
        return next;
    }
    if (part->charset != 0)
        mail->charset = part->charset;
    return next;
}

static const char *mime_parsepart(mimeparse_t *ps, const char *pos, int *last, pbuf_t **parts,
                                  pbuf_t **headerlist);

// Reads the children of the container whose header block is hdr, from pos.
static const char *mime_parsemultipart(mimeparse_t *ps, const char *pos, mimeheader_t *hdr,
                                       pbuf_t **parts, bool empty)
{
    mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
    part->content_type = mime_dupfield(hdr, HEADER_CONTENTTYPE, "");
    part->related_start = mime_dupfield(hdr, HEADER_CONTENTTYPE, "start");
    part->related_type = mime_dupfield(hdr, HEADER_CONTENTTYPE, "type");
    part->name = mime_dupfield(hdr, HEADER_CONTENTTYPE, "name");
    part->id = mime_dupfield(hdr, HEADER_CONTENTID, "");
    part->parts = pbuf_create(16, 16, mimemail_freepart_element);
    part->headers = mime_takelines(hdr);
    mime_appendpart(parts, part);
    if (empty)
        return pos;
    int last = 0;
    while (!last) {
        pos = mime_parsepart(ps, pos, &last, &part->parts, nullptr);
        if (pos == nullptr)
            return nullptr;
    }
    return pos;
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

// Reads one part (its header block and what follows) at pos into parts. last is NULL at
// the top level, where headerlist receives the block's lines. Returns the position after
// the part, or NULL when the message is unreadable.
static const char *mime_parsepart(mimeparse_t *ps, const char *pos, int *last, pbuf_t **parts,
                                  pbuf_t **headerlist)
{
    static const char fn[] = "mime_parsepart";
    mimemail_t *mail = ps->mail;
    if (pos >= ps->end) {
        if (last != nullptr)
            *last = 1;
        return pos;
    }
    if (ps->depth >= MIME_MAXDEPTH) {
        xlog(XLOG_DEBUG, "%s: containers nested deeper than %d\n", fn, MIME_MAXDEPTH);
        return nullptr;
    }
    mimeheader_t *hdr = new mimeheader_t();
    const char *emptyline = mime_parseheader(ps, pos, hdr);
    if (last == nullptr)
        mime_settoplevel(ps, hdr);
    if (headerlist != nullptr) {
        pbuf_free(*headerlist);
        *headerlist = mime_takelines(hdr);
    }
    if (mail->mimeflags & MIME_FLAG_RAWBODY) {
        mimeheader_free(hdr);
        return emptyline;
    }

    std::string *delim = nullptr;
    const char *boundary = mime_getfield(hdr, HEADER_CONTENTTYPE, "boundary");
    if (boundary != nullptr) {
        delim = new std::string("\n--");
        delim->append(boundary, strnlen(boundary, MIME_MAXBOUNDARY));
        xlog(XLOG_DEBUG, "%s: using boundary `%s'\n", fn, delim->c_str() + 1);
        pbuf_append(&mail->boundarystack, delim);
    }
    pbuf_append(&mail->headerstack, hdr);
    ps->depth++;

    const char *type = mime_getfield(hdr, HEADER_CONTENTTYPE, "");
    const char *next;
    if (mime_iscontainer(type)) {
        const char *after = nullptr;
        int closing = 0;
        if (delim == nullptr) {
            // A container without a boundary parameter cannot be split: its content, up
            // to the enclosing delimiter, is passed over without a part.
            const char *content_end = nullptr;
            next = mime_readtoboundary(ps, mime_skiplineend(emptyline, ps->end), &content_end,
                                       &hdr->last);
        } else if (mime_findboundary(emptyline, ps->end, *delim, &after, &closing) == nullptr) {
            // Its delimiter never occurs: nothing remains to be read, and no part.
            next = ps->end;
        } else {
            // A closing delimiter first: a container without children.
            next = mime_parsemultipart(ps, after, hdr, parts, closing != 0);
        }
    } else {
        next = mime_parsesinglepart(ps, mime_skiplineend(emptyline, ps->end), hdr, parts);
    }

    ps->depth--;
    if (last != nullptr && next != nullptr)
        *last = hdr->last;
    pbuf_extractlast(&mail->headerstack);
    mimeheader_free(hdr);
    if (delim != nullptr) {
        pbuf_extractlast(&mail->boundarystack);
        delete delim;
    }
    return next;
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
    if (maxsize > 0 && chunk > maxsize)
        chunk = maxsize;
    mail->body = vbuf_create(1024, chunk > 1024 ? chunk : 1024);
    if (maxsize > 0)
        vbuf_setmaxlen(mail->body, (uint32_t)maxsize);
    xlog(XLOG_DEBUG, "%s: msg=%p msglen=%d maxsize=%d, parts=%p\n", fn, (const void *)msg, msglen,
         maxsize, (void *)mail->parts);
    if (len == 0)
        return mail;

    mimeparse_t ps{};
    ps.mail = mail;
    ps.begin = msg;
    ps.end = msg + len;
    ps.depth = 0;
    const char *pos = mime_parsepart(&ps, msg, nullptr, &mail->parts, &mail->headers);
    if (pos == nullptr) {
        mimemail_free(mail);
        return nullptr;
    }
    mime_storeoptions(&ps);
    if (mimeflags & MIME_FLAG_RAWBODY)
        vbuf_append2(mail->body, pos, (int)(ps.end - pos));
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

static bool mime_charsetis(const char *charset, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (strcasecmp(charset, name) == 0)
            return true;
    }
    return false;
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


int mime_append_converted(vbuf_t *message, const mimemail_t *mail, const char *data,
                          int datalen, const char *charset, int *part_charset)
{
    static const char fn[] = "mime_append_converted";
    int target = mail != nullptr ? mail->mimeflags & MIME_TARGET_MASK : MIME_TARGET_GSM;
    int maxsize = mail != nullptr ? mail->maxsize : 0;
    if (data == nullptr || datalen < 0)
        datalen = 0;
    xlog(XLOG_DEBUG2, "%s: charset %s destcharset %d\n", fn, charset != nullptr ? charset : "(none)",
         target);
    if (charset == nullptr) {
        vbuf_appendstripcr2(message, data, datalen);
        return 0;
    }
    int code = 0;
    // Latin-1 and UTF-8 are read here; every other charset through iconv into UTF-8.
    bool latin1 = mime_charsetis(charset, {"iso-8859-1", "latin1", "latin-1", "iso_8859-1", "l1"});
    bool utf8 = mime_charsetis(charset, {"utf-8", "utf8"});
    bool gateway = mime_charsetis(charset, {"ucs-2", "ucs2", "ISO-10646-UCS-2", "8bit", "ia5",
                                            "gsm-7"});
    // Text in bytes loses its CR bytes whatever its charset and target, as a copy does, so
    // a mail gives the same text in Latin-1 as in UTF-8. A CR byte never stands inside a
    // UTF-8 sequence, so dropping it first keeps the sequences whole.
    std::string nocr;
    if ((latin1 || utf8) && datalen > 0 && memchr(data, '\r', (size_t)datalen)) {
        nocr.reserve((size_t)datalen);
        for (int i = 0; i < datalen; i++) {
            if (data[i] != '\r')
                nocr += data[i];
        }
        data = nocr.data();
        datalen = (int)nocr.size();
    }
    vbuf_t converted;
    vbuf_init0(&converted);
    if (!latin1 && !gateway && (!utf8 || !utf8_valid(data, datalen))) {
        // Into UTF-8: bytes that are no character of the charset become U+FFFD, and a
        // charset iconv does not know keeps only its ASCII bytes; its raw bytes are never
        // taken for text of another code.
        if (conv_charset_to_utf8(charset, data, datalen, &converted) < 0)
            xlog(XLOG_INFO, "%s: unknown charset %s: its non-ASCII bytes replaced\n", fn, charset);
        nocr.clear();
        for (int i = 0; i < vbuf_length(&converted); i++) {
            char c = vbuf_notnull(&converted)[i];
            if (c != '\r')
                nocr += c;
        }
        data = nocr.data();
        datalen = (int)nocr.size();
        utf8 = true;
    }
    // The GSM conversions of 8-bit text stop at maxsize input bytes: each byte gives at
    // least one code, so more could not fit anyway.
    int gsmlen = maxsize > 0 && maxsize < datalen ? maxsize : datalen;
    if (latin1) {
        switch (target) {
        case MIME_TARGET_LATIN1:
        case MIME_TARGET_NONE:
            xlog(XLOG_DEBUG2, "%s: convert 7bit to latin1\n", fn);
            vbuf_appendstripcr2(message, data, datalen);
            code = CHARCODE_LATIN1;
            break;
        case MIME_TARGET_UCS2:
            xlog(XLOG_DEBUG2, "%s: convert latin1 to ucs2\n", fn);
            conv_latin1_to_ucs2(data, datalen, message);
            code = CHARCODE_UCS2;
            break;
        default:
            xlog(XLOG_DEBUG2, "%s: convert latin1 to gsm\n", fn);
            conv_iso88591_to_gsm(data, gsmlen, message, ' ');
            code = CHARCODE_GSM7;
            break;
        }
    } else if (utf8) {
        switch (target) {
        case MIME_TARGET_LATIN1:
            conv_utf8_to_latin1(data, datalen, message, ' ');
            code = CHARCODE_LATIN1;
            break;
        case MIME_TARGET_UCS2:
        case MIME_TARGET_NONE:
            xlog(XLOG_DEBUG2, "%s: convert utf8 to ucs2\n", fn);
            conv_utf8_to_ucs2(data, datalen, message);
            code = CHARCODE_UCS2;
            break;
        default:
            xlog(XLOG_DEBUG2, "%s: convert utf8 to gsm\n", fn);
            conv_utf8_to_gsm(data, datalen, message, ' ');
            code = CHARCODE_GSM7;
            break;
        }
    } else if (mime_charsetis(charset, {"ucs-2", "ucs2", "ISO-10646-UCS-2"})) {
        // UCS-2 passes only untouched: dropping its 0x0D bytes, as text copies do, would
        // shift every character after them.
        if (target == MIME_TARGET_NONE) {
            vbuf_append2(message, data, datalen);
            code = CHARCODE_UCS2;
        }
    } else if (strcasecmp(charset, "8bit") == 0) {
        if (target == MIME_TARGET_NONE) {
            vbuf_appendstripcr2(message, data, datalen);
            code = CHARCODE_8BIT;
        }
    } else if (mime_charsetis(charset, {"ia5", "gsm-7"})) {
        switch (target) {
        case MIME_TARGET_LATIN1:
            xstrcharset2(data, datalen, CHARCODE_GSM7, CHARCODE_LATIN1, message);
            code = CHARCODE_LATIN1;
            break;
        case MIME_TARGET_UCS2:
            xstrcharset2(data, datalen, CHARCODE_GSM7, CHARCODE_UCS2, message);
            code = CHARCODE_UCS2;
            break;
        default:
            vbuf_append2(message, data, datalen);
            code = CHARCODE_GSM7;
            break;
        }
    }
    vbuf_freeptr(&converted);
    if (code != 0 && part_charset != nullptr)
        *part_charset = code;
    return 0;
}
