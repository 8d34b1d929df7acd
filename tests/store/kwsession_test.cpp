// Keyword sessions in memory: one session per address pair, renewal, expiry, and sessions
// that a routing search still holds while another thread replaces or expires them.
#include "store/kwsession.h"

#include <gtest/gtest.h>

#include <ctime>

#include "routing/routetarget.h"
#include "runtime/vbuftype.h"
#include "support/testutil.h"

namespace {

struct KwSessionTest : ::testing::Test {
    void SetUp() override { ASSERT_EQ(kwsessions_init(), 0); }
    void TearDown() override { kwsessions_shutdown(); }
    static routetarget_t *target(const char *user)
    {
        routetarget_t *t = routetarget_create();
        vbuf_append(&t->username, user);
        return t;
    }
};

TEST_F(KwSessionTest, OnePerPairRenewedAndExpired)
{
    routetarget_t *a = target("a");
    routetarget_t *b = target("b");
    kwsession_add("1", "2", a, 60);
    kwsession_add("1", "2", b, 120);
    EXPECT_EQ(kwsession_find("1", "3"), nullptr);
    EXPECT_EQ(kwsession_find(nullptr, "2"), nullptr);
    kwsession_t *s = kwsession_find("1", "2");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(buf_text(&s->target->username), "b") << "the second add replaces the target";
    EXPECT_EQ(s->lifetime, 120);
    EXPECT_NE(s->target, b) << "the session keeps a copy";
    s->expires = time(nullptr) - 1;
    kwsession_update(s);
    EXPECT_GE(s->expires, time(nullptr) + 119) << "a use renews the expiry";
    EXPECT_EQ(s->busy, 0);

    s->expires = time(nullptr) - 1;
    kwsessions_expire();
    EXPECT_EQ(kwsession_find("1", "2"), nullptr);
    routetarget_free(a);
    routetarget_free(b);
}

// A search reads the session's target until it gives the session back; under
// AddressSanitizer a target freed before that fails the run.
TEST_F(KwSessionTest, HeldSessionOutlivesReplacementAndExpiry)
{
    routetarget_t *a = target("a");
    routetarget_t *b = target("b");
    kwsession_add("1", "2", a, 60);
    kwsession_t *held = kwsession_find("1", "2");
    ASSERT_NE(held, nullptr);
    kwsession_add("1", "2", b, 60);
    EXPECT_EQ(buf_text(&held->target->username), "a");
    kwsession_t *fresh = kwsession_find("1", "2");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(buf_text(&fresh->target->username), "b");
    kwsession_release(held);

    fresh->expires = time(nullptr) - 1;
    kwsessions_expire(); // held: stays
    EXPECT_EQ(buf_text(&fresh->target->username), "b");
    EXPECT_EQ(kwsession_find("1", "2"), nullptr) << "an expired session is not handed out";
    EXPECT_EQ(buf_text(&fresh->target->username), "b");
    kwsession_release(fresh);
    routetarget_free(a);
    routetarget_free(b);
}

} // namespace
