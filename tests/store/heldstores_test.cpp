// The spool's record of the stores it holds: a store of messages or reports that the
// record names and that is gone refuses its open (on both engines, also where a missing
// store is otherwise no error), while a store the daemon itself removed as empty, or one
// never created, opens as a new empty store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/heldstores.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class HeldStores : public SpoolTest {
protected:
    std::string record() const { return read_file(spool_ / "held-stores"); }
};

TEST_F(HeldStores, AGoneTokyoCabinetStoreIsRefusedAndOneRemovedAsEmptyIsNot)
{
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init2("qe", &hdb, 0, TC_INIT_HELD), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_EQ(record(), "qe.hdb\n");
    ASSERT_TRUE(tc_put(hdb, "k", 1, "v", 1));
    tc_close(hdb);

    fs::remove(spool_ / "qe.hdb");
    for (int flags : {TC_INIT_HELD, TC_INIT_HELD | TC_INIT_EXISTING}) {
        hdb = nullptr;
        EXPECT_EQ(tc_init2("qe", &hdb, 0, flags), -1) << flags;
        EXPECT_EQ(hdb, nullptr);
        EXPECT_FALSE(fs::exists(spool_ / "qe.hdb")) << "created over the lost store";
    }
    // Stores that are not held open as before.
    ASSERT_EQ(tc_init2("qe", &hdb, 0, 0), 0);
    tc_close(hdb);
    fs::remove(spool_ / "qe.hdb");

    // Taken out of the record by hand: a new empty store, named again.
    write_file(spool_ / "held-stores", "");
    ASSERT_EQ(tc_init2("qe", &hdb, 0, TC_INIT_HELD), 0);
    EXPECT_EQ(record(), "qe.hdb\n");
    // Removed as empty by the store itself: no longer named, and created anew.
    tc_close_and_remove_empty(&hdb, nullptr, "qe");
    EXPECT_FALSE(fs::exists(spool_ / "qe.hdb"));
    EXPECT_EQ(record(), "");
    EXPECT_EQ(tc_init2("qe", &hdb, 0, TC_INIT_HELD | TC_INIT_EXISTING), 0);
    EXPECT_EQ(hdb, nullptr);
    ASSERT_EQ(tc_init2("qe", &hdb, 0, TC_INIT_HELD), 0);
    tc_close(hdb);
}

// A spool from before the record: its stores are named at their first open.
TEST_F(HeldStores, StoresOfAnOlderSpoolAreNamedAtTheirOpen)
{
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init2("dlr", &hdb, 0, 0), 0);
    tc_close(hdb);
    leveldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    ldb_close(db);
    EXPECT_FALSE(fs::exists(spool_ / "held-stores"));

    ASSERT_EQ(tc_init2("dlr", &hdb, 0, TC_INIT_HELD | TC_INIT_EXISTING), 0);
    ASSERT_NE(hdb, nullptr);
    tc_close(hdb);
    db = ldb_open_held("qe");
    ASSERT_NE(db, nullptr);
    ldb_close(db);
    EXPECT_EQ(record(), "dlr.hdb\nleveldb/qe\n");
}

TEST_F(HeldStores, AGoneLevelDbStoreIsRefused)
{
    leveldb_t *db = ldb_open_held("dlr");
    ASSERT_NE(db, nullptr);
    ldb_close(db);
    fs::remove_all(spool_ / "leveldb/dlr");
    EXPECT_EQ(ldb_open_held("dlr"), nullptr);
    EXPECT_FALSE(fs::exists(spool_ / "leveldb/dlr"));
    // The record names the store, not the engine's directory for all of them.
    db = ldb_open_held("qe");
    ASSERT_NE(db, nullptr);
    ldb_close(db);
}

} // namespace
