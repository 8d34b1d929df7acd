// User data headers of short messages: a length byte followed by information elements.
// A message's header is kept parsed in a udh_t so that routing and splitting can read and
// change the concatenation numbers, ports and national language tables, and it is written
// out again when the message is sent or stored. Elements the gateway does not interpret
// are kept as udhfield_t in order of arrival. CDMA carries ports in a fixed 4-byte form
// with its own parser and generator.
//
// Headers come from outside: parsing checks every length against the bytes there are.
// Generating refuses (-1, empty buffer) a header whose numbers or elements do not fit the
// wire form, rather than cutting bytes off.
#pragma once
#include <cstdint>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

// Element identifiers the header interprets.
#define UDH_IEI_CONCAT8 0x00
#define UDH_IEI_PORT8 0x04
#define UDH_IEI_PORT16 0x05
#define UDH_IEI_CONCAT16 0x08
#define UDH_IEI_SHIFT 0x24
#define UDH_IEI_LOCKING 0x25

// Bit of udh_t.flags: write the concatenation element even for a single part.
#define UDH_FLAG_CONCAT_ALWAYS 0x01

// Largest header: the length byte counts at most 255 bytes after it.
#define UDH_MAXLEN 256

struct udhfield_t {
    int32_t type; // element identifier
    vbuf_t data;  // the element's data bytes
};

struct udh_t {
    int32_t concatref;     // -1: not concatenated
    int32_t concatmax;     // number of parts; -1 unset
    int32_t concatseq;     // this part, from 1; -1 unset
    int32_t port_tag;      // 4 (8-bit ports) or 5 (16-bit ports)
    int32_t sourceport;    // -1 unset
    int32_t destport;      // -1 unset: no port element
    pbuf_t fields;         // other elements, udhfield_t, owned
    int32_t flags;         // UDH_FLAG_*
    uint8_t locking_table; // national language locking shift table; 0 none
    uint8_t shift_table;   // national language single shift table; 0 none
};

// 1 when elements of this identifier may occur several times in one header.
int udh_repeatable(int type);

udhfield_t *udhfield_create(int type, const void *bytes, int len);
udhfield_t *udhfield_duplicate(const udhfield_t *field);
void udhfield_free(udhfield_t *field);

udh_t *udh_create(int flags);
void udh_free(udh_t *udh);
udh_t *udh_duplicate(const udh_t *udh);

// Parses the header at bytes (maxlen bytes readable, the length byte first) into udh, or
// into a new header when udh is NULL. An existing header is emptied first (its flags
// stay): it ends up with exactly the elements of these bytes. Returns the header, or NULL
// after freeing udh.
// xlen (may be NULL) receives the bytes the header takes, length byte included, once the
// whole header lies within maxlen (also when an element then fails); else 0.
udh_t *udh_parse(udh_t *udh, const unsigned char *bytes, int *xlen, int maxlen);

// Replaces buf with the header bytes, length byte first; empty for NULL or nothing to
// write. 0, or -1 (buf emptied) when a number or element does not fit the wire form.
int udh_generate(const udh_t *udh, vbuf_t *buf);
// The same bytes as upper-case hex text in buf; its length, or -1 as udh_generate.
int udh_generatehex(const udh_t *udh, vbuf_t *buf);
// Header bytes udh_generate would write (0 for NULL or empty), or -1 when it would refuse.
int udh_length(const udh_t *udh);

// CDMA port form: the first part carries source and destination port, 2 bytes each.
udh_t *udh_parse_cdma(udh_t *udh, const unsigned char *bytes, int *xlen, int maxlen);
int udh_generate_cdma(udh_t *udh, vbuf_t *buf);
