// The daemon's entry: options, requests to a running daemon, leaving the terminal and the
// start-up pipe.
#include "daemon/zovd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/mainloop.h"
#include "runtime/cmdline.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/seqno.h"
#include "runtime/shm.h"
#include "runtime/xtime.h"

int zov_argc;
char **zov_argv;
// zov_envp lives with the configuration store, which reads its overrides from it.

int zovdrunmode = ZOVD_RUNMODE_NORMAL;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
int for_testing = 0;
int shmkey = 0;
const char *repair_store = nullptr;
// Both entries are -1 while no pipe exists. Whoever closes an end sets its entry back to -1, and
// the report functions test the write end for that before they use it.
int pipefd[2] = {-1, -1};
int persistfiles = 0;
int persistdlrs = 0;

// Set once anything went into the start-up pipe: the parent has its answer.
static int pipe_written = 0;

static const char program_name[] = "zovd";

// Accepts only plain decimal digits that fit; -1 otherwise.
static int parse_seqno(const char *text, int64_t *value)
{
    if (text == nullptr || *text == '\0')
        return -1;
    int64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        int digit = *p - '0';
        // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
        // final 7 still fits and gives INT64_MAX, while a final 8 is refused.
        if (v > (INT64_MAX - digit) / 10)
            return -1;
        v = v * 10 + digit;
    }
    *value = v;
    return 0;
}

static void invalid_option(const char *word)
{
    fail_invalidoption(program_name, word);
    exit(1);
}

// Works from left to right, so of several run modes the last one stands, and --nostdout counts
// only against words before it. The scan ends at the first word without a dash.
int get_options(int argc, char **argv)
{
    int i;
    for (i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (word == nullptr || word[0] != '-')
            break;
        // These three take no other spelling.
        if (strcmp(word, "--version") == 0 || strcmp(word, "-v") == 0) {
            zovdrunmode = ZOVD_RUNMODE_VERSION;
            continue;
        }
        if (strcmp(word, "--yes") == 0) {
            yes_entered = 1;
            continue;
        }
        if (strcmp(word, "-h") == 0) {
            print_program_help();
            exit(0);
        }
        // One or two dashes mean the same from here on: -fg and --fg both give "fg". A lone "-"
        // gives an empty name, which matches nothing and ends in invalid_option.
        const char *name = word[1] == '-' ? word + 2 : word + 1;
        if (strcmp(name, "debug") == 0 || strcmp(name, "debug2") == 0) {
            log_setlevels2(XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_INFO);
            loglevelfromcmd = 1;
            logstdout = 1;
        } else if (strcmp(name, "nostdout") == 0) {
            logstdout = 0;
        } else if (strcmp(name, "fg") == 0) {
            keeptty = 1;
        } else if (strcmp(name, "help") == 0) {
            print_program_help();
            exit(0);
        } else if (strcmp(name, "refresh") == 0) {
            zovdrunmode = ZOVD_RUNMODE_REFRESH;
        } else if (strcmp(name, "reload") == 0) {
            zovdrunmode = ZOVD_RUNMODE_RELOAD;
        } else if (strcmp(name, "stop") == 0) {
            zovdrunmode = ZOVD_RUNMODE_STOP;
        } else if (strcmp(name, "upgradedb") == 0) {
            zovdrunmode = ZOVD_RUNMODE_UPGRADEDB;
            keeptty = 1;
        } else if (strcmp(name, "upgradesql") == 0) {
            zovdrunmode = ZOVD_RUNMODE_UPGRADESQL;
            keeptty = 1;
        } else if (strcmp(name, "threadcount") == 0) {
            zov_countthreads();
            exit(0);
        } else if (strcmp(name, "verify") == 0) {
            zovdrunmode = ZOVD_RUNMODE_VERIFY;
            logstdout = 1;
        } else if (strcmp(name, "importxml") == 0) {
            zovdrunmode = ZOVD_RUNMODE_IMPORTXML;
            logstdout = 1;
        } else if (strcmp(name, "exportxml") == 0) {
            zovdrunmode = ZOVD_RUNMODE_EXPORTXML;
            logstdout = 1;
        } else if (strcmp(name, "initdbconfig") == 0) {
            zovdrunmode = ZOVD_RUNMODE_INITDBCONFIG;
        } else if (strcmp(name, "repairdb") == 0) {
            // Only a store's own name: it becomes a path under the spool directory.
            const char *store = i + 1 < argc ? argv[i + 1] : nullptr;
            if (store == nullptr || *store == '\0' || *store == '.' ||
                strchr(store, '/') != nullptr) {
                fprintf(stderr, "--repairdb needs the name of a store, such as qe or dlr\n");
                exit(1);
            }
            // Points into argv, so argv must outlive every use of it.
            repair_store = store;
            // Steps over the store's name; otherwise the loop would take it for the first word
            // that is not an option and stop there.
            i++;
            zovdrunmode = ZOVD_RUNMODE_REPAIRDB;
            logstdout = 1;
        } else if (strcmp(name, "testing") == 0) {
            for_testing = 1;
        } else if (strcmp(name, "seqno") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "Missing value for --seqno\n");
                exit(1);
            }
            // A word that is not a number would restart the counter at 0 and hand out
            // ids that exist already.
            int64_t value;
            if (parse_seqno(argv[i + 1], &value) != 0) {
                fprintf(stderr, "Invalid value for --seqno: %s\n", argv[i + 1]);
                exit(1);
            }
            seqno_start = value;
            i++;
            printf("Seqno will restart at %ld\n", (long)seqno_start);
        } else {
            invalid_option(word);
        }
    }
    return i;
}

int zovd_status_get(const char *shm)
{
    if (shm == nullptr)
        return 0;
    // Atomic as the SIGTERM handler's store, which any thread may run.
    return __atomic_load_n(shm, __ATOMIC_SEQ_CST);
}

void zovd_status_set(char *shm, int value)
{
    if (shm == nullptr)
        return;
    __atomic_store_n(shm, (char)value, __ATOMIC_SEQ_CST);
}

static void say(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// Writes 2 into the status byte, then learns the outcome only from the segment: once it can no
// longer be attached, the daemon counts as stopped. Gives up after 60 passes of one second.
void zovd_signal_stop(void)
{
    say("About to stop zovd server...");
    char *shm = shm_create(shmkey, ZOVD_SHM_SIZE, 0);
    if (shm == nullptr) {
        say(" failed!\nIs server really running?\n");
        return;
    }
    int status = zovd_status_get(shm);
    // A pending request is not overwritten: 2 is a stop, 3 and 4 are the two kinds of refresh.
    if (status == 2 || status == 3 || status == 4) {
        say(status == 2 ? " failed!\nServer is already being stopped!\n"
                        : " failed!\nServer is being refreshed!\n");
        shm_detach(shm);
        return;
    }
    zovd_status_set(shm, 2);
    shm_detach(shm);

    bool gone = false;
    for (int i = 0; i < 60; i++) {
        shm = shm_create(shmkey, ZOVD_SHM_SIZE, 0);
        if (shm == nullptr) {
            gone = true;
            break;
        }
        // Detached before the sleep, so that this process holds no attachment while it waits for
        // the segment to go.
        shm_detach(shm);
        sleep(1);
        say(".");
    }
    say(gone ? " ok!\nServer stopped.\n" : " failed!\nServer could not be stopped.\n");
}

// Posts 3 (closeall) or 4 in the status byte and waits up to about a minute for the byte to
// change, which is the daemon's acknowledgement. The result byte then tells a refusal from a
// success.
int zovd_signal_refresh(int closeall)
{
    say("Sending refresh signal to server...");
    char *shm = shm_create(shmkey, ZOVD_SHM_SIZE, 0);
    if (shm == nullptr) {
        say(" failed!\nIs server really running?\n");
        return -1;
    }
    if (zovd_status_get(shm) == 2) {
        say(" failed!\nServer is being stopped!\n");
        shm_detach(shm);
        return -1;
    }
    int request = closeall ? 3 : 4;
    // Cleared before the request is posted: a refusal left from an earlier refresh would be read
    // as the answer to this one, and clearing it afterwards could wipe out a quick reply.
    __atomic_store_n(shm + ZOVD_SHM_REFRESH_RESULT, (char)0, __ATOMIC_SEQ_CST);
    zovd_status_set(shm, request);
    say(" ok!\nWaiting for refresh to complete...");
    int passes = 0;
    while (zovd_status_get(shm) == request && passes < 60) {
        say(".");
        sleep(1);
        passes++;
    }
    // Read once more after the loop, so an acknowledgement that came during the last sleep still
    // counts.
    bool done = zovd_status_get(shm) != request;
    bool refused = done && __atomic_load_n(shm + ZOVD_SHM_REFRESH_RESULT, __ATOMIC_SEQ_CST) != 0;
    shm_detach(shm);
    if (refused) {
        say(" failed!\nServer refused the new configuration and runs on with the old one; "
            "the log says why.\n");
        return -1;
    }
    if (done) {
        say(" ok!\nServer refreshed.\n");
        return 0;
    }
    say(" failed!\nServer could not be refreshed.\n");
    return -1;
}

// Returns what read gives, 0 at the end of the pipe and -1 on an error, but starts again when a
// signal interrupted it.
static ssize_t read_retry(int fd, void *buf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Carries on after short writes and interruptions. Any other error drops the rest silently, so
// callers can't tell whether the text arrived.
static void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buf += n;
        len -= (size_t)n;
    }
}

// The parent side: waits for the child's result and exits with it.
[[noreturn]] static void wait_for_child(pid_t child)
{
    // The parent's own copy of the write end must go first; while it is open, the read below would
    // never see the end of the pipe if the child died.
    close(pipefd[1]);
    pipefd[1] = -1;
    char first;
    if (read_retry(pipefd[0], &first, 1) != 1) {
        // The pipe closed without a word: every write end is gone, so the daemon has ended
        // (or closed it on purpose and lives on). A daemon that died must not be taken for
        // one that started: report how it ended when it has.
        int status = 0;
        // Polls for up to 5 seconds (50 times 100 ms), because the pipe can close shortly before
        // the child can be reaped. A child ended by a signal gives exit code 1; one still running
        // after that time counts as started.
        for (int i = 0; i < 50; i++) {
            pid_t p = waitpid(child, &status, WNOHANG);
            if (p == child)
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
            if (p < 0 && errno != EINTR)
                break;
            usleep(100000);
        }
        _exit(0);
    }
    if (first == '0')
        _exit(0);
    char text[256];
    ssize_t n = read_retry(pipefd[0], text, sizeof text);
    if (n > 0)
        write_all(STDOUT_FILENO, text, (size_t)n);
    // Turns the digit back into the exit code, '3' into 3; any other character gives 1.
    _exit(first >= '1' && first <= '9' ? first - '0' : 1);
}

void disconnect_tty(void)
{
    // Emptied before the fork, or text still in the buffer would be copied into the child and
    // could be printed twice.
    fflush(stdout);
    // Close-on-exec: programs that the daemon starts must not hold the parent's answer.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        // Without a pipe there is no fork either: the caller goes on in the same process, still on
        // the terminal.
        pipefd[0] = pipefd[1] = -1;
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        printf("Could not disconnect from tty, terminating.");
        fflush(stdout);
        exit(1);
    }
    // The parent never comes back from this call; only the child runs on below.
    if (pid > 0)
        wait_for_child(pid);

    close(pipefd[0]);
    pipefd[0] = -1;
    int in = open("/dev/null", O_RDONLY);
    if (in < 0)
        exit(1);
    // If descriptor 0 was closed, open has already returned 0, and closing it here would leave the
    // daemon without standard input.
    if (in != STDIN_FILENO) {
        dup2(in, STDIN_FILENO);
        close(in);
    }
    // With --debug the child keeps its standard output and error, and stays in the session it was
    // started from.
    if (loglevelfromcmd)
        return;
    int out = open("/dev/null", O_WRONLY, 0666);
    if (out >= 0) {
        fflush(stdout);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        // Closes only a spare descriptor; 1 or 2 would be one of the streams just redirected.
        if (out > STDERR_FILENO)
            close(out);
    }
    // Can succeed because a freshly forked child does not lead a process group.
    setsid();
}

// The code goes out first because the parent reads one character as the verdict and prints what
// follows. With logstdout set, the message goes only to the log and the parent gets the bare code.
// Messages are cut at 4095 characters.
void pipelog(int exitcode, int level, const char *fmt, ...)
{
    if (pipefd[1] >= 0) {
        char code[16];
        int len = snprintf(code, sizeof code, "%d", exitcode);
        write_all(pipefd[1], code, (size_t)len);
        pipe_written = 1;
    }
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Passed as an argument, since the finished text may contain percent signs that must not be
    // read as a format again.
    xlog(level, "%s", text);
    if (logstdout)
        return;
    write_all(pipefd[1] >= 0 ? pipefd[1] : STDOUT_FILENO, text, strlen(text));
}

// Does nothing once something was written, so a reported failure is not followed by a success.
void pipe_report_started(void)
{
    if (pipefd[1] < 0 || pipe_written)
        return;
    write_all(pipefd[1], "0", 1);
    pipe_written = 1;
}

// May be called again: after the first call the entry is -1 and the call returns.
void pipe_close(void)
{
    if (pipefd[1] < 0)
        return;
    close(pipefd[1]);
    pipefd[1] = -1;
}

void pipe_finish(int exitcode)
{
    if (pipefd[1] >= 0 && !pipe_written) {
        if (exitcode == 0) {
            pipe_report_started();
        } else {
            // A failure that reported nothing of its own; the reason is in the log.
            char text[64];
            // The parent needs exactly one digit, so codes outside 1 to 9 are sent as 1. Exit code
            // 3 sends "3Server not started.", from which the parent prints the text and exits with
            // 3.
            int len = snprintf(text, sizeof text, "%dServer not started.\n",
                               exitcode > 0 && exitcode <= 9 ? exitcode : 1);
            write_all(pipefd[1], text, (size_t)len);
            pipe_written = 1;
        }
    }
    // Comes last, since closing the pipe unreported would leave the parent to judge by the child's
    // exit status.
    pipe_close();
}

void dumpstats(void) {}
