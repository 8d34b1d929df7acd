// Address access lists: black and white lists of source and destination addresses, read
// from list files. Not built yet: no list is loaded and every address passes.
#pragma once

struct connectorchild_t;

enum acl_type_t {
    ACL_TYPE_BLACK = 0,
    ACL_TYPE_WHITE = 1,
};

enum acl_user_type_t {
    ACL_USER_SOURCEADDR = 0,
    ACL_USER_DESTADDR = 1,
};

// Decisions; security_docheck answers OK (1) or REJECT (3).
enum acl_action_t {
    ACL_ACCESS_NONE = 0,
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3,
};

struct acl_t;

// The list of the file, or NULL for a NULL name.
acl_t *acl_load(const char *filename, acl_type_t type);
// Frees the list; NULL accepted.
void acl_destroy(acl_t *acl);
// The decision of the connector's and the global lists for one address of the given kind
// (acl_user_type_t), reported to the repeated-message log; OK for a NULL or empty address.
int security_docheck(connectorchild_t *cc, const char *address, int usertype);
