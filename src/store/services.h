// Named services: one per SERVICE section, each a pool of connections to an HTTP service
// that can keep the message store or the credits. None is built yet: the list stays empty
// and no name is found.
#pragma once

struct QE;
struct connector_t;
struct connectorchild_t;
struct dynconf3_t;
struct qe_match_t;
struct vbuf_t;

struct service_t {
    char *name;
};

// Creates the empty list of services.
void services_init(void);
// Creates a service per SERVICE section; 0.
int services_create_all(dynconf3_t *dc3);
// Empties every service's pool of instances and marks it stopped.
void services_stop_all(void);
// Frees the list.
void services_cleanup(void);
// The service of that name, or NULL.
service_t *service_find(const char *name);

// The message store kept by a named service (BACKEND_SERVICE of store/qedb.h): save,
// remove, hand back, fetch the next message for an instance, and count a connector's
// messages. Same contracts as the qe_db_ dispatchers of those names.
int qe_service_save(connector_t *connector, QE *qe, vbuf_t *work);
int qe_service_remove(QE *qe, int flag);
void qe_service_release(QE *qe);
QE *qe_service_next(connectorchild_t *cc, qe_match_t *match);
int qe_service_queuesize(connector_t *connector);
