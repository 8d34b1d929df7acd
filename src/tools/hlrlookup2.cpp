// The programs' own number lookups: nobody waits for a reply.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "web/hlrlookup.h"

void hlrlookup_reply(connectorchild_t *, QE *) {}
