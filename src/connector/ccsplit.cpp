// STAND-IN: splitting entries into PDUs, with the PDU records it makes.
#include "connector/ccsplit.h"

#include "connector/qepdu.h"
#include "message/udh.h"

int connector_split(connectorchild_t *, pbuf_t *, QE *, connector_event_t *) { return 0; }

void qepdu_free(qepdu_t *pdu)
{
    if (pdu == nullptr)
        return;
    udh_free(pdu->udh);
    vbuf_freeptr(&pdu->sourceaddr);
    vbuf_freeptr(&pdu->destaddr);
    vbuf_freeptr(&pdu->msg);
    kax_free(pdu);
}
