/*
 * Creates and frees decoded messages. message_create zeroes the whole struct and then sets the
 * fields whose unset value is not zero; message_destroy releases the contents, and message_free
 * and message_free_ptr add the struct itself. The MESSAGE_TEXTS list drives both set-up and
 * release, so a text field missing from it would never be freed.
 */
#include "message/message.h"

#include <climits>
#include <cstring>

#define MESSAGE_TEXTS(X) X(sourceaddr) X(destaddr) X(message) X(udh) X(keyword) X(messageid_in) X(username)

message_t *message_create(void)
{
    message_t *m = (message_t *)kax_calloc(1, sizeof(message_t));
    if (m == nullptr)
        return nullptr;
    m->concatsmsmax = -1;
    m->concatsmsref = -1;
    m->concatsmsseq = -1;
    m->destaddr_npi = MGP_ADDRNPI_NOT_SET;
    m->destaddr_ton = MGP_ADDRTON_NOT_SET;
    m->sourceaddr_npi = MGP_ADDRNPI_NOT_SET;
    m->sourceaddr_ton = MGP_ADDRTON_NOT_SET;
    m->destport = -1;
    m->sourceport = -1;
    m->vp = INT_MIN;
    mgp_oh_init(&m->oh, 4);
#define MESSAGE_INIT_TEXT(t) vbuf_init0(&m->t);
    MESSAGE_TEXTS(MESSAGE_INIT_TEXT)
#undef MESSAGE_INIT_TEXT
    return m;
}

void message_destroy(message_t *m)
{
    if (m == nullptr)
        return;
    free_char_ptr(&m->id);
    free_char_ptr(&m->receipt);
    free_char_ptr(&m->itemid);
// Emptied again after freeing, so that a second message_destroy finds valid buffers.
#define MESSAGE_FREE_TEXT(t)                                                                \
    vbuf_freeptr(&m->t);                                                                   \
    vbuf_init0(&m->t);
    MESSAGE_TEXTS(MESSAGE_FREE_TEXT)
#undef MESSAGE_FREE_TEXT
    mgp_oh_destroy(&m->oh);
    pbuf_free_ptr(&m->pdus);
}

void message_free(message_t *m)
{
    if (m == nullptr)
        return;
    message_destroy(m);
    kax_free(m);
}

void message_free_ptr(message_t **m)
{
    if (m == nullptr)
        return;
    // A null *m is harmless, as message_free ignores it.
    message_free(*m);
    *m = nullptr;
}
