// Bounded line reads from a connection handle (io.h). A peer that sends a line without end
// must not make the reader keep, or go on reading, more than the protocol's longest line.
#pragma once
#include "runtime/io.h"

// A line longer than the reader's bound: what came is not a line of the protocol, and the
// connection is to be ended (the rest of the stream cannot be read as lines any more).
#define ZOV_READ_TOOLONG (-3)

// The bound of vbuf_readline: far above any line a text protocol of ours reads with it.
#define VBUF_READLINE_MAX (64 * 1024)

// One line into vbuf (emptied first), as vbuf_readline reads it (CR dropped; LF, NUL or a
// read without data ends it): its length; ZOV_READ_TOOLONG as soon as more than maxlen
// bytes of it came (vbuf holds the first maxlen, the rest stays unread); or the read's
// negative result (what was read stays in vbuf). NULL vbuf gives 0. Only the handle's
// reader may call it.
int vbuf_readline_max(vbuf_t *vbuf, ZOVSocket *fb, int maxlen, const deadline_t *deadline);
