// The end of report records on a clock the test sets: expiry reports, clearing an hour
// later, trimming of the oldest records; the XML export and the legacy files read at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "message/dlr.h"
#include "message/dlrindex.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "support/dlrfixture.h"
#include "support/testutil.h"

namespace {

// These are globals because the hooks installed in SetUp capture nothing and can reach only static
// data. g_mu guards g_received; g_now is changed by the test between passes.
std::mutex g_mu;
std::vector<QE *> g_received;
time_t g_now = 1700000000;
connector_t *g_in = nullptr;
connectorchild_t *g_in_cc = nullptr;

// Stands in for the connector core. It takes over the report entry, so the entry stays readable
// for the checks until TearDown frees it.
int capture(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_received.push_back(qe);
    return 0;
}

// Runs the record engine on a settable time and collects its reports. A test caches records with
// chosen times, moves g_now, calls dlr_checkexpire and looks at the reports and at the engine's
// indexes.
struct DlrExpireTest : DlrFixture {
    void SetUp() override
    {
        DlrFixture::SetUp();
        g_now = 1700000000;
        g_in = in.conn;
        g_in_cc = in.cc;
        // The engine reads g_now at each call, so adding to it moves time forward without
        // sleeping.
        dlr_clock = [] { return g_now; };
        dlr_services = dlr_services_t{};
        dlr_services.handle_received = capture;
        // Only "in" is known. A record received on another name, such as "gone", finds no
        // connector, which is how the tests model a removed one.
        dlr_services.getbyname = [](const char *name) {
            return strcmp(name, "in") == 0 ? g_in : (connector_t *)nullptr;
        };
        dlr_services.getdummychild = [](connector_t *) { return g_in_cc; };
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> l(g_mu);
        for (QE *qe : g_received)
            qe_free0(qe);
        g_received.clear();
        // The hooks go before the base TearDown because g_mu is still locked there: a report
        // arriving through capture on this thread would try to lock it a second time.
        dlr_services = dlr_services_t{};
        dlr_clock = nullptr;
        DlrFixture::TearDown();
    }
    // A cached record with the given times, received on connector.
    static dlr_t *record(const char *id, time_t created, time_t expires, int value = 1, const char *connector = "in")
    {
        dlr_t *dlr = dlr_create();
        dlr->id = xstrdup(id);
        dlr->status = value;
        dlr->created = created;
        dlr->expires = expires;
        dlr->destaddr = xstrdup("4917012345");
        dlr->connectorname = xstrdup(connector);
        // The engine owns the record from here on. The returned pointer carries no hold, so it may
        // be used only until a pass removes the record; tests that need a hold take one with
        // dlr_extractbyid.
        dlr_cache(dlr);
        return dlr;
    }
    static std::vector<std::pair<std::string, int>> reports()
    {
        std::lock_guard<std::mutex> l(g_mu);
        std::vector<std::pair<std::string, int>> out;
        for (QE *qe : g_received) {
            const char *o = qe_option_get(qe, MGP_KEY_ORIGID);
            out.emplace_back(o != nullptr ? o : "", qe_option_getint(qe, MGP_KEY_STATUS, -1));
        }
        return out;
    }
    // Looks in the id index directly, because dlr_extractbyid waits for a held record and would
    // block a test that holds it itself. It also finds records that have expired but are not yet
    // cleared.
    static bool present(const char *id)
    {
        mutex_lock(dlr_engine.busy_lock);
        bool p = dlr_engine.idmap.count(id) != 0;
        mutex_unlock(dlr_engine.busy_lock);
        return p;
    }
    // Counts list_expired, the records past their time that are still kept; list_expires is the
    // other list, of those still to come due.
    static int expired_count()
    {
        mutex_lock(dlr_engine.busy_lock);
        int n = (int)dlr_engine.list_expired.size();
        mutex_unlock(dlr_engine.busy_lock);
        return n;
    }
};

TEST_F(DlrExpireTest, RecordsExpireWhenTheirTimeHasComeAndGoAfterTheirReport)
{
    // A record is due in the very second of its expiry time: g_now counts as expired, g_now + 1
    // does not.
    record("due", g_now - 100, g_now);
    record("later", g_now - 100, g_now + 1);
    dlr_checkexpire();
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, int>>{{"due", MGP_STATUS_UNKNOWN}}));
    EXPECT_FALSE(present("due")); // the expiry report ended it
    EXPECT_TRUE(present("later"));

    g_now += 1;
    dlr_checkexpire();
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(records(), 0);
}

TEST_F(DlrExpireTest, ExpiryStatusAndSuppressedReports)
{
    configure("DLR_EXPIRES_STATUS=5\nDLR_EXPIRES_ERROR=7\n");
    record("global", g_now - 10, g_now);
    dlr_t *own = record("own", g_now - 10, g_now);
    // The status sits in the flags from bit 4 up. When set there it wins over the configured 5;
    // "global" leaves these bits empty and gets the 5.
    own->flags |= (MGP_STATUS_FAILED << 4); // the sending connector's DLR_EXPIRES_STATUS
    record("killed", g_now - 10, g_now, 0x21);
    dlr_t *fake = record("fake", g_now - 10, g_now);
    fake->flags |= DLR_FLAG_FAKE;
    record("nofailure", g_now - 10, g_now, 0x11); // no report of an outcome other than delivered
    dlr_t *forwarded = record("forwarded", g_now - 10, g_now);
    forwarded->flags |= DLR_FLAG_FORWARDED;
    dlr_checkexpire();

    auto got = reports();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"global", 5}, {"own", MGP_STATUS_FAILED}}));
    {
        // The configured error 7 goes into both reports, also into the one whose status came from
        // the record's own flags.
        std::lock_guard<std::mutex> l(g_mu);
        for (QE *qe : g_received)
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_BUFFEREDSTATUS, -1), 7);
    }
    // No report for 0x21, 0x11 or a fake record, but all are gone; a record whose report was
    // forwarded waits for its final report.
    EXPECT_FALSE(present("killed"));
    EXPECT_FALSE(present("fake"));
    EXPECT_FALSE(present("nofailure"));
    EXPECT_TRUE(present("forwarded"));
}

TEST_F(DlrExpireTest, RecordOfARemovedConnectorExpiresAndIsClearedAnHourLater)
{
    // Without a connector there is nobody to report to, and so no report that would end the
    // record. It moves to the expired list and can still be found by id.
    record("orphan", g_now - 10, g_now, 1, "gone");
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    // Not left outside every list: it waits among the expired records.
    EXPECT_EQ(expired_count(), 1);
    EXPECT_TRUE(present("orphan"));

    g_now += 3600;
    dlr_checkexpire();
    EXPECT_TRUE(present("orphan")); // exactly an hour: stays
    g_now += 1;
    dlr_checkexpire();
    EXPECT_EQ(records(), 0);
}

TEST_F(DlrExpireTest, HeldRecordsAreSetAsideAndClearedOnceReleased)
{
    dlr_t *held = record("held", g_now - 10, g_now, 1, "gone");
    dlr_checkexpire();
    ASSERT_EQ(expired_count(), 1);
    dlr_t *h = dlr_extractbyid("held");
    ASSERT_EQ(h, held);
    // Two hours is well past the one-hour limit, so only the hold keeps the record. It must stay
    // on the expired list meanwhile, or no later pass would find it to clear.
    g_now += 7200;
    dlr_checkexpire();
    EXPECT_TRUE(present("held"));
    EXPECT_EQ(expired_count(), 1);
    dlr_release(h);
    dlr_checkexpire();
    EXPECT_EQ(records(), 0);

    // A record held at its expiry time is not expired under its holder.
    record("busy", g_now - 10, g_now);
    h = dlr_extractbyid("busy");
    ASSERT_NE(h, nullptr);
    // The pass skips the held record without losing its expiry: the next pass after the release
    // sends the one report.
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    dlr_release(h);
    dlr_checkexpire();
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(DlrExpireTest, TrimmingDropsTheOldestWithoutReports)
{
    // While the engine holds DLRSSIZE records or more, the oldest go.
    configure("DLRSSIZE=3\n");
    record("b", g_now - 50, g_now + 1000);
    record("c", g_now - 40, g_now + 1000);
    record("a", g_now - 50, g_now + 1000); // same created as b: the smaller id goes first
    record("d", g_now - 10, g_now + 1000);
    // Four records against a limit of 3: "a" goes and leaves three, which still reaches the limit,
    // so "b" goes too and two remain.
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(present("a"));
    EXPECT_FALSE(present("b"));
    EXPECT_EQ(records(), 2);

    // A held oldest record is passed by and stays first in the trim order.
    record("e", g_now - 5, g_now + 1000);
    dlr_t *h = dlr_extractbyid("c");
    ASSERT_NE(h, nullptr);
    // Now c, d and e stand at the limit. With c held, the next oldest, d, goes in its place. After
    // the release, f and g make four again, and c and e are dropped as the oldest.
    dlr_checkexpire();
    EXPECT_TRUE(present("c"));
    EXPECT_FALSE(present("d"));
    dlr_release(h);
    record("f", g_now - 2, g_now + 1000);
    record("g", g_now - 1, g_now + 1000);
    dlr_checkexpire();
    EXPECT_FALSE(present("c"));
    EXPECT_FALSE(present("e"));
    EXPECT_EQ(records(), 2);
    EXPECT_TRUE(reports().empty());
}

TEST_F(DlrExpireTest, OrderedListsStaySortedWhateverOrderRecordsComeIn)
{
    // Sessions enter records with interleaved ids, across a second's turn; the lists are
    // ordered by time, ties by id, whatever place the insertion tried first.
    const char *ids[] = {"100", "200", "101", "201", "099", "102", "300", "1000"};
    // The same offset goes into created and expires, so both lists must show one order. Ids
    // compare as text, which puts "1000" between "100" and "101".
    const int secs[] = {5, 5, 5, 5, 6, 4, 5, 5};
    for (size_t i = 0; i < std::size(ids); i++)
        record(ids[i], g_now - 10 + secs[i], g_now + 1000 + secs[i]);
    auto order = [](const dlr_orderlist_t &list) {
        mutex_lock(dlr_engine.busy_lock);
        std::string s;
        for (const dlr_orderkey_t &k : list)
            s += k.id + " ";
        mutex_unlock(dlr_engine.busy_lock);
        return s;
    };
    EXPECT_EQ(order(dlr_engine.trimlist), "102 100 1000 101 200 201 300 099 ");
    EXPECT_EQ(order(dlr_engine.list_expires), "102 100 1000 101 200 201 300 099 ");

    // A changed time moves the record; one removed leaves both lists and the count.
    dlr_t *h = dlr_extractbyid("201");
    ASSERT_NE(h, nullptr);
    // Only created changes, so 201 moves to the front of the trim list and keeps its place in the
    // expiry list. Caching it again must also drop the entry under the old time, or it would
    // appear twice.
    h->created = g_now - 10 + 3;
    dlr_cache(h);
    dlr_release(h);
    h = dlr_extractbyid("101");
    ASSERT_NE(h, nullptr);
    dlr_remove(h);
    dlr_release(h);
    EXPECT_EQ(order(dlr_engine.trimlist), "201 102 100 1000 200 300 099 ");
    EXPECT_EQ(order(dlr_engine.list_expires), "102 100 1000 200 201 300 099 ");
    EXPECT_EQ(records(), 7);
}

TEST_F(DlrExpireTest, ExportWritesTheSetFieldsAsCharacterData)
{
    dlr_t *only = dlr_create();
    only->id = xstrdup("7");
    only->created = 1234;
    // Markup characters become entities, 0x7F passes unchanged and the byte 0xE9 becomes a
    // character reference. The keyword holds 0x01, which no reference can express in XML 1.0, so
    // its bytes 41 01 are written as hex.
    only->destaddr = xstrdup("49<1>&\"'\x7F\xE9");
    only->keyword = xstrdup("A\x01"); // no XML 1.0 text can carry it: hex
    dlr_cache(only);

    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    dlr_export(fp);
    // The memory stream settles buf and len when it is closed, so they are read only afterwards;
    // the buffer is then the test's to free.
    fclose(fp);
    EXPECT_EQ(std::string(buf, len), "<dlr>\n <id>7</id>\n <created>1234</created>\n"
                                     " <destaddr>49&lt;1&gt;&amp;&quot;&apos;\x7F&#xE9;</destaddr>\n"
                                     " <keyword encoding=\"hex\">4101</keyword>\n</dlr>\n");
    free(buf);
}

TEST_F(DlrExpireTest, LegacySpoolFilesAreReadIntoRecordsAndDeleted)
{
    std::filesystem::path dir = std::filesystem::path(logs.base()) / "spool";
    std::filesystem::create_directories(dir);
    // The id comes from the file name, with or without "dlr-". Numbers are read as far as their
    // digits go: "12x" gives 12 and "none" gives 0. A line without a colon does not stop the load.
    write_file(dir / "dlr-77.dat", "status: 1\nkeyword: A1\nconnector: smsc1\nstate: 3\nflags: 256\n"
                                   "created: 12x\nexpires: none\ndestaddrin: 0049 1\nnonsense\n");
    write_file(dir / "20031.dat", "destaddr: 491\n");
    dlr_load((dir / "dlr-77.dat").c_str(), nullptr);
    dlr_load((dir / "20031.dat").c_str(), nullptr);
    dlr_load((dir / "dlr-missing.dat").c_str(), nullptr);
    ASSERT_EQ(dlr_import(0), 0);

    EXPECT_FALSE(std::filesystem::exists(dir / "dlr-77.dat"));
    EXPECT_FALSE(std::filesystem::exists(dir / "20031.dat"));
    EXPECT_EQ(records(), 2);
    dlr_t *dlr = dlr_extractbyid("77");
    ASSERT_NE(dlr, nullptr);
    EXPECT_EQ(dlr->status, 1);
    EXPECT_STREQ(dlr->keyword, "A1");
    EXPECT_STREQ(dlr->connectorname, "smsc1");
    EXPECT_STREQ(vbuf_tostring(dlr->destaddrin->address), "0049 1");
    EXPECT_EQ(dlr->created, 12);
    EXPECT_EQ(dlr->expires, 0);
    EXPECT_EQ(dlr->flags & DLR_FLAG_FREEIT, 0); // a file cannot mark a record for removal
    dlr_release(dlr);
    EXPECT_EQ(kw_count("A1"), 1);
    EXPECT_TRUE(present("20031"));
}

struct DatCase {
    const char *name, *text;
    std::vector<std::string> ids;
};

TEST_F(DlrExpireTest, DlrsDatIsReadOnceAndDeleted)
{
    // A field is a line starting with "!", and "-" closes a record. A closed record may be short,
    // as "2" with two fields is. At the end of the file an unclosed one counts with its ten
    // fields, but not with three.
    std::vector<DatCase> cases = {
        {"two records", "!1\n!100\n!200\n!491\n!K1\n!in1\n!in\n!\n!bob\n!2\n!extra\n-\n!2\n!5\n-\n", {"1", "2"}},
        {"old format", "abc\n!1\n", {}},
        {"end of file inside a record", "!1\n!100\n-\n!2\n!100\n!200\n", {"1"}},
        {"complete at end of file", "!3\n!1\n!2\n!4\n!K\n!\n!in\n!\n!\n!0\n", {"3"}},
    };
    std::filesystem::path dir = std::filesystem::path(logs.base()) / "conf";
    std::filesystem::create_directories(dir);
    for (const DatCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "dlrs.dat", c.text);
        dlr_import_dlrsdat(dir.c_str());
        EXPECT_FALSE(std::filesystem::exists(dir / "dlrs.dat"));
        std::vector<std::string> ids;
        mutex_lock(dlr_engine.busy_lock);
        for (auto &e : dlr_engine.idmap)
            ids.push_back(e.first);
        mutex_unlock(dlr_engine.busy_lock);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        // Only the first case has two ids, and only there does record "1" carry the full set of
        // fields checked below.
        if (c.ids.size() == 2) {
            dlr_t *dlr = dlr_extractbyid("1");
            ASSERT_NE(dlr, nullptr);
            EXPECT_EQ(dlr->created, 100);
            EXPECT_EQ(dlr->expires, 200);
            EXPECT_STREQ(dlr->keyword, "K1");
            EXPECT_STREQ(dlr->connectorname, "in");
            EXPECT_EQ(dlr->route, nullptr);
            EXPECT_STREQ(dlr->xusername, "bob");
            // The store marks where it keeps a copy; the file sets nothing but the fake bit.
            EXPECT_EQ(dlr->flags & ~(DLR_FLAG_CHANGED | DLR_FLAG_STORED | DLR_FLAG_FROM_TC |
                                     DLR_FLAG_FROM_LEVELDB),
                      2);
            dlr_release(dlr);
        }
        mutex_lock(dlr_engine.busy_lock);
        // The records are collected first because removing one erases it from idmap and would
        // invalidate the iterator of the loop. The cases share one engine, so each must leave it
        // empty for the next id comparison.
        std::vector<dlr_t *> all;
        for (auto &e : dlr_engine.idmap)
            all.push_back(e.second);
        for (dlr_t *d : all)
            dlr_remove_locked(d);
        mutex_unlock(dlr_engine.busy_lock);
    }
}

} // namespace
