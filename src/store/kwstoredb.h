// The keyword-store backend. None is built yet.
#pragma once

// Calls the backend's expiry when it has one.
void kwstore_db_expire(void);
