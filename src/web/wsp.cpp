// STAND-IN: the WAP push code tables, built with the WAP push compiler.
#include "web/wsp.h"

void wsp_init(void) {}

void wsp_shutdown(void) {}
