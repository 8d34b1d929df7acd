// Queue file and shutdown flush (no queues yet).
#include "connector/connectorqueue.h"

void queues_load(void) {}

void queues_flush(int) {}
