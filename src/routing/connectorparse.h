// Connector options with a small language of their own: proxy partner lists, prefix
// replacements, substitution and pattern lists, address-translation pools, mail domains,
// address lists, plug-in lists, URL handlers and protocol driver libraries; and the reset
// of the instances' retry state after a reload.
#pragma once
#include "routing/connectorsetup.h"

struct conf_section_t;
struct connector_t;

// Reads every key of the section whose value goes through these parsers into
// ctx->connector (flaglock held). 0, or -1 when the section is unusable.
int connector_read_parsed_options(conf_section_t *section, creation_t *ctx);
// Resets the retry state of all the connector's instances (after a reload).
void connector_resetretry(connector_t *connector);
