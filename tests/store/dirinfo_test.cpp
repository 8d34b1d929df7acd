#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/dirinfo.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class DirinfoTest : public testing::Test {
protected:
    void SetUp() override { dirinfo_init(); }
    void TearDown() override { dirinfo_clear(); }

    // The path of a new file of the type (number as id) and its leaf; "" when refused.
    std::string next(int type, int number, dirinfo_t **leaf = nullptr, int create = 1,
                     const char *idtext = nullptr)
    {
        TestBuf path;
        dirinfo_t *got = dirinfo_getfilename2(spool_.c_str(), type, "kwsession", number, idtext,
                                              &path.b, create);
        if (leaf != nullptr)
            *leaf = got;
        if (got == nullptr) {
            EXPECT_EQ(path.str(), "");
            return "";
        }
        return path.str();
    }
    // As next(), and writes the file, the way a record writer does.
    std::string write_next(int type, int number, dirinfo_t **leaf = nullptr)
    {
        std::string path = next(type, number, leaf);
        if (!path.empty())
            write_file(path, "x");
        return path;
    }
    std::string rel(const std::string &path) const
    {
        return fs::path(path).lexically_relative(spool_.path()).string();
    }

    TempDir spool_{"zovspool"};
};

TEST_F(DirinfoTest, NewFilesFillTheLowestLeafWithRoom)
{
    dirinfo_t *first = nullptr;
    std::string path0 = write_next(DIRINFO_BASE_KWSESSION, 0, &first);
    EXPECT_EQ(rel(path0), "kwsession/000/000/000/kwsession-00000000.dat");
    ASSERT_NE(first, nullptr);
    struct stat st;
    ASSERT_EQ(stat((spool_ / "kwsession/000/000/000").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::vector<std::string> paths{path0};
    for (int i = 1; i < 256; i++)
        paths.push_back(write_next(DIRINFO_BASE_KWSESSION, i));
    EXPECT_EQ(first->count, 256);

    // Asking again for a file that exists does not take another place.
    EXPECT_EQ(next(DIRINFO_BASE_TRANSACTION, 1, nullptr, 1, "abc"),
              spool_.path() + "/trans/000/000/000/kwsession-abc.dat");
    write_file(spool_ / "trans/000/000/000/kwsession-abc.dat", "x");
    dirinfo_t *trans = nullptr;
    next(DIRINFO_BASE_TRANSACTION, 1, &trans, 1, "abc");
    EXPECT_EQ(trans->count, 1);

    dirinfo_t *second = nullptr;
    EXPECT_EQ(rel(write_next(DIRINFO_BASE_KWSESSION, 256, &second)),
              "kwsession/000/000/001/kwsession-00000256.dat");
    EXPECT_NE(second, first);
    EXPECT_EQ(dirinfo_get_parent(second), dirinfo_get_parent(first));

    // A deleted file frees its place: the next file goes back to the lowest leaf.
    ASSERT_EQ(dirinfo_unlink(first, paths[5].c_str()), 0);
    EXPECT_FALSE(fs::exists(paths[5]));
    EXPECT_EQ(first->count, 255);
    EXPECT_EQ(rel(write_next(DIRINFO_BASE_KWSESSION, 900)),
              "kwsession/000/000/000/kwsession-00000900.dat");
    EXPECT_EQ(rel(write_next(DIRINFO_BASE_KWSESSION, 901)),
              "kwsession/000/000/001/kwsession-00000901.dat");
    EXPECT_EQ(second->count, 2);
}

TEST_F(DirinfoTest, WithoutCreateAMissingDirectoryRefuses)
{
    // No type directory, then no level directories, then all there.
    EXPECT_EQ(next(DIRINFO_BASE_QE, 1, nullptr, 0), "");
    EXPECT_FALSE(fs::exists(spool_ / "qe"));
    fs::create_directories(spool_ / "qe/000/000");
    EXPECT_EQ(next(DIRINFO_BASE_QE, 1, nullptr, 0), "");
    EXPECT_FALSE(fs::exists(spool_ / "qe/000/000/000"));
    fs::create_directories(spool_ / "qe/000/000/000");
    dirinfo_t *leaf = nullptr;
    EXPECT_EQ(rel(next(DIRINFO_BASE_QE, 1, &leaf, 0)), "qe/000/000/000/kwsession-00000001.dat");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->count, 0);  // only a file being made takes a place

    // Neither a type outside the five nor a missing spool directory gives a path.
    EXPECT_EQ(next(5, 1), "");
    EXPECT_EQ(dirinfo_find(-1), nullptr);
    TestBuf path;
    EXPECT_EQ(dirinfo_getfilename2((spool_ / "gone").c_str(), DIRINFO_BASE_DLR, "dlr", 1, nullptr,
                                   &path.b, 1),
              nullptr);
}

TEST_F(DirinfoTest, PictureRebuiltFromDisk)
{
    dirinfo_t *root = dirinfo_find(DIRINFO_BASE_QE);
    ASSERT_NE(root, nullptr);

    // A name that is no number within 0..255 never receives new files, and finding it again
    // (the daily clean-up walks the tree too) gives the same node.
    for (const char *odd : {"tmp", "256", "12a", "", "-1"}) {
        SCOPED_TRACE(odd);
        dirinfo_t *child = dirinfo_getchild(root, odd);
        ASSERT_NE(child, nullptr);
        EXPECT_GE(child->index, 256);
        EXPECT_EQ(dirinfo_getchild(root, odd), child);
        EXPECT_EQ(dirinfo_get_parent(child), root);
    }
    dirinfo_t *odd = dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(root, "tmp"), "x"), "y");
    dirinfo_addchild(odd);

    // Numbered directories keep the names they have on disk, and their files are counted.
    dirinfo_t *a = dirinfo_getchild(root, "000");
    dirinfo_t *b = dirinfo_getchild(a, "0");
    dirinfo_t *full = dirinfo_getchild(b, "000");
    dirinfo_t *partial = dirinfo_getchild(b, "1");
    EXPECT_EQ(partial->index, 1);
    EXPECT_EQ(dirinfo_getchild(b, "001"), partial);
    for (int i = 0; i < 256; i++)
        dirinfo_addchild(full);
    dirinfo_addchild(partial);
    fs::create_directories(spool_ / "qe/000/0/1");

    dirinfo_t *leaf = nullptr;
    EXPECT_EQ(rel(next(DIRINFO_BASE_QE, 3, &leaf)), "qe/000/0/1/kwsession-00000003.dat");
    EXPECT_EQ(leaf, partial);
    EXPECT_EQ(partial->count, 2);
    EXPECT_EQ(odd->count, 1);
    EXPECT_FALSE(fs::exists(spool_ / "qe/000/000"));
}

TEST_F(DirinfoTest, DeletingCountsOnlyFilesThatGo)
{
    dirinfo_t *leaf = nullptr;
    std::string kept = write_next(DIRINFO_BASE_DLR, 1, &leaf);
    std::string gone = next(DIRINFO_BASE_DLR, 2);  // counted, never written
    ASSERT_EQ(leaf->count, 2);

    EXPECT_EQ(dirinfo_unlink(leaf, gone.c_str()), -1);
    EXPECT_EQ(leaf->count, 2);
    ASSERT_EQ(dirinfo_unlink(leaf, kept.c_str()), 0);
    EXPECT_EQ(leaf->count, 1);
    EXPECT_EQ(dirinfo_unlink(leaf, kept.c_str()), -1);
    EXPECT_EQ(leaf->count, 1);

    // A directory path: removed when empty, kept otherwise; a count never drops below 0.
    fs::path dir = fs::path(kept).parent_path();
    write_file(dir / "other", "x");
    EXPECT_EQ(dirinfo_unlink(nullptr, dir.c_str()), -1);
    EXPECT_TRUE(fs::exists(dir));
    fs::remove(dir / "other");
    dirinfo_t *empty = dirinfo_getchild(leaf, "nothing-counted");
    EXPECT_EQ(dirinfo_unlink(empty, dir.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(empty->count, 0);
}

TEST_F(DirinfoTest, ConcurrentWritersNeverOverfillALeaf)
{
    const int threads = 4, per_thread = 200;
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++)
                made[t].push_back(write_next(DIRINFO_BASE_SAT, t * per_thread + i));
        });
    for (std::thread &w : workers)
        w.join();

    std::set<std::string> paths;
    std::map<std::string, int> per_dir;
    for (const auto &list : made)
        for (const std::string &p : list) {
            ASSERT_FALSE(p.empty());
            paths.insert(p);
            per_dir[fs::path(p).parent_path().string()]++;
        }
    EXPECT_EQ(paths.size(), (size_t)(threads * per_thread));
    ASSERT_EQ(per_dir.size(), 4u);
    for (const auto &[dir, n] : per_dir) {
        SCOPED_TRACE(dir);
        EXPECT_LE(n, 256);
    }
    EXPECT_EQ(per_dir[spool_.path() + "/sat/000/000/003"], threads * per_thread - 3 * 256);
}

} // namespace
