/*
 * Turns a job, a set of options handed in for a connector, into a queue entry and passes it on.
 * job_to_queue_staged drives the work: it checks permission and credit, has job_message and
 * job_option fill the entry, sets the addresses and runs the plugin, and the first refusal ends
 * it. Values that cannot be applied during the option pass wait in job_state_t. The message type
 * then picks the hand-off: mms_submit, inject_dlr or the connector's receive path. A refused entry
 * and a delivery report are freed here; otherwise the entry is left to the hand-off.
 */
#include "routing/jobintake.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "connector/ccaddress.h"
#include "connector/ccgate.h"
#include "connector/cccharset.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/connectorsetup.h"
#include "routing/mgpserver.h"
#include "routing/throttle.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "web/mms.h"

// Results of the intake's own refusals.
#define JOB_RETCODE_BAD_CONTENT 11
// Serves both ways a header can arrive: at the front of the body, announced by UDHI, or as a UDH
// option.
#define JOB_RETCODE_BAD_UDH 15
// The longest UDH option, in hexadecimal characters.
#define JOB_UDH_MAXHEX 512

namespace {

// What the option pass remembers for the later steps.
struct job_state_t {
    // Has no default: job_to_queue_staged sets it before the state is passed to any helper.
    int msgtype;
    int vp = CONNECTOR_VP_NOT_SET;
    // -1 means the job gave no value. They are kept here because the addresses they describe are
    // set after the option pass.
    int sourceton = -1, sourcenpi = -1, destton = -1, destnpi = -1;
    int bufferedstatus = -1;
    bool hastext = false;
};

// The bytes of a hexadecimal text appended to out; false when it is not valid hexadecimal.
bool job_hex_decode(const char *text, int len, vbuf_t *out)
{
    // Decoding goes to a local string first, so out is unchanged when the text is refused.
    std::string bytes;
    if (text == nullptr || len < 0 ||
        !hex_decode_exact(std::string_view(text, (size_t)len), &bytes))
        return false;
    vbuf_append2(out, bytes.data(), (int)bytes.size());
    return true;
}

// The MESSAGE of the job into the entry: 0 or a refusal.
int job_message(connectorchild_t *cc, QE *qe, const mgp_option_t *message, int hex, int udhi,
                job_state_t *st)
{
    int len = 0;
    const char *text = mgp_option_get2(message, &len);
    vbuf_t bytes;
    vbuf_init0(&bytes);
    // hex describes the MESSAGE value alone; job_option decodes UDH and XSER_EXTRA as hexadecimal
    // whatever it says.
    if (hex) {
        if (!job_hex_decode(text, len, &bytes)) {
            CCLOG(cc, XLOG_INFO, "%s: %s message is no valid hexadecimal text\n", __func__,
                  cc->nameno);
            vbuf_freeptr(&bytes);
            return JOB_RETCODE_BAD_CONTENT;
        }
    } else {
        vbuf_append2(&bytes, text, len);
    }
    // b points into bytes, so bytes may be freed only after the decoder or the formatter is done
    // with it.
    const unsigned char *b = (const unsigned char *)vbuf_notnull(&bytes);
    int n = vbuf_length(&bytes);
    int rc = 0;
    if (st->msgtype == MGP_MSGTYPE_MMS) {
        int status = 0;
        vbuf_t error;
        vbuf_init0(&error);
        mms_t *mms = mms_decode(qe, b, n, &status, &error);
        if (mms == nullptr) {
            CCLOG(cc, XLOG_INFO, "%s: %s MMS Parse Error %d: %s\n", __func__, cc->nameno, status,
                  vbuf_notnull(&error));
            rc = JOB_RETCODE_BAD_CONTENT;
        } else {
            qe_rare_t *rare = qe_rare_get(qe);
            // The entry holds one decoded MMS, so an earlier one is destroyed before the pointer
            // is replaced.
            mms_destroy(rare->mms);
            rare->mms = mms;
            // Takes over a validity period found on the entry after decoding. The option pass runs
            // later, so a VP option of the job itself wins.
            st->vp = qe_option_getint(qe, MGP_KEY_VP, CONNECTOR_VP_NOT_SET);
        }
        vbuf_freeptr(&error);
    } else {
        int udhlen = 0;
        // Without UDHI udhlen stays 0 and the whole body is text. With a header of 6 bytes in a
        // body of 140, the text is the 134 bytes from offset 6.
        if (udhi > 0) {
            qe_update_udh(qe, b, &udhlen, n, 0);
            // A header whose length byte runs past the body is announced and unusable.
            if (qe->udh == nullptr || udhlen > n)
                rc = JOB_RETCODE_BAD_UDH;
        }
        // The rc test also protects the subtraction: a header length of 6 in a body of 3 bytes
        // would give a text length of -3.
        if (rc == 0 && connector_formatmessage_in(cc, qe, (const char *)b + udhlen, n - udhlen) > 0)
            st->hastext = true;
    }
    vbuf_freeptr(&bytes);
    return rc;
}

// One option of the job applied to the entry: 0 or a refusal.
static int job_option(QE *qe, const mgp_option_t *o, job_state_t *st)
{
    int len = 0;
    const char *text = mgp_option_get2(o, &len);
    switch (o->key) {
    // Nothing to do for these here: the caller reads the addresses and the charcode from the job
    // itself, and job_message has already handled the body.
    case MGP_KEY_SOURCEADDR:
    case MGP_KEY_DESTADDR:
    case MGP_KEY_MESSAGE:
    case MGP_KEY_CHARCODE:
        return 0;
    case MGP_KEY_SOURCEADDRTON:
        st->sourceton = mgp_option_getint(o, -1);
        return 0;
    case MGP_KEY_SOURCEADDRNPI:
        st->sourcenpi = mgp_option_getint(o, -1);
        return 0;
    case MGP_KEY_DESTADDRTON:
        st->destton = mgp_option_getint(o, -1);
        return 0;
    case MGP_KEY_DESTADDRNPI:
        st->destnpi = mgp_option_getint(o, -1);
        return 0;
    case MGP_KEY_UDH: {
        vbuf_t udh;
        vbuf_init0(&udh);
        int rc = 0;
        // 512 hexadecimal characters are 256 bytes, just enough for a length byte and the 255
        // bytes it can announce. The length is tested first, so an oversized text is not decoded
        // at all.
        if (len > JOB_UDH_MAXHEX || !job_hex_decode(text, len, &udh)) {
            rc = JOB_RETCODE_BAD_UDH;
        } else {
            int udhlen = 0;
            qe_update_udh(qe, (const unsigned char *)vbuf_notnull(&udh), &udhlen,
                          vbuf_length(&udh), 0);
            // Valid hexadecimal is not enough: if no header is on the entry after the update, the
            // option is refused.
            if (qe->udh == nullptr)
                rc = JOB_RETCODE_BAD_UDH;
        }
        vbuf_freeptr(&udh);
        return rc;
    }
    case MGP_KEY_VP:
        // Only remembered here; connector_checkvp applies it once the addresses are set.
        st->vp = mgp_option_getint(o, CONNECTOR_VP_NOT_SET);
        return 0;
    case MGP_KEY_DLR:
        qe_option_replaceint(qe, MGP_KEY_DLR, mgp_option_getint(o, 0));
        return 0;
    case MGP_KEY_DELTIME:
        // The job gives a delay in seconds and the entry stores a point in time: 3600 becomes one
        // hour from now, and an unreadable number becomes now.
        qe_option_replacetime(qe, MGP_KEY_DELTIME, time(nullptr) + mgp_option_getint(o, 0));
        return 0;
    case MGP_KEY_ROUTE:
    case MGP_KEY_ROUTEDLR:
        qe_option_replace2(qe, o->key, text, len);
        return 0;
    case MGP_KEY_MSGTYPE:
        // The fallback is the type already chosen, so an unreadable value leaves the entry in step
        // with st->msgtype.
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, mgp_option_getint(o, st->msgtype));
        return 0;
    case MGP_KEY_SINGLESHOT:
        // A value of 0 or less leaves the message mode as it was; it does not switch transaction
        // mode off.
        if (mgp_option_getint(o, 0) > 0)
            qe_option_replaceint(qe, MGP_KEY_MESSAGEMODE, MGP_MESSAGEMODE_TRANSACTION);
        return 0;
    case MGP_KEY_DCS:
        qe_parsedcs(qe, mgp_option_getint(o, 0));
        return 0;
    case MGP_KEY_QPRIORITY:
        qe_option_replaceint(qe, MGP_KEY_QPRIORITY, mgp_option_getint(o, 3));
        return 0;
    case MGP_KEY_XUSERNAME:
        qe_option_replace2(qe, MGP_KEY_XUSERNAME, text, len);
        return 0;
    case MGP_KEY_MESSAGEIDIN:
        // For other types the option is dropped without refusing the job.
        if (st->msgtype == MGP_MSGTYPE_QUERY)
            qe_option_add2(qe, MGP_KEY_MESSAGEIDIN, text, len);
        return 0;
    case MGP_KEY_SMPPOPTION:
        qe_option_add2(qe, o->key, text, len);
        return 0;
    case MGP_KEY_BUFFEREDSTATUS:
        // Used by delivery reports alone: inject_dlr receives it as an argument instead of reading
        // it from the entry.
        st->bufferedstatus = mgp_option_getint(o, -1);
        return 0;
    case MGP_KEY_XSER_EXTRA: {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        int rc = 0;
        if (!job_hex_decode(text, len, &bytes))
            rc = JOB_RETCODE_BAD_CONTENT;
        else
            qe_option_add2(qe, MGP_KEY_XSER_EXTRA, vbuf_notnull(&bytes), vbuf_length(&bytes));
        vbuf_freeptr(&bytes);
        return rc;
    }
    case MGP_KEY_CUSTOM_OPTION:
        // The entry gets a duplicate, because the job and its options remain the caller's.
        qe_option_add0(qe, mgp_option_dup(o));
        return 0;
    default:
        break;
    }
    // Keys without a case of their own end here. A known system key is ignored without an error,
    // another known key is copied, and an unknown key is kept as a custom option if it has a
    // value.
    const mgp_kwh_t *kwh = mgp_getkwhfromkey(o->key);
    if (kwh != nullptr) {
        if (!mgp_issystemkwh(kwh))
            qe_option_add0(qe, mgp_option_dup(o));
    } else if (len > 0) {
        qe_option_add_int_custom(qe, o->key, text, len);
    }
    return 0;
}

// The hand-off of an MMS job: 0, or 8 when no recipient could be queued. mms_submit
// takes the entry in every case.
int job_submit_mms(connectorchild_t *cc, QE *qe, const mgp_oh_t *job)
{
    mms_t *mms = qe_rare(qe)->mms;
    const char *dest = mgp_oh_get(job, MGP_KEY_DESTADDR);
    if (dest != nullptr && *dest) {
        // The job names the one recipient: the MMS's own lists give way to it.
        pbuf_clear(&mms->to);
        pbuf_clear(&mms->cc);
        pbuf_clear(&mms->bcc);
        mms_add_name(&mms->to, dest, (int)strlen(dest));
        qe_option_replace(qe, MGP_KEY_DESTADDR, dest);
    }
    // A copy, because mms_submit takes the entry, and a pointer into its options might not outlive
    // it.
    std::string source = qe_option_get(qe, MGP_KEY_SOURCEADDR) != nullptr
                             ? qe_option_get(qe, MGP_KEY_SOURCEADDR)
                             : "";
    return mms_submit(cc, qe, mms, source.c_str()) != 0 ? MGP_RETCODE_INVALID_DEST : 0;
}

// The sender of an MMS job without its "/TYPE=" suffix (the type stored on the entry): the
// job's SOURCEADDR, else the decoded sender; source unchanged when the MMS has none.
void job_mms_source(connectorchild_t *cc, QE *qe, const mgp_oh_t *job, std::string *source)
{
    const mms_t *mms = qe_rare(qe)->mms;
    if (mms == nullptr || mms->from == nullptr)
        return;
    const char *given = mgp_oh_get(job, MGP_KEY_SOURCEADDR);
    const char *from = given != nullptr && *given ? given : mms->from;
    int type = MGP_ADDRTYPE_NONE, len = 0;
    // Sets len to the part before the suffix: for `+4512345678/TYPE=PLMN' it is 11, so the
    // assignment below keeps just the number.
    mms_getaddrtype(from, &type, &len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s source %s -> %.*s, type %d\n", "job_to_queue", cc->nameno,
          from, len, from, type);
    if (type != MGP_ADDRTYPE_NONE)
        qe_option_replaceint(qe, MGP_KEY_SOURCEADDRTYPE, type);
    source->assign(from, (size_t)len);
}

// The addresses of an MMS job that names no recipient: its recipients are in the PDU and
// are checked one by one when it is submitted, so only the source is checked here.
int job_mms_sourceonly(connectorchild_t *cc, QE *qe, const std::string &source,
                       int *forced_source)
{
    // Stored before connector_formatsource works on the copy in src, so the entry keeps the sender
    // as it was given.
    if (!source.empty())
        qe_option_replace(qe, MGP_KEY_ORIGSOURCEADDR, source.c_str());
    vbuf_t src, dst;
    vbuf_init0(&src);
    // dst stays empty on purpose: the call below needs a destination buffer, and this job names no
    // recipient.
    vbuf_init0(&dst);
    vbuf_append2(&src, source.data(), (int)source.size());
    int rc = connector_formatsource(cc, &src, MGP_MSGTYPE_MMS, forced_source);
    if (rc == 0)
        rc = connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return rc;
}

}  // namespace

// Builds the report from the options that job_option put on the entry. The entry stays the
// caller's and must live until the call returns, since the addresses passed on are pointers into
// it.
int inject_dlr(connectorchild_t *cc, QE *qe, int bufferedstatus, qeid_t *id, int *answer)
{
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.received_at = time(nullptr);
    // -1 marks a report that carries no network error, which keeps it apart from an error numbered
    // 0.
    info.network_error = qe_option_getint(qe, MGP_KEY_NETWORK_ERROR, -1);
    info.bufferedstatus = bufferedstatus;
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE_ERROR, &len);
    if (text != nullptr)
        vbuf_append2(&info.err, text, len);
    const char *state = qe_option_get(qe, MGP_KEY_MESSAGESTATE);
    info.status = (mgp_status_t)mgp_getstatus(state);
    if (state != nullptr)
        vbuf_append(&info.statustext, state);
    text = qe_option_get2(qe, MGP_KEY_ORIGID, &len);
    if (text != nullptr)
        vbuf_append2(&info.keyword, text, len);
    const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    int rc = dlr_extract_and_send_answered(cc, source != nullptr ? source : "", dest != nullptr ? dest : "",
                                           &info, id, answer);
    dlrinfo_destroy(&info);
    return rc;
}

int job_to_queue(connectorchild_t *cc, mgp_oh_t *job, qeid_t *id, int hex, vbuf_t *reason)
{
    // The null staged pointer selects connector_handle_received at the end; all checks are the
    // same for both entry points.
    return job_to_queue_staged(cc, job, id, hex, reason, nullptr);
}

int job_to_queue_staged(connectorchild_t *cc, mgp_oh_t *job, qeid_t *id, int hex,
                        vbuf_t *reason, addqe_staged_t *staged)
{
    connector_t *connector = cc->connector;
    // Both outputs are cleared before the first return, so a refused job does not leave the caller
    // with values from an earlier one.
    if (staged != nullptr)
        *staged = addqe_staged_t{};
    if (id != nullptr)
        memset(id, 0, sizeof *id);
    throttle_control_cc(cc);

    // The job's keys through the gate before anything reads them: a type, an operation at
    // the SMSC or another identity that the client may not ask for refuses the job.
    if (connector_gate_options(cc, job) != 0)
        return MGP_RETCODE_NOT_PERMITTED;
    job_state_t st;
    st.msgtype = mgp_oh_getint(job, MGP_KEY_MSGTYPE, connector->default_msgtype);
    // Delivery reports skip this check. For the others it runs before the entry exists, so
    // returning needs no clean-up.
    if (st.msgtype != MGP_MSGTYPE_DLR) {
        int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
        if (rc != 0)
            return rc;
    }
    // From here on each way out has to free qe or hand it on.
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, st.msgtype);
    const int udhi = mgp_oh_getint(job, MGP_KEY_UDHI, 0);
    // The flag is used up here. Left in the job, it would reach the default branch of job_option,
    // which has no case for it; the option loop skips deleted options.
    mgp_option_delete(job, MGP_KEY_UDHI);

    int charcode = connector->default_charcode_text_in;
    const char *jobcode = mgp_oh_get(job, MGP_KEY_CHARCODE);
    if (jobcode != nullptr) {
        int parsed = connector_parse_charcode(connector, "CHARCODE", jobcode);
        // A charcode that does not parse leaves the connector's default in force. One that parses
        // to 0 replaces the default, and then no charcode is stored on the entry.
        if (parsed >= 0)
            charcode = parsed;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got charcode %d\n", __func__, cc->nameno, charcode);
    if (charcode > 0) {
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe, MGP_KEY_ORIGINAL_CHARCODE, charcode);
    }

    int rc = 0;
    // The body is handled before the other options, wherever it stands in the job, so that
    // explicit options can override what decoding an MMS put on the entry.
    const mgp_option_t *message = mgp_option_get0(job, MGP_KEY_MESSAGE);
    if (message != nullptr)
        rc = job_message(cc, qe, message, hex, udhi, &st);
    // rc is part of the loop condition, so the first refused option ends the pass and its code is
    // what the caller gets.
    for (int i = 0; rc == 0 && i < mgp_oh_noptions(job); i++) {
        auto *o = (const mgp_option_t *)pbuf_getat(&job->options, i);
        if (o == nullptr || mgp_option_isdeleted(o) || o->key <= 0)
            continue;
        rc = job_option(qe, o, &st);
    }

    if (rc == 0) {
        int forced_source = 0;
        const char *jobsource = mgp_oh_get(job, MGP_KEY_SOURCEADDR);
        const char *jobdest = mgp_oh_get(job, MGP_KEY_DESTADDR);
        std::string source = jobsource != nullptr ? jobsource : "";
        if (st.msgtype == MGP_MSGTYPE_MMS)
            job_mms_source(cc, qe, job, &source);
        // An MMS without a destination is allowed, as its recipients may be in the PDU. For other
        // types the missing destination goes to connector_setaddresses, which decides. That call
        // also receives NULL for an absent source but an empty string for one given empty.
        if (st.msgtype == MGP_MSGTYPE_MMS && (jobdest == nullptr || *jobdest == 0))
            rc = job_mms_sourceonly(cc, qe, source, &forced_source);
        else
            rc = connector_setaddresses(cc, qe, jobsource != nullptr || !source.empty()
                                                    ? source.c_str()
                                                    : nullptr,
                                        jobdest, &forced_source);
        if (rc == 0) {
            // The third argument is 0 for the source and 1 for the destination. When the source
            // was forced, the job's TON and NPI described another address, so -1, the value for
            // not given, is passed instead.
            connector_setaddrton(connector, qe, 0, 0, forced_source ? -1 : st.sourceton);
            connector_setaddrnpi(connector, qe, 0, 0, forced_source ? -1 : st.sourcenpi);
            connector_setaddrton(connector, qe, 1, 0, st.destton);
            connector_setaddrnpi(connector, qe, 1, 0, st.destnpi);
        }
    }
    if (rc == 0 && st.msgtype != MGP_MSGTYPE_DLR && !st.hastext &&
        (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", __func__,
              cc->nameno);
        rc = JOB_RETCODE_BAD_CONTENT;
    }
    if (rc == 0 && st.msgtype != MGP_MSGTYPE_DLR) {
        // A long text is paid for by the parts it goes out as: the check above knew only
        // that there is a message.
        int parts = access_chargeable_parts(connector, qe);
        // One part was covered by the first check, so only longer texts are checked again, for the
        // full number: a text of 3 parts is checked for 3, not for 2 more.
        if (parts > 1)
            rc = access_checkcredit_for_pdus(cc, parts, nullptr);
    }
    if (rc == 0) {
        // st.vp is final by now: the job's VP option, else the value from the MMS, else
        // CONNECTOR_VP_NOT_SET.
        connector_checkvp(cc, qe, st.vp);
        // The plugin runs last and so sees the entry with its addresses and validity set. A
        // negative result becomes MGP_RETCODE_NOT_PERMITTED, a positive one is returned as it is,
        // and 0 lets the job through.
        rc = connector_plugin(cc, 1, qe, nullptr);
        if (rc < 0)
            rc = MGP_RETCODE_NOT_PERMITTED;
    }
    // The one place where refusals collected in rc free the entry. The hand-offs below must not
    // come back here, as the entry may no longer be ours.
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }

    // Neither id nor staged is passed on, so both stay cleared for an MMS job.
    if (st.msgtype == MGP_MSGTYPE_MMS)
        return job_submit_mms(cc, qe, job);
    if (st.msgtype == MGP_MSGTYPE_DLR) {
        if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR) {
            // The report may overtake the answer that gives the message its SMSC id; one
            // more try a second later finds it.
            int answer = 0;
            // A second try is made only if the first returned 0 and left answer at 0. The sleep
            // holds up the calling thread for that second.
            if (inject_dlr(cc, qe, st.bufferedstatus, id, &answer) == 0 && answer == 0) {
                sleep(1);
                inject_dlr(cc, qe, st.bufferedstatus, id, &answer);
            }
            // Only a non-zero answer is reported as a failure. A report that found no message on
            // either try still returns 0.
            if (answer != 0) {
                qe_free0(qe);
                return MGP_RETCODE_DB_FAILURE;
            }
        } else {
            CCLOG(cc, XLOG_INFO,
                  "%s: %s injecting delivery report not allowed (consider using "
                  "ALLOW_INJECT_DLR)\n",
                  __func__, cc->nameno);
        }
        // A report is not queued itself; the entry merely carried its values to inject_dlr and is
        // no longer needed.
        qe_free0(qe);
        return 0;
    }
    if (staged != nullptr)
        return connector_handle_received_staged(cc, qe, id, reason, staged);
    return connector_handle_received(cc, qe, id, reason);
}
