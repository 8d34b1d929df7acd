// The record codec of the stores: every record a store keeps (queued messages, delivery
// reports, address-translation entries, keyword sessions, message statuses, connector
// states, keyword-store entries) as one byte string and back. Stores written by one build
// are read by the next, so the layout is fixed to the byte: numbers little-endian, except
// the extended field key and the length of short strings, which are big-endian.
//
// Writers append to a buffer and cannot fail. Readers check every length against the end
// of the record; a bad field makes the reader fail (or, where noted, ends the record).
#pragma once
#include <cstdint>
#include <ctime>

#include "runtime/vbuftype.h"

struct QE;
struct qeinfo_t;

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
