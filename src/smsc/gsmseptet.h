// GSM 7-bit septet packing, in hexadecimal text or raw octets, both ways. Characters are
// 7-bit codes, one per byte (bit 7 ignored); each gives its bits 0 to 6 in turn, filling
// the octets from bit 0 upward after `align` zero fill bits; a last partial octet is kept.
// Used for alphanumeric addresses (UCP OADC, the connector core's
// encode_alphanumeric_address) and for packed texts. Keeps no state.
#pragma once

struct vbuf_t;

// At most this many octets are packed; further characters are dropped.
#define GSM_SEPTET_MAXOCTETS 1024

// Packs len codes of text after align fill bits and appends the octets to out as
// upper-case hexadecimal. The number of semi-octets that fill bits and septets occupy,
// ceil((align + 7 * packed) / 4); 0 (nothing appended) for a NULL text or len <= 0.
int gsm_encode(const char *text, vbuf_t *out, int len, int align);
// The same into out (room for GSM_SEPTET_MAXOCTETS octets is enough); the number of
// octets written.
int gsm_encode2(const char *text, unsigned char *out, int len, int align);

// Skips align fill bits and unpacks count septets from hexadecimal text into out (count + 1
// bytes), ending it with a NUL. Reads exactly ceil((align + 7 * count) / 8) octets, that is
// twice as many characters: REQUIRES the caller to have checked they are present. The
// count; 0 (out empty when not NULL) for a count of 0 or less.
int gsm_decode(const char *hex, char *out, int count, int align);
// The same from raw octets.
int gsm_decode2(const unsigned char *in, char *out, int count, int align);
// The number of octets that align fill bits and count septets occupy.
int gsm_septet_octets(int count, int align);

// Reads one octet written as two hexadecimal characters (either case) into *val; the
// position after them. Other characters count as 0: the caller checks the text first.
const char *get_octet_val(const char *hex, int *val);
