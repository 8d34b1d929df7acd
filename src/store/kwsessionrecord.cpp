// The keyword-session record: creation and release.
#include "routing/routetarget.h"
#include "runtime/memory.h"
#include "store/kwsession.h"

// Builds keyword sessions in memory and tears them down; neither step touches the session list, so
// a listed session has to be taken out before it is freed.
kwsession_t *kwsession_create0(void)
{
    kwsession_t *session = (kwsession_t *)kax_calloc(1, sizeof(kwsession_t));
    vbuf_init0(&session->sourceaddr);
    vbuf_init0(&session->destaddr);
    return session;
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr)
{
    kwsession_t *session = kwsession_create0();
    // A null address leaves its buffer empty.
    if (sourceaddr != nullptr)
        vbuf_append(&session->sourceaddr, sourceaddr);
    if (destaddr != nullptr)
        vbuf_append(&session->destaddr, destaddr);
    return session;
}

void kwsession_free2(kwsession_t *session, int removeit)
{
    if (session == nullptr)
        return;
    // Must come before the frees: the stored copies are located through the session's flags,
    // filename and uuid.
    if (removeit)
        kwsession_db_remove(session);
    // The dirinfo node is not owned, so it is left alone.
    routetarget_free(session->target);
    vbuf_freeptr(&session->sourceaddr);
    vbuf_freeptr(&session->destaddr);
    kax_free(session->filename);
    kax_free(session->uuid);
    kax_free(session);
}

// Deletes the stored copies too; to drop only the memory, call kwsession_free2 with 0.
void kwsession_free(kwsession_t *session)
{
    kwsession_free2(session, 1);
}
