/*
 * Loads black and white address lists from text files and decides from them whether an address may
 * pass. Loading runs from acl_load through config_read, which hands each line to acl_load_line,
 * and acl_add then files the entry in the source or destination array. A check starts in
 * security_check or security_docheck; security_findaddress puts the address to up to four lists
 * through xacl_get, and the outcome is reported once the lists are released. The two global lists
 * are the state shared between loading and checking, so a caller must keep the hold from
 * acl_global_get for as long as it reads the list.
 */
#include "connector/acl.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/lineconf.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/refobj.h"
#include "runtime/regexp.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"

// The global lists, indexed by acl_type_t.
static refcounter_t *global_lists[2];

static void acl_destroy_void(void *acl) { acl_destroy(static_cast<acl_t *>(acl)); }

// The holders are created on first use: C++ runs a local static's initializer once and makes
// concurrent first callers wait, so no start-up call is needed. They start without a list.
static refcounter_t *global_holder(acl_type_t type)
{
    // Both made once, before any thread can ask.
    static bool made = [] {
        // A reference to the pointer, so that the assignment fills global_lists itself and not a
        // copy.
        for (refcounter_t *&holder : global_lists)
            holder = refcounter_create(nullptr, acl_destroy_void);
        return true;
    }();
    (void)made;
    return global_lists[type == ACL_TYPE_WHITE ? 1 : 0];
}

void acl_global_set(acl_type_t type, acl_t *acl)
{
    refcounter_set(global_holder(type), acl, acl_destroy_void);
}

refobj_t *acl_global_get(acl_type_t type, acl_t **acl)
{
    void *p = nullptr;
    refobj_t *held = refcounter_get(global_holder(type), &p);
    *acl = static_cast<acl_t *>(p);
    return held;
}

// Lives on the stack of acl_load and passes through config_read as an untyped pointer, so it is
// valid for the callbacks of that one load.
struct acl_loadinfo_t {
    acl_t *acl;
    // Selects the action of a line that names none, and which action words the line may use.
    acl_type_t type;
    regexp_matcher_t matcher; // the line pattern; serves this load only
};

// ---- lists and entries ----------------------------------------------------------------

acl_t *acl_create(void)
{
    // The zeroed memory matters: null arrays mean that no entry of that kind exists, which acl_add
    // and xacl_get both test.
    return static_cast<acl_t *>(kax_calloc(1, sizeof(acl_t)));
}

// An entry carries either user or a tree, with the other pointer null. The tree's values are plain
// numbers, so freeing the tree leaves nothing of them behind.
void aclentry_destroy(aclentry_t *entry)
{
    if (entry == nullptr)
        return;
    kax_free(entry->user);
    tree_free(entry->tree);
    kax_free(entry);
}

static void aclentry_free_cb(void *entry) { aclentry_destroy(static_cast<aclentry_t *>(entry)); }

void acl_destroy(acl_t *acl)
{
    if (acl == nullptr)
        return;
    pbuf_free(acl->sourceaddrlist);
    pbuf_free(acl->destaddrlist);
    kax_free(acl);
}

// A null lookup can stand for "absent" because ACL_ACCESS_NONE (0) is not stored. Adding 100 with
// LOG and later 100 with REJECT leaves LOG (2).
static void tree_set_action(tree_t *tree, const char *user, acl_action_t action)
{
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, user);
    // The first line that names an address decides for it, as in file order.
    if (tree_getvalue(tree, &key) == nullptr)
        tree_setvalue(tree, &key, reinterpret_cast<void *>(static_cast<intptr_t>(action)));
    vbuf_freeptr(&key);
}

// Only the last entry can take in a further exact address, so a pattern ends the run and file
// order between patterns and addresses is kept. Exact a, exact b, a pattern, then exact c give
// three entries: a tree of a and b, the pattern, and c as plain text.
void acl_add(acl_t *acl, const char *user, acl_action_t action, int usertype)
{
    static const char fn[] = "acl_add";
    if (acl == nullptr || user == nullptr)
        return;
    pbuf_t **listp = usertype == ACL_USER_DESTADDR ? &acl->destaddrlist : &acl->sourceaddrlist;
    // Created with the first entry of its kind and not earlier: xacl_get reads a null array as
    // "this list says nothing about that kind", and an empty array would change its answer from OK
    // to NONE.
    if (*listp == nullptr)
        *listp = pbuf_create(100, 100, aclentry_free_cb);
    pbuf_t *list = *listp;
    int wild = xstr_containswildcard(user) ? 1 : 0;
    int n = pbuf_size(list);
    aclentry_t *last = n > 0 ? static_cast<aclentry_t *>(pbuf_getat(list, n - 1)) : nullptr;
    // The second exact address in a row turns the plain entry into a tree; later ones go straight
    // into it.
    if (!wild && last != nullptr && !(last->flags & ACLENTRY_FLAG_WILDCARD)) {
        if (last->tree == nullptr) {
            // Action values are small non-zero numbers stored as pointer values.
            last->tree = tree_create(TREE_NOFREE);
            xlog(XLOG_DEBUG2, "%s: moving user %s to tree at %p\n", fn, last->user,
                 (void *)last->tree);
            tree_set_action(last->tree, last->user, last->action);
            // Must follow the log line and the copy into the tree, which both still read the text.
            free_char_ptr(&last->user);
        }
        xlog(XLOG_DEBUG2, "%s: saving user %s in tree at %p\n", fn, user, (void *)last->tree);
        tree_set_action(last->tree, user, action);
        return;
    }
    // Reached for a pattern, for the first entry of the array and for an exact address right after
    // a pattern.
    aclentry_t *entry = static_cast<aclentry_t *>(kax_calloc(1, sizeof(aclentry_t)));
    entry->flags = wild ? ACLENTRY_FLAG_WILDCARD : 0;
    entry->user = xstrdup(user);
    entry->action = action;
    pbuf_append(list, entry);
}

// ---- loading --------------------------------------------------------------------------

// The entry's action for a list type from the word after the address ("" for none).
static acl_action_t acl_action(acl_type_t type, const char *word, const char *user)
{
    static const char fn[] = "acl_load_line";
    if (*word == '\0')
        return type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
    // LOG is valid in both kinds of list, so it is tested before the type matters.
    if (strcmp(word, "LOG") == 0)
        return ACL_ACCESS_LOG;
    // The comparison is case-sensitive, and each type accepts just its own word: OK in a blacklist
    // falls through to the forced REJECT.
    if ((type == ACL_TYPE_WHITE && strcmp(word, "OK") == 0) ||
        (type == ACL_TYPE_BLACK && strcmp(word, "REJECT") == 0))
        return type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
    xlog(XLOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", fn, word, user);
    return ACL_ACCESS_REJECT;
}

int acl_load_line(void *infop, vbuf_t *line)
{
    static const char fn[] = "acl_load_line";
    acl_loadinfo_t *info = static_cast<acl_loadinfo_t *>(infop);
    const char *text = vbuf_notnull(line);
    // Zero or less covers both a line that does not match and a matcher failure.
    if (matcher_match2(&info->matcher, text, vbuf_length(line)) <= 0) {
        xlog(XLOG_ERROR, "%s: invalid line `%s'\n", fn, text);
        return -1;
    }
    // Blanks next to the address would keep it from ever matching.
    std::string user = matcher_result(&info->matcher, 1);
    size_t first = user.find_first_not_of(" \t\r\n\f\v");
    size_t last = user.find_last_not_of(" \t\r\n\f\v");
    // The npos test is needed because substr throws when its start lies beyond the end, as it
    // would for an all-blank address.
    user = first == std::string::npos ? "" : user.substr(first, last - first + 1);
    if (user.empty())
        return 0; // the empty alternative
    acl_action_t action = acl_action(info->type, matcher_result(&info->matcher, 3), user.c_str());
    const char *kind = matcher_result(&info->matcher, 5);
    // Group 5, the kind, is compared without regard to case. An absent or unknown kind leaves the
    // entry a source address; the unknown one is logged and still added.
    int usertype = ACL_USER_SOURCEADDR;
    if (strcasecmp(kind, "destaddr") == 0)
        usertype = ACL_USER_DESTADDR;
    else if (*kind != '\0' && strcasecmp(kind, "sourceaddr") != 0)
        xlog(XLOG_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n", fn,
             kind, user.c_str());
    acl_add(info->acl, user.c_str(), action, usertype);
    xlog(XLOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", fn, user.c_str(),
         (int)action, usertype);
    return 0;
}

acl_t *acl_load(const char *filename, acl_type_t type)
{
    static const char fn[] = "acl_load";
    // No list differs from an empty one: security_findaddress skips a null list, whereas an empty
    // whitelist refuses every address put to it.
    if (filename == nullptr || *filename == '\0')
        return nullptr;
    xlog(XLOG_DEBUG, "%s: file `%s'\n", fn, filename);
    acl_loadinfo_t info;
    if (matcher_init(&info.matcher, REGEXP_MATCHER_ACLENTRY) != 0) {
        matcher_destroy(&info.matcher);
        return nullptr;
    }
    info.acl = acl_create();
    info.type = type;
    if (config_read(filename, &info, acl_load_line) != 0) {
        // The list is what could be read: a whitelist then refuses every address it does not
        // list (all of them when the file is missing), a blacklist refuses only those it
        // lists. It is not read again before the next refresh or reload.
        xlog(XLOG_ERROR, "%s: cannot read %s list `%s' whole; it holds what was read until it "
                         "is loaded again\n",
             fn, type == ACL_TYPE_WHITE ? "white" : "black", filename);
        info.acl->unreadable = 1;
    }
    // Needed after success and failure alike; the finished list keeps nothing of the matcher.
    matcher_destroy(&info.matcher);
    return info.acl;
}

// ---- lookups --------------------------------------------------------------------------

int xacl_matchuser(const aclentry_t *entry, const char *address)
{
    // An entry that holds a tree has a null user and so gives 0 here; xacl_get looks into the tree
    // itself.
    if (entry == nullptr || entry->user == nullptr || address == nullptr)
        return 0;
    if (entry->flags & ACLENTRY_FLAG_WILDCARD)
        return xstr_wildcardmatch(entry->user, address) ? 1 : 0;
    return strcmp(entry->user, address) == 0 ? 1 : 0;
}

acl_action_t xacl_get(const acl_t *acl, const char *address, int usertype)
{
    static const char fn[] = "xacl_get";
    if (acl == nullptr || address == nullptr)
        return ACL_ACCESS_NONE;
    xlog(XLOG_DEBUG, "%s: address=%s, type=%d\n", fn, address, usertype);
    const pbuf_t *list = usertype == ACL_USER_DESTADDR ? acl->destaddrlist : acl->sourceaddrlist;
    const pbuf_t *other = usertype == ACL_USER_DESTADDR ? acl->sourceaddrlist : acl->destaddrlist;
    // A whitelist with destination entries alone answers OK for a source address, so it does not
    // refuse it. With both arrays null the answer is NONE, which a whitelist turns into a refusal.
    if (list == nullptr)
        return other != nullptr ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, address);
    acl_action_t result = ACL_ACCESS_NONE;
    // Array order decides. If 100 is listed with REJECT and a later pattern with LOG also matches
    // 100, the answer is REJECT (3).
    for (int i = 0; i < pbuf_size(list); i++) {
        const aclentry_t *entry = static_cast<const aclentry_t *>(pbuf_getat(list, i));
        if (entry == nullptr)
            continue;
        if (entry->tree != nullptr) {
            xlog(XLOG_DEBUG2, "%s: looking for user %s in tree at %p\n", fn, address,
                 (void *)entry->tree);
            void *value = tree_getvalue(entry->tree, &key);
            // A miss in one tree does not end the search, since a later pattern or run may still
            // match.
            if (value == nullptr)
                continue;
            result = static_cast<acl_action_t>(reinterpret_cast<intptr_t>(value));
        } else if (xacl_matchuser(entry, address)) {
            result = entry->action;
        } else {
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: found address=%s, type=%d action=%d\n", fn, address, usertype,
             (int)result);
        // Leaves the loop instead of returning, so that the key is freed below.
        break;
    }
    vbuf_freeptr(&key);
    return result;
}

// ---- decisions ------------------------------------------------------------------------

int security_findaddress(connectorchild_t *cc, const char *address, int usertype,
                         const char **logger, const char **rejector)
{
    static const char fn[] = "security_findaddress";
    *logger = nullptr;
    *rejector = nullptr;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // Holds on every list asked, so that a reading cannot free one under the lookup.
    connector_settings_t *settings = nullptr;
    acl_t *blacklist = nullptr, *whitelist = nullptr;
    // These calls fill the pointers that the steps below read, so they must come first. The hold
    // on the settings covers both of the connector's lists.
    refobj_t *held[3] = {connector_settings_get(c, &settings),
                         acl_global_get(ACL_TYPE_BLACK, &blacklist),
                         acl_global_get(ACL_TYPE_WHITE, &whitelist)};
    // The name is handed out through logger and rejector after this array is gone, so it must be a
    // string literal.
    struct step {
        const acl_t *list;
        int white;
        const char *name, *logline;
    };
    // Order matters: the blacklists come first, so a whitelist entry cannot override their
    // refusal.
    const step steps[] = {
        {settings != nullptr ? settings->aclblack : nullptr, 0, "Connector Blacklist",
         "%s: connector->black returned %d\n"},
        {blacklist, 0, "General Blacklist", "%s: global->black returned %d\n"},
        {settings != nullptr ? settings->aclwhite : nullptr, 1, "Connector Whitelist",
         "%s: connector->white returned %d\n"},
        {whitelist, 1, "General Whitelist", "%s: global->white returned %d\n"},
    };
    int decision = ACL_ACCESS_OK;
    for (const step &s : steps) {
        if (s.list == nullptr)
            continue;
        acl_action_t r = xacl_get(s.list, address, usertype);
        xlog(XLOG_DEBUG, s.logline, fn, (int)r);
        // LOG does not settle the decision: the next list is still asked, and on a whitelist it
        // counts as being listed. If several lists answer LOG, the last one is named.
        if (r == ACL_ACCESS_LOG) {
            *logger = s.name;
        } else if (r == ACL_ACCESS_REJECT || (s.white && r == ACL_ACCESS_NONE)) {
            // Not being on a whitelist refuses as much as a REJECT line does.
            *rejector = s.name;
            decision = ACL_ACCESS_REJECT;
            // Later lists are not asked, but an earlier logger stays set. LOG from the global
            // blacklist followed by NONE from the connector's whitelist yields both names and
            // REJECT.
            break;
        }
    }
    // Must come after the last lookup, since a replaced list may be freed once its hold is gone.
    for (refobj_t *h : held)
        refobj_release(h);
    return decision;
}

void security_build_entry(connectorchild_t *cc, vbuf_t *text, const char *kind,
                          const char *address, const char *verb, const char *who)
{
    vbuf_append(text, kind);
    vbuf_append(text, " ");
    vbuf_append(text, address);
    if (cc != nullptr) {
        // The test and the copy share one hold of the lock, so the peer address cannot be replaced
        // between them by a thread that takes the same lock.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr && *cc->remoteip != '\0') {
            vbuf_append(text, " from IP ");
            vbuf_append(text, cc->remoteip);
        }
        mutex_unlock(cc->userlock);
    }
    vbuf_append(text, " accessing connector ");
    // Without a connector or a name the text keeps an empty place where the name would be.
    const char *name = cc != nullptr ? connector_name(cc->connector) : nullptr;
    vbuf_append(text, name != nullptr ? name : "");
    vbuf_append(text, " ");
    vbuf_append(text, verb);
    vbuf_append(text, " by the ");
    vbuf_append(text, who);
}

static void security_report(connectorchild_t *cc, const char *kind, const char *address,
                            const char *verb, const char *who)
{
    vbuf_t text;
    vbuf_init0(&text);
    security_build_entry(cc, &text, kind, address, verb, who);
    periodic_entry(cc, XLOG_INFO, &text);
    vbuf_freeptr(&text);
}

int security_docheck(connectorchild_t *cc, const char *address, int usertype)
{
    static const char fn[] = "security_docheck";
    // An empty address passes before any list is asked, even where a whitelist would refuse
    // everything not listed.
    if (address == nullptr || *address == '\0')
        return ACL_ACCESS_OK;
    const char *kind = usertype == ACL_USER_DESTADDR ? "Receiver" : "Sender";
    xlog(XLOG_DEBUG, "%s: %s %s address `%s'\n", fn, cc_name(cc), kind, address);
    const char *logger = nullptr, *rejector = nullptr;
    int decision = security_findaddress(cc, address, usertype, &logger, &rejector);
    // The two reports are independent: one address can be logged by one list and rejected by
    // another, and then gives two entries.
    if (logger != nullptr)
        security_report(cc, kind, address, "logged", logger);
    if (rejector != nullptr)
        security_report(cc, kind, address, "rejected", rejector);
    return decision;
}

int security_check(connectorchild_t *cc, QE *qe, int usertype)
{
    int key;
    if (usertype == ACL_USER_SOURCEADDR)
        key = MGP_KEY_SOURCEADDR;
    else if (usertype == ACL_USER_DESTADDR)
        key = MGP_KEY_DESTADDR;
    else
        return ACL_ACCESS_OK;
    // A null qe becomes a null address, which security_docheck passes, so the refusal below is
    // reached only with a real qe.
    int decision = security_docheck(cc, qe != nullptr ? qe_option_get(qe, key) : nullptr, usertype);
    // A LOG match writes no event here; it shows up just in the report made by security_docheck.
    if (decision == ACL_ACCESS_REJECT)
        connector_log_qe(cc, CONNECTOR_EVENT_REJECT, qe,
                         logdata_create2(0, ACL_ACCESS_REJECT, "acl"));
    return decision;
}
