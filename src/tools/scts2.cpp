// The programs' own SMSC timestamps: the time asked for is the time given.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/scts.h"

time_t scts_db_for(const vbuf_t *destaddr, time_t now)
{
    return now;
}

int scts_db_init(void)
{
    return 0;
}

void scts_db_shutdown(void) {}

void scts_db_trim(void) {}
