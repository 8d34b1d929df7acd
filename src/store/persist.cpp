// Spool files (not built yet).
#include "store/persist.h"

void persist_importxml(void) {}

void persist_load(void) {}

void persist_cleanup(void) {}

void dirinfo_init(void) {}

void dirinfo_clear(void) {}
