// The record codec of the stores: every record a store keeps (queued messages, delivery
// reports, address-translation entries, keyword sessions, message statuses, connector
// states, keyword-store entries) as one byte string and back. Stores written by one build
// are read by the next, so the layout is fixed to the byte: numbers little-endian, except
// the extended field key and the length of short strings, which are big-endian.
//
// Writers append to a buffer and cannot fail. Readers check every length against the end
// of the record; a bad field makes the reader fail (or, where noted, ends the record).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "runtime/vbuftype.h"

struct QE;
struct dlr_t;
struct kwentry_t;
struct kwsession_t;
struct mgp_option_t;
struct pbuf_t;
struct qeinfo_t;
struct satentry_t;

// The state a connector keeps across restarts; bit 0 of flags: forced closed.
struct connectorstate_t {
    int32_t flags;
};
#define CONNECTORSTATE_FORCED_CLOSE 0x1

// ---- Records ----------------------------------------------------------------------------

// A queued message: a 4-byte zero, then every present option of the entry in iteration
// order except ID (the store's key) and MESSAGE_NOT_PERSISTED.
void storage_pack_qe(vbuf_t *buf, QE *qe);
// Reads the option fields of a message record (the bytes after the 4-byte zero) into qe, in
// record order. 0, or -1 at the first bad field (fields before it stay applied).
int qe_unpack_options(QE *qe, const char *bytes, int len);

// A message status: STARTSECS, STATUS and USERNAME (left out when empty). NULL writes
// nothing.
void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *info);
// 0, or -1 for a NULL record or a bad field; an unknown key ends the record.
int storage_unpack_qeinfo(qeinfo_t *info, const char *bytes, int len);

// A connector state: field 0 with the flags, or nothing when they are 0.
void storage_pack_connectorstate(vbuf_t *buf, const connectorstate_t *state);
// 0, or -1 for a bad field; an unknown key ends the record.
int storage_unpack_connectorstate(const vbuf_t *bytes, connectorstate_t *state);

// A delivery report: a 48-byte head (status, flags, created, expires, expired, submitted,
// donets), then its fields; empty strings are left out.
void storage_pack_dlr(vbuf_t *buf, const dlr_t *dlr);
// The same with flags in place of the record's own: flags read earlier under the report
// engine's lock, by a holder that packs the record without it.
void storage_pack_dlr_flags(vbuf_t *buf, const dlr_t *dlr, int32_t flags);
// Reads a report record into dlr (made with dlr_create). A key above 21 ends the record:
// fields of a newer writer are ignored. 0, or -1 for a short head or a bad field.
int storage_unpack_dlr(dlr_t *dlr, const char *bytes, int len);

// An address-translation entry with the key address of its list (destaddr) and its pool's
// name: a 12-byte head (expire, origmessage_charset), then the texts, empty ones left out.
void storage_pack_sat(vbuf_t *buf, const satentry_t *entry, const vbuf_t *destaddr, const vbuf_t *poolname);
// A new entry (the caller's, satentry_free), with the pool name and key address put into
// the caller's buffers (either may be NULL); NULL for a record of 11 bytes or less or a bad
// field (logged). A key above 13, or fewer than 4 bytes after a tag, ends the record.
satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname, vbuf_t *destaddr);

// A keyword session with its target: a 16-byte head (expires, lifetime, flags: bit 0 the
// target load-balances), the addresses, the target's user name, its connectors by name
// and its options.
void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *session);
// A new session with a new target (the caller's, kwsession_free2 with removeit 0); the
// connectors are found again by name (rle_addout). NULL for a record of 15 bytes or less
// or a bad field; a key above 4 ends the record.
kwsession_t *storage_unpack_kwsession(const char *bytes, int len);

// One keyword-store entry, closed by field 0 "X"; a store record holds any number of them
// back to back.
void storage_pack_kwentry(vbuf_t *buf, const kwentry_t *entry);
// The entries of a record, each made with key (kwentry_create_with_key): an array that
// frees them (pbuf_free), NULL when there is none. Reading stops at a bad field; an entry
// without its closing field is dropped.
pbuf_t *storage_unpack_kwstore_entries(const char *bytes, int len, const vbuf_t *key);

// ---- Field tags and values --------------------------------------------------------------
// Writers append to buf and cannot fail; they skip empty values as noted. A field is its
// tag (storage_addfieldkey) followed by one value encoding.

// A key below 255 is one byte; 255 and above is 0xFF and the key as 4 bytes big-endian.
void storage_addfieldkey(vbuf_t *buf, int key);
// The option's key as the tag, a type byte (0 INT, 1 STRING, 2 TIME, 3 INT64) and the
// value; a string as a 4-byte length and its bytes. Nothing for NULL, a deleted option or
// one that was never set.
void storage_packoption(vbuf_t *buf, const mgp_option_t *option);
// Short strings: a 2-byte big-endian length and the bytes. Nothing for NULL or empty. A
// value longer than STORAGE_SHORT_MAX is cut there (back to the start of a UTF-8
// character) and logged: the rest of the record must stay readable.
#define STORAGE_SHORT_MAX 65535
void storage_addfield(vbuf_t *buf, int key, const char *text);
void storage_addfield2(vbuf_t *buf, int key, const char *bytes, int len);
void storage_addfield_vbuf(vbuf_t *buf, int key, const vbuf_t *value);
// Buffers: a 4-byte length and the bytes. packbuf: nothing for NULL (an empty text is an
// empty field); packbuf2 and packvbuf: nothing for NULL or length 0.
void storage_packbuf(vbuf_t *buf, int key, const char *text);
void storage_packbuf2(vbuf_t *buf, int key, const char *bytes, int len);
void storage_packvbuf(vbuf_t *buf, int key, const vbuf_t *value);
// 4 bytes signed; 8 bytes signed.
void storage_packint(vbuf_t *buf, int key, int32_t value);
void storage_packtime(vbuf_t *buf, int key, time_t value);

// Readers work on [p, end) and return the position after what they read, or NULL for a bad
// field: a length that is negative or runs past end, or a value cut short. Nothing is read
// at or past end.

// A tag must have at least one byte after it: a tag at the very end is bad.
const char *storage_getfieldkey(const char *p, const char *end, int *key);
// The value of an option field whose tag (key) was read: a new heap option in *option
// (the caller's, mgp_option_free). An unknown type byte is logged and bad.
const char *storage_extractoption(const char *p, const char *end, int key, mgp_option_t **option);
// A buffer value copied into value (emptied first), or only skipped when value is NULL.
const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *value);
// A buffer value into *valuep, replacing its content or creating it (the caller's).
const char *storage_extractvbufp(const char *p, const char *end, vbuf_t **valuep);
// Tag and buffer value in one step. *key is set whenever the tag could be read, even when
// the value is bad, so that a reader can tell an unknown field from a broken one.
const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *value);
// A short string into *text (a heap string, NUL-terminated, the caller's), replacing the
// one there.
const char *storage_unpack_string_64k(const char *p, const char *end, char **text);
// A short string into *valuep, replacing its content or creating it (the caller's).
const char *storage_unpack_vbufp_64k(const char *p, const char *end, vbuf_t **valuep);
// Fixed-size numbers: 2 bytes big-endian (unsigned); 4 and 8 bytes signed little-endian;
// microseconds as 4 bytes, sign-extended.
const char *storage_unpack_int2(const char *p, const char *end, int *value);
const char *storage_unpack_int4(const char *p, const char *end, int32_t *value);
const char *storage_unpack_int8(const char *p, const char *end, int64_t *value);
const char *storage_unpack_time_t(const char *p, const char *end, time_t *value);
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *value);
