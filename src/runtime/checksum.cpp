/*
 * Sums bytes modulo 256, appends that sum to a buffer as hex text, and writes hex dumps to the
 * debug log.
 */
#include "runtime/checksum.h"

#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/vbufappend.h"

static const char hexdigits[] = "0123456789ABCDEF";

int calc_checksum(const void *buf, int len)
{
    if (buf == nullptr)
        return 0;
    const unsigned char *p = (const unsigned char *)buf;
    // A negative length means NUL-terminated text, so counting stops before the first zero byte.
    size_t n = len < 0 ? strlen((const char *)buf) : (size_t)len;
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += p[i];
    return (int)(sum & 0xff);
}

int append_checksum(vbuf_t *vbuf, int offset)
{
    if (vbuf == nullptr)
        return -1;
    int len = vbuf_length(vbuf);
    if (offset < 0 || offset > len)
        return -1;
    // Summed before the append, so the digits don't count themselves; bytes 0xFF and 0x02 add to
    // 0x101 and give 01.
    int sum = calc_checksum(vbuf->ptr + offset, len - offset);
    return vbuf_append_int_hex(vbuf, (uint64_t)sum, 2);
}

void xpdudump(const char *text, const void *data, int len)
{
    // Leaves before the hex string is built, sparing that cost when nothing would be logged.
    if (log_get_level() <= XLOG_INFO || len <= 0 || data == nullptr)
        return;
    const unsigned char *p = (const unsigned char *)data;
    std::string hex;
    hex.reserve((size_t)len * 3);
    for (int i = 0; i < len; i++) {
        hex += hexdigits[p[i] >> 4];
        hex += hexdigits[p[i] & 0xf];
        hex += ' ';
    }
    if (text)
        xlog(XLOG_DEBUG, "%s: %s %s\n", "xpdudump", text, hex.c_str());
    else
        xlog(XLOG_DEBUG, "%s: %s\n", "xpdudump", hex.c_str());
}
