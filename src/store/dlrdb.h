// The delivery-report store behind the report engine. No backend is built yet.
#pragma once

// The backend's clean-up of old records, when it has one.
void dlr_db_cleanup(void);
