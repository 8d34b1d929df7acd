// The parts of the SMTP connectors that later work brings: the client loop, the server's
// authentication exchanges and the MMS branch of reception.
#include "connector/connectorqe.h"
#include "routing/mgpserver.h"
#include "web/smtp.h"

int smtp_serve(connectorthread_t *)
{
    // STAND-IN: the SMTP client loop of outgoing mail connectors.
    return -1;
}

int smtp_handle_auth(smtpsession_t *s, const char *)
{
    // STAND-IN: the SASL exchanges (PLAIN, LOGIN, CRAM-MD5, XOAUTH2, OAUTHBEARER).
    smtp_write(s->cc, "504 Unsupported protocol\r\n", -1);
    return MGP_RETCODE_UNSUPPORTED;
}

int smtp_handle_mms(connectorchild_t *, QE *qe, submitinfo_t *)
{
    // STAND-IN: MMS bodies from the mail's parts (mms_fixaddresstypes, mms_encodebody).
    qe_free(qe);
    return MGP_RETCODE_UNSUPPORTED;
}
