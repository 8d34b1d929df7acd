// Address-translation pools: pool addresses from ADDRESSRANGE, a message from A to B leaving
// with a pool address and B's reply to that address coming back to A (plain, threaded with
// a quoted reply, and across destinations), the failures of replies that map to nothing,
// the take-over of the oldest mapping when a destination has used up the pool, expiry, and
// mappings that survive a restart on both store backends.
#include "store/sat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/storage.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/tree.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/xstring.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

struct Reply {
    int rc;
    std::string source, dest;
    QE *qe;
};

class SatPools : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        ASSERT_EQ(mgp_init_options(), 0);
        test_seqno_open();
        dynconf3_init();
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.path().c_str());
        saved_persistfiles_ = persistfiles;
        persistfiles = 0;
        out_.conn->type = CONNECTOR_TYPE_OUT;
        in_.conn->type = CONNECTOR_TYPE_IN;
    }
    void TearDown() override
    {
        stop();
        for (QE *qe : made_)
            qe_free0(qe);
        sat_db_setbackend(BACKEND_TC);
        persistfiles = saved_persistfiles_;
        kax_free(spooldir);
        spooldir = saved_spooldir_;
        dynconf3_destroy();
    }

    // Reads the sections, opens the store with the backend and points the sending
    // connector's SATPOOL_CREATE and the receiving one's SATPOOL_LOOKUP_IN at pool.
    int start(const std::string &sections, backend_t backend = BACKEND_TC, const char *pool = "p")
    {
        write_file(fs::path(logs_.base()) / "server.cfg", sections);
        conf_ = dynconf3_new();
        EXPECT_NE(conf_, nullptr);
        sat_db_setbackend(backend);
        int rc = satpool_createall(conf_, 1);
        use(pool);
        return rc;
    }
    void use(const char *name)
    {
        satpool_t *pool = satpool_find(name);
        out_.conn->satpool_create = pool;
        pbuf_free_ptr(&in_.conn->satpool_lookup_in);
        in_.conn->satpool_lookup_in = pbuf_create(1, 2, PBUF_NOFREE);
        pbuf_append(in_.conn->satpool_lookup_in, pool);
    }
    // As the daemon stops: the entries saved unless saved already, the store shut.
    void stop()
    {
        out_.conn->satpool_create = nullptr;
        pbuf_free_ptr(&in_.conn->satpool_lookup_in);
        satpools_shutdown();
        satpools_free();
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        conf_ = nullptr;
    }
    // A stop and a start on the same spool, with the stored entries loaded.
    void restart(const std::string &sections, backend_t backend)
    {
        stop();
        ASSERT_EQ(start(sections, backend), 0);
        ASSERT_EQ(sat_db_loadall(), 0);
    }

    QE *message(const char *text = nullptr, int charcode = CHARCODE_UNKNOWN)
    {
        QE *qe = qe_create();
        made_.push_back(qe);
        if (text != nullptr) {
            qe_option_add(qe, MGP_KEY_MESSAGE, text);
            qe_option_addint(qe, MGP_KEY_CHARCODE, charcode);
        }
        return qe;
    }
    // Sends from -> to out through the pool: the source it leaves with ("" on failure).
    std::string send(const char *from, const char *to, QE *qe = nullptr, int *rc = nullptr)
    {
        if (qe == nullptr)
            qe = message();
        qe_option_replace(qe, MGP_KEY_DESTADDR, to);
        TestBuf source, dest;
        vbuf_append(&source.b, from);
        vbuf_append(&dest.b, to);
        int r = sat_create(out_.cc, qe, 0, &source.b, &dest.b);
        if (rc != nullptr)
            *rc = r;
        return r == 0 ? source.str() : "";
    }
    // A message from -> to received and looked up in the pool.
    Reply reply(const char *from, const char *to, int msgtype = MGP_MSGTYPE_NORMAL)
    {
        QE *qe = message();
        qe_option_addint(qe, MGP_KEY_MSGTYPE, msgtype);
        TestBuf source, dest;
        vbuf_append(&source.b, from);
        vbuf_append(&dest.b, to);
        int rc = sat_restore(in_.cc, qe, 1, &source.b, &dest.b);
        return {rc, source.str(), dest.str(), qe};
    }
    // Moves the expiry of the mapping of address for destkey to now + secs.
    static void expire_in(const char *address, const char *destkey, time_t secs)
    {
        satpool_t *pool = satpool_find("p");
        mutex_lock(pool->lock);
        satentry_t *entry = sat_map_find(pool->sat_map, address, destkey);
        if (entry != nullptr) {
            list_extract(pool->list_expires, entry);
            list_extract(entry->list->list_expires, entry);
            entry->expire = time(nullptr) + secs;
            list_insert(entry->list->list_expires, entry);
            list_insert(pool->list_expires, entry);
        }
        mutex_unlock(pool->lock);
        EXPECT_NE(entry, nullptr) << address << "/" << destkey;
    }
    static std::string option(QE *qe, int key)
    {
        const char *v = qe_option_get(qe, key);
        return v != nullptr ? v : "";
    }

    TempLogServer logs_{"log"};
    TempDir spool_{"zovsatspool"};
    TestConnector out_{PROTOCOL_SMPP, "out"};
    TestConnector in_{PROTOCOL_SMPP, "in"};
    dynconf3_t *conf_ = nullptr;
    std::vector<QE *> made_;
    char *saved_spooldir_ = nullptr;
    int saved_persistfiles_ = 0;
};

std::string pool_section(const std::string &range, const std::string &extra = "")
{
    return "SATPOOL p <\nADDRESSRANGE=" + range + "\n" + extra + ">\n";
}

TEST_F(SatPools, AddressRangesGiveTheirAddresses)
{
    write_file(fs::path(logs_.base()) / "numbers", "700\n# a comment\n701-703\n");
    struct Case {
        const char *range;
        int size; // -1: the section is refused
        const char *first, *last;
    } cases[] = {
        {"49170000000-49170000099", 100, "49170000000", "49170000099"},
        {"100,105 - 107 200", 5, "100", "200"},
        {"300-300", 1, "300", "300"},
        {"@numbers", 4, "700", "703"},
        {"100-1000", -1, nullptr, nullptr},
        {"abc-abd", -1, nullptr, nullptr},
        // Seven differing digits and more span a million numbers from the low end at most,
        // and never gain a digit.
        {"9999990-0000000", 10, "9999990", "9999999"},
        {"4910000000-4919999999", 1000000, "4910000000", "4910999999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        int rc = start(pool_section(c.range));
        satpool_t *pool = satpool_find("p");
        if (c.size < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(pool, nullptr);
        } else {
            EXPECT_EQ(rc, 0);
            ASSERT_NE(pool, nullptr);
            EXPECT_EQ(satpool_size(pool), c.size);
            EXPECT_EQ(buf_text(&pool->first_address), c.first);
            EXPECT_EQ(buf_text(&pool->last_address), c.last);
        }
        stop();
    }
}

TEST_F(SatPools, MembershipComparesLengthBeforeBytes)
{
    ASSERT_EQ(start(pool_section("100-199")), 0);
    satpool_t *pool = satpool_find("p");
    for (const char *inside : {"100", "150", "199"})
        EXPECT_TRUE(satpool_contains(pool, inside)) << inside;
    for (const char *outside : {"1000000", "1500", "99", "2", "", "200"})
        EXPECT_FALSE(satpool_contains(pool, outside)) << outside;
    // A reply to an address that only sorts between the ends passes untouched.
    Reply r = reply("555", "1000000");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "1000000");
}

TEST_F(SatPools, ReplyToPoolAddressComesBackToTheSender)
{
    ASSERT_EQ(start(pool_section("900-909")), 0);
    QE *qe = message();
    qe_option_add(qe, MGP_KEY_SUBJECT, "hello");
    qe_option_add(qe, MGP_KEY_SOURCEFULLNAME, "Alice");
    qe_option_add(qe, MGP_KEY_USERNAME, "alice");
    qe_option_add(qe, MGP_KEY_ROUTESAT, "back");
    EXPECT_EQ(send("A", "B"), "900");
    // Without THREADED the same pair keeps its address, and the mapping takes the latest
    // message's details; another sender gets the next address.
    EXPECT_EQ(send("A", "B", qe), "900");
    EXPECT_EQ(option(qe, MGP_KEY_ORIGSOURCEADDR), "A");
    EXPECT_EQ(send("C", "B"), "901");
    EXPECT_EQ(send("C", "D"), "900");

    Reply r = reply("B", "900");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(r.source, "B");
    EXPECT_EQ(option(r.qe, MGP_KEY_SUBJECT), "Re: hello");
    EXPECT_EQ(option(r.qe, MGP_KEY_DESTFULLNAME), "Alice");
    EXPECT_EQ(option(r.qe, MGP_KEY_XUSERNAME), "alice");
    EXPECT_EQ(option(r.qe, MGP_KEY_ROUTE), "back");
    EXPECT_EQ(reply("B", "901").dest, "C");
    EXPECT_EQ(reply("D", "900").dest, "C");

    // A report of the message to B travels from B back to A.
    Reply report = reply("900", "B", MGP_MSGTYPE_DLR);
    EXPECT_EQ(report.rc, 0);
    EXPECT_EQ(report.source, "B");
    EXPECT_EQ(report.dest, "A");
    EXPECT_EQ(option(report.qe, MGP_KEY_ORIGID), "");
}

TEST_F(SatPools, RepliesThatMapToNothing)
{
    struct Case {
        const char *flags;
        const char *from, *to;
        int rc;
    } cases[] = {
        {"", "E", "900", SAT_RESULT_INVALID_SOURCEADDR}, // nobody wrote to E
        {"", "B", "905", SAT_RESULT_INVALID_DESTADDR},   // B was written from 900 only
        {"", "B", "800", 0},                             // not a pool address
        {"SOFTFAIL=1\n", "E", "900", 0},
        {"SOFTFAIL=1\n", "B", "905", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.flags) + c.from + "->" + c.to);
        ASSERT_EQ(start(pool_section("900-909", c.flags)), 0);
        ASSERT_EQ(send("A", "B"), "900");
        Reply r = reply(c.from, c.to);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.dest, c.to);
        EXPECT_EQ(r.source, c.from);
        stop();
    }
}

TEST_F(SatPools, ThreadedMessagesGetAnAddressEachAndQuoteTheOriginal)
{
    ASSERT_EQ(start(pool_section("900-909", "THREADED=1\nQUOTEDREPLY=1\n")), 0);
    QE *first = message("caf\xE9", CHARCODE_LATIN1);
    qe_option_add(first, MGP_KEY_MESSAGEID, "<m1@a>");
    qe_option_add(first, MGP_KEY_REFERENCES, "<m0@a>");
    EXPECT_EQ(send("A", "B", first), "900");
    QE *second = message("again");
    EXPECT_EQ(send("A", "B", second), "901");
    ASSERT_NE(option(first, MGP_KEY_ID), "");

    Reply r = reply("B", "900");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(option(r.qe, MGP_KEY_ORIGID), option(first, MGP_KEY_ID));
    EXPECT_EQ(option(r.qe, MGP_KEY_INREPLYTO), "<m1@a>");
    EXPECT_EQ(option(r.qe, MGP_KEY_REFERENCES), "<m0@a>");
    EXPECT_EQ(option(r.qe, MGP_KEY_QUOTEDREPLY), "caf\xC3\xA9");
    Reply r2 = reply("B", "901");
    EXPECT_EQ(r2.dest, "A");
    EXPECT_EQ(option(r2.qe, MGP_KEY_ORIGID), option(second, MGP_KEY_ID));
    EXPECT_EQ(option(r2.qe, MGP_KEY_QUOTEDREPLY), "again");
}

TEST_F(SatPools, IgnoringTheDestinationSharesAddressesAcrossDestinations)
{
    ASSERT_EQ(start(pool_section("900-901", "IGNORE_DESTADDR=1\nTHREADED=1\n")), 0);
    EXPECT_EQ(send("A", "+4915"), "900");
    EXPECT_EQ(send("C", "+4916"), "901");
    // A reply from any address finds the mapping; the sender becomes the address A wrote to.
    Reply r = reply("004915", "900");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(r.source, "+4915");
    Reply r2 = reply("anyone", "901");
    EXPECT_EQ(r2.dest, "C");
    EXPECT_EQ(r2.source, "+4916");
}

TEST_F(SatPools, UsedUpPoolHandsOverTheOldestMapping)
{
    ASSERT_EQ(start(pool_section("900-901")), 0);
    EXPECT_EQ(send("A", "B"), "900");
    EXPECT_EQ(send("C", "B"), "901");
    // A's mapping expires first (made within the same second, it is set a little earlier):
    // the third sender takes its address.
    expire_in("900", "B", 5);
    EXPECT_EQ(send("E", "B"), "900");
    EXPECT_EQ(reply("B", "900").dest, "E");
    EXPECT_EQ(reply("B", "901").dest, "C");
    // Other destinations have the whole pool still.
    EXPECT_EQ(send("A", "F"), "900");
}

TEST_F(SatPools, ExpiredMappingsAreRemoved)
{
    ASSERT_EQ(start(pool_section("900-909", "EXPIRE=0\n")), 0);
    EXPECT_EQ(send("A", "B"), "900");
    satpool_t *pool = satpool_find("p");
    EXPECT_EQ(reply("B", "900").dest, "A");
    satpools_expire();
    EXPECT_EQ(tree_count(pool->entries), 0);
    EXPECT_EQ(reply("B", "900").rc, SAT_RESULT_INVALID_SOURCEADDR);
    // The address is free again.
    EXPECT_EQ(send("C", "B"), "900");
}

// Connector threads translate and restore side by side while the main loop expires: every
// sender keeps an address of its own and every reply finds its sender.
TEST_F(SatPools, ConcurrentSendersKeepTheirOwnAddresses)
{
    ASSERT_EQ(start(pool_section("1000-1999")), 0);
    constexpr int kThreads = 4, kSenders = 100;
    std::vector<std::vector<std::string>> given(kThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<TestConnector>> outs;
    for (int t = 0; t < kThreads; t++) {
        outs.push_back(std::make_unique<TestConnector>(PROTOCOL_SMPP, "out"));
        outs.back()->conn->satpool_create = satpool_find("p");
    }
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            TestConnector &out = *outs[t];
            for (int i = 0; i < kSenders; i++) {
                std::string from = "s" + std::to_string(t) + "-" + std::to_string(i);
                QE *qe = qe_create();
                TestBuf source, dest;
                vbuf_append(&source.b, from.c_str());
                vbuf_append(&dest.b, "B");
                EXPECT_EQ(sat_create(out.cc, qe, 0, &source.b, &dest.b), 0);
                given[t].push_back(source.str());
                qe_free0(qe);
            }
        });
    std::thread expiry([&] {
        while (!done)
            satpools_expire();
    });
    for (auto &th : threads)
        th.join();
    done = true;
    expiry.join();
    for (auto &out : outs)
        out->conn->satpool_create = nullptr;
    std::set<std::string> addresses;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kSenders; i++) {
            addresses.insert(given[t][i]);
            EXPECT_EQ(reply("B", given[t][i].c_str()).dest, "s" + std::to_string(t) + "-" + std::to_string(i));
        }
    EXPECT_EQ(addresses.size(), size_t(kThreads * kSenders));
}

// ---- Store -------------------------------------------------------------------------------

class SatStore : public SatPools, public ::testing::WithParamInterface<backend_t> {};

TEST_P(SatStore, MappingsSurviveARestart)
{
    const std::string sections = pool_section("900-909", "THREADED=1\nQUOTEDREPLY=1\n");
    for (int files : {0, 1}) {
        SCOPED_TRACE(files ? "saved at once" : "saved at shutdown");
        fs::remove_all(spool_.path());
        fs::create_directories(spool_.path());
        persistfiles = files;
        ASSERT_EQ(start(sections, GetParam()), 0);
        QE *qe = message("hi");
        qe_option_add(qe, MGP_KEY_MESSAGEID, "<m1@a>");
        EXPECT_EQ(send("A", "B", qe), "900");
        EXPECT_EQ(send("C", "B"), "901");
        restart(sections, GetParam());
        Reply r = reply("B", "900");
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.dest, "A");
        EXPECT_EQ(option(r.qe, MGP_KEY_INREPLYTO), "<m1@a>");
        EXPECT_EQ(option(r.qe, MGP_KEY_QUOTEDREPLY), "hi");
        EXPECT_EQ(reply("B", "901").dest, "C");
        // The loaded mappings hold their addresses for the next message.
        EXPECT_EQ(send("E", "B"), "902");
        stop();
    }
}

// Packs an entry as the store keeps it.
std::string packed(const char *pool, const char *dest, const char *source, const char *sat,
                   time_t expire)
{
    satentry_t *entry = satentry_create();
    entry->expire = expire;
    vbuf_append(&entry->sourceaddr, source);
    vbuf_append(&entry->sat_sourceaddr, sat);
    TestBuf value, poolname, destkey;
    vbuf_append(&poolname.b, pool);
    vbuf_append(&destkey.b, dest);
    storage_pack_sat(&value.b, entry, &destkey.b, &poolname.b);
    satentry_free(entry);
    return value.str();
}

TEST_P(SatStore, LoadingRefusesWhatMayNotJoin)
{
    const std::string sections = pool_section("900-909");
    ASSERT_EQ(start(sections, GetParam()), 0);
    time_t now = time(nullptr);
    struct Case {
        std::string key;
        std::string value;
        bool joins;
    } cases[] = {
        {std::string(16, 'a'), packed("p", "B", "A", "900", now + 600), true},
        {std::string(16, 'b'), packed("p", "B", "C", "900", now + 600), false}, // same address
        {std::string(16, 'c'), packed("p", "B", "D", "950", now + 600), false}, // outside the range
        {std::string(16, 'd'), packed("p", "B", "E", "901", now - 1), false},   // expired
        {std::string(16, 'e'), packed("q", "B", "F", "902", now + 600), false}, // unknown pool
        {std::string(16, 'f'), "short", false},
        // A key longer than an id is refused, never copied past the 16 bytes.
        {std::string(40, 'g'), packed("p", "G", "H", "903", now + 600), false},
        {std::string(4, 'h'), packed("p", "I", "J", "904", now + 600), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sat_add_loaded(c.key.data(), (int)c.key.size(), c.value.data(),
                                 (int)c.value.size(), 0, now) == 0,
                  c.joins)
            << c.key;
    EXPECT_EQ(reply("B", "900").dest, "A");
    EXPECT_EQ(reply("H", "903").rc, SAT_RESULT_INVALID_SOURCEADDR);
    EXPECT_EQ(reply("J", "904").rc, SAT_RESULT_INVALID_SOURCEADDR);
}

INSTANTIATE_TEST_SUITE_P(Backends, SatStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB");
                         });

TEST_F(SatPools, DroppedRecordsLeaveTheHashFile)
{
    const std::string sections = pool_section("900-909", "EXPIRE=1\n");
    ASSERT_EQ(start(sections, BACKEND_TC), 0);
    EXPECT_EQ(send("A", "B"), "900");
    EXPECT_EQ(send("C", "B"), "901");
    // One mapping has run out by the time the store is loaded again.
    expire_in("900", "B", -5);
    restart(sections, BACKEND_TC);
    EXPECT_EQ(reply("B", "900").rc, SAT_RESULT_INVALID_DESTADDR);
    EXPECT_EQ(reply("B", "901").dest, "C");
    TCHDB *hdb = nullptr;
    stop();
    ASSERT_EQ(tc_init2("sat", &hdb, 0, TC_INIT_EXISTING), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_EQ(tchdbrnum(hdb), 1u);
    tc_close(hdb);
}

TEST_F(SatPools, OldHashFileIsCarriedIntoLevelDB)
{
    const std::string sections = pool_section("900-909");
    ASSERT_EQ(start(sections, BACKEND_TC), 0);
    EXPECT_EQ(send("A", "B"), "900");
    restart(sections, BACKEND_LEVELDB);
    satpool_t *pool = satpool_find("p");
    satentry_t *entry = sat_map_find(pool->sat_map, "900", "B");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->flags & (SATENTRY_IN_TC | SATENTRY_IN_LEVELDB), SATENTRY_IN_TC | SATENTRY_IN_LEVELDB);
    EXPECT_TRUE(fs::exists(fs::path(spool_.path()) / "sat.hdb"));
    // Removing the mapping removes both copies: the drained hash file goes.
    mutex_lock(pool->lock);
    satentry_remove(entry, 0);
    list_extract(pool->list_expires, entry);
    mutex_unlock(pool->lock);
    satentry_free(entry);
    EXPECT_FALSE(fs::exists(fs::path(spool_.path()) / "sat.hdb"));
    restart(sections, BACKEND_LEVELDB);
    EXPECT_EQ(reply("B", "900").rc, SAT_RESULT_INVALID_SOURCEADDR);
}

TEST_F(SatPools, SpoolFilesAndExport)
{
    ASSERT_EQ(start(pool_section("900-909")), 0);
    fs::path file = fs::path(spool_.path()) / "sat-1.dat";
    time_t expire = time(nullptr) + 600;
    write_file(file, "poolname: p\ndestaddr: B\nsourceaddr: A\nsat: 903\nsubject: Re: x&y\n"
                     "origmessage: 6869\nexpire: " + std::to_string(expire) + "\n");
    satentry_load(nullptr, file.c_str(), time(nullptr));
    EXPECT_FALSE(fs::exists(file));
    Reply r = reply("B", "903");
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(option(r.qe, MGP_KEY_SUBJECT), "Re: x&y");
    // A file naming an unknown pool goes without its entry.
    write_file(file, "poolname: q\ndestaddr: D\nsourceaddr: C\nsat: 904\n");
    satentry_load(nullptr, file.c_str(), time(nullptr));
    EXPECT_FALSE(fs::exists(file));

    fs::path xml = fs::path(spool_.path()) / "export.xml";
    FILE *fp = fopen(xml.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    sat_export(fp);
    fclose(fp);
    std::string text = read_file(xml);
    EXPECT_TRUE(contains(text, "<sat>\n<pool>p</pool>\n<destaddr>B</destaddr>\n")) << text;
    // Renewed by the reply.
    EXPECT_TRUE(contains(text, "<expire>")) << text;
    EXPECT_FALSE(contains(text, "<expire>" + std::to_string(expire) + "</expire>")) << text;
    EXPECT_TRUE(contains(text, "<sat_sourceaddr>903</sat_sourceaddr>")) << text;
    EXPECT_TRUE(contains(text, "<origmessage encoding='hex'>6869</origmessage>")) << text;
    EXPECT_TRUE(contains(text, "<subject>Re: x&amp;y</subject>")) << text;
    EXPECT_TRUE(contains(text, "<origdestaddr>") == false) << text;
}

} // namespace
