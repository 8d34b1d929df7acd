// Paused destinations: addresses that failed too often are paused for a while. Not built
// yet: the feature is off.
#pragma once

struct dynconf3_t;
struct vbuf_t;

// Reads the settings and checks the table; 0 (off or ready) or -1 (asked for but cannot
// work).
int failure_init(dynconf3_t *dc3);
// True while the destination address is paused after repeated failures.
int failure_blocked(const vbuf_t *destaddr);
