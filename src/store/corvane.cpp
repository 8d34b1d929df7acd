// STAND-IN: per-node credit replication; until it exists there is no cluster link to report.
#include "store/corvane.h"

int mgp_gencorvaneinfo(mgp_oh_t *)
{
    return 6;
}
