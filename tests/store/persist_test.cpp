// Spool record files: the lines and element lines the record modules write and read, the
// load of a spool tree left by an older installation (messages queued, reports into the
// engine, files where no tree is never read), and the daily clean-up, which forgets old
// files but never a message that is still on hold or still valid.
#include "store/persist.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "daemon/zovd.h"
#include "message/dlrindex.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/vbufappend.h"
#include "store/dirinfo.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/dlrfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Takes the contents by length, so a zero byte inside would survive, and then frees them. The
// vbuf_t itself stays with the caller, who keeps it on the stack and must take the text only once.
std::string text_of(vbuf_t *b)
{
    std::string s(vbuf_notnull(b), (size_t)vbuf_length(b));
    vbuf_freeptr(b);
    return s;
}

TEST(PersistLines, WritersSkipEmptyValuesAndReadersTakeTheirKeyOnly)
{
    vbuf_t out;
    vbuf_init0(&out);
    // The last argument limits the length: 2 of "xyz" gives "xy", and -1 takes the whole string. A
    // null text or a length of 0 writes no line at all, so c and d are missing from the expected
    // text.
    persist_appendstring(&out, "a", "xyz", 2);
    persist_appendstring(&out, "b", "whole", -1);
    persist_appendstring(&out, "c", nullptr, 3);
    persist_appendstring(&out, "d", "x", 0);
    vbuf_t *empty = vbuf_createbuf("");
    vbuf_t *v = vbuf_createbuf("v v");
    persist_appendvbuf(&out, "e", empty);
    persist_appendvbuf(&out, "f", v);
    // A zero is a value here and gets its line, unlike an empty text. The element writer for
    // integers tested further down leaves zero out.
    persist_appendint(&out, "g", 0);
    persist_appendtime(&out, "h", (time_t)4102444800LL);
    vbuf_destroy(empty);
    vbuf_destroy(v);
    EXPECT_EQ(text_of(&out), "a: xy\nb: whole\nf: v v\ng: 0\nh: 4102444800\n");

    vbuf_t s;
    vbuf_init0(&s);
    // The buffer starts with other contents to show that a successful parse replaces them instead
    // of appending.
    vbuf_append(&s, "old");
    EXPECT_TRUE(persist_parsestring("poolname: a b\n", "poolname", &s));
    EXPECT_EQ(std::string(vbuf_notnull(&s)), "a b");
    // The key must match as a whole and be followed by a colon and a space, so a longer key and a
    // value set directly against the colon are both refused.
    EXPECT_FALSE(persist_parsestring("poolnamex: a", "poolname", &s));
    EXPECT_FALSE(persist_parsestring("poolname:a", "poolname", &s));
    vbuf_freeptr(&s);

    // The prefix chooses the base: 0x1F is 31, and 017 is octal, 1 * 8 + 7 = 15. The last row is 2
    // to the power of 32, which only the 64-bit readers can take.
    const struct {
        const char *line;
        bool ok;
        int64_t value;
    } numbers[] = {
        {"expire: 42\n", true, 42},     {"expire: 0x1F", true, 31},   {"expire: 017", true, 15},
        {"expire: -5", true, -5},       {"expire:", false, 0},        {"expire: none", false, 0},
        {"expires: 1", false, 0},       {"expire 1", false, 0},       {"expire: 4294967296", true, 4294967296LL},
    };
    for (const auto &c : numbers) {
        int64_t v64 = -1;
        EXPECT_EQ(persist_parseint64(c.line, "expire", &v64), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(v64, c.value) << c.line;
        }
        // The int reader must refuse what does not fit instead of cutting it off: 4294967296 would
        // become 0. Whenever it refuses, the target keeps its earlier value, here -1.
        int v = -1;
        bool fits = c.ok && c.value >= INT32_MIN && c.value <= INT32_MAX;
        EXPECT_EQ(persist_parseint(c.line, "expire", &v), fits) << c.line;
        EXPECT_EQ(v, fits ? (int)c.value : -1) << c.line;
        time_t t = 0;
        EXPECT_EQ(persist_parsetime(c.line, "expire", &t), c.ok) << c.line;
    }
}

TEST(PersistLines, ElementLinesEscapeTextsAndLeaveOutEmptyOnes)
{
    vbuf_t out;
    vbuf_init0(&out);
    persist_appendxml_int(&out, "zero", 0);
    persist_appendxml_int(&out, "lb", -3);
    persist_appendxml_time(&out, "expires", (time_t)1700000000);
    persist_appendxml_string(&out, "none", nullptr);
    persist_appendxml_string(&out, "empty", "");
    persist_appendxml_string(&out, "username", "a<b>&c");
    // The length is given explicitly, and the same two bytes go through both writers. The
    // hexadecimal one must give 01AB in upper case; of the plain one it is only checked that the
    // control byte does not come through raw.
    vbuf_t *bytes = vbuf_createbuf2("\x01\xAB", 2);
    persist_appendxml_vbuf(&out, "t", bytes);
    persist_appendxml_vbuf_hex(&out, "route", bytes);
    vbuf_destroy(bytes);
    std::string got = text_of(&out);
    EXPECT_EQ(got.find("zero"), std::string::npos);
    EXPECT_EQ(got.find("none"), std::string::npos);
    EXPECT_EQ(got.find("empty"), std::string::npos);
    EXPECT_TRUE(contains(got, " <lb>-3</lb>\n")) << got;
    EXPECT_TRUE(contains(got, " <expires>1700000000</expires>\n")) << got;
    EXPECT_TRUE(contains(got, " <username>a&lt;b&gt;&amp;c</username>\n")) << got;
    EXPECT_TRUE(contains(got, " <route encoding='hex'>01AB</route>\n")) << got;
    // Raw bytes never reach the file: a control byte would make it unreadable.
    EXPECT_EQ(got.find('\x01'), std::string::npos) << got;

    TempDir dir("zovpersistx");
    FILE *fp = fopen((dir / "x").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // Of these six calls three write nothing: the zero integer, the zero time and the empty
    // string. The value 1 << 40 needs more than 32 bits.
    persist_export_int(fp, "a", 0);
    persist_export_int(fp, "a", 7);
    persist_export_int64(fp, "b", 1LL << 40);
    persist_export_time(fp, "c", 0);
    persist_export_string(fp, "d", "");
    persist_export_string(fp, "d", "x&y");
    fclose(fp);
    EXPECT_EQ(read_file(dir / "x"), " <a>7</a>\n <b>1099511627776</b>\n <d>x&amp;y</d>\n");
}

// A started report engine, a spool directory of the test's own, and two connectors that
// loaded messages are routed between.
class Spool : public DlrFixture {
protected:
    // The base class comes first because it starts the engine and provides the spool directory.
    // The last call makes the clean-up forget that it has run, since it works once a day and an
    // earlier test may have used up that run.
    void SetUp() override
    {
        DlrFixture::SetUp();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        test_seqno_open();
        saved_persistfiles_ = persistfiles;
        registry_.add(qin_.c);
        registry_.add(qa_.c);
        dirinfo_init();
        persist_cleanup_reset();
    }
    // The queues are emptied while the message store is still open, and the base class goes last.
    // The global persistfiles is put back so that a test's setting does not reach the next one.
    void TearDown() override
    {
        registry_.empty_queues();
        qe_db_shutdown();
        dirinfo_clear();
        persistfiles = saved_persistfiles_;
        DlrFixture::TearDown();
    }

    // The path is relative to the spool directory and the age is in seconds, where 0 leaves the
    // file new. A failed assertion in set_age ends only that helper, so the path is still returned
    // and the test goes on with a recorded failure.
    fs::path put(const std::string &rel, const std::string &text, time_t age = 0)
    {
        fs::path p = spool / rel;
        fs::create_directories(p.parent_path());
        write_file(p, text);
        if (age > 0)
            set_age(p, age);
        return p;
    }
    static void set_age(const fs::path &p, time_t age)
    {
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - age;
        ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    // A message file in the queue-file format, routed from qin to qa.
    static std::string message(const std::string &dest, const std::string &extra = "")
    {
        // Each line is an option number, a space and a value. Extra lines must bring their own
        // newlines, and a blank line would begin another message.
        return "59 qin\n38 qa\n2 1234\n8 " + dest + "\n" + extra;
    }
    std::vector<std::string> queued_destinations()
    {
        std::vector<std::string> dests;
        for (QE *qe : queued_entries(qa_.c))
            dests.push_back(qe_option_get(qe, MGP_KEY_DESTADDR));
        // Sorted so that the comparison does not depend on the order in which the files were found
        // and queued.
        std::sort(dests.begin(), dests.end());
        return dests;
    }
    static bool has_record(const char *id)
    {
        // The map belongs to the running engine and may be read only under its lock. Using count
        // avoids adding an entry for an id that is missing.
        mutex_lock(dlr_engine.busy_lock);
        bool found = dlr_engine.idmap.count(id) > 0;
        mutex_unlock(dlr_engine.busy_lock);
        return found;
    }

    ConnectorRegistry registry_;
    QueueConnector qin_{CONNECTOR_TYPE_IN, "qin"};
    QueueConnector qa_{CONNECTOR_TYPE_OUT, "qa"};
    int saved_persistfiles_ = 0;
};

TEST_F(Spool, OldTreeIsLoadedWhereItsFilesBelong)
{
    fs::path deep = put("qe/000/000/001/qe-00000100.dat", message("100"));
    // Two messages in one file, apart by a blank line.
    fs::path twice = put("qe/000/001/000/qe-00000101.dat", message("101") + "\n" + message("102"));
    // This file lies directly in the spool directory and the next one below leveldb; neither is
    // read, so 200 and 300 must not appear among the queued destinations. A directory with an
    // unfamiliar name, such as "other", is walked all the same.
    fs::path top = put("qe-00000200.dat", message("200"));
    fs::path ldb = put("leveldb/qe/qe-00000300.dat", message("300"));
    fs::path named = put("other/qe-00000400.dat", message("400"));
    // Shares a leaf with the first message file. That one is removed once loaded and this one
    // stays, which is why the leaf's count is 1 at the end.
    fs::path body = put("qe/000/000/001/body-00000100.dat", "not a message\n");
    // The text holds no id, so the record's id 77 can only come from the file name. The expiry
    // time lies in the year 2100, which keeps the record from being out of date.
    fs::path report = put("dlr/000/000/000/dlr-77.dat",
                          "status: 1\ncreated: 1700000000\nexpires: 4102444800\n"
                          "destaddr: 4670000001\nkeyword: smsc-77\nconnector: in\n");
    persist_load();

    EXPECT_EQ(queued_destinations(), (std::vector<std::string>{"100", "101", "102", "400"}));
    // Read messages are gone from the spool; files the walk must not read are untouched.
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_FALSE(fs::exists(twice));
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::exists(top));
    EXPECT_TRUE(fs::exists(ldb));
    EXPECT_TRUE(fs::exists(body));
    // The report file's record is in the engine at once, and the file is gone.
    EXPECT_TRUE(has_record("77"));
    EXPECT_FALSE(fs::exists(report));
    // The leaf that kept a file counts it; a new file of the type goes elsewhere only
    // when a leaf is full, so the picture rebuilt from disk is the one in use.
    EXPECT_EQ(dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_QE),
                                                                 "000"),
                                                "000"),
                               "001")
                  ->count,
              1);
}

TEST_F(Spool, CleanupForgetsOldFilesButNeverALiveMessage)
{
    const time_t day = 86400;
    time_t now = time(nullptr);
    // The ages lie on both sides of each limit: reports go at 11 days but not at 9, those below
    // dlr_in at 32 but not at 30.
    fs::path report11 = put("dlr/000/000/000/dlr-1.dat", "status: 1\n", 11 * day);
    fs::path report9 = put("dlr/000/000/000/dlr-2.dat", "status: 1\n", 9 * day);
    fs::path in30 = put("dlr_in/x/dlr-3.dat", "status: 1\n", 30 * day);
    fs::path in32 = put("dlr_in/x/dlr-4.dat", "status: 1\n", 32 * day);
    fs::path trans = put("trans/000/000/000/t-1.dat", "x\n", 11 * day);
    // Has neither a hold time nor a validity, so its age alone decides.
    fs::path dead = put("qe/000/000/000/qe-1.dat", message("1"), 11 * day);
    fs::path held = put("qe/000/000/000/qe-2.dat",
                        message("2", "20 " + std::to_string(now + day) + "\n"), 11 * day);
    // The time in option 93 plus the seconds in option 18 gives the end of validity: 11 days ago
    // plus 12 days is still a day ahead. The next file has 1 day instead, so it ended ten days
    // ago.
    fs::path valid = put("qe/000/000/000/qe-3.dat",
                         message("3", "93 " + std::to_string(now - 11 * day) + "\n18 " +
                                          std::to_string(12 * day) + "\n"),
                         11 * day);
    fs::path expired = put("qe/000/000/000/qe-4.dat",
                           message("4", "93 " + std::to_string(now - 11 * day) + "\n18 " +
                                            std::to_string(day) + "\n"),
                           11 * day);
    // The second message of a file is as alive as the first.
    fs::path second = put("qe/000/000/000/qe-5.dat",
                          message("5") + "\n" + message("6", "20 " + std::to_string(now + 60) + "\n"),
                          11 * day);
    // Both body files are equally old; what decides is the message with the same number. Message 2
    // is on hold and keeps its body, message 1 goes and takes its body along.
    fs::path heldbody = put("qe/000/000/000/body-2.dat", "x\n", 11 * day);
    fs::path deadbody = put("qe/000/000/000/body-1.dat", "x\n", 11 * day);
    fs::create_directories(spool / "qe/000/000/007");
    // The age is set after the directory is made, and nothing may be put into it later, because a
    // new entry would renew its modification time.
    set_age(spool / "qe/000/000/007", 2 * 3600);
    fs::create_directories(spool / "qe/000/000/008");

    // This run must not count as the day's run either, or the call right after it would delete
    // nothing.
    persistfiles = 0;
    persist_cleanup();
    EXPECT_TRUE(fs::exists(report11)) << "PERSISTFILES off deletes nothing";
    EXPECT_TRUE(fs::exists(dead));

    persistfiles = 1;
    persist_cleanup();
    for (const fs::path &gone : {report11, in32, trans, dead, expired, deadbody})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path &kept : {report9, in30, held, valid, second, heldbody})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_FALSE(fs::exists(spool / "qe/000/000/007")) << "an old empty directory goes";
    EXPECT_TRUE(fs::exists(spool / "qe/000/000/008")) << "a new one may be about to be used";

    // Once a day only.
    fs::path later = put("dlr/000/000/000/dlr-9.dat", "status: 1\n", 11 * day);
    // The file is as old as the first report, which the previous call deleted. It survives only
    // because that call has already done the day's work.
    persist_cleanup();
    EXPECT_TRUE(fs::exists(later));
}

} // namespace
