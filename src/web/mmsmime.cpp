// MMS bodies from MIME parts: a mail's or an MM7/PAP entity's parts written as the entry's
// Content-Type HEADER option and MM1 multipart MESSAGE.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/mmsmime.h"
#include "web/wsp.h"

namespace {

// Numbers for made-up part names, unique within the process.
std::atomic<unsigned> next_part_number{1};

// The extension keeps its dot, because walk compares it with the tail of a part name from its last
// dot on.
struct ext_type_t {
    const char *ext;
    const char *type;
};

const ext_type_t ext_types[] = {
    {".html", "text/html"}, {".txt", "text/plain"},  {".gif", "image/gif"},
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
    {".bmp", "image/vnd.wap.wbmp"}, {".amr", "audio/amr"}, {".3gp", "video/3gp"},
    {".smil", "application/smil"},
};

// Shared by one whole recursion: the buffer that leaves are appended to and how many went in,
// which mms_encodebody needs for the leading count.
struct walk_t {
    vbuf_t *body;
    int count;
};

// Goes depth-first through the part tree: a container only recurses and a leaf with content is
// appended, so nested multiparts come out as one flat list. The tree changes on the way, since a
// multipart/alternative loses its first part and unnamed leaves gain a name.
void walk(mimepart_t *part, walk_t *w)
{
    static const char fn[] = "appendmmspart";
    if (part == nullptr)
        return;
    if (part->parts != nullptr) {
        const char *type = part->content_type != nullptr ? part->content_type : "";
        xlog(XLOG_DEBUG, "%s: Part has type %s, recursing %d subparts.\n", fn, type, pbuf_size(part->parts));
        if (strcasecmp(type, "multipart/alternative") == 0) {
            // Extraction takes the part out of the list, so it has to be freed here once its
            // leaves are written.
            mimepart_t *first = (mimepart_t *)pbuf_extractfirst(part->parts);
            walk(first, w);
            mimemail_freepart(first);
        } else {
            for (int i = 0; i < pbuf_size(part->parts); i++)
                walk((mimepart_t *)pbuf_getat(part->parts, i), w);
        }
        xlog(XLOG_DEBUG, "%s: Part type %s done.\n", fn, type);
        return;
    }
    // An empty leaf leaves the count untouched as well, so the count still matches the parts that
    // were written.
    if (part->body == nullptr || vbuf_length(part->body) == 0)
        return;
    if (part->name == nullptr) {
        const char *slash = part->content_type != nullptr ? strchr(part->content_type, '/') : nullptr;
        // The subtype serves as extension: an unnamed image/gif part numbered 10 becomes
        // part-0000000A.gif, while text/plain or a type without a slash gives txt.
        const char *ext = slash == nullptr || strcasecmp(part->content_type, "text/plain") == 0 ? "txt" : slash + 1;
        char name[96];
        snprintf(name, sizeof(name), "part-%08X.%.60s", next_part_number.fetch_add(1), ext);
        part->name = xstrdup(name);
    }
    const char *type = part->content_type;
    // A declared type wins unless it is too general; then the extension decides, so photo.JPG sent
    // as application/octet-stream goes out as image/jpeg. With no match octet-stream stays, and
    // only a missing type becomes text/plain.
    if (type == nullptr || strcasecmp(type, "application/octet-stream") == 0) {
        const char *dot = strrchr(part->name, '.');
        for (const auto &e : ext_types)
            if (dot != nullptr && strcasecmp(dot, e.ext) == 0)
                type = e.type;
        if (type == nullptr)
            type = "text/plain";
    }
    xlog(XLOG_DEBUG, "%s: Appending file `%s' with type `%s', length %d\n", fn, part->name, type,
         vbuf_length(part->body));
    // The part keeps its charset and its Content-ID: the presentation refers to the id.
    mms_append_part(w->body, vbuf_tostring(part->body), vbuf_length(part->body), part->name, type,
                    part->charsetname, part->id);
    w->count++;
}

} // namespace

void appendmmspart(mimepart_t *part, vbuf_t *body)
{
    walk_t w{body, 0};
    walk(part, &w);
}

void mms_encodebody(pbuf_t *parts, QE *qe)
{
    static const char fn[] = "mms_encodebody";
    mimepart_t *smil = mime_findsmil(parts);
    vbuf_t ct;
    vbuf_init0(&ct);
    if (smil != nullptr)
        mms_append_contenttype(&ct, "application/vnd.wap.multipart.related", "application/smil", smil->name);
    else
        mms_append_contenttype(&ct, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    // Added and not replaced, because an entry holds a HEADER option for each MM1 field.
    qe_option_add2(qe, MGP_KEY_HEADER, vbuf_tostring(&ct), vbuf_length(&ct));
    vbuf_freeptr(&ct);

    // The count goes in front of the parts, so they are written first.
    vbuf_t *partsbuf = vbuf_create(4096, 4096);
    walk_t w{partsbuf, 0};
    for (int i = 0; i < pbuf_size(parts); i++)
        walk((mimepart_t *)pbuf_getat(parts, i), &w);
    xlog(XLOG_DEBUG, "%s: %d parts at %p, smil=%s\n", fn, w.count, (void *)parts,
         smil != nullptr && smil->name != nullptr ? smil->name : "<none>");
    vbuf_t body;
    vbuf_init0(&body);
    // A uintvar holds seven bits a byte, with the top bit set on all but the last: 3 parts give
    // 03, 200 would give 81 48.
    wap_encode_uintvar_integer(&body, (uint64_t)w.count);
    vbuf_appendbuf(&body, partsbuf);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_tostring(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    vbuf_destroy(partsbuf);
}
