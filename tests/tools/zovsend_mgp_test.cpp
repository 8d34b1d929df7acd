// zovsend over MGP: against a scripted server for what goes on the wire and each kind of
// answer, and against zovd itself for a message that it queues.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/zovdproc.h"
#include "tools/toolfixture.h"

namespace {

using namespace std::chrono_literals;

// LOGON accepted; SENDMESSAGE answered with these lines (none: never answered).
MgpScript server_answering(std::vector<std::string> send_reply, bool answer = true)
{
    return [send_reply, answer](const WireOp &op) -> std::string {
        if (op.op == 2)
            return answer ? mgp_frame(102, send_reply) : "";
        return mgp_frame(op.op + 100, {"040:0"});
    };
}

class ZovsendMgp : public ToolTest {};

struct AnswerCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> reply;
    int code;
    const char *out;
};

TEST_F(ZovsendMgp, AnswersGiveTheirOutputAndExitCode)
{
    const AnswerCase cases[] = {
        {"id printed", {"4670", "hi"}, {"040:0", "001:4711"}, 0, "4711\n"},
        {"quiet hides the id", {"-q", "4670", "hi"}, {"040:0", "001:4711"}, 0, ""},
        {"no credit", {"4670", "hi"}, {"040:16"}, 16, "Insufficient credits\n"},
        {"reason text only", {"4670", "hi"}, {"040:16", "170:Top up first"}, 16, "Top up first\n"},
        {"no route", {"4670", "hi"}, {"040:20"}, 20, "No valid route\n"},
        {"no RETCODE", {"4670", "hi"}, {"001:5"}, 101, "5\nUnknown error, -1.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MgpScriptServer server(server_answering(c.reply));
        cfg_for(server.port());
        ToolResult r = send(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        auto ops = server.ops();
        ASSERT_GE(ops.size(), 2u);
        EXPECT_EQ(ops[1].op, 2);
        EXPECT_EQ(ops[1].get(8), "4670");
        EXPECT_EQ(ops[1].get(16), "6869"); // "hi" in the wire's hexadecimal
    }
}

TEST_F(ZovsendMgp, ServerThatNeverAnswersGives101)
{
    MgpScriptServer server(server_answering({}, false));
    cfg_for(server.port());
    ToolResult r = send({"4670", "hi"}, {"ZOVSEND_REPLY_TIMEOUT=1"});
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.out, "Unknown error, -1.\n");
}

// A MESSAGE given with -o is hex text only when --hex came before it.
TEST_F(ZovsendMgp, HexAppliesToMessageOptionsAfterIt)
{
    struct {
        std::vector<std::string> args;
        const char *wire;
    } cases[] = {
        {{"-o", "DESTADDR=123", "-o", "MESSAGE=414243", "--hex"}, "343134323433"},
        {{"--hex", "-o", "DESTADDR=123", "-o", "MESSAGE=414243"}, "414243"},
        {{"--hex", "123", "414243"}, "414243"},
    };
    for (const auto &c : cases) {
        MgpScriptServer server(server_answering({"040:0"}));
        cfg_for(server.port());
        ToolResult r = send(c.args);
        EXPECT_EQ(r.code, 0) << r.out;
        auto ops = server.ops();
        ASSERT_GE(ops.size(), 2u);
        EXPECT_EQ(ops[1].get(8), "123");
        EXPECT_EQ(ops[1].get(16), c.wire);
    }
}

TEST_F(ZovsendMgp, BatchSendsEachLineWithRecipientAndText)
{
    MgpScriptServer server(server_answering({"040:0"}));
    cfg_for(server.port());
    write_file(dir_ / "batch.txt", "4670 first line\n\n   \nlonely\n4671  two words \n");
    ToolResult r = send({"-b", (dir_ / "batch.txt").string()});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "2 lines sent.\n");
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<int> opnos;
    for (const auto &op : server.ops()) {
        opnos.push_back(op.op);
        if (op.op == 2)
            sent.emplace_back(op.get(8), op.get(16));
    }
    EXPECT_EQ(opnos, (std::vector<int>{1, 4, 2, 2, 5, 3}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(std::string("4670"), hex_upper("first line")));
    // The text starts after the blanks that follow the recipient; its own trailing blank stays.
    EXPECT_EQ(sent[1], std::make_pair(std::string("4671"), hex_upper("two words ")));
}

// A batch that the gateway refuses in part, or that holds a line zovsend cannot read, never
// exits with 0: the code says why, and the count says how far the file went.
TEST_F(ZovsendMgp, BatchFailuresGiveTheirExitCodeAndTheCountSent)
{
    const struct {
        const char *name;
        const char *file;
        std::vector<std::string> endbatch_reply;
        int code;
        const char *out;
        int messages;
    } cases[] = {
        {"a refused message", "4670 one\n4671 two\n", {"040:20"}, 20,
         "2 lines sent.\nNo valid route\n", 2},
        // The lines before the unreadable one are sent; the rest of the file is not.
        {"a line that cannot be read", "4670 one\n  4671 indented\n4672 three\n", {"040:0"},
         11, "1 line sent.\nInvalid message\n", 1},
        {"no answer to the end of the batch", "4670 one\n", {}, 101,
         "1 line sent.\nUnknown error, -1.\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reply = c.endbatch_reply;
        MgpScriptServer server([reply](const WireOp &op) -> std::string {
            if (op.op == 2)
                return "";
            if (op.op == 5)
                return reply.empty() ? "" : mgp_frame(105, reply);
            return mgp_frame(op.op + 100, {"040:0"});
        });
        cfg_for(server.port());
        write_file(dir_ / "batch.txt", c.file);
        ToolResult r = send({"-b", (dir_ / "batch.txt").string()}, {"ZOVSEND_REPLY_TIMEOUT=1"});
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(r.out, c.out);
        int messages = 0;
        for (const auto &op : server.ops())
            messages += op.op == 2;
        EXPECT_EQ(messages, c.messages);
    }
}

// Against zovd: an MGP connector with users; destinations 4699 go to an SMPP connector that
// never connects, so the message stays queued there.
class ZovsendZovd : public ZovdProcess {
protected:
    ZovsendZovd() : ZovdProcess(ZOVD_BIN, "zovdsend", 0x7a000000) {}
    void start()
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "alice secret\nadmin secret ADMIN\n");
        write_file(dir_ / "routes.txt", "%4699 park\n");
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nALLOWROUTE=1\nUSERS=" +
               (dir_ / "users.txt").string() + "\n>\n" +
               "CONNECTOR park <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n"
               "INSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
        start_daemon(0);
    }
    ToolResult send(const std::string &user, const std::string &pw,
                    const std::vector<std::string> &args)
    {
        write_file(dir_ / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(port_) +
                                            "\nUSERNAME=" + user + "\nPASSWORD=" + pw + "\n");
        std::filesystem::create_directories(dir_ / "toollog");
        return tool_run(ZOVSEND_BIN, args,
                        {"ZOVDIR=" + dir_.path(), "ZOVLOGDIR=" + (dir_ / "toollog").string()});
    }
    int port_ = 0;
};

TEST_F(ZovsendZovd, QueuesTheMessageAndPrintsItsId)
{
    start();
    ToolResult r = send("alice", "secret", {"4699", "hello"});
    EXPECT_EQ(r.code, 0) << r.out << logs();
    ASSERT_GT(r.out.size(), 1u);
    ASSERT_EQ(r.out.back(), '\n');
    std::string id = r.out.substr(0, r.out.size() - 1);

    // The message waits in the queue of `park' under that id.
    MgpClient admin;
    ASSERT_TRUE(admin.connect(port_));
    ASSERT_EQ(admin.logon("admin", "secret").rc(), 0);
    MgpOp q = admin.call(8, {{MGP_KEY_CONNECTOR, "park"}});
    EXPECT_TRUE(contains(::testing::PrintToString(q.all(MGP_KEY_ID)), id)) << logs();

    ToolResult quiet = send("alice", "secret", {"-q", "4699", "again"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "");

    ToolResult wrong = send("alice", "wrong", {"4699", "hello"});
    EXPECT_EQ(wrong.code, 5);
    EXPECT_EQ(wrong.out, "Authentication failed.\n");
}

} // namespace
