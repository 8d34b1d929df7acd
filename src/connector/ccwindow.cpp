// STAND-IN: the send window and its pending operations.
#include "connector/ccwindow.h"

void oppending_free(oppending_t *) {}

cc_windowsize_t *cc_windowsize_init(connectorchild_t *, int)
{
    return nullptr;
}
