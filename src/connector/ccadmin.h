// Queue administration: acting on queued messages by id for clients and administrators
// (query, delete, move, reschedule), listing and searching the queues. Every operation
// works on the connectors' memory queues and passes the request to the message store when
// the store holds the queues instead.
//
// Who may reach a message: an administrator every one; anybody else only messages whose
// USERNAME or XUSERNAME is his user name, and nobody without a user name.
//
// Locks: one connector's queuelock at a time (registry order), within it each list's
// permanentlock; extraction itself runs under the list's operation mutex. A message taken
// out is the operation's until it is finished or put back, so nothing here works on a
// message that a fetch may take and free meanwhile; listings hand copies to their callback.
#pragma once
#include "connector/connector.h"

struct QE;
struct mgp_oh_t;
struct qe_match_t;
struct vbuf_t;

// Admin permission of listings, and of moves (every bit).
#define ADMIN_PERMISSION_LIST 0x40
#define ADMIN_PERMISSION_MOVE 0xbffff

// One search by id.
struct isnode_t {
    const char *id;           // NULL: any id
    const vbuf_t *username;   // the requesting user
    int isadmin;              // bit 0
    int mgpstatus;            // 0 found, 10 found but not allowed, 7 not (yet) found
    QE *qe;                   // the message taken out
    connector_t *target;      // where it was found
};

// One move (connector_movemessages); the store's move receives it too.
struct connector_move_arg_t {
    connectorchild_t *cc;    // the requesting instance
    connector_t *fromconn;
    connector_t *toconn;
    TCMAP *idmap;            // ids still to move; NULL: every message
    int n;                   // messages moved
    int isadmin;
    vbuf_t username;
    pbuf_t extracted;        // the messages taken out, not owning
};

// Callback of a listing: a copy of a queued message, valid during the call only.
typedef void (*connectorqueue_func_t)(QE *qe, void *arg);

// 1 when qe is the message sought by node and its caller may have it; node->mgpstatus
// becomes 0, or 10 for a message found but not allowed.
int connector_isnodeid(QE *qe, isnode_t *node);

// Takes the message with id out of the queue that holds it, searching the named connector
// (connectorname not NULL) or every connector that is not removed, in registry order. The
// message (the caller's), *target the connector where it was found; NULL when none, with
// *status 5 when the named connector does not exist, else 10 (not allowed) or 7.
QE *connector_queue_extractid_anywhere(const char *id, const vbuf_t *username, int isadmin,
                                       int *status, connector_t **target,
                                       const char *connectorname);
// Takes the message out of a queue (as connector_queue_extractid_anywhere) or else of the
// orphans; connector only names the log lines. *error 0 when found, else 7. *status (when
// given) the message's STATUS (11 when unset), or 9 for an orphan; *target (when given)
// the connector, NULL for an orphan. The message is the caller's.
QE *connector_extract(connector_t *connector, const char *id, const vbuf_t *username,
                      int isadmin, int *error, int *status, connector_t **target,
                      const char *connectorname);
// The message's status and options appended to oh; the message stays where it was. 0, or
// 7 when not found or not allowed.
int connector_query(connectorchild_t *cc, const char *id, mgp_oh_t *oh, const vbuf_t *username,
                    int isadmin);
// Finishes the message as deleted. 0, or 7 when not found or not allowed.
int connector_delete_message(connectorchild_t *cc, const char *id, const vbuf_t *username,
                             int isadmin);
// Finishes as deleted every message on connector that the caller may have. 0; -1 for a
// NULL connector.
int connector_deletemessages(connector_t *connector, const vbuf_t *username, int isadmin);
// Moves to toconn the messages of fromconn that the user on cc may move, those with an
// id in ids (char *, each moved once) or all when ids is NULL or empty. The number moved;
// 0 when a connector is NULL.
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids);
// Holds the message back until delay seconds after ct's now; its DELTIME follows. 0, or 7
// when not found or not allowed.
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connectorname);
// Lists the messages of the named connector (NULL: the orphans) of user (NULL or empty:
// all; an instance without admin permission 0x40 sees only its own): the last maxsize
// matching in queue order go, in order, to func, or without func into the mgp_oh_t * arg.
// The number of all matching messages; 0 for an unknown connector.
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *user,
                           int maxsize, connectorqueue_func_t func, void *arg);
// 1 when a listing for match may show qe (admin, requested user, own messages and own
// delivery reports).
int qe_matchuser_forced(QE *qe, qe_match_t *match);
// Searches for the message to replace or modify by match's id, dest, source and flags
// (0x4: a message without MESSAGEIDIN does not match; 0x8: one without SOURCEADDR does
// not). match->qe (taken out, the caller's) and match->target when found.
void connector_find_qe(qe_match_t *match);
// The message with id of the user on cc, taken out (the caller's), or NULL.
QE *connector_getqefromid(connectorchild_t *cc, const char *id);
