// STAND-IN: the address, TLS and authentication settings of a connector replace this file.
#include "routing/connectoraddress.h"

int connector_setaddress(conf_section_t *, creation_t *, int *) { return 0; }
int connector_setup_tls(conf_section_t *, creation_t *, int) { return 0; }
int connector_read_auth(conf_section_t *, creation_t *) { return 0; }
int connector_check_auth(conf_section_t *, creation_t *) { return 0; }
int connector_parse_auths(const char *, int defmask) { return defmask; }
int connector_get_auth_value(connector_t *, const char *, const char *, creation_t *, int)
{
    return 0;
}
