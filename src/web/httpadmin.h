// The admin pages of HTTP server connectors, under "/admin/": version and configuration
// time (info), a configuration reload (info/reload), the configuration listing (config),
// the connectors with their instances (connectors), the queue of one connector (queue),
// operations on one connector (connector: hold, unhold, release, forceclose, bounce, clear,
// moveall) and the address-translation pools (satpools). Each action checks one permission
// bit of the logged-in user, and is taken only from a POST of the gateway's own site.
//
// Every value of a page is escaped for the document it stands in (JSON strings), and
// every reply carries a Content-Type: the JSON pages are application/json whatever the
// extension, the configuration and the replies without body text/plain.
#pragma once

#include <ctime>

#include "daemon/dynconf3.h"
#include "web/httprequest.h"

struct connectorchild_t;

// Permission bits of the admin pages.
#define ADMIN_PERM_RELOAD 0x80
#define ADMIN_PERM_HOLD 0x100
#define ADMIN_PERM_CLOSE 0x1000
#define ADMIN_PERM_MOVE 0x2000
#define ADMIN_PERM_CONFIG 0x8000
#define ADMIN_PERM_CLEAR 0x20000
#define ADMIN_PERM_ENVIRONMENT 0x40000
// A mask with all of these is an administrator's: only he sees connectors, info and satpools.
#define ADMIN_PERMS_ADMINISTRATOR 0xbffff

// The request header every action (info/reload and the connector operations) needs, with
// any value, besides the POST method.
#define ADMIN_ACTION_HEADER "X-Requested-With"

// What the daemon lends the pages, registered at start-up: the configuration reload
// (zovd_refresh), the walks over the current configuration and its activation time. Unset:
// a reload answers status 6, the configuration is empty and info has no activation time.
struct http_admin_daemon_t {
    int (*refresh)(int closeall, connectorchild_t *initiator);
    void (*foreach_section_type)(dynconf3_func_foreach_section_t func, void *arg);
    void (*section_foreach_value)(conf_section_t *section, dynconf3_func_foreach_value_t func,
                                  void *arg);
    time_t (*activated_at)(void);
};
extern http_admin_daemon_t http_admin_daemon;

// Refuses a request whose Origin or Referer names another host than its Host (403), an
// action by another method than POST (405, with Allow) or without ADMIN_ACTION_HEADER
// (403); then authorises the request and answers the page named by tail (the path from
// the "/" after "admin" on), in the wanted reply kind (HTTP_CONTENTTYPE_NONE when the path
// had no json or xml extension). connectors, info and satpools answer administrators only
// (403).
void http_exec_admin(http_request_t *req, const char *tail, http_contenttype_t wanted);

// The pages. tail: the rest of the path after the page's name.
void http_exec_admin_info(http_request_t *req, const char *tail);
void http_exec_admin_config(http_request_t *req, http_contenttype_t wanted);
void http_exec_admin_connectors(http_request_t *req);
void http_exec_admin_queue(http_request_t *req, const char *tail);
// The status to set: 200 done (or an unknown operation), 401, 404.
int http_exec_admin_connector(http_request_t *req, const char *tail);
void http_exec_admin_satpools(http_request_t *req);
