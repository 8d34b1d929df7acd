// The session of a library-driver connector: the driver turns logins, messages, polls and
// logouts into buffers, the transport (the library's own or the built-in HTTP one) carries
// them, and what the driver makes of the answers (a receipt, reports, received messages)
// is handed to the connector core here.
#include "plugin/dllserve.h"
#include "plugin/plugineei.h"

#include <climits>
#include <cstring>
#include <ctime>

#include "connector/ccaddress.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccconnect.h"
#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/dlr.h"
#include "message/message.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "plugin/dllencoder.h"
#include "plugin/plugin.h"
#include "routing/connectorinstances.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "smsc/ucptrn.h"

// A function set here replaces the clock behind the restart timer of dll_serve. With null the
// monotonic clock is used, which does not jump when the wall clock is set.
dll_serve_ops_t dll_serve_ops = {nullptr};

static time_t dll_now(void)
{
    if (dll_serve_ops.now != nullptr)
        return dll_serve_ops.now();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

static const char *funcname(int funcno)
{
    switch (funcno) {
    case DLL_FUNCNO_DRIVER_INIT: return "driver_init";
    case DLL_FUNCNO_ENCODE_LOGIN: return "driver_encodelogin";
    case DLL_FUNCNO_ENCODE_MESSAGE: return "driver_encodemessage";
    case DLL_FUNCNO_ENCODE_POLL: return "driver_encodepoll";
    case DLL_FUNCNO_ENCODE_LOGOUT: return "driver_encodelogout";
    case DLL_FUNCNO_SET_MESSAGE_STATUS: return "driver_setmessagestatus";
    case DLL_FUNCNO_SET_MESSAGE_STATUS2: return "driver_setmessagestatus2";
    case DLL_FUNCNO_TRANSPORT_INIT: return "transport_init";
    case DLL_FUNCNO_TRANSPORT_FREE: return "transport_free";
    case DLL_FUNCNO_TRANSPORT_WRITE: return "transport_write";
    case DLL_FUNCNO_TRANSPORT_WRITE2: return "transport_write2";
    case DLL_FUNCNO_TRANSPORT_READ: return "transport_read";
    case DLL_FUNCNO_TRANSPORT_READ2: return "transport_read2";
    default: return "?";
    }
}

static int protodriver_flags(const connector_t *connector)
{
    return connector->protodriver != nullptr ? connector->protodriver->flags : 0;
}

static bool dll_has(const connectorchild_t *cc, int funcno)
{
    const protodriver_t *d = cc->connector->protodriver;
    return d != nullptr && funcno > 0 && funcno < PROTODRIVER_NFUNCS && d->funcexists[funcno];
}

// Calls one entry point by number and returns the driver's status, which dll_dialog reads as 0
// finished, 1 bytes to exchange, 2 failed. A function the driver lacks also yields 0, so callers
// that must tell absence from success ask dll_has first.
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first)
{
    if (!dll_has(cc, funcno))
        return 0;
    protodriver_t *d = cc->connector->protodriver;
    arg->first = first;
    switch (funcno) {
    case DLL_FUNCNO_TRANSPORT_INIT:
        if (d->transport_init != nullptr)
            d->transport_init(cc);
        return 0;
    case DLL_FUNCNO_TRANSPORT_FREE:
        if (d->transport_free != nullptr)
            d->transport_free(cc);
        return 0;
    // These two are dispatched before the script test below, so a script driver's transport is
    // still reached through the function pointers.
    case DLL_FUNCNO_TRANSPORT_WRITE2: return d->write2 != nullptr ? d->write2(cc, arg) : 0;
    case DLL_FUNCNO_TRANSPORT_READ2: return d->read2 != nullptr ? d->read2(cc, arg) : 0;
    default: break;
    }
    // A driver in a script: every other function is an exchange with its server.
    if (cc->connector->perlinfo != nullptr && cc->connector->perlinfo->lang == HTTP_PLUGIN_LANG_EEI)
        return dll_eei_call(cc, funcno, arg);
    switch (funcno) {
    case DLL_FUNCNO_ENCODE_LOGIN: return d->encodelogin != nullptr ? d->encodelogin(cc, arg) : 0;
    case DLL_FUNCNO_ENCODE_MESSAGE:
        return d->encodemessage != nullptr ? d->encodemessage(cc, arg) : 0;
    case DLL_FUNCNO_ENCODE_POLL: return d->encodepoll != nullptr ? d->encodepoll(cc, arg) : 0;
    case DLL_FUNCNO_ENCODE_LOGOUT:
        return d->encodelogout != nullptr ? d->encodelogout(cc, arg) : 0;
    case DLL_FUNCNO_SET_MESSAGE_STATUS:
        if (d->setmessagestatus != nullptr)
            d->setmessagestatus(cc, arg->message, arg->error);
        return 0;
    case DLL_FUNCNO_SET_MESSAGE_STATUS2:
        return d->setmessagestatus2 != nullptr ? d->setmessagestatus2(cc, arg) : 0;
    case DLL_FUNCNO_TRANSPORT_WRITE: return d->write != nullptr ? d->write(cc, &arg->vbuf) : 0;
    case DLL_FUNCNO_TRANSPORT_READ:
        return d->read != nullptr ? d->read(cc, &arg->vbuf, &arg->forceclose, &arg->error) : 0;
    default: return 0;
    }
}

// ---- What a driver produced -----------------------------------------------------------

int dll_dohandle_message(message_t *message, connectorchild_t *cc)
{
    qeid_t id;
    memset(&id, 0, sizeof id);
    // The caller gets just 0 for accepted or 2 for refused; the exact code stays in
    // message->status. On success the id the core assigned replaces the message's own, so the
    // driver's set-status functions can read it.
    int rc = connector_handle_message(cc, message, &id);
    message->status = (mgp_status_t)rc;
    if (rc != 0)
        return 2;
    kax_free(message->id);
    message->id = xstrdup(id.id_s);
    return 0;
}

// Converts a report in message form into a dlrinfo_t and sends it on. Without the connector's
// inject flag the report is dropped without a log line. A missing time option becomes 0.
void dll_handle_dlr(message_t *dlr, connectorchild_t *cc)
{
    connector_t *connector = cc->connector;
    if (!(connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR))
        return;
    const char *keyword = dlr->receipt != nullptr ? dlr->receipt : "";
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s sourceaddr=%s, destaddr=%s, keyword=%s\n", __func__,
         cc->nameno, vbuf_notnull(&dlr->sourceaddr), vbuf_notnull(&dlr->destaddr), keyword);
    dlrinfo_t info;
    dlrinfo_init(&info);
    const char *sdate = mgp_oh_get(&dlr->oh, MGP_KEY_SUBMITTS);
    const char *ddate = mgp_oh_get(&dlr->oh, MGP_KEY_DONETS);
    info.sdate = sdate != nullptr ? (time_t)atoll(sdate) : 0;
    info.ddate = ddate != nullptr ? (time_t)atoll(ddate) : 0;
    info.status = dlr->status;
    vbuf_append(&info.keyword, keyword);
    dlr_extract_and_send(cc, vbuf_notnull(&dlr->sourceaddr), vbuf_notnull(&dlr->destaddr), &info,
                         nullptr);
    dlrinfo_destroy(&info);
}

// With answered, the reports in report form wait for their submit responses; -1 when one
// could not be saved.
static int handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg, bool answered)
{
    connector_t *connector = cc->connector;
    int result = 0;
    // The receipt is recorded on the queue entry first, so a report that came with the same answer
    // is handled after that update. Without a qe, as in an idle poll, the receipt is discarded.
    if (arg->qe != nullptr && arg->receipt.len > 0) {
        const char *receipt = vbuf_notnull(&arg->receipt);
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s DLR updating qe %s with smscid `%s'\n", __func__,
             cc->nameno, qe_id_s(arg->qe), receipt);
        qe_option_replace(arg->qe, MGP_KEY_SCTS, receipt);
        dlr_update(cc, arg->qe, receipt);
    }
    // This function runs several times per round; emptying the receipt keeps one id from being
    // recorded twice.
    vbuf_truncateat(&arg->receipt, arg->receipt.ptr);

    for (int i = 0; i < pbuf_size(arg->dlrs); i++)
        if (auto *m = static_cast<message_t *>(pbuf_getat(arg->dlrs, i)))
            dll_handle_dlr(m, cc);
    pbuf_clear(arg->dlrs);

    if (pbuf_size(arg->eei_dlrs) > 0) {
        xlog(XLOG_DEBUG2, "%s: enter with %d received dlrs\n", __func__, pbuf_size(arg->eei_dlrs));
        // Without the inject flag the loop does not run, yet the list is still emptied and the
        // result stays 0.
        const bool inject =
            connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
        for (int i = 0; inject && i < pbuf_size(arg->eei_dlrs); i++) {
            auto *info = static_cast<dlrinfo_t *>(pbuf_getat(arg->eei_dlrs, i));
            if (info == nullptr)
                continue;
            if (!answered) {
                dlr_extract_and_send(cc, vbuf_notnull(&info->sourceaddr), vbuf_notnull(&info->destaddr), info,
                                     nullptr);
                continue;
            }
            int answer = 0;
            dlr_extract_and_send_answered(cc, vbuf_notnull(&info->sourceaddr), vbuf_notnull(&info->destaddr),
                                          info, nullptr, &answer);
            // A failed save does not end the loop: if the second of three reports fails, the third
            // is still sent and the result for the batch is -1.
            if (answer != 0)
                result = -1;
        }
        pbuf_clear(arg->eei_dlrs);
    }

    if (pbuf_size(arg->messages) > 0) {
        // The set-status calls see the received message; the dialog's later calls the one
        // being sent again.
        message_t *sending = arg->message;
        int error = arg->error;
        for (int i = 0; i < pbuf_size(arg->messages); i++) {
            auto *m = static_cast<message_t *>(pbuf_getat(arg->messages, i));
            if (m == nullptr)
                continue;
            int status = dll_dohandle_message(m, cc);
            arg->message = m;
            arg->error = status;
            dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS, arg, 1);
            dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg, 1);
        }
        // The received messages belong to the list, and the block merely borrowed them. The old
        // pointer must be back before pbuf_clear, or arg->message would point at a freed message
        // and be freed a second time later.
        arg->message = sending;
        arg->error = error;
        pbuf_clear(arg->messages);
    }
    return result;
}

void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    handle_incoming(cc, arg, false);
}

int dll_handle_incoming_answered(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    return handle_incoming(cc, arg, true);
}

// ---- Dialogs --------------------------------------------------------------------------

static int arg_inflags(connectorchild_t *cc)
{
    // The hold bit mirrors the connector's present state. An encoder that leaves the bit alone
    // therefore keeps the hold as it is when dll_dialog writes it back after each round.
    int flags = 0;
    if (connector_getflags(cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HOLD)
        flags |= DLL_ARG_FLAG_ON_HOLD;
    if (connector_getflags(cc->connector, CONNECTOR_FLAGS3) &
        CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS)
        flags |= DLL_ARG_FLAG_IGNORE_STATUS;
    return flags;
}

// Runs one dialog as rounds of encode, write and read. While the encoder returns 1, its bytes are
// written, the answer is read into the same buffer and the encoder is called again with first set
// to 0. The result is 0 when the encoder is done, and 2 when encoder, connection or transport
// failed or the instance must end. A login of two exchanges thus makes three encoder calls,
// returning 1, 1 and 0.
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose,
               int *error)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    *error = 0;
    *forceclose = 0;
    dll_encoder_arg_init(arg);
    if (funcno < 1 || funcno >= DLL_FUNCNO_LAST || !dll_has(cc, funcno)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s function %d (%s) does not exist\n", __func__, cc->nameno,
              funcno, funcname(funcno));
        return 0;
    }
    arg->flags = arg_inflags(cc);
    arg->forceclose = 0;
    int status = dll_call_func(cc, funcno, arg, 1);
    while (status == 1) {
        dll_handle_incoming(cc, arg);
        if (cc_getflags(cc) & CC_FLAG_USER_LOCKED)
            *forceclose = 1;
        if (!connector_isconnected(cc)) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Connecting...\n", __func__, cc->nameno);
            if (connector_connect_ct(ct) != 0) {
                status = 2;
                break;
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s Connected!\n", __func__, cc->nameno);
        }
        if (dll_has(cc, DLL_FUNCNO_TRANSPORT_WRITE2))
            status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE2, arg, 1);
        else if (dll_has(cc, DLL_FUNCNO_TRANSPORT_WRITE))
            status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE, arg, 1);
        if (status == 2)
            break;
        // The bytes just written are cleared so that the read starts with an empty buffer. The
        // flags survive this call, but the encoder may have overwritten them, so the ignore bit is
        // set again for the transport.
        dll_encoder_arg_init(arg);
        if (arg_inflags(cc) & DLL_ARG_FLAG_IGNORE_STATUS)
            arg->flags |= DLL_ARG_FLAG_IGNORE_STATUS;
        arg->forceclose = 0;
        if (dll_has(cc, DLL_FUNCNO_TRANSPORT_READ2))
            status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ2, arg, 1);
        else if (dll_has(cc, DLL_FUNCNO_TRANSPORT_READ))
            status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg, 1);
        else
            status = 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s transport.read returned %d, error=%d flags=0x%02x\n",
              __func__, cc->nameno, status, arg->error, arg->flags);
        if (arg->forceclose)
            *forceclose = arg->forceclose;
        // The last nonzero transport error is kept for the caller, because a later read or the
        // encoder may put 0 into arg->error.
        if (arg->error != 0)
            *error = arg->error;
        if (status == 2) {
            *forceclose = 1;
            break;
        }
        dll_handle_incoming(cc, arg);
        vbuf_truncateat(&arg->receipt, arg->receipt.ptr);
        status = dll_call_func(cc, funcno, arg, 0);
        CCLOG(cc, XLOG_DEBUG, "%s: %s got status %d, %d dlrs, %d messages, flags 0x%02x\n",
              __func__, cc->nameno, status, pbuf_size(arg->dlrs), pbuf_size(arg->messages),
              arg->flags);
        // On status 2 the value is copied even if it is 0, so a failing encoder can withdraw a
        // close that an earlier round asked for.
        if (status == 2 || arg->forceclose)
            *forceclose = arg->forceclose;
        dll_handle_incoming(cc, arg);
        // This check comes after the incoming data was handled, so what the answer brought is
        // passed on even when the instance ends in mid-dialog.
        if ((arg->flags & DLL_ARG_FLAG_STOP_ON_TERMINATE) && connector_shouldterminate(cc)) {
            status = 2;
            break;
        }
        if (status == 2)
            break;
        connector_hold(cc, connector, (arg->flags & DLL_ARG_FLAG_ON_HOLD) ? 1 : 0);
    }
    // Needed for the ways out that skip the loop's own calls, such as an encoder that returns 0 on
    // its first call and has left two messages in the list.
    dll_handle_incoming(cc, arg);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return for funcno=%d status=%d\n", __func__, cc->nameno,
          funcno, status);
    return status;
}

// Runs a poll dialog on the instance's block. The connector's smscop is put back first, as
// dll_send may have left the value of a single message there. The collected close request is
// stored in arg->forceclose, where dll_serve looks for it, since dll_dialog resets that field in
// each round.
int dll_poll(connectorthread_t *ct, void *varg)
{
    connectorchild_t *cc = ct->cc;
    auto *arg = static_cast<dll_encoder_arg_t *>(varg);
    if (arg == nullptr)
        return 0;
    arg->smscop = (int)cc->connector->smscop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s polling\n", __func__, cc->nameno);
    int forceclose = 0, error = 0;
    int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, &forceclose, &error);
    arg->forceclose = forceclose;
    return status;
}

// Creates the argument block of a dialog with the connector's credentials.
static dll_encoder_arg_t *arg_create(connectorthread_t *ct)
{
    connector_t *connector = ct->cc->connector;
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct;
    const char *user = connector_option_get(connector, MGP_KEY_USERNAME);
    const char *pass = connector_option_get(connector, MGP_KEY_PASSWORD);
    arg->username = xstrdup(user != nullptr ? user : "");
    arg->password = xstrdup(pass != nullptr ? pass : "");
    return arg;
}

// Ends the session and closes the connection; without a connection it does nothing. The dialog
// gets a block of its own, which leaves message, error and lists of the instance's block as they
// are. The dialog's result is ignored, so the disconnect follows even a failed logout.
int dll_logout(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!connector_isconnected(cc))
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s logging out\n", __func__, cc->nameno);
    dll_encoder_arg_t *arg = arg_create(ct);
    int forceclose = 0, error = 0;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, &forceclose, &error);
    dll_encoder_arg_free(arg);
    connector_disconnect(cc);
    return 0;
}

static int dll_pollreceive(connectorthread_t *ct, void *arg)
{
    return dll_poll(ct, arg);
}

int dll_func_setup(connector_t *connector)
{
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_trninfo_free = ucp_trninfo_free;
    connector->func_pollreceive = dll_pollreceive;
    connector->func_logout = dll_logout;
    return 0;
}

// ---- The instance loop ----------------------------------------------------------------

static void dll_driver_start(connectorthread_t *ct, dll_encoder_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    protodriver_t *d = cc->connector->protodriver;
    if (d != nullptr && d->init != nullptr)
        d->init(cc);
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_INIT, arg, 1);
}

// Undoes dll_driver_start in reverse: the transport goes while the driver's state still exists,
// then the driver frees that state, and driverinfo is cleared last so that no stale pointer
// reaches the next start.
static void dll_driver_stop(connectorthread_t *ct, dll_encoder_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    protodriver_t *d = cc->connector->protodriver;
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_FREE, arg, 1);
    if (d != nullptr && d->func_free != nullptr)
        d->func_free(cc);
    cc->driverinfo = nullptr;
}

// Applies the send throttle. The settings are held by reference for the whole call, so they cannot
// be freed during it even if the connector gets new ones.
static void dll_pace_send(connector_t *connector)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    if (settings != nullptr)
        throttle_control(settings->throttle, THROTTLETYPE_SEND, connector->name);
    refobj_release(held);
}

static void complete_profiling(profiling_t *prof, connectorchild_t *cc, QE *qe)
{
    if (!profiling_enabled)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "sending message ");
    vbuf_append(&text, qe_id_s(qe));
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc->nameno);
    profiling_complete(prof, &text);
    vbuf_freeptr(&text);
}

// Sends one message through a message dialog and settles it. 1 when the connection is to
// be closed afterwards.
static int dll_send(connectorthread_t *ct, dll_encoder_arg_t *arg, QE *qe, profiling_t *prof)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    arg->smscop = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
    // The message counts as one unit however many rounds its dialog takes. The counters are
    // cleared because the entry may have been tried before.
    qe_option_replaceint(qe, MGP_KEY_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    // Since dll_encoder_arg_init does not clear this field, an error from an earlier dialog would
    // otherwise be taken for this message's.
    arg->error = 0;
    int forceclose = 0, error = 0;
    int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &forceclose, &error);
    CCLOG(cc, XLOG_DEBUG, "%s: %s job done, status %d error %d\n", "dll_serve", cc->nameno,
          status, arg->error);
    // This comes before the message is settled, because the text needs the id of qe, which may no
    // longer be ours afterwards.
    complete_profiling(prof, cc, qe);
    int close = forceclose;
    if (status != 0) {
        // The driver's code for the failure: what its encoder left, else the transport's.
        int code = arg->error != 0 ? arg->error : error;
        // If the read reported 503 and the encoder then set arg->error to 7, the code is 7; had
        // the encoder reset it to 0, the 503 kept by dll_dialog is used.
        qe->npdusnaked = 1;
        connector_after_send(ct, qe, 1, code, vbuf_notnull(&arg->errortext), 0);
        close = 1;
    } else if (protodriver_flags(connector) & PROTODRIVER_FLAG_FINISHES) {
        // The driver settles the message itself, through its reports.
        time_t now = xgetsecs2("dll_serve");
        // Just the statistics are updated on this path; connector_after_send is not called.
        qstats_inc(connector->qstats, now);
        qstats_inc(cc->qstats, now);
    } else {
        qe->npdusacked = 1;
        connector_after_send(ct, qe, 1, 0, nullptr, AFTERSEND_FLAG_ALL_ACKED);
    }
    if (connector->msgdelay > 0)
        xpause(connector->msgdelay);
    // The block lives on for later messages and polls. Clearing qe keeps a later receipt from
    // being booked on a message already settled, and errortext is emptied here since
    // dll_encoder_arg_init leaves it.
    message_free_ptr(&arg->message);
    arg->qe = nullptr;
    vbuf_truncateat(&arg->errortext, arg->errortext.ptr);
    return close;
}

// True when a driver was loaded for the connector: some entry point of it is present.
static bool dll_loaded(const connector_t *connector)
{
    const protodriver_t *d = connector->protodriver;
    if (d == nullptr)
        return false;
    for (unsigned char present : d->funcexists)
        if (present)
            return true;
    return false;
}

// Serves one instance until ct_update_for_outgoing asks for the end, then returns 0. A round waits
// for a message or a poll, connects and logs in if needed, sends, and polls while the connection
// is still up. A round left by continue skips the restart check.
int dll_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    // Without a driver no session can be served; the instance waits between tries.
    if (!dll_loaded(connector))
        return -1;
    dll_encoder_arg_t *arg = arg_create(ct);
    profiling_t prof;
    profiling_init(&prof);
    dll_driver_start(ct, arg);
    time_t started = dll_now();
    bool registered = false;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        // The instance is not registered while it waits for work. Several paths below leave the
        // round by continue, so the flag carries the state over to here and pairs each
        // registration with one removal.
        if (registered) {
            cc_unregister_instance(cc);
            registered = false;
        }
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_WAIT, nullptr);
        // Without a message the round goes on only if check_pollreceive returns nonzero; an idle
        // round goes straight to the restart check.
        if (qe == nullptr && !check_pollreceive(ct, 1, arg))
            goto restart_check;
        // The wait may have been long, so the instance's orders are asked for again. A message
        // already fetched goes back into the queue, or it would be lost.
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak || docontinue) {
            if (qe != nullptr)
                connector_addqe(connector, qe);
            if (dobreak)
                break;
            continue;
        }
        cc_register_instance(cc);
        registered = true;
        profiling_start(&prof);
        // After a nonzero result the loop lets go of qe without requeuing or settling it.
        if (qe != nullptr && connector_plugin_before_send2(cc, qe) != 0)
            continue;
        CCLOG(cc, XLOG_DEBUG2,
              "%s: %s checking if we should connect, qe is `%s' at %p, state is 0x%02x\n",
              __func__, cc->nameno, qe != nullptr ? qe_id_s(qe) : "", (void *)qe,
              (int)cc_getstate(cc));
        ct_update(ct);
        if (ct_should_connect(ct) && connector_connect_ct(ct) != 0) {
            // The errno passed on is the one the failed connect left, so no call that could change
            // it may come in between.
            if (qe != nullptr)
                connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, errno);
            continue;
        }
        dll_pace_send(connector);
        {
            int close = 0;
            if (qe != nullptr) {
                // A driver with the no-unpack flag works from arg->qe; arg->message is null then,
                // because dll_send and the failed login path free it.
                if (!(protodriver_flags(connector) & PROTODRIVER_FLAG_NOUNPACK)) {
                    message_t *m = message_create();
                    int ustatus = 0;
                    // The new message stays local until unpacking has succeeded, so a failure can
                    // free it and leave the block untouched. The queue entry then goes to the
                    // retry logic with the unpack status.
                    if (qe_unpack(ct, qe, m, &ustatus) != 0) {
                        CCLOG(cc, XLOG_INFO, "%s: %s could not unpack message id=%s status=%d\n",
                              __func__, cc->nameno, qe_id_s(qe), ustatus);
                        message_free(m);
                        connector_retry_or_terminate(cc, qe, (mgp_operation_t)11,
                                                     CONNECTOR_EVENT_SEND, 0, ustatus, nullptr);
                        continue;
                    }
                    message_free(arg->message);
                    arg->message = m;
                }
                arg->qe = qe;
            }
            // Login runs only while the state is not bound; a driver without a login encoder is
            // declared bound right away.
            if (cc_getstate(cc) != KAXTHREADSTATE_BOUND && dll_has(cc, DLL_FUNCNO_ENCODE_LOGIN)) {
                int forceclose = 0, error = 0;
                int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, &forceclose, &error);
                CCLOG(cc, XLOG_DEBUG, "%s: %s login %s status %d\n", __func__, cc->nameno,
                      arg->username, status);
                if (status != 0) {
                    message_free_ptr(&arg->message);
                    arg->qe = nullptr;
                    // The driver's code for the refusal, else the transport's.
                    connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0,
                                            arg->error != 0 ? arg->error : error);
                    dll_logout(ct);
                    continue;
                }
                cc_setstate(cc, KAXTHREADSTATE_BOUND);
                connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                              logdata_create2(1, 0, arg->username));
            } else {
                cc_setstate(cc, KAXTHREADSTATE_BOUND);
            }
            if (qe != nullptr)
                close = dll_send(ct, arg, qe, &prof);
            ct_update(ct);
            cc->lastop = ct->now.monotonic.tv_sec;
            if (close) {
                dll_logout(ct);
                close = 0;
            }
            if (connector_isconnected(cc)) {
                // Cleared first because check_pollreceive may decide not to poll, and a value left
                // by the send dialog would then close the connection.
                arg->forceclose = 0;
                check_pollreceive(ct, 0, arg);
                if (arg->forceclose)
                    dll_logout(ct);
            }
        }
    restart_check:
        // Driver and transport are restarted between messages, at intervals staggered by the
        // instance number: counted in whole seconds, instance 0 restarts after 301 seconds at the
        // earliest and instance 4 after 305.
        if (dll_now() - started > 300 + cc->instance) {
            dll_logout(ct);
            dll_driver_stop(ct, arg);
            dll_driver_start(ct, arg);
            started = dll_now();
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit, state=%d\n", __func__, cc->nameno, (int)cc_getstate(cc));
    if (registered)
        cc_unregister_instance(cc);
    // The logout dialog still needs the driver's write and read functions, so it precedes the
    // stop, here as at a restart. The block is freed last of the three, because the stop may still
    // write to it through dll_call_func.
    dll_logout(ct);
    dll_driver_stop(ct, arg);
    dll_encoder_arg_free(arg);
    profiling_release(&prof);
    if (connector->func_trninfo_free != nullptr)
        connector->func_trninfo_free(cc);
    return 0;
}
