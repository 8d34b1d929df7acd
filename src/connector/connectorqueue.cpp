// STAND-IN: the queue file "queues.dat" and the shutdown flush of the queues.
#include "connector/connectorqueue.h"

void queues_load(void) {}

void queues_flush(int) {}
