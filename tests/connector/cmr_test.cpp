// Same-route memory: every part of a concatenated message leaves through the connector
// chosen for its first part.
#include "connector/cmr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "daemon/dynconf3.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "support/ccregistry.h"
#include "support/loopproto.h"
#include "support/testutil.h"

namespace {

const int KEY_DESTADDR = 8;

// A part of a message: reference, number of parts and destination (NULL: none).
QE *part(int ref, int max, int seq, const char *dest)
{
    QE *qe = qe_create();
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatmax = max;
    qe->udh->concatseq = seq;
    if (dest != nullptr)
        qe_option_add(qe, KEY_DESTADDR, dest);
    return qe;
}

struct Guard {
    QE *qe;
    ~Guard() { qe_free0(qe); }
};

// An incoming CMR connector and two outgoing ones, all findable by name.
class CmrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        connector_setflags(in_.connector, CONNECTOR_FLAGS, CONNECTOR_FLAG_CMR);
        registry_.add(in_.connector);
        registry_.add(out1_.connector);
        registry_.add(out2_.connector);
    }
    void TearDown() override { cmr_destroy(); }

    ConnectorRegistry registry_;
    LoopConnector in_{"in"};
    LoopConnector out1_{"out1"};
    LoopConnector out2_{"out2"};
};

TEST(CmrCompare, IsAStrictWeakOrdering)
{
    // A missing destination must not equal every address: it would make "1" and "2" both
    // equal to it but not to each other.
    cmrentry_t e[] = {
        {nullptr, nullptr, 0, 0, 7, 0, nullptr},      {nullptr, (char *)"1", 0, 0, 7, 0, nullptr},
        {nullptr, (char *)"2", 0, 0, 7, 0, nullptr},  {nullptr, nullptr, 0, 0, 8, 0, nullptr},
        {nullptr, (char *)"1", 0, 0, 8, 0, nullptr},  {nullptr, (char *)"10", 0, 0, 7, 0, nullptr},
    };
    const int n = (int)(sizeof(e) / sizeof(e[0]));
    auto cmp = [&](int a, int b) { return cmr_compare(&e[a], &e[b]); };
    for (int a = 0; a < n; a++) {
        EXPECT_EQ(cmp(a, a), 0);
        for (int b = 0; b < n; b++) {
            if (a != b) {
                EXPECT_NE(cmp(a, b), 0) << a << " vs " << b << ": distinct keys compare equal";
            }
            EXPECT_EQ(cmp(a, b) < 0, cmp(b, a) > 0) << a << " vs " << b;
            for (int c = 0; c < n; c++) {
                if (cmp(a, b) < 0 && cmp(b, c) < 0) {
                    EXPECT_LT(cmp(a, c), 0) << a << " " << b << " " << c;
                }
            }
        }
    }
}

TEST_F(CmrTest, AllPartsTakeTheConnectorOfTheFirst)
{
    Guard p1{part(42, 3, 1, "4917000")};
    cmr_add(p1.qe, in_.connector, out2_.connector);
    Guard p2{part(42, 3, 2, "4917000")};
    Guard p3{part(42, 3, 3, "4917000")};
    EXPECT_EQ(cmr_route(in_.cc, p2.qe), out2_.connector);
    EXPECT_EQ(cmr_route(in_.cc, p3.qe), out2_.connector);
    // The last part ended the entry: a new message with the same reference starts afresh.
    Guard again{part(42, 3, 2, "4917000")};
    EXPECT_EQ(cmr_route(in_.cc, again.qe), nullptr);
}

TEST_F(CmrTest, MessagesAreKeptApartByReferenceAndDestination)
{
    Guard a{part(5, 2, 1, "111")};
    Guard b{part(5, 2, 1, "222")};
    Guard c{part(5, 2, 1, nullptr)};
    cmr_add(a.qe, in_.connector, out1_.connector);
    cmr_add(b.qe, in_.connector, out2_.connector);
    struct Case {
        int ref;
        const char *dest;
        connector_t *want;
    } cases[] = {
        {5, "222", out2_.connector},
        {6, "111", nullptr},    // other reference
        {5, nullptr, nullptr},  // no destination is not any destination
        {5, "111", out1_.connector},
    };
    for (const Case &k : cases) {
        Guard p{part(k.ref, 2, 2, k.dest)};
        EXPECT_EQ(cmr_route(in_.cc, p.qe), k.want) << k.ref << " " << (k.dest ? k.dest : "-");
    }
    // A message without destination is remembered under its own key.
    cmr_add(c.qe, in_.connector, out1_.connector);
    Guard p{part(5, 2, 2, nullptr)};
    EXPECT_EQ(cmr_route(in_.cc, p.qe), out1_.connector);
}

TEST_F(CmrTest, NothingIsRememberedWithoutCmrOrParts)
{
    Guard single{part(9, 1, 1, "333")};
    cmr_add(single.qe, in_.connector, out1_.connector);
    Guard other{part(9, 1, 1, "333")};
    EXPECT_EQ(cmr_route(in_.cc, other.qe), nullptr);

    // The flag of the receiving connector decides, on remembering and on looking up.
    Guard p1{part(10, 2, 1, "333")};
    cmr_add(p1.qe, out1_.connector, out2_.connector);
    Guard p2{part(10, 2, 2, "333")};
    EXPECT_EQ(cmr_route(out1_.cc, p2.qe), nullptr);
    EXPECT_EQ(cmr_route(in_.cc, p2.qe), nullptr);
}

TEST_F(CmrTest, RemovedConnectorGivesNothing)
{
    Guard p1{part(11, 3, 1, "444")};
    cmr_add(p1.qe, in_.connector, out1_.connector);
    connector_setflags(out1_.connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    Guard p2{part(11, 3, 2, "444")};
    EXPECT_EQ(cmr_route(in_.cc, p2.qe), nullptr);
}

TEST_F(CmrTest, EntriesExpireAfterCmrexpireSecondsFromTheFirstPart)
{
    TempDir dir;
    EnvGuard zovdir("ZOVDIR", dir.c_str());
    dynconf3_init();
    write_file(dir / "server.cfg", "CMREXPIRE=1\n");
    dynconf3_use(dynconf3_new());
    Guard p1{part(12, 100, 1, "555")};
    cmr_add(p1.qe, in_.connector, out1_.connector);
    cmr_expire();
    Guard p2{part(12, 100, 2, "555")};
    EXPECT_EQ(cmr_route(in_.cc, p2.qe), out1_.connector) << "expired within its first second";
    // Lookups do not prolong the entry: it goes once its second has passed.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    connector_t *found = out1_.connector;
    while (found != nullptr && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cmr_expire();
        Guard p{part(12, 100, 3, "555")};
        found = cmr_route(in_.cc, p.qe);
    }
    EXPECT_EQ(found, nullptr);
    dynconf3_destroy();
}

} // namespace
