// The delivery-report engine at start, refresh and stop: its indexes and store, the
// import of stored and spooled reports, the expiry pass, and the record of a message when
// it is sent. Not built yet: there are no report records.
#pragma once
#include <cstdint>
#include <ctime>

#include "message/mgp.h"
#include "message/queuetypedefs.h"
#include "runtime/vbuftype.h"

struct QE;
struct connectorchild_t;
struct dynconf3_t;

// One incoming report as a driver hands it over. The driver initialises the buffers and
// frees them with the record.
struct dlrinfo_t {
    int32_t messlen;        // length of mess
    mgp_status_t status;    // status of the report
    int32_t bufferedstatus; // error code after mapping; -1 unset
    int32_t message_error;  // 0 unset
    int32_t network_error;  // -1 unset
    int32_t npdus;          // -1 unset
    time_t sdate;           // submit date; 0 unknown
    time_t ddate;           // done date; 0 unknown
    time_t received_at;
    const char *mess;       // the report's text, not owned, or NULL
    int *delayed;
    QE *qe;                 // built from the report PDU, owned until consumed, or NULL
    post_response_t post_response; // answers the proxy peer of a proxied report
    dlr_post_response_t dlr_post_response;
    void *proxydata;        // argument of post_response, owned
    void *cc;
    vbuf_t keyword;         // the SMSC's message id the report refers to
    vbuf_t err;
    vbuf_t infotext;
    vbuf_t mcc, mnc, msc, imsi;
    vbuf_t sourceaddr, destaddr;
    vbuf_t statustext;
};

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
// The instance's session ended: reports that arrived on it and matched nothing are
// dropped.
void dlr_clear_unmatched(connectorchild_t *cc);
