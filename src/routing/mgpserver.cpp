#include "routing/mgpserver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccreceive.h"
#include "connector/ccadmin.h"
#include "connector/cccharset.h"
#include "connector/cccurrent.h"
#include "connector/ccfetch.h"
#include "connector/ccintake.h"
#include "connector/ccqueue.h"
#include "connector/ccrefresh.h"
#include "connector/ccretry.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "message/mgpio.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/connectorgroup.h"
#include "routing/connectorinstances.h"
#include "routing/jobintake.h"
#include "routing/mgpstatus.h"
#include "routing/routelog.h"
#include "routing/sessionloop.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/profiling.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/version.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/corvane.h"
#include "store/credits.h"
#include "store/phonebook.h"
#include "store/qedb.h"

mgpserver_daemon_t mgpserver_daemon = {nullptr, nullptr};

namespace {

// One client session.
struct mgpsession_t {
    connectorthread_t *ct;
    connectorchild_t *cc;
    int loggedin;      // a user logged on, or the connector has no users to log on as
    int quit;          // the session ends after this operation
    vbuf_t requser;    // USERNAME of the request, for the queue listings
    vbuf_t profiling;  // details of the operation for the profiling log
    // The answers to the SENDMESSAGEs of one read, kept back until the saves of their
    // messages are durable, and written together in request order.
    intake_t intake;
    // The view the intake writes through: without a state it writes at once on this
    // thread, as every other answer of the session is written (an MGP session has no
    // writer thread that would take queued answers).
    connectorthread_t *direct;
    int held;          // SENDMESSAGEs held so far, for the intake's log lines
};

// Who may run an operation.
enum mgp_needs_t {
    MGP_NEEDS_NOTHING = 0,
    MGP_NEEDS_LOGIN = 1,      // refused with 10 before a logon
    MGP_NEEDS_LOGIN_SEQ = 2,  // refused with 6 before a logon (out of sequence)
};

typedef void (*mgp_handler_func_t)(mgpsession_t *s, int op, mgp_oh_t *req);

struct mgp_handler_t {
    int op;
    mgp_handler_func_t func;
    mgp_needs_t needs;
    int perm;  // permission bits the operation needs (all of them); 0 none
};

// Fields of answers that are bytes and go to the PDU log in hexadecimal.
const int mgp_binaryfields[] = {MGP_KEY_MESSAGE, MGP_KEY_UDH, MGP_KEY_ORIGINAL_UDH, -1};

void mgp_pdulog(connectorchild_t *cc, int incoming, int op, const mgp_oh_t *oh)
{
    int targets = connector_logpdu(cc);
    if (targets == 0)
        return;
    char opname[64];
    snprintf(opname, sizeof opname, "%d (%s)", op, mgp_opname(op));
    vbuf_t fields;
    vbuf_init0(&fields);
    // Passwords (LOGON, a new password) are logged as "***": the PDU log and its table are
    // read by more people than the users' own passwords are meant for.
    mgp_oh_t shown;
    mgp_oh_init(&shown, 0);
    if (oh != nullptr && (mgp_oh_get(oh, MGP_KEY_PASSWORD) != nullptr ||
                          mgp_oh_get(oh, MGP_KEY_NEWPASSWORD) != nullptr)) {
        for (int i = 0; i < mgp_oh_noptions(oh); i++) {
            auto *o = mgp_oh_at(oh, i);
            if (o == nullptr || mgp_option_isdeleted(o))
                continue;
            if (o->key == MGP_KEY_PASSWORD || o->key == MGP_KEY_NEWPASSWORD)
                mgp_option_add(&shown, o->key, "***");
            else
                mgp_oh_add0(&shown, mgp_option_dup(o));
        }
        oh = &shown;
    }
    if (oh != nullptr)
        mgp_print(oh, &fields, mgp_getkeyword, incoming ? nullptr : mgp_binaryfields);
    mgp_oh_destroy(&shown);
    if (targets & 1) {
        const char *name = cc->connector != nullptr ? cc->connector->name : nullptr;
        xlog_cb3(connectorchild_logcheck, cc, name,
                 cc->connector != nullptr ? cc->connector->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s%s%s\n", cc->nameno,
                 incoming ? "Read" : "Write", opname, vbuf_length(&fields) > 0 ? " " : "",
                 vbuf_notnull(&fields));
    }
    if (targets & 2)
        connector_logpdu_db(cc, incoming, -1, -1, opname, vbuf_notnull(&fields));
    vbuf_freeptr(&fields);
}

// The options an answer carries: oh, or (oh NULL) only RETCODE rc, put into only.
mgp_oh_t *mgp_answer_options(mgp_oh_t *oh, int rc, mgp_oh_t *only)
{
    if (oh != nullptr)
        return oh;
    mgp_option_addint(only, MGP_KEY_RETCODE, rc);
    return only;
}

// Writes the answers kept back, in request order: before any other answer and before a
// read that may wait.
void mgp_flush(mgpsession_t *s)
{
    connector_intake_flush(s->direct, &s->intake);
}

void mgp_answer(mgpsession_t *s, int op, mgp_oh_t *oh, int rc)
{
    mgp_flush(s);
    mgp_post_operation(s->cc, op + MGP_OP_RESP, oh, rc);
}

// A success answer that carries one number besides its RETCODE.
static void mgp_answer_int(mgpsession_t *s, int op, int key, int value)
{
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, 0);
    mgp_option_addint(&reply, key, value);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

// The logged-in user's balance as CREDITS, when the credit module keeps one.
void mgpserver_add_current_credit(connectorchild_t *cc, mgp_oh_t *oh)
{
    vbuf_t balance;
    vbuf_init0(&balance);
    access_get_charge_balance(cc, &balance, nullptr, nullptr);
    if (vbuf_length(&balance) > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sends credits `%s'\n", __func__, cc->nameno,
              vbuf_tostring(&balance));
        mgp_option_addbuf(oh, MGP_KEY_CREDITS, &balance);
    }
    vbuf_freeptr(&balance);
}

// ---- Log on and off ---------------------------------------------------------------------

void mgp_logon(mgpsession_t *s, int op, mgp_oh_t *req)
{
    connectorchild_t *cc = s->cc;
    int rc = accessuser_login(cc, mgp_oh_get(req, MGP_KEY_USERNAME),
                              mgp_oh_get(req, MGP_KEY_PASSWORD));
    vbuf_append(&s->profiling, " for user ");
    vbuf_append(&s->profiling, mgp_oh_get(req, MGP_KEY_USERNAME));
    if (rc != 0) {
        mgp_answer(s, op, nullptr, rc);
        s->loggedin = 0;
        s->quit = 1;
        return;
    }
    s->loggedin = 1;
    ct_update(s->ct);

    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, 0);
    char version[VERSION_BUFSIZE];
    version_get(version, ZOV_RELEASE);
    // "<release>.<build>": the build date after the slash is not part of the system type.
    std::string systemtype = std::string("ZOV") + version;
    size_t slash = systemtype.find('/');
    if (slash != std::string::npos)
        systemtype.resize(slash);
    mgp_option_add(&reply, MGP_KEY_SYSTEMTYPE, systemtype.c_str());
    mgp_option_add(&reply, MGP_KEY_CHARCODE, "UTF-8");
    vbuf_t name;
    vbuf_init0(&name);
    if (mgpserver_daemon.servername != nullptr)
        mgpserver_daemon.servername(&name);
    mgp_option_add(&reply, MGP_KEY_NAME, vbuf_length(&name) > 0 ? vbuf_tostring(&name) : "ZOV");
    vbuf_freeptr(&name);
    mgpserver_add_current_credit(cc, &reply);
    mutex_lock(cc->userlock);
    if (cc->au != nullptr && cc->au->clientconfig != nullptr && *cc->au->clientconfig)
        mgp_option_add(&reply, MGP_KEY_CLIENTCONFIG, cc->au->clientconfig);
    if (cc->remoteip != nullptr && *cc->remoteip)
        mgp_option_add(&reply, MGP_KEY_REMOTEIP, cc->remoteip);
    mutex_unlock(cc->userlock);
    int perms = access_getpermission(cc);
    if ((perms & MGP_PERM_ADMIN) == MGP_PERM_ADMIN)
        mgp_option_addint(&reply, MGP_KEY_ISADMIN, 1);
    mgp_option_addint(&reply, MGP_KEY_USERRESPONSECODE, perms);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_logoff(mgpsession_t *s, int op, mgp_oh_t *)
{
    mgp_answer(s, op, nullptr, 0);
    logdata_t *data = logdata_create1(LOGDATA_OK, 0);
    vbuf_appendbuf(&data->notebuf, &s->ct->username);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, s->cc, data);
    connector_logout(s->cc);
    s->loggedin = 0;
    s->quit = 1;
}

// ---- Submitting ------------------------------------------------------------------------

// The options of an answer whose own values the line format cannot carry.
void mgp_unencodable_answer(mgp_oh_t *oh)
{
    mgp_option_addint(oh, MGP_KEY_RETCODE, MGP_RETCODE_MALFORMED);
    mgp_option_add(oh, MGP_KEY_REASONTEXT, "value cannot be carried by MGP");
}

// Appends the wire form of answer op, as mgp_post_operation would write it, and logs it.
void mgp_encode_answer(connectorchild_t *cc, int op, mgp_oh_t *oh, int rc, vbuf_t *out)
{
    mgp_oh_t only;
    mgp_oh_init(&only, 8);
    oh = mgp_answer_options(oh, rc, &only);
    mgp_pdulog(cc, 0, op, oh);
    if (mgp_encode(op, oh, out) != 0) {
        // As mgp_post_operation: an answer, never silence.
        mgp_oh_t refusal;
        mgp_oh_init(&refusal, 4);
        mgp_unencodable_answer(&refusal);
        mgp_pdulog(cc, 0, op, &refusal);
        mgp_encode(op, &refusal, out);
        mgp_oh_destroy(&refusal);
    }
    mgp_oh_destroy(&only);
}

// The answer to a SENDMESSAGE: RETCODE, then ID on success or the reason of a refusal,
// then the user's balance (read once the message was charged).
void mgp_sendmessage_reply(connectorchild_t *cc, int rc, const qeid_t *id, const char *reason,
                           int reasonlen, mgp_oh_t *reply)
{
    mgp_option_addint(reply, MGP_KEY_RETCODE, rc);
    if (rc == 0)
        mgp_option_add(reply, MGP_KEY_ID, id->id_s[0] != '\0' ? id->id_s : "0");
    else if (reasonlen > 0)
        mgp_option_add2(reply, MGP_KEY_REASONTEXT, reason, reasonlen);
    mgpserver_add_current_credit(cc, reply);
}

// The answer to a held SENDMESSAGE once its save is settled: code 0 accepts it with its
// id, else the core's verdict refuses it.
void mgp_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code, vbuf_t *out)
{
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_sendmessage_reply(ct->cc, code, &h->qid, h->echo[0].data(), (int)h->echo[0].size(),
                          &reply);
    mgp_encode_answer(ct->cc, h->operation, &reply, code, out);
    mgp_oh_destroy(&reply);
}

// Keeps an answer that is decided already in its place among the answers kept back.
void mgp_hold_answer(mgpsession_t *s, intake_held_t *held, mgp_oh_t *oh, int rc)
{
    vbuf_init0(&held->record);
    mgp_encode_answer(s->cc, held->operation, oh, rc, &held->record);
    connector_intake_hold(&s->intake, held);
}

// Whether the messages of this session may stage their saves. A proxied session's message
// is decided by its partner on another thread: nothing may be kept back in front of it.
bool mgp_may_stage(connectorchild_t *cc)
{
    return connector_getmyproxycc(cc) == nullptr && !connector_user_pays(cc);
}

// The message is routed and its save staged; its answer waits in the intake with the
// others of the read, so that one sync serves them all. An answer that is already decided
// (a refusal, an MMS, a report) waits there too, to keep its place.
void mgp_sendmessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    connectorchild_t *cc = s->cc;
    bool hold = mgp_may_stage(cc);
    if (!hold)
        mgp_flush(s);
    intake_held_t held;
    held.trn = ++s->held;
    held.operation = op + MGP_OP_RESP;
    if (connectors_totalqueuesizeexceeded(cc->connector, s->ct)) {
        if (!hold) {
            mgp_answer(s, op, nullptr, MGP_RETCODE_QUEUES_FULL);
            return;
        }
        mgp_hold_answer(s, &held, nullptr, MGP_RETCODE_QUEUES_FULL);
        return;
    }
    // The message's id from a counter write synced with its group rather than on its own.
    if (hold)
        seqno_reserve(1);
    qeid_t id;
    vbuf_t reason;
    vbuf_init0(&reason);
    int rc = job_to_queue_staged(cc, req, &id, 1, &reason, hold ? &held.staged : nullptr);
    if (rc == 0) {
        vbuf_append(&s->profiling, " with message ");
        vbuf_append(&s->profiling, id.id_s);
    }
    if (rc == 0 && held.staged.qe != nullptr) {
        held.qid = id;
        held.echo[0].assign(vbuf_notnull(&reason), (size_t)vbuf_length(&reason));
        connector_intake_hold(&s->intake, &held);
        vbuf_freeptr(&reason);
        return;
    }
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_sendmessage_reply(cc, rc, &id, vbuf_notnull(&reason), vbuf_length(&reason), &reply);
    if (hold) {
        mgp_hold_answer(s, &held, &reply, rc);
    } else {
        mgp_answer(s, op, &reply, rc);
    }
    mgp_oh_destroy(&reply);
    vbuf_freeptr(&reason);
}

// Reads one byte of a batch: 1, or 0 when the batch must end (silence, gone, too long).
int mgp_batch_byte(ZOVSocket *fb, const deadline_t *total, unsigned char *c)
{
    if (deadline_remains(total, nullptr) < 0)
        return 0;
    deadline_t d;
    deadline_init(MGP_BATCH_BYTE_SECS * 10, &d);
    return xbreadt(fb, c, -1, &d) == 1;
}

void mgp_free_jobs(std::vector<mgp_oh_t *> &jobs)
{
    for (mgp_oh_t *oh : jobs)
        mgp_options_free(oh);
    jobs.clear();
}

// The frames of a batch are collected until ENDBATCH and only then submitted: a client
// that stops in the middle does not know which of its messages were taken, and sends the
// batch again.
void mgp_beginbatch(mgpsession_t *s, int op, mgp_oh_t *)
{
    connectorchild_t *cc = s->cc;
    mgp_answer(s, op, nullptr, 0);
    deadline_t total;
    deadline_init(MGP_BATCH_MAXSECS * 10, &total);
    std::vector<mgp_oh_t *> jobs;
    std::vector<int> parsed;  // 0, or the refusal of a frame that does not parse
    long bytes = 0;
    bool ended = false;
    const char *why = "the connection ended";
    ZOVSocket *fb = fd_fb_get(cc->FD);
    vbuf_t chunk;
    vbuf_init0(&chunk);
    while (fb != nullptr && !ended) {
        unsigned char c = 0;
        if (!mgp_batch_byte(fb, &total, &c))
            break;
        if (++bytes > MGP_BATCH_MAXBYTES) {
            why = "it is too long";
            break;
        }
        if (c != MGP_STX)
            continue;
        vbuf_truncateat(&chunk, chunk.ptr);
        bool complete = false;
        while (bytes <= MGP_BATCH_MAXBYTES && mgp_batch_byte(fb, &total, &c)) {
            bytes++;
            vbuf_append2(&chunk, (const char *)&c, 1);
            if (c == MGP_ETX) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            if (bytes > MGP_BATCH_MAXBYTES)
                why = "it is too long";
            break;
        }
        const char *p = vbuf_notnull(&chunk);
        if (vbuf_length(&chunk) >= 3 && p[0] == '0' && p[1] == '0' && p[2] == '5') {
            ended = true;
            break;
        }
        if ((int)jobs.size() >= MGP_BATCH_MAXJOBS) {
            why = "it has too many messages";
            break;
        }
        mgp_oh_t *job = mgp_options_alloc(10);
        int rc = mgp_process_chunk(&chunk, job, 1);
        jobs.push_back(job);
        parsed.push_back(rc < 0 ? MGP_RETCODE_MALFORMED : 0);
    }
    vbuf_freeptr(&chunk);
    fd_release_ptr(&fb);

    if (!ended) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s batch of %zu messages not ended (%s): nothing queued, disconnecting\n",
              __func__, cc->nameno, jobs.size(), why);
        mgp_free_jobs(jobs);
        mgp_post_operation(cc, MGP_OP_ENDBATCH + MGP_OP_RESP, nullptr, MGP_RETCODE_UNSUPPORTED);
        s->quit = 1;
        return;
    }
    // Each job's save is staged and the batch waits once, for the last one; then each is
    // finished in order with its own save's outcome.
    const bool stage = mgp_may_stage(cc);
    std::vector<int> results(jobs.size(), 0);
    std::vector<addqe_staged_t> staged(jobs.size());
    qe_db_ticket_t last = 0;
    for (size_t i = 0; i < jobs.size(); i++) {
        results[i] = parsed[i] != 0 ? parsed[i]
                                    : job_to_queue_staged(cc, jobs[i], nullptr, 1, nullptr,
                                                          stage ? &staged[i] : nullptr);
        if (staged[i].qe != nullptr)
            last = staged[i].ticket;
    }
    if (last != 0)
        qe_db_save_wait(last);
    int first = 0;
    for (size_t i = 0; i < jobs.size(); i++) {
        int rc = results[i];
        if (staged[i].qe != nullptr)
            rc = connector_received_finish(&staged[i], qe_db_save_wait(staged[i].ticket));
        if (rc != 0 && first == 0)
            first = rc;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s batch of %zu messages, ret %d\n", __func__, cc->nameno,
          jobs.size(), first);
    mgp_free_jobs(jobs);
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, first);
    mgpserver_add_current_credit(cc, &reply);
    mgp_post_operation(cc, MGP_OP_ENDBATCH + MGP_OP_RESP, &reply, first);
    mgp_oh_destroy(&reply);
}

// ---- Messages fetched by the client ------------------------------------------------------

// Whether op with the options can be written (mgp_encode refuses a line break, NUL or ETX
// in a plain value).
bool mgp_encodable(int op, const mgp_oh_t *oh)
{
    vbuf_t wire;
    vbuf_init0(&wire);
    int rc = mgp_encode(op, oh, &wire);
    vbuf_freeptr(&wire);
    return rc == 0;
}

// A message the line format cannot carry never reaches a client of this connector: it
// fails now rather than staying held, handed out and taken back for every client that asks.
void mgp_fail_unencodable(connectorchild_t *cc, QE *qe)
{
    CCLOG(cc, XLOG_WARNING, "%s: %s message %s holds a value MGP cannot carry, failed\n",
          __func__, cc->nameno, qe_id_s(qe));
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, MGP_STATUS_FAILED,
                           MGP_RETCODE_MALFORMED, "value cannot be carried by MGP");
}

// The message as a SENDMESSAGE list: its options, MESSAGE in this connector's form.
void mgp_message_options(connectorchild_t *cc, QE *qe, mgp_oh_t *oh)
{
    mgp_oh_t copy;
    mgp_oh_init(&copy, 16);
    qe_copy_to_oh(qe, &copy);
    mgp_option_delete(&copy, MGP_KEY_MESSAGE);
    for (int i = 0; i < mgp_oh_noptions(&copy); i++) {
        auto *o = mgp_oh_at(&copy, i);
        if (o != nullptr && !mgp_option_isdeleted(o))
            mgp_oh_add0(oh, mgp_option_dup(o));
    }
    mgp_oh_destroy(&copy);
    vbuf_t text;
    vbuf_init0(&text);
    int charcode = 0;
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), &charcode,
                                &text);
    mgp_option_addbuf(oh, MGP_KEY_MESSAGE, &text);
    if (charcode > 0)
        mgp_option_replaceint(oh, MGP_KEY_CHARCODE, charcode);
    vbuf_freeptr(&text);
}

// The client's answer about a message it was given; qe is consumed.
void mgp_confirm(connectorchild_t *cc, QE *qe, int rc)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got qe.id=%s, mgp.rc=%d\n", __func__, cc->nameno,
          qe_id_s(qe), rc);
    if (rc == 0)
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, MGP_STATUS_DELIVERED, 0);
    else
        connector_retry_or_terminate(cc, qe, (mgp_operation_t)MGP_OP_SENDMESSAGE,
                                     CONNECTOR_EVENT_SEND, 0, rc, nullptr);
}

void mgp_requestmessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    connectorchild_t *cc = s->cc;
    QE *qe = nullptr;
    if (mgp_oh_getint(req, MGP_KEY_QUEUESIZE, 0) > 0)
        qe = ct_getqeorwait(s->ct, 0, nullptr);
    // The message is made ready first: one that cannot be written is refused in this
    // answer, so that the client does not wait for it.
    mgp_oh_t message;
    mgp_oh_init(&message, 16);
    if (qe != nullptr) {
        mgp_option_addint(&message, MGP_KEY_RETCODE, 0);
        mgp_message_options(cc, qe, &message);
    }
    bool unencodable = qe != nullptr && !mgp_encodable(MGP_OP_SENDMESSAGE, &message);
    if (unencodable) {
        mgp_fail_unencodable(cc, qe);
        qe = nullptr;
    }
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    if (unencodable)
        mgp_unencodable_answer(&reply);
    else
        mgp_option_addint(&reply, MGP_KEY_RETCODE, 0);
    mgp_option_addint(&reply, MGP_KEY_QUEUESIZE, connectorchild_queuesize(cc));
    mgp_answer(s, op, &reply, 0);
    mgp_oh_clear(&reply);
    if (qe == nullptr) {
        mgp_oh_destroy(&message);
        mgp_oh_destroy(&reply);
        return;
    }
    mgp_post_operation(cc, MGP_OP_SENDMESSAGE, &message, 0);
    mgp_oh_destroy(&message);
    int rc = 2;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb != nullptr) {
        int answer = mgp_read_operation(fb, &reply, 1);
        if (answer >= 0) {
            mgp_pdulog(cc, 1, answer, &reply);
            rc = mgp_oh_getint(&reply, MGP_KEY_RETCODE, 2);
        }
    }
    fd_release_ptr(&fb);
    mgp_confirm(cc, qe, rc);
    mgp_oh_destroy(&reply);
}

void mgp_getfirstmessage(mgpsession_t *s, int op, mgp_oh_t *)
{
    connectorchild_t *cc = s->cc;
    QE *held = cc_swap_qe(cc, nullptr);
    if (held != nullptr) {
        cc_swap_qe(cc, held);
        mgp_answer(s, op, nullptr, MGP_RETCODE_UNSUPPORTED);
        return;
    }
    QE *qe = ct_getqeorwait(s->ct, 0, nullptr);
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, 0);
    if (qe != nullptr) {
        mgp_message_options(cc, qe, &reply);
        if (!mgp_encodable(op + MGP_OP_RESP, &reply)) {
            mgp_fail_unencodable(cc, qe);
            qe = nullptr;
            mgp_oh_clear(&reply);
            mgp_unencodable_answer(&reply);
        }
    }
    mgp_option_addint(&reply, MGP_KEY_QUEUESIZE, connectorchild_queuesize(cc));
    // Held by the instance until confirmed: a session that ends first gives it back.
    if (qe != nullptr)
        cc_swap_qe(cc, qe);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_confirmmessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    connectorchild_t *cc = s->cc;
    QE *held = cc_swap_qe(cc, nullptr);
    if (held == nullptr) {
        mgp_answer(s, op, nullptr, MGP_RETCODE_UNSUPPORTED);
        return;
    }
    const char *id = mgp_oh_get(req, MGP_KEY_ID);
    if (id == nullptr || strcmp(id, qe_id_s(held)) != 0) {
        cc_swap_qe(cc, held);
        mgp_answer(s, op, nullptr, MGP_RETCODE_BAD_ID);
        return;
    }
    vbuf_append(&s->profiling, " for message ");
    vbuf_append(&s->profiling, id);
    mgp_confirm(cc, held, mgp_oh_getint(req, MGP_KEY_RETCODE, 2));
    mgp_answer(s, op, nullptr, 0);
}

// ---- Queries and queue administration ----------------------------------------------------

void mgp_querymessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *id = mgp_oh_get(req, MGP_KEY_ID);
    if (id == nullptr || *id == '\0') {
        mgp_answer(s, op, nullptr, MGP_RETCODE_BAD_ID);
        return;
    }
    vbuf_append(&s->profiling, " for message ");
    vbuf_append(&s->profiling, id);
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, 0);
    int rc = connector_query_message(s->cc, id, &reply, &s->ct->username,
                                     connector_havepermission(s->cc, MGP_PERM_QUERY_ANY));
    if (rc != 0)
        mgp_answer(s, op, nullptr, rc);
    else
        mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_queuelisting(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *name = nullptr;
    if (op == MGP_OP_GETCONNECTORQUEUE) {
        name = mgp_oh_get(req, MGP_KEY_CONNECTOR);
        if (name == nullptr || *name == '\0') {
            mgp_answer(s, op, nullptr, MGP_RETCODE_MISSING_ARGUMENT);
            return;
        }
        vbuf_append(&s->profiling, " for connector ");
        vbuf_append(&s->profiling, name);
    }
    int max = mgp_oh_getint(req, MGP_KEY_QUEUESIZE, 100);
    if (max < 0)
        max = 0;
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, 0);
    int n = connectorqueue_collect(s->ct, name, vbuf_tostring(&s->requser), max, nullptr, &reply);
    mgp_option_addint(&reply, MGP_KEY_QUEUESIZE, n < max ? n : max);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_deletemessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    connectorchild_t *cc = s->cc;
    int isadmin = connector_havepermission(cc, MGP_PERM_DELETE_ANY);
    const char *id = mgp_oh_get(req, MGP_KEY_ID);
    const char *name = mgp_oh_get(req, MGP_KEY_CONNECTOR);
    int rc;
    if (id != nullptr) {
        vbuf_append(&s->profiling, " for message ");
        vbuf_append(&s->profiling, id);
        rc = connector_delete_message(cc, id, &s->ct->username, isadmin);
    } else if (name != nullptr) {
        connector_t *connector = connector_getbyname(name);
        rc = connector == nullptr ? MGP_RETCODE_NOT_FOUND
                                  : connector_deletemessages(connector, &s->ct->username, isadmin);
    } else {
        rc = orphans_clear(cc);
    }
    mgp_answer(s, op, nullptr, rc);
}

void mgp_movemessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *fromname = mgp_oh_get(req, MGP_KEY_CONNECTOR);
    const char *toname = mgp_oh_get(req, MGP_KEY_OUTCONNECTOR);
    connector_t *from = fromname != nullptr ? connector_getbyname(fromname) : nullptr;
    connector_t *to = toname != nullptr ? connector_getbyname(toname) : nullptr;
    if (from == nullptr || to == nullptr) {
        mgp_answer(s, op, nullptr, MGP_RETCODE_NOT_FOUND);
        return;
    }
    pbuf_t ids;
    pbuf_init(&ids, 8, 8, PBUF_NOFREE);
    mgp_option_getpbuf(req, MGP_KEY_ID, &ids);
    int n = connector_movemessages(s->cc, from, to, &ids);
    pbuf_destroy(&ids);
    mgp_answer_int(s, op, MGP_KEY_QUEUESIZE, n);
}

void mgp_reschedulemessage(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *id = mgp_oh_get(req, MGP_KEY_ID);
    if (id == nullptr || *id == '\0') {
        mgp_answer(s, op, nullptr, MGP_RETCODE_BAD_ID);
        return;
    }
    int rc = ct_reschedule_message(s->ct, connector_havepermission(s->cc, MGP_PERM_RESCHEDULE_ANY),
                                   id, mgp_oh_getint(req, MGP_KEY_DELTIME, 0),
                                   mgp_oh_get(req, MGP_KEY_CONNECTOR));
    mgp_answer(s, op, nullptr, rc);
}

// ---- Administration --------------------------------------------------------------------

void mgp_refresh(mgpsession_t *s, int op, mgp_oh_t *)
{
    connectorchild_t *cc = s->cc;
    if (mgpserver_daemon.refresh == nullptr) {
        mgp_answer(s, op, nullptr, MGP_RETCODE_UNSUPPORTED);
        return;
    }
    log_capture();
    int rc = mgpserver_daemon.refresh(op == MGP_OP_REFRESH, cc);
    pbuf_t *captured = log_get_captured();
    int n = pbuf_size(captured);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s captured %d log messages\n", __func__, cc->nameno, n);
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, rc);
    for (int i = 0; i < n; i++) {
        const char *line = (const char *)pbuf_getat(captured, i);
        if (line == nullptr)
            continue;
        int len = (int)strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' ||
                           line[len - 1] == ' ' || line[len - 1] == '\t'))
            len--;
        mgp_option_add2(&reply, MGP_KEY_MESSAGE, line, len);
    }
    pbuf_free(captured);
    mgp_answer(s, op, &reply, rc);
    mgp_oh_destroy(&reply);
}

void mgp_connectorhold(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *name = mgp_oh_get(req, MGP_KEY_CONNECTOR);
    if (name == nullptr || *name == '\0') {
        mgp_answer(s, op, nullptr, MGP_RETCODE_MISSING_ARGUMENT);
        return;
    }
    connector_t *connector = connector_getbyname(name);
    if (connector == nullptr) {
        mgp_answer(s, op, nullptr, MGP_RETCODE_NOT_FOUND);
        return;
    }
    int status = mgp_oh_getint(req, MGP_KEY_STATUS, 0);
    connector_hold(s->cc, connector, status);
    mgp_answer_int(s, op, MGP_KEY_STATUS, status);
}

void mgp_forceclose(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *name = mgp_oh_get(req, MGP_KEY_CONNECTOR);
    connector_t *connector = name != nullptr ? connector_getbyname(name) : nullptr;
    int rc = connector_force_close(connector, mgp_oh_getint(req, MGP_KEY_MODE, -1),
                                   mgp_oh_getint(req, MGP_KEY_INSTANCE, -1),
                                   mgp_oh_get(req, MGP_KEY_XUSERNAME));
    mgp_answer(s, op, nullptr, rc);
}

void mgp_dbrequest(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *profile = mgp_oh_get(req, MGP_KEY_DBNAME);
    const char *sql = mgp_oh_get(req, MGP_KEY_DBSQL);
    if (profile == nullptr || *profile == '\0' || sql == nullptr || *sql == '\0') {
        mgp_answer(s, op, nullptr, MGP_RETCODE_NOT_FOUND);
        return;
    }
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    int rc = do_dbrequest(profile, sql, &reply);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, rc);
    mgp_answer(s, op, &reply, rc);
    mgp_oh_destroy(&reply);
}

// ---- Status lists ----------------------------------------------------------------------

void mgp_getconnectorinfo(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *name = mgp_oh_get(req, MGP_KEY_CONNECTOR);
    connector_t *connector = nullptr;
    if (name != nullptr && *name != '\0') {
        connector = connector_getbyname(name);
        if (connector == nullptr) {
            mgp_answer(s, op, nullptr, MGP_RETCODE_NOT_FOUND);
            return;
        }
    }
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    // An administrator sees every session; another user only his own users and addresses.
    const bool admin = connector_havepermission(s->cc, MGP_PERM_ADMIN);
    vbuf_t self;
    vbuf_init0(&self);
    if (!admin)
        connector_get_username(s->cc, &self);
    mgp_genconnectorinfo_for(connector, &reply, s->ct->now.wallclock.tv_sec,
                             admin ? nullptr : vbuf_notnull(&self));
    vbuf_freeptr(&self);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_getdbinfo(mgpsession_t *s, int op, mgp_oh_t *req)
{
    const char *name = mgp_oh_get(req, MGP_KEY_DBNAME);
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    int rc = mgp_gendbinfo(name != nullptr && *name != '\0' ? name : nullptr, &reply);
    mgp_answer(s, op, rc != 0 ? nullptr : &reply, rc);
    mgp_oh_destroy(&reply);
}

void mgp_getplugininfo(mgpsession_t *s, int op, mgp_oh_t *)
{
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_genplugininfo(s->ct, &reply);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_getgroupinfo(mgpsession_t *s, int op, mgp_oh_t *)
{
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    mgp_gengroupinfo(&reply);
    mgp_answer(s, op, &reply, 0);
    mgp_oh_destroy(&reply);
}

void mgp_getcorvaneinfo(mgpsession_t *s, int op, mgp_oh_t *)
{
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    int rc = mgp_gencorvaneinfo(&reply);
    mgp_option_addint(&reply, MGP_KEY_RETCODE, rc);
    mgp_answer(s, op, &reply, rc);
    mgp_oh_destroy(&reply);
}

// ---- Phone books -----------------------------------------------------------------------

void mgp_phonebook(mgpsession_t *s, int op, mgp_oh_t *req)
{
    int admin = connector_havepermission(s->cc, MGP_PERM_PHONEBOOK_ANY);
    const char *user = vbuf_tostring(&s->ct->username);
    if (op != MGP_OP_PBLIST) {
        mgp_answer(s, op, nullptr, pb_action(req, op, user != nullptr ? user : "", admin));
        return;
    }
    mgp_oh_t reply;
    mgp_oh_init(&reply, 10);
    int n = pb_genlist_to(req, user != nullptr ? user : "", admin, &reply);
    int rc = n > 0 ? 0 : MGP_RETCODE_DB_FAILURE;
    mgp_option_addint(&reply, MGP_KEY_RETCODE, rc);
    mgp_answer(s, op, &reply, rc);
    mgp_oh_destroy(&reply);
}

void mgp_unsupported(mgpsession_t *s, int op, mgp_oh_t *)
{
    mgp_answer(s, op, nullptr, MGP_RETCODE_UNSUPPORTED);
}

// The operation table. The login rule of BEGINBATCH, the fetches, QUERYMESSAGE, the queue
// listings and the status lists keeps a connector's users from reaching its messages and
// status before they log on. The database profiles (hosts, names, users) and the cluster
// peers are the operator's business: administrators only.
const mgp_handler_t mgp_handlers[] = {
    {MGP_OP_LOGON, mgp_logon, MGP_NEEDS_NOTHING, 0},
    {MGP_OP_SENDMESSAGE, mgp_sendmessage, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_LOGOFF, mgp_logoff, MGP_NEEDS_LOGIN_SEQ, 0},
    {MGP_OP_BEGINBATCH, mgp_beginbatch, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_GETCONNECTORINFO, mgp_getconnectorinfo, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_REFRESH, mgp_refresh, MGP_NEEDS_NOTHING, MGP_PERM_REFRESH},
    {MGP_OP_GETCONNECTORQUEUE, mgp_queuelisting, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_GETORPHANS, mgp_queuelisting, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_QUERYMESSAGE, mgp_querymessage, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_DELETEMESSAGE, mgp_deletemessage, MGP_NEEDS_NOTHING, 0},
    {MGP_OP_GETROUTELOG, mgp_unsupported, MGP_NEEDS_NOTHING, 0},
    {MGP_OP_PBCREATE, mgp_phonebook, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_PBDELETE, mgp_phonebook, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_PBADD, mgp_phonebook, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_PBUPDATE, mgp_phonebook, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_PBREMOVE, mgp_phonebook, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_PBLIST, mgp_phonebook, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_REQUESTMESSAGE, mgp_requestmessage, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_CONNECTORHOLD, mgp_connectorhold, MGP_NEEDS_NOTHING, MGP_PERM_HOLD},
    {MGP_OP_DBREQUEST, mgp_dbrequest, MGP_NEEDS_NOTHING, MGP_PERM_DBREQUEST},
    {MGP_OP_GETFIRSTMESSAGE, mgp_getfirstmessage, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_CONFIRMMESSAGE, mgp_confirmmessage, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_GETDBINFO, mgp_getdbinfo, MGP_NEEDS_LOGIN, MGP_PERM_ADMIN},
    {MGP_OP_RELOAD, mgp_refresh, MGP_NEEDS_NOTHING, MGP_PERM_REFRESH},
    {MGP_OP_MOVEMESSAGE, mgp_movemessage, MGP_NEEDS_NOTHING, MGP_PERM_MOVE},
    {MGP_OP_FORCECLOSE, mgp_forceclose, MGP_NEEDS_NOTHING, MGP_PERM_FORCECLOSE},
    {MGP_OP_RESCHEDULEMESSAGE, mgp_reschedulemessage, MGP_NEEDS_NOTHING, 0},
    {MGP_OP_GETPLUGININFO, mgp_getplugininfo, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_GETGROUPINFO, mgp_getgroupinfo, MGP_NEEDS_LOGIN, 0},
    {MGP_OP_GETCORVANEINFO, mgp_getcorvaneinfo, MGP_NEEDS_LOGIN, MGP_PERM_ADMIN},
};

const mgp_handler_t *mgp_find_handler(int op)
{
    for (const mgp_handler_t &h : mgp_handlers)
        if (h.op == op)
            return &h;
    return nullptr;
}

void mgp_dispatch(mgpsession_t *s, int op, mgp_oh_t *req)
{
    connectorchild_t *cc = s->cc;
    const mgp_handler_t *h = mgp_find_handler(op);
    if (h == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Unknown command %d\n", __func__, cc->nameno, op);
        mgp_answer(s, op, nullptr, MGP_RETCODE_UNSUPPORTED);
        return;
    }
    if (h->needs != MGP_NEEDS_NOTHING && !s->loggedin) {
        mgp_answer(s, op, nullptr,
                   h->needs == MGP_NEEDS_LOGIN_SEQ ? MGP_RETCODE_UNSUPPORTED
                                                   : MGP_RETCODE_NOT_PERMITTED);
        return;
    }
    if (h->perm != 0 && !connector_havepermission(cc, h->perm)) {
        mgp_answer(s, op, nullptr, MGP_RETCODE_NOT_PERMITTED);
        return;
    }
    h->func(s, op, req);
}

// Waits up to a second for the first byte of an operation. 1 when an operation starts
// (its STX is left for the codec to read), 0 when nothing came, -1 when the session ends.
int mgp_wait_operation(ZOVSocket *fb)
{
    deadline_t d;
    deadline_init(10, &d);
    unsigned char c = 0;
    int rc = xbreadt(fb, &c, -1, &d);
    if (rc == ZOV_READ_TIMEOUT || rc == 0)
        return 0;
    if (rc != 1 || c != MGP_STX)
        return -1;
    // The STX goes back in front of the unread bytes: the codec reads the whole operation,
    // from its STX, with the operation's own deadline.
    if (fb->rinx > 0) {
        fb->rbuf[--fb->rinx] = MGP_STX;
    } else if (fb->n < ZOVSOCKET_BUFSIZE) {
        memmove(fb->rbuf + 1, fb->rbuf, (size_t)fb->n);
        fb->rbuf[0] = MGP_STX;
        fb->n++;
    } else {
        return -1;
    }
    return 1;
}

// Tenths of a second an operation may take to arrive whole: MGP_READ_TIMEOUT, but before
// LOGON no longer than the login time has left, so that a logon trickled in byte by byte
// does not hold the session past LOGINTIMEOUT.
int mgp_operation_tenths(connectorchild_t *cc, int loggedin)
{
    if (loggedin)
        return MGP_READ_TIMEOUT;
    struct timeval now;
    get_timing_tv(&now);
    int left = cc_login_remaining(cc, now.tv_sec);
    if (left < 0 || left * 10 >= MGP_READ_TIMEOUT)
        return MGP_READ_TIMEOUT;
    return left * 10;
}

// Reads the next operation into req (cleared first), waiting up to a second for it to
// start: 1 with *op set, 0 when none started, -1 when the session ends.
int mgp_next_operation(connectorchild_t *cc, mgp_oh_t *req, int loggedin, int *op)
{
    mgp_oh_clear(req);
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -1;
    int started = mgp_wait_operation(fb);
    if (started > 0) {
        deadline_t deadline;
        deadline_init(mgp_operation_tenths(cc, loggedin), &deadline);
        *op = mgp_read_operation_with_deadline(fb, req, &deadline, loggedin);
    }
    fd_release_ptr(&fb);
    if (started > 0 && *op < 0)
        return -1;
    return started;
}

// Whether the connection has already read a whole SENDMESSAGE of a logged-on session,
// which is then taken without a wait and joins the answers kept back. Within the read
// buffer it is also within the codec's bounds after LOGON, so that the codec cannot write
// a refusal of its own ahead of them.
bool mgp_sendmessage_buffered(connectorchild_t *cc, int loggedin)
{
    if (!loggedin)
        return false;
    unsigned char buf[ZOVSOCKET_BUFSIZE];
    int n = std::min(fd_unread(cc->FD, buf, (int)sizeof buf), (int)sizeof buf);
    char header[] = {MGP_STX, '0', '0', '0' + MGP_OP_SENDMESSAGE};
    static_assert(MGP_OP_SENDMESSAGE < 10, "a one-digit operation number");
    if (n < 5 || memcmp(buf, header, sizeof header) != 0)
        return false;
    int at = 4;
    if (buf[at] == '\r')
        at++;
    if (at >= n || buf[at] != '\n')
        return false;
    // Option lines up to the ETX that starts a line.
    for (at++; at < n;) {
        if (buf[at] == MGP_ETX)
            return true;
        auto *lf = (const unsigned char *)memchr(buf + at, '\n', (size_t)(n - at));
        if (lf == nullptr)
            return false;
        at = (int)(lf - buf) + 1;
    }
    return false;
}

}  // namespace

int mgp_post_operation(connectorchild_t *cc, int op, mgp_oh_t *options, int rc)
{
    mgp_oh_t only;
    mgp_oh_init(&only, 8);
    options = mgp_answer_options(options, rc, &only);
    mgp_pdulog(cc, 0, op, options);
    ZOVSocket *fb = fd_fb_get(cc->FD);
    int result = fb == nullptr ? MGP_RETCODE_NO_SOCKET : mgp_send_operation(fb, op, options);
    if (result == MGP_SEND_UNENCODABLE) {
        // A value the line format cannot carry: the client still hears an answer, not
        // silence it would wait out.
        CCLOG(cc, XLOG_WARNING, "%s: %s answer %d holds a value MGP cannot carry, refused\n",
              __func__, cc->nameno, op);
        mgp_oh_t refusal;
        mgp_oh_init(&refusal, 4);
        mgp_unencodable_answer(&refusal);
        mgp_pdulog(cc, 0, op, &refusal);
        result = mgp_send_operation(fb, op, &refusal);
        mgp_oh_destroy(&refusal);
    }
    fd_release_ptr(&fb);
    mgp_oh_destroy(&only);
    return result;
}

int connector_query_message(connectorchild_t *cc, const char *id, mgp_oh_t *reply,
                            const vbuf_t *username, int isadmin)
{
    routelogentry_t *entry = routelog_find(id);
    if (entry == nullptr)
        return connector_query(cc, id, reply, username, isadmin);
    if (mgp_oh_getint(entry->options, MGP_KEY_STATUS, 0) == MGP_STATUS_RELAYED)
        CCLOG(cc, XLOG_DEBUG, "%s: %s message %s relayed\n", __func__, cc->nameno, id);
    int rc = 0;
    if (!isadmin) {
        // Compared whoever asks: a session without a user sees nobody's messages.
        const char *user = username != nullptr ? vbuf_tostring(username) : nullptr;
        const char *owner = mgp_oh_get(entry->options, MGP_KEY_USERNAME);
        const char *xowner = mgp_oh_get(entry->options, MGP_KEY_XUSERNAME);
        bool own = user != nullptr && *user != '\0' &&
                   ((owner != nullptr && strcmp(owner, user) == 0) ||
                    (xowner != nullptr && strcmp(xowner, user) == 0));
        // Answered as a missing message, so that nobody learns which ids exist.
        if (!own)
            rc = MGP_RETCODE_BAD_ID;
    }
    if (rc == 0) {
        for (int i = 0; i < mgp_oh_noptions(entry->options); i++) {
            auto *o = mgp_oh_at(entry->options, i);
            if (o != nullptr && !mgp_option_isdeleted(o) && o->key > 0)
                mgp_oh_add0(reply, mgp_option_dup(o));
        }
    }
    routelogentry_free(entry);
    return rc;
}

namespace {

// Handles one operation read.
void mgp_handle(mgpsession_t *sp, int op, mgp_oh_t *req)
{
    mgpsession_t &s = *sp;
    connectorthread_t *ct = s.ct;
    connectorchild_t *cc = s.cc;
    ct_update(ct);
    cc->lastop = ct->now.monotonic.tv_sec;
    mgp_pdulog(cc, 1, op, req);
    vbuf_truncateat(&s.requser, s.requser.ptr);
    vbuf_append(&s.requser, mgp_oh_get(req, MGP_KEY_USERNAME));
    profiling_t prof;
    const bool profiled = profiling_enabled != 0;
    if (profiled) {
        profiling_init(&prof);
        profiling_start(&prof);
        vbuf_truncateat(&s.profiling, s.profiling.ptr);
        vbuf_append(&s.profiling, "operation ");
        vbuf_append(&s.profiling, mgp_opname(op));
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d (%s)\n", "mgp_server", cc->nameno, op,
          mgp_opname(op));
    mgp_dispatch(&s, op, req);
    if (profiled) {
        vbuf_append(&s.profiling, " on ");
        vbuf_append(&s.profiling, cc->nameno);
        profiling_complete(&prof, &s.profiling);
        profiling_release(&prof);
    }
}

}  // namespace

int mgp_server(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    mgpsession_t s;
    s.ct = ct;
    s.cc = cc;
    // Without users the session is bound from the start (or the client's address logged
    // it in); otherwise LOGON binds it.
    s.loggedin = cc_getstate(cc) == KAXTHREADSTATE_BOUND;
    s.quit = 0;
    vbuf_init0(&s.requser);
    vbuf_init0(&s.profiling);
    s.intake.answer = mgp_intake_answer;
    s.direct = connectorthread_create(cc, 0);
    s.held = 0;
    mgp_oh_t req;
    mgp_oh_init(&req, 10);
    bool gone = false;
    while (!s.quit && !gone) {
        // Nothing is kept back over a wait, a refresh or a pause of the session.
        mgp_flush(&s);
        ct_checkrefresh(ct, 0);
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        int op = -1;
        int started = mgp_next_operation(cc, &req, s.loggedin, &op);
        // The SENDMESSAGEs already read are handled together: their answers leave in one
        // write once one sync made their messages durable.
        while (started > 0) {
            mgp_handle(&s, op, &req);
            if (s.quit || !mgp_sendmessage_buffered(cc, s.loggedin))
                break;
            started = mgp_next_operation(cc, &req, s.loggedin, &op);
        }
        gone = started < 0;
    }
    mgp_flush(&s);
    connectorthread_free(s.direct);
    // A message handed out and never confirmed may have reached the client or not: it is
    // tried again, as an unanswered send is, rather than failed with the session.
    QE *held = cc_swap_qe(cc, nullptr);
    if (held != nullptr) {
        CCLOG(cc, XLOG_INFO, "%s: %s message %s was not confirmed, retrying it\n", __func__,
              cc->nameno, qe_id_s(held));
        connector_retryqe(cc, held);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, cc->nameno);
    mgp_oh_destroy(&req);
    vbuf_freeptr(&s.requser);
    vbuf_freeptr(&s.profiling);
    return 0;
}
