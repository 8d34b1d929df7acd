// The delivery-report engine at start, refresh and stop: its indexes and store, the
// import of stored and spooled reports, the expiry pass, and the record of a message when
// it is sent. Not built yet: there are no report records.
#pragma once

struct QE;
struct connectorchild_t;
struct dynconf3_t;
struct vbuf_t;

// Creates the indexes and starts the report store; the store's start result (0 success).
int dlr_init(void);
// Re-reads the engine's settings; at start and on every refresh.
void dlr_refresh(dynconf3_t *dc3);
// Loads the report store and the queued legacy spool files; convert 1 rewrites the store
// and keeps the legacy records persistent. 0, or -1 when the store failed to load.
int dlr_import(int convert);
// A message is being sent on cc: its record gets the send time and the addresses as
// formatted for the network (either may be NULL); a message without a record gets a fake
// one, so that the network's report is matched and consumed.
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);
// One expiry pass.
void dlr_checkexpire(void);
// Saves and frees every record and closes the store.
void dlr_shutdown(void);
// Registers the report record of a message received on cc with the request value dlr.
void dlr_add(connectorchild_t *cc, QE *qe, int dlr);
// 1 when a new report record may be made (the store is below DLRSSIZE_REJECT), else 0.
int dlr_allow_new(void);
