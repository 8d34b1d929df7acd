// The message store: queued messages saved through the selected backend so that they
// survive a restart. No backend is built yet: opening, loading and closing do nothing.
#pragma once

struct QE;
struct connector_t;
struct connectorchild_t;
struct qe_match_t;
struct reroute_arg_t;
struct vbuf_t;

// Open the store, load its messages into the queues, and close it; 0 when the backend has
// no such operation. A non-zero result of qe_db_init or qe_db_loadall stops start-up.
int qe_db_init(void);
int qe_db_loadall(void);
void qe_db_shutdown(void);
// The backend's clean-up of old records, when it has one.
void qe_db_cleanup(void);

// 1 when queued messages live in the connectors' memory queues, 0 when the store holds them.
int qe_db_queue_internally(void);
// Saves the message (work is scratch room for its record); 0 on success.
int qe_db_save(QE *qe, vbuf_t *work);
// Removes the stored copy of the message; flag is the backend's. 0 when none was held.
int qe_db_remove(QE *qe, int flag);
// Gives up the in-memory copy of a message the store now holds (frees it).
void qe_db_release(QE *qe);
// Gives the message a new id; 0, or -1 when no id could be made.
int qe_db_getid(QE *qe);
// The next stored message that the criteria accept, now the caller's; NULL for none.
QE *qe_db_next(connectorchild_t *cc, qe_match_t *match);
// What qe_db_save answers while no backend is built: the slot's result, 0 when it is
// empty. Tests fill it.
struct qe_db_ops_t {
    int (*save)(QE *qe, vbuf_t *work);
};
extern qe_db_ops_t qe_db_ops;
// Messages of the connector, or of the instance's user, held in the store.
int qe_db_queuesize(connector_t *connector);
int qe_db_queuesize_cc(connectorchild_t *cc);
// The store's part of the expiry pass and of a queue reroute: what it holds is expired or
// moved like the memory queues. 0; with memory queues nothing to do.
int qe_db_expire(void);
int qe_db_reroute(reroute_arg_t *arg);
