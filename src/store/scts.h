// The SMSC timestamp store. No backend is built yet.
#pragma once

// Opens the store through its backend; 0 when the backend has no such operation.
int scts_db_init(void);
// Trims the store through its backend.
void scts_db_trim(void);
