// Byte-sum checksums of line protocols and hex dumps of PDUs in the debug log.
#pragma once
#include "runtime/vbuftype.h"

// The sum of the bytes modulo 256 (len < 0: the text's length).
int calc_checksum(const void *buf, int len);
// Appends the checksum of the bytes from offset on as two upper-case hex digits; the new
// length, or -1 for an offset outside the buffer.
int append_checksum(vbuf_t *vbuf, int offset);
// Logs the bytes in hex at DEBUG when the log level is above INFO.
void xpdudump(const char *text, const void *data, int len);
