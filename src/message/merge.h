// Reassembly of concatenated messages received on MERGE_IN connectors. Each part is answered
// at once with an id of its own, saved in the merge store ("merge" under the LevelDB
// spool), and kept per connector (merge_in_entries, under merge_in_lock) until all parts of
// its message are there; the joined message is then routed like any received one. Parts
// whose siblings do not come within MERGE_EXPIRES seconds are routed singly, or rejected
// with error 19 on REJECT_UNMATCHED_FRAGMENTS connectors. A worker thread looks at every
// connector once a second; a saved part whose message is done is deleted from the store
// only once the message it went into is queued or finished, so that no accepted part is
// lost to a crash in between.
#pragma once
#include <cstdint>
#include <ctime>

#include "connector/connector.h"
#include "message/queuetypedefs.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct qeid_t;

// Concatenation numbers are one byte on every protocol; more parts than that can only come
// from a forged option and would make a collection of any size. Both the reassembly of
// received parts and the merging for sending refuse them.
#define MERGE_MAXPARTS 255

// One part in its slot: the part while it waits (owned), or, once handed on, the key of its
// saved copy, which freeing the slot deletes.
struct merge_in_qe_and_id_t {
    QE *qe;
    char id[QE_ID_SIZE + 1];
};

// The parts of one message being collected.
struct merge_in_info_t {
    time_t expires;    // time of the first part plus MERGE_EXPIRES
    int32_t concatmax; // number of parts
    vbuf_t key;        // the merge key
    pbuf_t parts;      // concatmax slots, slot n-1 for part n (merge_in_qe_and_id_t); owning
};

// A part or a joined message to be finished as refused.
struct merge_reject_info_t {
    QE *qe;
    int32_t mgp_error;
    mgp_status_t status;
};

// What the connector core lends reassembly, which sits below it: registered at start-up
// (connector_init) before any part can arrive.
struct merge_in_core_t {
    pbuf_t *(*connector_list)(void); // all connectors: a copy, freed with pbuf_free
    connector_t *(*getbyname)(const char *name);
    connectorchild_t *(*getdummychild)(connector_t *connector);
    QE *(*createqe)(connectorchild_t *cc);
    void (*copyfrompart)(QE *qe, QE *part);
    void (*build_mergekey)(connectorchild_t *cc, QE *qe, vbuf_t *key);
    connector_t *(*xroute2)(connectorchild_t *cc, QE *qe, int flag, int *error);
    int (*addqe_and_log)(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                         qeid_t *qeid);
    void (*terminateqe)(connectorchild_t *cc, QE *qe, connector_event_t event, int eventflags,
                        int status, int errcode);
    dlrvalue_t (*should_create_dlr)(connectorchild_t *cc, QE *qe);
    dlrvalue_t (*should_create_dlr2)(connectorchild_t *cc, dlrvalue_t asked);
};
// Copies the table.
void merge_in_set_core(const merge_in_core_t *core);

// Opens the merge store (created when missing), reloads every saved part with a fresh
// expiry and starts merge_worker. REQUIRES: the connectors exist.
void merge_in_init(void);
// Asks the worker to stop and waits for it; returns at once when it is not running.
void merge_in_shutdown(void);
// Frees the state and closes the store. REQUIRES: merge_in_shutdown.
void merge_in_cleanup(void);

// Frees a collection: the parts it still holds (their saved copies stay, for the next
// start) and the saved copies of the parts it has handed on. NULL is ignored.
void merge_in_info_free(merge_in_info_t *info);

// Offers a received message to reassembly: 1 when a part was taken (the submitter is then
// answered with the id written to idbuf, of at least 37 bytes, and nothing else is done
// with the entry), 0 when the message goes its normal way. A part number outside 1 to the
// part count, or more than 255 parts, is never taken, nor a part the store cannot keep.
int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf);

// Files a part (taken over) into its collection on cc's connector at time now and runs
// merge_connector. -1 when the part cannot be filed (no header, bad numbers): it stays the
// caller's.
int merge_add_part(connectorchild_t *cc, QE *qe, time_t now);
// One pass over the connector's collections at time now: complete messages are joined and
// routed, expired ones routed part by part or rejected.
void merge_connector(connector_t *connector, time_t now);
// Under merge_in_lock: 1 when the collection is done, its parts moved to to_receive (a
// joined message, or the parts singly once expired) or to reject_list (expired, with
// REJECT_UNMATCHED_FRAGMENTS, when reject_list is given); 0 while it waits.
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now,
                      pbuf_t *to_receive, pbuf_t *reject_list);
// Joins the parts' bodies into merged, in the code of merge_get_target_charcode.
void merge_bodies(connectorchild_t *cc, QE *merged, pbuf_t *parts);
// 8BIT when any part is 8BIT, the common code when all agree, else UCS2.
int merge_get_target_charcode(pbuf_t *parts);
// The writer of a part's record into the merge store; 0 or -1.
int merge_store(connector_t *connector, QE *qe, vbuf_t *value);
