// zovd --importxml on the real daemon: a message of "zov.xml" in the working directory is
// queued by the import, kept in the message store when the import run ends, and queued
// again by the next normal start; a malformed file makes the import run fail.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "store/qedb.h"
#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/rawstore.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class ImportXml : public ZovdProcess {
protected:
    ImportXml() : ZovdProcess(ZOVD_BIN, "zovdimport", 0x79000000) {}

    // extra: settings before the connectors.
    void configure(const std::string &extra = "")
    {
        int port = free_port();
        ASSERT_NE(port, 0);
        config("PERSISTFILES=0\n" + extra +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\n>\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n");
    }
    // Runs zovd --importxml to its end; its exit code.
    int import()
    {
        pid_t pid = spawn({"--importxml"}, (dir_ / "import.out").string());
        return wait_exit(pid, 60s);
    }
};

TEST_F(ImportXml, ImportedMessageIsQueuedByTheNextStart)
{
    configure();
    write_file(dir_ / "zov.xml", "<zov>\n<qe>\n <id>4242</id>\n <connector>in</connector>\n"
                                 " <route>out</route>\n <sourceaddr>1234</sourceaddr>\n"
                                 " <destaddr>4670000001</destaddr>\n"
                                 " <subject>a subject with blanks</subject>\n"
                                 " <message encoding='hex'>48656C6C6F</message>\n</qe>\n</zov>\n");
    ASSERT_EQ(import(), 0) << read_file(dir_ / "import.out") << logs();
    // In the message store, whole: no line file that drops a value with blanks.
    auto check_stored = [&] {
        EXPECT_FALSE(std::filesystem::exists(dir_ / "queues.dat"));
        auto records = all_raw((dir_ / "spool").string(), BACKEND_LEVELDB, "qe");
        ASSERT_EQ(records.size(), 1u) << logs();
        EXPECT_EQ(records[0].first, "4242");
        const std::string &value = records[0].second;
        QE *qe = qe_db_unpack_qe(value.data(), (int)value.size(), nullptr);
        ASSERT_NE(qe, nullptr);
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "4670000001");
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_SUBJECT), "a subject with blanks");
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGE), "Hello");
        qe_free0(qe);
    };
    check_stored();

    start_daemon(0);
    kill(daemon_, SIGTERM);
    int code = wait_exit(daemon_, 60s);
    daemon_ = -1;
    EXPECT_EQ(code, 0) << logs();
    // Still queued at the stop (its SMSC never answered), with its id and options.
    check_stored();
}

// A message store kept by a named service is filled by the import too: the service of the
// BACKEND_QE setting exists in the import run and gets the message.
TEST_F(ImportXml, ImportIntoAServiceStoreSavesThroughTheService)
{
    HttpServer store([](const HttpRequest &) { return HttpReply{}; });
    configure("SERVICE store <\nURL=http://" + store.url() + "\n>\nBACKEND_QE=store\n");
    write_file(dir_ / "zov.xml", "<zov>\n<qe>\n <id>4243</id>\n <connector>in</connector>\n"
                                 " <route>out</route>\n <destaddr>4670000002</destaddr>\n"
                                 "</qe>\n</zov>\n");
    ASSERT_EQ(import(), 0) << read_file(dir_ / "import.out") << logs();
    bool saved = false;
    for (const HttpRequest &r : store.requests())
        saved = saved || (r.target == "/qe/store" && contains(r.body, "4670000002"));
    EXPECT_TRUE(saved) << logs();
}

TEST_F(ImportXml, MalformedFileFailsTheImportRun)
{
    configure();
    write_file(dir_ / "zov.xml", "<zov>\n<qe>\n <tries>many</tries>\n</qe>\n</zov>\n");
    EXPECT_EQ(import(), 1) << read_file(dir_ / "import.out") << logs();
    EXPECT_TRUE(contains(read_file(dir_ / "import.out") + logs(), "bad number")) << logs();
}

} // namespace
