// The global IP access lists (PERMIT_LOCALHOST, IP_DENY, IP_ALLOW). Not built yet.
#pragma once

struct dynconf3_t;

// Reads the access settings and creates the table of known addresses on first use.
void ipaccess_refresh(dynconf3_t *dc3);

struct pbuf_t;
// The IP access list of a connector from its ACCESS lines (texts); the caller's, freed with
// pbuf_free. NULL when the lines allow everyone.
pbuf_t *access_list_create(pbuf_t *lines);
