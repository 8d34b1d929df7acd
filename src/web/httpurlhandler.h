// The HTTP server's side of the URL-handler plug-ins.
#pragma once

// Gives the URL-handler plug-ins their access to requests, logins and the job intake
// (http_plugin_host). Called once at start-up, before any connector serves.
void http_urlhandler_host_init(void);
