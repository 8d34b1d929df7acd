// LevelDB stores in a read-only run: the engine rewrites a database at every open, so the
// store is read from a private copy whose writes never reach the spool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "store/ldb.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class LdbReadonly : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        const char *tmp = getenv("TMPDIR");
        if (tmp != nullptr)
            saved_tmp_ = tmp;
        had_tmp_ = tmp != nullptr;
        setenv("TMPDIR", scratch_.c_str(), 1);
    }
    void TearDown() override
    {
        spool_readonly = 0;
        kax_free(spooldir);
        spooldir = saved_;
        if (had_tmp_)
            setenv("TMPDIR", saved_tmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Every file below the spool with its content and modification time.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(spool_.path())) {
            std::string content = e.is_regular_file() ? read_file(e.path()) : "/";
            out[fs::relative(e.path(), spool_.path()).string()] =
                std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + " " +
                content;
        }
        return out;
    }
    static std::string get(leveldb_t *db, const char *key)
    {
        vbuf_t value;
        vbuf_init0(&value);
        EXPECT_EQ(ldb_read_vbuf2(db, key, -1, &value), 0);
        std::string out(vbuf_notnull(&value), (size_t)vbuf_length(&value));
        vbuf_freeptr(&value);
        return out;
    }
    static int count(leveldb_t *db) { return ldb_foreach(db, nullptr, nullptr); }

    TempDir spool_{"zovspool"};
    TempDir scratch_{"zovscratch"};
    char *saved_ = nullptr;
    std::string saved_tmp_;
    bool had_tmp_ = false;
};

TEST_F(LdbReadonly, StoreIsReadFromAPrivateCopyAndLeftAsItWas)
{
    leveldb_t *db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ldb_update_record3(db, "k1", 2, "v1", 2), 0);
    ldb_close(db);
    auto before = files();

    spool_readonly = 1;
    db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(get(db, "k1"), "v1");
    // Written into the copy, where the run may read it back.
    ASSERT_EQ(ldb_update_record3(db, "k2", 2, "v2", 2), 0);
    EXPECT_EQ(get(db, "k2"), "v2");
    // A store that does not exist is an empty one, and is not made in the spool.
    leveldb_t *missing = ldb_open("missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(count(missing), 0);
    EXPECT_EQ(ldb_open2("absent", nullptr, 0), nullptr);
    ldb_close(missing);
    ldb_close(db);

    EXPECT_EQ(files(), before);
    EXPECT_TRUE(fs::is_empty(scratch_.path()));

    spool_readonly = 0;
    db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(get(db, "k1"), "v1");
    EXPECT_EQ(get(db, "k2"), "");
    ldb_close(db);
}

TEST_F(LdbReadonly, NoLeveldbDirectoryIsMadeInAnEmptySpool)
{
    spool_readonly = 1;
    leveldb_t *db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(count(db), 0);
    ldb_close(db);
    EXPECT_TRUE(fs::is_empty(spool_.path()));
    EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

} // namespace
