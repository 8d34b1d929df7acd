// The start of the command-line programs, run through zovsend: client.cfg, the options
// that override it, the connection and the MGP login, each failure with its printed line
// and exit code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mgpclient.h"
#include "support/netutil.h"
#include "tools/toolfixture.h"

namespace {

using namespace std::chrono_literals;

// The answer to LOGON with these option lines, then plain answers to everything else.
MgpScript logon_answer(std::vector<std::string> lines)
{
    // The lambda keeps its own copy of lines, since the server calls it from its thread long after
    // this function has returned.
    return [lines](const WireOp &op) {
        // A reply carries the number of its operation plus 100, so LOGON (1) is answered with 101.
        // The lines under test go only into that answer; later operations succeed with 040:0, so a
        // failing run can be blamed on the login.
        if (op.op == 1)
            return mgp_frame(101, lines);
        return mgp_frame(op.op + 100, {"040:0", "001:77"});
    };
}

// One run of zovsend: the client.cfg it finds, its arguments, and the exit code and text expected
// of it.
struct StartCase {
    const char *name;
    const char *cfg; // "" writes no client.cfg; %PORT% is replaced by a port
    std::vector<std::string> args;
    int code;
    const char *printed; // must be in the output
};

// In this table code 1 goes with missing credentials, 2 with a missing host or port, 3 with a
// failed connection and 4 with client.cfg or the arguments. Nothing listens for these runs, so the
// cases that expect 4 despite a complete client.cfg also show that arguments are refused before a
// connection is tried.
TEST(ClientStart, FailuresPrintTheirLineAndExitWithTheirCode)
{
    // The port is picked but not listened on, so connecting to it is refused, which Linux reports
    // as errno 111.
    int closed = free_port();
    ASSERT_GT(closed, 0);
    const std::string port = std::to_string(closed);
    const StartCase cases[] = {
        {"no client.cfg", "", {"123", "hi"}, 4, "client.cfg"},
        {"help without client.cfg", "", {"--help"}, 0, "zovsend [options] recipient"},
        {"host with spaces round '='", "HOST = 127.0.0.1\nPORT=%PORT%\nUSERNAME=a\nPASSWORD=b\n",
         {"123", "hi"}, 2, "Server host missing.\n"},
        {"no port", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", {"123", "hi"}, 2,
         "Server port missing.\n"},
        {"no password", "HOST=127.0.0.1\nPORT=%PORT%\nUSERNAME=a\n", {"123", "hi"}, 1,
         "Username and password must be specified.\n"},
        {"closed port", "HOST=127.0.0.1\nPORT=%PORT%\nUSERNAME=a\nPASSWORD=b\n", {"123", "hi"}, 3,
         "Could not connect to server, errno=111.\nIs it running and does it have a connector for me?\n"},
        {"option overrides the file", "HOST=127.0.0.1\nPORT=\nUSERNAME=a\nPASSWORD=b\n",
         {"--port", "%PORT%", "123", "hi"}, 3, "errno=111"},
        {"second PORT line wins", "HOST=127.0.0.1\nPORT=%PORT%\nPORT=\nUSERNAME=a\nPASSWORD=b\n",
         {"123", "hi"}, 2, "Server port missing.\n"},
        {"unknown option", "HOST=h\nPORT=1\nUSERNAME=a\nPASSWORD=b\n", {"-x", "123", "hi"}, 4,
         "Invalid option -x\n"},
        // zovsend has no -h, unlike zovclient and zovstat.
        {"-h is no option", "HOST=h\nPORT=1\nUSERNAME=a\nPASSWORD=b\n", {"-h", "123", "hi"}, 4,
         "Invalid option -h\n"},
        {"one-dash option overrides the file", "HOST=127.0.0.1\nPORT=\nUSERNAME=a\nPASSWORD=b\n",
         {"-port", "%PORT%", "123", "hi"}, 3, "errno=111"},
        {"odd hex", "HOST=h\nPORT=1\nUSERNAME=a\nPASSWORD=b\n", {"--hex", "123", "414"}, 4,
         "Not a valid hex message.\nWrong arguments\n"},
        {"too many arguments after -o DESTADDR and MESSAGE", "HOST=h\nPORT=1\nUSERNAME=a\nPASSWORD=b\n",
         {"-o", "DESTADDR=123", "-o", "MESSAGE=x", "extra"}, 4, "Wrong arguments\n"},
        {"batch over MM1", "HOST=h\nPORT=1\nUSERNAME=a\nPASSWORD=b\n",
         {"--protocol", "MM1", "--batch", "/dev/null"}, 4, "MM1 or EAIF"},
        {"quiet keeps the code", "HOST=127.0.0.1\nPORT=%PORT%\nUSERNAME=a\nPASSWORD=b\n",
         {"-q", "123", "hi"}, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the client.cfg of one case from being found by the
        // next, which matters to the cases that expect none.
        TempDir dir("zovtool");
        std::string cfg = c.cfg;
        // Replaces every placeholder, 6 characters each. The search restarts at the beginning each
        // time and still ends, because the digits put in can't form another placeholder.
        for (size_t at; (at = cfg.find("%PORT%")) != std::string::npos;)
            cfg.replace(at, 6, port);
        if (!cfg.empty())
            write_file(dir / "client.cfg", cfg);
        std::vector<std::string> args;
        // In the arguments the placeholder is replaced only when it is the whole argument, as
        // after --port.
        for (std::string a : c.args)
            args.push_back(a == "%PORT%" ? port : a);
        ToolResult r = tool_run(ZOVSEND_BIN, args, {"ZOVDIR=" + dir.path(), "ZOVLOGDIR=" + dir.path()});
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
        // An empty expected text says nothing as a substring, so this case compares the whole
        // output to show that -q prints nothing.
        if (std::string(c.name) == "quiet keeps the code") {
            EXPECT_EQ(r.out, "");
        }
    }
}

// Checks both sides of the limit: 65537 bytes are refused with code 4, as an argument and through
// -o MESSAGE, and 65536 are sent. The server accepts a single connection in its life, so the last
// run gets its answers only if the two refused runs never connected.
TEST(ClientStart, MessageLongerThanTheLimitIsRefusedNotCut)
{
    TempDir dir("zovtool");
    MgpScriptServer server(logon_answer({"040:0"}));
    write_file(dir / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                       "\nUSERNAME=a\nPASSWORD=b\n");
    std::vector<std::string> env = {"ZOVDIR=" + dir.path(), "ZOVLOGDIR=" + dir.path()};
    ToolResult r = tool_run(ZOVSEND_BIN, {"123", std::string(65537, 'x')}, env);
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(contains(r.out, "65537 bytes")) << r.out;
    ToolResult viao = tool_run(ZOVSEND_BIN, {"-o", "MESSAGE=" + std::string(65537, 'x'), "123"}, env);
    EXPECT_EQ(viao.code, 4) << viao.out;
    // Exactly the limit goes out whole.
    ToolResult ok = tool_run(ZOVSEND_BIN, {"123", std::string(65536, 'y')}, env);
    EXPECT_EQ(ok.code, 0) << ok.out;
    auto ops = server.ops();
    // The first operation is the login and the second the message, so indexing ops[1] needs at
    // least two.
    ASSERT_GE(ops.size(), 2u);
    // The message travels in hexadecimal, two digits a byte, so 65536 bytes make 131072
    // characters; a shorter value would mean that it was cut.
    EXPECT_EQ(ops[1].get(16).size(), 2u * 65536);
}

struct LoginCase {
    const char *name;
    std::vector<std::string> reply;
    const char *printed;
};

// The connection succeeds here and only the answer to LOGON varies. A reply without a RETCODE
// counts as a refusal too, not as success.
TEST(ClientStart, MgpLoginRefusalsPrintTheirTextAndExitWith5)
{
    const LoginCase cases[] = {
        {"authentication", {"040:3"}, "Authentication failed.\n"},
        {"no access", {"040:10"}, "No access to server.\n"},
        {"no credit", {"040:16"}, "Not enough credits.\n"},
        {"other code", {"040:99"}, "Unknown error.\n"},
        {"no RETCODE", {"105:1"}, "Unknown error.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zovtool");
        MgpScriptServer server(logon_answer(c.reply));
        write_file(dir / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                           "\nUSERNAME=alice\nPASSWORD=secret\n");
        ToolResult r = tool_run(ZOVSEND_BIN, {"123", "hi"},
                                {"ZOVDIR=" + dir.path(), "ZOVLOGDIR=" + dir.path()});
        EXPECT_EQ(r.code, 5);
        // Compares the whole output, so an additional line would fail the test as well.
        EXPECT_EQ(r.out, c.printed);
        auto ops = server.ops();
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops[0].op, 1);
        EXPECT_EQ(ops[0].get(22), "alice");
        EXPECT_EQ(ops[0].get(23), "secret");
    }
}

// The password given on the command line leaves the argument list once read, and the
// debug output never shows it.
TEST(ClientStart, PasswordStaysPrivate)
{
    TempDir dir("zovtool");
    // A bare listener takes the place of the scripted server: it never answers the login, which
    // keeps zovsend waiting while its argument list is looked at.
    PeerListener listener;
    write_file(dir / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(listener.port) +
                                       "\nUSERNAME=alice\n");
    ToolRun run;
    ASSERT_TRUE(run.start(ZOVSEND_BIN, {"--debug", "--password", "Sekr1tPw", "123", "hi"},
                          {"ZOVDIR=" + dir.path(), "ZOVLOGDIR=" + dir.path(),
                           "ZOVSEND_REPLY_TIMEOUT=1"}));
    int fd = listener.accept_within(20000);
    ASSERT_GE(fd, 0);
    std::string logon;
    // The login may arrive in several pieces, so they are collected until the byte 3 that ends an
    // MGP frame. Each poll waits at most 100 ms, so that the limit of 20 seconds is checked even
    // when nothing comes.
    ASSERT_TRUE(wait_until([&] {
        char buf[512];
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                logon.append(buf, (size_t)n);
        }
        return contains(logon, "\x03");
    }, 20s));
    // The password in the login proves that zovsend has read its arguments, which makes its
    // absence from the command line below meaningful.
    EXPECT_TRUE(contains(logon, "023:Sekr1tPw")) << logon;
    // This has to come before the connection is closed, as a process that has ended no longer has
    // a command line to show.
    std::string cmdline = read_file("/proc/" + std::to_string(run.pid) + "/cmdline");
    EXPECT_FALSE(contains(cmdline, "Sekr1tPw"));
    close(fd);
    ToolResult r = run.finish();
    EXPECT_EQ(r.code, 5);
    EXPECT_FALSE(contains(r.out, "Sekr1tPw")) << r.out;
}

} // namespace
