// STAND-IN: the same-route memory for message parts.
#include "connector/cmr.h"

void cmr_expire(void) {}

void cmr_destroy(void) {}
