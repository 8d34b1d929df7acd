/*
 * Plays a small line protocol as a connector's driver, writing requests and sorting the peer's
 * lines into responses, reports, logins and deliveries. loopproto_setup fills the connector's
 * slots and registers a record, which each slot finds again through the connector. A message goes
 * out as a pending operation under a transaction number, and the peer's ACK or NACK brings that
 * number back. What the slots saw is kept in the record under its lock, for tests to copy or wait
 * on. LoopConnector joins a connector, its thread and a socket pair for tests that play the peer
 * by hand.
 */
#include "support/loopproto.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "routing/csm.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/ll.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "support/testutil.h"

// The slots see only the instance; they find the record through its connector.
static std::mutex registry_lock;
static std::map<const connector_t *, loopproto_t *> registry;

// The lock covers the lookup, not the use of the record, so loopproto_free must not run while a
// slot is still working with it.
loopproto_t *loopproto_get(const connector_t *connector)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry.find(connector);
    return it == registry.end() ? nullptr : it->second;
}

static loopproto_t *proto_of(const connectorchild_t *cc)
{
    return cc == nullptr ? nullptr : loopproto_get(cc->connector);
}

// Takes lp->lock, which is not recursive: the caller must not hold it, and change must not call
// loopproto_seen or note. Waiters are woken after the lock is released, so that they can take it
// at once.
template <typename F>
static void note(loopproto_t *lp, F change)
{
    {
        std::lock_guard<std::mutex> hold(lp->lock);
        change(lp->seen);
    }
    lp->changed.notify_all();
}

// The "-" keeps an empty text apart from a missing field: loopproto_unhex turns it back into no
// bytes but refuses an empty field.
std::string loopproto_hex(std::string_view bytes)
{
    return bytes.empty() ? "-" : hex_upper(bytes);
}

bool loopproto_unhex(std::string_view hex, std::string *bytes)
{
    bytes->clear();
    if (hex == "-")
        return true;
    return !hex.empty() && hex_decode_exact(hex, bytes);
}

// Each blank separates, so two in a row give an empty field between them, and an empty line gives
// one empty field: callers may read f[0] unchecked. For the last field blank is npos, and the huge
// count makes substr take the rest.
std::vector<std::string> loopproto_fields(std::string_view line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        fields.emplace_back(line.substr(start, blank - start));
        if (blank == std::string_view::npos)
            return fields;
        start = blank + 1;
    }
}

// source goes in unchecked; if it is empty or holds a blank, the driver files the line under
// unparsed. Number 5, source 4711 and an empty text give "DELIVER 5 4711 -" and its LF.
std::string loopproto_deliver_line(int trn, const std::string &source, const std::string &text)
{
    return "DELIVER " + std::to_string(trn) + " " + source + " " + loopproto_hex(text) + "\n";
}

// A whole decimal number and nothing else.
static bool number(const std::string &field, int *value)
{
    const char *end = field.data() + field.size();
    // from_chars takes a minus sign but no plus sign or leading blank, and reports overflow
    // through ec. "12x" is refused because p stops before the end, though *value is 12 by then.
    auto [p, ec] = std::from_chars(field.data(), end, *value);
    return !field.empty() && ec == std::errc() && p == end;
}

static bool fits_a_field(const std::string &s)
{
    if (s.empty())
        return false;
    // A blank would split the SEND line into more fields, and an LF would end it early. The bytes
    // are read as unsigned because a byte from 0x80 up would be negative as a signed char and be
    // refused as a control character.
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7F)
            return false;
    return true;
}

// One line without its LF (and CR), or ZOV_READ_TIMEOUT / ZOV_READ_GONE. A line cut by
// the deadline is kept for the instance's next read, so that no bytes are lost.
static int read_line(loopproto_t *lp, connectorchild_t *cc, const deadline_t *deadline,
                     std::string *line)
{
    vbuf_t got;
    vbuf_init0(&got);
    ZOV_CLEANUP(vbuf_freeptr, &got);
    int rc = fd_read_until(cc->FD, &got, '\n', -1, deadline);
    std::string bytes(vbuf_notnull(&got), vbuf_length(&got));
    // Taken after the read, so that a test can look at the record while this thread waits for
    // bytes.
    std::lock_guard<std::mutex> hold(lp->lock);
    std::string &carry = lp->partial[cc];
    if (rc < 0) {
        if (rc == ZOV_READ_TIMEOUT)
            carry += bytes;
        else
            carry.clear();
        return rc;
    }
    *line = carry + bytes;
    carry.clear();
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return 0;
}

static int write_line(connectorchild_t *cc, const std::string &line)
{
    return fd_write(cc->FD, line.data(), (int)line.size());
}

static int loopproto_login(connectorthread_t *ct, QE *)
{
    // Without a state machine this waits for the answer itself: 0 for OK, the code of a positive
    // ERR, -1 for another line, or the error of the write or read. With one it returns after the
    // write, and loopproto_readoperation records the login. user and password must hold no blank,
    // or the peer counts more than three fields.
    connectorchild_t *cc = ct == nullptr ? nullptr : ct->cc;
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr)
        return -1;
    int result = write_line(cc, "LOGIN " + lp->user + " " + lp->password + "\n");
    // On a state machine the reader takes the answer, as a driver's reader does.
    if (cc->csm != nullptr)
        return result;
    std::string line;
    if (result == 0) {
        deadline_t deadline;
        deadline_init(lp->login_timeout, &deadline);
        result = read_line(lp, cc, &deadline, &line);
    }
    if (result == 0) {
        std::vector<std::string> f = loopproto_fields(line);
        int code = 0;
        if (f.size() == 1 && f[0] == "OK")
            result = 0;
        else if (f.size() == 2 && f[0] == "ERR" && number(f[1], &code) && code > 0)
            result = code;
        else
            result = -1;
    }
    // A failed write or read leaves line empty, so what goes to unparsed is an answer that came
    // and made no sense.
    note(lp, [&](loopproto_seen_t &seen) {
        seen.logins.push_back({cc->instance, lp->user, result});
        if (result == -1 && !line.empty())
            seen.unparsed.push_back(line);
    });
    return result;
}

static int loopproto_send(connectorthread_t *ct, qepdu_t *pdu)
{
    connectorchild_t *cc = ct == nullptr ? nullptr : ct->cc;
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr || pdu == nullptr)
        return LOOPPROTO_SEND_FAILURE;
    // Copied before the pdu is handed over, because the record is made after ct_add_pending, when
    // the pdu may be gone.
    std::string dest(vbuf_notnull(&pdu->destaddr), vbuf_length(&pdu->destaddr));
    std::string text(vbuf_notnull(&pdu->msg), vbuf_length(&pdu->msg));
    int trn = -1;
    // A destination that does not fit keeps this result and trn -1: no number is used up, nothing
    // is queued, and the pdu is not taken over.
    int result = LOOPPROTO_BAD_DEST;
    if (fits_a_field(dest)) {
        trn = cc_trninc(cc);
        oppending_t *op = oppending_create();
        op->flags = OPPENDING_FLAG_MESSAGE | OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY;
        op->trn = trn;
        op->operation = 1;
        op->qepdu = pdu; // the operation's from here on, whatever the write gives
        std::string line = "SEND " + std::to_string(trn) + " " + dest + " " +
                           loopproto_hex(text) + "\n";
        vbuf_append2(&op->vbuf, line.data(), (int)line.size());
        result = ct_add_pending(ct, op);
    }
    if (lp->keep_messages)
        note(lp, [&](loopproto_seen_t &seen) {
            seen.sent.push_back({cc->instance, trn, dest, text, result});
        });
    return result;
}

static int loopproto_keepalive(connectorthread_t *ct)
{
    connectorchild_t *cc = ct == nullptr ? nullptr : ct->cc;
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr)
        return -1;
    int result = write_line(cc, "PING\n");
    // Counted even when the write failed: pings tells how often the slot ran on a known connector,
    // pongs what came back.
    note(lp, [&](loopproto_seen_t &seen) { seen.pings++; });
    return result;
}

static int loopproto_logout(connectorthread_t *ct)
{
    connectorchild_t *cc = ct == nullptr ? nullptr : ct->cc;
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr)
        return -1;
    int result = write_line(cc, "BYE\n");
    note(lp, [&](loopproto_seen_t &seen) { seen.logouts++; });
    return result;
}

// 0 when a line of the peer was recorded; -1 when the deadline passed or the line could not
// be used (it goes to unparsed); ZOV_READ_GONE when the connection is gone.
static int loopproto_readoperation(connectorthread_t *ct, const deadline_t *deadline)
{
    connectorchild_t *cc = ct == nullptr ? nullptr : ct->cc;
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr)
        return ZOV_READ_GONE;
    std::string line;
    int rc = read_line(lp, cc, deadline, &line);
    if (rc < 0)
        return rc;
    std::vector<std::string> f = loopproto_fields(line);
    // An ACK or NACK is parsed here for the window and again under the lock for the record. The
    // window must not be called from within note, since a slot it calls back, such as
    // loopproto_clear_trn, takes the same lock.
    int trn = 0;
    int status = 0;
    std::string text;
    bool used = true;
    // Responses go to the window first, so that what a test waits for has been handled.
    if (f.size() == 3 && f[0] == "ACK" && number(f[1], &trn) && !f[2].empty())
        connector_handle_response(ct, trn, 1, 0, f[2].c_str(), 0, nullptr, 0);
    else if (f.size() == 3 && f[0] == "NACK" && number(f[1], &trn) && number(f[2], &status))
        connector_handle_response(ct, trn, 1, status, nullptr, status, nullptr, 0);
    // A delivery report: matched and handed on by the report engine, as a driver does.
    if (f.size() == 6 && f[0] == "REPORT" && !f[1].empty() && number(f[2], &status)) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        info.status = (mgp_status_t)status;
        info.received_at = time(nullptr);
        vbuf_append(&info.keyword, f[1].c_str());
        // "REPORT DONE 2 240 - -" sets the keyword DONE, the status 2 and the mcc 240, and leaves
        // mnc and msc as dlrinfo_init made them.
        vbuf_t *net[] = {&info.mcc, &info.mnc, &info.msc};
        for (int i = 0; i < 3; i++)
            if (f[3 + i] != "-")
                vbuf_append(net[i], f[3 + i].c_str());
        dlr_extract_and_send(cc, "", "", &info, nullptr);
        dlrinfo_destroy(&info);
        note(lp, [&](loopproto_seen_t &seen) { seen.reports++; });
        return 0;
    }
    // A client of an incoming connector logs in as one of the connector's users.
    if (f.size() == 3 && f[0] == "LOGIN" && cc->connector->type == CONNECTOR_TYPE_IN) {
        // On a connector of another type a LOGIN line falls through to unparsed. The login is
        // recorded after its answer was queued, so a test that waits for it knows the answer is
        // with the writer; if queueing fails, nothing is recorded.
        int rc = accessuser_login(cc, f[1].c_str(), f[2].c_str());
        // Through the writer as a driver answers: the answer counts as activity, so an
        // idle time-out runs from it, not from the connect (a login may take seconds).
        oppending_t *op = oppending_create();
        vbuf_append(&op->vbuf, rc == 0 ? "OK\n" : ("ERR " + std::to_string(rc) + "\n").c_str());
        op->flags |= OPPENDING_FLAG_ACTIVITY;
        if (ct_add_pending(ct, op) != 0)
            return -1;
        note(lp, [&](loopproto_seen_t &seen) { seen.logins.push_back({cc->instance, f[1], rc}); });
        return 0;
    }
    int code = 0;
    // "ERR 0" is no login answer and ends in unparsed. For OK code stays 0, so the state machine
    // and the record get the same result.
    bool login_answer = cc->csm != nullptr &&
                        ((f.size() == 1 && f[0] == "OK") ||
                         (f.size() == 2 && f[0] == "ERR" && number(f[1], &code) && code > 0));
    if (login_answer)
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &code);
    else if (cc->csm != nullptr && f.size() == 1 && f[0] == "BYE")
        csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    note(lp, [&](loopproto_seen_t &seen) {
        if (f.size() == 3 && f[0] == "ACK" && number(f[1], &trn) && !f[2].empty()) {
            if (lp->keep_messages)
                seen.responses.push_back({cc->instance, trn, 0, f[2]});
        } else if (f.size() == 3 && f[0] == "NACK" && number(f[1], &trn) &&
                   number(f[2], &status)) {
            if (lp->keep_messages)
                seen.responses.push_back({cc->instance, trn, status, ""});
        }
        else if (f.size() == 4 && f[0] == "DELIVER" && number(f[1], &trn) && !f[2].empty() &&
                 loopproto_unhex(f[3], &text))
            seen.delivered.push_back({cc->instance, trn, f[2], text});
        else if (f.size() == 1 && f[0] == "PONG")
            seen.pongs++;
        else if (f.size() == 1 && f[0] == "BYE")
            seen.byes++;
        else if (login_answer)
            seen.logins.push_back({cc->instance, lp->user, code});
        else {
            seen.unparsed.push_back(line);
            used = false;
        }
    });
    return used ? 0 : -1;
}

static void loopproto_clear_trn(connectorchild_t *cc, int trn)
{
    if (loopproto_t *lp = proto_of(cc))
        note(lp, [&](loopproto_seen_t &seen) { seen.cleared.push_back({cc->instance, trn}); });
}

// A new connection starts without the rest of a line read on the previous one.
static void loopproto_trninfo_init(connectorchild_t *cc)
{
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr)
        return;
    {
        // Released before note, which locks the same mutex.
        std::lock_guard<std::mutex> hold(lp->lock);
        lp->partial.erase(cc);
    }
    note(lp, [&](loopproto_seen_t &seen) { seen.trninfo_inits++; });
}

static void loopproto_trninfo_free(connectorchild_t *cc)
{
    loopproto_t *lp = proto_of(cc);
    if (lp == nullptr)
        return;
    {
        // The rest of a line is filed under the child's address, which a later child may get
        // again; without this it would begin with another connection's bytes.
        std::lock_guard<std::mutex> hold(lp->lock);
        lp->partial.erase(cc);
    }
    note(lp, [&](loopproto_seen_t &seen) { seen.trninfo_frees++; });
}

// Call it once per connector, since a second call replaces the registry entry of the first record.
// The entry is made before the slots are filled, so a slot that runs finds its record. The caller
// ends it with loopproto_free.
loopproto_t *loopproto_setup(connector_t *connector)
{
    if (connector == nullptr)
        return nullptr;
    loopproto_t *lp = new loopproto_t();
    lp->connector = connector;
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        registry[connector] = lp;
    }
    connector->func_login = loopproto_login;
    connector->func_send = loopproto_send;
    connector->func_readoperation = loopproto_readoperation;
    connector->func_keepalive = loopproto_keepalive;
    connector->func_logout = loopproto_logout;
    connector->func_clear_trn = loopproto_clear_trn;
    connector->func_trninfo_init = loopproto_trninfo_init;
    connector->func_trninfo_free = loopproto_trninfo_free;
    return lp;
}

// The connector must still exist, because its slots are cleared here. The record is deleted last,
// when neither the registry nor a slot leads to it.
void loopproto_free(loopproto_t *lp)
{
    if (lp == nullptr)
        return;
    connector_t *connector = lp->connector;
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        auto it = registry.find(connector);
        if (it != registry.end() && it->second == lp)
            registry.erase(it);
    }
    connector->func_login = nullptr;
    connector->func_send = nullptr;
    connector->func_readoperation = nullptr;
    connector->func_keepalive = nullptr;
    connector->func_logout = nullptr;
    connector->func_clear_trn = nullptr;
    connector->func_trninfo_init = nullptr;
    connector->func_trninfo_free = nullptr;
    delete lp;
}

void loopproto_free_ptr(loopproto_t **p)
{
    if (p == nullptr)
        return;
    loopproto_free(*p);
    *p = nullptr;
}

loopproto_seen_t loopproto_seen(loopproto_t *lp)
{
    std::lock_guard<std::mutex> hold(lp->lock);
    return lp->seen;
}

// cond runs with lp->lock held, on the live record, so calling loopproto_seen or a second wait
// inside it would block for good. After a time-out the result is what cond says at that moment.
bool loopproto_wait(loopproto_t *lp, const std::function<bool(const loopproto_seen_t &)> &cond,
                    std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lp->lock);
    return lp->changed.wait_for(hold, limit, [&] { return cond(lp->seen); });
}

LoopConnector::LoopConnector(const char *name)
{
    // The daemon registers the list types at start; a connector's queue needs them.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    connector = connector_create(name);
    connector->first_trn = 1; // the default of the connector section
    connector->opsmaxoutstanding = 1; // WINDOWSIZE
    connector->opsentexpires = 30; // OPSENTEXPIRES
    cc = connector_createchild(connector);
    // The test's thread writes, as the instance thread does; the session is up.
    ct = connectorthread_create(cc, CT_FLAG_WRITER);
    // The session is brought up before loopproto_setup, so none of this protocol's slots is called
    // on the way to connected.
    int notify = 0;
    cc_setstate2(cc, KAXTHREADSTATE_CONNECTED, &notify);
    ct_update2(ct, 1);
    lp = loopproto_setup(connector);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return;
    }
    fd_fb_create(cc->FD, sv[0]);
    peer = sv[1];
}

LoopConnector::~LoopConnector()
{
    // The record goes first: with the slots cleared, freeing the thread and the connector cannot
    // call into it. loopproto_free also needs the connector alive.
    loopproto_free(lp);
    connectorthread_free(ct);
    connector_free(connector);
    if (peer >= 0)
        close(peer);
}

void LoopConnector::send_peer(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(peer, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ADD_FAILURE() << "write at the peer end: " << strerror(errno);
            return;
        }
        done += (size_t)w;
    }
}

qepdu_t *loopproto_pdu(const std::string &dest, const std::string &text, QE *qe, int seqno)
{
    qepdu_t *pdu = (qepdu_t *)kax_calloc(1, sizeof(qepdu_t));
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    // msg starts on the buffer inside the pdu itself, so the struct must not be copied or moved as
    // plain bytes. Once loopproto_send has accepted the destination, the pdu belongs to the
    // pending operation.
    vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof pdu->msgbuf);
    vbuf_append2(&pdu->destaddr, dest.data(), (int)dest.size());
    vbuf_append2(&pdu->msg, text.data(), (int)text.size());
    pdu->qe = qe;
    pdu->seqno = seqno;
    return pdu;
}
