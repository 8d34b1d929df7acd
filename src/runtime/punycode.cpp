#include "runtime/punycode.h"

#include <cstdlib>
#include <cstring>
#include <idn2.h>
#include <string>
#include <strings.h>

#include "runtime/vbuftype.h"

static const punycode_uint base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
static const punycode_uint initial_bias = 72, initial_n = 0x80, delimiter = 0x2D;
static const punycode_uint maxint = 0xFFFFFFFFu;

static bool basic(punycode_uint cp) { return cp < 0x80; }

static bool delim(punycode_uint cp) { return cp == delimiter; }

// Value of a digit character, or base for none.
static punycode_uint decode_digit(punycode_uint cp)
{
    if (cp >= '0' && cp <= '9')
        return cp - '0' + 26;
    if (cp >= 'A' && cp <= 'Z')
        return cp - 'A';
    if (cp >= 'a' && cp <= 'z')
        return cp - 'a';
    return base;
}

// 0-25 as a-z (A-Z when upper), 26-35 as 0-9.
static char encode_digit(punycode_uint d, bool upper)
{
    if (d < 26)
        return (char)((upper ? 'A' : 'a') + d);
    return (char)('0' + (d - 26));
}

static bool flagged(punycode_uint bcp) { return bcp >= 'A' && bcp <= 'Z'; }

// A basic letter in the case asked for; other basic code points unchanged.
static char encode_basic(punycode_uint bcp, bool upper)
{
    if (bcp >= 'a' && bcp <= 'z' && upper)
        return (char)(bcp - 'a' + 'A');
    if (bcp >= 'A' && bcp <= 'Z' && !upper)
        return (char)(bcp - 'A' + 'a');
    return (char)bcp;
}

static punycode_uint threshold(punycode_uint k, punycode_uint bias)
{
    if (k <= bias)
        return tmin;
    if (k >= bias + tmax)
        return tmax;
    return k - bias;
}

static punycode_uint adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime)
{
    delta = firsttime ? delta / damp : delta >> 1;
    delta += delta / numpoints;
    punycode_uint k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                const unsigned char case_flags[], punycode_uint *output_length,
                                char output[])
{
    if (output_length == nullptr || (input_length > 0 && input == nullptr) ||
        (*output_length > 0 && output == nullptr))
        return punycode_bad_input;
    punycode_uint max_out = *output_length, out = 0;
    for (punycode_uint j = 0; j < input_length; j++) {
        if (!basic(input[j]))
            continue;
        if (out >= max_out)
            return punycode_big_output;
        output[out++] = case_flags ? encode_basic(input[j], case_flags[j] != 0) : (char)input[j];
    }
    punycode_uint h = out, b = out;
    if (b > 0) {
        if (out >= max_out)
            return punycode_big_output;
        output[out++] = (char)delimiter;
    }
    punycode_uint n = initial_n, delta = 0, bias = initial_bias;
    while (h < input_length) {
        // The smallest code point not yet handled.
        punycode_uint m = maxint;
        for (punycode_uint j = 0; j < input_length; j++)
            if (input[j] >= n && input[j] < m)
                m = input[j];
        if (m - n > (maxint - delta) / (h + 1))
            return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (punycode_uint j = 0; j < input_length; j++) {
            if (input[j] < n && ++delta == 0)
                return punycode_overflow;
            if (input[j] != n)
                continue;
            // delta as a variable-length integer.
            punycode_uint q = delta;
            for (punycode_uint k = base;; k += base) {
                if (out >= max_out)
                    return punycode_big_output;
                punycode_uint t = threshold(k, bias);
                if (q < t)
                    break;
                output[out++] = encode_digit(t + (q - t) % (base - t), false);
                q = (q - t) / (base - t);
            }
            output[out++] = encode_digit(q, case_flags != nullptr && case_flags[j] != 0);
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            h++;
        }
        delta++;
        n++;
    }
    *output_length = out;
    return punycode_success;
}

punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                punycode_uint *output_length, punycode_uint output[],
                                unsigned char case_flags[])
{
    if (output_length == nullptr || (input_length > 0 && input == nullptr) ||
        (*output_length > 0 && output == nullptr))
        return punycode_bad_input;
    const unsigned char *in_bytes = (const unsigned char *)input;
    punycode_uint max_out = *output_length, out = 0;
    // The basic code points are those before the last delimiter.
    punycode_uint b = 0;
    for (punycode_uint j = 0; j < input_length; j++)
        if (delim(in_bytes[j]))
            b = j;
    if (b > max_out)
        return punycode_big_output;
    for (punycode_uint j = 0; j < b; j++) {
        if (!basic(in_bytes[j]))
            return punycode_bad_input;
        if (case_flags)
            case_flags[out] = flagged(in_bytes[j]);
        output[out++] = in_bytes[j];
    }
    punycode_uint n = initial_n, i = 0, bias = initial_bias;
    for (punycode_uint in = b > 0 ? b + 1 : 0; in < input_length; out++) {
        // One variable-length integer into i.
        punycode_uint oldi = i, w = 1;
        for (punycode_uint k = base;; k += base) {
            if (in >= input_length)
                return punycode_bad_input;
            punycode_uint digit = decode_digit(in_bytes[in++]);
            if (digit >= base)
                return punycode_bad_input;
            if (digit > (maxint - i) / w)
                return punycode_overflow;
            i += digit * w;
            punycode_uint t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > maxint / (base - t))
                return punycode_overflow;
            w *= base - t;
        }
        bias = adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > maxint - n)
            return punycode_overflow;
        n += i / (out + 1);
        i %= out + 1;
        // Only Unicode scalar values: a surrogate or a value beyond U+10FFFF has no UTF-8
        // form, and the caller writes the result as UTF-8.
        if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF)
            return punycode_bad_input;
        if (out >= max_out)
            return punycode_big_output;
        if (case_flags) {
            memmove(case_flags + i + 1, case_flags + i, out - i);
            case_flags[i] = flagged(in_bytes[in - 1]);
        }
        memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}

// Through libidn2: IDNA2008 with the UTS #46 mapping, non-transitional (as browsers and
// mail programs do), so that "Ü" and "ü" give the same A-label and a label IDNA2008
// forbids is refused rather than encoded.
static int punycode_idn2(bool toascii, const char *domain, int len, vbuf_t *out,
                         const char **error)
{
    static const char *const empty = "empty domain name";
    if (domain == nullptr || len <= 0) {
        if (error != nullptr)
            *error = empty;
        return -1;
    }
    std::string name(domain, (size_t)len);
    if (name.find('\0') != std::string::npos) {
        if (error != nullptr)
            *error = "NUL byte in domain name";
        return -1;
    }
    // The ASCII form checks every label, A-labels too (they must decode to a valid label
    // that encodes back to them, RFC 5891 5.4); decoding alone checks only the Punycode.
    char *result = nullptr;
    int rc = idn2_to_ascii_8z(name.c_str(), &result,
                              IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_ALABEL_ROUNDTRIP);
    // Characters that UTS #46 ignores (variation selectors and the like) map to nothing: a
    // name of them alone (dots aside) is no domain.
    if (rc == IDN2_OK && (result == nullptr || strspn(result, ".") == strlen(result))) {
        idn2_free(result);
        if (error != nullptr)
            *error = empty;
        return -1;
    }
    if (rc == IDN2_OK && !toascii) {
        std::string ascii = result;
        idn2_free(result);
        result = nullptr;
        rc = idn2_to_unicode_8z8z(name.c_str(), &result, IDN2_NONTRANSITIONAL);
        // What is handed back in UTF-8 must give the same ASCII form again, or a name this
        // side accepted could not be written by the other (an A-label that decodes to a
        // U-label that UTS #46 maps to another one).
        char *again = nullptr;
        if (rc == IDN2_OK &&
            (idn2_to_ascii_8z(result, &again, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK ||
             strcasecmp(again, ascii.c_str()) != 0))
            rc = IDN2_ALABEL_ROUNDTRIP_FAILED;
        idn2_free(again);
    }
    if (rc != IDN2_OK) {
        idn2_free(result);
        if (error != nullptr)
            *error = idn2_strerror(rc);
        return -1;
    }
    vbuf_append(out, result);
    idn2_free(result);
    return 0;
}

int punycode_domain_toascii(const char *domain, int len, vbuf_t *out, const char **error)
{
    return punycode_idn2(true, domain, len, out, error);
}

int punycode_domain_toutf8(const char *domain, int len, vbuf_t *out, const char **error)
{
    return punycode_idn2(false, domain, len, out, error);
}
