// The EEI client: one external plug-in server process behind a private pair socket.
//
// The server is someone else's program. Only the process this client started may connect
// (its pipe's peer process id is checked), only messages from its current connection are
// read, a reply must answer the request it is read for, and every wait is bounded.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/transport/ipc/ipc.h>

#include "plugin/eei.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/ssl.h"

std::atomic<int> eei_reply_timeout_ms{20000};
std::atomic<int> eei_exit_timeout_ms{5000};
pid_t (*eei_fork)(void) = fork;

// Runs on the messaging library's thread before a connection joins the socket: anyone who
// can read /proc/net/unix can dial an abstract address, and the server is given messages
// and passwords, so only the process we started is let in.
static void eei_pipe_event(nng_pipe pipe, nng_pipe_ev, void *arg)
{
    auto *client = static_cast<eei_client_t *>(arg);
    uint64_t peer = 0;
    int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peer);
    pid_t want = client->pid.load();
    if (rv != 0 || want <= 0 || peer != (uint64_t)want) {
        xlog(XLOG_WARNING, "%s: refused a connection to %s from pid %ld (server pid %d)\n", __func__,
             vbuf_notnull(client->url), (long)peer, (int)want);
        nng_pipe_close(pipe);
        return;
    }
    client->pipe_id.store(nng_pipe_id(pipe));
}

eei_client_t *eei_client_create(const char *server, const char *name, const char *filename)
{
    auto *client = static_cast<eei_client_t *>(kax_calloc(1, sizeof(eei_client_t)));
    client->loglevel = log_get_level() > XLOG_INFO ? XLOG_DEBUG : XLOG_INFO;
    client->server = vbuf_createbuf(server != nullptr ? server : "");
    client->filename = vbuf_createbuf(filename != nullptr ? filename : "");
    client->name = vbuf_createbuf(name != nullptr ? name : "");
    for (int i = 0; i < vbuf_length(client->name); i++)
        if (client->name->ptr[i] == '/')
            client->name->ptr[i] = '-';
    client->url = vbuf_create(0, 0);
    client->socket = NNG_SOCKET_INITIALIZER;

    int rv = nng_pair0_open(&client->socket);
    if (rv != 0) {
        xlog(XLOG_ERROR, "%s: nng_pair0_open: %s\n", __func__, nng_strerror(rv));
        eei_client_free(client);
        return nullptr;
    }
    // The library drops a larger message and its connection before allocating it.
    nng_socket_set_size(client->socket, NNG_OPT_RECVMAXSZ, EEI_MAX_MESSAGE_SIZE);
    rv = nng_pipe_notify(client->socket, NNG_PIPE_EV_ADD_PRE, eei_pipe_event, client);
    char url[64];
    snprintf(url, sizeof url, "abstract://%llu", (unsigned long long)(ssl_random() & 0x7fffffffffffffffULL));
    vbuf_append(client->url, url);
    if (rv == 0)
        rv = nng_listen(client->socket, url, nullptr, 0);
    if (rv != 0) {
        xlog(XLOG_ERROR, "%s: listening on %s: %s\n", __func__, url, nng_strerror(rv));
        eei_client_free(client);
        return nullptr;
    }
    rv = nng_aio_alloc(&client->read_aio, nullptr, nullptr);
    if (rv != 0) {
        xlog(XLOG_ERROR, "%s: nng_aio_alloc: %s\n", __func__, nng_strerror(rv));
        eei_client_free(client);
        return nullptr;
    }
    return client;
}

void eei_client_free(eei_client_t *client)
{
    if (client == nullptr)
        return;
    if (nng_socket_id(client->socket) > 0)
        nng_close(client->socket);
    if (client->read_aio != nullptr)
        nng_aio_free(client->read_aio);
    if (client->read_msg != nullptr)
        nng_msg_free(client->read_msg);
    for (vbuf_t *b : {client->server, client->name, client->url, client->filename})
        vbuf_destroy(b);
    kax_free(client);
}

// Notices an exited server; with wait, waits for it. Never touches a process other than
// the one this client started.
static void eei_reap(eei_client_t *client, bool wait)
{
    pid_t pid = client->pid.load();
    if (pid <= 0)
        return;
    if (wait)
        xlog_eei(client, XLOG_DEBUG2, "%s: check if server %d has exited, wait forever? %s\n", __func__, (int)pid,
                 "yes");
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, wait ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return;
    if (r < 0)
        status = 0; // reaped elsewhere: reported as a normal exit
    const char *name = vbuf_notnull(client->name);
    const char *file = vbuf_notnull(client->filename);
    if (r > 0 && WIFSIGNALED(status)) {
        xlog(XLOG_INFO, "%s: server with pid %d was killed with signal %d\n", __func__, (int)pid, WTERMSIG(status));
        xlog_eei(client, XLOG_INFO, "The server for `%s' on file %s with pid %d was killed with signal %d\n", name,
                 file, (int)pid, WTERMSIG(status));
    } else {
        int code = r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        if (code != 0)
            xlog(XLOG_INFO, "%s: server with pid %d exited with status %d\n", __func__, (int)pid, code);
        xlog_eei(client, XLOG_DEBUG, "The server for `%s' on file %s with pid %d exited with status %d\n", name,
                 file, (int)pid, code);
    }
    client->pid.store(0);
    client->pipe_id.store(0);
}

static void eei_kill(eei_client_t *client)
{
    pid_t pid = client->pid.load();
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    eei_reap(client, true);
}

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// One message from the running server within the reply time-out, decoded; NULL (the server
// killed and reaped) when none came, when it did not decode, or when the time ran out.
// expect >= 0: a reply for another command is dropped and the wait goes on.
static eei_data_t *eei_receive(eei_client_t *client, int expect)
{
    int64_t deadline = now_ms() + eei_reply_timeout_ms.load();
    for (;;) {
        int64_t remaining = deadline - now_ms();
        if (remaining <= 0)
            break;
        nng_aio_set_timeout(client->read_aio, (nng_duration)remaining);
        nng_recv_aio(client->socket, client->read_aio);
        nng_aio_wait(client->read_aio);
        if (nng_aio_result(client->read_aio) != 0)
            break;
        client->read_msg = nng_aio_get_msg(client->read_aio);
        nng_msg *msg = client->read_msg;
        client->read_msg = nullptr;
        // A message still queued from an earlier server's connection is not this one's.
        if (nng_pipe_id(nng_msg_get_pipe(msg)) != (int)client->pipe_id.load()) {
            xlog_eei(client, XLOG_DEBUG, "%s: dropped a message from an earlier server\n", __func__);
            nng_msg_free(msg);
            continue;
        }
        eei_data_t *reply =
            eei_deserialize(static_cast<const unsigned char *>(nng_msg_body(msg)), nng_msg_len(msg));
        size_t len = nng_msg_len(msg);
        nng_msg_free(msg);
        if (reply == nullptr) {
            // The server broke the protocol; whatever it sends next is out of step.
            xlog(XLOG_ERROR, "%s: `%s': server pid %d sent %zu bytes that are not a message\n", __func__,
                 vbuf_notnull(client->name), (int)client->pid.load(), len);
            xlog_eei(client, XLOG_ERROR, "Got %zu bytes that are not a message\n", len);
            eei_kill(client);
            return nullptr;
        }
        if (expect >= 0 && (int)reply->cmd != expect) {
            xlog_eei(client, XLOG_DEBUG, "%s: dropped a reply with cmd %d while waiting for %d\n", __func__,
                     (int)reply->cmd, expect);
            eei_data_free(reply);
            continue;
        }
        return reply;
    }
    xlog_eei(client, XLOG_INFO, "No reply from the server with pid %d within %d ms\n", (int)client->pid.load(),
             eei_reply_timeout_ms.load());
    eei_kill(client);
    return nullptr;
}

// Forks and execs the server, then awaits its greeting.
static int eei_start_server(eei_client_t *client, int cmd)
{
    if (client->pid.load() > 0)
        return 0;
    xlog_eei(client, XLOG_DEBUG2, "%s: forking a new client for cmd %d\n", __func__, cmd);
    // Everything the child needs is built here: after fork only execve and _exit run, as
    // the other threads may hold the allocator's locks.
    std::string dir = std::string("ZOVDIR=") + (zovdir != nullptr ? zovdir : "/etc/zov");
    std::string path = vbuf_notnull(client->server);
    std::vector<char *> argv = {const_cast<char *>("zovperl"), vbuf_notnull(client->url),
                                vbuf_notnull(client->filename), vbuf_notnull(client->name), nullptr};
    std::vector<char *> envp = {dir.data(), const_cast<char *>("ZOV=1"), nullptr};

    pid_t pid = eei_fork();
    if (pid < 0) {
        // pid stays 0: a time-out must never signal process -1, every process we may signal.
        xlog(XLOG_ERROR, "%s: `%s': fork: %s\n", __func__, vbuf_notnull(client->name), strerror(errno));
        return 1;
    }
    if (pid == 0) {
        // Only the standard descriptors pass to the server: not the daemon's sockets,
        // files and stores.
        if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
            for (int fd = 3; fd < 65536; fd++)
                close(fd);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(1);
    }
    client->pid.store(pid);
    xlog_eei(client, XLOG_INFO, "Started a server for `%s' on file %s with pid %d\n", vbuf_notnull(client->name),
             vbuf_notnull(client->filename), (int)pid);
    xlog_eei(client, XLOG_DEBUG2, "%s: waiting for response from child %d\n", __func__, (int)pid);
    eei_data_t *greeting = eei_receive(client, -1);
    if (greeting == nullptr)
        return 1;
    int result;
    if (greeting->cmd == EEI_CMD_ALIVE && greeting->result == 0) {
        client->function_mask = greeting->function_mask;
        result = 0;
    } else {
        result = greeting->result != 0 ? greeting->result : 1;
    }
    eei_data_free(greeting);
    return result;
}

int eei_start(eei_client_t *client)
{
    if (client == nullptr)
        return 1;
    eei_reap(client, false);
    return eei_start_server(client, EEI_CMD_NOOP);
}

static bool is_call(int cmd)
{
    return cmd == EEI_CMD_CALL || cmd == EEI_CMD_CALL_URL_HANDLER || cmd == EEI_CMD_CALL_CREATE_CONFIG ||
           cmd == EEI_CMD_CALL_DRIVER_INIT || cmd == EEI_CMD_CALL_DLL_FUNC;
}

// After EXIT the server is given a bounded time to go; one that ignores EXIT must not hold
// up a reload or the shutdown.
static void eei_wait_exit(eei_client_t *client)
{
    int64_t deadline = now_ms() + eei_exit_timeout_ms.load();
    while (client->pid.load() > 0) {
        eei_reap(client, false);
        if (client->pid.load() <= 0)
            return;
        if (now_ms() >= deadline)
            break;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    xlog_eei(client, XLOG_INFO, "The server with pid %d did not exit within %d ms\n", (int)client->pid.load(),
             eei_exit_timeout_ms.load());
    eei_kill(client);
}

int eei_cmd(eei_client_t *client, eei_data_t *request, eei_data_t **reply)
{
    if (reply != nullptr)
        *reply = nullptr;
    if (client == nullptr || request == nullptr)
        return 1;
    eei_reap(client, false);
    int cmd = request->cmd;
    if (cmd == EEI_CMD_EXIT && client->pid.load() <= 0)
        return 0;
    int rv = eei_start_server(client, cmd);
    if (rv != 0)
        return rv;
    if (cmd != EEI_CMD_EXIT && !is_call(cmd))
        return 0;

    int sent = eei_send(client->socket, request, client->loglevel);
    if (vbuf_length(request->logmsg) > 0)
        xlog_eei(client, XLOG_DEBUG, "Sending: %s\n", vbuf_notnull(request->logmsg));
    if (cmd == EEI_CMD_EXIT) {
        eei_wait_exit(client);
        return 0;
    }
    if (sent != 0) {
        // Nothing was sent, so nothing will come: the exchange ends as a time-out would.
        eei_kill(client);
        return 1;
    }
    eei_data_t *answer = eei_receive(client, cmd + 1);
    if (answer == nullptr)
        return 1;
    xlog_eei(client, XLOG_DEBUG, "Got back: %s\n", vbuf_notnull(answer->logmsg));
    int status = answer->status;
    answer->function_mask = client->function_mask;
    if (reply != nullptr)
        *reply = answer;
    else
        eei_data_free(answer);
    return status;
}
