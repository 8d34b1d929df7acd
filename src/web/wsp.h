// WAP binary XML code tables (SI, SL, provisioning and browser settings) of the WAP push
// code. Until that code exists there are no tables to build or free.
#pragma once

void wsp_init(void);
void wsp_shutdown(void);
