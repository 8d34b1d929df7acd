// SMS transfer-layer PDUs (GSM 03.40) in the hexadecimal text that modems speak in PDU
// mode (GSM 07.05): an SMS-SUBMIT is encoded for one message part, an SMS-DELIVER or
// SMS-SUBMIT is decoded into a new message. The 7-bit packing is gsmseptet.h's. Keeps no
// state.
//
// TPDUs come from modems and plug-ins: every length read is checked against the text
// there is, and a TPDU that does not add up is refused whole, never read in part.
#pragma once

struct QE;
struct connectorchild_t;
struct connectorthread_t;
struct udh_t;
struct vbuf_t;

// Octets of user data one TPDU carries.
#define GSM_TPDU_MAXUD 140

// Appends the type-of-address octet, 0x80 | ton << 4 | npi, as two hexadecimal digits; a
// negative ton or npi counts as 0.
void gsm_encode_tonnpi(vbuf_t *out, int ton, int npi);
// Appends an address field: the number of digits, the type-of-address octet and the digits
// as swapped semi-octets (an odd count padded with F); a leading '+' is left out.
void gsm_encode_address(vbuf_t *out, const char *address, int ton, int npi);
// Appends TP-UDL and TP-UD: for charcode 2 (8-bit) and 4 (UCS-2) the header and text
// octets, otherwise the header octets and the text (GSM codes, one per byte) packed after
// the fill bits that align it to a septet. The user data in octets, or -1 with nothing
// appended when it exceeds one TPDU (GSM_TPDU_MAXUD).
int gsm_encode_message(vbuf_t *out, int charcode, const char *text, int len,
                       const unsigned char *udh, int udhlen);
// Appends an SMS-SUBMIT to dest of one part (text in charcode, header udh or NULL) of qe
// with the connector's destination TON and NPI and DCS. The hexadecimal characters
// appended, or -1 (nothing appended) for a header that cannot be written or user data
// beyond one TPDU.
int gsm_encodepdu(connectorthread_t *ct, vbuf_t *out, QE *qe, const char *dest, int charcode,
                  const char *text, int len, const udh_t *udh);
// gsm_encodepdu for the whole of qe on the instance cc: its DESTADDR, MESSAGE, character
// code and header. The characters appended, or -1 when the message does not fit one TPDU.
int gsm_encode_qe(vbuf_t *out, connectorchild_t *cc, QE *qe);

// Decodes len hexadecimal characters of a TPDU (with a service-centre address in front
// unless the connector has GSMNOSCA_IN) into a new message on cc: the caller's, or NULL
// (logged) when the text is odd, runs short of an item or carries a header that does not
// parse or fit its user data.
QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len);
