// The report record: creation and release only.
#include <initializer_list>

#include "message/dlr.h"

#include "runtime/memory.h"
#include "runtime/pbuf.h"

// Builds zeroed report records and frees them with what they own; this delay is copied in at
// creation, so a later change leaves existing records alone.
struct timeval dlr_delay = {1, 0};

dlr_t *dlr_create(void)
{
    dlr_t *dlr = (dlr_t *)kax_calloc(1, sizeof(dlr_t));
    // dlr_createqe reads destaddrin, and dlr_send2 sourceaddrin, without a null test, so both must
    // exist even when empty.
    dlr->sourceaddrin = typed_address_create();
    dlr->destaddrin = typed_address_create();
    dlr->delay = dlr_delay;
    mgp_oh_init(&dlr->options, 8);
    return dlr;
}

// The engine's maps and lists hold bare pointers and are not touched here: take the record out of
// them first.
void dlr_free(dlr_t *dlr)
{
    if (dlr == nullptr)
        return;
    for (char *s : {dlr->id, dlr->sourceaddr, dlr->destaddr, dlr->keyword, dlr->keywordin, dlr->connectorname,
                    dlr->route, dlr->xusername, dlr->dlraddress, dlr->dlrpid, dlr->pluginarg, dlr->filename,
                    dlr->remoteip, dlr->client, dlr->outconnector})
        kax_free(s);
    typed_address_free(dlr->sourceaddrin);
    typed_address_free(dlr->destaddrin);
    pbuf_free(dlr->parts);
    mgp_oh_destroy(&dlr->options);
    kax_free(dlr);
}
