// The keyword-store entry: creation and release only.
#include <initializer_list>

#include "message/kwstore.h"

#include "runtime/memory.h"

kwentry_t *kwentry_create(void)
{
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

void kwentry_free(kwentry_t *entry)
{
    if (entry == nullptr)
        return;
    vbuf_freeptr(&entry->key);
    vbuf_freeptr(&entry->qeid_s);
    for (char *s : {entry->source_in, entry->dest_in, entry->source_out, entry->dest_out, entry->kw, entry->kw_out})
        kax_free(s);
    kax_free(entry);
}
