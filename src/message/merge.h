// Reassembly of concatenated messages: the merge store and its worker thread. Not built
// yet: no worker runs.
#pragma once

// Opens the merge store, reloads saved parts and starts the worker.
void merge_in_init(void);
// Asks the worker to stop and waits for it.
void merge_in_shutdown(void);
// Frees the state and closes the store.
void merge_in_cleanup(void);

struct merge_in_info_t;
// Frees one incoming part waiting to be merged; NULL is ignored.
void merge_in_info_free(merge_in_info_t *info);

struct QE;
struct connectorthread_t;
// Offers a received message to reassembly: 1 when a part was taken (the submitter is then
// answered with the id written to idbuf, of at least 37 bytes, and nothing else is done
// with the entry), 0 when the message goes its normal way.
int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf);
