// Address translation in the connector core's address preparation: a message an application
// sends through an incoming connector leaves with a pool address, and the reply an SMSC
// delivers to that address is addressed back to the application, routed where the user's
// replies go; the same through the outgoing side; and a reply that maps to nothing fails.
#include "connector/ccaddress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connector/ccsettings.h"
#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/sat.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

using Entry = TestEntry;

pbuf_t *lookup_list(satpool_t *pool)
{
    pbuf_t *pools = pbuf_create(1, 2, PBUF_NOFREE);
    pbuf_append(pools, pool);
    return pools;
}

class ConnectorSat : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        ASSERT_EQ(mgp_init_options(), 0);
        test_seqno_open();
        dynconf3_init();
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.path().c_str());
        write_file(fs::path(logs_.base()) / "server.cfg",
                   "SATPOOL p <\nADDRESSRANGE=900-909\n>\n"
                   "SATPOOL shared <\nADDRESSRANGE=800-809\nIGNORE_DESTADDR=1\nTHREADED=1\n>\n");
        conf_ = dynconf3_new();
        ASSERT_NE(conf_, nullptr);
        sat_db_setbackend(BACKEND_TC);
        ASSERT_EQ(satpool_createall(conf_, 1), 0);
        pool_ = satpool_find("p");
        ASSERT_NE(pool_, nullptr);
        apps_.conn->type = CONNECTOR_TYPE_IN;
        smscin_.conn->type = CONNECTOR_TYPE_IN;
        user_.lock = mutex_create();
        user_.satpool_create = pool_;
        user_.routesat = xstrdup("apps");
    }
    void TearDown() override
    {
        apps_.cc->au = nullptr;
        kax_free(user_.routesat);
        mutex_destroy(user_.lock);
        satpools_shutdown();
        satpools_free();
        dynconf3_discard(conf_);
        dynconf3_destroy();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }

    TempLogServer logs_{"log"};
    TempDir spool_{"zovccsat"};
    char *saved_spooldir_ = nullptr;
    dynconf3_t *conf_ = nullptr;
    satpool_t *pool_ = nullptr;
    accessuser_t user_{};
    TestConnector apps_{PROTOCOL_SMPP, "apps"};     // applications submit here
    TestConnector smscin_{PROTOCOL_SMPP, "smscin"}; // the SMSC delivers replies here
    TestConnector smsc_{PROTOCOL_SMPP, "smsc"};     // messages leave here
};

TEST_F(ConnectorSat, ReplyThroughThePoolReachesTheApplication)
{
    // The logged-in user's pool translates what the application sends.
    apps_.cc->au = &user_;
    smscin_.conn->satpool_lookup_in = lookup_list(pool_);
    Entry sent;
    ASSERT_EQ(connector_setaddresses(apps_.cc, sent.qe, "A", "B", nullptr), 0);
    EXPECT_EQ(sent.get(MGP_KEY_SOURCEADDR), "900");
    EXPECT_EQ(sent.get(MGP_KEY_ORIGSOURCEADDR), "A");
    EXPECT_EQ(sent.get(MGP_KEY_DESTADDR), "B");

    Entry answer;
    ASSERT_EQ(connector_setaddresses(smscin_.cc, answer.qe, "B", "900", nullptr), 0);
    EXPECT_EQ(answer.get(MGP_KEY_SOURCEADDR), "B");
    EXPECT_EQ(answer.get(MGP_KEY_DESTADDR), "A");
    EXPECT_EQ(answer.get(MGP_KEY_ROUTE), "apps");

    // A reply to a pool address nobody was given from B, or from someone nobody wrote to,
    // fails the message; one outside the pool passes.
    Entry stray, stranger, outside;
    EXPECT_EQ(connector_setaddresses(smscin_.cc, stray.qe, "B", "905", nullptr),
              SAT_RESULT_INVALID_DESTADDR);
    EXPECT_EQ(connector_setaddresses(smscin_.cc, stranger.qe, "E", "900", nullptr),
              SAT_RESULT_INVALID_SOURCEADDR);
    ASSERT_EQ(connector_setaddresses(smscin_.cc, outside.qe, "B", "4917", nullptr), 0);
    EXPECT_EQ(outside.get(MGP_KEY_DESTADDR), "4917");
}

// With one pool for all destinations, the reply comes from whichever address the SMSC gives
// and is sent on as coming from the destination the application wrote to.
TEST_F(ConnectorSat, SharedPoolRepliesComeFromTheAddressWrittenTo)
{
    satpool_t *shared = satpool_find("shared");
    ASSERT_NE(shared, nullptr);
    user_.satpool_create = shared;
    apps_.cc->au = &user_;
    smscin_.conn->satpool_lookup_in = lookup_list(shared);
    apps_.add_replacement(&apps_.conn->settings->replacements_in, "00", "+");
    Entry sent;
    ASSERT_EQ(connector_setaddresses(apps_.cc, sent.qe, "A", "004915", nullptr), 0);
    EXPECT_EQ(sent.get(MGP_KEY_SOURCEADDR), "800");
    EXPECT_EQ(sent.get(MGP_KEY_DESTADDR), "+4915");

    Entry answer;
    ASSERT_EQ(connector_setaddresses(smscin_.cc, answer.qe, "4915", "800", nullptr), 0);
    EXPECT_EQ(answer.get(MGP_KEY_DESTADDR), "A");
    EXPECT_EQ(answer.get(MGP_KEY_SOURCEADDR), "+4915");
    EXPECT_EQ(answer.get(MGP_KEY_ORIGID), sent.get(MGP_KEY_ID));
}

TEST_F(ConnectorSat, OutgoingSideTranslatesAndMapsBack)
{
    smsc_.conn->satpool_create = pool_;
    apps_.conn->satpool_lookup = lookup_list(pool_);
    Entry sent;
    qe_option_add(sent.qe, MGP_KEY_SOURCEADDR, "C");
    qe_option_add(sent.qe, MGP_KEY_DESTADDR, "D");
    TestBuf source, dest;
    ASSERT_EQ(connector_getaddresses(smsc_.cc, sent.qe, &source.b, &dest.b), 0);
    EXPECT_EQ(source.str(), "900");
    EXPECT_EQ(dest.str(), "D");

    // The reply, routed to the applications' connector, leaves addressed to C.
    Entry answer;
    qe_option_add(answer.qe, MGP_KEY_SOURCEADDR, "D");
    qe_option_add(answer.qe, MGP_KEY_DESTADDR, "900");
    TestBuf asource, adest;
    ASSERT_EQ(connector_getaddresses(apps_.cc, answer.qe, &asource.b, &adest.b), 0);
    EXPECT_EQ(adest.str(), "C");
    EXPECT_EQ(asource.str(), "D");
}

} // namespace
