// zovclient's commands: the parser of one typed line, and one function per command that
// sends its MGP operation and prints the answer in the texts operators and their scripts
// know. The session (line editor, history, start and end) is in zovclient.cpp.
//
// Single-threaded: one command at a time, each waiting for its reply.
#pragma once
#include <cstdio>
#include <string>

struct mgp_oh_t;
struct ZOVSocket;

// Arguments kept per line; a longer line is refused whole, so that no argument is
// silently dropped from a command that acts on the server.
#define CMD_MAXARGS 10

// One parsed line: the command word and up to CMD_MAXARGS arguments (empty slots NULL).
struct cmd_t {
    char *cmd;
    char *args[CMD_MAXARGS];
};
void xcmd_free(cmd_t *cmd); // accepts NULL

// Results of parsecmd.
#define PARSECMD_OK 0
#define PARSECMD_QUOTING (-1)  // a closing quote not followed by a space or the end
#define PARSECMD_TOO_MANY (-2) // more than CMD_MAXARGS arguments

// Parses line into *cmd (the caller's to free with xcmd_free; NULL unless PARSECMD_OK).
// Prints "Syntax error", "Ending \" is missing" and the too-many-arguments line on out.
int parsecmd(const char *line, cmd_t **cmd, FILE *out);

enum context_enum_t { CONTEXT_TOP = 0, CONTEXT_CONNECTOR = 1 };

struct zovclient_t;
// Sends op with request and reads one reply into reply within 30 seconds: 0, or -1 when no
// reply came (a failed write shows as a missing reply).
typedef int (*zovclient_exchange_t)(zovclient_t *zc, int op, const mgp_oh_t *request,
                                    mgp_oh_t *reply);

struct zovclient_t {
    context_enum_t curcontext = CONTEXT_TOP;
    std::string curname; // connector of the connector context, empty in top context
    int displayentries = 10;
    int isadmin = 0;
    ZOVSocket *fb = nullptr; // the MGP connection, used by the default exchange
    std::string host, port;  // shown in the prompt
    std::string promptbuf;
    FILE *out = stdout;
    zovclient_exchange_t exchange = nullptr; // NULL: MGP over fb
};

// Rebuilds promptbuf from host, port and the context.
void set_prompt(zovclient_t *zc);
// Runs one command. 1 when it was quit, else 0.
int processcmd(zovclient_t *zc, const cmd_t *cmd);
