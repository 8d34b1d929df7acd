// THROTTLE sections read from a server.cfg: each mode's verdict on the message over the
// limit, the edge of the time span, resolutions above 256, keys that cannot collide,
// settings that remove a section, the global and connector lists, and counters that are
// read back from LevelDB after a restart and trimmed from it when they expire.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes call these hooks on every allocation; GCC ships no header for them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
#define THROTTLE_TEST_MALLOC_HOOKS 1
#endif

#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/throttle.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "store/ldb.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

const time_t T0 = 1800000000;

struct Msg {
    std::string src, dest;
};

class ThrottleSectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        dynconf3_init();
        ASSERT_EQ(mgp_init_options(), 0);
        registry_.add(target_.conn);
    }
    void TearDown() override
    {
        throttling_shutdown();
        for (dynconf3_t *conf : confs_)
            dynconf3_discard(conf);
        dynconf3_destroy();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }
    // Reads the configuration and applies its sections.
    void configure(const std::string &text)
    {
        write_file(fs::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        confs_.push_back(conf);
        ASSERT_EQ(throttling_init(conf), 0);
    }
    // The daemon stopping and starting again on the same configuration.
    void restart()
    {
        throttling_shutdown();
        ASSERT_EQ(throttling_init(confs_.back()), 0);
    }
    int check(const char *name, const Msg &m, time_t now, int incoming = 1)
    {
        QE *qe = qe_create();
        if (!m.src.empty())
            qe_option_add(qe, MGP_KEY_SOURCEADDR, m.src.c_str());
        if (!m.dest.empty())
            qe_option_add(qe, MGP_KEY_DESTADDR, m.dest.c_str());
        throttling_result_cleanup(&result_);
        throttling_result_init(&result_);
        int v = throttling_check(name, qe, incoming, now, &result_);
        qe_free(qe);
        return v;
    }
    static std::string section(const char *name, const std::string &body)
    {
        return std::string("THROTTLE ") + name + " <\n" + body + ">\n";
    }
    int records(const char *name)
    {
        leveldb_t *db = ldb_open2(name, nullptr, 0);
        int n = ldb_foreach(db, nullptr, nullptr);
        ldb_close(db);
        return n;
    }

    TempLogServer logs_{"log"};
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    std::vector<dynconf3_t *> confs_;
    TestConnector target_{PROTOCOL_SMPP, "spare"};
    ConnectorRegistry registry_;
    struct Result : throttling_result_t {
        Result() { throttling_result_init(this); }
        ~Result() { throttling_result_cleanup(this); }
    } result_;
};

const Msg to1{"", "111"}, to2{"", "222"};

TEST_F(ThrottleSectionTest, ModesDecideOverTheLimit)
{
    struct Case {
        const char *mode;
        int incoming;
        int verdict;
        int delay;
        const char *text;
        const char *reroute;
    };
    const Case cases[] = {
        {"", 1, THROTTLING_REJECT, 0, "REJECT by t1", ""},
        {"", 0, THROTTLING_PASS, 51, "", ""},
        {"REJECT", 0, THROTTLING_REJECT, 0, "REJECT by t1", ""},
        {"DELAY", 1, THROTTLING_PASS, 51, "", ""},
        {"LOG", 1, THROTTLING_PASS, 0, "", ""},
        {"DROP", 1, THROTTLING_DROP, 0, "DROP by t1", ""},
        {"REROUTE:spare", 1, THROTTLING_REROUTE, 0, "REROUTE by t1", "spare"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.incoming);
        std::string mode = *c.mode != '\0' ? std::string("MODE=") + c.mode + "\n" : "";
        configure(section("t1", mode + "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n"));
        ASSERT_EQ(check("t1", to1, T0, c.incoming), THROTTLING_PASS);
        EXPECT_EQ(check("t1", to1, T0 + 10, c.incoming), c.verdict);
        EXPECT_EQ(result_.delay, c.delay);
        EXPECT_EQ(buf_text(&result_.status_info_text), c.text);
        EXPECT_EQ(buf_text(&result_.reroute_to), c.reroute);
        EXPECT_EQ(check("t1", to2, T0 + 10, c.incoming), THROTTLING_PASS);
        // The next case starts from empty counters.
        throttling_shutdown();
        fs::remove_all(fs::path(spool_.path()) / "leveldb");
    }
}

// A clock stepped back an hour holds a key for no more than its span: the messages
// counted before the step count as made at the step, and the limit holds from there.
TEST_F(ThrottleSectionTest, ClockSteppedBackHoldsAKeyOneSpanAtMost)
{
    configure(section("t1", "MODE=DELAY\nKEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n"));
    const time_t back = T0 - 3600;
    EXPECT_EQ(check("t1", to1, T0), THROTTLING_PASS);
    EXPECT_EQ(check("t1", to1, back), THROTTLING_PASS);
    EXPECT_EQ(result_.delay, 61);
    EXPECT_EQ(check("t1", to1, back + 61), THROTTLING_PASS);
    EXPECT_EQ(result_.delay, 0);
    EXPECT_EQ(check("t1", to1, back + 62), THROTTLING_PASS);
    EXPECT_EQ(result_.delay, 60);
}

TEST_F(ThrottleSectionTest, EdgeOfTheTimeSpanAndReason)
{
    configure(section("t1", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=2\nREASON=Slow down\n"));
    EXPECT_EQ(check("t1", to1, T0), THROTTLING_PASS);
    EXPECT_EQ(check("t1", to1, T0 + 1), THROTTLING_PASS);
    EXPECT_EQ(check("t1", to1, T0 + 60), THROTTLING_REJECT); // exactly a span after the first
    EXPECT_EQ(buf_text(&result_.status_info_text), "Slow down");
    EXPECT_EQ(check("t1", to1, T0 + 61), THROTTLING_PASS);
    EXPECT_EQ(check("t1", to1, T0 + 61), THROTTLING_REJECT); // the second still counts
    EXPECT_EQ(check("t1", to1, T0 + 62), THROTTLING_PASS);
}

TEST_F(ThrottleSectionTest, DelayedMessagesAreNotCounted)
{
    configure(section("t1", "MODE=DELAY\nKEYS=DESTADDR\nTIMESPAN=100s\nLIMIT=2\n"));
    EXPECT_EQ(check("t1", to1, T0), THROTTLING_PASS);
    EXPECT_EQ(check("t1", to1, T0 + 50), THROTTLING_PASS);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(check("t1", to1, T0 + 60 + i), THROTTLING_PASS);
        EXPECT_EQ(result_.delay, 100 - 60 - i + 1);
    }
    // Only the two within the limit are in the ring: the first expired, one slot is free.
    EXPECT_EQ(check("t1", to1, T0 + 101), THROTTLING_PASS);
    EXPECT_EQ(result_.delay, 0);
}

TEST_F(ThrottleSectionTest, KeysOfSeveralValuesDoNotCollide)
{
    configure(section("t1", "KEYS=SOURCEADDR, DESTADDR\nTIMESPAN=60\nLIMIT=1\n"));
    EXPECT_EQ(check("t1", {"a/", "b"}, T0), THROTTLING_PASS);
    EXPECT_EQ(check("t1", {"a", "/b"}, T0), THROTTLING_PASS);
    EXPECT_EQ(check("t1", {"", "a/b"}, T0), THROTTLING_PASS);
    EXPECT_EQ(check("t1", {"a/", "b"}, T0), THROTTLING_REJECT);
}

TEST_F(ThrottleSectionTest, LimitsAboveTheRingSizeUseAResolution)
{
    // 1000 becomes 250 slots of 4: 1000 messages pass, the next is over the limit.
    configure(section("t1", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=1000\n"));
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(check("t1", to1, T0 + i), THROTTLING_PASS) << i;
    EXPECT_EQ(check("t1", to1, T0 + 1000), THROTTLING_REJECT);
    // The first group of four expires with its first message.
    EXPECT_EQ(check("t1", to1, T0 + 3601), THROTTLING_PASS);

    log_capture();
    configure(section("t2", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=70000\n"));
    bool lowered = false;
    for (const std::string &l : captured_lines())
        lowered = lowered || contains(l, "`t2' has invalid LIMIT value 70000, lowered to 65536");
    EXPECT_TRUE(lowered);
    EXPECT_TRUE(contains(logs_.log("throttle.t2"), "allowing 65536 messages over 1 hour"))
        << logs_.log("throttle.t2");
}

TEST_F(ThrottleSectionTest, SettingsThatRemoveASectionAndTimeSpans)
{
    struct Case {
        const char *body;
        int valid;
        int timespan; // seconds, when valid
    };
    const Case cases[] = {
        {"MODE=REROUTE:nosuch\nKEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n", 0, 0},
        {"MODE=REROUTE\nKEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n", 0, 0},
        {"MODE=REROUTE:\nKEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n", 0, 0},
        {"MODE=reject\nKEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n", 0, 0},
        {"KEYS=NOSUCHKEY\nTIMESPAN=60\nLIMIT=1\n", 0, 0},
        {"KEYS=DESTADDR\nTIMESPAN=0s\nLIMIT=1\n", 0, 0},
        {"KEYS=DESTADDR\nTIMESPAN=1m:2\nLIMIT=1\n", 0, 0},
        {"KEYS=DESTADDR\nTIMESPAN=10\nLIMIT=1\n", 1, 60},
        {"KEYS=DESTADDR\nTIMESPAN=10s\nLIMIT=1\n", 1, 10},
        {"KEYS=DESTADDR\nTIMESPAN=2w\nLIMIT=1\n", 1, 604800},
        {"KEYS=8\nTIMESPAN=2m\nLIMIT=1\n", 1, 120},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // A new name each time: a section removed once stays removed within the test.
        std::string name = "s" + std::to_string(n++);
        configure(section(name.c_str(), c.body));
        ASSERT_EQ(check(name.c_str(), to1, T0), THROTTLING_PASS);
        if (!c.valid) {
            EXPECT_EQ(check(name.c_str(), to1, T0 + 1), THROTTLING_PASS);
            continue;
        }
        EXPECT_EQ(check(name.c_str(), to1, T0 + c.timespan), THROTTLING_REJECT);
        EXPECT_EQ(check(name.c_str(), to1, T0 + c.timespan + 1), THROTTLING_PASS);
    }
    // A section that becomes invalid on a reload is removed, and valid again on the next.
    configure(section("r", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n"));
    EXPECT_EQ(check("r", to1, T0), THROTTLING_PASS);
    configure(section("r", "KEYS=DESTADDR\nTIMESPAN=0s\nLIMIT=1\n"));
    EXPECT_EQ(check("r", to1, T0 + 1), THROTTLING_PASS);
    configure(section("r", "KEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n"));
    EXPECT_EQ(check("r", to1, T0 + 2), THROTTLING_REJECT);
}

TEST_F(ThrottleSectionTest, GlobalAndConnectorLists)
{
    configure("THROTTLE_IN=a, b\nTHROTTLE_OUT=b\n" +
              section("a", "MODE=DELAY\nKEYS=DESTADDR\nTIMESPAN=60\nLIMIT=1\n") +
              section("b", "MODE=DROP\nKEYS=DESTADDR\nTIMESPAN=30s\nLIMIT=1\n"));
    EXPECT_EQ(check(nullptr, to1, T0), THROTTLING_PASS);
    // The delaying section does not end the list; the dropping one after it decides.
    EXPECT_EQ(check(nullptr, to1, T0 + 1), THROTTLING_DROP);
    EXPECT_EQ(result_.delay, 60);
    EXPECT_EQ(check(nullptr, to2, T0 + 1, 0), THROTTLING_PASS);
    EXPECT_EQ(check(nullptr, to2, T0 + 2, 0), THROTTLING_DROP);

    pbuf_t *names = pbuf_create(2, 2, PBUF_NOFREE);
    vbuf_t missing, a;
    vbuf_init0(&missing);
    vbuf_init0(&a);
    vbuf_append(&missing, "nosuch");
    vbuf_append(&a, "a");
    pbuf_append(names, &missing);
    pbuf_append(names, &a);
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_DESTADDR, "333");
    EXPECT_EQ(throttling_check_list(names, qe, 1, T0, &result_), THROTTLING_PASS);
    EXPECT_EQ(throttling_check_list(names, qe, 0, T0 + 5, &result_), THROTTLING_PASS);
    EXPECT_EQ(result_.delay, 56);
    EXPECT_EQ(throttling_check_list(nullptr, qe, 1, T0, &result_), THROTTLING_PASS);
    qe_free(qe);
    pbuf_free(names);
    vbuf_freeptr(&missing);
    vbuf_freeptr(&a);
}

// Every mode keeps its counts across a restart: the message over the limit after the
// restart gets the mode's verdict, and the stored record is the CBOR map of the record format
// (an indefinite map whose "times" is a definite array of 8-byte unsigned integers).
TEST_F(ThrottleSectionTest, EveryModeReadsItsCountsBackAfterARestart)
{
    struct Case {
        const char *mode;
        int verdict, delay;
        const char *reroute;
    };
    const Case cases[] = {
        {"REJECT", THROTTLING_REJECT, 0, ""},
        {"DELAY", THROTTLING_PASS, 3600 - 100 + 1, ""},
        {"DROP", THROTTLING_DROP, 0, ""},
        {"REROUTE:spare", THROTTLING_REROUTE, 0, "spare"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        configure(section("m", std::string("MODE=") + c.mode +
                                   "\nKEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=2\n"));
        ASSERT_EQ(check("m", to1, T0), THROTTLING_PASS);
        ASSERT_EQ(check("m", to1, T0 + 1), THROTTLING_PASS);
        throttling_shutdown();

        // One record on disk, for the one destination: byte for byte.
        std::vector<std::string> values;
        leveldb_t *db = ldb_open2("throttle-m", nullptr, 0);
        ASSERT_NE(db, nullptr);
        ldb_foreach(
            db,
            [](const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
               void *arg) {
                EXPECT_EQ(keylen, 32u); // a SHA-256 digest
                (void)key;
                static_cast<std::vector<std::string> *>(arg)->emplace_back(value, valuelen);
                return 1;
            },
            &values);
        ldb_close(db);
        ASSERT_EQ(values.size(), 1u);
        std::string want = "\xbf\x65times\x82";
        for (uint64_t t : {(uint64_t)T0, (uint64_t)T0 + 1}) {
            want += '\x1b';
            for (int shift = 56; shift >= 0; shift -= 8)
                want += (char)((t >> shift) & 0xff);
        }
        want += '\xff';
        EXPECT_EQ(values[0], want);

        ASSERT_EQ(throttling_init(confs_.back()), 0);
        EXPECT_EQ(check("m", to1, T0 + 100), c.verdict);
        EXPECT_EQ(result_.delay, c.delay);
        EXPECT_EQ(buf_text(&result_.reroute_to), c.reroute);
        EXPECT_EQ(check("m", to2, T0 + 100), THROTTLING_PASS);
        throttling_shutdown();
        fs::remove_all(fs::path(spool_.path()) / "leveldb");
    }
}

#ifdef THROTTLE_TEST_MALLOC_HOOKS
std::atomic<size_t> largest_malloc{0};
void note_malloc(const volatile void *, size_t size)
{
    size_t seen = largest_malloc.load();
    while (size > seen && !largest_malloc.compare_exchange_weak(seen, size)) {
    }
}
void note_free(const volatile void *) {}
#endif

// A stored record that the writer could not have made is ignored before it is decoded: a
// count of gigabytes declared in a few bytes is never allocated, and a ring longer than any
// section has does not come back as counts.
TEST_F(ThrottleSectionTest, MalformedRecordsAreIgnoredBeforeTheyAreDecoded)
{
#ifndef THROTTLE_TEST_MALLOC_HOOKS
    GTEST_SKIP() << "needs the sanitizer allocator to see the largest allocation";
#else
    static bool hooked = false;
    if (!hooked)
        __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free);
    hooked = true;
    std::string long_ring = "\xbf\x65times\x99\x01\x2c"; // 300 times, all recent
    for (int i = 0; i < 300; i++) {
        uint64_t t = (uint64_t)T0 + 50;
        long_ring += '\x1b';
        for (int shift = 56; shift >= 0; shift -= 8)
            long_ring += (char)((t >> shift) & 0xff);
    }
    long_ring += '\xff';
    const std::string cases[] = {
        std::string("\x9a\x0f\xff\xff\xff", 5),
        std::string("\xbf\x65times\x9a\x0f\xff\xff\xff", 12),
        std::string("\xbf\x65times\x81\xbb\x00\x00\x00\x00\x10\x00\x00\x00", 18),
        long_ring,
    };
    for (const std::string &record : cases) {
        SCOPED_TRACE(record.size());
        configure(section("m", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=2\n"));
        ASSERT_EQ(check("m", to1, T0), THROTTLING_PASS);
        throttling_shutdown();
        leveldb_t *db = ldb_open2("throttle-m", nullptr, 0);
        ASSERT_NE(db, nullptr);
        std::vector<std::string> keys;
        ldb_foreach(
            db,
            [](const char *key, size_t keylen, const char *, size_t, time_t, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->emplace_back(key, keylen);
                return 1;
            },
            &keys);
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_EQ(ldb_update_record3(db, keys[0].data(), (int)keys[0].size(), record.data(),
                                     (int)record.size()),
                  0);
        ldb_close(db);

        largest_malloc = 0;
        ASSERT_EQ(throttling_init(confs_.back()), 0);
        EXPECT_EQ(check("m", to1, T0 + 100), THROTTLING_PASS);
        EXPECT_EQ(check("m", to1, T0 + 100), THROTTLING_PASS);
        EXPECT_EQ(check("m", to1, T0 + 100), THROTTLING_REJECT);
        EXPECT_LT(largest_malloc.load(), (size_t)64 << 20);
        throttling_shutdown();
        fs::remove_all(fs::path(spool_.path()) / "leveldb");
    }
#endif
}

TEST_F(ThrottleSectionTest, CountsSurviveARestartAndExpireFromDisk)
{
    configure(section("in/x", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=3\n") +
              section("big", "KEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=1000\n"));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(check("in/x", to1, T0 + i), THROTTLING_PASS);
    // 998 messages: 249 full groups of four and two of the 250th.
    for (int i = 0; i < 998; i++)
        ASSERT_EQ(check("big", to1, T0 + i), THROTTLING_PASS);
    ASSERT_EQ(check("in/x", to2, T0), THROTTLING_PASS);

    restart();
    EXPECT_EQ(check("in/x", to1, T0 + 100), THROTTLING_REJECT);
    EXPECT_EQ(check("in/x", to2, T0 + 100), THROTTLING_PASS);
    EXPECT_EQ(check("in/x", to2, T0 + 100), THROTTLING_PASS);
    EXPECT_EQ(check("in/x", to2, T0 + 100), THROTTLING_REJECT);
    EXPECT_EQ(check("in/x", to1, T0 + 3601), THROTTLING_PASS); // the first has expired
    // The group counter came back too: two more fit, the third is over.
    EXPECT_EQ(check("big", to1, T0 + 1000), THROTTLING_PASS);
    EXPECT_EQ(check("big", to1, T0 + 1000), THROTTLING_PASS);
    EXPECT_EQ(check("big", to1, T0 + 1000), THROTTLING_REJECT);

    // Once every ring is older than the span, trimming empties the databases.
    throttling_trim_at(T0 + 100000);
    for (int pass = 0; pass < 100; pass++)
        throttling_trim_at(T0 + 100000 + pass);
    throttling_shutdown();
    EXPECT_EQ(records("throttle-in-x"), 0);
    EXPECT_EQ(records("throttle-big"), 0);
}

} // namespace
