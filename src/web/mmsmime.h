// MMS bodies from MIME parts: what a mail or an MM7/PAP content entity carries, stored on
// the entry in its MM1 form.
#pragma once
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct QE;
struct mimepart_t;

// Adds the Content-Type HEADER option and replaces MESSAGE with the MM1 multipart body of
// the parts (the first alternative of a multipart/alternative; empty leaves left out).
// Unnamed parts get a name, and parts without a useful type one from their name; a part
// named *.smil becomes the presentation part.
void mms_encodebody(pbuf_t *parts, QE *qe);
// Appends one part, or the leaves below a container, to body (without the count).
void appendmmspart(mimepart_t *part, vbuf_t *body);
