// UCP transaction numbers: handing out, wrapping, waiting on a full table, freeing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/log.h"
#include "smsc/ucp.h"
#include "smsc/ucptrn.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

struct UcpTrn : ::testing::Test {
    TestConnector t{PROTOCOL_UCP, "ucp1"};
    connectorthread_t *ct = nullptr;

    void SetUp() override
    {
        ucp_func_setup(t.conn);
        ct = connectorthread_create(t.cc, 0);
    }
    void TearDown() override { connectorthread_free(ct); }

    // A new connection, as the core starts one: counter reset to FIRST_TRN, table emptied.
    void connect(int first_trn)
    {
        t.conn->first_trn = first_trn;
        cc_new_connection(t.cc, -1);
    }
};

TEST_F(UcpTrn, NumbersRunOneToNinetyNineAndWrapToOne)
{
    struct Case {
        int first_trn;
        std::vector<int> expect;
    } cases[] = {
        {0, {1, 2, 3}},
        {1, {1, 2}},
        {98, {98, 99, 1, 2}},
        {99, {99, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_trn);
        connect(c.first_trn);
        std::vector<int> got;
        for (size_t i = 0; i < c.expect.size(); i++)
            got.push_back(ucp_trninc(ct));
        EXPECT_EQ(got, c.expect);
    }
}

// A new connection frees every number of the old session, and a number in use is skipped.
TEST_F(UcpTrn, BusyNumbersAreSkippedAndANewConnectionFreesThem)
{
    connect(1);
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(ucp_trninc(ct), i);
    ucp_clear_trn(t.cc, 3);
    t.cc->trn = 2;
    EXPECT_EQ(ucp_trninc(ct), 3);
    EXPECT_EQ(ucp_trninc(ct), 6);
    connect(1);
    EXPECT_EQ(ucp_trninc(ct), 1);
}

TEST_F(UcpTrn, TheHundredthOperationWaitsUntilAResultFreesANumber)
{
    connect(1);
    for (int i = 1; i <= 99; i++)
        ASSERT_EQ(ucp_trninc(ct), i);
    auto waiter = std::async(std::launch::async, [&] { return ucp_trninc(ct); });
    // Past its first one-second pause the waiter is still without a number.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    ucp_clear_trn(t.cc, 42);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 42);
}

TEST_F(UcpTrn, AFullTableGivesUpWhenTheInstanceEnds)
{
    connect(1);
    for (int i = 1; i <= 99; i++)
        ASSERT_EQ(ucp_trninc(ct), i);
    ct->cc_flags |= CC_FLAG_TERMINATE;
    EXPECT_EQ(ucp_trninc(ct), -1);
}

TEST_F(UcpTrn, ClearingTwiceOrOutOfRangeLeavesTheTableSound)
{
    connect(1);
    ASSERT_EQ(ucp_trninc(ct), 1);
    ucp_clear_trn(t.cc, 1);
    ucp_clear_trn(t.cc, 1);
    ucp_clear_trn(t.cc, -1);
    ucp_clear_trn(t.cc, 100);
    t.cc->trn = 1;
    EXPECT_EQ(ucp_trninc(ct), 1);

    ucp_trninfo_free(t.cc);
    EXPECT_EQ(t.cc->trndata, nullptr);
    ucp_clear_trn(t.cc, 1); // no table: nothing to free
}

} // namespace
