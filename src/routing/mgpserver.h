// The daemon side of MGP: one accepted client session of an incoming MGP connector. The
// client logs on, submits messages (one by one or in a batch), fetches the messages queued
// for it, queries, lists, moves and deletes queued messages, and administers the daemon.
// Every operation op is answered with op + 100 and a RETCODE.
//
// Runs in the instance thread of the session; the handlers reach shared state only through
// the locked interfaces of the modules they call.
#pragma once

struct connectorchild_t;
struct connectorthread_t;
struct mgp_oh_t;
struct vbuf_t;

// Operations.
#define MGP_OP_LOGON 1
#define MGP_OP_SENDMESSAGE 2
#define MGP_OP_LOGOFF 3
#define MGP_OP_BEGINBATCH 4
#define MGP_OP_ENDBATCH 5
#define MGP_OP_GETCONNECTORINFO 6
#define MGP_OP_REFRESH 7
#define MGP_OP_GETCONNECTORQUEUE 8
#define MGP_OP_GETORPHANS 9
#define MGP_OP_QUERYMESSAGE 10
#define MGP_OP_DELETEMESSAGE 11
#define MGP_OP_MODIFYMESSAGE 12
#define MGP_OP_GETROUTELOG 14
#define MGP_OP_PBCREATE 20
#define MGP_OP_PBDELETE 21
#define MGP_OP_PBADD 22
#define MGP_OP_PBUPDATE 23
#define MGP_OP_PBREMOVE 24
#define MGP_OP_PBLIST 25
#define MGP_OP_REQUESTMESSAGE 26
#define MGP_OP_CONNECTORHOLD 27
#define MGP_OP_DBREQUEST 28
#define MGP_OP_GETFIRSTMESSAGE 29
#define MGP_OP_CONFIRMMESSAGE 30
#define MGP_OP_GETDBINFO 31
#define MGP_OP_RELOAD 32
#define MGP_OP_MOVEMESSAGE 33
#define MGP_OP_FORCECLOSE 34
#define MGP_OP_RESCHEDULEMESSAGE 35
#define MGP_OP_GETPLUGININFO 36
#define MGP_OP_GETGROUPINFO 37
#define MGP_OP_GETCORVANEINFO 38
// The answer to op is op + MGP_OP_RESP.
#define MGP_OP_RESP 100

// Result codes of the server's refusals.
#define MGP_RETCODE_OK 0
#define MGP_RETCODE_MISSING_ARGUMENT 2
#define MGP_RETCODE_NOT_FOUND 5
#define MGP_RETCODE_UNSUPPORTED 6
#define MGP_RETCODE_BAD_ID 7
#define MGP_RETCODE_NOT_PERMITTED 10
#define MGP_RETCODE_NO_SOCKET 13
#define MGP_RETCODE_DB_FAILURE 14
#define MGP_RETCODE_QUEUES_FULL 17

// Permission bits of the logged-in user's mask (every bit of a mask is needed).
#define MGP_PERM_PHONEBOOK_ANY 0x10
#define MGP_PERM_QUERY_ANY 0x40
#define MGP_PERM_REFRESH 0x80
#define MGP_PERM_HOLD 0x100
#define MGP_PERM_DBREQUEST 0x200
#define MGP_PERM_XUSERNAME 0x400
#define MGP_PERM_QPRIORITY 0x800
#define MGP_PERM_FORCECLOSE 0x1000
#define MGP_PERM_MOVE 0x2000
#define MGP_PERM_RESCHEDULE_ANY 0x10000
#define MGP_PERM_DELETE_ANY 0x20000
// A mask with all of these is an administrator's.
#define MGP_PERM_ADMIN 0xbffff

// Bounds of one batch: a client that does not end its batch within them is disconnected,
// and nothing of that batch is queued, so that sending the whole batch again queues every
// message once. MGP_BATCH_BYTE_SECS is the silence allowed between two bytes.
#define MGP_BATCH_MAXJOBS 10000
#define MGP_BATCH_MAXBYTES (64 * 1024 * 1024)
#define MGP_BATCH_MAXSECS 600
#define MGP_BATCH_BYTE_SECS 30

// What the daemon lends the server, registered at start-up: the configuration re-read of
// REFRESH (closeall 1) and RELOAD with the asking instance (zovd_refresh's result), and the
// server name of the LOGON answer, appended to out. Unset: REFRESH and RELOAD answer 6 and
// the name is "ZOV".
struct mgpserver_daemon_t {
    int (*refresh)(int closeall, connectorchild_t *initiator);
    void (*servername)(vbuf_t *out);
};
extern mgpserver_daemon_t mgpserver_daemon;

// Serves the session until the client logs out or fails to log on, or the connection ends.
// 0.
int mgp_server(connectorthread_t *ct);
// Sends the answer op with options, or with only RETCODE rc when options is NULL, after
// its PDU log entry. 0, -1 when it could not be written, 13 without a socket.
int mgp_post_operation(connectorchild_t *cc, int op, mgp_oh_t *options, int rc);
// QUERYMESSAGE: appends the route-log record of the message id (else the queued message's
// status and options) to reply. username is the asking user (NULL or empty: nobody, who
// sees no one's messages); with isadmin every message. 0, or 7 when not found or when the
// message is somebody else's (the same answer, so that ids cannot be probed).
int connector_query_message(connectorchild_t *cc, const char *id, mgp_oh_t *reply,
                            const vbuf_t *username, int isadmin);
