// Masquerading: a digit string (a phone number) becomes another digit string that only
// the holder of the key can turn back. The key (at most five bytes) gives a rotation
// count (low five bits of its first byte) and a 32-bit word (its other bytes, the second
// lowest). The text is cut into chunks of nine; each becomes ten digits (its value
// rotated left and XORed with the word), the last one preceded by its length (1-9).
#pragma once

// *outlen gives the room at out on entry and receives the number of characters written
// (no NUL is added). masquerade: 0, -1 key longer than five bytes, -2 a chunk that does
// not begin with a digit, -3 out too small. demasquerade: 0, -1 key longer than five
// bytes, -2 input that is no masqueraded text of this key or out too small.
int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
