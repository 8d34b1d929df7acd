// The import of the XML export "zov.xml": report records exported by the report engine come
// back field by field into an empty engine and its store; queued messages, as the export
// writes them and as a hand writes them, are queued with their options, hold time and
// tries; and malformed files are refused with a log line, keeping what came before the
// fault and importing nothing after it. Keyword sessions exported from the session list come
// back into the session store.
#include "store/persist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "message/dlr.h"
#include "message/dlrindex.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "routing/routetarget.h"
#include "runtime/pbuf.h"
#include "store/backend.h"
#include "store/kwsession.h"
#include "store/qedb.h"
#include "store/sat.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/dlrfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The import reads "zov.xml" from the working directory: each test works in its own.
class WorkDir {
public:
    WorkDir()
    {
        saved_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    ~WorkDir() { fs::current_path(saved_); }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;

    void write(const std::string &text) const { write_file(dir_ / "zov.xml", text); }

private:
    TempDir dir_{"zovxml"};
    fs::path saved_;
};

// ---- Report records ----------------------------------------------------------------------

// Flags that only tell where this process keeps a record and whether it changed since.
constexpr int32_t kLocalFlags = DLR_FLAG_FREEIT | DLR_FLAG_STORED | DLR_FLAG_FROM_TC |
                                DLR_FLAG_FROM_LEVELDB | DLR_FLAG_CHANGED;

std::string text(const char *s)
{
    return s != nullptr ? s : "";
}

std::string typed(const typed_address_t *a)
{
    return a != nullptr && a->address != nullptr
               ? std::string((const char *)a->address->ptr, a->address->len)
               : "";
}

// Every field that the export writes, except dlrpid, which is not read back.
std::map<std::string, std::string> fields(const dlr_t *d)
{
    return {
        {"id", text(d->id)},
        {"status", std::to_string(d->status)},
        {"flags", std::to_string(d->flags & ~kLocalFlags)},
        {"created", std::to_string(d->created)},
        {"expires", std::to_string(d->expires)},
        {"expired", std::to_string(d->expired)},
        {"submitted", std::to_string(d->submitted)},
        {"donets", std::to_string(d->donets)},
        {"sourceaddr", text(d->sourceaddr)},
        {"sourceaddrin", typed(d->sourceaddrin)},
        {"sourceaddrton", std::to_string(d->sourceaddrin->ton)},
        {"sourceaddrnpi", std::to_string(d->sourceaddrin->npi)},
        {"destaddr", text(d->destaddr)},
        {"destaddrin", typed(d->destaddrin)},
        {"destaddrton", std::to_string(d->destaddrin->ton)},
        {"destaddrnpi", std::to_string(d->destaddrin->npi)},
        {"keyword", text(d->keyword)},
        {"keywordin", text(d->keywordin)},
        {"connectorname", text(d->connectorname)},
        {"route", text(d->route)},
        {"xusername", text(d->xusername)},
        {"dlraddress", text(d->dlraddress)},
        {"pluginarg", text(d->pluginarg)},
    };
}

class XmlImport : public DlrFixture {
protected:
    void SetUp() override
    {
        DlrFixture::SetUp();
        saved_persistfiles_ = persistfiles;
    }
    void TearDown() override
    {
        qe_db_shutdown();
        persistfiles = saved_persistfiles_;
        DlrFixture::TearDown();
    }

    // The fields of every record in the engine, by id.
    static std::map<std::string, std::map<std::string, std::string>> engine_records()
    {
        std::map<std::string, std::map<std::string, std::string>> all;
        mutex_lock(dlr_engine.busy_lock);
        for (auto &entry : dlr_engine.idmap)
            all[entry.first] = fields(entry.second);
        mutex_unlock(dlr_engine.busy_lock);
        return all;
    }
    // Local flags of one record; -1 when there is none.
    static int32_t local_flags(const char *id)
    {
        mutex_lock(dlr_engine.busy_lock);
        auto it = dlr_engine.idmap.find(id);
        int32_t flags = it != dlr_engine.idmap.end() ? it->second->flags & kLocalFlags : -1;
        mutex_unlock(dlr_engine.busy_lock);
        return flags;
    }
    // An engine and a store with nothing in them, as on another host.
    void start_empty()
    {
        dlr_shutdown();
        for (const auto &entry : fs::directory_iterator(spool.path()))
            fs::remove_all(entry.path());
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(records(), 0);
    }

    WorkDir work;
    int saved_persistfiles_ = 0;
};

dlr_t *record(const char *id, time_t now)
{
    dlr_t *d = dlr_create();
    d->id = xstrdup(id);
    d->created = now - 100;
    d->expires = now + 3600;
    return d;
}

TEST_F(XmlImport, ExportThenImportGivesTheSameRecords)
{
    time_t now = time(nullptr);
    // Every field set, with the characters XML escapes and bytes outside printable ASCII.
    dlr_t *full = record("1001", now);
    full->status = 0x13;
    // Loaded from LevelDB where it comes from; here it goes into the Tokyo Cabinet store.
    full->flags = DLR_FLAG_FORWARDED | 0x50 | DLR_FLAG_KEEP_STORED | DLR_FLAG_HLR |
                  DLR_FLAG_CANCEL_PENDING | DLR_FLAG_FROM_LEVELDB;
    full->submitted = now - 90;
    full->donets = now - 10;
    full->sourceaddr = xstrdup("Gate&Co <1>");
    typed_address_set(full->sourceaddrin, "4917\xE9'\"", MGP_ADDRTON_ALPHANUMERIC, MGP_ADDRNPI_ISDN);
    full->destaddr = xstrdup("4915112345");
    typed_address_set(full->destaddrin, "015112345", MGP_ADDRTON_NATIONAL, MGP_ADDRNPI_ISDN);
    full->keyword = xstrdup("000A1B2C");
    full->keywordin = xstrdup("client\x01-7\x1F"); // control bytes XML cannot carry
    full->connectorname = xstrdup("in");
    full->route = xstrdup("out");
    full->xusername = xstrdup("bob");
    full->dlraddress = xstrdup("http://h/x?a=1&b=2");
    full->dlrpid = xstrdup("65");
    full->pluginarg = xstrdup("line1\nline2\tx\x7F;\xFF");
    // As little as a record has.
    dlr_t *bare = record("1002", now);
    bare->destaddr = xstrdup("46700");
    bare->connectorname = xstrdup("in");
    // One whose expiry report was produced.
    dlr_t *expired = record("1003", now);
    expired->expires = now - 60;
    expired->expired = now - 5;
    expired->flags = DLR_FLAG_EXPIRED;
    expired->destaddr = xstrdup("46701");
    expired->connectorname = xstrdup("in");
    for (dlr_t *d : {full, bare, expired})
        ASSERT_EQ(dlr_save(d), 0);
    auto before = engine_records();
    ASSERT_EQ(before.size(), 3u);
    int32_t full_flags = full->flags;
    ASSERT_EQ(full_flags & DLR_FLAG_FROM_LEVELDB, DLR_FLAG_FROM_LEVELDB);

    FILE *fp = fopen("zov.xml", "w");
    ASSERT_NE(fp, nullptr);
    fputs("<zov>\n", fp);
    dlr_export(fp);
    fputs("</zov>\n", fp);
    fclose(fp);
    std::string exported = read_file("zov.xml");
    ASSERT_TRUE(contains(exported, "<dlrpid>65</dlrpid>")) << exported;

    start_empty();
    ASSERT_EQ(persist_importxml(), 0) << logs.log("general");
    EXPECT_EQ(engine_records(), before);
    // Where a record is stored is a matter of this process: the exported bits do not come
    // back, the save here sets its own.
    EXPECT_TRUE(contains(exported, "<flags>" + std::to_string(full_flags) + "</flags>")) << exported;
    EXPECT_EQ(local_flags("1001"), DLR_FLAG_STORED | DLR_FLAG_FROM_TC);
    mutex_lock(dlr_engine.busy_lock);
    EXPECT_EQ(dlr_engine.idmap["1001"]->dlrpid, nullptr);
    mutex_unlock(dlr_engine.busy_lock);
    // Found by the SMSC's id without its leading zeros, as a receipt looks it up.
    dlr_t *found = find_by_keyword("A1B2C");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->id, "1001");
    dlr_release(found);

    // Saved through the store: a restart reads the same records back.
    dlr_shutdown();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(0), 0);
    EXPECT_EQ(engine_records(), before);
}

// A malformed file or element is logged and ends the import; the elements before a bad
// element stay imported, those after it are not read.
TEST_F(XmlImport, MalformedInputStopsTheImport)
{
    struct Case {
        const char *name;
        const char *element; // between a good record "before" and a good record "after"
        const char *file;    // the whole file instead, when not NULL
        const char *logged;
    };
    const Case cases[] = {
        {"bad hex", "<qe><message encoding='hex'>48G5</message></qe>", nullptr, "bad hexadecimal"},
        {"odd hex", "<dlr><id>x</id><destaddrin encoding='hex'>123</destaddrin></dlr>", nullptr,
         "bad hexadecimal"},
        {"unknown encoding", "<dlr><id>x</id><destaddrin encoding='base64'>QQ==</destaddrin></dlr>",
         nullptr, "unknown encoding"},
        {"non-numeric integer", "<dlr><id>x</id><status>3a</status></dlr>", nullptr, "bad number"},
        {"integer too large", "<dlr><id>x</id><flags>4294967296</flags></dlr>", nullptr, "bad number"},
        {"negative tries", "<qe><destaddr>1</destaddr><tries>-1</tries></qe>", nullptr, "bad number"},
        {"non-numeric option", "<qe><destaddr>1</destaddr><vp>soon</vp></qe>", nullptr, "bad number"},
        {"report without id", "<dlr><status>1</status></dlr>", nullptr, "no id"},
        {"markup in a value", "<dlr><id>x<b/></id></dlr>", nullptr, "markup inside a value"},
        {"character beyond a byte", "<dlr><id>x&#x20AC;</id></dlr>", nullptr, "character beyond one byte"},
        {"unknown pool", "<sat><pool>replies</pool><destaddr>1</destaddr></sat>", nullptr,
         "can't find pool `replies'"},
        {"session option without value", "<keywordsession><set><key>5</key></set></keywordsession>",
         nullptr, "incomplete option"},
        {"empty file", nullptr, "", "zov.xml cannot be read"},
        {"not well-formed", nullptr, "<zov><dlr><id>before</id></dlr>", "zov.xml cannot be read"},
        {"root is not zov", nullptr, "<export><dlr><id>before</id></dlr></export>", "not `zov'"},
        {"missing file", nullptr, nullptr, "Can't open XML file 'zov.xml'"},
    };
    const std::string good_before = "<dlr><id>before</id><destaddr>1</destaddr><connectorname>in</connectorname></dlr>\n";
    const std::string good_after = "<dlr><id>after</id><destaddr>2</destaddr><connectorname>in</connectorname></dlr>\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_empty();
        logs.restart();
        fs::remove("zov.xml");
        bool whole = c.element == nullptr;
        if (!whole)
            work.write("<zov>\n" + good_before + c.element + "\n" + good_after + "</zov>\n");
        else if (c.file != nullptr)
            work.write(c.file);
        EXPECT_EQ(persist_importxml(), -1);
        EXPECT_TRUE(contains(logs.log("general"), c.logged)) << logs.log("general");
        EXPECT_EQ(local_flags("before") != -1, !whole);
        EXPECT_EQ(local_flags("after"), -1);
        EXPECT_EQ(local_flags("x"), -1);
        qe_db_shutdown();
    }
}

// ---- Address-translation entries ---------------------------------------------------------

// The entries of a pool exported on one host come back into the pool of the same name on
// another: a reply to a pool address maps to its sender again, with what the entry kept,
// and the entry is in the store at once. An entry of a pool the host does not have stops
// the import (the table above).
TEST_F(XmlImport, PoolEntriesComeBackIntoTheirPool)
{
    const std::string sections = "SATPOOL replies <\nADDRESSRANGE=900-909\n>\n";
    auto open_pools = [&] {
        write_file(fs::path(logs.base()) / "server.cfg", sections);
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(satpool_createall(conf, 1), 0);
        dynconf3_discard(conf);
    };
    open_pools();
    satpool_t *pool = satpool_find("replies");
    ASSERT_NE(pool, nullptr);
    time_t now = time(nullptr);
    satentry_t *entry = satentry_create();
    entry->expire = now + 600;
    vbuf_append(&entry->sourceaddr, "A&B");
    vbuf_append(&entry->sat_sourceaddr, "903");
    vbuf_append(&entry->reference, "77");
    entry->origmessage = vbuf_createbuf("caf\xC3\xA9 <1>");
    entry->subject = vbuf_createbuf("Re: x");
    ASSERT_EQ(sat_add_entry(pool, "4915", entry, now), 0);
    FILE *fp = fopen("zov.xml", "w");
    ASSERT_NE(fp, nullptr);
    fputs("<zov>\n", fp);
    sat_export(fp);
    fputs("</zov>\n", fp);
    fclose(fp);
    satpools_shutdown();
    satpools_free();

    // Another host: an empty spool.
    start_empty();
    open_pools();
    pool = satpool_find("replies");
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(sat_map_find(pool->sat_map, "903", "4915"), nullptr);
    EXPECT_EQ(persist_importxml(), 0);
    satentry_t *imported = sat_map_find(pool->sat_map, "903", "4915");
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(buf_text(&imported->sourceaddr), "A&B");
    EXPECT_EQ(buf_text(&imported->reference), "77");
    EXPECT_EQ(imported->expire, now + 600);
    ASSERT_NE(imported->origmessage, nullptr);
    EXPECT_EQ(buf_text(imported->origmessage), "caf\xC3\xA9 <1>");
    ASSERT_NE(imported->subject, nullptr);
    EXPECT_EQ(buf_text(imported->subject), "Re: x");
    EXPECT_NE(imported->flags & SATENTRY_IN_TC, 0);
    satpools_shutdown();
    satpools_free();
}

// ---- Queued messages ---------------------------------------------------------------------

class XmlQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        fs::create_directories(logs_.dir());
        ASSERT_EQ(mgp_init_options(), 0);
        // The connectors' queues are lists of the daemon's kinds.
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        test_seqno_open();
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        saved_persistfiles_ = persistfiles;
        registry_.add(in_.c);
        registry_.add(a_.c);
    }
    void TearDown() override
    {
        registry_.empty_queues();
        qe_db_shutdown();
        persistfiles = saved_persistfiles_;
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }

    TempLogServer logs_;
    TempDir spool_{"zovxmlspool"};
    WorkDir work_;
    char *saved_spooldir_ = nullptr;
    int saved_persistfiles_ = 0;
    ConnectorRegistry registry_;
    QueueConnector in_{CONNECTOR_TYPE_IN, "in"};
    QueueConnector a_{CONNECTOR_TYPE_OUT, "a"};
};

TEST_F(XmlQueue, MessagesAreQueuedWithTheirOptionsHoldAndTries)
{
    time_t now = time(nullptr);
    // A message as the export writes it: its body and header in hexadecimal, texts escaped.
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_CONNECTOR, "in");
    qe_option_add(qe, MGP_KEY_ROUTE, "a");
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, MGP_KEY_DESTADDR, "491");
    qe_option_add(qe, MGP_KEY_USERNAME, "bob & <co>");
    qe_option_add2(qe, MGP_KEY_MESSAGE, "caf\xE9\0!", 6);
    qe_option_addint(qe, MGP_KEY_VP, 3600);
    qe_option_addint(qe, MGP_KEY_DESTPORT, 2948);
    qe_option_replaceint(qe, MGP_KEY_QPRIORITY, 1);
    qe->holduntil.tv_sec = now + 600;
    qe->tries = 2;
    ASSERT_EQ(qe_db_getid(qe), 0);
    std::string id = qe_id_s(qe);
    FILE *fp = fopen("zov.xml", "w");
    ASSERT_NE(fp, nullptr);
    fputs("<zov>\n", fp);
    ASSERT_EQ(queue_printxml(fp, qe), 0);
    qe_free0(qe);
    // One as a hand writes it: options by number, a key that is none, defaults replaced.
    fprintf(fp,
            "<qe>\n <connector>in</connector>\n <route>a</route>\n <destaddr>492</destaddr>\n"
            " <num_16>hello</num_16>\n <num_1000 encoding='hex'>00ff41</num_1000>\n"
            " <msgtype>3</msgtype>\n <status>5</status>\n <qpriority> 2 </qpriority>\n"
            " <nosuchkey>x</nosuchkey>\n <tries>4</tries>\n <holduntil>%lld</holduntil>\n</qe>\n"
            "</zov>\n",
            (long long)now + 60);
    fclose(fp);

    ASSERT_EQ(persist_importxml(), 0) << logs_.log("general");
    // Debug lines go to the debug log.
    EXPECT_TRUE(contains(logs_.log("debug"), "ignoring unknown key nosuchkey")) << logs_.log("debug");

    std::vector<QE *> queued = take_queued(a_.c);
    ASSERT_EQ(queued.size(), 2u);
    for (QE *q : queued) {
        // Saved into the message store as it was queued.
        EXPECT_NE(q->flags & QE_FLAG_STORED_TC, 0);
        int len = 0;
        const char *body = qe_option_get2(q, MGP_KEY_MESSAGE, &len);
        if (strcmp(qe_option_get(q, MGP_KEY_DESTADDR), "491") == 0) {
            EXPECT_EQ(qe_id_s(q), id);
            EXPECT_EQ(std::string(body, len), std::string("caf\xE9\0!", 6));
            EXPECT_STREQ(qe_option_get(q, MGP_KEY_USERNAME), "bob & <co>");
            EXPECT_STREQ(qe_option_get(q, MGP_KEY_SOURCEADDR), "4711");
            EXPECT_EQ(qe_option_getint(q, MGP_KEY_VP, 0), 3600);
            EXPECT_EQ(qe_option_getint(q, MGP_KEY_DESTPORT, 0), 2948);
            EXPECT_EQ(qe_option_getint(q, MGP_KEY_QPRIORITY, 0), 1);
            EXPECT_EQ(q->holduntil.tv_sec, now + 600);
            EXPECT_EQ(q->tries, 2);
        } else {
            EXPECT_STREQ(qe_option_get(q, MGP_KEY_DESTADDR), "492");
            EXPECT_EQ(std::string(body, len), "hello");
            const char *custom = qe_option_get2(q, 1000, &len);
            ASSERT_NE(custom, nullptr);
            EXPECT_EQ(std::string(custom, len), std::string("\0\xFF" "A", 3));
            EXPECT_EQ(qe_option_getint(q, MGP_KEY_MSGTYPE, 0), 3);
            EXPECT_EQ(qe_option_getint(q, MGP_KEY_STATUS, 0), 5);
            EXPECT_EQ(qe_option_getint(q, MGP_KEY_QPRIORITY, 0), 2);
            EXPECT_EQ(q->holduntil.tv_sec, now + 60);
            EXPECT_EQ(q->tries, 4);
            EXPECT_NE(qe_id_i(q), 0);
        }
        qe_free0(q);
    }
}

// ---- Keyword sessions --------------------------------------------------------------------

class XmlSessions : public XmlQueue {
protected:
    void SetUp() override
    {
        XmlQueue::SetUp();
        kwsession_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(kwsessions_init(), 0);
    }
    void TearDown() override
    {
        persistfiles = 1; // nothing flushed at the end
        kwsessions_shutdown();
        kwsession_db_setbackend(BACKEND_TC);
        XmlQueue::TearDown();
    }
    // The store as the next start finds it.
    static void restart()
    {
        persistfiles = 1;
        kwsessions_shutdown();
        ASSERT_EQ(kwsessions_init(), 0);
        ASSERT_EQ(kwsessions_load(), 0);
    }
};

TEST_F(XmlSessions, ExportedSessionsAreImportedIntoTheStore)
{
    routetarget_t *t = routetarget_create();
    vbuf_append(&t->username, "bob & <co>");
    rle_addout(t, "in", nullptr);
    rle_addout(t, "a", nullptr);
    pbuf_append(t->options, mgp_option_create_string(5, "AB\x01\xFF", 4));
    t->lb = 1;
    kwsession_add("47\x01" "1", "461", t, 600);
    routetarget_free(t);
    kwsession_t *s = kwsession_find("47\x01" "1", "461");
    ASSERT_NE(s, nullptr);
    time_t expires = s->expires;
    kwsession_release(s);
    FILE *fp = fopen("zov.xml", "w");
    ASSERT_NE(fp, nullptr);
    fputs("<zov>\n", fp);
    kwsession_export(fp);
    fputs("<keywordsession><sourceaddr>B</sourceaddr><destaddr>462</destaddr><out>a</out>"
          "</keywordsession>\n</zov>\n",
          fp);
    fclose(fp);
    std::string exported = read_file("zov.xml");
    EXPECT_TRUE(contains(exported, "<username>bob &amp; &lt;co&gt;</username>")) << exported;
    EXPECT_TRUE(contains(exported, "<value encoding='hex'>4142" "01FF</value>")) << exported;

    // Into an empty store, as on another host.
    persistfiles = 1;
    kwsessions_shutdown();
    for (const auto &entry : fs::directory_iterator(spooldir))
        fs::remove_all(entry.path());
    ASSERT_EQ(kwsessions_init(), 0);
    ASSERT_EQ(persist_importxml(), 0) << logs_.log("general");
    restart();
    s = kwsession_find("47\x01" "1", "461");
    ASSERT_NE(s, nullptr) << logs_.log("general");
    routetarget_t *back = kwsession_target(s);
    EXPECT_EQ(buf_text(&back->username), "bob & <co>");
    ASSERT_EQ(pbuf_size(back->outs), 2);
    EXPECT_EQ(pbuf_getat(back->outs, 1), a_.c);
    ASSERT_EQ(pbuf_size(back->options), 1);
    auto *option = (const mgp_option_t *)pbuf_getat(back->options, 0);
    EXPECT_EQ(option->key, 5);
    EXPECT_EQ(buf_text(&option->vbuf), std::string("AB\x01\xFF", 4));
    EXPECT_EQ(s->lifetime, 600);
    EXPECT_EQ(s->expires, expires);
    EXPECT_EQ(back->lb, 0) << "the load-balancing flag is not exported";
    kwsession_release(s);
    // Written by hand: the defaults of an element that leaves them out.
    s = kwsession_find("B", "462");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 3600);
    EXPECT_GE(s->expires, time(nullptr) + 3500);
    kwsession_release(s);
}

} // namespace
