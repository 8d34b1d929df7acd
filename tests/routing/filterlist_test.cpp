// Filter lists: the result of the first holding line, readings that fail, and refresh.
#include "routing/filterlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "message/mgp.h"
#include "message/qe.h"
#include "support/testutil.h"

namespace {

struct FilterListTest : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        filterlists_init();
    }
    void TearDown() override { filterlists_cleanup(); }

    std::string path(const char *name) { return (dir_ / name).string(); }
    // The result for a message to dest, or "-" when no line holds.
    std::string lookup(filterlist_t *list, const char *dest)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_DESTADDR, dest);
        TestBuf result;
        vbuf_append(&result.b, "stale");
        int rc = filterlist_match(list, qe, &result.b);
        qe_free0(qe);
        return rc == 1 ? result.str() : rc == 0 ? "-" : "rc " + std::to_string(rc);
    }

    TempLogServer logs_{"log"};
    TempDir dir_{"zovfilter"};
};

TEST_F(FilterListTest, FirstHoldingLineGivesTheResult)
{
    // Relative names lie under the configuration directory.
    write_file(std::filesystem::path(logs_.base()) / "charges.txt",
               "# charges per destination\n"
               "\n"
               "5\tDESTADDR^46\n"
               "7\tDESTADDR^4,MSGTYPE=1   # a comment cuts the line\n"
               "0.5 EUR\tDESTADDR^9\r\n");
    filterlist_t *list = filterlist_findbyname("charges.txt");
    ASSERT_NE(list, nullptr);
    struct Case {
        const char *dest;
        const char *result;
    } cases[] = {{"4612", "5"}, {"4712", "7"}, {"999", "0.5 EUR"}, {"123", "-"}};
    for (const Case &c : cases)
        EXPECT_EQ(lookup(list, c.dest), c.result) << c.dest;

    write_file(path("all"), "1\tDESTADDR=\n");
    EXPECT_EQ(lookup(filterlist_findbyname(path("all").c_str()), "123"), "1");

    QE *qe = qe_create();
    TestBuf result;
    EXPECT_EQ(filterlist_match(nullptr, qe, &result.b), 0);
    EXPECT_EQ(filterlist_match(list, nullptr, &result.b), 0);
    qe_free0(qe);
}

// A list that fails to read gives no result, and is not read again on every lookup (each
// message would cost a file reading) but on the first lookup after a refresh.
TEST_F(FilterListTest, FailedReadingIsRememberedUntilRefresh)
{
    struct Case {
        const char *content; // nullptr: no file
        const char *logged;
    } cases[] = {
        {"5\tDESTADDR^46\n5 DESTADDR^47\n", "missing Tab on line 2"},
        {"5\tDESTADDR!46\n", "unknown operator"},
        {nullptr, "can't open"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string file = path(("bad" + std::to_string(n++)).c_str());
        if (c.content != nullptr)
            write_file(file, c.content);
        filterlist_t *list = filterlist_findbyname(file.c_str());
        log_capture();
        EXPECT_EQ(lookup(list, "4612"), "-") << c.logged;
        std::vector<std::string> lines = captured_lines();
        bool seen = false;
        for (const std::string &l : lines)
            seen = seen || contains(l, c.logged);
        EXPECT_TRUE(seen) << c.logged;

        write_file(file, "5\tDESTADDR^46\n");
        EXPECT_EQ(lookup(list, "4612"), "-") << c.logged;
        filterlists_refresh();
        EXPECT_EQ(lookup(list, "4612"), "5") << c.logged;
    }
}

TEST_F(FilterListTest, RefreshReadsTheFileAgain)
{
    write_file(path("list"), "5\tDESTADDR^46\n");
    filterlist_t *list = filterlist_findbyname(path("list").c_str());
    EXPECT_EQ(lookup(list, "4612"), "5");
    write_file(path("list"), "6\tDESTADDR^46\n");
    EXPECT_EQ(lookup(list, "4612"), "5");
    filterlists_refresh();
    EXPECT_EQ(lookup(list, "4612"), "6");
}

// Users read at login register their lists from many connector threads at once: each name
// must still give one list.
TEST_F(FilterListTest, OneListPerNameAcrossThreads)
{
    EXPECT_EQ(filterlist_findbyname(nullptr), nullptr);
    EXPECT_EQ(filterlist_findbyname("a"), filterlist_findbyname("a"));
    EXPECT_NE(filterlist_findbyname("a"), filterlist_findbyname("A"));

    const int nthreads = 6, nnames = 200;
    std::vector<std::vector<filterlist_t *>> got(nthreads, std::vector<filterlist_t *>(nnames));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < nnames; i++)
                got[t][i] = filterlist_findbyname(("list" + std::to_string(i)).c_str());
        });
    go = true;
    for (std::thread &th : threads)
        th.join();
    for (int i = 0; i < nnames; i++)
        for (int t = 1; t < nthreads; t++)
            ASSERT_EQ(got[t][i], got[0][i]) << "list" << i;
}

} // namespace
