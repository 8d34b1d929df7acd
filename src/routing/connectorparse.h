// Connector options with a small language of their own: proxy partner lists, prefix
// replacements, substitution and pattern lists, address-translation pools, mail domains,
// address lists, plug-in lists, URL handlers and protocol driver libraries; and the reset
// of the instances' retry state after a reload.
//
// The list parsers take the values of a list key as the section getter collects them: a
// pbuf_t of vbuf_t, one per occurrence of the key, in order. They log their own errors
// and return NULL; the section reading decides what a failure means for the connector.
#pragma once
#include <cstdint>

#include "daemon/confkeys.h"
#include <string>

#include "routing/connectorsetup.h"

struct conf_section_t;
struct connector_t;
struct list_t;
struct pbuf_t;
struct proxyconfig_t;
struct proxyentry_t;
struct replace_t;
struct sublist_t;
struct pcre2_real_code_8;
typedef struct pcre2_real_code_8 pcre2_code_8;

// Reads every key of the section whose value goes through these parsers into
// ctx->connector: PROXY and PROXYRAW, the REPLACEPREFIX and REGEXP_ lists,
// VALID_DESTADDR_IN, SATPOOL_LOOKUP(_IN), LOCALDOMAINS with LOCALIPS, PLUGIN, URLHANDLER
// and LIBRARY. 0, or -1 when the section is unusable.
// REQUIRES: ctx->connector's flaglock held; its protocol and type are known.
int connector_read_parsed_options(conf_section_t *section, creation_t *ctx);
// The text of a key of the section (a copy), "" with *found false when absent; found may be
// NULL.
std::string connector_key_string(conf_section_t *section, conf_name_t key, bool *found);
// Resets the retry state of all the connector's instances (after a reload), keeping
// their counts of failed connects.
// REQUIRES: the caller holds neither the connector's childlock nor its flaglock.
void connector_resetretry(connector_t *connector);


// Proxy flags of a partner list.
#define PROXYCONFIG_LB 0x2    // load balancing over the partners
#define PROXYCONFIG_ORDER 0x4 // several partners, tried in their order
#define PROXYCONFIG_RAW 0x8   // raw pass-through (PROXYRAW)
#define PROXYCONFIG_MULTI 0x10 // all partners at once

// The partner list of a PROXY value ("a, b/LB"); NULL for an empty or NULL text. The
// caller's to free with proxy_clear.
proxyconfig_t *proxy_parse(const char *text);
// NULL is ignored.
void proxyentry_free(proxyentry_t *entry);

// The prefix replacements (old/new pairs separated by commas, "\" escaping) of every
// value, in order, as a linked list of replace_t; NULL when no entry results. The caller's
// to free (connector_clear_replacements, then list_destroy).
list_t *connector_parsereplacelist(pbuf_t *values);
// Appends the entries of one value to *listp (created when first needed); the number of
// entries added.
int connector_parsereplaceentry(list_t **listp, const char *value);
// An empty replacement (both prefixes empty texts); the caller's to free with
// replace_destroy.
replace_t *replace_create(void);

// Every value as one substitution command, in order; NULL for no values.
sublist_t *connector_parseregexplist(pbuf_t *values);
// One anchored pattern "(v1)|(v2)..." of all values; NULL for no values or when it does
// not compile. The caller's to free (pcre2_code_free).
pcre2_code_8 *connector_compile_regexplist(connector_t *connector, pbuf_t *values);
// The pools of the names, in order, with NULL in the place of an unknown one; NULL for
// no names. The array does not own the pools.
pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names);
// The names of a blank- or comma-separated list as owned strings; NULL when none.
pbuf_t *connector_parsedomains(const char *text);
// The addresses (IPv4 or IPv6, optionally "/" and a prefix length) of a blank- or
// comma-separated list as access entries; an empty array for a text without entries;
// NULL on a parse error or a refused address.
pbuf_t *connector_parseips(const char *text);

// The plug-in usages (pluginusage_t, owned) of every PLUGIN value ("name[:arg],..."),
// with *flags bit 0x1 when one has a before-route call; NULL on any unknown or
// unstarted plug-in.
#define CONNECTOR_PLUGINS_BEFORE_ROUTE 0x1
pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags);
// The working record of one plug-in load.
struct pluginloadarg_t {
    int fail;               // a name could not be used
    int flags;              // CONNECTOR_PLUGINS_BEFORE_ROUTE
    connector_t *connector; // whose PLUGIN is read
    pbuf_t *list;           // the usages so far, owned; NULL until the first
};
// One value into the load; 0, or -1 when a name cannot be used.
int connector_loadpluginlist(pluginloadarg_t *load, const char *value);
// One name, with its argument or NULL; 0 or -1.
int connector_loadplugin(pluginloadarg_t *load, const char *name, const char *arg);

// The URL-handler descriptors of every URLHANDLER line ("prefix:library[:function]"),
// failed ones included (flag HTTP_PLUGINCONFIG_FAILED); NULL for no values. The array
// does not own the descriptors: each is the caller's to free (http_pluginconfig_free).
pbuf_t *connector_parse_urlhandlers(pbuf_t *values);
// One line appended to list; 0, or -1 when the line does not have the form.
int connector_parse_urlhandler(const char *line, pbuf_t *list);

// Opens the connector's driver library (an external program for a ".pl" name) and fills
// its protodriver table: 1 success, 0 failure. A connector without instances opens
// nothing. The library's driver_setup runs here, with the caller's locks held: it must
// not call back into the connector's flag accessors.
int connector_openlibrary(connector_t *connector, const char *library, const char *config);
// Installs the built-in HTTP transport when the driver has neither transport_init nor
// write.
void connector_protodriver_setdefault(connector_t *connector);
