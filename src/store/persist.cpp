// STAND-IN: spool files, the spool directory tree and the XML import.
#include "store/persist.h"

void persist_importxml(void) {}

void persist_load(void) {}

void persist_cleanup(void) {}

void dirinfo_init(void) {}

void dirinfo_clear(void) {}
