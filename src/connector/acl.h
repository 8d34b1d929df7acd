// Address access lists: black and white lists of source and destination addresses, read
// from list files. Not built yet: no list is loaded.
#pragma once

enum acl_type_t {
    ACL_TYPE_BLACK = 0,
    ACL_TYPE_WHITE = 1,
};

struct acl_t;

// The list of the file, or NULL for a NULL name.
acl_t *acl_load(const char *filename, acl_type_t type);
// Frees the list; NULL accepted.
void acl_destroy(acl_t *acl);
