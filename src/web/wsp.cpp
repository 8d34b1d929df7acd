#include "web/wsp.h"

void wsp_init(void) {}

void wsp_shutdown(void) {}
