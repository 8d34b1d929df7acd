// The program-per-message connector loop: each outgoing instance keeps one connection to a
// worker of the fork helper, sends it the program path when it changes and one run command
// per message, and judges the message by the program's wait status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "connector/ccaddress.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/dllserve.h"
#include "plugin/ebehelper.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"

namespace {

// One instance's side of its worker.
struct ebe_session_t {
    int s = -1;             // the connection, -1 until the first message needs it
    pid_t workerpid = -1;
    bool have_path = false; // the worker knows a path, path
    std::string path;
};

// Kills the worker and drops the connection; the next message forks a new one. Used after
// any failure on the connection: what arrives later on it could be taken for the answer to
// the next message.
void ebe_killhelper(ebe_session_t *es)
{
    if (es->workerpid > 0)
        kill(es->workerpid, SIGKILL);
    es->workerpid = -1;
    if (es->s >= 0)
        close(es->s);
    es->s = -1;
    es->have_path = false;
}

void ebe_pace_send(connector_t *connector)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    if (settings != nullptr)
        throttle_control(settings->throttle, THROTTLETYPE_SEND, connector->name);
    refobj_release(held);
}

// The printed message in the PDU logs: " KEYWORD:value" per line.
void ebe_pdudump(connectorchild_t *cc, const vbuf_t *printed)
{
    int targets = connector_logpdu(cc);
    if (targets == 0)
        return;
    connector_t *connector = cc->connector;
    std::string pieces;
    std::string text(reinterpret_cast<const char *>(printed->ptr), printed->len);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        char kwbuf[MGP_KEYWORD_BUFSIZE];
        const char *kw = mgp_getkeyword2(atoi(line.c_str()), kwbuf);
        pieces += " ";
        pieces += kw != nullptr ? kw : line.substr(0, tab);
        pieces += ":";
        pieces += line.substr(tab + 1);
    }
    std::string path = std::string("path:") + (connector->address ? connector->address : "");
    if (targets & 1)
        xlog_cb3(connectorchild_logcheck, cc, connector->name, connector->rotate_params,
                 XLOG_FAC_PDU | XLOG_INFO, "%s Write op:%s%s\n", cc->nameno, path.c_str(),
                 pieces.c_str());
    if (targets & 2)
        connector_logpdu_db(cc, 0, 0, 0, path.c_str(), pieces.c_str());
}

// Connects to the helper and has it fork a worker for this instance. 0, or the system's
// error number (EPROTO when the helper did not answer as it should).
int ebe_fork_worker(connectorchild_t *cc, ebe_session_t *es)
{
    es->s = ebehelper_connect();
    if (es->s < 0)
        return errno != 0 ? errno : ECONNREFUSED;
    int pid = -1;
    if (ebehelper_writebyte(es->s, EBE_CMD_FORK) != 0 || ebehelper_readint(es->s, &pid, 5) != 0 ||
        pid <= 0) {
        int err = errno != 0 ? errno : EPROTO;
        ebe_killhelper(es);
        return err;
    }
    es->workerpid = pid;
    es->have_path = false;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s wrote cmd FORK, got pid %d\n", "ebe_serve", cc->nameno, pid);
    return 0;
}

// Tells the worker the program to run. 0, or -1 when the worker failed (and was dropped).
int ebe_send_path(connectorchild_t *cc, ebe_session_t *es, const std::string &address)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s switch cmd to %s\n", "ebe_serve", cc->nameno, address.c_str());
    int pid = -1;
    if (ebehelper_writebyte(es->s, EBE_CMD_PATH) != 0 ||
        ebehelper_writebuf(es->s, address.data(), (int)address.size()) != 0 ||
        ebehelper_readint(es->s, &pid, 5) != 0 || pid < 0) {
        ebe_killhelper(es);
        return -1;
    }
    es->path = address;
    es->have_path = true;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s path %s handled by pid %d\n", "ebe_serve", cc->nameno,
          address.c_str(), pid);
    return 0;
}

void complete_profiling(profiling_t *prof, connectorchild_t *cc, QE *qe)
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

// Reads the program's output after its status. False when it could not be read whole: the
// worker is then dropped and the output counts as empty.
bool ebe_read_output(connectorchild_t *cc, ebe_session_t *es, std::string *output)
{
    output->clear();
    int len = 0;
    if (ebehelper_readint(es->s, &len, ebe_limits.output_secs) != 0)
        return false;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s response buf has %d bytes\n", "ebe_serve", cc->nameno, len);
    if (len <= 0)
        return true;
    if (len > EBE_OUTPUT_MAX) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s worker announced %d bytes of output, above the limit of %d\n", "ebe_serve",
              cc->nameno, len, EBE_OUTPUT_MAX);
        return false;
    }
    output->resize((size_t)len);
    if (ebehelper_readbytes(es->s, output->data(), len, ebe_limits.output_secs) != 0) {
        output->clear();
        return false;
    }
    if (len == EBE_OUTPUT_MAX)
        CCLOG(cc, XLOG_WARNING,
              "%s: %s program output reached the limit of %d bytes; anything beyond it was "
              "discarded\n",
              "ebe_serve", cc->nameno, EBE_OUTPUT_MAX);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s returned buf `%.*s'\n", "ebe_serve", cc->nameno,
          len > 200 ? 200 : len, output->c_str());
    return true;
}

// Runs the program for one message on the worker and settles the message. The message is
// no longer the caller's afterwards.
void ebe_run(connectorthread_t *ct, ebe_session_t *es, QE *qe, const vbuf_t *printed,
             profiling_t *prof)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    static const char fn[] = "ebe_serve";
    if (ebehelper_writebyte(es->s, EBE_CMD_RUN) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s wrote RUN to fd=%d, got rc=%d errno=%d\n", fn, cc->nameno,
              es->s, -1, errno);
        ebe_killhelper(es);
        connector_addqe(connector, qe);
        return;
    }
    int rc = ebehelper_write(es->s, printed);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s wrote cmd RUN, rc=%d\n", fn, cc->nameno, rc);
    if (rc != 0) {
        int err = errno;
        CCLOG(cc, XLOG_INFO, "%s: %s wrote RUN data to fd=%d, got rc=%d errno=%d\n", fn,
              cc->nameno, es->s, rc, err);
        ebe_killhelper(es);
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for childpid on fd=%d\n", fn, cc->nameno, es->s);
    int childpid = -1;
    rc = ebehelper_readint(es->s, &childpid, 5);
    CCLOG(cc, XLOG_DEBUG, "%s: %s wait for process %d\n", fn, cc->nameno, childpid);
    if (rc != 0) {
        // The worker is gone or hangs before it started anything: as a lost connection.
        ebe_killhelper(es);
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, EPROTO);
        return;
    }
    if (childpid < 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s kill helper process %d, got rc=%d errno=%d\n", fn,
              cc->nameno, (int)es->workerpid, 0, 0);
        ebe_killhelper(es);
        connector_retry_or_terminate(cc, qe, (mgp_operation_t)1, CONNECTOR_EVENT_SEND, 0, 1,
                                     nullptr);
        return;
    }
    int status = 0;
    rc = ebehelper_readint(es->s, &status, ebe_limits.status_secs);
    if (rc == ZOV_READ_TIMEOUT) {
        // The program ran too long: its end, by the signal, is still worth reading.
        kill(childpid, SIGKILL);
        rc = ebehelper_readint(es->s, &status, ebe_limits.status_after_kill_secs);
    }
    if (rc != 0) {
        // The worker died or hangs: the message was not settled and is tried again.
        kill(childpid, SIGKILL);
        ebe_killhelper(es);
        connector_retry_or_terminate(cc, qe, (mgp_operation_t)1, CONNECTOR_EVENT_SEND, 0, 2,
                                     nullptr);
        return;
    }
    std::string output;
    if (!ebe_read_output(cc, es, &output))
        ebe_killhelper(es);
    CCLOG(cc, XLOG_DEBUG, "%s: %s child %ld, status=%d, ifexited=%d, exitstatus=%d\n", fn,
          cc->nameno, (long)childpid, status, WIFEXITED(status) ? 1 : 0,
          WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    complete_profiling(prof, cc, qe);
    const bool use_response =
        (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_USE_RESPONSE) != 0;
    const char *text = use_response ? output.c_str() : nullptr;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        qe->npdusacked = 1;
        connector_after_send(ct, qe, 1, 0, text, AFTERSEND_FLAG_ALL_ACKED);
    } else if (WIFEXITED(status)) {
        qe->npdusnaked = 1;
        connector_after_send(ct, qe, 1, WEXITSTATUS(status), text, 0);
    } else {
        // Ended by a signal, or lost to the worker's wait (126).
        qe->npdusnaked = 1;
        connector_after_send(ct, qe, 1, 127, nullptr, 0);
    }
}

} // namespace

int ebe_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    ebe_session_t es;
    profiling_t prof;
    profiling_init(&prof);
    vbuf_t printed, source, dest;
    vbuf_init0(&printed);
    vbuf_init0(&source);
    vbuf_init0(&dest);
    bool registered = false;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        if (registered) {
            cc_unregister_instance(cc);
            registered = false;
        }
        if (cc_getstate(cc) == KAXTHREADSTATE_BOUND)
            cc_setstate(cc, KAXTHREADSTATE_IDLE);
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_WAIT, nullptr);
        if (qe == nullptr)
            continue;
        cc_register_instance(cc);
        registered = true;
        profiling_start(&prof);
        if (es.s < 0) {
            int err = ebe_fork_worker(cc, &es);
            if (err != 0) {
                connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
                continue;
            }
        }
        // Read here, outside a reading's pause: a reload may change ADDRESS.
        std::string address = connector->address != nullptr ? connector->address : "";
        if ((!es.have_path || address != es.path) && ebe_send_path(cc, &es, address) != 0) {
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, EPROTO);
            continue;
        }
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
        ebe_pace_send(connector);
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        vbuf_truncateat(&source, source.ptr);
        vbuf_truncateat(&dest, dest.ptr);
        int rc = connector_getaddresses(cc, qe, &source, &dest);
        if (rc != 0) {
            connector_retry_or_terminate(cc, qe, (mgp_operation_t)1, CONNECTOR_EVENT_SEND, 0, rc,
                                         nullptr);
            continue;
        }
        qe_option_replaceint(qe, MGP_KEY_PDUSEQMAX, 1);
        qe->npdusacked = 0;
        qe->npdusnaked = 0;
        qe_print(ct, qe, &printed, &source, &dest);
        ebe_pdudump(cc, &printed);
        ebe_run(ct, &es, qe, &printed, &prof);
        if (connector->msgdelay > 0)
            xpause(connector->msgdelay);
    }
    if (registered)
        cc_unregister_instance(cc);
    if (es.s >= 0) {
        int rc = ebehelper_writebyte(es.s, EBE_CMD_EXIT);
        CCLOG(cc, XLOG_DEBUG2, "%s: wrote exit command to fd %d, rc %d\n", __func__, es.s, rc);
        close(es.s);
        es.s = -1;
    }
    vbuf_freeptr(&printed);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    profiling_release(&prof);
    return 0;
}
