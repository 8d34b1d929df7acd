// The URL-handler plug-in lists of connectors: a reading's new handlers merged into the
// list the connector's instances use.
#pragma once

struct connector_t;
struct pbuf_t;

// Merges newlist (descriptors it does not own; NULL for none) into *listp, the connector's
// list, which owns its descriptors. newlist itself is freed. 0, or -1 when a handler in use
// cannot be kept.
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **listp, pbuf_t *newlist);
