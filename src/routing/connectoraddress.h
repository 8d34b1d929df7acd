// How a connector reaches its peer or is reached (ADDRESS, SUBADDRESS), its TLS context
// (TLS, SSL, SSL_KEYFILE, SSL_PASSWORD, SSL_CAFILE, SSL_MIN_PROTO and TLS implied by the
// protocol or the port) and how it authenticates (XAUTH, XAUTHUSERNAME, XAUTHPASSWORD with
// USERNAME, PASSWORD, USERS and USERDB). Run by the section reading of connectorsetup.h on
// ctx->connector, with its flaglock held.
#pragma once
#include "routing/connectorsetup.h"

struct conf_section_t;
struct connector_t;

// ADDRESS and SUBADDRESS; raises *tls_request for an https address or an SMTP port that
// implies TLS. 0, or -1 when the section is unusable.
int connector_setaddress(conf_section_t *section, creation_t *ctx, int *tls_request);
// The TLS keys, run right after the address for every connector; creates the TLS context
// when tls_request is raised or a key file is given. 0, or -1 when the section is unusable.
int connector_setup_tls(conf_section_t *section, creation_t *ctx, int tls_request);
// XAUTHUSERNAME, XAUTHPASSWORD and XAUTH into authusername, authpassword and xauth.
// 0, or -1 when the section is unusable.
int connector_read_auth(conf_section_t *section, creation_t *ctx);
// The consistency of users and authentication at the end of the section; may disable the
// connector (instances 0). 0, or -1 when the section fails (check run mode).
int connector_check_auth(conf_section_t *section, creation_t *ctx);
// The authentication mask of an XAUTH value; defmask for an empty one.
int connector_parse_auths(const char *text, int defmask);
// The mask of the connector from XAUTH (xauth_present) and the USERNAME/PASSWORD options.
int connector_get_auth_value(connector_t *connector, const char *username, const char *password,
                             creation_t *ctx, int xauth_present);
