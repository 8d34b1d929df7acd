// The routing decision: to which outgoing connector a received entry goes (explicit report
// routes, throttle reroutes, same-route memory, route plug-ins, the entry's and the user's
// routes, routing files), the redirect of the chosen connector, loops on ROUTE connectors,
// and the hand-over to the queue side. Also the permission test of the logged-in user.
//
// Every function that takes an entry and returns an MGP result code consumes the entry.
#pragma once

#include "connector/connector.h"

struct QE;
struct addqe_staged_t;
struct qeid_t;

// Hands qe to the connector's route worker when it has one (result 0, id empty), else
// decides and queues it (connector_doroute2). flags go to connector_addqe_and_log: 1 for a
// message, 5 for a delivery report.
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
// connector_doroute whose queueing stops at a staged save (connector_addqe_staged): with
// staged->qe set on 0, the caller owes connector_addqe_finish.
int connector_doroute_staged(connectorchild_t *cc, QE *qe, int flags, qeid_t *id,
                             addqe_staged_t *staged);
// The decision without the route-worker hand-off: a proxy partner, else connector_xroute2;
// a refusal frees qe and returns its code; a route back into the same ROUTE connector is
// finished as rejected and gives 20; otherwise connector_routeto.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
// The target connector of qe received on cc (borrowed), or NULL. A non-zero *error (when
// error is given) means qe must be refused with that code. flag lets the receiving
// connector's default ROUTE apply.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *error);
// The target of qe outside a receiving instance, for the user named by its USERNAME, with
// the redirect followed; NULL for none or a removed connector. Safe to call concurrently:
// each call routes with an instance view of its own.
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
// Queues qe on the redirect of target (NULL target: no route); the result of
// connector_addqe_and_log. A NULL qe gives 0.
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
// connector_routeto whose queueing stops at a staged save (connector_addqe_staged): with
// staged->qe set on 0, the caller owes connector_addqe_finish.
int connector_routeto_staged(connectorchild_t *cc, QE *qe, int flags, connector_t *target,
                             qeid_t *id, addqe_staged_t *staged);
// The connector's REDIRECT when it names a connector, else what its REDIRECT_ROUTING file
// gives, else the connector itself; one step only. NULL for NULL.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe);
// True when the logged-in user's permission mask holds every bit of wanted; 0 for NULL.
int connector_havepermission(connectorchild_t *cc, int wanted);
