// WSP binary values and WAP push PDUs: the writers (and the uintvar reader) of the WSP
// value forms that the MM1 codec and the WAP push code share, and a direct builder of WSP
// push PDUs carrying a Service Indication (SI) or Service Loading (SL) in WBXML.
//
// The WBXML code tables of the WAP push compiler are built by wsp_init and freed by
// wsp_shutdown.
#pragma once
#include <cstdint>

#include "runtime/vbuftype.h"

void wsp_init(void);
void wsp_shutdown(void);

// ---- Value writers; each appends to out ----------------------------------------------

// One byte: value with the high bit set.
void wap_encode_short_integer(vbuf_t *out, int value);
// One byte: the value's low seven bits.
void wap_encode_short_length(vbuf_t *out, int value);
// A length byte, then the value's bytes, most significant first, without leading zeros
// (0 is 0x01 0x00).
void wap_encode_long_integer(vbuf_t *out, uint64_t value);
// Seven bits per byte, most significant group first, the high bit on all but the last.
void wap_encode_uintvar_integer(vbuf_t *out, uint64_t value);
// Up to 30 one byte; above, 0x1F and the value as a uintvar.
void wap_encode_value_length(vbuf_t *out, uint64_t value);
// The bytes (len < 0: up to the NUL) with 0x7F in front when the first byte is 0x80 or
// more, and a closing NUL; an empty text is the NUL alone.
void wap_encode_text_string(vbuf_t *out, const char *text, int len);
// The same with '"' as the prefix.
void wap_encode_quoted_string(vbuf_t *out, const char *text, int len);
void wap_encode_parameter_value_empty(vbuf_t *out);
// An empty or missing text is one NUL, else the quoted-string form.
void wap_encode_parameter_value_text_value(vbuf_t *out, const char *text, int len);
// Below 128 a short integer, else a long integer.
void wap_encode_parameter_value_integer_value(vbuf_t *out, uint64_t value);
// Writes the value's bytes, most significant first, without leading zeros (at least
// one), into buf (8 bytes at least); returns their number.
int wap_encode_multibyte(uint64_t value, unsigned char *buf);

// A date as WBXML opaque data: 0xC3, the length, then its decimal digits in pairs (first
// digit in the high half), other characters passed over, trailing zero bytes dropped.
void wap_encode_opaque_date(vbuf_t *out, const char *date);

// ---- Value reader -----------------------------------------------------------------------

// Longest uintvar read: five bytes carry the 32 bits WSP gives a uintvar.
#define WAP_UINTVAR_MAXBYTES 5

// Reads a uintvar at *pp that must end before end and moves *pp past it. The value, or -1
// (and *pp unchanged) when it is cut by end, is longer than five bytes or exceeds 32 bits.
int64_t wap_decode_varint(const unsigned char **pp, const unsigned char *end);

// ---- SI and SL push ---------------------------------------------------------------------

#define WAP_PUSHTYPE_SI 5
#define WAP_PUSHTYPE_SL 6
#define WSP_CT_APPL_SIC 0x2E
#define WSP_CT_APPL_SLC 0x30

// The content of one SI or SL push. Strings are owned (NULL when unset).
struct wapdata_t {
    int id;           // WSP transaction id; its low byte is written
    int pushtype;     // WBXML public id: 5 SI, 6 SL
    int action;       // action attribute token, -1 for none
    int charset;      // IANA MIBenum of the document (4 ISO-8859-1, 106 UTF-8)
    char *si_desc;    // text of the indication
    char *si_created; // ISO 8601
    char *si_expires; // ISO 8601
    char *si_id;
    vbuf_t href;
};

// A new record (charset 4); the caller frees it with wapdata_free.
wapdata_t *wapdata_create(void);
// The same with charset 106 when charcode is CHARCODE_UTF8.
wapdata_t *wapdata_create2(int charcode);
void wapdata_free(wapdata_t *wap); // NULL is ignored

// Appends a WSP Push PDU header: transaction id, content type (ctname when not NULL, else
// the well-known number ctnum), nparams parameter bytes and nheaders header bytes.
void wsp_buildheader_push(vbuf_t *out, int id, int ctnum, const char *ctname, int nparams,
                          const void *params, int nheaders, const void *headers);
// Appends the WBXML document of the record for the public id (5 SI, 6 SL).
void wap_builddata_push(vbuf_t *out, int wbxmlversion, int publicid, const wapdata_t *wap);
// Header and document for the record's push type.
void wap_composepush(vbuf_t *out, const wapdata_t *wap);
