// The daemon's entry: the command line and its run modes, the process-wide state that main
// sets up before start-up, the requests that a second zovd sends to a running one through
// the control segment, leaving the terminal with a pipe back to the waiting parent, and
// reporting a start-up failure through that pipe.
#pragma once
#include <cstdint>

// Run modes (zovdrunmode). 9 and 11 are never set.
#define ZOVD_RUNMODE_NORMAL 0
#define ZOVD_RUNMODE_STOP 1
#define ZOVD_RUNMODE_REFRESH 2
#define ZOVD_RUNMODE_RELOAD 3
#define ZOVD_RUNMODE_UPGRADEDB 4
#define ZOVD_RUNMODE_UPGRADESQL 5
#define ZOVD_RUNMODE_VERIFY 6
#define ZOVD_RUNMODE_VERSION 7
#define ZOVD_RUNMODE_IMPORTXML 8
#define ZOVD_RUNMODE_EXPORTXML 10
#define ZOVD_RUNMODE_INITDBCONFIG 12
// Rebuilds a damaged LevelDB store (repair_store) from what of it can be read, and exits.
#define ZOVD_RUNMODE_REPAIRDB 13

// Size of the control segment that the daemon creates and the requests attach to.
#define ZOVD_SHM_SIZE 1000

// The arguments as main received them; the environment is zov_envp (daemon/dynconf3.h).
extern int zov_argc;
extern char **zov_argv;
extern char **zov_envp;

extern int zovdrunmode;
// 1: the daemon does not leave the terminal.
extern int keeptty;
// 1: the log levels came from the command line; the configuration does not change them.
extern int loglevelfromcmd;
// 1: the schema upgrade does not ask for confirmation.
extern int yes_entered;
// The store that --repairdb names (borrowed from argv), NULL otherwise.
extern const char *repair_store;
extern int for_testing;
// The configured SHMKEY (0: the built-in key). The attached segment is shmptr
// (runtime/shm.h).
extern int shmkey;
// The start-up pipe: read end, write end. The write end is -1 unless the daemon left the
// terminal and has not reported yet.
extern int pipefd[2];
// PERSISTFILES and PERSISTDLRS of the first configuration.
extern int persistfiles;
extern int persistdlrs;

// Applies the options; returns the index of the first word that is not an option (argc
// when all were). Exits at once for --help, --threadcount and a faulty option.
int get_options(int argc, char **argv);

// The requests to a running daemon. zovd_signal_refresh: 0 when the daemon acknowledged.
void zovd_signal_stop(void);
int zovd_signal_refresh(int closeall);

// Byte 0 of a control segment; 0 for NULL. Setting does nothing for NULL.
int zovd_status_get(const char *shm);
void zovd_status_set(char *shm, int value);

// Forks; the parent waits on the start-up pipe and exits with what the child reports.
void disconnect_tty(void);
// Reports a start-up failure to the waiting parent (exit code as a digit, then the message)
// and to the log at level.
void pipelog(int exitcode, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Tells the waiting parent that start-up is complete (the character '0').
void pipe_report_started(void);
// Closes this process's copy of the pipe's write end: a forked process that lives on (the
// fork helper) must not keep the waiting parent from seeing the daemon end.
void pipe_close(void);
// At the end of main: when nothing was reported yet, reports exitcode (0: started; else
// the failure with a short message), then closes the write end.
void pipe_finish(int exitcode);

// The statistics hook called at the end; does nothing.
void dumpstats(void);

// Help text, the measured thread limit (--threadcount) and the estimate of the threads the
// configured daemon needs.
extern int threadmax;
void print_program_help(void);
void zov_countthreads(void);
void count_threads(void);
// Threads of one connector instance by protocol: the thread itself (0 or 1) and the
// reader thread that may come (0 or 1) unless the connector runs on the state machine.
void count_connector_threads(int protocol, int csm, int *threads, int *readers);
