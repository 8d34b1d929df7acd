// The address-translation entry: creation and release only.
#include <initializer_list>

#include "runtime/memory.h"
#include "store/sat.h"

// Allocates a zeroed entry with its six embedded buffers initialised, and later releases those
// buffers, the separately allocated ones and the two strings before the entry itself.
satentry_t *satentry_create(void)
{
    satentry_t *entry = (satentry_t *)kax_calloc(1, sizeof(satentry_t));
    for (vbuf_t *b : {&entry->sourceaddr, &entry->sat_sourceaddr, &entry->reference, &entry->username,
                      &entry->messageid, &entry->destaddr})
        vbuf_init0(b);
    return entry;
}

void satentry_free(satentry_t *entry)
{
    if (entry == nullptr)
        return;
    for (vbuf_t *b : {&entry->sourceaddr, &entry->sat_sourceaddr, &entry->reference, &entry->username,
                      &entry->messageid, &entry->destaddr})
        vbuf_freeptr(b);
    // These members are pointers, null from kax_calloc until set; the entry owns them, so whoever
    // sets one must not free it too.
    for (vbuf_t *b : {entry->route, entry->references, entry->origmessage, entry->sourcefullname,
                      entry->destfullname, entry->subject})
        vbuf_destroy(b);
    kax_free(entry->filename);
    kax_free(entry->uuid);
    kax_free(entry);
}
