// The keyword store on real files in a temporary spool directory, with both backends:
// entries and their updates come back after a restart, concurrent appends and updates of
// one key lose nothing, the Tokyo Cabinet generations rotate, age and stay within their
// count, and LevelDB entries age one by one.
#include "store/kwstoredb.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dynconf3.h"
#include "message/kwstore.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

std::string text(const char *s)
{
    return s != nullptr ? s : "";
}

class KwStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        dynconf3_init();
    }
    void TearDown() override
    {
        kwstore_shutdown();
        configure("");
        dynconf3_discard(conf_);
        dynconf3_destroy();
        // Later tests find the store without a backend, as before any selection.
        kwstore_db_backend_init = nullptr;
        kwstore_db_backend_shutdown = nullptr;
        kwstore_db_backend_refresh = nullptr;
        kwstore_db_backend_add = nullptr;
        kwstore_db_backend_get = nullptr;
        kwstore_db_backend_remove = nullptr;
        kwstore_db_backend_expire = nullptr;
        kwstore_db_backend_get_entries = nullptr;
        kwstore_db_backend_update_record = nullptr;
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }
    // Reads the settings from a configuration of this text.
    void configure(const std::string &settings)
    {
        write_file(fs::path(logs_.base()) / "server.cfg", settings);
        dynconf3_t *c = dynconf3_new();
        ASSERT_NE(c, nullptr) << logs_.log("general");
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        conf_ = c;
        kwstore_refresh(conf_);
    }
    void open(backend_t backend)
    {
        kwstore_db_setbackend(backend);
        ASSERT_EQ(kwstore_init(), 0);
    }
    void restart(backend_t backend)
    {
        kwstore_shutdown();
        open(backend);
    }
    // Records message id from 111 to dest with MESSAGEIDIN kw; with kw_out as the submit
    // response does. The store's result.
    static int add(const char *kw, const char *kw_out = nullptr, const char *dest = "222",
                   int *flags = nullptr, const char *id = "1001")
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, "111");
        qe_option_add(qe, MGP_KEY_ORIGDESTADDR, dest);
        qe_option_add(qe, MGP_KEY_MESSAGEIDIN, kw);
        std::string out = std::string("o") + dest;
        int result = kwstore_add(nullptr, qe, kw_out ? "o111" : nullptr,
                                 kw_out ? out.c_str() : nullptr, kw_out);
        if (flags != nullptr)
            *flags = qe->flags;
        qe_free0(qe);
        return result;
    }
    // The entries under 111 and dest as "kw/kw_out", in stored order.
    static std::vector<std::string> entries(const char *kw = nullptr, const char *dest = "222")
    {
        std::vector<std::string> out;
        pbuf_t *found = kwstore_get(nullptr, "111", dest, kw);
        for (int i = 0; i < pbuf_size(found); i++) {
            auto *e = static_cast<kwentry_t *>(pbuf_getat(found, i));
            out.push_back(text(e->kw) + "/" + text(e->kw_out));
        }
        pbuf_free(found);
        return out;
    }
    fs::path generation(int i) const
    {
        return fs::path(spool_.path()) / ("kwstore-" + std::to_string(i) + ".hdb");
    }
    std::vector<int> generations() const
    {
        std::vector<int> present;
        for (int i = 1; i <= 8; i++)
            if (fs::exists(generation(i)))
                present.push_back(i);
        return present;
    }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    dynconf3_t *conf_ = nullptr;
};

class KwStoreBoth : public KwStore, public ::testing::WithParamInterface<backend_t> {};

// The entries in one generation file, as "kw/kw_out".
std::vector<std::string> in_file(const fs::path &path, const char *key)
{
    std::vector<std::string> out;
    TCHDB *hdb = tchdbnew();
    if (!tchdbopen(hdb, path.c_str(), HDBOREADER)) {
        tchdbdel(hdb);
        return out;
    }
    TestBuf k;
    vbuf_append(&k.b, key);
    pbuf_t *found = kwstore_tc_get_entries(hdb, &k.b);
    for (int i = 0; i < pbuf_size(found); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(found, i));
        out.push_back(text(e->kw) + "/" + text(e->kw_out));
    }
    pbuf_free(found);
    tc_close(hdb);
    return out;
}

} // namespace

// Entries, and the SMSC id and outgoing addresses an update gives one of them, are found
// again after a restart; a query by id finds that one only.
TEST_P(KwStoreBoth, EntriesSurviveARestart)
{
    configure("");
    open(GetParam());
    ASSERT_EQ(add("7", nullptr, "222", nullptr, "1007"), 0);
    ASSERT_EQ(add("8"), 0);
    ASSERT_EQ(add("9", nullptr, "333"), 0);
    ASSERT_EQ(add("7", "S7", "222", nullptr, "1007"), 0);
    restart(GetParam());

    EXPECT_EQ(entries(), (std::vector<std::string>{"7/S7", "8/"}));
    EXPECT_EQ(entries(nullptr, "333"), (std::vector<std::string>{"9/"}));
    pbuf_t *found = kwstore_get(nullptr, "111", "222", "7");
    ASSERT_EQ(pbuf_size(found), 1);
    auto *e = static_cast<kwentry_t *>(pbuf_getat(found, 0));
    EXPECT_STREQ(e->source_out, "o111");
    EXPECT_STREQ(e->dest_out, "o222");
    EXPECT_EQ(buf_text(&e->qeid_s), "1007");
    EXPECT_GT(e->sent_at, 0);
    pbuf_free(found);
    EXPECT_EQ(entries("nothing"), std::vector<std::string>{});
}

// Threads appending to one key while others update entries of that key: every entry is
// there at the end, and every update took.
TEST_P(KwStoreBoth, ConcurrentAppendsToOneKeyLoseNoEntry)
{
    configure("");
    open(GetParam());
    const int threads = 6, per_thread = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; i++) {
                std::string kw = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(add(kw.c_str()), 0);
                if (i % 2 == 1) {
                    std::string earlier = std::to_string(t) + "-" + std::to_string(i - 1);
                    EXPECT_EQ(add(earlier.c_str(), ("S" + earlier).c_str()), 0);
                }
            }
        });
    for (std::thread &w : workers)
        w.join();

    std::map<std::string, std::string> got;
    for (const std::string &e : entries()) {
        auto slash = e.find('/');
        EXPECT_TRUE(got.emplace(e.substr(0, slash), e.substr(slash + 1)).second) << e;
    }
    EXPECT_EQ(got.size(), (size_t)(threads * per_thread));
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per_thread; i++) {
            std::string kw = std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(got[kw], i % 2 == 0 ? "S" + kw : "") << kw;
        }
}

// KWSTORE_MAXENTRIES limits a key in the current Tokyo Cabinet file only; LevelDB takes
// every entry.
TEST_P(KwStoreBoth, MaxEntriesLimitsTokyoCabinetOnly)
{
    configure("KWSTORE_MAXENTRIES=3\n");
    open(GetParam());
    for (const char *kw : {"1", "2", "3"})
        ASSERT_EQ(add(kw), 0);
    int flags = 0;
    bool tc = GetParam() == BACKEND_TC;
    EXPECT_EQ(add("4", nullptr, "222", &flags), tc ? -1 : 0);
    EXPECT_EQ((flags & QE_FLAG_KWSTORE_FAILED) != 0, tc);
    EXPECT_EQ(entries().size(), tc ? 3u : 4u);
    EXPECT_EQ(add("1", nullptr, "333"), 0); // another key has room
}

INSTANTIATE_TEST_SUITE_P(Backends, KwStoreBoth, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const testing::TestParamInfo<backend_t> &info) {
                             return std::string(info.param == BACKEND_TC ? "TC" : "LevelDB");
                         });

// KWSTORE_ROTATE_SIZE: the size at which the current file rotates, with a unit and the
// number of files kept ("500M:5" when unset); a count below 1 is 1, a bad value leaves the
// defaults.
TEST_F(KwStore, RotateSettingReadsTheSizeAndCount)
{
    struct Case {
        const char *setting;
        long long size;
        int count;
    } cases[] = {
        {"", 524288000LL, 5}, // "500M:5"
        {"KWSTORE_ROTATE_SIZE=1G\n", 1073741824LL, 5},
        {"KWSTORE_ROTATE_SIZE=2048\n", 2048, 5},
        {"KWSTORE_ROTATE_SIZE=10k:3\n", 10240, 3},
        {"KWSTORE_ROTATE_SIZE=1m:0\n", 1048576, 1},
        {"KWSTORE_ROTATE_SIZE=lots\n", 536870912LL, 5},
    };
    kwstore_db_setbackend(BACKEND_TC);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        configure(c.setting);
        EXPECT_EQ(kwstore_tc_rotate_size(), c.size);
        EXPECT_EQ(kwstore_tc_rotate_count(), c.count);
    }
}

// With a tiny size every check rotates, at most once per 5 seconds: the current file moves
// to generation 2 and on, a new current file starts, and no more than five files are kept.
// An update whose entry sits only in an older file is applied there, and the index file
// of a generation moves with it.
TEST_F(KwStore, GenerationsRotateWithATinySizeLimit)
{
    open(BACKEND_TC);
    configure("KWSTORE_ROTATE_SIZE=1024\n");
    // Ahead of the wall clock, so that the checks of updates never rotate by themselves.
    const time_t t0 = time(nullptr) + 100000;
    ASSERT_EQ(add("a"), 0);
    write_file(generation(1).string() + ".idx.sourcedest.lex", "index");
    kwstore_check_rotate(t0);
    EXPECT_EQ(generations(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(fs::exists(generation(2).string() + ".idx.sourcedest.lex"));
    EXPECT_FALSE(fs::exists(generation(1).string() + ".idx.sourcedest.lex"));

    ASSERT_EQ(add("b"), 0);
    kwstore_check_rotate(t0 + 4); // too soon
    EXPECT_EQ(generations(), (std::vector<int>{1, 2}));
    kwstore_check_rotate(t0 + 5);
    EXPECT_EQ(generations(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(in_file(generation(3), "111-222"), std::vector<std::string>{"a/"});
    EXPECT_EQ(in_file(generation(2), "111-222"), std::vector<std::string>{"b/"});

    ASSERT_EQ(add("c"), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"c/", "b/", "a/"}));
    ASSERT_EQ(add("a", "Sa"), 0);
    EXPECT_EQ(in_file(generation(3), "111-222"), std::vector<std::string>{"a/Sa"});
    EXPECT_EQ(entries("a"), std::vector<std::string>{"a/Sa"});

    kwstore_check_rotate(t0 + 10);
    kwstore_check_rotate(t0 + 15);
    EXPECT_EQ(generations(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"c/", "b/", "a/Sa"}));
    // Five files at most: the oldest goes.
    kwstore_check_rotate(t0 + 20);
    EXPECT_EQ(generations(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"c/", "b/"}));
    ASSERT_EQ(add("d"), 0);
    restart(BACKEND_TC);
    EXPECT_EQ(entries(), (std::vector<std::string>{"d/", "c/", "b/"}));
}

// The LevelDB store ages entry by entry, as the expiry passes run: an entry older than
// KWSTORE_EXPIRES goes, a younger one under the same key stays, and a key left without
// entries is deleted, so that traffic alone cannot grow the store without bound.
TEST_F(KwStore, LevelDbEntriesAgeOneByOne)
{
    configure("KWSTORE_EXPIRES=3600\n");
    open(BACKEND_LEVELDB);
    ASSERT_EQ(add("a"), 0);
    ASSERT_EQ(add("b", nullptr, "333"), 0);
    const time_t t0 = time(nullptr);
    // A younger entry under the key of "a", made as the store makes them.
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, "111", "222", 1);
    kwentry_t *young = kwentry_create_with_key(&key);
    young->kw = xstrdup("c");
    young->sent_at = t0 + 5000;
    ASSERT_EQ(kwstore_db_add(young, "111", "222", "c", 1), 0);
    kwentry_free(young);

    kwstore_db_expire(); // nothing has aged yet
    EXPECT_EQ(entries(), (std::vector<std::string>{"a/", "c/"}));
    kwstore_leveldb_expire_at(t0 + 3600 - 60);
    EXPECT_EQ(entries(nullptr, "333"), std::vector<std::string>{"b/"});

    kwstore_leveldb_expire_at(t0 + 7200);
    EXPECT_EQ(entries(), std::vector<std::string>{"c/"});
    EXPECT_EQ(entries(nullptr, "333"), std::vector<std::string>{});
    // The key of "b" is deleted, not kept as an empty record: one record is left.
    kwstore_shutdown();
    leveldb_t *db = ldb_open2("kwstore", nullptr, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 1);
    ldb_close(db);
    vbuf_freeptr(&key);
}

// A generation older than KWSTORE_EXPIRES goes at the next rotation, whatever its number;
// an older generation above it (updated since) closes the gap, so that it is still read.
TEST_F(KwStore, ExpiredGenerationGoesAtTheNextRotation)
{
    open(BACKEND_TC);
    configure("KWSTORE_ROTATE_SIZE=1024\nKWSTORE_EXPIRES=3600\n");
    const time_t t0 = time(nullptr) + 100000;
    ASSERT_EQ(add("a"), 0);
    kwstore_check_rotate(t0);
    ASSERT_EQ(add("b"), 0);
    kwstore_check_rotate(t0 + 5);
    ASSERT_EQ(generations(), (std::vector<int>{1, 2, 3}));
    // Generation 2 ("b") was last written two hours ago.
    time_t old = time(nullptr) - 7200;
    struct utimbuf times = {old, old};
    ASSERT_EQ(utime(generation(2).c_str(), &times), 0);
    ASSERT_EQ(add("c"), 0);
    kwstore_check_rotate(t0 + 10);
    EXPECT_EQ(generations(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"c/", "a/"}));
    EXPECT_EQ(in_file(generation(3), "111-222"), std::vector<std::string>{"a/"});
}
