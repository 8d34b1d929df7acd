// Merging message parts for sending: the merge state kept per reference. Not built yet.
#pragma once

struct qe_mergeinfo_t;

// Frees the slot array and the measurement of a merge entry, not the parts.
void qe_mergeinfo_free(qe_mergeinfo_t *info);
