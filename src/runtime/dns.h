// Mail domains and their mail exchangers, loaded from the DOMAIN sections.
// Until lookups exist there are no domains: dns_init and dns_destroy keep the places in
// start-up and shutdown where the domain list is created and freed.
#pragma once

struct dynconf3_t;

void dns_init(dynconf3_t *conf);
void dns_destroy(void);
