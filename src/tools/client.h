// The client runtime: the common start and end of the command-line programs. It reads
// client.cfg, lets the program's options override it, connects to the server, builds the
// one connector ("client") with one instance around that connection so that the MGP codec
// and the SMSC drivers run unchanged in a single thread, logs in, and at the end logs off
// and releases everything. Single-threaded; the globals below are the programs' to read.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "runtime/protocol.h"
#include "runtime/vbuftype.h"

struct ZOVSocket;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;

// Start results; a program exits with the negated code when its start fails.
#define CLIENT_ERR_LOGIN -1   // user name or password missing
#define CLIENT_ERR_SERVER -2  // host or port missing
#define CLIENT_ERR_CONNECT -3 // the TCP connection failed
#define CLIENT_ERR_CONFIG -4  // client.cfg missing, or wrong arguments
#define CLIENT_ERR_REFUSED -5 // login refused, failed or unanswered

extern char *client_host;      // owned
extern vbuf_t client_port;     // the port as text
extern char *client_username;  // owned
extern char *client_password;  // owned
extern protocol_t client_protocol; // 0 until an option or the start chooses one
extern int quiet;              // non-zero: the runtime prints none of its messages
extern connectorchild_t *client_cc;
extern connectorthread_t *client_ct; // SMPP only, made at login
extern connector_t *connector;       // the one connector, "client"

// Provided by each program: parses its options (argv[0] is the program). The index of the
// first argument that is not an option, or -1 when the options are wrong.
int get_options(int argc, char **argv);

// Registers the list kinds the programs use (the client's connector queue is a tree list);
// the first thing a program's main does, before its log server.
void client_register_lists(void);
// Runs the whole start. The index of the first argument the options left, or a
// CLIENT_ERR_ code after its line was printed (unless quiet). isadmin (or NULL) gets the
// administrator flag of an MGP login.
int client_init(int argc, char **argv, int *isadmin);
// Logs off and releases everything; fb is the handle the program took from client_cc
// (released here), or NULL after a failed start. 0.
int client_exit(ZOVSocket *fb);

// Whether a command-line argument is one of up to three spellings of an option.
int client_is_option(const char *arg, const char *a, const char *b = nullptr,
                     const char *c = nullptr);

// Takes the option the programs share at argv[*i]: --debug, --host, --port, --username,
// --password (each also with one dash) and --help, -help or help_short (when not NULL),
// which calls help and exits with 0. *i is left on the option's value, if it has one.
// Non-zero when argv[*i] was one of them.
int client_common_option(int argc, char **argv, int *i, void (*help)(void),
                         const char *help_short);

// getline() without the line's newline: the length of the line read into *line, or -1 at
// the end of f.
ssize_t client_getline(char **line, size_t *cap, FILE *f);

// Replaces *dst with a copy of a command-line argument that holds a secret and wipes the
// argument, so that the secret does not stay visible in the process's argument list.
void client_take_secret(char **dst, char *arg);
