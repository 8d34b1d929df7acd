// UCP session checks that need no record: which operations an instance may take before
// and after login, and the password of an operation 60 decoded from hexadecimal.
#pragma once

struct connectorthread_t;
struct vbuf_t;

// The EC that refuses an operation arriving on ct before its handler runs (3 or 4), or 0
// when it may be handled. On an incoming connector the answers only an SMSC sends (57,
// 58) are refused with 3. Message operations (01, 03, 30, 51, 52, 55, 56, 57) need a logged-in
// instance of a connector whose MODE is not 1. On an incoming connector 53 and 54 need a
// login too, so that an unknown client can neither inject reports nor change queued
// messages, and 53 is taken there only with ALLOW_INJECT_DLR. 31 and 60 always pass; an
// SMSC's 53 and 54 on an outgoing connector always pass.
int ucp_accept_incoming(const connectorthread_t *ct, int operation);

// Decodes the PWD text (hexadecimal, either case) into out (emptied first). 0, or -1 for a
// text that is not whole hexadecimal pairs, which refuses the login. len is the text's
// length in bytes.
int ucp_pwd_decode(const char *hex, int len, vbuf_t *out);
