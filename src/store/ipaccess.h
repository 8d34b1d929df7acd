// The global IP access lists (PERMIT_LOCALHOST, IP_DENY, IP_ALLOW). Not built yet.
#pragma once

struct dbprofile_t;
struct dynconf3_t;
struct pbuf_t;

// Reads the access settings and creates the table of known addresses on first use.
void ipaccess_refresh(dynconf3_t *dc3);

struct pbuf_t;
// The IP access list of a connector from its ACCESS lines (texts); the caller's, freed with
// pbuf_free. NULL when the lines allow everyone.
pbuf_t *access_list_create(pbuf_t *lines);
// Appends the addresses of host with a prefix width (-1: the full address) to list: 0,
// or -1 when the host does not resolve.
int ipaccess_add(pbuf_t *list, const char *host, int width);
// Frees one entry that ipaccess_add appended (the release function of such lists).
void ipaccess_entry_free(void *entry);

// The global lists for a peer's numeric address text: 1 when IP_DENY refuses it, or when
// IP_ALLOW (or PERMIT_LOCALHOST) lets it in whatever the connector says.
int ipaccess_globally_denied(const char *remoteip);
int ipaccess_globally_allowed(const char *remoteip);
// 1 when a connector's ACCESS list (ipaccess_add entries) lets remoteip in.
int ipaccess_isok(const pbuf_t *list, const char *remoteip);
// Parses each non-empty text (addresses with an optional "/width", separated by blanks or
// commas) into *list, creating it when NULL.
void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list);
// 1 when some user of the profile's user table may connect to the connector from remoteip.
int ipaccess_ok_for_anybody(dbprofile_t *profile, const char *remoteip, const char *connectorname);
