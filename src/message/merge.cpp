// STAND-IN: the reassembly worker for concatenated messages.
#include "message/merge.h"

void merge_in_init(void) {}

void merge_in_shutdown(void) {}

void merge_in_cleanup(void) {}

void merge_in_info_free(merge_in_info_t *) {}

int merge_in_add(connectorthread_t *, QE *, char *)
{
    // STAND-IN: parts of concatenated messages are kept for reassembly on MERGE_IN connectors.
    return 0;
}
