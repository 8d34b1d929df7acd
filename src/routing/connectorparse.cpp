// STAND-IN: the parsers of composite connector options replace this file.
#include "routing/connectorparse.h"

int connector_read_parsed_options(conf_section_t *, creation_t *) { return 0; }
void connector_resetretry(connector_t *) {}
