// UCP/EMI driver: process-wide state. Not built yet: there is nothing to free.
#pragma once

// At shutdown frees the global UCP error-code maps and the list of provider messages, and
// closes the SMSC timestamp store.
void ucp_cleanup(void);
