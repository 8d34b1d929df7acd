// STAND-IN: spool files and the XML import.
#include "store/persist.h"

void persist_importxml(void) {}

void persist_load(void) {}

void persist_cleanup(void) {}
