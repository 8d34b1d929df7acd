// Address formatting: every address that crosses a connector is rewritten by the
// connector's address settings (forced and default addresses, prefix removal, required
// prefixes, prefix replacement lists, substitution lists), checked against the access
// lists and the translation pools, and masqueraded. Received addresses take the incoming
// settings (connector_setaddresses), addresses to send the outgoing ones
// (connector_getaddresses). Refusals are the MGP results 9 (invalid source) and 8 (invalid
// destination), which the drivers answer to their peers.
//
// The connector's settings are only replaced while its instances pause for a refresh, so
// they are read without a lock; the logged-in user's forced and valid source addresses are
// read under the instance's userlock.
#pragma once
#include "connector/connector.h"

struct QE;
struct list_t;
struct sublist_t;
struct vbuf_t;

// MGP results of the address checks.
#define MGP_RETCODE_INVALID_DEST 8
#define MGP_RETCODE_INVALID_SOURCE 9

// Stores the received source and destination texts (either may be NULL) on the entry as
// ORIGSOURCEADDR and ORIGDESTADDR, rewrites them with the incoming settings and stores the
// results. *forced_source (when given) is set to 1 when the source was forced by the user
// or the connector. 0, 9, 8 or a pool's result; on 0 the entry holds the addresses.
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source);
// Rewrites a received source in place; 0 or 9. REQUIRES: userlock of cc not held.
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced_source);
// Unmasquerades and rewrites a received destination in place; 0 or 8.
int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype);
// Applies the incoming translation pools and stores SOURCEADDR and DESTADDR (an empty buffer
// deletes the option); 0 or a pool's result.
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
// Leaves the entry's addresses formatted for sending in the buffers (source may be NULL:
// then only the destination); the entry is not changed. 0, 8, 9 or a pool's result.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
// The common rewriting of one address in place: forced or default address, the e-mail cut,
// the remove-prefix and require-prefix options (MGP keys of the connector's default layer,
// -1 for none), the prefix replacements (of replace_t) and the substitution list. Texts are
// borrowed; NULL or empty means none.
void connector_formataddr(connector_t *connector, int msgtype, const char *forced,
                          const char *defaddr, vbuf_t *address, int removeprefix_key,
                          list_t *replacements, int requireprefix_key, const sublist_t *sublist);
// 0 when the access lists let the address pass (isdest 1: as a destination, 0: as a
// source), else -1 after a REJECT line in the connector log.
int connector_check_address(connectorchild_t *cc, const char *address, int isdest);

// Masquerading with the connector's MASQUERADE key, in place; the first prefixlength
// characters stay as they are. Nothing without a key; an error is logged and leaves the
// address as it was.
void qe_masq(connector_t *connector, vbuf_t *address);
void qe_unmasq(connector_t *connector, vbuf_t *address);
// The same on character arrays: *outlen gives the room at out and receives the length
// written (no NUL). 0, or the error of masquerade or demasquerade (-3 for too little room
// for the prefix).
int qe_domasq(connector_t *connector, const char *in, int inlen, char *out, int *outlen);
int qe_dounmasq(connector_t *connector, const char *in, int inlen, char *out, int *outlen);
