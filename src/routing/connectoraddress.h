// How a connector reaches its peer or is reached (ADDRESS, SUBADDRESS), its TLS context
// (TLS, SSL, SSL_KEYFILE, SSL_PASSWORD, SSL_CAFILE, SSL_MIN_PROTO and TLS implied by the
// protocol or the port) and how it authenticates (XAUTH, XAUTHUSERNAME, XAUTHPASSWORD with
// USERNAME, PASSWORD, USERS and USERDB). Run by the section reading of connectorsetup.h on
// ctx->connector, with its flaglock held.
#pragma once
#include "routing/connectorsetup.h"

struct conf_section_t;
struct connector_t;

// Bits of the authentication mask (xauth): the SMTP mechanisms and the HTTP schemes.
// BEARER carries the BASIC bit as well: a bearer-capable peer also takes basic
// credentials. 0 means no authentication.
#define XAUTH_PLAIN 0x1
#define XAUTH_LOGIN 0x2
#define XAUTH_CRAM_MD5 0x4
#define XAUTH_XOAUTH2 0x8
#define XAUTH_OAUTHBEARER 0x10
#define XAUTH_BASIC 0x100
#define XAUTH_BEARER 0x101
// What an XAUTH value gives when empty: every mechanism of the protocol.
#define XAUTH_ALL_SMTP 255
#define XAUTH_ALL_HTTP 511

// ADDRESS and SUBADDRESS; raises *tls_request for an https address or an SMTP port that
// implies TLS. 0, or -1 when the section is unusable.
int connector_setaddress(conf_section_t *section, creation_t *ctx, int *tls_request);
// The TLS keys, run right after the address for every connector; creates the TLS context
// when tls_request is raised or a key file is given. 0, or -1 when the section is unusable.
int connector_setup_tls(conf_section_t *section, creation_t *ctx, int tls_request);
// XAUTHUSERNAME, XAUTHPASSWORD and XAUTH into authusername, authpassword and xauth; run
// after USERNAME and PASSWORD are in the connector's default options. 0, or -1 when the
// section is unusable (a colon in XAUTHUSERNAME). A refused XAUTH sets ctx->rc.
int connector_read_auth(conf_section_t *section, creation_t *ctx);
// The consistency of users and authentication at the end of the section; may disable the
// connector (instances 0). 0, or -1 when the section fails (check run mode).
int connector_check_auth(conf_section_t *section, creation_t *ctx);
// The authentication mask of an XAUTH value (blank-separated words; the SMTP mechanisms
// in exact case, BASIC and BEARER in any case; unknown words add nothing); defmask for an
// empty or NULL one.
int connector_parse_auths(const char *text, int defmask);
// The mask of the connector from XAUTH (xauth_present) and the USERNAME/PASSWORD options.
// REQUIRES: ctx->vbuf holds the XAUTH value when xauth_present (as the section getter
// leaves it). A refused value sets ctx->rc to -1.
int connector_get_auth_value(connector_t *connector, const char *username, const char *password,
                             creation_t *ctx, int xauth_present);
