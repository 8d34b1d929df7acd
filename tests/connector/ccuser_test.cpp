// Users and sessions on instances.
#include "connector/ccuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "store/accessuser.h"
#include "store/oauth.h"
#include "support/testutil.h"

namespace {

// A connector and the instances made on it, all freed at the end.
struct Conn {
    connector_t *c;
    // The type is set right after creation; tests that pass none get an incoming connector, and
    // the login-name tests pass CONNECTOR_TYPE_OUT to see the other branch.
    explicit Conn(int type = CONNECTOR_TYPE_IN)
    {
        c = connector_create("in1");
        c->type = type;
    }
    ~Conn()
    {
        for (int i = 0; i < pbuf_size(c->children); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
            connector_logout(cc);
            free_char_ptr(&cc->remoteip);
        }
        connector_free(c);
    }
    // The destructor frees c, so a copy would free the same connector twice.
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // An instance on which au is logged in from ip (none when NULL).
    connectorchild_t *session(accessuser_t *au, const char *ip)
    {
        // This logs the user in but does not count the session: a test must still call
        // cc_add_session, which lets it check instances that were never counted.
        connectorchild_t *cc = connector_createchild(c);
        connector_set_au(cc, au);
        // Each instance gets its own heap copy, because the destructor frees remoteip for each one
        // separately.
        cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
        return cc;
    }
};

// An access user that lives in the test's scope but holds heap strings and a lock. Whatever a test
// puts into user, route or routesat must be heap allocated, since the destructor passes all three
// to kax_free.
struct User {
    // Zeroed at the start, so route and routesat stay NULL unless a test sets them.
    accessuser_t au = {};
    explicit User(const char *name)
    {
        au.user = xstrdup(name);
        au.lock = mutex_create();
    }
    ~User()
    {
        kax_free(au.user);
        kax_free(au.route);
        kax_free(au.routesat);
        mutex_destroy(au.lock);
    }
    User(const User &) = delete;
    User &operator=(const User &) = delete;
};

// The count of the instance's user and address; -1 when there is no entry.
int session_count(connectorchild_t *cc)
{
    // The user lock is taken before the connector's sessions_lock and released after it. Code that
    // holds both must keep this order, or two threads could deadlock.
    mutex_lock(cc->userlock);
    mutex_lock(cc->connector->sessions_lock);
    // The 0 asks for a lookup that creates nothing, so checking an absent entry does not make one
    // and a repeated check still gives -1.
    zovuser_ips_t *ips = zovuser_ips_lookup_or_create(cc, 0);
    int count = ips != nullptr ? ips->count : -1;
    mutex_unlock(cc->connector->sessions_lock);
    mutex_unlock(cc->userlock);
    return count;
}

// The addresses other than cc's own on which its user has counted sessions, copied into strings so
// that the result outlives the list freed below.
std::vector<std::string> other_ips(connectorchild_t *cc)
{
    pbuf_t *ips = pbuf_create(4, 4, kax_free);
    mutex_lock(cc->userlock);
    cc_get_other_ips(cc, ips);
    mutex_unlock(cc->userlock);
    std::vector<std::string> result;
    for (int i = 0; i < pbuf_size(ips); i++)
        result.emplace_back(static_cast<const char *>(pbuf_getat(ips, i)));
    pbuf_free(ips);
    return result;
}

}  // namespace

TEST(CcUser, SessionsAreCountedPerUserAndAddress)
{
    Conn conn;
    User u("u"), v("v");
    connectorchild_t *a1 = conn.session(&u.au, "10.0.0.1");
    connectorchild_t *a2 = conn.session(&u.au, "10.0.0.1");
    connectorchild_t *b = conn.session(&u.au, "10.0.0.2");
    connectorchild_t *other = conn.session(&v.au, "10.0.0.3");
    for (connectorchild_t *cc : {a1, a2, b, other})
        cc_add_session(cc);

    // a1 and a2 share user and address, so they share one entry with count 2, while b's address
    // has its own entry with count 1.
    EXPECT_EQ(session_count(a1), 2);
    EXPECT_EQ(session_count(b), 1);
    EXPECT_EQ(other_ips(a1), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(other_ips(b), std::vector<std::string>{"10.0.0.1"});

    cc_remove_session(b);
    EXPECT_EQ(session_count(b), 0);  // the entry stays
    // An entry whose count has dropped to 0 is no longer reported as another address, although it
    // still exists.
    EXPECT_TRUE(other_ips(a1).empty());
    cc_remove_session(a2);
    EXPECT_EQ(session_count(a1), 1);
    // The list is kept per user: v sees none of u's addresses, even on the same connector.
    EXPECT_TRUE(other_ips(other).empty());
}

TEST(CcUser, NothingIsCountedWithoutUserOrAddress)
{
    Conn conn;
    User u("u");
    connectorchild_t *counted = conn.session(&u.au, "10.0.0.1");
    connectorchild_t *no_address = conn.session(&u.au, nullptr);
    connectorchild_t *no_user = conn.session(nullptr, "10.0.0.2");
    connectorchild_t *elsewhere = conn.session(&u.au, "10.0.0.9");

    // A session that ends without ever having been counted leaves no entry behind.
    cc_remove_session(elsewhere);
    EXPECT_EQ(session_count(elsewhere), -1);

    cc_add_session(counted);
    cc_add_session(no_address);
    cc_add_session(no_user);
    // The session without an address belongs to the same user, yet it must not raise this count
    // from 1 to 2.
    EXPECT_EQ(session_count(counted), 1);
    EXPECT_EQ(session_count(no_user), -1);
    EXPECT_EQ(session_count(elsewhere), -1);
    EXPECT_TRUE(other_ips(counted).empty());
    EXPECT_TRUE(other_ips(no_address).empty());
}

TEST(CcUser, UserAndNameOfAnInstance)
{
    for (int type : {CONNECTOR_TYPE_IN, CONNECTOR_TYPE_OUT}) {
        Conn conn(type);
        User u("alice");
        connectorchild_t *cc = conn.session(&u.au, nullptr);
        TestBuf name;
        // Text left in the buffer shows that the getter replaces the contents, also when the
        // resulting name is empty.
        vbuf_append(&name.b, "stale");
        connector_get_username(cc, &name.b);
        // Only an incoming instance has a user of its own.
        EXPECT_EQ(name.str(), type == CONNECTOR_TYPE_IN ? "alice" : "") << type;
        // The user is set for both types, so the empty name of the outgoing instance comes from
        // its type and not from a missing login.
        EXPECT_EQ(cc->au, &u.au);

        connector_set_username(cc, "bob");
        connector_get_username(cc, &name.b);
        EXPECT_EQ(name.str(), type == CONNECTOR_TYPE_IN ? "bob" : "");

        connector_logout(cc);
        EXPECT_EQ(cc->au, nullptr);
        connector_get_username(cc, &name.b);
        EXPECT_EQ(name.str(), "");
    }
    // A NULL instance is accepted by both calls: setting does nothing visible and getting yields
    // an empty name.
    connector_set_username(nullptr, "x");
    TestBuf name;
    connector_get_username(nullptr, &name.b);
    EXPECT_EQ(name.str(), "");
}

TEST(CcUser, CredentialsOfAnOutgoingLogin)
{
    const struct {
        const char *what;
        int scope;
        const char *token;  // NULL: no token loaded
        const char *conn_user, *conn_password, *qe_user, *qe_password;
        const char *user, *password;
    } cases[] = {
        {"token", OAUTH_SCOPE_SMPP, "abc-def", "cu", "cp", "qu", "qp", "abc", "def"},
        {"split at the first hyphen", OAUTH_SCOPE_SMPP, "a-b-c", "cu", "cp", "", "", "a", "b-c"},
        {"token without hyphen", OAUTH_SCOPE_SMPP, "abcdef", "cu", "cp", "qu", "qp", "cu", "cp"},
        {"token of another scope", OAUTH_SCOPE_HTTP, "abc-def", "cu", "cp", "", "", "cu", "cp"},
        {"connector first", 0, nullptr, "cu", "cp", "qu", "qp", "cu", "cp"},
        {"entry where the connector has none", 0, nullptr, "", "cp", "qu", "qp", "qu", "cp"},
        {"none at all", 0, nullptr, "", "", "", "", "", ""},
    };
    for (const auto &c : cases) {
        Conn conn(CONNECTOR_TYPE_OUT);
        connectorchild_t *cc = conn.session(nullptr, nullptr);
        if (c.token != nullptr) {
            auto *token = static_cast<oauth_token_t *>(kax_calloc(1, sizeof(oauth_token_t)));
            token->scope_type = c.scope;
            token->access_token = xstrdup(c.token);
            conn.c->oauth_token_info.token = token;
        }
        // An empty string in the table means that the option is not added at all, rather than
        // added with an empty value.
        if (*c.conn_user)
            connector_option_add(conn.c, 22, c.conn_user);
        if (*c.conn_password)
            connector_option_add(conn.c, 23, c.conn_password);
        QE *qe = qe_create();
        if (*c.qe_user)
            qe_option_add(qe, 22, c.qe_user);
        if (*c.qe_password)
            qe_option_add(qe, 23, c.qe_password);

        TestBuf user, password;
        // User and password are chosen separately: with connector password "cp" but no connector
        // user, and "qu" and "qp" on the entry, the result is "qu" with "cp". A usable token comes
        // before both sources.
        connector_get_username_and_password(cc, qe, &user.b, &password.b);
        EXPECT_EQ(user.str(), c.user) << c.what;
        EXPECT_EQ(password.str(), c.password) << c.what;
        qe_free0(qe);
    }
}

TEST(CcUser, UserRoutesGoIntoTheEntry)
{
    Conn conn;
    User u("u");
    u.au.route = xstrdup("r1");
    u.au.routesat = xstrdup("sat1");
    connectorchild_t *with_user = conn.session(&u.au, "10.0.0.1");
    connectorchild_t *without = conn.session(nullptr, "10.0.0.2");

    QE *qe = qe_create();
    qe_option_add(qe, 188, "earlier");
    // Without a user the entry is left as it was: the earlier value of 188 survives and 213 is not
    // added.
    cc_set_au_routes(without, qe);
    EXPECT_STREQ(qe_option_get(qe, 188), "earlier");
    EXPECT_EQ(qe_option_get(qe, 213), nullptr);

    // The same entry is used again, so this also shows that the user's route overwrites a value
    // already present under 188.
    cc_set_au_routes(with_user, qe);
    EXPECT_STREQ(qe_option_get(qe, 188), "r1");
    EXPECT_STREQ(qe_option_get(qe, 213), "sat1");
    EXPECT_EQ(qe_option_get(qe, 189), nullptr);  // the user has no routing file
    qe_free0(qe);
}
