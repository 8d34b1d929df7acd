// STAND-IN: batched user and credit updates with the credit replication.
#include "store/userops.h"

void user_ops_init(dynconf3_t *) {}

void user_ops_flush(int) {}

void user_ops_reload(void) {}

void user_ops_shutdown(void) {}
