// STAND-IN: the refresh pause, the close passes and the shutdown order replace this file.
#include "connector/ccrefresh.h"

int connector_checkrefresh(connectorchild_t *, int) { return 0; }
