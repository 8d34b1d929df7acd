// Paused destinations: after FAIL_DESTADDR_MAX failed final reports in a row for an
// address, messages to it are held back for a pause that doubles with every further
// failure, up to FAIL_DESTADDR_MAX_PAUSE; one delivered report ends it. The state lives in
// the table "failed_addresses" of the global database profile, so that every gateway node
// on that database shares the pauses.
//
// Any thread may record or ask; each call takes its own handle from the profile's pool.
// The settings are written by failure_init only (start and refresh).
#pragma once

struct dynconf3_t;
struct vbuf_t;

// Reads the settings and checks the table; 0 (off or ready) or -1 (asked for but cannot
// work: no DBPROFILE, or the table is missing or lacks a column; the feature is then off).
int failure_init(dynconf3_t *dc3);
// Records one final outcome for a destination (is_ok: delivered). Nothing when the
// feature is off or there is no address. The address is stored trimmed of blanks.
void failure_update(const char *destaddr, int is_ok);
// True while the destination address (looked up trimmed, as failure_update stores it) is
// paused. False when the feature is off or the database cannot be asked.
int failure_blocked(const vbuf_t *destaddr);
