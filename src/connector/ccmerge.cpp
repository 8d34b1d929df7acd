// STAND-IN: merging message parts for sending.
#include "connector/ccmerge.h"

void qe_mergeinfo_free(qe_mergeinfo_t *) {}
