// STAND-IN: connecting and disconnecting instances replaces this file.
#include "connector/ccconnect.h"

void cc_closereader(connectorchild_t *) {}
int cc_clear_logins(connectorchild_t *) { return 0; }
int cc_clear_logouts(connectorchild_t *) { return 0; }
