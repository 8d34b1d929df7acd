// Filter plug-ins in an external plug-in server (the scriptable test server
// tests/support/eeiserver.py) called in-process, with a short reply time-out: what becomes
// of a call that gets no usable answer, and how a server that is replaced is set up again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "connector/connector.h"
#include "plugin/eei.h"
#include "plugin/plugineei.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

std::string eeiserver()
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/support/eeiserver.py";
}

class EeiCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        dynconf3_init();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        static bool threads = false;
        if (!threads)
            kaxthread_init();
        threads = true;
        saved_timeout_ = eei_reply_timeout_ms.load();
        eei_reply_timeout_ms = 1500;
    }
    void TearDown() override
    {
        plugin_stop_all();
        plugin_shutdown();
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        dynconf3_destroy();
        eei_reply_timeout_ms = saved_timeout_;
    }
    std::string dir() const { return logs_.base(); }
    // The plug-in "e" with that server and scenario, loaded and started.
    http_pluginconfig_t *load(const std::string &server, const std::string &scenario)
    {
        write_file(fs::path(dir()) / "e.json", scenario);
        write_file(fs::path(dir()) / "server.cfg", "PLUGIN e <\nSERVER=" + server + "\nLIBRARY=" + dir() +
                                                     "/e.json\nINSTANCES=1\nCONFIG=the-config\n>\n");
        conf_ = dynconf3_new();
        EXPECT_EQ(plugin_createall(conf_), 0);
        EXPECT_EQ(plugins_start(conf_), 0);
        return plugin_find("e");
    }
    std::string scenario(long mask, const std::string &replies) const
    {
        return "{\"record\": \"" + dir() + "/record.txt\", \"function_mask\": " + std::to_string(mask) +
               ", \"replies\": [" + replies + "]}";
    }
    int count_in_record(const std::string &what) const
    {
        std::istringstream in(read_file(fs::path(dir()) / "record.txt"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(what) != std::string::npos;
        return n;
    }

    TempLogServer logs_{"log"};
    dynconf3_t *conf_ = nullptr;
    int saved_timeout_ = 0;
};

int before_send(http_pluginconfig_t *p, const char *text, std::string *after = nullptr)
{
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_MESSAGE, text);
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_FUNC_BEFORE_SEND;
    r->qe = qe;
    int result = plugin_call(p, r, nullptr);
    if (after != nullptr) {
        const char *t = qe_option_get(qe, MGP_KEY_MESSAGE);
        *after = t != nullptr ? t : "";
    }
    qe_free0(qe);
    return result;
}

constexpr long kBeforeSend = 1 << 2, kCreateConfig = 1 << 9;

// No answer, whatever the reason, refuses the message as a library plug-in's time-out
// does; it is never waved through, nor changed.
TEST_F(EeiCalls, CallWithoutAUsableAnswerGives17)
{
    struct Case {
        const char *name;
        bool missing_server;
        const char *rule; // the reply rule of before_send
    } cases[] = {
        {"server program that cannot run", true, ""},
        {"failure status", false, R"({"reply": {"status": 3, "result": 0, "qe": {"MESSAGE": "changed"}}})"},
        {"crash", false, R"({"crash": 9})"},
        {"exit", false, R"({"exit": 0})"},
        {"hang past the time-out", false, R"({"delay": 4, "reply": {"result": 0}})"},
        {"greeting refused", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sc = std::string(c.name) == "greeting refused"
                             ? "{\"greeting\": {\"cmd\": 1, \"result\": 7, \"function_mask\": 4}}"
                             : scenario(kBeforeSend, c.rule);
        // A program that cannot be run: its interpreter does not exist.
        std::string broken = dir() + "/broken-server";
        write_file(broken, "#!/no/such/interpreter\n");
        fs::permissions(broken, fs::perms::owner_all);
        http_pluginconfig_t *p = load(c.missing_server ? broken : eeiserver(), sc);
        ASSERT_NE(p, nullptr);
        std::string after;
        EXPECT_EQ(before_send(p, "hello", &after), 17);
        EXPECT_EQ(after, "hello");
        plugin_stop_all();
        plugin_shutdown();
        dynconf3_discard(conf_);
        conf_ = nullptr;
    }
}

// A server that dies is replaced at the next call and gets the function mask and
// CREATE_CONFIG like the first; the replacement's answer counts.
TEST_F(EeiCalls, ReplacedServerIsSetUpLikeTheFirst)
{
    // The first server crashes at its first call; the ones after it answer.
    write_file(fs::path(dir()) / "crash.json",
               scenario(kBeforeSend | kCreateConfig, R"({"match": {"function_name": "before_send"}, "crash": 9})"));
    std::string wrapper = dir() + "/server.sh";
    write_file(wrapper, "#!/bin/sh\nif mkdir " + dir() + "/first 2>/dev/null; then s=" + dir() +
                            "/crash.json; else s=$2; fi\nexec " + eeiserver() + " \"$1\" \"$s\" \"$3\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    http_pluginconfig_t *p =
        load(wrapper, scenario(kBeforeSend | kCreateConfig,
                               R"({"match": {"function_name": "before_send"}, "reply": {"qe": {"message": "rewritten"}}})"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(before_send(p, "one"), 17);
    std::string after;
    EXPECT_EQ(before_send(p, "two", &after), 0);
    EXPECT_EQ(after, "rewritten");
    EXPECT_EQ(count_in_record("\"event\": \"start\""), 2);
    EXPECT_EQ(count_in_record("\"cmd\": 8"), 2);
    EXPECT_EQ(count_in_record("\"plugin_arg\": \"the-config\""), 2);
    // A function the mask lacks passes without a call.
    QE *qe = qe_create();
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_FUNC_BEFORE_RECEIVE;
    r->qe = qe;
    EXPECT_EQ(plugin_call(p, r, nullptr), 0);
    qe_free0(qe);
    EXPECT_EQ(count_in_record("before_receive"), 0);
}

// The connector as a script sees it: the password only for a driver, which binds with it;
// a filter or a URL handler gets the name and the user but no password.
TEST(EeiConnectorMap, PasswordGoesOnlyToADriverThatBinds)
{
    TestConnector t(PROTOCOL_SMPP, "out");
    connector_option_add(t.conn, MGP_KEY_PASSWORD, "pw-9");
    for (bool binds : {false, true}) {
        SCOPED_TRACE(binds);
        eei_data_t *msg = eei_data_create(EEI_CMD_CALL);
        plugin_eei_encode_cc(t.cc, &msg->connector, binds);
        std::map<std::string, std::string> texts;
        for (int i = 0; i < pbuf_size(msg->connector); i++) {
            auto *v = static_cast<eei_named_value_t *>(pbuf_getat(msg->connector, i));
            texts[std::string(vbuf_notnull(&v->key), (size_t)vbuf_length(&v->key))] =
                std::string(vbuf_notnull(&v->strvalue), (size_t)vbuf_length(&v->strvalue));
        }
        EXPECT_EQ(texts["name"], "out");
        EXPECT_EQ(texts.count("password"), binds ? 1u : 0u);
        EXPECT_EQ(texts["password"], binds ? "pw-9" : "");
        eei_data_free(msg);
    }
}

} // namespace
