// Connectors made from the CONNECTOR sections of a configuration, and the registry that
// holds them (connectors, connector_tree). A connector is created by the first reading
// that has its section and is never freed by a later one: a refresh refills it in place,
// so that its queue, instances and counters survive, and a section that has gone leaves
// the connector registered but removed (CONNECTOR_FLAG2_REMOVED, no instances) until the
// section comes back.
#pragma once
#include <cstdint>
#include <ctime>

#include "daemon/confkeys.h"

struct conf_section_t;
struct connector_t;
struct dynconf3_t;
struct vbuf_t;

// The name of the connector that ROUTEDLR names (heap text), or NULL.
extern char *routedlr_name;
// The global CONNECTORLOGDB: connector events also go to the database.
extern int connectorlogdb;

// The context of one reading, shared by its sections.
struct creation_t {
    int disable_messagebody; // global DISABLE_MESSAGEBODY
    int disable_messageoption; // global DISABLE_MESSAGEOPTION
    int pdulog; // global PDULOG, 0/1
    int pdulogdb; // global PDULOGDB, 0/1
    int update; // 1 on refresh and reload, 0 at start-up
    int test; // 1 in the configuration check run mode
    int rc; // 0, or -1 once any section has failed; never reset within a reading
    time_t now; // taken once at the start; each connector's refreshat
    // Global values that are the defaults of the sections' own keys.
    vbuf_t *smpptz;
    vbuf_t *logdb_events;
    vbuf_t *ucp_merr_to_mers_map;
    vbuf_t *smpp_esme_to_ucp_map; // SMPP_ESME_TO_UCP_MAP: the UCP message-error rows
    vbuf_t *ssl_keyfile;
    vbuf_t *ssl_password;
    vbuf_t *perl_server; // PERL_SERVER: the walk over the sections may not read it itself
    dynconf3_t *dc3; // the configuration being read
    connector_t *connector; // the connector being built
    vbuf_t *vbuf; // scratch for string values
};

// Reads the users files and routing files that the configuration names, before any of it is
// applied: -1 (each file's path, row and reason logged at ERROR) when a users file does not
// read whole, or a routing file cannot be read or routes to none of the configuration's
// connectors and groups; the configuration is then refused. Else 0.
int connector_check_files(dynconf3_t *dc3);
// Creates or updates every connector from the configuration. 1 only when a section failed
// and test is set; otherwise 0 (a connector that failed is logged and left out, or left as
// far as its update got).
// REQUIRES: the main thread; instance threads run or wait at their refresh points.
int connector_createall(dynconf3_t *dc3, int update, int test);
// 1 when the key is present and allowed on the connector being read (direction dir: 0,
// CONNECTOR_TYPE_IN or CONNECTOR_TYPE_OUT; protocols: a protocol mask, 0 for all). A key
// that is present but not allowed is logged, ignored, and fails the check run.
int connector_key_allowed(conf_section_t *section, creation_t *ctx, conf_name_t key, int dir,
                          uint32_t protocols);
// Reads one CONNECTOR section into the connector of that name, creating and registering
// it when new. 0, or -1 when the section failed (ctx->rc is then -1 too).
int connector_createone(const char *name, conf_section_t *section, creation_t *ctx);
// Marks the connector removed (instances 0, removed bit) at the start of a refresh; the
// reading clears the bit again for every connector the configuration still has.
void connector_reset_instances(connector_t *connector);
// The character code a text names (charcode_parse); a negative result is logged at WARNING
// with the key (and the connector when given) and returned as it is.
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);
// Reroutes the queue of every connector that has gone from the configuration.
void connector_reroute_if_needed(void);
// Starts the missing instance threads and route workers of every configured connector.
void connector_start_threads(void);
