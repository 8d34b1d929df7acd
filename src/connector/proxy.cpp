// STAND-IN: proxy sessions and their entry information.
#include "connector/proxy.h"

#include "runtime/memory.h"

// The record owns nothing: its connector is only named.
void proxyentryinfo_free(proxyentryinfo_t *entryinfo) { kax_free(entryinfo); }
