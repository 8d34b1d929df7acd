// The keyword-store entry: creation, copy and release.
#include <initializer_list>

#include "message/kwstore.h"

#include "runtime/memory.h"

kwentry_t *kwentry_create(void)
{
    // The zeroed block leaves every string pointer NULL and dlr and sent_at at 0 until a caller
    // fills them in.
    kwentry_t *entry = (kwentry_t *)kax_calloc(1, sizeof(kwentry_t));
    entry->expire_at = time(nullptr) + KWENTRY_LIFETIME;
    vbuf_init0(&entry->key);
    vbuf_init0(&entry->qeid_s);
    return entry;
}

kwentry_t *kwentry_create_with_key(const vbuf_t *key)
{
    kwentry_t *entry = kwentry_create();
    if (key != nullptr)
        vbuf_appendbuf(&entry->key, key);
    return entry;
}

kwentry_t *kwentry_clone(const kwentry_t *orig)
{
    if (orig == nullptr)
        return nullptr;
    // Only the key passes through the constructor; expire_at is counted anew from the moment of
    // copying and not taken from orig.
    kwentry_t *entry = kwentry_create_with_key(&orig->key);
    vbuf_appendbuf(&entry->qeid_s, &orig->qeid_s);
    // Each string is duplicated because kwentry_free releases the strings of both entries
    // separately; a shared pointer would be freed twice.
    entry->source_in = xstrdup(orig->source_in);
    entry->dest_in = xstrdup(orig->dest_in);
    entry->source_out = xstrdup(orig->source_out);
    entry->dest_out = xstrdup(orig->dest_out);
    entry->kw = xstrdup(orig->kw);
    entry->kw_out = xstrdup(orig->kw_out);
    entry->sent_at = orig->sent_at;
    return entry;
}

void kwentry_free(kwentry_t *entry)
{
    if (entry == nullptr)
        return;
    // Both buffers are embedded in the entry, so their contents must be released before the block
    // itself.
    vbuf_freeptr(&entry->key);
    vbuf_freeptr(&entry->qeid_s);
    for (char *s : {entry->source_in, entry->dest_in, entry->source_out, entry->dest_out, entry->kw, entry->kw_out})
        kax_free(s);
    kax_free(entry);
}
