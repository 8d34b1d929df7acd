// SMPP delivery receipts, read and written.
#include "smsc/smppdlr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"
#include "runtime/protocol.h"
#include "runtime/regexp.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/smpp.h"
#include "smsc/smppin.h"

// ---- Expressions ----------------------------------------------------------------------

static const char smpp_dlr_expression[] =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";
// SMSCs such as Comverse send a digit string: id, six skipped digits, submit and done
// dates, status word, three skipped digits.
static const char smpp_dlr_fixed_expression[] =
    "([0-9]{10})(?:[0-9]{3})(?:[0-9]{3})([0-9]{10})([0-9]{10})([A-Z]{7})(?:[0-9]{3})";

// Compiled once; sessions share the code and match with data of their own.
static std::mutex smpp_regexp_lock;
// Both pointers are read and written under smpp_regexp_lock and are null until
// smpp_initialize_regexps succeeds for them.
static pcre2_code *smpp_dlr_code;
static pcre2_code *smpp_dlr_fixed_code;

// Runs at each connector set-up, so it must be repeatable: an expression already compiled is
// skipped, and one that failed before is tried again. One failure gives -1 but does not stop the
// other expression from being compiled.
int smpp_initialize_regexps(void)
{
    std::lock_guard<std::mutex> hold(smpp_regexp_lock);
    struct {
        pcre2_code **code;
        const char *expression;
    } all[] = {{&smpp_dlr_code, smpp_dlr_expression},
               {&smpp_dlr_fixed_code, smpp_dlr_fixed_expression}};
    int rc = 0;
    for (auto &e : all) {
        if (*e.code != nullptr)
            continue;
        regexp_matcher_t m;
        if (matcher_init_regexp(&m, e.expression) != 0) {
            rc = -1;
            continue;
        }
        *e.code = m.regexp;
    }
    return rc;
}

// Matching uses the code after the lock is released, so this may run only when no thread is still
// reading receipts. The lock protects the pointers, not a match in progress.
void smpp_cleanup(void)
{
    std::lock_guard<std::mutex> hold(smpp_regexp_lock);
    matcher_pcre2_code_free_ptr(&smpp_dlr_code);
    matcher_pcre2_code_free_ptr(&smpp_dlr_fixed_code);
}

// A matcher of its own over the shared code: the results are this call's.
struct smpp_match_t {
    regexp_matcher_t m;
    // The matcher's result, or -1 when the expression was never compiled; callers take anything
    // below 1 as no match.
    int n;
    smpp_match_t(pcre2_code *code, const char *text, int len)
    {
        m.regexp = code;
        // The destructor frees every result buffer whether or not a match took place, so all of
        // them must be set empty first.
        for (vbuf_t &r : m.results)
            vbuf_init0(&r);
        n = code != nullptr ? matcher_match2(&m, text, len) : -1;
    }
    ~smpp_match_t()
    {
        // Only the result buffers belong to this object. m.regexp is the shared code and must not
        // be freed here.
        for (vbuf_t &r : m.results)
            vbuf_freeptr(&r);
    }
    // A copy would hold the same result buffers, and both destructors would free them.
    smpp_match_t(const smpp_match_t &) = delete;
    smpp_match_t &operator=(const smpp_match_t &) = delete;
    // Group 0 is the whole match. The pointer is good only while this object lives, so callers
    // copy what they keep.
    const vbuf_t *group(int i) const { return &m.results[i]; }
};

// ---- Status maps ----------------------------------------------------------------------

int smpp_statustomgp(int state)
{
    switch (state) {
    case 1: return MGP_STATUS_INPROCESS; // ENROUTE
    case 2: return MGP_STATUS_DELIVERED;
    case 3: return MGP_STATUS_EXPIRED;
    case 4: return MGP_STATUS_DELETED;
    case 5: return MGP_STATUS_FAILED;   // UNDELIVERABLE
    case 6: return MGP_STATUS_RELAYED;  // ACCEPTED: taken on, not yet delivered
    case 7: return MGP_STATUS_FAILED;   // UNKNOWN to the SMSC: it will not be delivered
    case 8: return MGP_STATUS_REJECTED;
    default: return MGP_STATUS_UNKNOWN;
    }
}

// Not an exact inverse of smpp_statustomgp, since several statuses share a number. State 6 is read
// as RELAYED and written as 1; state 7 is read as FAILED and written as 5.
int smpp_statusfrommgp(int mgpstatus)
{
    switch (mgpstatus) {
    case MGP_STATUS_DELIVERED: return 2;
    case MGP_STATUS_INPROCESS:
    case MGP_STATUS_QUEUED:
    case MGP_STATUS_RELAYED: return 1;
    case MGP_STATUS_EXPIRED: return 3;
    case MGP_STATUS_DELETED:
    case MGP_STATUS_CANCELED: return 4;
    case MGP_STATUS_FAILED: return 5;
    case MGP_STATUS_REJECTED: return 8;
    default: return 7;
    }
}

// The words do not follow the numbers of smpp_statusfrommgp everywhere: RELAYED is 1 there but
// BUFFERD here, while INPROCESS and QUEUED, also 1 there, fall to UNKNOWN here.
const char *smpp_statustextfrommgp(int mgpstatus)
{
    switch (mgpstatus) {
    case MGP_STATUS_DELIVERED: return "DELIVRD";
    case MGP_STATUS_FAILED: return "UNDELIV";
    case MGP_STATUS_DELETED:
    case MGP_STATUS_CANCELED: return "DELETED";
    case MGP_STATUS_EXPIRED: return "EXPIRED";
    case MGP_STATUS_REJECTED: return "REJECTD";
    case MGP_STATUS_RELAYED: return "BUFFERD";
    default: return "UNKNOWN";
    }
}

struct smpp_statusword_t {
    const char *word;
    int status;
};

// Words of the "id:" layout. UNKNOWN counts as a failure, as state 7 does in smpp_statustomgp, but
// ENROUTE gives RELAYED where state 1 gives INPROCESS. The null word ends the table.
static const smpp_statusword_t smpp_dlr_words[] = {
    {"DELIVRD", MGP_STATUS_DELIVERED}, {"UNDELIV", MGP_STATUS_FAILED},
    {"FAILED", MGP_STATUS_FAILED},     {"UNKNOWN", MGP_STATUS_FAILED},
    {"EXPIRED", MGP_STATUS_EXPIRED},   {"DELETED", MGP_STATUS_DELETED},
    {"REJECTD", MGP_STATUS_REJECTED},  {"BUFFERD", MGP_STATUS_RELAYED},
    {"ACCEPTD", MGP_STATUS_RELAYED},   {"ENROUTE", MGP_STATUS_RELAYED},
    {nullptr, 0},
};

// Words of the fixed digit layout. A word missing here, such as ACCEPTD, leaves the receipt's
// status unchanged.
static const smpp_statusword_t smpp_dlr_fixed_words[] = {
    {"DELIVRD", MGP_STATUS_DELIVERED}, {"UNDELIV", MGP_STATUS_FAILED},
    {"FAILED", MGP_STATUS_FAILED},     {"EXPIRED", MGP_STATUS_EXPIRED},
    {"DELETED", MGP_STATUS_DELETED},   {"REJECTD", MGP_STATUS_REJECTED},
    {"ENROUTE", MGP_STATUS_RELAYED},   {nullptr, 0},
};

// 0 for a word not in the table.
static int smpp_status_of_word(const smpp_statusword_t *table, const char *word)
{
    // The comparison is exact and case-sensitive. Callers take the 0 for an unknown word as "leave
    // the status alone", so no table row may use 0 as its status.
    for (const smpp_statusword_t *w = table; w->word != nullptr; w++)
        if (strcmp(w->word, word) == 0)
            return w->status;
    return 0;
}

// A missing or empty date gives 0 without calling the parser.
time_t smpp_parsedate(const char *text)
{
    return text != nullptr && *text != '\0' ? calc_parsetime(text, PROTOCOL_SMPP) : 0;
}

// ---- Receipts received ----------------------------------------------------------------

static const char *cc_label(connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Splits an "id:" receipt into info and the two date texts. "id:42 submit date:2401011200 done
// date:2401011205 stat:DELIVRD err:000" gives keyword 42, the two dates, statustext DELIVRD and
// err 000. A result below 1 means no match, with info unchanged; sdate and ddate may be null when
// the caller does not want them.
int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdate, vbuf_t *ddate)
{
    if (info->mess == nullptr)
        return -1;
    pcre2_code *code;
    {
        // The lock covers only the reading of the pointer, so sessions can match at the same time.
        std::lock_guard<std::mutex> hold(smpp_regexp_lock);
        code = smpp_dlr_code;
    }
    smpp_match_t match(code, info->mess, info->messlen);
    if (match.n < 1)
        return match.n;
    vbuf_init(&info->keyword);
    vbuf_appendbuf(&info->keyword, match.group(1));
    struct {
        int group;
        vbuf_t *to;
    } copies[] = {{2, sdate}, {3, ddate},           {4, &info->statustext}, {5, &info->err},
                  {6, &info->mcc}, {7, &info->mnc}, {8, &info->infotext}};
    for (auto &c : copies) {
        // An optional part that is absent or empty leaves its target as the caller set it, so the
        // buffers must be initialised before the call.
        if (c.to == nullptr || vbuf_length(match.group(c.group)) == 0)
            continue;
        vbuf_init(c.to);
        vbuf_appendbuf(c.to, match.group(c.group));
    }
    return match.n;
}

// Returns 1 only when the text matched and info ends up with a status. On 0 the fields already
// copied, such as keyword and statustext, stay in info: smpp_handle_dlr can still use them when
// the PDU carries a message state, or quote the word in its warning.
int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info)
{
    // The length is tested before the comparison, so a text shorter than the "id:" prefix is not
    // read past its end.
    if (info->mess == nullptr || info->messlen <= 3 || strncmp(info->mess, "id:", 3) != 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG,
              "%s: %s message format doesn't match the normal SMPP format\n", __func__,
              cc_label(cc));
        return 0;
    }
    vbuf_t sdate, ddate;
    vbuf_init0(&sdate);
    vbuf_init0(&ddate);
    int recognised = 0;
    if (smpp_match_dlr_body(info, &sdate, &ddate) > 0) {
        int status = smpp_status_of_word(smpp_dlr_words, vbuf_tostring(&info->statustext));
        // An unknown word does not overwrite the status, so the test below then sees what info
        // held before the call.
        if (status != 0)
            info->status = (mgp_status_t)status;
        if (info->status != 0) {
            if (vbuf_length(&sdate) > 0)
                info->sdate = smpp_parsedate(vbuf_tostring(&sdate));
            // When both date texts are equal the submit time is reused, which saves a second
            // parse.
            if (vbuf_length(&ddate) > 0)
                info->ddate = strcmp(vbuf_tostring(&sdate), vbuf_tostring(&ddate)) == 0
                                  ? info->sdate
                                  : smpp_parsedate(vbuf_tostring(&ddate));
            CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG,
                  "%s: %s got keyword %s, sdate %s, ddate %s, status `%s', err `%s', text `%s'\n",
                  __func__, cc_label(cc), vbuf_tostring(&info->keyword), vbuf_tostring(&sdate),
                  vbuf_tostring(&ddate), vbuf_tostring(&info->statustext),
                  vbuf_tostring(&info->err), vbuf_tostring(&info->infotext));
            recognised = 1;
        }
    }
    vbuf_freeptr(&sdate);
    vbuf_freeptr(&ddate);
    return recognised;
}

// Reads the layout without labels, cut up by position alone. It returns true once the layout
// matches, even if the status word is unknown; info->status then keeps its earlier value.
bool smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info)
{
    // The expression needs 10 + 3 + 3 + 10 + 10 + 7 + 3 = 46 characters, so a text of 45 or fewer
    // cannot match.
    if (info->mess == nullptr || info->messlen <= 45)
        return false;
    pcre2_code *code;
    {
        std::lock_guard<std::mutex> hold(smpp_regexp_lock);
        code = smpp_dlr_fixed_code;
    }
    smpp_match_t match(code, info->mess, info->messlen);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s parsing `%.*s' returned %d\n", __func__,
          cc_label(cc), info->messlen, info->mess, match.n);
    // Four groups and the whole match make 5; with fewer, the groups read below would not all be
    // set.
    if (match.n < 5)
        return false;
    vbuf_init(&info->keyword);
    vbuf_appendbuf(&info->keyword, match.group(1));
    info->sdate = smpp_parsedate(vbuf_tostring(match.group(2)));
    info->ddate = smpp_parsedate(vbuf_tostring(match.group(3)));
    vbuf_init(&info->statustext);
    vbuf_appendbuf(&info->statustext, match.group(4));
    int status = smpp_status_of_word(smpp_dlr_fixed_words, vbuf_tostring(match.group(4)));
    if (status != 0)
        info->status = (mgp_status_t)status;
    return true;
}

// The labelled layout goes first. The fixed one is tried when that text did not match, and also
// when it matched but gave no status. Neither result is passed on: the caller judges by
// info->status.
void smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info)
{
    if (!smpp_handle_dlr_body_normal(cc, info))
        smpp_handle_dlr_body_comverse(cc, info);
}

// Trailing NULs are dropped, so a field holding nothing but its terminator comes out empty and
// counts as absent. NULs inside the text stay.
static std::string smpp_op_text(const vbuf_t *b)
{
    std::string s(vbuf_notnull(b), (size_t)vbuf_length(b));
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

// Turns a received receipt into a dlrinfo_t and hands it to dlr_extract_and_send. The returned
// command status is what the peer is to be answered with, unless resp->delayed is set: then the
// answer is sent later. Each path that returns must first destroy info.
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                    connectorchild_t *pcc)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int flags = connector_getflags(connector, CONNECTOR_FLAGS);
    int flags2 = connector_getflags(connector, CONNECTOR_FLAGS2);

    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.received_at = ct->now.wallclock.tv_sec;
    // A receipt in message_payload takes precedence; short_message is read only when the payload
    // is empty.
    const vbuf_t *text = vbuf_length(&op->message_payload) > 0 ? &op->message_payload
                                                                : &op->shortmessage;
    info.mess = vbuf_notnull(text);
    info.messlen = vbuf_length(text);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s message=\"%.*s\"\n", __func__, cc->nameno,
          info.messlen, info.mess);

    smpp_handle_dlr_body(cc, &info);
    // The state field of the PDU overrides the word in the text: "stat:DELIVRD" with state 5 ends
    // as FAILED. This also rescues a receipt whose text could not be read.
    if (op->message_state2 > 0) {
        int status = smpp_statustomgp(op->message_state2);
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s SMPP status %d => MGP status %d\n",
              __func__, cc->nameno, op->message_state2, status);
        info.status = (mgp_status_t)status;
    }
    // Without a status there is nothing to report, so the receipt is logged and dropped. It is
    // still answered with ROK, which tells the peer that it was accepted.
    if (info.status == 0) {
        std::string user;
        // The name is copied under userlock, so the log line is built and written without holding
        // the lock.
        mutex_lock(cc->userlock);
        if (cc->username != nullptr)
            user = cc->username;
        mutex_unlock(cc->userlock);
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, "unrecognized status `");
        vbuf_appendbuf(&line, &info.statustext);
        vbuf_append(&line, "' in DLR on connector `");
        vbuf_append(&line, connector->name);
        vbuf_append(&line, "'");
        if (!user.empty()) {
            vbuf_append(&line, " for user `");
            vbuf_append(&line, user.c_str());
            vbuf_append(&line, "'");
        }
        periodic_entry(cc, XLOG_FAC_DLR | XLOG_WARNING, &line);
        vbuf_freeptr(&line);
        dlrinfo_destroy(&info);
        return SMPP_ESME_ROK;
    }

    // The id field of the PDU replaces the one found in the text, unless the connector's flag says
    // to ignore it. An empty field leaves the text's id in place.
    if (!(flags2 & CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID)) {
        std::string rid = smpp_op_text(&op->receipted_message_id);
        if (!rid.empty()) {
            vbuf_init(&info.keyword);
            vbuf_append2(&info.keyword, rid.data(), (int)rid.size());
        }
    }
    // The receipt travels back: its destination is the message's source.
    std::string source = smpp_op_text(&op->destaddr), dest = smpp_op_text(&op->sourceaddr);
    // With this flag the addresses are taken as the PDU carries them, undoing the exchange made
    // above.
    if (flags & CONNECTOR_FLAG_REVDLR_IN)
        std::swap(source, dest);
    // The first byte is left out and the other two are the code, high byte first: 3, 1, 4 gives 1
    // * 256 + 4 = 260. Any other length is ignored.
    if (vbuf_length(&op->network_error_code) == 3) {
        const unsigned char *nec = (const unsigned char *)vbuf_notnull(&op->network_error_code);
        info.network_error = nec[1] * 256 + nec[2];
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s got network error code %d\n", __func__,
              cc->nameno, info.network_error);
    }
    info.oh = &op->oh;
    vbuf_appendbuf(&info.service_type, &op->service_type);
    // With pcc the response goes out through smpp_post_response, using the data saved from op.
    // Without it the same kind of saved data travels as answer_arg.
    if (pcc != nullptr) {
        info.delayed = &resp->delayed;
        info.post_response = smpp_post_response;
        info.proxydata = smpp_pd_create(cc, op);
    } else {
        // A receipt kept in memory until its submit response comes would be lost with the
        // process once answered: its answer waits with it.
        info.answer = smpp_answer_receipt;
        info.answer_arg = smpp_pd_create(cc, op);
    }
    int handled = dlr_extract_and_send(cc, source.c_str(), dest.c_str(), &info, nullptr);
    // A null answer_arg after the call means that it was taken over along with the duty to answer.
    // This must be read before the free below, which releases the data when it was not taken.
    bool waits = pcc == nullptr && info.answer_arg == nullptr;
    kax_free(info.answer_arg);
    dlrinfo_destroy(&info);
    if (waits) {
        resp->delayed = 1;
        return SMPP_ESME_ROK;
    }
    // Without pcc the peer gets ROK even when the receipt was not handled. With pcc an unhandled
    // receipt is refused with RINVMSGID, and a handled one is answered later.
    if (pcc == nullptr)
        return SMPP_ESME_ROK;
    if (!handled)
        return SMPP_ESME_RINVMSGID;
    resp->delayed = 1;
    return SMPP_ESME_ROK;
}

// ---- Receipts written -----------------------------------------------------------------

void smpp_dlr_info_init(smpp_dlr_info_t *info)
{
    info->dlrid.clear();
    info->sdate.clear();
    info->ddate.clear();
    info->statustext = "";
    // Must be set empty before use, because smpp_dlr_info_destroy frees it in all cases.
    vbuf_init0(&info->errbuf);
    info->infotextlen = 0;
    info->infotext = nullptr;
}

void smpp_dlr_info_destroy(smpp_dlr_info_t *info)
{
    // errbuf is the one member that needs freeing by hand. The strings clean up after themselves,
    // and infotext is only borrowed from its owner.
    if (info != nullptr)
        vbuf_freeptr(&info->errbuf);
}

// Maps the connector's format number to the optional parts of the text; id, done date and stat are
// written in every format. Formats 5 and 6 have no submit date, and 7 is the one with 12-digit
// dates. An unknown number gives -1, which must be caught before the value is used as flags.
int smpp_dlr_format_flags(int format)
{
    const int S = SMPP_DLR_PART_SUB, D10 = SMPP_DLR_PART_SDATE10, E = SMPP_DLR_PART_ERR,
              T = SMPP_DLR_PART_TEXT;
    switch (format) {
    case 0: return S | D10 | E | T;
    case 1: return D10 | E;
    case 2: return D10 | E | T;
    case 3: return D10;
    case 4: return D10 | T;
    case 5: return S | E;
    case 6: return S | E | T;
    case 7: return SMPP_DLR_PART_SDATE12 | SMPP_DLR_PART_DDATE12 | E;
    default: return -1;
    }
}

// The first n characters of an SMPP time text (fewer when it is shorter).
static void append_prefix(vbuf_t *text, const std::string &date, size_t n)
{
    vbuf_append2(text, date.data(), (int)std::min(n, date.size()));
}

// Appends to text without clearing it. The labels and their order are those smpp_dlr_expression
// expects, so a change to either should keep smpp_match_dlr_body able to read what is written
// here.
void smpp_build_dlr_message(vbuf_t *text, int flags, const smpp_dlr_info_t *info)
{
    vbuf_append(text, "id:");
    vbuf_append2(text, info->dlrid.data(), (int)info->dlrid.size());
    if (flags & SMPP_DLR_PART_SUB)
        vbuf_append(text, " sub:001 dlvrd:001");
    if (flags & SMPP_DLR_PART_SDATE12) {
        // The time text starts with a two-digit year, so "20" completes it: 240101120530 becomes
        // 20240101120530. Twelve digits include the seconds; the ten-digit form stops at the
        // minutes and has no century.
        vbuf_append(text, " submit date:20");
        append_prefix(text, info->sdate, 12);
    } else if (flags & SMPP_DLR_PART_SDATE10) {
        vbuf_append(text, " submit date:");
        append_prefix(text, info->sdate, 10);
    }
    if (flags & SMPP_DLR_PART_DDATE12) {
        vbuf_append(text, " done date:20");
        append_prefix(text, info->ddate, 12);
    } else {
        vbuf_append(text, " done date:");
        append_prefix(text, info->ddate, 10);
    }
    vbuf_append(text, " stat:");
    vbuf_append(text, info->statustext != nullptr ? info->statustext : "");
    if (flags & SMPP_DLR_PART_ERR) {
        vbuf_append(text, " err:");
        vbuf_appendbuf(text, &info->errbuf);
    }
    if (flags & SMPP_DLR_PART_TEXT) {
        vbuf_append(text, " text:");
        // At most 20 bytes of the message text are quoted; without a text the label stands alone.
        if (info->infotext != nullptr && info->infotextlen > 0)
            vbuf_append2(text, info->infotext, std::min(info->infotextlen, 20));
    }
}

static std::string smpp_time_text(time_t t)
{
    vbuf_t b;
    vbuf_init0(&b);
    calc_prototime(&b, t, PROTOCOL_SMPP, nullptr, 0);
    // Copied into a string because the buffer is freed before the return.
    std::string s = vbuf_tostring(&b);
    vbuf_freeptr(&b);
    return s;
}

// The id the client was given for the message a receipt reports on. With HEXID that is the
// message's own decimal id written in hexadecimal; an id the message already carried in the
// client's form (saved in hexadecimal, or a reassembled message's UUID) differs from the
// message's own id and is the client's as it is.
static std::string smpp_client_id(connector_t *connector, QE *qe)
{
    // Without a stored id the result is empty: the receipt text then has nothing after "id:", and
    // smpp_dlr_set_optionals leaves out the receipted id.
    const char *id = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    if (id == nullptr || *id == '\0')
        return "";
    if (!(connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID))
        return id;
    const char *own = qe_option_get(qe, MGP_KEY_ORIGID);
    // With the message's own id "255", a stored "FF" differs and is returned unchanged, while a
    // stored "255" is equal and goes on to be converted to hexadecimal.
    if (own != nullptr && strcmp(own, id) != 0)
        return id;
    char buf[32];
    int n = smpp_print_hexid_int(buf, strtoll(id, nullptr, 0));
    return std::string(buf, (size_t)n);
}

// Collects the fields from the message's options and appends the finished receipt to text. An
// unknown dlr_text_format leaves text as it was.
void smpp_dlr_text(connectorthread_t *ct, qepdu_t *qepdu, vbuf_t *text)
{
    connector_t *connector = ct->cc->connector;
    QE *qe = qepdu->qe;
    int flags = smpp_dlr_format_flags(connector->dlr_text_format);
    if (flags < 0)
        return;
    smpp_dlr_info_t info;
    smpp_dlr_info_init(&info);
    info.dlrid = smpp_client_id(connector, qe);
    // The start time stands in for a missing submit or done time, and 0 for a missing start time.
    time_t start = qe_option_gettime(qe, MGP_KEY_STARTSECS, 0);
    info.sdate = smpp_time_text(qe_option_gettime(qe, MGP_KEY_SUBMITTS, start));
    info.ddate = smpp_time_text(qe_option_gettime(qe, MGP_KEY_DONETS, start));
    int status = qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN);
    info.statustext = smpp_statustextfrommgp(status);
    // A delivered message reports "000" whatever error codes it still carries from earlier
    // attempts.
    if (status == MGP_STATUS_DELIVERED) {
        vbuf_append(&info.errbuf, "000");
    } else {
        // The buffered status comes first; only when it is missing or negative is the message
        // error used, and 0 when there is none.
        int err = qe_option_getint(qe, MGP_KEY_BUFFEREDSTATUS, -1);
        if (err < 0)
            err = qe_option_getint(qe, MGP_KEY_MESSAGE_ERROR, 0);
        char buf[16];
        bool hex = connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_DLR_ERR_HEX;
        // Padded to at least three digits: error 17 is written as "017", or as "011" with the
        // hexadecimal flag. Larger values take more digits.
        int n = snprintf(buf, sizeof buf, hex ? "%03x" : "%03d", err);
        vbuf_append2(&info.errbuf, buf, n);
    }
    info.infotext = qe_option_get2(qe, MGP_KEY_SMPP_DLR_TEXT, &info.infotextlen);
    smpp_build_dlr_message(text, flags, &info);
    smpp_dlr_info_destroy(&info);
}

void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe)
{
    // The network's own error is preferred and the message error is the fallback. If neither gives
    // a value above 0, the field is left untouched.
    int value = qe_option_getint(qe, MGP_KEY_NETWORK_ERROR, -1);
    if (value < 0)
        value = qe_option_getint(qe, MGP_KEY_MESSAGE_ERROR, 0);
    if (value < 1)
        return;
    // The layout smpp_handle_dlr reads back: 260 becomes 3, 1, 4. Only the low 16 bits fit, so
    // 65537 would go out as 1.
    unsigned char nec[3] = {3, (unsigned char)((value / 256) & 0xFF),
                            (unsigned char)(value % 256)};
    vbuf_init(&op->network_error_code);
    vbuf_append2(&op->network_error_code, (const char *)nec, 3);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s sending network_error_code %d\n", __func__,
          cc_label(cc), value);
}

// Adds the receipt's machine-readable fields beside its text. State and id go only into deliver_sm
// and data_sm; the network error code is set for any command.
void smpp_dlr_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu,
                            unsigned command)
{
    QE *qe = qepdu->qe;
    if (command == SMPP_DELIVER_SM || command == SMPP_DATA_SM) {
        // A message without a stored status counts as MGP_STATUS_UNKNOWN and goes out as state 7.
        op->message_state2 =
            smpp_statusfrommgp(qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN));
        // The same function supplies the id in smpp_dlr_text, so the field and the text name the
        // message alike.
        std::string id = smpp_client_id(ct->cc->connector, qe);
        if (!id.empty()) {
            // Written as a C-Octet String: the codec adds the NUL.
            vbuf_init(&op->receipted_message_id);
            vbuf_append(&op->receipted_message_id, id.c_str());
        }
    }
    smpp_set_network_error_code(ct->cc, op, qe);
}
