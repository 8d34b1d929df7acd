// The fork helper: a forked copy of the daemon, made before any thread exists, that starts
// the programs of program-per-message (EBE) connectors on the daemon's behalf. It listens
// on a unix socket in the abstract name space (a random name) and serves only the daemon's
// own process; for each instance connection it forks a worker that runs one program per
// message and answers with the program's process id, wait status and output.
//
// On a connection all integers are 4-byte signed values in host order; a text is an
// integer length followed by that many bytes. First byte to the helper: 0 stop, 1 fork
// a worker for this connection (it answers with its process id). Commands to a worker:
// 0 exit; 2 path (a text; answer: its process id); 3 run (a text, the program's input;
// answers: the program's process id or -1, its wait status, its output as a text).
#pragma once

#include <sys/types.h>

#include "runtime/vbuftype.h"

struct connector_t;
struct connectorchild_t;

// Helper commands and worker commands.
#define EBE_CMD_STOP 0
#define EBE_CMD_FORK 1
#define EBE_CMD_EXIT 0
#define EBE_CMD_PATH 2
#define EBE_CMD_RUN 3

// The most a program's output may hold: the worker keeps this much and discards the rest,
// and the daemon refuses a longer length on the connection.
#define EBE_OUTPUT_MAX (1024 * 1024)
// The most a program path or message text sent to a worker may hold.
#define EBE_INPUT_MAX (16 * 1024 * 1024)
// The wait status of a program that could no longer be waited for.
#define EBE_STATUS_LOST 126

// Forks the helper; 0 in the daemon (the helper itself never returns). Non-zero stops
// start-up.
int ebehelper_init(void);
// Asks a started helper to stop and waits for it, killing it when it does not end; any
// worker or program still left in its process group is killed too.
void ebehelper_shutdown(void);
// The helper's process id, -1 when none runs.
pid_t ebehelper_pid_get(void);

// A stream socket connected to the helper (close-on-exec), or -1 (logged).
int ebehelper_connect(void);

// Reads and writes on a connection to the helper or a worker. Reads give 0, or
// ZOV_READ_TIMEOUT when nothing (or only part) came within secs, or ZOV_READ_GONE when the
// connection ended or failed; a read cut short leaves the connection unusable, since what
// follows can no longer be told apart. Writes give 0 or -1.
int ebehelper_readbyte(int s, int secs);
int ebehelper_readint(int s, int *value, int secs);
// The bytes of a text whose length was read already.
int ebehelper_readbytes(int s, char *buf, int len, int secs);
int ebehelper_writebyte(int s, int byte);
int ebehelper_writeint(int s, int value);
// The length, then the bytes when the length is above 0.
int ebehelper_writebuf(int s, const void *buf, int len);
// A buffer as a text: its length, then its bytes.
int ebehelper_write(int s, const vbuf_t *text);

// Fills the protocol slots of an EBE connector: its retry decisions. 0.
int ebe_func_setup(connector_t *connector);
// The retry decision of an EBE connector when no retry-scheme entry matches: a message
// that failed is retried, except for statuses 1, 8 and 9; 127 (the program was killed or
// could not run) also counts as a failure of the instance. A connection failure holds the
// instance back for 5 seconds.
void ebe_update_retries(connectorchild_t *cc, int level, int command, int status);

// The time limits of the connector loop, in seconds: the program's wait status, the
// second try after the program was killed, and its output. Tests shorten them.
struct ebe_limits_t {
    int status_secs;
    int status_after_kill_secs;
    int output_secs;
};
extern ebe_limits_t ebe_limits;
