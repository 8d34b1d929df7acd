// STAND-IN: the send window and its pending operations.
#include "connector/ccwindow.h"

void oppending_free(oppending_t *) {}
