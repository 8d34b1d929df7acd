// Keyword sessions: opened by a message routed on a keyword line and found for the next
// message of the pair, renewed by use and expired on the session clock, kept across a
// restart by both backends (saved as they change, or flushed at shutdown), carried over
// from the old hash file into LevelDB, read from the legacy file and from spool files; and
// held sessions, which neither an expired lookup nor a new target may free under a search.
#include "store/kwsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "daemon/zovd.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routelist.h"
#include "routing/routetarget.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "store/backend.h"
#include "store/dirinfo.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Time that the session code sees through test_clock. Tests step it forward to age sessions and
// back to bring stale stored records into date. It is a plain variable without a lock, so move it
// only while no other thread uses sessions.
time_t test_now = 0;
time_t test_clock(void)
{
    return test_now;
}

// Points the process-wide spooldir, zovdir, persistfiles and session clock at values of the test's
// own and puts the directories and persistfiles back afterwards. SetUp opens no store: a derived
// fixture sets persistfiles first and then calls start().
class KwSessionBase : public ::testing::Test {
protected:
    // Runs once for each suite built on this class, so several times in one process; whatever is
    // added here must bear being repeated.
    static void SetUpTestSuite()
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
    }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        saved_zovdir_ = zovdir;
        zovdir = xstrdup(conf_.c_str());
        saved_persistfiles_ = persistfiles;
        // A fixed start keeps the expiry sums exact and leaves room for the tests that step back
        // 1000 s.
        test_now = 1800000000;
        // Set before start(), because loading already compares expiry times with this clock.
        kwsession_clock = test_clock;
        // Stored sessions name their connectors, and a loaded session with no known connector is
        // discarded, so these must be registered before the store is loaded.
        for (const char *name : {"in1", "out1", "out2"}) {
            conns_[name] = std::make_unique<TestConnector>(PROTOCOL_SMPP, name);
            conns_[name]->conn->maxqueuesize = -1;
            conns_[name]->conn->maxqueuesize_soft = -1;
            registry_.add(conns_[name]->conn);
        }
    }
    // The sessions shut down while spooldir still names the temporary directory; only then are the
    // copies freed and the saved pointers put back. A test may have shut the sessions down itself,
    // so this can be a second shutdown in a row.
    void TearDown() override
    {
        persistfiles = 1; // nothing flushed into a store that is going away
        kwsessions_shutdown();
        kwsession_db_setbackend(BACKEND_TC);
        kwsession_clock = nullptr;
        persistfiles = saved_persistfiles_;
        kax_free(spooldir);
        spooldir = saved_spooldir_;
        kax_free(zovdir);
        zovdir = saved_zovdir_;
    }
    // The backend has to be chosen before the init, and the init has to come before the load. A
    // failed ASSERT leaves only this function, so the calling test runs on after it.
    void start(backend_t backend)
    {
        kwsession_db_setbackend(backend);
        ASSERT_EQ(kwsessions_init(), 0);
        ASSERT_EQ(kwsessions_load(), 0);
    }
    // The shutdown drops the sessions held in memory, so whatever a test finds after this was read
    // back from the store. With persistfiles 0 it is also the moment they are written.
    void restart(backend_t backend)
    {
        kwsessions_shutdown();
        start(backend);
    }
    // The caller owns the result and frees it with routetarget_free, even after kwsession_add,
    // which takes a copy. A null out gives a target without connectors.
    static routetarget_t *target(const char *user, const char *out)
    {
        routetarget_t *t = routetarget_create();
        vbuf_append(&t->username, user);
        if (out != nullptr)
            rle_addout(t, out, nullptr);
        return t;
    }
    // The user name of the pair's live session's target, "" when there is none.
    static std::string session_user(const char *source, const char *dest)
    {
        kwsession_t *s = kwsession_find(source, dest);
        if (s == nullptr)
            return "";
        // Copied before the release, since a target that was replaced meanwhile lasts only as long
        // as the hold. Giving back with release and not update keeps this check from renewing the
        // session.
        std::string user = buf_text(&kwsession_target(s)->username);
        kwsession_release(s);
        return user;
    }

    TempLogServer logs_;
    TempDir spool_{"kwspool"};
    TempDir conf_{"kwconf"};
    char *saved_spooldir_ = nullptr;
    char *saved_zovdir_ = nullptr;
    int saved_persistfiles_ = 0;
    ConnectorRegistry registry_;
    std::map<std::string, std::unique_ptr<TestConnector>> conns_;
};

// ---- Routed messages, both backends ------------------------------------------------------

struct StoreCase {
    backend_t backend;
    int persistfiles; // 1: saved at each change; 0: flushed at shutdown
};

class KwSessionStore : public KwSessionBase, public ::testing::WithParamInterface<StoreCase> {
protected:
    void SetUp() override
    {
        KwSessionBase::SetUp();
        // Set after the base SetUp, which has saved the old value by then, and before start(), so
        // that the whole run uses the mode of the case.
        persistfiles = GetParam().persistfiles;
        ASSERT_EQ(routelist_init(0), 0);
        start(GetParam().backend);
        std::string path = conf_.path() + "/routes";
        // The destination 461 falls under both lines. START opens a 60 s session to out1; other
        // messages, those without a keyword included, fall to out2. So out1 for a message without
        // a keyword can only come from a session.
        write_file(path, "%46 out1 KEYWORD=*:START,KEYWORDSESSION=60\n"
                         "%46 out2 KEYWORD=*:*\n");
        list_ = routelist_load(nullptr, path.c_str());
        ASSERT_EQ(routelist_loadit(list_), 1);
    }
    void TearDown() override
    {
        routelist_shutdown();
        KwSessionBase::TearDown();
    }
    // The connector a message from source to "461" with the keyword goes to ("" none).
    std::string send(const char *source, const char *keyword = nullptr)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_SOURCEADDR, source);
        qe_option_add(qe, MGP_KEY_DESTADDR, "461");
        if (keyword != nullptr)
            qe_option_add(qe, MGP_KEY_KEYWORD, keyword);
        // The name is read after the message is freed. That works because it belongs to the
        // connector, which conns_ keeps until the test ends.
        connector_t *c = routelist_route(conns_.at("in1")->cc, list_, qe, nullptr);
        qe_free0(qe);
        return c != nullptr ? c->name : "";
    }
    routelist_t *list_ = nullptr;
};

TEST_P(KwSessionStore, RoutedConversationSurvivesRestartsAndExpires)
{
    backend_t backend = GetParam().backend;
    EXPECT_EQ(send("A"), "out2") << "no session yet: the star line";
    EXPECT_EQ(send("A", "start"), "out1");
    EXPECT_EQ(send("A"), "out1") << "the next message of the pair follows the session";
    EXPECT_EQ(send("B"), "out2");

    restart(backend);
    EXPECT_EQ(send("A"), "out1") << logs_.log("general");
    test_now += 50;
    EXPECT_EQ(send("A"), "out1") << "used at 50 s: renewed to 110 s";
    restart(backend);
    // Now at 100 s: past the first expiry at 60 s but within the renewed 110 s, so a restart that
    // brought back the old expiry would send this message to out2.
    test_now += 50;
    EXPECT_EQ(send("A"), "out1") << "the renewal was kept";

    // The message at 100 s renewed the session to 160 s; the clock is now at 161 s.
    test_now += 61;
    EXPECT_EQ(send("A"), "out2") << "expired";
    restart(backend);
    EXPECT_EQ(send("A"), "out2") << "an expired session's stored copy is gone";
    // The clock goes to 839 s before the start, where a leftover record expiring at 160 s would
    // count as live and route to out1.
    test_now -= 1000; // even when the clock would make it live again
    EXPECT_EQ(send("A"), "out2");
}

TEST_P(KwSessionStore, ExpiryPassRemovesStoredCopies)
{
    backend_t backend = GetParam().backend;
    EXPECT_EQ(send("A", "start"), "out1");
    EXPECT_EQ(send("B", "start"), "out1");
    test_now += 30;
    EXPECT_EQ(send("B"), "out1"); // B renewed to 90 s
    // Now at 70 s: A ended at 60 s and B lasts until 90 s, so the pass must remove exactly one.
    test_now += 40;
    kwsessions_expire();
    EXPECT_TRUE(contains(logs_.log("general"), "kwsessions_expire: 1 expired"));
    restart(backend);
    // Back before both expiry times, so that A is missing because its record was deleted and not
    // because it is out of date.
    test_now -= 1000;
    EXPECT_EQ(send("A"), "out2");
    EXPECT_EQ(send("B"), "out1");
}

INSTANTIATE_TEST_SUITE_P(Backends, KwSessionStore,
                         ::testing::Values(StoreCase{BACKEND_TC, 1}, StoreCase{BACKEND_TC, 0},
                                           StoreCase{BACKEND_LEVELDB, 1},
                                           StoreCase{BACKEND_LEVELDB, 0}),
                         [](const auto &info) {
                             // Gives names such as TC_Persist and LEVELDB_Flush; the test
                             // framework accepts only letters, digits and underscores here.
                             return std::string(info.param.backend == BACKEND_TC ? "TC" : "LEVELDB") +
                                    (info.param.persistfiles ? "_Persist" : "_Flush");
                         });

// ---- Held sessions -------------------------------------------------------------------------

class KwSessionTest : public KwSessionBase {
protected:
    // With persistfiles 1 each change reaches the store at once, so the tests can look at the
    // files without a shutdown first.
    void SetUp() override
    {
        KwSessionBase::SetUp();
        persistfiles = 1;
        start(BACKEND_LEVELDB);
    }
};

TEST_F(KwSessionTest, OnePerPairAddReplacesTargetAndLifetime)
{
    routetarget_t *a = target("a", "out1");
    routetarget_t *b = target("b", "out2");
    kwsession_add("1", "2", a, 60);
    // Sets the two adds apart: the first would expire at 60 s, the second at 10 + 120 = 130 s.
    test_now += 10;
    kwsession_add("1", "2", b, 120);
    // A pair with a null half is ignored by the add, and the lookup of it below finds nothing.
    kwsession_add(nullptr, "2", a, 60);
    EXPECT_EQ(kwsession_find("1", "3"), nullptr);
    EXPECT_EQ(kwsession_find(nullptr, "2"), nullptr);
    kwsession_t *s = kwsession_find("1", "2");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(buf_text(&kwsession_target(s)->username), "b");
    EXPECT_NE(kwsession_target(s), b) << "the session keeps a copy";
    EXPECT_EQ(s->lifetime, 120);
    EXPECT_EQ(s->expires, test_now + 120);
    kwsession_release(s);
    // busy counts the holders. Reading it after the release works here because the session is
    // still live and no other thread could free it.
    EXPECT_EQ(s->busy, 0);
    kwsession_release(s);
    EXPECT_EQ(s->busy, 0) << "never below 0";
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(session_user("1", "2"), "b") << "one stored record for the pair";
    routetarget_free(a);
    routetarget_free(b);
}

// A lookup that finds a held session expired leaves it to the expiry pass: the holder may
// still read it, and renewing it brings it back.
TEST_F(KwSessionTest, ExpiredLookupNeverFreesAHeldSession)
{
    routetarget_t *a = target("a", "out1");
    kwsession_add("1", "2", a, 60);
    kwsession_t *held = kwsession_find("1", "2");
    ASSERT_NE(held, nullptr);
    test_now += 61;
    EXPECT_EQ(kwsession_find("1", "2"), nullptr) << "expired: not handed out";
    // The session is past its time but busy, so the pass has to step over it.
    kwsessions_expire();
    EXPECT_EQ(buf_text(&kwsession_target(held)->username), "a") << "still there for its holder";
    // Renews from the current time, 61 + 60 = 121 s, and gives the hold back as well, so no
    // release follows.
    kwsession_update(held);
    EXPECT_EQ(session_user("1", "2"), "a") << "renewed by its holder";

    held = kwsession_find("1", "2");
    test_now += 61;
    EXPECT_EQ(kwsession_find("1", "2"), nullptr);
    // At 122 s the session is one second past its expiry and this was the last hold, so the next
    // pass may free it.
    kwsession_release(held);
    kwsessions_expire();
    restart(BACKEND_LEVELDB);
    test_now -= 1000;
    EXPECT_EQ(session_user("1", "2"), "") << "removed with its stored copy once given back";
    routetarget_free(a);
}

// A new target is swapped in while searches hold the session; the one they read stays until
// they give the session back. Under the sanitizers a target freed under a reader fails.
TEST_F(KwSessionTest, TargetSwappedUnderReadersIsNotFreed)
{
    routetarget_t *a = target("a", "out1");
    routetarget_t *b = target("b", "out2");
    kwsession_add("1", "2", a, 60);
    kwsession_t *held = kwsession_find("1", "2");
    // Taken before the swap and read after it: the add must not free the old target while held is
    // out.
    routetarget_t *seen = kwsession_target(held);
    kwsession_add("1", "2", b, 60);
    EXPECT_EQ(buf_text(&seen->username), "a");
    // A new lookup already gets the new target. Its own release leaves one hold, so the old target
    // has to outlast this too.
    EXPECT_EQ(session_user("1", "2"), "b");
    kwsession_release(held);

    std::atomic<bool> stop{false};
    // The reader thread only counts its failures; the main thread checks the count after the join.
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        // Reader and writer each go on until 200 reads are done, so that the two really overlap
        // however the threads are scheduled.
        while (!stop.load() || reads.load() < 200) {
            kwsession_t *s = kwsession_find("1", "2");
            // The clock stands still and adds only replace the target, so the session can neither
            // expire nor vanish; a null here is a failure.
            if (s == nullptr) {
                bad++;
                break;
            }
            routetarget_t *t = kwsession_target(s);
            std::string user = buf_text(&t->username);
            // Either target is fine, but it must be whole: one of the two names with exactly one
            // connector.
            if ((user != "a" && user != "b") || pbuf_size(t->outs) != 1)
                bad++;
            // Takes turns between the two ways to give a session back: read 0 releases, read 1
            // renews, and so on.
            if (reads.fetch_add(1) % 2)
                kwsession_update(s);
            else
                kwsession_release(s);
        }
    });
    for (int i = 0; i < 2000 || reads.load() < 200; i++)
        kwsession_add("1", "2", i % 2 ? a : b, 60);
    // Has to come before the join, as the reader loops until it is set.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    routetarget_free(a);
    routetarget_free(b);
}

// ---- Carrying sessions over ----------------------------------------------------------------

TEST_F(KwSessionTest, OldHashFileIsReadAndDrainedIntoLevelDb)
{
    kwsessions_shutdown();
    // The fixture has already opened a LevelDB store; removing it makes sure that the sessions
    // found later came from the hash file.
    fs::remove_all(spool_.path() + "/leveldb");
    start(BACKEND_TC);
    routetarget_t *a = target("a", "out1");
    kwsession_add("1", "2", a, 600);
    kwsession_add("1", "3", a, 600);
    ASSERT_TRUE(fs::exists(spool_ / "kwsession.hdb"));

    restart(BACKEND_LEVELDB);
    EXPECT_EQ(session_user("1", "2"), "a");
    EXPECT_TRUE(fs::exists(spool_ / "kwsession.hdb")) << "one record still only there";
    kwsession_t *s = kwsession_find("1", "2");
    // The update also gives back the hold of the lookup above.
    kwsession_update(s); // saved to LevelDB, deleted from the hash file
    EXPECT_TRUE(fs::exists(spool_ / "kwsession.hdb"));
    s = kwsession_find("1", "3");
    kwsession_update(s);
    EXPECT_FALSE(fs::exists(spool_ / "kwsession.hdb")) << "drained, so deleted";

    // The hash file is gone, so both sessions can now come only from LevelDB.
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(session_user("1", "2"), "a");
    EXPECT_EQ(session_user("1", "3"), "a");
    routetarget_free(a);
}

// Sessions that do not read refuse the load (and so the start); the records stay.
TEST_F(KwSessionTest, UnreadableRecordsRefuseTheLoadAndStay)
{
    routetarget_t *a = target("a", "out1");
    kwsession_add("1", "2", a, 600);
    // Closes the store, since a LevelDB database can be opened only once at a time.
    kwsessions_shutdown();
    leveldb_t *db = ldb_open("kwsession");
    ASSERT_NE(db, nullptr);
    // A key that is no uuid, and a value that does not decode.
    ASSERT_EQ(ldb_update_record3(db, "0123456789abcdef0", 17, "x", 1), 0);
    // This key has the right 16 bytes, so the record gets past the key check and fails on its
    // value.
    ASSERT_EQ(ldb_update_record3(db, "0123456789abcdef", 16, "short", 5), 0);
    ldb_close(db);
    kwsession_db_setbackend(BACKEND_LEVELDB);
    // Done by hand because start() expects the load to succeed.
    ASSERT_EQ(kwsessions_init(), 0);
    EXPECT_EQ(kwsessions_load(), -1);
    EXPECT_TRUE(contains(logs_.log("general"), "key of 17 bytes is no session"));
    EXPECT_TRUE(contains(logs_.log("general"), "could not be read whole"));
    kwsessions_shutdown();
    db = ldb_open2("kwsession", nullptr, 0);
    ASSERT_NE(db, nullptr);
    // One good record and the two bad ones: the refused load deleted nothing.
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 3);
    ldb_close(db);
    routetarget_free(a);
}

TEST_F(KwSessionTest, LegacyFileIsLoadedOnceWithoutStaleRecords)
{
    kwsessions_shutdown();
    // One record of the legacy format, a value to a line: the pair, the expiry time, further
    // fields, the user, a lifetime of 300 s, then the connector names, which an empty line ends.
    auto record = [](const char *src, long long expires, const char *user, const char *outs) {
        return std::string(src) + "\n461\n" + std::to_string(expires) + "\nx\n1\n0\nx\nx\nx\n" + user +
               "\n300\n" + outs;
    };
    write_file(conf_ / "kwsessions.dat",
               record("A", test_now + 100, "alice", "out1\nout2\n\n") +
                   record("B", test_now - 1, "bob", "out1\n\n") +
                   record("C", test_now + 100, "carol", "nosuchconnector\n\n") +
                   record("D", test_now + 100, "dave", "out2") + "\nE\n461\n" +
                   std::to_string(test_now + 100) + "\n");
    start(BACKEND_LEVELDB);
    EXPECT_FALSE(fs::exists(conf_ / "kwsessions.dat"));
    kwsession_t *s = kwsession_find("A", "461");
    ASSERT_NE(s, nullptr) << logs_.log("general");
    routetarget_t *t = kwsession_target(s);
    EXPECT_EQ(buf_text(&t->username), "alice");
    EXPECT_EQ(pbuf_size(t->outs), 2);
    EXPECT_EQ(t->lb, 1);
    EXPECT_EQ(s->lifetime, 300);
    // The load keeps the 100 s left in the file; the lifetime of 300 s counts only from the next
    // renewal.
    EXPECT_EQ(s->expires, test_now + 100);
    kwsession_release(s);
    EXPECT_EQ(session_user("B", "461"), "") << "expired before the start";
    EXPECT_EQ(session_user("C", "461"), "") << "no connector";
    EXPECT_EQ(session_user("D", "461"), "dave") << "ended by the end of the file";
    EXPECT_EQ(session_user("E", "461"), "") << "cut short";
    EXPECT_TRUE(contains(logs_.log("general"), "No connectors found, session discarded"));

    // Not saved at the load: the shutdown flush keeps them, and the file is not read twice.
    persistfiles = 0;
    // The first restart flushes the loaded sessions, and the second shows that they also outlive a
    // run that only read them from the store.
    restart(BACKEND_LEVELDB);
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(session_user("A", "461"), "alice");
}

TEST_F(KwSessionTest, SpoolFileIsLoadedIntoTheStoreAndDeleted)
{
    dirinfo_init();
    vbuf_t path;
    vbuf_init0(&path);
    dirinfo_t *leaf = dirinfo_getfilename2(spooldir, DIRINFO_BASE_KWSESSION, "kwsession", 1, nullptr,
                                           &path, 1);
    ASSERT_NE(leaf, nullptr);
    std::string file = buf_text(&path);
    vbuf_freeptr(&path);
    // The lifetime is hexadecimal, 0x20 = 32 s, and option 5 holds hex bytes, 414243 = "ABC". The
    // set line without a number and the unknown name must be skipped without losing the rest.
    write_file(file, "sourceaddr: A\ndestaddr: 461\nusername: alice\nlifetime: 0x20\nexpires: " +
                         std::to_string(test_now + 500) +
                         "\nlb: 1\nout: out1\nout: out2\nset: 5=414243\nset: bad\nother: x\n");
    // The leaf counts the files in its directory, so loading and deleting one must take one off.
    int before = leaf->count;
    kwsession_load(file.c_str(), leaf);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(leaf->count, before - 1);
    // The file is deleted by now, so a session found after this was saved by the load itself.
    restart(BACKEND_LEVELDB);
    kwsession_t *s = kwsession_find("A", "461");
    ASSERT_NE(s, nullptr);
    routetarget_t *t = kwsession_target(s);
    EXPECT_EQ(buf_text(&t->username), "alice");
    EXPECT_EQ(s->lifetime, 32);
    EXPECT_EQ(s->expires, test_now + 500);
    EXPECT_EQ(t->lb, 1);
    EXPECT_EQ(pbuf_size(t->outs), 2);
    // An ASSERT, because the next line reads element 0. One option also means that the malformed
    // set line added none.
    ASSERT_EQ(pbuf_size(t->options), 1);
    auto *option = (const mgp_option_t *)pbuf_getat(t->options, 0);
    EXPECT_EQ(option->key, 5);
    EXPECT_EQ(buf_text(&option->vbuf), "ABC");
    kwsession_release(s);
    // A file that does not exist must simply be passed over, and a null leaf means that there is
    // no count to lower.
    kwsession_load((spool_.path() + "/missing").c_str(), nullptr);
    std::string pairless = spool_.path() + "/kwsession-2.dat";
    // Has a source but no destination, so no session can be made; the file is deleted all the
    // same.
    write_file(pairless, "sourceaddr: B\nout: out1\n");
    kwsession_load(pairless.c_str(), nullptr);
    EXPECT_FALSE(fs::exists(pairless));
    EXPECT_TRUE(contains(logs_.log("general"), "names no address pair, discarded"));
    dirinfo_clear();
}

} // namespace
