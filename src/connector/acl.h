// Address access lists: black and white lists that decide whether a message's source or
// destination address may pass a connector. Four lists are asked in a fixed order: the
// connector's blacklist, the global blacklist (BLACKLIST), the connector's whitelist and
// the global whitelist (WHITELIST). Each list is a file of exact addresses or wildcard
// patterns, each with an action and the kind of address it is about.
//
// A list never changes after loading, so any number of threads read it without a lock. A
// reading replaces the lists whole: the global ones through acl_global_set, a connector's
// with its replaceable settings (connector/ccsettings.h); a replaced list is freed when the
// last thread that reads it lets go.
//
// A list file that cannot be read (missing, unreadable) gives an empty list, and a file whose
// reading stopped at a malformed line keeps the lines before it; both are logged and marked
// at load. An empty whitelist refuses every address (nothing is listed), an empty blacklist
// refuses none. The list stays as loaded until the next refresh or reload reads the file
// again: the file is never touched per message.
#pragma once

struct QE;
struct connectorchild_t;
struct pbuf_t;
struct tree_t;
struct vbuf_t;

enum acl_type_t {
    ACL_TYPE_BLACK = 0,
    ACL_TYPE_WHITE = 1,
};

enum acl_user_type_t {
    ACL_USER_SOURCEADDR = 0,
    ACL_USER_DESTADDR = 1,
};

// Actions of entries and answers of xacl_get; security_docheck answers OK (1) or REJECT (3).
enum acl_action_t {
    ACL_ACCESS_NONE = 0,
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3,
};

// aclentry_t.flags: user is a wildcard pattern.
#define ACLENTRY_FLAG_WILDCARD 1

// One entry: a wildcard pattern, one exact address, or (tree set, user NULL) a run of
// exact addresses of the file in a trie from address to action.
struct aclentry_t {
    int flags;           // ACLENTRY_FLAG_*
    char *user;          // owned; NULL once the entry holds a trie
    acl_action_t action; // of user
    tree_t *tree;        // address -> (acl_action_t as a pointer value), or NULL
};

struct acl_t {
    int type;               // 0 at creation; not used
    pbuf_t *sourceaddrlist; // of aclentry_t, owning, file order; NULL when none
    pbuf_t *destaddrlist;
    // The file could not be read whole: the list holds what was read before (nothing when
    // the file could not be opened). Only a mark; lookups read the entries as they are.
    int unreadable;
};

struct refobj_t;

// Installs acl (taken over; NULL: no list) as the global list of its type; the list it
// replaces is freed by its last holder.
void acl_global_set(acl_type_t type, acl_t *acl);
// A hold on the global list of that type, released with refobj_release; *acl receives the
// list (NULL: none).
refobj_t *acl_global_get(acl_type_t type, acl_t **acl);

// The list of the file (a name without a leading "/" is relative to the configuration
// directory), or NULL for a NULL or empty name; the caller's, freed with acl_destroy. A file
// that cannot be read whole gives the list of what was read, marked unreadable.
acl_t *acl_load(const char *filename, acl_type_t type);
// What acl_load hands to acl_load_line for each line.
struct acl_loadinfo_t;
// Parses one line of a list file and adds its entry. 0, or -1 when the line has no valid
// form at all (the reader then stops).
int acl_load_line(void *info, vbuf_t *line);

acl_t *acl_create(void);
// Frees both arrays and the list; NULL accepted.
void acl_destroy(acl_t *acl);
void aclentry_destroy(aclentry_t *entry);
// Appends an entry for user (an address or a pattern) to the array of usertype
// (acl_user_type_t), grouping runs of exact addresses into one trie. Nothing for a NULL
// list.
void acl_add(acl_t *acl, const char *user, acl_action_t action, int usertype);

// The action of the first entry that matches address among those of usertype:
// ACL_ACCESS_NONE when none matches (or for a NULL list or address), ACL_ACCESS_OK when the
// list holds only entries of the other kind.
acl_action_t xacl_get(const acl_t *acl, const char *address, int usertype);
// 1 when the entry (not a trie) matches the address.
int xacl_matchuser(const aclentry_t *entry, const char *address);

// The decision (ACL_ACCESS_OK or ACL_ACCESS_REJECT) for the entry's SOURCEADDR (usertype 0)
// or DESTADDR (usertype 1); other usertypes pass. A refusal also writes a REJECT event of
// the entry to the connector log.
int security_check(connectorchild_t *cc, QE *qe, int usertype);
// The decision of the connector's (cc may be NULL) and the global lists for one address of
// the given kind, reported to the repeated-message log; OK for a NULL or empty address.
int security_docheck(connectorchild_t *cc, const char *address, int usertype);
// The decision over the four lists; *logger and *rejector (static texts, NULL for none)
// receive the lists that asked for logging and that refused.
int security_findaddress(connectorchild_t *cc, const char *address, int usertype,
                         const char **logger, const char **rejector);
// Appends the report text to text: "<kind> <address>[ from IP <peer>] accessing connector
// <name> <verb> by the <who>".
void security_build_entry(connectorchild_t *cc, vbuf_t *text, const char *kind,
                          const char *address, const char *verb, const char *who);
