// The keyword store: messages remembered by their addresses and keyword so that later
// operations can find them. The entry record (kwentry_t) is here with its create and free
// functions; the store itself is not built yet: nothing is stored.
#pragma once
#include <cstdint>
#include <ctime>

#include "runtime/vbuftype.h"

struct QE;
struct dynconf3_t;

// How long an entry is meant to live (it is neither stored nor read).
#define KWENTRY_LIFETIME 259200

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

// A zeroed entry with empty buffers, the caller's (kwentry_free).
kwentry_t *kwentry_create(void);
// The same with a copy of key (NULL: empty) as its key.
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
// Frees everything; NULL is ignored.
void kwentry_free(kwentry_t *entry);

// Starts the store's backend; its start result (0 success).
int kwstore_init(void);
// Re-reads the settings; at start and on every refresh.
void kwstore_refresh(dynconf3_t *dc3);
void kwstore_shutdown(void);
// Remembers the message by its addresses and keyword.
void kwstore_add(QE *qe);
