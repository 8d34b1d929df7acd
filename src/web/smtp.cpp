// The MMS branch of mail reception, and MMS written as mail.
#include "connector/ccaddress.h"
#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/qe.h"
#include "routing/mgpserver.h"
#include "runtime/memory.h"
#include "store/accessuser.h"
#include "runtime/vbufappend.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/mmsmime.h"
#include "web/smtp.h"

// Carries MMS across the mail gateway in both directions. A received mail passes the credit check,
// address formatting, body encoding and the plugin before smtp_take_entry gets it, and the entry
// is used up on every path, so the caller must not touch it afterwards. The sending side unpacks
// the stored binary body and writes its parts as MIME, leaving the entry to its caller.
int smtp_handle_mms(connectorchild_t *cc, QE *qe, submitinfo_t *si)
{
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc == 0)
        rc = connector_setformattedaddresses(cc, qe, si->sourceaddr, si->destaddr);
    // Reached with the code of whichever step failed: a refused credit check skips the addresses
    // and keeps its own code.
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(si->mail != nullptr ? si->mail->parts : nullptr, qe);
    // Runs last, so the plugin gets the entry with addresses and body already in place.
    rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    return smtp_take_entry(cc, qe, si);
}

int smtp_mmstomime(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *source,
                   const char *dest, const char *subject, int dlr)
{
    int len = 0;
    // The length is taken along because a binary body may contain zero bytes.
    const char *message = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    mms_t *mms = mms_create();
    if (message != nullptr)
        mms->body.body = vbuf_createbuf2(message, len);
    mms_parse_binarybody(mms);
    // A body that gives no part would go out as an empty mail: the message stays unsent.
    if (pbuf_size(mms->body.parts) == 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s MMS %s has no readable part\n", __func__, cc->nameno,
              qe_id_s(qe));
        mms_destroy_ptr(&mms);
        return SMTP_MAIL_FAILED;
    }
    // Written only after the part check, so a failed conversion leaves text untouched.
    smtp_genbasicheader(text, cc, qe, source, dest, subject, dlr);
    vbuf_append(text, "\r\nMime-Version: 1.0\r\n");
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    mms_encodemime(text, mms, c != nullptr ? c->mimeboundary : nullptr);
    mms_destroy_ptr(&mms);
    return 0;
}
