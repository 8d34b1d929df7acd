// The GSM modem driver: its instance loop, the modem dialogue, sending with AT+CMGS and
// polling the store.
#include "smsc/gsm.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccreceive.h"
#include "connector/ccsettings.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/gsmtpdu.h"
#include "smsc/modem.h"

namespace {

// The operation given to the after-send step.
const int GSM_OP_SEND = 1;
const char CTRL_Z = 0x1A;
// Characters read of one listing line: a PDU line is far shorter.
const int GSM_LINEMAX = 2048;

// One stored message found while polling.
struct gsmmessage_t {
    int32_t index; // the modem's storage index
    int32_t stat;  // storage status: 0 unread, 1 read, 2 unsent, 3 sent
    int32_t oanumplan;
    int32_t scnumplan;
    int32_t msglen; // length of the PDU line
    std::string oa, sc, rawdata, message, rectime;
};

// No result code: a line read as text, or a command written.
const int NOCODE = MODEM_RESULT_NONE - 1;

void gsm_pdulog(connectorchild_t *cc, int received, const char *text, int code)
{
    int targets = connector_logpdu(cc);
    if ((targets & 3) == 0)
        return;
    const char *name = cc->connector != nullptr ? cc->connector->name : nullptr;
    if (targets & 1) {
        char codetext[32] = "";
        if (code != NOCODE)
            snprintf(codetext, sizeof codetext, " (%d)", code);
        xlog_cb3(connectorchild_logcheck, cc, name,
                 cc->connector != nullptr ? cc->connector->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s %s%s\n", cc_name(cc),
                 received ? "Read" : "Write", text, codetext);
    }
    if (targets & 2)
        connector_logpdu_db(cc, received, -1, code >= 0 ? code : -1, received ? "Read" : "Write",
                            text);
}

int gsm_command(connectorchild_t *cc, const char *command)
{
    gsm_pdulog(cc, 0, command, NOCODE);
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -1;
    int rc = send_line(fb, command);
    fd_fb_release(fb);
    return rc;
}

bool unsolicited(const char *line)
{
    return strcmp(line, "CONNECTED") == 0 || strcmp(line, "RING") == 0 ||
           strncmp(line, "+CMTI:", 6) == 0 || line[0] == '^';
}

// One answer through the result reader, unsolicited lines skipped. 0 with the code in
// cc->FD->message and the text in cc->FD->msgtxt, or -1 when none came within tenths.
int gsm_answer(connectorchild_t *cc, int tenths)
{
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    for (;;) {
        if (mread_message(cc->FD, &deadline) != 0)
            return -1;
        const char *text = vbuf_notnull(&cc->FD->msgtxt);
        gsm_pdulog(cc, 1, text, cc->FD->message);
        if (!unsolicited(text))
            return 0;
    }
}

bool answer_is(connectorchild_t *cc, int code)
{
    return cc->FD->message == code;
}

bool line_gone(connectorchild_t *cc)
{
    FaxData *FD = cc->FD;
    mutex_lock(FD->lock);
    bool gone = FD->fd < 0 || (FD->flags & (FD_FLAG_ABORTED | FD_FLAG_PEER_GONE)) != 0;
    mutex_unlock(FD->lock);
    return gone;
}

// One line of a listing into line (CR dropped, cut at GSM_LINEMAX): 0, or -1 when none came
// within the deadline.
int gsm_readline(connectorchild_t *cc, std::string *line, const deadline_t *deadline)
{
    line->clear();
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -1;
    int rc = 0;
    for (;;) {
        char c = 0;
        if (xbreadt(fb, &c, -1, deadline) != 1) {
            rc = -1;
            break;
        }
        if (c == '\n')
            break;
        if (c != '\r' && (int)line->size() < GSM_LINEMAX)
            line->push_back(c);
    }
    fd_fb_release(fb);
    if (rc == 0)
        gsm_pdulog(cc, 1, line->c_str(), NOCODE);
    return rc;
}

// The bound session: the line opened and locked, or the TCP connection made. 0 or -1
// (reported as a connect error).
int gsm_bind(connectorthread_t *ct)
{
    static const char fn[] = "gsm_init";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (connector->conntype != 2) {
        int rc = connector_connect_ct(ct);
        if (rc != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not connect\n", fn, cc_name(cc));
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, rc);
            return -1;
        }
    } else {
        cc->lastop = ct->now.monotonic.tv_sec;
        cc->nopssentsession = 0;
        cc_register_instance(cc);
        if (modem_open(cc) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not open tty %s\n", fn, cc_name(cc),
                  connector->modem != nullptr ? connector->modem : "");
            cc_unregister_instance(cc);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
            return -1;
        }
        cc_new_connection(cc, cc->FD->fd);
    }
    if (!ct_is_terminating(ct)) {
        ct->state = KAXTHREADSTATE_BOUND;
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
    }
    return 0;
}

// ATE0 twice at most per try: a modem that echoes shows the command first, then OK.
bool gsm_echo_off(connectorchild_t *cc)
{
    for (int i = 0; i < 4; i++) {
        gsm_command(cc, "ATE0");
        if (gsm_answer(cc, 20) == 0 && answer_is(cc, MODEM_RESULT_OK))
            return true;
        if (gsm_answer(cc, 20) == 0 && answer_is(cc, MODEM_RESULT_OK))
            return true;
    }
    return false;
}

// Brings the session up and the modem into PDU mode. 0 or -1 (reported).
int gsm_init(connectorthread_t *ct)
{
    static const char fn[] = "gsm_init";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    bool fresh = false;
    // A line that went away while idle (the modem's TCP port closed) is opened anew.
    if (connector_isconnected(cc) && line_gone(cc))
        connector_disconnect(cc);
    if (!connector_isconnected(cc)) {
        if (gsm_bind(ct) != 0)
            return -1;
        fresh = true;
    }
    if (!gsm_echo_off(cc)) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no OK to ATE0\n", fn, cc_name(cc));
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 2);
        return -1;
    }
    const char *store = connector->gsmstore;
    if (store != nullptr && strcmp(store, "ME") == 0) {
        gsm_command(cc, "AT+CPMS=\"ME\",\"ME\"");
        gsm_answer(cc, 20);
        gsm_answer(cc, 20);
    } else if (store != nullptr && strcmp(store, "SM") == 0) {
        gsm_command(cc, "AT+CPMS=\"SM\",\"SM\",\"SM\"");
        gsm_answer(cc, 20);
    }
    gsm_command(cc, "AT+CMGF=0");
    if (gsm_answer(cc, 20) != 0 || !answer_is(cc, MODEM_RESULT_OK))
        gsm_answer(cc, 20);
    if (!answer_is(cc, MODEM_RESULT_OK)) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no OK to AT+CMGF=0\n", fn, cc_name(cc));
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 3);
        return -1;
    }
    if (fresh) {
        connector_readok(cc);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_OK, 0));
    }
    return 0;
}

// The service-centre field in front of a TPDU.
void gsm_sca(connector_t *connector, vbuf_t *out)
{
    if (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_GSMNOSCA)
        return;
    const char *sca = connector_option_get(connector, MGP_KEY_SCAADDR);
    if (sca == nullptr || *sca == '\0') {
        vbuf_append(out, "00"); // the modem's own service centre
        return;
    }
    if (*sca == '+')
        sca++;
    // The length counts octets of swapped semi-octets, the type octet included.
    size_t digits = strnlen(sca, 20);
    vbuf_append_int_hex(out, (digits + 3) / 2, 2);
    vbuf_t field;
    vbuf_init0(&field);
    gsm_encode_address(&field, std::string(sca, digits).c_str(),
                       connector_option_getint(connector, MGP_KEY_SCAADDRTON, 0),
                       connector_option_getint(connector, MGP_KEY_SCAADDRNPI, 0));
    // gsm_encode_address leads with the digit count; the service centre counts octets.
    vbuf_append2(out, vbuf_notnull(&field) + 2, (int)vbuf_length(&field) - 2);
    vbuf_freeptr(&field);
}

// Waits for the "> " prompt (written without a line end) after AT+CMGS. 0 on the prompt,
// 13 when the modem refused, -1 when nothing conclusive came within tenths.
int gsm_prompt(connectorchild_t *cc, int tenths)
{
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -1;
    std::string line;
    int rc = -1;
    for (;;) {
        char c = 0;
        if (xbreadt(fb, &c, -1, &deadline) != 1)
            break;
        if (c == '\r' || c == '\n') {
            if (line == "ERROR" || line.compare(0, 11, "+CMS ERROR:") == 0) {
                gsm_pdulog(cc, 1, line.c_str(), NOCODE);
                CCLOG(cc, XLOG_ERROR, "%s: %s modem error: `%s'\n", "gsm_send", cc_name(cc),
                      line.c_str());
                rc = 13;
                break;
            }
            line.clear();
            continue;
        }
        if (line.size() < GSM_LINEMAX)
            line.push_back(c);
        if (line == "> ") {
            rc = 0;
            break;
        }
    }
    fd_fb_release(fb);
    return rc;
}

bool not_an_sms(connector_t *connector, QE *qe)
{
    int smscop = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    return smscop == 6 || smscop == 7 || smscop == 8 || msgtype == MGP_MSGTYPE_QUERY ||
           msgtype == MGP_MSGTYPE_DELETE || msgtype == MGP_MSGTYPE_MODIFY;
}

// Answers to the PDU until the modem's final one: 0 on OK, 13 on an error or none.
int gsm_send_result(connectorchild_t *cc)
{
    static const char fn[] = "gsm_send";
    deadline_t deadline;
    deadline_init(110, &deadline);
    for (int first = 1;; first = 0) {
        if (gsm_answer(cc, first ? 60 : 50) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s bad response\n", fn, cc_name(cc));
            return 13;
        }
        const char *text = vbuf_notnull(&cc->FD->msgtxt);
        if (answer_is(cc, MODEM_RESULT_OK))
            return 0;
        if (answer_is(cc, MODEM_RESULT_ERROR)) {
            CCLOG(cc, XLOG_ERROR, "%s: %s bad response\n", fn, cc_name(cc));
            return 13;
        }
        if (strncmp(text, "+CMS ERROR: ", 12) == 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s modem error: `%s'\n", fn, cc_name(cc), text);
            return 13;
        }
        if (deadline_remains(&deadline, nullptr) < 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s bad response\n", fn, cc_name(cc));
            return 13;
        }
        // "+CMGS: <reference>", or the echo of the PDU on a modem that still echoes.
    }
}

// Stored messages that were taken in but whose delete the modem did not confirm, by
// storage index with the PDU line they had. The next listing shows them again: they are
// deleted then, never taken in twice. The modem keeps its store across reconnects and
// restarts of the gateway, so the list is kept in a file of the spool as well.
struct gsm_pollstate_t {
    std::map<int32_t, std::string> undeleted;
    std::string path; // the list's file; empty without a spool
};

void gsm_pollstate_free(void *p)
{
    delete static_cast<gsm_pollstate_t *>(p);
}

// The file of an instance's list: one per connector and instance number, the name kept to
// characters that are safe in a file name.
std::string gsm_undeleted_path(const connectorchild_t *cc)
{
    if (spooldir == nullptr || *spooldir == '\0' || cc->connector == nullptr ||
        cc->connector->name == nullptr)
        return "";
    std::string name = "gsm-";
    for (const char *p = cc->connector->name; *p != '\0'; p++)
        name += isalnum((unsigned char)*p) || *p == '-' || *p == '.' ? *p : '_';
    return std::string(spooldir) + "/" + name + "-" + std::to_string(cc->instance) + ".undeleted";
}

bool gsm_pdu_line(const std::string &pdu)
{
    if (pdu.empty() || pdu.size() > 1024)
        return false;
    for (char c : pdu)
        if (!isxdigit((unsigned char)c))
            return false;
    return true;
}

// Reads the list a previous run left; lines that are not "<index> <hex PDU>" are passed over.
void gsm_undeleted_load(connectorchild_t *cc, gsm_pollstate_t *state)
{
    FILE *f = fopen(state->path.c_str(), "r");
    if (f == nullptr)
        return;
    char line[1100];
    while (fgets(line, sizeof line, f) != nullptr &&
           state->undeleted.size() < 4 * GSM_MAXMESSAGES_PER_POLL) {
        char *end = nullptr;
        long index = strtol(line, &end, 10);
        if (end == line || *end != ' ' || index < 0 || index > 100000)
            continue;
        std::string pdu(end + 1);
        while (!pdu.empty() && (pdu.back() == '\n' || pdu.back() == '\r'))
            pdu.pop_back();
        if (gsm_pdu_line(pdu))
            state->undeleted[(int32_t)index] = pdu;
    }
    fclose(f);
    CCLOG(cc, XLOG_INFO, "gsm_undeleted_load: %s %zu message(s) taken in before are not taken in again\n",
          cc_name(cc), state->undeleted.size());
}

// Writes the list whole (a new file renamed over the old one, synced), or removes the file
// when the list is empty. A failure is logged: the list in memory still serves this run.
void gsm_undeleted_save(connectorchild_t *cc, const gsm_pollstate_t *state)
{
    static const char fn[] = "gsm_undeleted_save";
    if (state->path.empty())
        return;
    if (state->undeleted.empty()) {
        if (unlink(state->path.c_str()) != 0 && errno != ENOENT)
            CCLOG(cc, XLOG_ERROR, "%s: %s unlink %s: %s\n", fn, cc_name(cc), state->path.c_str(),
                  strerror(errno));
        return;
    }
    std::string text;
    for (const auto &[index, pdu] : state->undeleted)
        text += std::to_string(index) + " " + pdu + "\n";
    int err = file_replace_synced(state->path, text);
    if (err != 0)
        CCLOG(cc, XLOG_ERROR, "%s: %s cannot write %s: %s\n", fn, cc_name(cc),
              state->path.c_str(), strerror(err));
}

// The poll state of the thread, made on first use; NULL when the slot serves another use.
gsm_pollstate_t *gsm_pollstate(connectorthread_t *ct)
{
    if (ct->protoinfo == nullptr && ct->protoinfo_free == nullptr) {
        auto *state = new (std::nothrow) gsm_pollstate_t{};
        if (state != nullptr) {
            state->path = gsm_undeleted_path(ct->cc);
            if (!state->path.empty())
                gsm_undeleted_load(ct->cc, state);
            ct->protoinfo = state;
            ct->protoinfo_free = gsm_pollstate_free;
        }
    }
    if (ct->protoinfo_free != gsm_pollstate_free)
        return nullptr;
    return static_cast<gsm_pollstate_t *>(ct->protoinfo);
}

// The modem's answer to AT+CMGD: 0 for OK, 1 for a refusal (ERROR, +CMS ERROR), -1 for
// none in time. Lines that are no final result are passed over.
int gsm_delete_result(connectorchild_t *cc)
{
    for (int i = 0; i < 4; i++) {
        if (gsm_answer(cc, 20) != 0)
            return -1;
        if (answer_is(cc, MODEM_RESULT_OK))
            return 0;
        const char *text = vbuf_notnull(&cc->FD->msgtxt);
        if (answer_is(cc, MODEM_RESULT_ERROR) || strncmp(text, "+CMS ERROR", 10) == 0)
            return 1;
    }
    return -1;
}

void pace_send(connector_t *connector)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    if (settings != nullptr)
        throttle_control(settings->throttle, THROTTLETYPE_SEND, connector->name);
    refobj_release(held);
}

} // namespace

int gsm_send(connectorthread_t *ct, qepdu_t *pdu)
{
    static const char fn[] = "gsm_send";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = pdu->qe;
    // Nothing to send is nothing sent: counting it would report a message that never left.
    if (qe == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s PDU without message\n", fn, cc_name(cc));
        return 11;
    }
    if (not_an_sms(connector, qe)) {
        CCLOG(cc, XLOG_INFO, "%s: %s a GSM modem cannot query, delete or modify a message, qe %s fails\n",
              fn, cc_name(cc), qe_id_s(qe));
        return 11;
    }
    const char *dest = vbuf_notnull(&pdu->destaddr);
    vbuf_t text;
    vbuf_init0(&text);
    gsm_sca(connector, &text);
    uint32_t scalen = text.len;
    int n = gsm_encodepdu(ct, &text, qe, dest, pdu->charcode, vbuf_notnull(&pdu->msg),
                          (int)pdu->msg.len, pdu->udh);
    if (n < 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s qe %s does not fit one TPDU\n", fn, cc_name(cc),
              qe_id_s(qe));
        vbuf_freeptr(&text);
        return 11;
    }
    char command[32];
    snprintf(command, sizeof command, "AT+CMGS=%d", n / 2);
    int rc = 13;
    if (gsm_command(cc, command) < 0 || gsm_prompt(cc, 10) == 13) {
        rc = 13;
    } else {
        vbuf_appendbyte(&text, CTRL_Z);
        if (connector_logpdu(cc) & 3) {
            std::string logline = std::string(vbuf_notnull(&text) + scalen, n) + " to " + dest;
            gsm_pdulog(cc, 0, logline.c_str(), NOCODE);
        }
        ZOVSocket *fb = fd_fb_get(cc->FD);
        int w = fb != nullptr ? xbwrite_vbuf(fb, &text) : -1;
        fd_fb_release(fb);
        rc = w == (int)text.len ? gsm_send_result(cc) : 13;
    }
    vbuf_freeptr(&text);
    if (rc != 0 && line_gone(cc)) {
        // The line went under the send: the message is not at fault.
        qepdu_free(pdu);
        return -2;
    }
    if (rc == 0)
        qepdu_free(pdu);
    return rc;
}

int gsm_poll(connectorthread_t *ct, void *)
{
    static const char fn[] = "gsm_poll";
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s polling\n", fn, cc_name(cc));
    gsm_pollstate_t *state = gsm_pollstate(ct);
    if (gsm_init(ct) != 0)
        return 0;
    std::vector<gsmmessage_t> stored;
    std::set<int32_t> listed;
    bool complete = false;
    gsm_command(cc, "AT+CMGL=4");
    std::string line;
    for (;;) {
        deadline_t deadline;
        deadline_init(50, &deadline);
        if (gsm_readline(cc, &line, &deadline) != 0)
            break;
        if (line.compare(0, 2, "OK") == 0) {
            complete = true;
            break;
        }
        if (line.compare(0, 5, "ERROR") == 0 || line.compare(0, 10, "+CMS ERROR") == 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not poll for messages, failed\n", fn, cc_name(cc));
            break;
        }
        if (line.compare(0, 6, "+CMGL:") != 0)
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", fn, cc_name(cc), line.c_str());
        const char *p = line.c_str() + (line.size() > 7 ? 7 : line.size());
        const char *comma1 = strchr(p, ',');
        const char *comma2 = comma1 != nullptr ? strchr(comma1 + 1, ',') : nullptr;
        if (comma2 == nullptr)
            continue;
        gsmmessage_t m;
        m.index = (int32_t)atoi(p);
        m.stat = (int32_t)atoi(comma1 + 1);
        m.oanumplan = m.scnumplan = 0;
        listed.insert(m.index);
        std::string pdu;
        deadline_init(50, &deadline);
        if (gsm_readline(cc, &pdu, &deadline) != 0 || pdu.empty())
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s index=%d, stat=%d\n", fn, cc_name(cc), m.index, m.stat);
        if ((int)stored.size() >= GSM_MAXMESSAGES_PER_POLL) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Max messages per session exceeded, %d!\n", fn,
                  cc_name(cc), GSM_MAXMESSAGES_PER_POLL);
            continue;
        }
        m.msglen = (int32_t)pdu.size();
        m.rawdata = std::move(pdu);
        stored.push_back(std::move(m));
    }
    // What the whole store no longer holds was deleted after all (or by someone else).
    if (complete && state != nullptr) {
        size_t before = state->undeleted.size();
        for (auto it = state->undeleted.begin(); it != state->undeleted.end();)
            it = listed.count(it->first) == 0 ? state->undeleted.erase(it) : std::next(it);
        if (state->undeleted.size() != before)
            gsm_undeleted_save(cc, state);
    }
    // Everything taken in is written to the list before its delete is sent, so that a stop
    // or a crash between the two cannot have it taken in twice; one write serves the poll.
    std::vector<const gsmmessage_t *> todelete;
    bool listchanged = false;
    for (const gsmmessage_t &m : stored) {
        bool taken_before = false;
        if (state != nullptr) {
            auto known = state->undeleted.find(m.index);
            taken_before = known != state->undeleted.end() && known->second == m.rawdata;
        }
        if (taken_before) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s index %d was taken in before, deleting it again\n", fn,
                  cc_name(cc), m.index);
        } else if (m.stat != 2 && m.stat != 3) {
            QE *qe = gsm_unpack_tpdu(cc, m.rawdata.data(), m.msglen);
            if (qe == nullptr) {
                // Kept nowhere else: the log holds it whole before it leaves the modem.
                CCLOG(cc, XLOG_ERROR, "%s: %s undecodable message at index %d deleted: %s\n", fn,
                      cc_name(cc), m.index, m.rawdata.c_str());
            } else {
                int rc = connector_handle_received(cc, qe, nullptr, nullptr);
                if (rc != 0) {
                    // Refused now (a full queue): it stays in the modem for the next poll.
                    CCLOG(cc, XLOG_ERROR, "%s: %s message at index %d refused (%d), kept\n", fn,
                          cc_name(cc), m.index, rc);
                    continue;
                }
                if (state != nullptr) {
                    state->undeleted[m.index] = m.rawdata;
                    listchanged = true;
                }
            }
        }
        todelete.push_back(&m);
    }
    if (listchanged)
        gsm_undeleted_save(cc, state);
    listchanged = false;
    for (const gsmmessage_t *m : todelete) {
        char command[32];
        snprintf(command, sizeof command, "AT+CMGD=%d", m->index);
        gsm_command(cc, command);
        int deleted = gsm_delete_result(cc);
        if (deleted == 0) {
            if (state != nullptr && state->undeleted.erase(m->index) != 0)
                listchanged = true;
            continue;
        }
        bool listed_taken = state != nullptr && state->undeleted.count(m->index) != 0;
        CCLOG(cc, XLOG_WARNING, "%s: %s delete of index %d %s; %s\n", fn, cc_name(cc), m->index,
              deleted == -1 ? "not answered" : "refused",
              listed_taken ? "it is not taken in again" : "tried again next poll");
        // An answer that comes late would be read as the next command's: the rest waits for
        // the next poll, whose initialisation reads the line clean.
        if (deleted == -1)
            break;
    }
    if (listchanged)
        gsm_undeleted_save(cc, state);
    return 0;
}

int gsm_func_setup(connector_t *connector)
{
    connector->func_send = gsm_send;
    connector->func_pollreceive = gsm_poll;
    // The TPDU encoder packs the septets itself: it takes the default alphabet unpacked, one
    // code per byte. Without this the core, which converts only into the unpacked form,
    // would send every text as UCS-2, 70 characters a part instead of 160.
    if (connector->supported_output_encodings & MGP_ENCODING_GSM_PACKED)
        connector->supported_output_encodings |= MGP_ENCODING_GSM_DEFAULT;
    return 0;
}

int gsm_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    profiling_t prof;
    profiling_init(&prof);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        if (ct->state != KAXTHREADSTATE_BOUND) {
            if (gsm_init(ct) != 0) {
                CCLOG(cc, XLOG_ERROR, "%s: %s Could not init GSM modem\n", __func__, cc_name(cc));
                continue;
            }
            ct_update(ct);
        }
        check_pollreceive(ct, 0, nullptr);
        int fetch = FETCH_FLAG_WAIT;
        for (;;) {
            QE *qe = ct_getqeorwait(ct, fetch, nullptr);
            if (qe == nullptr)
                break;
            bool leave = false;
            for (;;) {
                ct_update_for_outgoing(ct, &dobreak, &docontinue);
                if (dobreak || !docontinue)
                    break;
                xpause(100);
            }
            if (dobreak) {
                retryornotbusy(qe, cc);
                break;
            }
            pace_send(connector);
            profiling_start(&prof);
            connector_event_t event = CONNECTOR_EVENT_SEND;
            vbuf_t errortext;
            vbuf_init0(&errortext);
            int rc = connector_send(ct, qe, &event, &errortext);
            if (profiling_enabled) {
                vbuf_t ptext;
                vbuf_init0(&ptext);
                vbuf_append(&ptext, "sending message ");
                vbuf_append(&ptext, qe_id_s(qe));
                vbuf_append(&ptext, " on ");
                vbuf_append(&ptext, cc_name(cc));
                profiling_complete(&prof, &ptext);
                vbuf_freeptr(&ptext);
            }
            if (rc != 0 && event == CONNECTOR_EVENT_DISCONNECT) {
                // The line went under the send: the message waits for the next session.
                retryornotbusy(qe, cc);
                connector_disconnect(cc);
                leave = true;
            } else if (rc != 0) {
                connector_after_send(ct, qe, GSM_OP_SEND, rc,
                                     errortext.len > 0 ? vbuf_notnull(&errortext) : nullptr, 0);
                leave = true;
            } else {
                connector_after_send(ct, qe, GSM_OP_SEND, 0, nullptr, AFTERSEND_FLAG_ALL_ACKED);
            }
            vbuf_freeptr(&errortext);
            cc->lastop = ct->now.monotonic.tv_sec;
            ct_update(ct);
            if (leave)
                break;
            if (connector->msgdelay > 0)
                xpause(connector->msgdelay);
            fetch = 0;
        }
    }
    profiling_release(&prof);
    if (connector_isconnected(cc))
        connector_disconnect(cc);
    return 0;
}
