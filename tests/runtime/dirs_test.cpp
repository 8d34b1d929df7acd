/*
 * Checks how the base and spool directories are chosen and created, and how files and directories
 * are removed. Each test gets a fresh temporary directory set as ZOVDIR, so relative spool
 * settings resolve below it and results can be compared as full paths.
 */
#include "runtime/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/memory.h"
#include "support/testutil.h"

class Dirs : public ::testing::Test {
protected:
    // Turns the allocated result into a string and releases it; a failed init shows up as
    // "(null)".
    std::string spool(const char *setting)
    {
        char *p = spooldir_init(setting);
        std::string s = p ? p : "(null)";
        kax_free(p);
        return s;
    }
    static bool is_empty_dir(const std::string &path)
    {
        // The error_code overloads make a missing path answer false instead of throwing.
        std::error_code ec;
        return std::filesystem::is_directory(path, ec) &&
               std::filesystem::is_empty(path, ec);
    }
    // Declaration order matters: env_ and base_ are initialised from dir_, which must exist first.
    TempDir dir_{"dirs_test_"};
    EnvGuard env_{"ZOVDIR", dir_.c_str()};
    std::string base_ = dir_.path();
};

TEST_F(Dirs, ZovdirFromEnvironment)
{
    char *d = zovdir_init();
    EXPECT_EQ(std::string(d), base_);
    kax_free(d);
    // Hides the fixture's ZOVDIR for the rest of this test, which brings out the built-in default.
    EnvGuard unset("ZOVDIR", nullptr);
    d = zovdir_init();
    EXPECT_STREQ(d, "/etc/zov");
    kax_free(d);
}

TEST_F(Dirs, SpoolDirectoryChoices)
{
    EXPECT_EQ(spool(nullptr), base_ + "/spool");
    EXPECT_EQ(spool(""), base_ + "/spool");
    EXPECT_EQ(spool("myspool"), base_ + "/myspool");
    std::string abs = base_ + "/abs";
    // An absolute setting is taken as it stands, not joined to the base.
    EXPECT_EQ(spool(abs.c_str()), abs);
    for (const char *sub : {"/spool", "/myspool", "/abs"}) {
        std::string path = base_ + sub;
        EXPECT_TRUE(is_empty_dir(path)) << path;  // created, and the probe file removed
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    }
    // an existing directory is used as it is
    EXPECT_EQ(spool("myspool"), base_ + "/myspool");
}

TEST_F(Dirs, UnusableSpoolDirectory)
{
    std::string file = base_ + "/plainfile";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    // exists but is no directory: no file can be made in it
    EXPECT_EQ(spool("plainfile"), "(null)");
    // cannot be created
    EXPECT_EQ(spool("plainfile/sub"), "(null)");
    // Root ignores permission bits and could write into the 0500 directory, so this case holds
    // only for other users.
    if (geteuid() != 0) {
        std::string ro = base_ + "/ro";
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        EXPECT_EQ(spool("ro"), "(null)");
    }
}

TEST_F(Dirs, UnlinkFilesAndDirectories)
{
    std::string file = base_ + "/f";
    std::string dir = base_ + "/d";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(kax_unlink(file.c_str()), 0);
    EXPECT_EQ(kax_unlink(dir.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The file is already gone, so a second removal reports failure.
    EXPECT_EQ(kax_unlink(file.c_str()), -1);
    EXPECT_TRUE(is_empty_dir(base_));
}
