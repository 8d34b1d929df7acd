// STAND-IN: the users of connectors and their holders.
#include "store/accessuser.h"

void accessuserholder_free(accessuserholder_t *) {}
