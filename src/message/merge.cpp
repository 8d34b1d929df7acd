// Reassembly worker (not built yet).
#include "message/merge.h"

void merge_in_init(void) {}

void merge_in_shutdown(void) {}

void merge_in_cleanup(void) {}
