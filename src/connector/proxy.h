// Proxy sessions: the entry information that names the instance a proxied request came
// from. Until proxy sessions exist no such record is made.
#pragma once

struct proxyentryinfo_t;

// NULL is ignored.
void proxyentryinfo_free(proxyentryinfo_t *entryinfo);
