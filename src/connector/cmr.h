// Same-route memory for message parts: the connector chosen for the first part of a
// concatenated message, kept for its other parts. Not built yet: nothing is remembered.
#pragma once

// Drops old entries (CMREXPIRE).
void cmr_expire(void);
// Destroys the list with its entries.
void cmr_destroy(void);
