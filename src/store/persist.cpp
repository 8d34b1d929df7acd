// STAND-IN: spool-file persistence (loading the spool tree at start, the daily clean-up).
#include "store/persist.h"

void persist_load(void) {}

void persist_cleanup(void) {}
