// Readings of the configuration while threads that never pause for them (route workers,
// sessions still busy after the pause) check, rewrite, throttle and route messages through
// the same connectors: nothing those threads read may be freed or changed under them.
// Meant to run under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connector/acl.h"
#include "connector/cccharset.h"
#include "connector/ccroute.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorsetup.h"
#include "routing/throttle.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/periodic.h"
#include "runtime/tree.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class SettingsReloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        fs::create_directories(logs_.dir());
        dynconf3_init();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        periodic_init();
        write_file(fs::path(logs_.base()) / "black.txt", "4711\tREJECT\tdestaddr\n");
        write_file(fs::path(logs_.base()) / "gblack.txt", "666\n");
    }
    void TearDown() override
    {
        acl_global_set(ACL_TYPE_BLACK, nullptr);
        pbuf_free_ptr(&connectors);
        tree_free_ptr(&connector_tree);
        for (dynconf3_t *conf : confs_)
            dynconf3_discard(conf);
        dynconf3_destroy();
        periodic_clear();
    }
    // One reading as the daemon does it: the connectors, then the global lists.
    void reading(const std::string &text, int update)
    {
        write_file(fs::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        confs_.push_back(conf);
        ASSERT_EQ(connector_createall(conf, update, 0), 0);
        acl_global_set(ACL_TYPE_BLACK, acl_load("gblack.txt", ACL_TYPE_BLACK));
    }

    TempLogServer logs_{"log"};
    std::vector<dynconf3_t *> confs_;
};

const char base_config[] =
    "CONNECTOR in <\n"
    "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9\n"
    "BLACKLIST=black.txt\n"
    "REGEXP_KEYWORD=s/[0-9]+$//\n"
    "THROUGHPUT=1000000\n"
    "REDIRECT=out\n"
    ">\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n";

// What one message meets on its way through "in", as a route worker or a busy session
// would run it; the count of answers that were not the configured ones goes to *wrong.
void pass_messages(connector_t *in, connector_t *out, const std::atomic<bool> *stop,
                   std::atomic<int> *passes, std::atomic<int> *wrong)
{
    connectorchild_t *cc = connector_getdummychild(in);
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_KEYWORD, "INFO42");
    while (!stop->load()) {
        int bad = 0;
        bad += security_docheck(cc, "4711", ACL_USER_DESTADDR) != ACL_ACCESS_REJECT;
        bad += security_docheck(cc, "666", ACL_USER_SOURCEADDR) != ACL_ACCESS_REJECT;
        bad += security_docheck(cc, "123", ACL_USER_SOURCEADDR) != ACL_ACCESS_OK;
        int len = 0;
        char *keyword = connector_getkeyword(in, qe, &len);
        bad += keyword == nullptr || strcmp(keyword, "INFO") != 0;
        kax_free(keyword);
        throttle_control_cc(cc);
        // A reading counts every connector as removed until it reaches its section, so the
        // redirect may find its target gone for a moment and keep the message.
        connector_t *to = connector_follow_redirect(nullptr, in, qe);
        bad += to != out && to != in;
        bad += connector_getbyname2("out", 1) != out;
        *wrong += bad;
        ++*passes;
    }
    qe_free0(qe);
}

TEST_F(SettingsReloadTest, ThreadsKeepWorkingThroughReadingsInALoop)
{
    reading(base_config, 0);
    connector_t *in = connector_getbyname("in");
    connector_t *out = connector_getbyname("out");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back(pass_messages, in, out, &stop, &passes, &wrong);

    // Every reading replaces the lists, patterns, throttle and targets of "in" and adds a
    // connector, so that the registry grows while it is searched.
    std::string config = base_config;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int readings = 0;
    while (std::chrono::steady_clock::now() < until || readings < 20 || passes.load() < 100) {
        config += "CONNECTOR extra" + std::to_string(readings) +
                  " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n";
        reading(config, 1);
        if (HasFatalFailure())
            break;
        readings++;
        if (std::chrono::steady_clock::now() > until + std::chrono::seconds(20))
            break;
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_GE(readings, 20);
    EXPECT_GE(passes.load(), 100);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(connector_getbyname("in"), in);
}

} // namespace
