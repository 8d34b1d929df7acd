#include "web/mms.h"

void mms_destroy(mms_t *) {}
