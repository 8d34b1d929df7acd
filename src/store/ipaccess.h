// The global IP access lists (PERMIT_LOCALHOST, IP_DENY, IP_ALLOW). Not built yet.
#pragma once

struct dynconf3_t;

// Reads the access settings and creates the table of known addresses on first use.
void ipaccess_refresh(dynconf3_t *dc3);
