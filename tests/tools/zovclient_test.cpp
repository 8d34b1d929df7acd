// zovclient on a terminal (tmux) against zovd with messages queued on `smsc': the banner,
// the prompts, each command's answer as the server gives it, the history and the ends of a
// session.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmuxterm.h"
#include "support/toolsdaemon.h"

namespace {

using namespace std::chrono_literals;

// Whether text is what pattern says: '*' stands for any text, '#' for one or more digits.
bool matches(const char *p, const char *t)
{
    // The pattern must cover the whole text: when it runs out, the text has to be at its end too,
    // so an answer with an extra line after the expected one does not match.
    if (*p == '\0')
        return *t == '\0';
    // The star first tries to stand for nothing, then gives up one character of the text at a time
    // and keeps its place in the pattern. The check for the end of the text stops this recursion.
    if (*p == '*')
        return matches(p + 1, t) || (*t != '\0' && matches(p, t + 1));
    if (*p == '#') {
        if (!isdigit((unsigned char)*t))
            return false;
        // Each length of the digit run is tried, shortest first. With "id=#\n" against "id=12\n",
        // the newline is compared with "2" after one digit and fails, then matches after the
        // second.
        while (isdigit((unsigned char)*t))
            if (matches(p + 1, ++t))
                return true;
        return false;
    }
    // At the end of the text this comparison fails, because the pattern still has a character
    // here, so neither pointer moves past its terminator.
    return *p == *t && matches(p + 1, t + 1);
}

class Zovclient : public ToolsDaemon {
protected:
    Zovclient() : ToolsDaemon(ZOVD_BIN, "zovclient", 0x7b000000) {}

    void SetUp() override
    {
        // The skip returns from SetUp before the base class sets anything up, and the test body is
        // then not run.
        if (!tmux_installed())
            GTEST_SKIP() << "tmux is not installed";
        ToolsDaemon::SetUp();
    }

    // Starts zovclient with args on a wide terminal and waits for the first prompt.
    void open(const std::vector<std::string> &args = {})
    {
        // The width matters to cmd(), which looks for the prompt and the typed command as one
        // unbroken line of the screen.
        ASSERT_TRUE(term.start(command(ZOVCLIENT_BIN, args), 200));
        // The prompt is set here by hand because cmd() needs the current one to recognise the line
        // it types; from then on cmd() keeps it up to date.
        prompt = top_prompt();
        ASSERT_TRUE(term.wait_for(prompt)) << term.screen();
    }
    // The prompts as the screen shows them (without the trailing space).
    std::string top_prompt() const { return "127.0.0.1:" + std::to_string(port_) + " (top)>"; }
    std::string connector_prompt(const std::string &name) const
    {
        return "127.0.0.1:" + std::to_string(port_) + " (connector " + name + ")>";
    }
    // Accepts the prompt of either context, since a command such as "connector smsc" or "top"
    // changes the part in parentheses. The port at the front keeps ordinary output from being
    // taken for a prompt.
    bool is_prompt(const std::string &line) const
    {
        std::string head = "127.0.0.1:" + std::to_string(port_) + " (";
        return line.rfind(head, 0) == 0 && line.size() > 2 && line.substr(line.size() - 2) == ")>";
    }

    // Types line and returns what it printed before the next prompt; prompt becomes that
    // prompt.
    std::string cmd(const std::string &line)
    {
        std::string echo = prompt + " " + line + "\n";
        // Taken before typing, while the screen ends with the waiting prompt and its newline. This
        // length later separates the new command line from an equal one typed earlier.
        size_t from = term.screen().size();
        term.type(line);
        term.key("Enter");
        // The answer is complete when a prompt line follows the typed line.
        std::string screen, out;
        bool done = wait_until(
            [&] {
                screen = term.screen();
                size_t at = screen.rfind(echo);
                // The echo has to begin at the prompt that was waiting. If the old screen had 100
                // characters and the prompt has 21, that prompt began at 78, and 78 + 21 + 1 is
                // not below 100. An earlier run of the same command begins further up, gives a
                // smaller sum and is passed over.
                if (at == std::string::npos || at + prompt.size() + 1 < from)
                    return false;
                std::string rest = screen.substr(at + echo.size());
                if (rest.empty() || rest.back() != '\n')
                    return false;
                // The search starts before the final newline, so it finds the one that ends the
                // line above the last. For "No such message\n" and a prompt, that newline is at
                // 15, last becomes 16 and the answer is the first 16 characters. With no other
                // newline the prompt stands alone and the answer is empty.
                size_t last = rest.rfind('\n', rest.size() - 2);
                last = last == std::string::npos ? 0 : last + 1;
                std::string lastline = rest.substr(last, rest.size() - 1 - last);
                if (!is_prompt(lastline))
                    return false;
                // Changed only once the answer is complete, so after a timeout the old prompt
                // stays in place.
                prompt = lastline;
                out = rest.substr(0, last);
                return true;
            },
            30s);
        // This does not stop the test: after 30 seconds without a prompt the caller gets an empty
        // string, and its own comparison is reported as well.
        EXPECT_TRUE(done) << line << "\n" << screen;
        return out;
    }

    TmuxTerm term;
    std::string prompt;
};

TEST_F(Zovclient, AdministratorSession)
{
    start();
    std::vector<std::string> ids = queue_messages(5);
    // An ASSERT inside open() only leaves open() itself, so this wrapper is what ends the test
    // when the client does not come up.
    ASSERT_NO_FATAL_FAILURE(open());
    std::string screen = term.screen();
    // All that stands before the first prompt is compared, so an extra line in the banner fails
    // here.
    EXPECT_EQ(screen.substr(0, screen.find(prompt)),
              "Quillon client\nType \"help\" for more information\nAdministrator: YES\n");

    // This message is queried, rescheduled and finally deleted, so the rows that use it must come
    // before its deletion in the second table.
    const std::string id = ids[0];
    const struct {
        std::string line;
        std::string printed; // a regular expression of the whole answer
    } top[] = {
        {"help", "Contexts: top, connector\n"
                 "General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n"
                 "Current context commands: connector\nVariables:\ndisplayentries 10\n"},
        {"query " + id, "Message status: *\n"},
        {"query 999999", "No such message\n"},
        {"reschedule " + id + " 0", "Message rescheduled\n"},
        {"reschedule 999999 0", "Message `999999' not found\n"},
        {"reschedule 999999 0 smsc", "Message `999999' not found on connector `smsc'\n"},
        {"send 4699777 \"two words\"", "Sent message ok, id=#\n"},
        {"orphans", "No entries in queue\n"},
        {"routelog", "Operation failed with MGP status 6\n"},
        {"refresh", "Server refreshed\n*"},
        {"reload", "Server refreshed\n*"},
        {"connector nosuch", "Invalid connector nosuch\n"},
        {"queue", "Not available in this context\n"},
        {"frobnicate", "Unknown command `frobnicate'\n"},
        {"delete 999999", "No such message\n"},
        {"displayentries 1", "displayentries is now 1\n"},
        {"c 1 2 3 4 5 6 7 8 9 10 11", "Too many arguments (at most 10)\n"},
    };
    // The rows share one session and their order counts: "displayentries 1" is still in force in
    // the connector context, where the help shows it and "queue" lists a single entry.
    for (const auto &c : top) {
        std::string out = cmd(c.line);
        EXPECT_TRUE(matches(c.printed.c_str(), out.c_str())) << c.line << "\n" << out;
        // None of these commands may change the context, not even "connector" with a name that
        // does not exist.
        EXPECT_EQ(prompt, top_prompt()) << c.line;
    }

    // Entering a connector prints nothing; the new prompt is the only sign of success. cmd() has
    // to run first, as it stores the prompt that the next line compares.
    EXPECT_EQ(cmd("connector smsc"), "");
    EXPECT_EQ(prompt, connector_prompt("smsc"));
    const struct {
        std::string line;
        std::string printed;
    } in_connector[] = {
        {"help", "Contexts: top, connector\n"
                 "General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n"
                 "Current context commands: queue, deleteall, hold, top, move, forceclose\n"
                 "Variables:\ndisplayentries 1\n"},
        // displayentries 1: the server lists one entry and counts what it listed.
        {"queue", "Displayed entries: 1 out of 1\nID:# *\n"},
        {"hold ?", "Connector released.\n"},
        {"hold 1", "Connector on hold.\n"},
        {"hold 0", "Connector released.\n"},
        {"hold 10", "Connector on hold.\n"},
        {"hold x", "Unknown status x.\n"},
        {"hold", "hold requires one argument (1/0/?)\n"},
        {"delete " + id, "Message deleted\n"},
        {"move nosuch", "Operation failed with MGP status 5\n"},
        {"move spare", "Moved 5 messages\n"},
        {"queue", "No entries in queue\n"},
        {"forceclose 2", "Close returned status 0\n"},
        {"deleteall", "Message deleted\n"},
        {"top", ""},
    };
    // These rows build on each other and on the table before. Five messages were queued, "send"
    // added one and "delete" takes one away, so "move spare" reports 5, and the "queue" after it
    // finds nothing.
    for (const auto &c : in_connector) {
        std::string out = cmd(c.line);
        EXPECT_TRUE(matches(c.printed.c_str(), out.c_str())) << c.line << "\n" << out;
    }
    // Checked once after the loop, because the last row, "top", is the one that leaves the
    // connector.
    EXPECT_EQ(prompt, top_prompt());

    // Every help topic, and the up arrow bringing the last line back.
    const std::pair<const char *, const char *> topics[] = {
        {"query", "Syntax:\nquery <message id>\n"},
        {"delete", "Syntax:\ndelete <message id>\n"},
        {"displayentries", "Maximum number of queue entries displayed.\nTo change:\n"
                           "displayentries <number of entries>\n"},
        {"orphans", "Display orphans.\n"},
        {"hold", "Hold/release current connector.\nOnly available in connector context.\n"},
        {"queue", "Display queue for current connector.\nAdmin can specify a username as argument.\n"
                  "Only available in connector context.\n"},
        {"send", "Syntax:\nsend <recipient> <message>\nor (if message contains space)\n"
                 "send <recipient> \"<message>\"\n"},
        {"move", "Syntax:\nmove <targetConnector>\nOnly available in connector context.\n"},
        {"forceclose", "Force close/bounce of current connector.\nSyntax:\nforceclose <mode> (<instance>)\n"
                       "mode: 0 => clear, 1 => set and persist, 2 => bounce\n"
                       "Only available in connector context.\n"},
        {"reschedule", "Set the delay until a message will be considered for transmission.\nSyntax:\n"
                       "reschedule <messageid> <delay> (<connector>)\n"
                       "If delay is 0, the message is sent as soon as possible.\n"
                       "Otherwise it is sent after at least <delay> seconds..\n"
                       "The connector name can be added for efficiency.\n"},
        {"nothing", "No help available on that topic\n"},
    };
    // The last topic has to be "nothing", since the up arrow below is expected to bring that line
    // back.
    for (const auto &[topic, text] : topics)
        EXPECT_EQ(cmd(std::string("help ") + topic), text) << topic;

    term.key("Up");
    ASSERT_TRUE(term.wait_for(prompt + " help nothing")) << term.screen();
    term.key("Enter");
    // One of the two texts comes from the loop and the other from the recalled line. Waiting for
    // the count is needed because the first is on the screen already.
    EXPECT_TRUE(wait_until([&] { return count_of(term.screen(), "No help available") == 2; }, 30s))
        << term.screen();

    // Typed directly and not through cmd(), which would wait for a prompt that does not come once
    // the client has ended.
    term.type("quit");
    term.key("Enter");
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
    EXPECT_TRUE(contains(term.screen(), prompt + " quit\nBye...\n")) << term.screen();
}

TEST_F(Zovclient, PlainUserEndsWithCtrlD)
{
    start();
    ASSERT_NO_FATAL_FAILURE(open({"--username", "alice", "--password", "secret"}));
    EXPECT_TRUE(contains(term.screen(), "Administrator: NO\n")) << term.screen();
    EXPECT_EQ(cmd("refresh"), "Permission denied\n");
    // The terminal shows the key as ^D without starting a new line, so the farewell is expected
    // right behind it on the prompt line.
    term.key("C-d");
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
    EXPECT_TRUE(contains(term.screen(), prompt + " ^DBye...\n")) << term.screen();
}

TEST_F(Zovclient, QuotingErrorEndsTheSession)
{
    start();
    ASSERT_NO_FATAL_FAILURE(open());
    // Text directly after a closing quote is the error. It ends the session, yet the exit code is
    // still 0.
    term.type("send 4699123 \"hello\"world");
    term.key("Enter");
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
    EXPECT_TRUE(contains(term.screen(), "\"hello\"world\nSyntax error\nBye...\n")) << term.screen();
}

// A reload that logs: the server's log lines of it follow the result, decoded from hex.
TEST_F(Zovclient, ReloadAndRefreshPrintTheServersLogLines)
{
    start();
    ASSERT_NO_FATAL_FAILURE(open());
    // The faulty connector is added after start(), so the server comes up with a working
    // configuration and meets the unknown protocol only when it reads the file again.
    write_file(dir_ / "server.cfg",
               read_file(dir_ / "server.cfg") + "CONNECTOR broken <\nPROTOCOL=NOSUCH\nTYPE=OUTGOING\n>\n");
    const std::string lines = "connector_createone: Invalid protocol NOSUCH, connectorname broken, exiting\n"
                              "connector_createone: removing incorrect connector `broken'\n";
    EXPECT_EQ(cmd("reload"), "Server refreshed\n" + lines);
    // The faulty block is still in the file, so the second command logs the same two lines again.
    EXPECT_EQ(cmd("refresh"), "Server refreshed\n" + lines);
}

// No call to start() here: each run has to finish on its options alone, without a session.
TEST_F(Zovclient, HelpAndWrongOptions)
{
    write_file(dir_ / "client.cfg", "HOST=127.0.0.1\nPORT=9\nUSERNAME=admin\nPASSWORD=secret\n");
    std::string out;
    EXPECT_EQ(run(ZOVCLIENT_BIN, {"--help"}, &out), 0);
    // Text before "Syntax:" is left out of this comparison. If the word is absent, substr throws
    // and the test fails.
    EXPECT_EQ(out.substr(out.find("Syntax:")),
              "Syntax:\nzovclient [options]\n\nOptions:\n"
              "--help                Display this help information\n"
              "--host <host>         Server hostname/IP\n"
              "--port <port>         Server port\n"
              "--username <username> Username for authentication\n"
              "--password <password> Password for authentication\n");
    // The short spellings of the help that the other programs share.
    std::string help = out;
    for (const char *h : {"-help", "-h"}) {
        EXPECT_EQ(run(ZOVCLIENT_BIN, {h}, &out), 0);
        EXPECT_EQ(out, help) << h;
    }
    // A missing argument gives 1 while an unknown option gives 4, so a script can tell them apart.
    EXPECT_EQ(run(ZOVCLIENT_BIN, {"--host"}, &out), 1);
    EXPECT_EQ(out, "Option --host requires an argument.\n");
    EXPECT_EQ(run(ZOVCLIENT_BIN, {"-x"}, &out), 4);
    EXPECT_EQ(out, "Invalid option -x\nRun \"zovclient --help\" for more information on options.\n"
                   "Wrong arguments\n");
}

} // namespace
