// Start-up pieces that work without the running daemon: the selection of store backends,
// the settings every applied configuration sets, refresh and reload of the configuration
// (a broken server.cfg keeps the current one, two refreshes never overlap, one that cannot
// pause every instance is abandoned), and readers' holds on a configuration that a refresh
// replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/backend.h"
#include "daemon/dynconf3.h"
#include "daemon/mainloop.h"
#include "runtime/profiling.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

class StartupTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        // A refresh opens the stores of the spool: each test its own, since tests run side
        // by side in one working directory.
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        dynconf3_init();
        // Refreshes close and pause connectors: short turns keep the tests quick.
        connector_limits.refresh_pause_secs = 3;
        connector_limits.refresh_turn_msecs = 10;
        connector_limits.close_pause_msecs = 1;
    }
    void TearDown() override
    {
        // Refreshes leave the connector list of the configuration they applied.
        pbuf_free_ptr(&connectors);
        tree_free_ptr(&connector_tree);
        connector_limits_reset();
        dynconf3_destroy();
        profiling_threshold = -1.0;
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }
    void cfg(const std::string &text)
    {
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
    }
    // A configuration read from text.
    dynconf3_t *conf(const std::string &text)
    {
        cfg(text);
        dynconf3_t *c = dynconf3_new();
        EXPECT_NE(c, nullptr) << text;
        return c;
    }
    std::string general_log() const { return logs_.log("general"); }

    TempLogServer logs_;
    TempDir spool_{"zovstartspool"};
    char *saved_spooldir_ = nullptr;
};

backend_t installed = BACKEND_NONE;
int installs = 0;
void record_backend(backend_t b)
{
    installed = b;
    installs++;
}

TEST_F(StartupTest, BackendFromKeyFallsBackToTheGeneralKeyAndTheDefault)
{
    struct Case {
        std::string config;
        conf_name_t key;
        backend_t def;
        backend_t expected;
        std::string report;  // expected in the log when refused
    };
    const std::vector<Case> cases = {
        {"", CONF_BACKEND_DLR, BACKEND_LEVELDB, BACKEND_LEVELDB, ""},
        {"", CONF_BACKEND_SCTS, BACKEND_TC, BACKEND_TC, ""},
        {"BACKEND=TC\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, BACKEND_TC, ""},
        {"BACKEND=TC\nBACKEND_DLR=LEVELDB\n", CONF_BACKEND_DLR, BACKEND_TC, BACKEND_LEVELDB, ""},
        {"BACKEND_KWSESSION=FILE\n", CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, BACKEND_TC, ""},
        {"BACKEND_KWSESSION=FILE\n", CONF_BACKEND_SAT, BACKEND_LEVELDB, BACKEND_LEVELDB, ""},
        // The words are case-sensitive: anything else names a profile or a service.
        {"BACKEND_DLR=leveldb\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, BACKEND_NONE,
         "zovd: Can't find storage profile `leveldb'"},
        {"BACKEND=tc\n", CONF_BACKEND_SEQNO, BACKEND_LEVELDB, BACKEND_NONE,
         "zovd: Can't find storage profile `tc'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config + " key " + std::to_string(c.key));
        dynconf3_t *dc3 = conf(c.config);
        ASSERT_NE(dc3, nullptr);
        logs_.restart();
        dbprofile_t *profile = reinterpret_cast<dbprofile_t *>(1);
        service_t *service = reinterpret_cast<service_t *>(1);
        EXPECT_EQ(backend_from_key(dc3, c.key, c.def, &profile, &service), c.expected);
        EXPECT_EQ(profile, nullptr);
        EXPECT_EQ(service, nullptr);
        if (c.report.empty())
            EXPECT_FALSE(contains(general_log(), "storage")) << general_log();
        else
            EXPECT_TRUE(contains(general_log(), c.report)) << general_log();
        dynconf3_discard(dc3);
    }
}

TEST_F(StartupTest, BackendSetInstallsTheSelectionOrRefuses)
{
    dynconf3_t *dc3 = conf("BACKEND=TC\nBACKEND_QE=nosuchservice\n");
    ASSERT_NE(dc3, nullptr);
    installs = 0;
    EXPECT_EQ(zov_backend_set(dc3, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, record_backend), 0);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(installed, BACKEND_TC);
    EXPECT_EQ(zov_backend_set(dc3, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                              record_backend),
              -1);
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(contains(general_log(), "zovd: Can't find storage profile `nosuchservice'"));
    dynconf3_discard(dc3);
}

TEST_F(StartupTest, AppliedConfigurationSetsTheServerSettings)
{
    struct Case {
        std::string config;
        int level;
        std::string servername;
        std::string charge;
        double threshold;
        int profiling;
    };
    const std::vector<Case> cases = {
        {"", XLOG_INFO, "ZOV", "0.0001", -1.0, 0},
        {"", XLOG_DEBUG, "ZOV", "0.0001", 0.0, 1},
        {"SERVERNAME=gw1\nDEFAULT_CHARGE=0.5\nPROFILING_THRESHOLD=0.25\n", XLOG_INFO, "gw1", "0.5",
         0.25, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        dynconf3_t *dc3 = conf(c.config);
        ASSERT_NE(dc3, nullptr);
        log_setlevels2(c.level, c.level, c.level, c.level);
        EXPECT_EQ(server_refresh(dc3, 1, 0, nullptr), 0);
        EXPECT_STREQ(servername, c.servername.c_str());
        EXPECT_STREQ(default_charge, c.charge.c_str());
        EXPECT_DOUBLE_EQ(profiling_threshold, c.threshold);
        EXPECT_EQ(profiling_enabled, c.profiling);
        EXPECT_EQ(maxtotalqueuesize, -1);
        dynconf3_discard(dc3);
    }
    default_charge_free();
}

TEST_F(StartupTest, ReloadReplacesTheConfigurationOnlyWhenItCanBeRead)
{
    dynconf3_t *dc3 = conf("NODEID=5\nSERVERNAME=first\n");
    ASSERT_NE(dc3, nullptr);
    dynconf3_use(dc3);

    cfg("NODEID=6\nSERVERNAME=second\n");
    EXPECT_EQ(zovd_refresh(0, nullptr), 0);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 0), 6);
    EXPECT_STREQ(servername, "second");

    // A file that does not parse leaves the current configuration and the settings alone.
    cfg("NODEID=7\nSERVERNAME=third\nNO_SUCH_KEY=1\n");
    EXPECT_EQ(zovd_refresh(1, nullptr), 1);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 0), 6);
    EXPECT_STREQ(servername, "second");
    default_charge_free();
}

TEST_F(StartupTest, AHeldConfigurationOutlivesTheRefreshThatReplacesIt)
{
    dynconf3_t *first = conf("NODEID=5\n");
    ASSERT_NE(first, nullptr);
    dynconf3_use(first);

    dynconf3_t *held = dynconf3_hold();
    dynconf3_t *again = dynconf3_hold();
    ASSERT_EQ(held, first);
    ASSERT_EQ(again, first);

    cfg("NODEID=6\n");
    ASSERT_EQ(zovd_refresh(0, nullptr), 0);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 0), 6);
    // Still readable after the swap, also after the first of two releases; the sanitizer
    // reports a read of freed memory, and the leak check a configuration never freed.
    EXPECT_EQ(dynconf3_get_long_value(held, CONF_NODEID, 0), 5);
    dynconf3_release(again);
    EXPECT_EQ(dynconf3_get_long_value(held, CONF_NODEID, 0), 5);
    dynconf3_release(held);

    // A hold on the current configuration does not keep it from being destroyed at the end.
    dynconf3_t *current = dynconf3_hold();
    EXPECT_EQ(dynconf3_get_long_value(current, CONF_NODEID, 0), 6);
    dynconf3_release(current);
    dynconf3_release(nullptr);
    default_charge_free();
}

TEST_F(StartupTest, ARefreshThatCannotPauseEveryInstanceKeepsTheOldConfiguration)
{
    dynconf3_t *dc3 = conf("NODEID=5\nSERVERNAME=first\nLOGLEVEL=DEBUG\n");
    ASSERT_NE(dc3, nullptr);
    ASSERT_EQ(server_refresh(dc3, 1, 0, nullptr), 0);
    dynconf3_use(dc3);
    log_setlevels(nullptr, 0, 0);
    ConnectorRegistry registry;
    TestConnector stuck(PROTOCOL_SMPP, "out");  // its instance never reaches a refresh point
    TestConnector in(PROTOCOL_SMPP, "in");
    in.conn->type = CONNECTOR_TYPE_IN;
    registry.add(stuck.conn);
    registry.add(in.conn);
    connectorchild_t *initiator = in.cc;

    cfg("NODEID=6\nSERVERNAME=second\nLOGLEVEL=WARNING\n");
    for (int closeall : {0, 1}) {
        for (connectorchild_t *asker : {(connectorchild_t *)nullptr, initiator}) {
            SCOPED_TRACE(std::to_string(closeall) + (asker ? " instance" : " control byte"));
            EXPECT_EQ(zovd_refresh(closeall, asker), ZOVD_REFRESH_NOT_PAUSED);
            EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 0), 5);
            EXPECT_STREQ(servername, "first");
            EXPECT_EQ(log_get_level(), XLOG_DEBUG);
            // Released: no pause bits, and the gate is free for the next refresh.
            EXPECT_EQ(cc_getflags(stuck.cc) & (CC_FLAG_REFRESH_GATE | CC_FLAG_PAUSE_THREAD), 0);
            mutex_lock(stuck.cc->refreshlock);
            mutex_unlock(stuck.cc->refreshlock);
        }
    }
    EXPECT_TRUE(contains(general_log(), "connector_lockall: (out,0) still locked"));
    EXPECT_TRUE(contains(general_log(), "not all connector instances paused, refresh abandoned"));
    default_charge_free();
}

// Counts overlapping refreshes in the log: every "started" must be followed by its
// "done" before the next "started".
int overlaps(const std::string &log)
{
    int open = 0, worst = 0;
    size_t pos = 0;
    while ((pos = log.find("server_refresh: ", pos)) != std::string::npos) {
        pos += 16;
        if (log.compare(pos, 7, "started") == 0)
            worst = std::max(worst, ++open);
        else if (log.compare(pos, 4, "done") == 0)
            open--;
    }
    return worst - 1;
}

TEST_F(StartupTest, RefreshesFromTheControlByteAndFromAnInstanceNeverOverlap)
{
    dynconf3_t *dc3 = conf("NODEID=1\n");
    ASSERT_NE(dc3, nullptr);
    dynconf3_use(dc3);
    connector_t connector = {};
    connector.name = const_cast<char *>("mgp");
    connectorchild_t instance = {};
    instance.connector = &connector;

    constexpr int rounds = 25;
    std::atomic<int> ok{0}, busy{0}, other{0};
    auto refresher = [&](connectorchild_t *initiator) {
        for (int i = 0; i < rounds; i++) {
            int r = zovd_refresh(i % 2, initiator);
            (r == 0 ? ok : r == ZOVD_REFRESH_BUSY ? busy : other)++;
        }
    };
    std::thread main_thread(refresher, nullptr);
    std::thread second(refresher, nullptr);
    std::thread admin(refresher, &instance);
    main_thread.join();
    second.join();
    admin.join();

    // Requests through the control byte wait their turn; one from an instance may be
    // refused while another runs, but never overlaps it.
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(ok.load(), 2 * rounds);
    EXPECT_EQ(ok.load() + busy.load(), 3 * rounds);
    EXPECT_EQ(overlaps(general_log()), 0) << general_log();
    default_charge_free();
}

}  // namespace
