// RFC 822 header fields: "Name: value" lines kept as an ordered list of fields (duplicates
// and their order kept), shared by the HTTP, MIME, SMTP and MMS code; the reader of one
// header block from a connection; lookups by name; the current time as an RFC 822 date.
// A list belongs to one message object and is used by one thread; no lock.
#pragma once

#include <cstdint>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct ZOVSocket;
struct deadline_t;

// One header field.
struct rfc822_headerfield_t {
    vbuf_t key;   // the name as received
    vbuf_t value; // the value, leading white space removed, trailing kept
};

// Limits of one header block read from a peer: a field with its continuation lines, and
// the number of fields. A peer that sends more gets RFC822_TOOLARGE, not a longer wait.
#define RFC822_MAX_FIELDLEN 8192
#define RFC822_MAX_FIELDS 200

// Result of rfc822_readheaders2 besides 0 and the read results of runtime/io.h
// (ZOV_READ_TIMEOUT, ZOV_READ_GONE): a field or the block passed its limit.
#define RFC822_TOOLARGE (-3)

// Appends a field holding copies of name and value; creates the list (owning its fields)
// on first use. NULL texts count as empty.
void rfc822_addfield(pbuf_t **list, const char *name, const char *value);

// Reads one header block: fields up to the first line shorter than two characters (the
// empty line, which is consumed) or the end of the input. A line starting with white space
// continues the field before it (joined without separator, its white space kept); a field
// without ":" or with nothing after it is dropped. A new list (the caller's, freed with
// pbuf_free), or NULL when the block is empty or could not be read whole (time-out, lost
// connection, a limit passed). REQUIRES: fb is a held reference read by this thread only.
pbuf_t *rfc822_readheaders(ZOVSocket *fb, const deadline_t *deadline);
// The same with explicit limits (maxfieldlen, maxfields; 0 or less: the defaults above).
// *result (when given) receives 0, ZOV_READ_TIMEOUT, ZOV_READ_GONE or RFC822_TOOLARGE; on
// failure the partial list is discarded and NULL returned.
pbuf_t *rfc822_readheaders2(ZOVSocket *fb, const deadline_t *deadline, int maxfieldlen,
                            int maxfields, int *result);
// The same, and the block's bytes on the wire (line ends and CR bytes included) limited to
// maxblock (0 or less: only by the other limits); past it RFC822_TOOLARGE. A line counts
// its CR bytes against maxfieldlen too (one CR ending it aside).
pbuf_t *rfc822_readheaders3(ZOVSocket *fb, const deadline_t *deadline, int maxfieldlen,
                            int maxfields, int64_t maxblock, int *result);

// The first field whose name equals name without regard to case (borrowed); NULL for a
// NULL list or name, or when none matches.
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name);
// The same, but a NULL or empty name gives the first field.
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name);

rfc822_headerfield_t *rfc822_headerfield_create(const char *name, const char *value);
// Frees a field; NULL is ignored. The free function of header lists.
void rfc822_headerfield_free(rfc822_headerfield_t *field);
// The same, of the type a list calls its free function through (a call through a pointer
// of another function type is undefined).
void rfc822_headerfield_free_element(void *field);

// Appends the current time of the gateway's clock (with TIME_OFFSET) as an RFC 822 date,
// "Tue, 05 Mar 2024 14:07:09 GMT". local 0: in UTC, labelled " GMT" (the form HTTP
// prescribes). local 1: in the local time zone, labelled with its numeric offset
// ("+0100"), so that the text never claims GMT for a local time.
void smtp_append_date(vbuf_t *buf, int local);
// The same for a given time (seconds since the epoch, TIME_OFFSET not added).
void rfc822_append_date(vbuf_t *buf, long long secs, int local);
