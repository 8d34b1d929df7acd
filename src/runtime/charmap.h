// Character mapping files: byte sequences that a connector replaces in messages coming
// in (the IN table) and going out (the OUT table), for SMSCs whose character handling
// deviates from the standards. A file holds blocks such as
//     IN <
//     40        00,41
//     "AB"      5A
//     >
// where each field is a list of two-digit hex bytes, the last item of which may be a
// quoted text taken byte for byte. A later block of the same kind replaces an earlier one.
#pragma once
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

enum mappingtype_t {
    MAPPINGTYPE_NONE = 0,
    MAPPINGTYPE_IN = 1,
    MAPPINGTYPE_OUT = 2,
};

struct mappingentry_t {
    vbuf_t in;   // the bytes to find (at least one)
    vbuf_t out;  // their replacement (may be empty)
};

struct mapping_t {
    pbuf_t *in;   // of mappingentry_t, in file order; NULL when the file has no IN block
    pbuf_t *out;
};

// NULL for a NULL name, a file that cannot be read, a syntax error or an open block.
// A relative name lies below the base directory.
mapping_t *mapping_load(const char *filename);
void mapping_free(mapping_t *mapping);
// Appends src with the table's replacements (the first entry in file order that matches
// at a position wins) to dest. The length of dest afterwards, or -1 when there is no
// mapping, the type is neither IN nor OUT, or its table is missing or empty.
int mapping_apply(const mapping_t *mapping, int type, const vbuf_t *src, vbuf_t *dest);
