// An address as the web, mail, multimedia and plug-in front ends pass it: its kind, the
// message type and report request that go with it, and its text as received and after
// formatting.
#pragma once
#include <cstdint>

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct address_t {
    int32_t msgtype;          // MSGTYPE value for this address; -1 unset
    mgp_addrtype_t addrtype;  // MGP_ADDRTYPE_PN unless said otherwise
    int32_t dlr;              // report request; -1 unset
    vbuf_t orig;              // as received
    vbuf_t formatted;         // after formatting
};

// msgtype and dlr unset, a phone number, empty texts.
address_t *address_create(void);
void address_free(address_t *address); // NULL is ignored
// address_free of the type a list calls its free function through.
void address_free_element(void *address);

// An address with its type of number and numbering plan (the report records, the
// connectors' address settings).
struct typed_address_t {
    int32_t ton; // the number as given: peers and stores may hold any value
    int32_t npi;
    vbuf_t *address; // owned; NULL until set
};

// A zeroed one (TON 0, NPI 0, no text), the caller's.
typed_address_t *typed_address_create(void);
// Replaces the text with a copy of addr (NULL: no text) and stores TON and NPI.
void typed_address_set(typed_address_t *obj, const char *addr, int32_t ton, int32_t npi);
// Frees the text and the record; NULL is ignored.
void typed_address_free(typed_address_t *obj);
