// zovclient's line parser, and its commands against a scripted server: what each sends,
// and what it prints for answers a live daemon rarely gives (no reply, odd RETCODEs).
#include "tools/zovclient_cmd.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/mgp.h"
#include "routing/mgpserver.h"

namespace {

// What one call of parsecmd gave, copied into C++ strings so that nothing of the parser's memory
// is needed afterwards.
struct parsed_t {
    int rc;
    std::vector<std::string> words; // command word, then the arguments
    std::string printed;
};

// Runs parsecmd with a memory stream as its output, so that its messages can be compared like its
// result.
parsed_t parse(const char *line)
{
    parsed_t p;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    cmd_t *cmd = nullptr;
    p.rc = parsecmd(line, &cmd, out);
    // The buffer and its length are only certain to be up to date once the stream is flushed or
    // closed, so this comes before they are read. The buffer then belongs to the caller, who frees
    // it.
    fclose(out);
    p.printed.assign(buf, len);
    free(buf);
    // A parsed command puts at least its command word into words, even an empty one. An empty
    // words therefore means that parsecmd handed back no command, which is what the table below
    // expects of its failing lines.
    if (cmd != nullptr) {
        p.words.push_back(cmd->cmd);
        for (char *a : cmd->args)
            if (a != nullptr)
                p.words.push_back(a);
    }
    xcmd_free(cmd);
    return p;
}

TEST(Parsecmd, Lines)
{
    typedef std::vector<std::string> w;
    // A missing closing quote is reported but the command still goes through, without an argument
    // if nothing follows the quote. Text right after a closing quote is an error, whereas a quote
    // inside a word is an ordinary character. Ten arguments after the command word are accepted
    // and the eleventh fails the whole line.
    const struct {
        const char *line;
        int rc;
        w words;
        const char *printed;
    } cases[] = {
        {"  send 123 hello \n", PARSECMD_OK, w{"send", "123", "hello"}, ""},
        {"send 123 \"hello world\"", PARSECMD_OK, w{"send", "123", "hello world"}, ""},
        {"send   123    x", PARSECMD_OK, w{"send", "123", "x"}, ""},
        {"send \"\" x", PARSECMD_OK, w{"send", "", "x"}, ""},
        {"send 123 \"hello world", PARSECMD_OK, w{"send", "123", "hello world"},
         "Ending \" is missing\n"},
        {"send 123 \"", PARSECMD_OK, w{"send", "123"}, "Ending \" is missing\n"},
        {"send 123 \"hello\"x", PARSECMD_QUOTING, w{}, "Syntax error\n"},
        {"send 123 ab\"cd\"", PARSECMD_OK, w{"send", "123", "ab\"cd\""}, ""},
        {"send\t123", PARSECMD_OK, w{"send\t123"}, ""}, // only a space ends the word
        {"", PARSECMD_OK, w{""}, ""},
        {"   \n", PARSECMD_OK, w{""}, ""},
        {"c 1 2 3 4 5 6 7 8 9 10", PARSECMD_OK,
         w{"c", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, ""},
        {"c 1 2 3 4 5 6 7 8 9 10 11", PARSECMD_TOO_MANY, w{}, "Too many arguments (at most 10)\n"},
    };
    for (const auto &c : cases) {
        parsed_t p = parse(c.line);
        EXPECT_EQ(p.rc, c.rc) << c.line;
        EXPECT_EQ(p.words, c.words) << c.line;
        EXPECT_EQ(p.printed, c.printed) << c.line;
    }
}

// A server that answers each operation with a scripted reply, or not at all.
struct script_t {
    std::optional<std::vector<std::pair<int, std::string>>> reply; // nullopt: no reply
    // Stays -1 until a command sends something, so a test can tell that nothing was sent.
    int op = -1;
    std::vector<std::pair<int, std::string>> sent;
};
// The exchange function has no parameter for a test's data, so it finds the script of the running
// test here.
script_t *g_script;

// Takes the place of the client's exchange with the daemon: it records the operation and its
// options in the order sent, then fills reply from the script. It returns 0 for an answer and -1
// for none.
int scripted(zovclient_t *, int op, const mgp_oh_t *request, mgp_oh_t *reply)
{
    g_script->op = op;
    for (int i = 0; i < pbuf_size(&request->options); i++) {
        const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&request->options, i);
        g_script->sent.emplace_back(o->key, mgp_option_get(o));
    }
    // The request is already recorded at this point, so tests can check what was sent even when no
    // reply comes.
    if (!g_script->reply)
        return -1;
    // Options are added in the script's order, repeated keys included. Listings depend on that, as
    // each ID in a reply starts a new entry.
    for (const auto &[k, v] : *g_script->reply)
        mgp_option_add(reply, k, v.c_str());
    return 0;
}

// Gives each test a client at the top context whose exchange is scripted, so commands run from the
// line typed to the text printed without a daemon.
class ZovclientCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        zc.host = "localhost";
        zc.port = "8001";
        zc.exchange = scripted;
        set_prompt(&zc);
        // Points to the member itself, so it stays valid when a test assigns a new script_t to
        // script between cases.
        g_script = &script;
    }
    // Runs line and returns what it printed.
    std::string run(const char *line)
    {
        char *buf = nullptr;
        size_t len = 0;
        // Every run prints to a stream of its own, so the result holds the output of this line
        // alone. The stream is closed below before the text is taken, and zc.out must not be used
        // again until the next run opens another.
        zc.out = open_memstream(&buf, &len);
        cmd_t *cmd = nullptr;
        EXPECT_EQ(parsecmd(line, &cmd, zc.out), PARSECMD_OK);
        // Keeps the result of processcmd for the tests to check: 1 after quit, 0 after an empty
        // line.
        quit = processcmd(&zc, cmd);
        xcmd_free(cmd);
        fclose(zc.out);
        std::string s(buf, len);
        free(buf);
        return s;
    }
    // Sets the connector context directly instead of running the connector command, so that no
    // request is recorded in script.
    void enter(const char *name)
    {
        zc.curcontext = CONTEXT_CONNECTOR;
        zc.curname = name;
        set_prompt(&zc);
    }
    zovclient_t zc;
    script_t script;
    int quit = 0;
};

// A list of pairs and not a map, because comparisons must notice the order of options and a reply
// may repeat a key.
typedef std::vector<std::pair<int, std::string>> opts_t;

TEST_F(ZovclientCommand, ConnectorIsEnteredOnlyOnAReplyWithoutRefusal)
{
    EXPECT_EQ(zc.promptbuf, "localhost:8001 (top)> ");
    // The context is not reset between these cases, so the one that enters the connector has to
    // stay last: the two before it expect the prompt to be still at the top.
    const struct {
        std::optional<opts_t> reply;
        const char *printed;
        bool entered;
    } cases[] = {
        {std::nullopt, "Failed\n", false},
        {opts_t{{MGP_KEY_RETCODE, "5"}}, "Invalid connector smsc\n", false},
        {opts_t{{MGP_KEY_CONNECTOR, "smsc"}}, "", true}, // the status list has no RETCODE
    };
    for (const auto &c : cases) {
        // Clears the operation and options recorded by the previous case, as scripted appends to
        // sent and would otherwise mix the two.
        script = script_t();
        script.reply = c.reply;
        EXPECT_EQ(run("connector smsc"), c.printed);
        EXPECT_EQ(script.op, MGP_OP_GETCONNECTORINFO);
        EXPECT_EQ(script.sent, (opts_t{{MGP_KEY_CONNECTOR, "smsc"}}));
        EXPECT_EQ(zc.promptbuf, c.entered ? "localhost:8001 (connector smsc)> "
                                          : "localhost:8001 (top)> ");
    }
    // Leaving the connector must restore the prompt and also clear the name, which the commands of
    // a connector context send along.
    EXPECT_EQ(run("top"), "");
    EXPECT_EQ(zc.promptbuf, "localhost:8001 (top)> ");
    EXPECT_TRUE(zc.curname.empty());
}

TEST_F(ZovclientCommand, MoveReportsARefusal)
{
    enter("smsc");
    // A reply without a RETCODE is no refusal here, and without a QUEUESIZE the count printed is
    // 0. Only a missing reply or a RETCODE other than 0 is reported as a failure.
    const struct {
        std::optional<opts_t> reply;
        const char *printed;
    } cases[] = {
        {std::nullopt, "Failed\n"},
        {opts_t{{MGP_KEY_RETCODE, "5"}}, "Operation failed with MGP status 5\n"},
        {opts_t{{MGP_KEY_RETCODE, "0"}, {MGP_KEY_QUEUESIZE, "3"}}, "Moved 3 messages\n"},
        {opts_t{}, "Moved 0 messages\n"},
    };
    for (const auto &c : cases) {
        script = script_t();
        script.reply = c.reply;
        EXPECT_EQ(run("move other"), c.printed);
        EXPECT_EQ(script.op, MGP_OP_MOVEMESSAGE);
        EXPECT_EQ(script.sent, (opts_t{{MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_OUTCONNECTOR, "other"}}));
    }
}

// Answers and requests that a live daemon does not easily show.
TEST_F(ZovclientCommand, RepliesAndRequests)
{
    // Each row starts from a new client. An op of -1 marks lines that are turned down before
    // anything is sent: an unknown command, a wrong context, missing arguments or an unusable
    // value.
    const struct {
        const char *connector; // NULL: top context
        // Message ids follow the C notation for numbers: 0x10 is sent as 16 and 010 as 8, though
        // the refusal repeats 010 as typed. The id 12345678901 does not fit in 32 bits and must
        // still arrive whole. For hold any number but 0 becomes 1, so 10 sends 1, and a question
        // mark sends no status, which makes it a query. The last argument of forceclose is a user
        // name after a slash and an instance otherwise.
        const char *line;
        // A missing RETCODE is not the same to all commands: send and reload treat it as a
        // failure, while hold goes by the STATUS alone.
        std::optional<opts_t> reply;
        int op; // -1: nothing sent
        opts_t sent;
        const char *printed;
    } cases[] = {
        {nullptr, "send 123 \"a b\"", std::nullopt, MGP_OP_SENDMESSAGE,
         {{MGP_KEY_DESTADDR, "123"}, {MGP_KEY_MESSAGE, "a b"}}, "Problem sending\n"},
        {nullptr, "send 123 x", opts_t{{MGP_KEY_ID, "9"}}, MGP_OP_SENDMESSAGE,
         {{MGP_KEY_DESTADDR, "123"}, {MGP_KEY_MESSAGE, "x"}}, "Problem sending\n"},
        {nullptr, "send 123 x", opts_t{{MGP_KEY_RETCODE, "17"}}, MGP_OP_SENDMESSAGE,
         {{MGP_KEY_DESTADDR, "123"}, {MGP_KEY_MESSAGE, "x"}}, "Problem sending message (17)\n"},
        {nullptr, "delete 0x10", std::nullopt, MGP_OP_DELETEMESSAGE, {{MGP_KEY_ID, "16"}},
         "Unknown error (-1)\n"},
        {nullptr, "delete 010", opts_t{{MGP_KEY_RETCODE, "5"}}, MGP_OP_DELETEMESSAGE,
         {{MGP_KEY_ID, "8"}}, "Could not delete messages for connector 010\n"},
        {"smsc", "deleteall", opts_t{{MGP_KEY_RETCODE, "5"}}, MGP_OP_DELETEMESSAGE,
         {{MGP_KEY_CONNECTOR, "smsc"}}, "Could not delete messages for connector smsc\n"},
        {nullptr, "query 12345678901", opts_t{{MGP_KEY_RETCODE, "0"}, {MGP_KEY_STATUS, "42"}},
         MGP_OP_QUERYMESSAGE, {{MGP_KEY_ID, "12345678901"}}, "Message status: UNKNOWN\n"},
        {nullptr, "refresh", std::nullopt, MGP_OP_REFRESH, {}, "Problem refreshing\n"},
        {nullptr, "reload", opts_t{{MGP_KEY_MESSAGE, "6C696E652031"}, {MGP_KEY_MESSAGE, "32"}},
         MGP_OP_RELOAD, {}, "Unknown error (-1)\nline 1\n2\n"},
        {nullptr, "reschedule 5 0 smsc", std::nullopt, MGP_OP_RESCHEDULEMESSAGE,
         {{MGP_KEY_ID, "5"}, {MGP_KEY_DELTIME, "0"}, {MGP_KEY_CONNECTOR, "smsc"}},
         "Reschedule returned status -1\n"},
        {"smsc", "hold ?", std::nullopt, MGP_OP_CONNECTORHOLD, {{MGP_KEY_CONNECTOR, "smsc"}},
         "Failed\n"},
        {"smsc", "hold 10", opts_t{{MGP_KEY_STATUS, "1"}}, MGP_OP_CONNECTORHOLD,
         {{MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_STATUS, "1"}}, "Connector on hold.\n"},
        {"smsc", "hold 0", opts_t{{MGP_KEY_RETCODE, "3"}}, MGP_OP_CONNECTORHOLD,
         {{MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_STATUS, "0"}}, "Unknown error (3)\n"},
        {"smsc", "hold x", std::nullopt, -1, {}, "Unknown status x.\n"},
        {"smsc", "forceclose 2 /bob", std::nullopt, MGP_OP_FORCECLOSE,
         {{MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_MODE, "2"}, {MGP_KEY_XUSERNAME, "bob"}},
         "Close returned status -1\n"},
        {"smsc", "forceclose 1 3", opts_t{{MGP_KEY_RETCODE, "0"}}, MGP_OP_FORCECLOSE,
         {{MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_MODE, "1"}, {MGP_KEY_INSTANCE, "3"}},
         "Close returned status 0\n"},
        {nullptr, "queue", std::nullopt, -1, {}, "Not available in this context\n"},
        {nullptr, "orphans", std::nullopt, MGP_OP_GETORPHANS, {{MGP_KEY_QUEUESIZE, "10"}},
         "Failed\n"},
        {nullptr, "routelog bob", opts_t{{MGP_KEY_RETCODE, "10"}}, MGP_OP_GETROUTELOG,
         {{MGP_KEY_QUEUESIZE, "10"}, {MGP_KEY_USERNAME, "bob"}},
         "Operation failed with MGP status 10\n"},
        // A size of 0 wins over entries that follow it.
        {"smsc", "queue", opts_t{{MGP_KEY_QUEUESIZE, "0"}, {MGP_KEY_ID, "1"}},
         MGP_OP_GETCONNECTORQUEUE, {{MGP_KEY_QUEUESIZE, "10"}, {MGP_KEY_CONNECTOR, "smsc"}},
         "No entries in queue\n"},
        {"smsc", "queue alice",
         opts_t{{MGP_KEY_RETCODE, "0"}, {MGP_KEY_QUEUESIZE, "2"}, {MGP_KEY_ID, "1"},
                {MGP_KEY_MESSAGE, "6869"}, {MGP_KEY_UDH, "00"}, {MGP_KEY_HEADER, "x"},
                {225, "u"}, {MGP_KEY_ID, "2"}, {MGP_KEY_DESTADDR, "123"}},
         MGP_OP_GETCONNECTORQUEUE,
         {{MGP_KEY_QUEUESIZE, "10"}, {MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_USERNAME, "alice"}},
         "Displayed entries: 2 out of 2\nID:1 MESSAGE:6869 ???:u \nID:2 DESTADDR:123 \n"},
        {nullptr, "frobnicate", std::nullopt, -1, {}, "Unknown command `frobnicate'\n"},
        {nullptr, "move x", std::nullopt, -1, {}, "Not available in this context\n"},
        {"smsc", "move", std::nullopt, -1, {}, "Usage: move <destination connector>\n"},
        {nullptr, "reschedule 5", std::nullopt, -1, {},
         "Usage: reschedule messageid delay [connector]\n"},
    };
    for (const auto &c : cases) {
        script = script_t();
        script.reply = c.reply;
        // Drops the context and settings of the previous row. That also clears the exchange
        // function, which has to be set again before anything runs.
        zc = zovclient_t();
        zc.exchange = scripted;
        if (c.connector)
            enter(c.connector);
        EXPECT_EQ(run(c.line), c.printed) << c.line;
        EXPECT_EQ(script.op, c.op) << c.line;
        EXPECT_EQ(script.sent, c.sent) << c.line;
    }
}

// The limit works twice: it is sent as the QUEUESIZE of the request, and it cuts the listing when
// the reply holds more. Here two entries come back, one is printed, and the total of 5 is the one
// the reply names.
TEST_F(ZovclientCommand, DisplayentriesBoundsTheListing)
{
    EXPECT_EQ(run("displayentries 1"), "displayentries is now 1\n");
    enter("smsc");
    script.reply = opts_t{{MGP_KEY_QUEUESIZE, "5"}, {MGP_KEY_ID, "1"}, {MGP_KEY_DESTADDR, "1"},
                          {MGP_KEY_ID, "2"}, {MGP_KEY_DESTADDR, "2"}};
    EXPECT_EQ(run("queue"), "Displayed entries: 1 out of 5\nID:1 DESTADDR:1 \n");
    // The script was not cleared after displayentries, so this also shows that the setting is
    // local and sent nothing.
    EXPECT_EQ(script.sent, (opts_t{{MGP_KEY_QUEUESIZE, "1"}, {MGP_KEY_CONNECTOR, "smsc"}}));
}

TEST_F(ZovclientCommand, QuitEndsTheSession)
{
    EXPECT_EQ(run("quit"), "");
    EXPECT_EQ(quit, 1);
    // An empty line parses to an empty command word. It prints nothing and must not end the
    // session as quit did.
    EXPECT_EQ(run(""), "");
    EXPECT_EQ(quit, 0);
    // Still the initial value, so neither line sent a request.
    EXPECT_EQ(script.op, -1);
}

} // namespace
