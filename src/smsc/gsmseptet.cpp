// GSM 7-bit septet packing and unpacking.
#include "smsc/gsmseptet.h"

#include "runtime/vbuftype.h"
#include "runtime/vbufappend.h"

// A character that is no hex digit counts as 0, so callers see no error for malformed input.
static int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Two characters must be readable at hex; the returned pointer lets a caller walk on to the next
// octet.
const char *get_octet_val(const char *hex, int *val)
{
    *val = hexdigit(hex[0]) * 16 + hexdigit(hex[1]);
    return hex + 2;
}

int gsm_septet_octets(int count, int align)
{
    if (count <= 0)
        return 0;
    if (align < 0)
        align = 0;
    // Rounds up to whole octets: 160 codes without alignment give 1127 / 8 = 140.
    return (align + 7 * count + 7) / 8;
}

// How many codes fit GSM_SEPTET_MAXOCTETS after align bits.
static int gsm_fit(int len, int align)
{
    int most = (GSM_SEPTET_MAXOCTETS * 8 - align) / 7;
    return len < most ? len : most;
}

int gsm_encode2(const char *text, unsigned char *out, int len, int align)
{
    if (text == nullptr || len <= 0)
        return 0;
    if (align < 0)
        align = 0;
    // Longer text is cut without an error, and the result counts octets, not the codes kept.
    len = gsm_fit(len, align);
    int nbits = align + 7 * len;
    int noctets = (nbits + 7) / 8;
    // The codes are ORed in below, so the octets must start at zero; the align bits stay zero too.
    for (int i = 0; i < noctets; i++)
        out[i] = 0;
    int bit = align;
    for (int i = 0; i < len; i++) {
        unsigned code = (unsigned char)text[i] & 0x7F;
        int byte = bit / 8, shift = bit % 8;
        out[byte] |= (unsigned char)(code << shift);
        // From shift 2 on a code spills over: at shift 2 its top bit lands in the next octet. At 0
        // or 1 it fits, and the next octet may lie past noctets.
        if (shift > 1)
            out[byte + 1] |= (unsigned char)(code >> (8 - shift));
        bit += 7;
    }
    return noctets;
}

int gsm_encode(const char *text, vbuf_t *out, int len, int align)
{
    if (text == nullptr || len <= 0)
        return 0;
    if (align < 0)
        align = 0;
    unsigned char packed[GSM_SEPTET_MAXOCTETS + 1];
    int n = gsm_encode2(text, packed, len, align);
    vbuf_appendhex2(out, packed, n);
    // Fitted again because 7 and 8 codes both pack into 7 octets, so n cannot tell the count.
    int packedlen = gsm_fit(len, align);
    // Counts semi-octets in use: 5 codes are 35 bits, so 9, although 5 octets were appended.
    return (align + 7 * packedlen + 3) / 4;
}

// Unpacks from octets given by an accessor, so both input forms share the bit walk.
template <typename Octet>
static int gsm_unpack(Octet octet, char *out, int count, int align)
{
    if (count <= 0) {
        if (out != nullptr)
            out[0] = 0;
        return 0;
    }
    if (align < 0)
        align = 0;
    int noctets = gsm_septet_octets(count, align);
    int bit = align;
    for (int i = 0; i < count; i++) {
        int byte = bit / 8, shift = bit % 8;
        unsigned v = (unsigned)octet(byte) >> shift;
        if (shift > 1 && byte + 1 < noctets)
            v |= (unsigned)octet(byte + 1) << (8 - shift);
        // The mask drops bits belonging to the following code.
        out[i] = (char)(v & 0x7F);
        bit += 7;
    }
    // out needs room for count + 1 bytes.
    out[count] = 0;
    return count;
}

int gsm_decode2(const unsigned char *in, char *out, int count, int align)
{
    return gsm_unpack([in](int i) { return (int)in[i]; }, out, count, align);
}

int gsm_decode(const char *hex, char *out, int count, int align)
{
    return gsm_unpack(
        [hex](int i) {
            int v = 0;
            get_octet_val(hex + 2 * i, &v);
            return v;
        },
        out, count, align);
}
