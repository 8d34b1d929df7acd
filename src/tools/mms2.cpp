// The programs' own MMS records: no MMS is built from a message entry.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "web/mms.h"

void mms_createfromqe(QE *) {}
