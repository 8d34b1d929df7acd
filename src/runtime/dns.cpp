#include "runtime/dns.h"

void dns_init(dynconf3_t *) {}

void dns_destroy(void) {}
