// zovd --exportxml on the real daemon: the stores written by an import are exported into
// "zov.xml", and that export imported into an empty spool and exported again gives the same
// messages, reports, pool entries and keyword sessions; the import fills the configured
// message store; an existing export is never overwritten; an export leaves the files it
// reads exactly as they were, old and unreadable ones included.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tchdb.h>

#include "support/netutil.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

class ExportXml : public ZovdProcess {
protected:
    ExportXml() : ZovdProcess(ZOVD_BIN, "zovdexport", 0x7A000000) {}

    void configure(const std::string &general = "")
    {
        int port = free_port();
        ASSERT_NE(port, 0);
        config(general + "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\n>\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n" +
               "SATPOOL replies <\nADDRESSRANGE=900-909\nEXPIRE=86400\n>\n");
    }
    // Runs zovd with the run-mode option to its end; its exit code.
    int run_mode(const char *option, const std::vector<std::string> &env = {})
    {
        pid_t pid = spawn({option}, (dir_ / "mode.out").string(), "", env);
        return wait_exit(pid, 60s);
    }
    std::string output() const { return read_file(dir_ / "mode.out") + logs(); }
    // The import leaves its messages in the queue file; a normal start queues them and, as
    // messages are persisted as they arrive, they are in the message store after the stop.
    void start_and_stop()
    {
        start_daemon(0);
        kill(daemon_, SIGTERM);
        int code = wait_exit(daemon_, 60s);
        daemon_ = -1;
        ASSERT_EQ(code, 0) << logs();
        fs::remove(dir_ / "log/general");
    }
};

const char kSource[] =
    "<zov>\n<qe>\n <id>4242</id>\n <connector>in</connector>\n <route>out</route>\n"
    " <sourceaddr>1234</sourceaddr>\n <destaddr>4670000001</destaddr>\n"
    " <message encoding='hex'>48656C6C6F</message>\n</qe>\n"
    "<dlr>\n <id>9001</id>\n <status>1</status>\n <created>1700000000</created>\n"
    " <expires>4102444800</expires>\n <destaddr>4670000002</destaddr>\n"
    " <keyword>smsc-9001</keyword>\n <connectorname>in</connectorname>\n</dlr>\n"
    "<sat>\n<pool>replies</pool>\n<destaddr>4915</destaddr>\n<expire>4102444800</expire>\n"
    "<sourceaddr>4611</sourceaddr>\n<sat_sourceaddr>903</sat_sourceaddr>\n"
    "<reference>77</reference>\n<origdestaddr>4915</origdestaddr>\n</sat>\n"
    "<keywordsession>\n<sourceaddr>4677</sourceaddr>\n<destaddr>72000</destaddr>\n"
    "<expires>4102444800</expires>\n<lifetime>600</lifetime>\n<out>out</out>\n"
    "</keywordsession>\n</zov>\n";

// Without the hold that each start's failed connect to the SMSC gives a message.
std::string without_hold(const std::string &xml)
{
    std::string out = xml;
    size_t at;
    while ((at = out.find(" <holduntil>")) != std::string::npos)
        out.erase(at, out.find('\n', at) + 1 - at);
    return out;
}

TEST_F(ExportXml, ExportImportedIntoAnEmptySpoolExportsTheSame)
{
    configure();
    write_file(dir_ / "zov.xml", kSource);
    ASSERT_EQ(run_mode("--importxml"), 0) << output();
    // The import wrote into the configured message store (LevelDB), not another one.
    EXPECT_TRUE(fs::exists(dir_ / "spool/leveldb/qe")) << output();
    EXPECT_FALSE(fs::exists(dir_ / "spool/qe.hdb")) << output();

    // An existing file is never overwritten.
    ASSERT_EQ(run_mode("--exportxml"), 0) << output();
    EXPECT_EQ(read_file(dir_ / "zov.xml"), kSource);
    EXPECT_TRUE(contains(output(), "export_spool: file `zov.xml' already exists")) << output();

    fs::rename(dir_ / "zov.xml", dir_ / "source.xml");
    start_and_stop();
    ASSERT_EQ(run_mode("--exportxml"), 0) << output();
    std::string first = read_file(dir_ / "zov.xml");
    ASSERT_TRUE(contains(first, "<zov>\n")) << first;
    EXPECT_TRUE(contains(first, "<destaddr>4670000001</destaddr>")) << first;
    EXPECT_TRUE(contains(first, "<message encoding='hex'>48656C6C6F</message>")) << first;
    EXPECT_TRUE(contains(first, "<id>9001</id>")) << first;
    EXPECT_TRUE(contains(first, "<keyword>smsc-9001</keyword>")) << first;
    EXPECT_TRUE(contains(first, "<sat_sourceaddr>903</sat_sourceaddr>")) << first;
    EXPECT_TRUE(contains(first, "<keywordsession>")) << first;
    EXPECT_TRUE(contains(first, "</zov>\n")) << first;

    // Another host: an empty spool and no queue file.
    fs::remove_all(dir_ / "spool");
    fs::remove(dir_ / "queues.dat");
    ASSERT_EQ(run_mode("--importxml"), 0) << output();
    fs::rename(dir_ / "zov.xml", dir_ / "first.xml");
    start_and_stop();
    ASSERT_EQ(run_mode("--exportxml"), 0) << output();
    // The same, but for the hold that each start's failed connect to the SMSC gave.
    EXPECT_EQ(without_hold(read_file(dir_ / "zov.xml")), without_hold(first));
}

// Puts a record into a hash file of the spool, or reads one back ("" when missing).
void tc_put(const fs::path &file, const std::string &key, const std::string &value)
{
    TCHDB *hdb = tchdbnew();
    ASSERT_TRUE(tchdbopen(hdb, file.c_str(), HDBOWRITER)) << file;
    EXPECT_TRUE(tchdbput(hdb, key.data(), (int)key.size(), value.data(), (int)value.size()));
    tchdbclose(hdb);
    tchdbdel(hdb);
}

std::string tc_get(const fs::path &file, const std::string &key)
{
    TCHDB *hdb = tchdbnew();
    std::string value;
    if (tchdbopen(hdb, file.c_str(), HDBOREADER)) {
        int size = 0;
        char *v = static_cast<char *>(tchdbget(hdb, key.data(), (int)key.size(), &size));
        if (v != nullptr)
            value.assign(v, (size_t)size);
        free(v);
        tchdbclose(hdb);
    }
    tchdbdel(hdb);
    return value;
}

TEST_F(ExportXml, UnreadableRecordsAreReportedSkippedAndLeftInTheirStores)
{
    // Report records that are saved only at shutdown would be written back by a daemon that
    // does not know it only read them.
    configure("BACKEND_QE=TC\nBACKEND_DLR=TC\nPERSISTDLRS=0\n");
    write_file(dir_ / "zov.xml", kSource);
    ASSERT_EQ(run_mode("--importxml"), 0) << output();
    fs::remove(dir_ / "zov.xml");
    start_and_stop();
    ASSERT_TRUE(fs::exists(dir_ / "spool/qe.hdb")) << logs();
    ASSERT_TRUE(fs::exists(dir_ / "spool/dlr.hdb")) << logs();
    tc_put(dir_ / "spool/qe.hdb", "777", "no connector name ends here");
    tc_put(dir_ / "spool/dlr.hdb", "778", "\x01\x02garbage");

    ASSERT_EQ(run_mode("--exportxml"), 0) << output();
    std::string xml = read_file(dir_ / "zov.xml");
    EXPECT_TRUE(contains(xml, "<destaddr>4670000001</destaddr>")) << xml;
    EXPECT_TRUE(contains(xml, "<id>9001</id>")) << xml;
    // Not by the bare digits: a time written in the file may hold them.
    EXPECT_FALSE(contains(xml, "<id>777</id>")) << xml;
    EXPECT_FALSE(contains(xml, "no connector name ends here")) << xml;
    EXPECT_FALSE(contains(xml, "778")) << xml;
    EXPECT_TRUE(contains(output(), "record `777'")) << output();
    EXPECT_TRUE(contains(output(), "778")) << output();
    // Neither store was recreated: the records it could not read are still there.
    EXPECT_EQ(tc_get(dir_ / "spool/qe.hdb", "777"), "no connector name ends here");
    EXPECT_EQ(tc_get(dir_ / "spool/dlr.hdb", "778"), "\x01\x02garbage");
    // And nothing went into the queue file, which the next start would queue again.
    EXPECT_FALSE(fs::exists(dir_ / "queues.dat"));
}

// Every file and directory below dir but the skipped names, with its content and
// modification time: what a run that only reads must leave as it found.
std::map<std::string, std::string> tree(const fs::path &dir, const std::vector<std::string> &skip)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        std::string name = fs::relative(it->path(), dir).string();
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        auto mtime = fs::last_write_time(it->path()).time_since_epoch().count();
        std::string content = it->is_regular_file() ? read_file(it->path()) : "/";
        out[name] = std::to_string(mtime) + " " + std::to_string(content.size()) + " " +
                    std::to_string(std::hash<std::string>()(content));
    }
    return out;
}

TEST_F(ExportXml, ExportLeavesEveryFileAsItFoundIt)
{
    // A spool made with the hash-file stores, then read with LevelDB configured: a normal
    // start would move the old files' records into LevelDB, delete the files and convert the
    // legacy report file.
    configure("BACKEND_QE=TC\nBACKEND_DLR=TC\nBACKEND_SAT=TC\nBACKEND_KWSESSION=TC\n");
    write_file(dir_ / "zov.xml", kSource);
    ASSERT_EQ(run_mode("--importxml"), 0) << output();
    fs::remove(dir_ / "zov.xml");
    start_and_stop();
    for (const char *file : {"qe.hdb", "dlr.hdb", "sat.hdb", "kwsession.hdb"})
        ASSERT_TRUE(fs::exists(dir_ / "spool" / file)) << file << logs();
    ASSERT_TRUE(fs::exists(dir_ / "spool/leveldb")) << logs();
    tc_put(dir_ / "spool/qe.hdb", "777", "no connector name ends here");
    tc_put(dir_ / "spool/sat.hdb", "778", "\x01\x02garbage");
    tc_put(dir_ / "spool/kwsession.hdb", "779", "\x01\x02garbage");
    // An empty old hash file, which a normal start deletes once its store is LevelDB.
    TCHDB *empty = tchdbnew();
    ASSERT_TRUE(tchdbopen(empty, (dir_ / "spool/connectorstate.hdb").c_str(),
                          HDBOWRITER | HDBOCREAT));
    tchdbclose(empty);
    tchdbdel(empty);
    write_file(dir_ / "dlrs.dat",
               "!9002\n!1700000000\n!4102444800\n!4670000003\n!smsc-9002\n!\n!in\n!\n!\n!0\n-\n");
    configure();
    fs::create_directory(dir_ / "tmp");
    const std::vector<std::string> skip = {"log", "tmp", "mode.out", "daemon.out", "zov.xml"};
    auto before = tree(dir_.path(), skip);

    ASSERT_EQ(run_mode("--exportxml", {"TMPDIR=" + (dir_ / "tmp").string()}), 0) << output();
    auto after = tree(dir_.path(), skip);
    for (const auto &[name, seen] : before)
        EXPECT_EQ(after[name], seen) << name;
    for (const auto &entry : after)
        EXPECT_TRUE(before.count(entry.first)) << "made: " << entry.first;
    // The private copies of the LevelDB stores are gone with the run.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

    std::string xml = read_file(dir_ / "zov.xml");
    EXPECT_TRUE(contains(xml, "<destaddr>4670000001</destaddr>")) << xml;
    EXPECT_TRUE(contains(xml, "<id>9001</id>")) << xml;
    EXPECT_TRUE(contains(xml, "<id>9002</id>")) << xml;
    EXPECT_TRUE(contains(xml, "<sat_sourceaddr>903</sat_sourceaddr>")) << xml;
    EXPECT_TRUE(contains(xml, "<keywordsession>")) << xml;
    // Not by the bare digits: a time written in the file may hold them.
    EXPECT_FALSE(contains(xml, "<id>777</id>")) << xml;
    EXPECT_FALSE(contains(xml, "no connector name ends here")) << xml;
    EXPECT_TRUE(contains(output(), "record `777'")) << output();
    EXPECT_TRUE(contains(output(), "records dropped, they stay in `sat.hdb'")) << output();
    EXPECT_TRUE(contains(output(), "records could not be read; they stay in `kwsession.hdb'"))
        << output();
}

} // namespace
