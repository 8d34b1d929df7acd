// URLs of remote services with their alternatives. Until they are parsed no url_t is
// made, so there is nothing to free.
#pragma once

struct url_t;

// Frees the record, its parts and its alternatives; NULL is ignored.
void url_free(url_t *url);
