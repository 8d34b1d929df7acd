// The power-cut library that crash tests preload (tests/support/powercut/) leaves each
// tracked file as its last sync found it. zov_powercut_probe runs a fixed series of writes
// and syncs under it (probe.cpp lists them) and is cut at each sync in turn: the tracked
// directory must hold what the syncs before the cut covered, the directory outside it
// every write, and the process must have died of SIGKILL after making the mark.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/powercut.h"
#include "support/testutil.h"
#include "support/toolrun.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Name and content of every file of a directory.
using Files = std::map<std::string, std::string>;

struct CutCase {
    const char *name;
    int after; // the sync that cuts; 0: none, the probe runs to its end
    Files tracked;
    Files outside;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

// "JELL! there" grown to 16 bytes by ftruncate.
const std::string kGrown("JELL! there\0\0\0\0\0", 16);

const CutCase kCases[] = {
    // Only the synced file exists; b, c and out were made after the cut.
    {"AfterFsync", 1, {{"a", "hello world"}}, {}},
    // The pwrite and the shrinking ftruncate of a are undone, the appends to b synced.
    {"AfterFdatasync", 2, {{"a", "hello world"}, {"b", "one,two,"}}, {{"out", "x1"}}},
    // c was created and written but never synced: it is there, empty. writev to b undone.
    {"AfterSyncFileRange", 3, {{"a", "HELLO"}, {"b", "one,two,"}, {"c", ""}}, {{"out", "x1x2"}}},
    // A directory's sync counts. a's writes on both sides of a close and reopen are undone,
    // so is a second descriptor's pwrite to b, renamed since: the rename stays.
    {"AfterDirectoryFsync", 4,
     {{"a", "HELLO"}, {"b.moved", "one,two,"}, {"c", ""}},
     {{"out", "x1x2x3"}}},
    // An msync counts; the write through the mapping is there at once.
    {"AfterMsync", 5,
     {{"a", "HELLO"}, {"b.moved", "one,two,"}, {"c", ""}},
     {{"out", "X1x2x3"}}},
    // A sync through a second, read-only descriptor covers what the first one wrote. The
    // truncation of b.moved by an open with O_TRUNC is undone.
    {"AfterSyncOfSecondDescriptor", 6,
     {{"a", kGrown}, {"b.moved", "one,two,"}, {"c", ""}},
     {{"out", "X1x2x3"}}},
    // Tracked but never cut: every write lands where it should.
    {"NoCut", 0,
     {{"a", kGrown}, {"b.moved", "cut short"}, {"c", "never synced"}},
     {{"out", "X1x2x3"}}},
};

Files files_in(const fs::path &dir)
{
    Files files;
    for (const auto &entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = read_file(entry.path());
    return files;
}

class PowerCutLibrary : public testing::TestWithParam<CutCase> {};

TEST_P(PowerCutLibrary, LeavesEachFileAsItsLastSyncFoundIt)
{
    const CutCase &c = GetParam();
    TempDir dir("zovpowercut");
    fs::path tracked = dir / "tracked", outside = dir / "outside", mark = dir / "cut.mark";
    fs::create_directory(tracked);
    fs::create_directory(outside);

    ToolResult r = tool_run(ZOV_POWERCUT_PROBE, {tracked.string(), outside.string()},
                            powercut_env(tracked.string(), c.after, mark.string()), 60s);

    if (c.after > 0) {
        EXPECT_EQ(r.signal, SIGKILL) << "exit code " << r.code;
        EXPECT_TRUE(fs::exists(mark));
    } else {
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(fs::exists(mark));
    }
    EXPECT_EQ(files_in(tracked), c.tracked);
    EXPECT_EQ(files_in(outside), c.outside);
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutLibrary, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CutCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
