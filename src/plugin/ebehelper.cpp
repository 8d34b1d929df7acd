#include "plugin/ebehelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "connector/ccfailure.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/proctitle.h"
#include "runtime/shm.h"
#include "runtime/ssl.h"
#include "runtime/xtime.h"

ebe_limits_t ebe_limits = {30, 15, 20};

// The helper's address: abstract name space, a first path byte 0 and 107 name bytes.
static struct sockaddr_un ebesockaddr;
static socklen_t ebesockaddrlen = 0; // 0 until the address is made: no helper then
static pid_t ebehelper_pid = -1;
static pid_t ebe_daemon_pid = -1; // the daemon, the one peer the helper serves

// ---- Reading and writing on a connection ----------------------------------------------

static long ms_left(const struct timespec *end)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (end->tv_sec - now.tv_sec) * 1000 + (end->tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? ms : 0;
}

// Exactly len bytes within secs: 0; ZOV_READ_TIMEOUT when nothing came; ZOV_READ_GONE when
// the connection ended or failed, or when only part came (the rest may still arrive and
// would be taken for the next answer).
static int read_exact(int s, void *buf, int len, int secs)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += secs;
    auto *p = static_cast<char *>(buf);
    int got = 0;
    while (got < len) {
        struct pollfd pfd = {s, POLLIN, 0};
        int r = poll(&pfd, 1, (int)ms_left(&end));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return ZOV_READ_GONE;
        if (r == 0)
            return got == 0 ? ZOV_READ_TIMEOUT : ZOV_READ_GONE;
        ssize_t n = read(s, p + got, (size_t)(len - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return ZOV_READ_GONE;
        got += (int)n;
    }
    return 0;
}

static int write_all(int s, const void *buf, int len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = send(s, p, (size_t)len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (int)n;
    }
    return 0;
}

int ebehelper_readbyte(int s, int secs)
{
    unsigned char b = 0;
    int rc = read_exact(s, &b, 1, secs);
    return rc == 0 ? b : rc;
}

int ebehelper_readint(int s, int *value, int secs)
{
    int32_t v = 0;
    int rc = read_exact(s, &v, (int)sizeof(v), secs);
    if (rc == 0)
        *value = v;
    return rc;
}

int ebehelper_readbytes(int s, char *buf, int len, int secs)
{
    return len <= 0 ? 0 : read_exact(s, buf, len, secs);
}

int ebehelper_writebyte(int s, int byte)
{
    unsigned char b = (unsigned char)byte;
    return write_all(s, &b, 1);
}

int ebehelper_writeint(int s, int value)
{
    int32_t v = value;
    return write_all(s, &v, (int)sizeof(v));
}

int ebehelper_writebuf(int s, const void *buf, int len)
{
    if (ebehelper_writeint(s, len) != 0)
        return -1;
    return len > 0 ? write_all(s, buf, len) : 0;
}

int ebehelper_write(int s, const vbuf_t *text)
{
    return ebehelper_writebuf(s, text != nullptr ? text->ptr : nullptr,
                              text != nullptr ? (int)text->len : 0);
}

// ---- Descriptors and signals of forked processes --------------------------------------

// Closes every descriptor from lowfd up except keep (-1: none).
static void close_from(int lowfd, int keep)
{
    if (keep < lowfd) {
        if (close_range((unsigned)lowfd, ~0U, 0) == 0)
            return;
    } else {
        bool ok = keep == lowfd || close_range((unsigned)lowfd, (unsigned)keep - 1, 0) == 0;
        if (ok && close_range((unsigned)keep + 1, ~0U, 0) == 0)
            return;
    }
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = lowfd; fd < (max > 0 ? max : 1024); fd++)
        if (fd != keep)
            close(fd);
}

// A program starts as any program started from a shell would: every signal unblocked and
// at its default action (the daemon blocks most and ignores SIGPIPE, and both would
// otherwise survive the exec).
static void reset_signals(void)
{
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Moves fd onto target without close-on-exec.
static void move_fd(int fd, int target)
{
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

static void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---- The worker -----------------------------------------------------------------------

struct ebe_worker_t {
    int s;          // the connection to the daemon's instance
    pid_t helper;   // the helper that forked this worker
    std::string path;
    std::string input;
    std::string output;
};

// Appends what the pipe holds to the output, up to the limit; the rest is read and
// dropped so that the program never blocks on a full pipe. 1 at the pipe's end or on an
// error, else 0.
static int drain_output(int fd, std::string *out)
{
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN ? 0 : 1;
        if (n == 0)
            return 1;
        size_t room = EBE_OUTPUT_MAX - out->size();
        out->append(buf, (size_t)n < room ? (size_t)n : room);
    }
}

// Runs the program once on the input and answers with its process id, wait status and
// output. 0 to serve on, -1 when the connection failed.
static int worker_run(ebe_worker_t *w)
{
    w->output.clear();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return ebehelper_writeint(w->s, -1);
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return ebehelper_writeint(w->s, -1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        move_fd(in[0], 0);
        move_fd(out[1], 1);
        // Standard error stays: the program's diagnostics go where the daemon's go.
        close_from(3, -1);
        reset_signals();
        execl(w->path.c_str(), w->path.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return ebehelper_writeint(w->s, -1);
    }
    if (ebehelper_writeint(w->s, pid) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // Input and output move together: a program that writes before it has read all its
    // input must not wait on a worker that waits on it.
    set_nonblock(in[1]);
    set_nonblock(out[0]);
    int infd = in[1], outfd = out[0];
    size_t written = 0;
    if (w->input.empty()) {
        close(infd);
        infd = -1;
    }
    int status = -1;
    for (;;) {
        struct pollfd pfd[2];
        int n = 0;
        if (outfd >= 0)
            pfd[n++] = {outfd, POLLIN, 0};
        if (infd >= 0)
            pfd[n++] = {infd, POLLOUT, 0};
        if (n > 0 && poll(pfd, (nfds_t)n, 10) < 0 && errno != EINTR)
            break;
        if (infd >= 0) {
            ssize_t k = write(infd, w->input.data() + written, w->input.size() - written);
            if (k > 0)
                written += (size_t)k;
            // A program that does not read its input, or has ended, gets no more of it.
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == w->input.size()) {
                close(infd);
                infd = -1;
            }
        }
        if (outfd >= 0 && drain_output(outfd, &w->output)) {
            close(outfd);
            outfd = -1;
        }
        // With its output ended and its input given, the program has nothing left to wait
        // for from here: wait for its end instead of polling.
        int r = waitpid(pid, &status, outfd < 0 && infd < 0 ? 0 : WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            status = EBE_STATUS_LOST;
            break;
        }
    }
    if (infd >= 0)
        close(infd);
    if (ebehelper_writeint(w->s, status) != 0) {
        if (outfd >= 0)
            close(outfd);
        return -1;
    }
    // What the program wrote before it ended is in the pipe now; a process it left behind
    // that keeps the pipe open is not waited for beyond 10 ms of silence.
    while (outfd >= 0) {
        struct pollfd pfd = {outfd, POLLIN, 0};
        int r = poll(&pfd, 1, 10);
        if ((r < 0 && errno != EINTR) || r == 0 || drain_output(outfd, &w->output)) {
            close(outfd);
            outfd = -1;
        }
    }
    return ebehelper_writebuf(w->s, w->output.data(), (int)w->output.size());
}

// Reads a text of at least one byte within 10 s into *into; 0, or -1 to finish.
static int worker_readtext(ebe_worker_t *w, std::string *into)
{
    int len = 0;
    if (ebehelper_readint(w->s, &len, 10) != 0 || len < 1 || len > EBE_INPUT_MAX)
        return -1;
    into->resize((size_t)len);
    return ebehelper_readbytes(w->s, into->data(), len, 10) == 0 ? 0 : -1;
}

static void ebehelper_work_one(int s, pid_t helper)
{
    ebe_worker_t w;
    w.s = s;
    w.helper = helper;
    if (ebehelper_writeint(s, getpid()) != 0)
        return;
    while (getppid() == w.helper) {
        int cmd = ebehelper_readbyte(s, 5);
        if (cmd == ZOV_READ_TIMEOUT)
            continue;
        if (cmd < 0 || cmd == EBE_CMD_EXIT)
            return;
        if (cmd == EBE_CMD_PATH) {
            if (worker_readtext(&w, &w.path) != 0 || ebehelper_writeint(s, getpid()) != 0)
                return;
        } else if (cmd == EBE_CMD_RUN) {
            if (worker_readtext(&w, &w.input) != 0 || worker_run(&w) != 0)
                return;
        }
    }
}

// ---- The helper -----------------------------------------------------------------------

// Only the daemon may have programs run: the address is listed in /proc/net/unix for
// every local user, so the peer's credentials are the check.
static bool peer_is_daemon(int c)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.pid == ebe_daemon_pid && cred.uid == getuid();
}

[[noreturn]] static void ebehelper_main(void)
{
    set_proc_title("zovd - fork helper");
    // The daemon's log files, start-up pipe and any other descriptor stay with the daemon;
    // the helper writes no log (the streams were flushed before the fork, so closing them
    // here writes nothing twice).
    logserver_free();
    close_from(3, -1);
    // The control segment too: while any process is attached to it, a daemon started after
    // this one was killed could not take it over.
    if (shmptr != nullptr)
        shmdt(shmptr);
    signal(SIGCHLD, SIG_DFL);
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0)
        _exit(1);
    if (bind(ls, (struct sockaddr *)&ebesockaddr, ebesockaddrlen) != 0) {
        close(ls);
        _exit(2);
    }
    listen(ls, 5);
    int workers = 0;
    for (;;) {
        while (workers > 0 && waitpid(-1, nullptr, WNOHANG) > 0)
            workers--;
        if (getppid() != ebe_daemon_pid)
            break;
        struct pollfd pfd = {ls, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            continue;
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            break;
        }
        // The daemon sends its byte at once; a peer that does not cannot hold the helper.
        int b = peer_is_daemon(c) ? ebehelper_readbyte(c, 5) : -1;
        if (b == EBE_CMD_STOP) {
            close(c);
            while (workers > 0 && waitpid(-1, nullptr, 0) > 0)
                workers--;
            break;
        }
        if (b == EBE_CMD_FORK) {
            pid_t me = getpid();
            pid_t pid = fork();
            if (pid == 0) {
                close(ls);
                set_proc_title("zovd - fork worker");
                signal(SIGCHLD, SIG_DFL);
                signal(SIGPIPE, SIG_IGN);
                ebehelper_work_one(c, me);
                close(c);
                _exit(0);
            }
            if (pid > 0)
                workers++;
        }
        close(c);
    }
    close(ls);
    // The daemon's state in this copy is the daemon's to clean up; exit handlers copied
    // from it have nothing to do here.
    _exit(0);
}

// A name of 107 letters and digits from the random source: unguessable, and shown whole
// by the tools that list sockets.
static int ebe_init_sockaddr(void)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char rnd[sizeof(ebesockaddr.sun_path) - 1];
    if (ssl_random_bytes(rnd, (int)sizeof(rnd)) != 1)
        return -1;
    memset(&ebesockaddr, 0, sizeof(ebesockaddr));
    ebesockaddr.sun_family = AF_UNIX;
    ebesockaddr.sun_path[0] = '\0';
    for (size_t i = 0; i < sizeof(rnd); i++)
        ebesockaddr.sun_path[i + 1] = alphabet[rnd[i] % (sizeof(alphabet) - 1)];
    ebesockaddrlen = sizeof(ebesockaddr);
    return 0;
}

int ebehelper_init(void)
{
    static const char fn[] = "ebehelper_init";
    if (ebe_init_sockaddr() != 0) {
        xlog(XLOG_ERROR, "%s: no random bytes for the helper's address\n", fn);
        return -1;
    }
    ebe_daemon_pid = getpid();
    // Nothing buffered may be written a second time by the copy.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        xlog(XLOG_ERROR, "%s: can't fork: %s\n", fn, strerror(errno));
        ebesockaddrlen = 0;
        return -1;
    }
    if (pid == 0) {
        // Its own process group, which its workers and their programs join: at shutdown
        // whatever is left of them goes with one signal.
        setpgid(0, 0);
        ebehelper_main();
    }
    setpgid(pid, pid);
    ebehelper_pid = pid;
    xlog(XLOG_DEBUG2, "%s: forked helper %d\n", fn, (int)pid);
    return 0;
}

pid_t ebehelper_pid_get(void)
{
    return ebehelper_pid;
}

int ebehelper_connect(void)
{
    static const char fn[] = "ebehelper_connect";
    if (ebesockaddrlen == 0)
        return -1;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        xlog(XLOG_WARNING, "%s: can't create socket: %s\n", fn, strerror(errno));
        return -1;
    }
    int rc;
    do
        rc = connect(s, (struct sockaddr *)&ebesockaddr, ebesockaddrlen);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        xlog(XLOG_WARNING, "%s: can't connect to EBE helper: %s\n", fn, strerror(err));
        close(s);
        errno = err;
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: connected to the helper with fd %d\n", fn, s);
    return s;
}

static void ebehelper_stop(void)
{
    int s = ebehelper_connect();
    xlog(XLOG_DEBUG, "%s: shutting down the fork manager, s=%d\n", "ebehelper_stop", s);
    if (s < 0)
        return;
    ebehelper_writebyte(s, EBE_CMD_STOP);
    close(s);
}

void ebehelper_shutdown(void)
{
    static const char fn[] = "ebehelper_shutdown";
    if (ebesockaddrlen == 0)
        return;
    ebehelper_stop();
    if (ebehelper_pid <= 0)
        return;
    xlog(XLOG_DEBUG2, "%s: pid %d wait for the ebehelper (pid %d) to exit\n", fn, (int)getpid(),
         (int)ebehelper_pid);
    int status = 0, rc = 0, err = 0;
    xpause(100);
    for (int i = 0; i < 15; i++) {
        rc = waitpid(ebehelper_pid, &status, WNOHANG);
        err = rc < 0 ? errno : 0;
        xlog(XLOG_DEBUG2, "%s: wait for %d returned %d errno %d\n", fn, (int)ebehelper_pid, rc,
             err);
        if (rc == ebehelper_pid || (rc < 0 && err == ECHILD))
            break;
        xpause(1000);
    }
    if (rc != ebehelper_pid && !(rc < 0 && err == ECHILD)) {
        kill(ebehelper_pid, SIGKILL);
        rc = waitpid(ebehelper_pid, &status, 0);
        err = rc < 0 ? errno : 0;
    }
    // Workers and programs that outlived the helper (a program that never ends, a worker
    // still waiting for one) are not left running after the daemon.
    kill(-ebehelper_pid, SIGKILL);
    xlog(XLOG_DEBUG2, "%s: ebehelper %d should now be dead, rc %d errno %d status %d\n", fn,
         (int)ebehelper_pid, rc, err, status);
    ebehelper_pid = -1;
}

// ---- Retry decisions ------------------------------------------------------------------

void ebe_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, cc->nameno, level,
          command, status);
    if (level != 0) {
        int flags = RETRYFLAG_RETRY;
        if (status == 1 || status == 8 || status == 9)
            flags = 0;
        else if (status == 127)
            flags |= RETRYFLAG_COUNT;
        cc->retryflags = flags;
    } else if (command == 0) {
        cc->holddelay.tv_sec = 5;
        cc->holddelay.tv_usec = 0;
    }
}

int ebe_func_setup(connector_t *connector)
{
    connector->func_update_retries = ebe_update_retries;
    return 0;
}
