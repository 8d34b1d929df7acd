#include "runtime/url.h"

void url_free(url_t *) {}
