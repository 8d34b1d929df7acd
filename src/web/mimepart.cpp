// MIME records: the mail and part records with their release, and the queries on a part
// tree that the MMS encoders use (by content id or name, the SMIL part, the leaf count).
#include <cstring>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/mime.h"
#include "web/rfc822.h"

// Allocates mail records, releases them and the part trees below them, and searches those trees.
// The release functions accept null, and the pointer forms also clear the caller's variable. The
// searches go through a tree in document order and return pointers into it, so a result lives only
// as long as its tree. The SMIL search may also rewrite the type of the part it picks.
mimemail_t *mimemail_create(void)
{
    mimemail_t *mail = (mimemail_t *)kax_calloc(1, sizeof(mimemail_t));
    vbuf_init0(&mail->subject);
    vbuf_init0(&mail->text);
    mgp_oh_init_slots(&mail->oh, 4);
    // With PBUF_NOFREE, releasing either stack leaves the things it points at alone, so whatever
    // is pushed needs an owner elsewhere.
    pbuf_init(&mail->headerstack, 4, 4, PBUF_NOFREE);
    pbuf_init(&mail->boundarystack, 4, 4, PBUF_NOFREE);
    return mail;
}

void mimemail_free(mimemail_t *mail)
{
    if (mail == nullptr)
        return;
    kax_free(mail->from);
    kax_free(mail->to);
    vbuf_destroy(mail->body);
    // subject and text sit inside the record, so only their contents are released; body above is
    // an allocation of its own.
    vbuf_freeptr(&mail->subject);
    vbuf_freeptr(&mail->text);
    mgp_oh_destroy(&mail->oh);
    pbuf_free(mail->parts);
    pbuf_free(mail->headers);
    pbuf_destroy(&mail->headerstack);
    pbuf_destroy(&mail->boundarystack);
    kax_free(mail);
}

void mimemail_free_ptr(mimemail_t **mail)
{
    if (mail == nullptr)
        return;
    mimemail_free(*mail);
    *mail = nullptr;
}

// Gives the release function the void pointer signature that a pbuf takes, so a list created with
// it owns its parts.
void mimemail_freepart_element(void *part) { mimemail_freepart((mimepart_t *)part); }

void mimemail_freepart(mimepart_t *part)
{
    if (part == nullptr)
        return;
    kax_free(part->content_type);
    kax_free(part->id);
    kax_free(part->name);
    kax_free(part->related_type);
    kax_free(part->related_start);
    kax_free(part->charsetname);
    vbuf_destroy(part->body);
    pbuf_free(part->headers);
    // When the list was created with mimemail_freepart_element, this comes back to this function
    // for each child and so frees the whole subtree.
    pbuf_free(part->parts);
    kax_free(part);
}

void mimepart_free_ptr(mimepart_t **part)
{
    if (part == nullptr)
        return;
    mimemail_freepart(*part);
    *part = nullptr;
}

static const char *mime_notnull(const char *s) { return s != nullptr ? s : "(null)"; }

static bool mime_matches(const mimepart_t *part, const char *name)
{
    const char *id = part->id;
    if (id != nullptr && id[0] != 0) {
        // An empty id would begin every name; it names nothing.
        size_t idlen = strlen(id);
        if (strncasecmp(id, name, idlen) == 0)
            return true;
        // Tries the id without its first and last byte: for "<a.gif>" idlen is 7 and the five
        // bytes "a.gif" are compared. An idlen of 2 would compare nothing and match every name; 1
        // would wrap the count.
        if (idlen > 2 && strncasecmp(id + 1, name, idlen - 2) == 0)
            return true;
    }
    return part->name != nullptr && strcasecmp(part->name, name) == 0;
}

// A part is tested before its children, and the first match in document order wins.
mimepart_t *mime_findpart(const pbuf_t *parts, const char *name)
{
    static const char fn[] = "mime_findpart";
    if (parts == nullptr || name == nullptr)
        return nullptr;
    for (int i = 0; i < pbuf_size(parts); i++) {
        mimepart_t *part = (mimepart_t *)pbuf_getat(parts, i);
        if (part == nullptr)
            continue;
        xlog(XLOG_DEBUG, "%s: Looking for %s, name=%s/%s, type=%s, subparts=%s, body=%s\n", fn,
             name, mime_notnull(part->id), mime_notnull(part->name),
             mime_notnull(part->content_type), part->parts != nullptr ? "yes" : "no",
             part->body != nullptr ? "yes" : "no");
        if (mime_matches(part, name))
            return part;
        // A leaf has null parts, which the check at the top answers with null; that ends the
        // recursion.
        mimepart_t *found = mime_findpart(part->parts, name);
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

static bool mime_is_smil(const mimepart_t *part)
{
    return part->content_type != nullptr && strcasecmp(part->content_type, "application/smil") == 0;
}

// A real SMIL part at the top level is returned; anything else found is left in
// *remembered for the caller.
static mimepart_t *mime_findsmil2(const pbuf_t *parts, bool top, mimepart_t **remembered)
{
    static const char fn[] = "mime_findsmil";
    for (int i = 0; i < pbuf_size(parts); i++) {
        mimepart_t *part = (mimepart_t *)pbuf_getat(parts, i);
        if (part == nullptr)
            continue;
        // The return value can be dropped: with top false the call returns null and reports only
        // through remembered.
        if (part->parts != nullptr) {
            mime_findsmil2(part->parts, false, remembered);
            continue;
        }
        if (mime_is_smil(part)) {
            xlog(XLOG_DEBUG2, "%s: Part `%s' is a real application/smil.\n", fn,
                 mime_notnull(part->name));
            if (top)
                return part;
            *remembered = part;
            // The scan goes on, so a later nested SMIL part replaces an earlier one, and also a
            // part remembered for its name.
            continue;
        }
        // The file name is the weakest evidence: it counts only while nothing is remembered, so
        // the first ".smil" name is kept.
        if (*remembered == nullptr && part->name != nullptr) {
            const char *dot = strrchr(part->name, '.');
            if (dot != nullptr && strcasecmp(dot, ".smil") == 0)
                *remembered = part;
        }
    }
    return nullptr;
}

mimepart_t *mime_findsmil(const pbuf_t *parts)
{
    if (parts == nullptr)
        return nullptr;
    mimepart_t *remembered = nullptr;
    mimepart_t *found = mime_findsmil2(parts, true, &remembered);
    if (found != nullptr)
        return found;
    // A part chosen by its name gets the SMIL type, so that code reading content_type afterwards
    // treats it as SMIL.
    if (remembered != nullptr && !mime_is_smil(remembered)) {
        kax_free(remembered->content_type);
        remembered->content_type = xstrdup("application/smil");
    }
    return remembered;
}

// A multipart/alternative counts once, as its children are versions of the same content, and an
// empty one counts zero. One leaf, an alternative of three and a mixed part with two leaves give 1
// + 1 + 2 = 4.
static int mime_countleafs(const pbuf_t *parts)
{
    int count = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        const mimepart_t *part = (const mimepart_t *)pbuf_getat(parts, i);
        if (part == nullptr)
            continue;
        if (part->parts == nullptr)
            count++;
        else if (part->content_type != nullptr &&
                 strcasecmp(part->content_type, "multipart/alternative") == 0)
            count += pbuf_size(part->parts) > 0 ? 1 : 0;
        else
            count += mime_countleafs(part->parts);
    }
    return count;
}

// Names play no part in the count: leaves without one are included.
int mime_countnamedleafs(const pbuf_t *parts)
{
    int count = mime_countleafs(parts);
    xlog(XLOG_DEBUG, "%s: Found %d parts\n", "mime_countnamedleafs", count);
    return count;
}
