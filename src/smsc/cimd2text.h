// CIMD2 user data as text: the GSM 03.38 characters that are not plain ASCII travel as an
// underscore and two characters ("_Oa" for @, "_L-" for £, "_XX" for the escape to the
// extension table, so "_XX(" is {). ISO Latin-1 bytes are the protocol's other form of the
// characters that Latin-1 has. SMSCI writes its text the same way.
// Control bytes never travel in the text: only line feed and carriage return, which CIMD2
// carries as they are.
#pragma once

struct vbuf_t;

// Appends GSM text (one code per byte) in the wire form. 0, or -1 when a byte is no GSM
// code (above 0x7F); out may then hold part of the text.
int cimd2_text_from_gsm(const void *gsm, int len, vbuf_t *out);
// Appends Latin-1 text in the wire form: characters with a GSM code as above, the others
// as their Latin-1 byte, TAB as a blank. 0, or -1 for a control character without a GSM
// code; out may then hold part of the text.
int cimd2_text_from_latin1(const void *text, int len, vbuf_t *out);
// Appends the text of received user data and returns its character code: GSM codes
// (CHARCODE_GSM7) when every character has one, else UTF-8 (CHARCODE_UTF8). A "_" that
// starts no combination is an underscore; a control byte other than line feed and carriage
// return becomes "?".
int cimd2_text_decode(const void *wire, int len, vbuf_t *out);
