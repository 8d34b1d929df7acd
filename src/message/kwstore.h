// The keyword store: for every text message of a connector that asks for it, the gateway
// id, the id its sender knows (MESSAGEIDIN) and, once the SMSC has answered, the SMSC's id
// and the addresses as sent, so that a client's later inquiry or cancel names the message
// by its addresses and id and learns whether it is still queued here (and can be deleted)
// or was forwarded (and must be cancelled at the SMSC).
//
// This is the front: entries, keys, adding, querying and the update of one stored record.
// The records live in a backend of the store layer (store/kwstoredb.h), selected by
// BACKEND_KWSTORE; a record is every entry of one key back to back, each packed by
// storage_pack_kwentry. The module holds no lock: the backends serialise their files.
#pragma once
#include <cstdint>
#include <ctime>
#include <vector>

#include "runtime/vbuftype.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct dlr_messageinfo_t;
struct dynconf3_t;
struct pbuf_t;

// How long an entry is meant to live (it is neither stored nor read).
#define KWENTRY_LIFETIME 259200
// Defaults of KWSTORE_EXPIRES and KWSTORE_MAXENTRIES.
#define KWSTORE_DEFAULT_EXPIRES 259200
#define KWSTORE_DEFAULT_MAXENTRIES (-1)

// One remembered message. All strings are owned and may be NULL.
struct kwentry_t {
    int32_t dlr;      // the message's DLR value when added; 0 when it had none
    time_t expire_at; // creation time + KWENTRY_LIFETIME
    time_t sent_at;   // when the entry was made
    vbuf_t key;       // the store key of the entry
    char *source_in;
    char *dest_in;
    char *source_out; // source as sent to the SMSC
    char *dest_out;   // destination as sent to the SMSC
    char *kw;         // the id the sender knows (MESSAGEIDIN)
    char *kw_out;     // the SMSC's message id; NULL until the submit response
    vbuf_t qeid_s;    // the gateway id of the message
};

// What kwstore_process_record does with the entries of the id it is given.
enum kwstore_process_op_t {
    PROCESS_UPDATE = 1, // replace them by the new entry
    PROCESS_REMOVE = 2, // leave them out
    PROCESS_GET = 3,    // collect copies of them
};

// A zeroed entry with empty buffers, the caller's (kwentry_free).
kwentry_t *kwentry_create(void);
// The same with a copy of key (NULL: empty) as its key.
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
// A new entry with orig's key, ids, addresses, keywords and sent_at; dlr is 0 in the
// copy. The caller's.
kwentry_t *kwentry_clone(const kwentry_t *orig);
// Frees everything; NULL is ignored.
void kwentry_free(kwentry_t *entry);

// What the store needs of the connector core, registered by it at start (kwstore_set_core);
// tests fill their own. An empty slot does the least: no connector, nothing deleted.
struct kwstore_core_t {
    // The connector of that name, borrowed; NULL when none.
    connector_t *(*getbyname)(const char *name);
    // Finds the queued message of the id in the queues and finishes it as deleted.
    int (*delete_qe)(connectorchild_t *cc, const char *id);
};
// Copies the table.
void kwstore_set_core(const kwstore_core_t *core);

// Starts the selected backend; its start result (0 success, 0 also without a backend).
int kwstore_init(void);
// Reads KWSTORE_EXPIRES and KWSTORE_MAXENTRIES, then lets the backend read its own keys;
// at start and on every refresh.
void kwstore_refresh(dynconf3_t *dc3);
void kwstore_shutdown(void);
// The settings as last read (the Tokyo Cabinet backend ages and limits by them).
int kwstore_expires(void);
int kwstore_maxentries(void);

// Records qe (received on cc, NULL when not known). Without kw_out (at queueing) a new
// entry is appended to its key; with kw_out (the SMSC's id at the submit response, with
// the addresses as sent) the entry of the same MESSAGEIDIN is replaced. 0 stored, -1 not
// stored: the message lacks its incoming addresses, was refused before, or the backend
// failed, which also sets QE_FLAG_KWSTORE_FAILED so that no further write is tried.
// REQUIRES: the caller owns qe or holds its lock (its flags change).
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out);
// Copies of the entries under the addresses, those with kw kw_in only when it is given:
// an array that frees them (pbuf_free), or NULL.
pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in);
// The kw texts of the matching messages still queued here: an array owning its copies, or
// NULL. Messages already forwarded (they have an SMSC id) are appended, when forwarded is
// given, to *forwarded (made on first use; dlr_messageinfo_array_free; the caller sets it
// to NULL before). With deleteit the queued ones are deleted from the queues.
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, std::vector<dlr_messageinfo_t *> **forwarded,
                      int deleteit);
// Asks the backend to forget the entry; both backends leave their records as they are
// (entries leave only through the Tokyo Cabinet rotation).
void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in);

// Empties key and builds the store key: "source-dest" with use_source, else "dest".
void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source);
// Whether the key holds the source: always but for CIMD2, whose clients name a message by
// its destination alone. Without kw_out it is the given connector (NULL: not CIMD2) that
// counts; with kw_out the connector the message came in on (its CONNECTOR option).
int kwstore_use_source(connector_t *connector, const QE *qe, const char *kw_out);

// Runs cmd on the record of key in one backend file (dbarg, whatever the backend's
// kwstore_db_get_entries takes). With kw_in, the entries whose kw equals it are replaced by
// kwentry_in (PROCESS_UPDATE), left out (PROCESS_REMOVE) or copied to *found (PROCESS_GET,
// the array made on first use, freeing its entries); without kw_in PROCESS_REMOVE drops the
// record and PROCESS_GET copies every entry. A changed record is written back (empty: the
// key deleted); PROCESS_GET never writes. 1 when an entry with kw_in was found, else 0.
// REQUIRES: the caller holds the backend's lock of that file or key when cmd writes.
int kwstore_process_record(void *dbarg, int cmd, const vbuf_t *key, const char *kw_in,
                           const kwentry_t *kwentry_in, pbuf_t **found);
