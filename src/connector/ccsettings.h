// The settings of a connector that a reading replaces whole: access lists, prefix
// replacements, substitutions and the character mapping, patterns, throttles, the flood
// filter, plug-ins, proxy partners, the routing files and the REDIRECT and COPY_TO targets.
// A reading builds a new set beside the current one (connector_t.settings) and publishes
// it; threads that do not stop at a refresh point (route workers, sessions still busy
// after the pause) take a hold on the published set, and a replaced set is freed when its
// last holder lets go.
#pragma once

struct acl_t;
struct connector_t;
struct list_t;
struct mapping_t;
struct pbuf_t;
struct proxyconfig_t;
struct refobj_t;
struct routelist_t;
struct sublist_t;
struct throttle_t;
struct pcre2_real_code_8;
typedef struct pcre2_real_code_8 pcre2_code_8;

// Owns what it points at (except the routing files). Never changed once published.
struct connector_settings_t {
    acl_t *aclblack; // connector blacklist, or none
    acl_t *aclwhite; // connector whitelist, or none
    list_t *replacements; // prefix replacements of destination addresses (outgoing)
    list_t *replacements_in; // prefix replacements of destination addresses (incoming)
    list_t *replacements_source; // prefix replacements of source addresses (outgoing)
    list_t *replacements_source_in; // prefix replacements of source addresses (incoming)
    sublist_t *regexp_destaddr; // substitutions on destination addresses (outgoing)
    sublist_t *regexp_destaddr_in; // substitutions on destination addresses (incoming)
    sublist_t *regexp_keyword; // substitutions on keywords
    sublist_t *regexp_message; // substitutions on message texts
    sublist_t *regexp_sourceaddr; // substitutions on source addresses (outgoing)
    sublist_t *regexp_sourceaddr_in; // substitutions on source addresses (incoming)
    mapping_t *mapping; // character mapping table
    pcre2_code_8 *wap_regexp_in; // compiled pattern that detects WAP push requests (incoming)
    pcre2_code_8 *wap_regexp_in_utf8; // the same pattern for UTF-8 text
    // compiled pattern that valid incoming destination addresses must match
    pcre2_code_8 *valid_destaddr_in;
    throttle_t *throttle; // throughput throttle
    pbuf_t *throttle_in; // names (vbuf_t) of the THROTTLE sections for received messages
    pbuf_t *throttle_out; // names (vbuf_t) of the THROTTLE sections for sent messages
    void *flood_filter; // flood filter (flood_t), or none
    pbuf_t *plugins; // plug-ins attached to the connector
    proxyconfig_t *proxies; // proxy partners (PROXY), or none
    char *redirect; // connector that takes every message routed here (REDIRECT)
    char *copy_to; // connector that receives copies (COPY_TO)
    // Connectors whose messages the receipts arriving here may report on, besides this
    // one's own (DLR_CONNECTORS): names (char *), or none.
    pbuf_t *dlr_connectors;
    // The routing files (ROUTING, REDIRECT_ROUTING); borrowed from the routing-file
    // registry, not freed with the set.
    routelist_t *routelist;
    routelist_t *redirect_routelist;
};

// An empty set, the caller's.
connector_settings_t *connector_settings_create(void);
void connector_settings_free(connector_settings_t *settings);
// Gives a new connector an empty published set; connector_settings_destroy releases both
// sets (the published one once its holders let go).
void connector_settings_init(connector_t *connector);
void connector_settings_destroy(connector_t *connector);
// A hold on the connector's published set; *settings receives it (never NULL for a
// connector). The holder reads it freely and lets go with refobj_release. NULL (and
// *settings NULL) for a NULL connector.
refobj_t *connector_settings_get(connector_t *connector, connector_settings_t **settings);
// The proxy flags of the published set (proxyconfig_t.flags), -1 when the connector has
// no proxy partners.
int connector_proxyflags(connector_t *connector);
// Whether the connector called sender is named in arrival's DLR_CONNECTORS, or binds to the
// same SMSC address with the same protocol and system id (USERNAME): receipts that arrive
// on arrival may then be for messages that left through sender.
bool connector_reaches_same_smsc(connector_t *arrival, const char *sender);
// Whether a and b are two outgoing connectors of one protocol that bind to the same SMSC
// address (host and port).
bool connector_same_smsc_address(connector_t *a, connector_t *b);
// The same, with the same system id (USERNAME) as well.
bool connector_same_smsc_login(connector_t *a, connector_t *b);
// Starts a new set for a reading: connector->settings becomes an empty set that only the
// reading thread sees; the published one stays in use until connector_settings_publish.
// REQUIRES: the configuring thread.
void connector_settings_renew(connector_t *connector);
// Publishes connector->settings; the set it replaces is freed by its last holder.
// REQUIRES: the configuring thread.
void connector_settings_publish(connector_t *connector);
