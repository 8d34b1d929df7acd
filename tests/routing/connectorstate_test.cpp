// The saved connector state on real files: a forced close survives a restart on both
// backends, re-opening deletes the record, and LevelDB carries an older hash file over.
#include "routing/connectorstate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class ConnectorStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
    }
    void TearDown() override
    {
        connectorstate_shutdown();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }

    // Sets or clears the forced close of a connector of that name and saves it.
    void save(const char *name, bool forced)
    {
        connector_t *c = connector_create(name);
        if (forced)
            connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        EXPECT_EQ(connectorstate_save(c), 0);
        connector_free(c);
    }
    // Whether a new connector of that name comes up forced closed.
    bool loads_forced(const char *name)
    {
        connector_t *c = connector_create(name);
        connectorstate_load(c);
        bool forced = connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE;
        connector_free(c);
        return forced;
    }
    void restart(backend_t backend)
    {
        connectorstate_shutdown();
        ASSERT_EQ(connectorstate_init(backend), 0);
    }
    fs::path hashfile() const { return fs::path(spool_.path()) / "connectorstate.hdb"; }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
};

class ConnectorStateBoth : public ConnectorStateTest,
                           public ::testing::WithParamInterface<backend_t> {};

} // namespace

TEST_P(ConnectorStateBoth, ForcedCloseSurvivesARestartUntilReopened)
{
    const backend_t backend = GetParam();
    ASSERT_EQ(connectorstate_init(backend), 0);
    save("smsc1", true);
    save("smsc2", false);
    restart(backend);
    EXPECT_TRUE(loads_forced("smsc1"));
    EXPECT_FALSE(loads_forced("smsc2"));

    save("smsc1", false);
    restart(backend);
    EXPECT_FALSE(loads_forced("smsc1"));
    connectorstate_shutdown();
    // The record is gone, not kept with a cleared flag.
    if (backend == BACKEND_TC) {
        TCHDB *hdb = nullptr;
        ASSERT_EQ(tc_init("connectorstate", &hdb, 0), 0);
        EXPECT_EQ(tchdbrnum(hdb), 0u);
        tc_close(hdb);
    } else {
        leveldb_t *db = ldb_open("connectorstate");
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 0);
        ldb_close(db);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectorStateBoth,
                         ::testing::Values(BACKEND_TC, BACKEND_LEVELDB), [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

// A state found only in a leftover hash file applies under LevelDB; the file goes once it
// holds no record, and an empty one goes at the open.
TEST_F(ConnectorStateTest, LeftoverHashFileIsReadThenRemovedUnderLevelDB)
{
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    save("smsc1", true);
    save("smsc2", true);
    restart(BACKEND_LEVELDB);
    EXPECT_TRUE(loads_forced("smsc1"));
    EXPECT_TRUE(loads_forced("smsc2"));
    save("smsc1", false);
    EXPECT_TRUE(fs::exists(hashfile()));
    EXPECT_FALSE(loads_forced("smsc1"));
    save("smsc2", false);
    EXPECT_FALSE(fs::exists(hashfile()));
    EXPECT_FALSE(loads_forced("smsc2"));

    connectorstate_shutdown();
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    restart(BACKEND_LEVELDB);
    EXPECT_FALSE(fs::exists(hashfile())) << "an empty hash file stays";
}

TEST_F(ConnectorStateTest, OtherBackendsAreRefused)
{
    EXPECT_EQ(connectorstate_init(BACKEND_SERVICE), -1);
    EXPECT_EQ(connectorstate_init(BACKEND_NONE), -1);
}
