// Character sets, data coding, validity period and TON/NPI of one message: converts text
// between the code it arrived in and the encodings a protocol allows (with the connector's
// character mapping, substitutions, quoted replies and forced text or code), computes the
// GSM data coding scheme to send and reads a received one, settles the validity period in
// both directions, chooses TON and NPI of addresses, and offers the small lookups the
// drivers share: priority, protocol id, keyword and the GSM form of alphanumeric addresses.
// The names of states, protocols and connector types are in connector/connector.h.
//
// The connector's settings are only replaced while its instances pause for a refresh, so
// they are read without a lock; the logged-in user's validity-period bounds are read under
// the instance's userlock and the user's lock.
#pragma once
#include "connector/connector.h"

struct QE;
struct vbuf_t;

// The validity period of a message that has none.
#define CONNECTOR_VP_NOT_SET INT32_MIN

// Converts len bytes of text in src_charcode for one direction (MAPPINGTYPE_IN or
// MAPPINGTYPE_OUT) into out, which is emptied first, under the allowed output encodings
// (MGP_ENCODING_* bits); dest_charcode is the code wanted. The character code of out.
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed_encodings, int mappingtype, const char *text, int len,
                             vbuf_t *out);
// Converts received text with the connector's incoming rules into MESSAGE and CHARCODE of
// the entry; the length of MESSAGE.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *text, int len);
// MESSAGE of the entry, read in src_charcode, in the connector's output form in out; the
// code used, also stored in *dest_charcode when given.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode,
                                int *dest_charcode, vbuf_t *out);
// True when text in src_charcode may pass unchanged under the allowed encodings.
int recode_keep_it(int src_charcode, int allowed_encodings, int mappingtype);
// The code to convert text in charcode to, given the default code of the direction.
int charcode_other(int charcode, int default_charcode);
// CHARCODE of the entry, else the general DEFAULT_CHARCODE_TEXT.
int connector_getcharcode(connector_t *connector, QE *qe);

// The DCS to send for text in charcode, with the connector flags of the view; -1 without
// an entry.
int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode);
// Sets MSGCLASS, CHARCODE, ORIGINAL_DCS and ORIGINAL_CHARCODE from a received DCS (and DCS
// for the message-waiting groups); the character code it implies, 0 for none.
int qe_parsedcs(QE *qe, int dcs);

// Settles VP of a received entry from its own value (CONNECTOR_VP_NOT_SET for none), the
// connector's forced and default values and the logged-in user's bounds.
// REQUIRES: userlock of cc not held.
void connector_checkvp(connectorchild_t *cc, QE *qe, int vp);
// The value for a message whose own value is msgvp goes to *vp (CONNECTOR_VP_NOT_SET when
// there is none); the name of the rule that decided it, NULL when none did.
// REQUIRES: userlock of cc not held.
const char *cc_get_inbound_vp(connectorchild_t *cc, int msgvp, int *vp);
// VP of the entry lowered to MAX_VP; CONNECTOR_VP_NOT_SET when the entry has none.
int connector_get_vp(connector_t *connector, QE *qe);

// TON or NPI for an address: isdest 0 source, 1 destination; outgoing 0 received, 1 sent.
// -1 when none applies.
int connector_getaddrton(connector_t *connector, QE *qe, int isdest, int outgoing,
                         const char *address);
int connector_getaddrnpi(connector_t *connector, QE *qe, int isdest, int outgoing,
                         const char *address);
// Stores the forced value, else value, else the default; -1 stores nothing.
void connector_setaddrton(connector_t *connector, QE *qe, int isdest, int outgoing, int value);
void connector_setaddrnpi(connector_t *connector, QE *qe, int isdest, int outgoing, int value);
// What an address looks like: 5 alphanumeric, 6 short code, 0 other.
int connector_automatictype(const char *address, int len);

// The connector's forced PRIORITY, else XPRIORITY, else high when PRIORITY is 1, else low.
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high);
// PROTOCOLID from the forced layer, the entry or the default layer.
int connector_getprotocolid(connector_t *connector, QE *qe, int defval);
// The same as text (borrowed from the connector or the entry), NULL for none.
const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len);
// KEYWORD of the entry after REGEXP_KEYWORD and the outgoing mapping: a new string the
// caller frees with kax_free, or NULL when the entry has none.
char *connector_getkeyword(connector_t *connector, QE *qe, int *len);

// Appends the address (GSM codes, one per byte) packed as GSM 7-bit: the number of
// semi-octets used as two upper-case hexadecimal digits, then the packed octets in
// hexadecimal. The length of out.
int encode_alphanumeric_address(const char *address, vbuf_t *out);
