// The parts of the SMTP connectors that later work brings: the MMS branch of reception and
// MMS written as mail.
#include "connector/connectorqe.h"
#include "routing/mgpserver.h"
#include "web/smtp.h"

int smtp_handle_mms(connectorchild_t *, QE *qe, submitinfo_t *)
{
    // STAND-IN: MMS bodies from the mail's parts (mms_fixaddresstypes, mms_encodebody).
    qe_free(qe);
    return MGP_RETCODE_UNSUPPORTED;
}

int smtp_mmstomime(vbuf_t *, connectorchild_t *, QE *, const char *, const char *,
                   const char *, int)
{
    // STAND-IN: the MM1 body split into its parts (mms_parse_binarybody) and written as MIME.
    return SMTP_MAIL_FAILED;
}
