// The EEI client against the scriptable test server (tests/support/eeiserver.py): starting
// and greeting, exchanges, time-outs, crashes, broken frames, outside kills, EXIT, what the
// server is started with, and a stranger dialling the client's address.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/eei.h"
#include "runtime/dirs.h"
#include "support/testutil.h"

extern char **environ;

namespace {

std::string server_script()
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/support/eeiserver.py";
}

// Lines of a file; a missing file has none.
std::vector<std::string> lines_of(const std::filesystem::path &p)
{
    std::vector<std::string> out;
    std::string text = read_file(p);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

int count_with(const std::vector<std::string> &lines, const std::string &what)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.find(what) != std::string::npos;
    return n;
}

// Whether the server (a child of this process) has ended, without reaping it: that is the
// client's job.
bool is_zombie_or_gone(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true; // reaped already
    return info.si_pid == pid;
}

class EeiClient : public testing::Test {
protected:
    void SetUp() override
    {
        logs.start(XLOG_DEBUG2);
        saved_zovdir = zovdir;
        zovdir = const_cast<char *>(logs.base().c_str());
        saved_timeout = eei_reply_timeout_ms.load();
        saved_exit = eei_exit_timeout_ms.load();
        eei_reply_timeout_ms = 1500;
        eei_exit_timeout_ms = 1000;
    }

    void TearDown() override
    {
        for (eei_client_t *c : clients) {
            eei_data_t *exit_msg = eei_data_create(EEI_CMD_EXIT);
            eei_cmd(c, exit_msg, nullptr);
            eei_data_free(exit_msg);
            eei_client_free(c);
        }
        zovdir = saved_zovdir;
        eei_reply_timeout_ms = saved_timeout;
        eei_exit_timeout_ms = saved_exit;
    }

    // A client whose server runs the scenario (JSON without its "record" entry).
    eei_client_t *client(const std::string &scenario, const char *name = "t", const char *server = nullptr)
    {
        std::string file = (tmp / ("scenario" + std::to_string(clients.size()) + ".json")).string();
        std::string body = scenario;
        body.insert(body.find('{') + 1, "\"record\": \"" + record().string() + "\"" +
                                            (scenario.find(':') != std::string::npos ? ", " : ""));
        write_file(file, body);
        eei_client_t *c = eei_client_create(server != nullptr ? server : server_script().c_str(), name, file.c_str());
        if (c != nullptr)
            clients.push_back(c);
        return c;
    }

    std::filesystem::path record() const { return tmp / "record.txt"; }
    int starts() const { return count_with(lines_of(record()), "\"event\": \"start\""); }

    std::string eei_log(const char *name) const { return logs.log(std::string("eei.") + name); }

    // Every log file's text.
    std::string all_logs() const
    {
        std::string text;
        for (auto &e : std::filesystem::directory_iterator(logs.dir()))
            text += read_file(e.path());
        return text;
    }

    // A call of function name; its status, and the reply's "result" or -100 without one.
    std::pair<int, int> call(eei_client_t *c, const char *function)
    {
        eei_data_t *req = eei_data_create(EEI_CMD_CALL);
        vbuf_append(&req->function_name, function);
        eei_data_t *reply = nullptr;
        int status = eei_cmd(c, req, &reply);
        int result = reply != nullptr ? reply->result : -100;
        eei_data_free(req);
        eei_data_free(reply);
        return {status, result};
    }

    TempLogServer logs;
    TempDir tmp{"eeiclient"};
    std::vector<eei_client_t *> clients;
    char *saved_zovdir = nullptr;
    int saved_timeout = 0;
    int saved_exit = 0;
};

TEST_F(EeiClient, GreetsServesAndExits)
{
    // A descriptor the test process leaves inheritable must not reach the server.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    eei_client_t *c = client(R"({"function_mask": 6, "replies": [
        {"match": {"function_name": "f"}, "reply": {"result": 3, "args": {"k": "v", "password": "pw"}}}]})",
                             "a/b");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("a-b", buf_text(c->name));
    EXPECT_EQ(0, eei_start(c));
    close(leak);
    EXPECT_EQ(6u, c->function_mask);
    pid_t first = c->pid.load();
    EXPECT_GT(first, 0);

    eei_data_t *req = eei_data_create(EEI_CMD_CALL);
    vbuf_append(&req->function_name, "f");
    eei_append_string(&req->args, "password", 8, "hidden", 6);
    eei_data_t *reply = nullptr;
    EXPECT_EQ(0, eei_cmd(c, req, &reply));
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(3, reply->result);
    EXPECT_EQ(6u, reply->function_mask);
    eei_data_free(req);
    eei_data_free(reply);
    EXPECT_EQ(first, c->pid.load());

    eei_data_t *exit_msg = eei_data_create(EEI_CMD_EXIT);
    EXPECT_EQ(0, eei_cmd(c, exit_msg, nullptr));
    eei_data_free(exit_msg);
    EXPECT_EQ(0, c->pid.load());
    EXPECT_TRUE(is_zombie_or_gone(first));

    std::vector<std::string> rec = lines_of(record());
    ASSERT_GE(rec.size(), 3u);
    std::string url = buf_text(c->url);
    EXPECT_EQ(0u, url.rfind("abstract://", 0));
    EXPECT_NE(std::string::npos, rec[0].find("\"argv\": [\"" + url + "\", \"" + (tmp / "scenario0.json").string() +
                                             "\", \"a-b\"]"))
        << rec[0];
    EXPECT_NE(std::string::npos, rec[0].find("\"env\": [\"ZOVDIR=" + logs.base() + "\", \"ZOV=1\"]")) << rec[0];
    // Only 0 to 2 are open in the server.
    size_t fds = rec[0].find("\"fds\": [");
    ASSERT_NE(std::string::npos, fds) << rec[0];
    std::string open_fds;
    // Entries look like [3, "/dev/null"].
    for (size_t at = rec[0].find('[', fds + 8); at != std::string::npos; at = rec[0].find('[', at + 1)) {
        size_t digits = rec[0].find_first_not_of("0123456789", at + 1);
        if (digits != std::string::npos && digits > at + 1 && rec[0].compare(digits, 2, ", ") == 0)
            open_fds += rec[0].substr(at + 1, digits - at - 1) + " ";
    }
    EXPECT_EQ("0 1 2 ", open_fds) << rec[0];
    EXPECT_NE(std::string::npos, rec[1].find("\"cmd\": 4, \"function_name\": \"f\"")) << rec[1];
    EXPECT_NE(std::string::npos, rec[2].find("{\"cmd\": 2}")) << rec[2];

    ASSERT_TRUE(wait_until([&] { return eei_log("a-b").find("exited with status 0") != std::string::npos; }));
    std::string log = eei_log("a-b");
    EXPECT_NE(std::string::npos, log.find("Started a server for `a-b' on file ")) << log;
    EXPECT_NE(std::string::npos, log.find("Sending: { \"cmd\": 4, \"function_name\": \"f\", \"args\": { } }"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Got back: { \"cmd\": 5, \"status\": 0, \"result\": 3, \"args\": { \"k\": "
                                          "\"v\" } }"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("hidden")) << log;
    EXPECT_EQ(std::string::npos, log.find("pw")) << log;
}

TEST_F(EeiClient, ArgumentVectorAndEnvironmentAsExecuted)
{
    eei_client_t *c = client("{}", "x/y", ZOV_EEIARGV);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, eei_start(c)); // it never greets
    EXPECT_EQ(0, c->pid.load());
    std::vector<std::string> lines = lines_of(std::filesystem::path(logs.base()) / "eeiargv.txt");
    std::vector<std::string> want = {"argv zovperl", "argv " + buf_text(c->url), "argv " + buf_text(c->filename),
                                     "argv x-y", "env ZOVDIR=" + logs.base(), "env ZOV=1"};
    EXPECT_EQ(want, lines);
}

TEST_F(EeiClient, StartFailures)
{
    struct Case {
        const char *name;
        std::string scenario;
        const char *server;
        int result;
        bool left_running;
    };
    std::string missing = (tmp / "no-such-server").string();
    std::vector<Case> cases = {
        {"greeting with a result", R"({"greeting": {"cmd": 1, "result": 7}})", nullptr, 7, true},
        {"greeting with another cmd", R"({"greeting": {"cmd": 5}})", nullptr, 1, true},
        {"no greeting", R"({"greeting": null})", nullptr, 1, false},
        {"greeting not a map", R"({"greeting_raw": "83010203"})", nullptr, 1, false},
        {"server program missing", "{}", missing.c_str(), 1, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        eei_client_t *c = client(k.scenario, "s", k.server);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(k.result, eei_start(c));
        EXPECT_EQ(k.left_running, c->pid.load() > 0);
    }
    EXPECT_EQ(1, eei_start(nullptr));
}

TEST_F(EeiClient, FailedCallsKillAndTheNextCallRestarts)
{
    struct Case {
        const char *function;
        const char *why;
    };
    // Rules for "ok" answer at once; the others fail in their own way.
    std::vector<Case> cases = {
        {"slow", "answers after the time-out"},
        {"crash", "kills itself"},
        {"exit", "exits"},
        {"silent", "never answers"},
        {"raw_array", "answers with an array"},
        {"raw_cut", "answers with a cut map"},
        {"raw_huge", "answers with a map claiming 2**32 entries"},
    };
    eei_client_t *c = client(R"({"replies": [
        {"match": {"function_name": "slow"}, "delay": 3, "reply": {"result": 99}},
        {"match": {"function_name": "crash"}, "crash": 11},
        {"match": {"function_name": "exit"}, "exit": 4},
        {"match": {"function_name": "silent"}, "none": true},
        {"match": {"function_name": "raw_array"}, "raw": "8405636d646b3a"},
        {"match": {"function_name": "raw_cut"}, "raw": "a263636d640566726573756c74"},
        {"match": {"function_name": "raw_huge"}, "raw": "bb0000000100000000"},
        {"reply": {"result": 1}}]})");
    ASSERT_NE(nullptr, c);
    int expected_starts = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(std::make_pair(0, 1), call(c, "ok"));
        expected_starts++;
        pid_t pid = c->pid.load();
        EXPECT_EQ(std::make_pair(1, -100), call(c, k.function));
        EXPECT_EQ(0, c->pid.load());
        EXPECT_TRUE(is_zombie_or_gone(pid));
    }
    EXPECT_EQ(std::make_pair(0, 1), call(c, "ok"));
    EXPECT_EQ(expected_starts + 1, starts());
    ASSERT_TRUE(wait_until([&] { return eei_log("t").find("was killed with signal 11") != std::string::npos; }));
    std::string log = eei_log("t");
    EXPECT_NE(std::string::npos, log.find("was killed with signal 9")) << log;
    EXPECT_NE(std::string::npos, log.find("exited with status 4")) << log;
    EXPECT_NE(std::string::npos, log.find("bytes that are not a message")) << log;
}

TEST_F(EeiClient, FailedForkStartsNothingAndSignalsNothing)
{
    eei_client_t *c = client("{}");
    ASSERT_NE(nullptr, c);
    pid_t (*saved)(void) = eei_fork;
    eei_fork = [] {
        errno = EAGAIN;
        return (pid_t)-1;
    };
    EXPECT_EQ(1, eei_start(c));
    EXPECT_EQ(0, c->pid.load());
    EXPECT_EQ(std::make_pair(1, -100), call(c, "f")); // nothing awaited, nothing killed
    eei_fork = saved;
    EXPECT_EQ(std::make_pair(0, 0), call(c, "f"));
}

TEST_F(EeiClient, ReplyForAnotherCommandIsNeverTheAnswer)
{
    // A stale answer (a create_config reply carrying result 99) arrives before the real one.
    eei_client_t *c = client(R"({"replies": [
        {"first": ["a263636d640966726573756c741863"], "reply": {"result": 1}}]})");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(std::make_pair(0, 1), call(c, "f"));
}

TEST_F(EeiClient, ServerKilledFromOutsideIsReplacedAtTheNextCall)
{
    eei_client_t *c = client(R"({"replies": [{"reply": {"result": 2}}]})");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(std::make_pair(0, 2), call(c, "f"));
    pid_t first = c->pid.load();
    kill(first, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return is_zombie_or_gone(first); }));
    EXPECT_EQ(std::make_pair(0, 2), call(c, "f"));
    EXPECT_NE(first, c->pid.load());
    EXPECT_EQ(2, starts());
    ASSERT_TRUE(wait_until([&] { return eei_log("t").find("was killed with signal 15") != std::string::npos; }));
}

TEST_F(EeiClient, ExitWithoutARunningServerStartsNone)
{
    eei_client_t *c = client("{}");
    ASSERT_NE(nullptr, c);
    eei_data_t *exit_msg = eei_data_create(EEI_CMD_EXIT);
    EXPECT_EQ(0, eei_cmd(c, exit_msg, nullptr)); // never started
    EXPECT_EQ(0, eei_start(c));
    pid_t pid = c->pid.load();
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return is_zombie_or_gone(pid); }));
    EXPECT_EQ(0, eei_cmd(c, exit_msg, nullptr)); // already gone: reaped, nothing started
    eei_data_free(exit_msg);
    EXPECT_EQ(0, c->pid.load());
    EXPECT_EQ(1, starts());
}

TEST_F(EeiClient, ServerIgnoringExitIsKilledAfterTheWait)
{
    eei_client_t *c = client(R"({"ignore_exit": true})");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, eei_start(c));
    pid_t pid = c->pid.load();
    eei_data_t *exit_msg = eei_data_create(EEI_CMD_EXIT);
    EXPECT_EQ(0, eei_cmd(c, exit_msg, nullptr));
    eei_data_free(exit_msg);
    EXPECT_EQ(0, c->pid.load());
    EXPECT_TRUE(is_zombie_or_gone(pid));
    ASSERT_TRUE(wait_until([&] { return eei_log("t").find("was killed with signal 9") != std::string::npos; }));
}

TEST_F(EeiClient, AnotherProcessDiallingTheAddressIsRefused)
{
    eei_client_t *c = client(R"({"replies": [{"delay": 0.3, "reply": {"result": 1}}]})");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, eei_start(c));

    // A stranger that found the address tries to play the server: it dials and answers.
    std::string stranger = (tmp / "stranger.json").string();
    write_file(stranger, R"({"greeting": {"cmd": 5, "result": 42}})");
    std::string script = server_script();
    std::string url = buf_text(c->url);
    const char *argv[] = {"/usr/bin/python3", script.c_str(), url.c_str(), stranger.c_str(), "stranger", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ));
    bool refused = wait_until([&] { return all_logs().find("refused a connection") != std::string::npos; },
                              std::chrono::seconds(20));
    EXPECT_TRUE(refused);
    EXPECT_EQ(std::make_pair(0, 1), call(c, "f"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

namespace {

TEST_F(EeiClient, RawFramesFromNngcatAreLoggedTheServerKilledAndReplaced)
{
    struct Case {
        const char *name;
        const char *frame; // printf escapes
    };
    std::vector<Case> cases = {
        {"not a map", "\\203\\001\\002\\003"},
        {"cut", "\\242\\143\\143\\155\\144\\001"},
        {"map claiming 2**32 entries", "\\273\\000\\000\\000\\001\\000\\000\\000\\000"},
        {"text claiming 2**64-1 bytes", "\\241\\143\\143\\155\\144\\173\\377\\377\\377\\377\\377\\377\\377\\377a"},
    };
    const char *src = getenv("ZOV_TEST_SRCDIR");
    std::string wrapper = std::string(src != nullptr ? src : ".") + "/tests/support/eeinngcat.sh";
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        std::string file = (tmp / ("frame" + std::to_string(i))).string();
        write_file(file, cases[i].frame);
        write_file(file + ".json", R"({"replies": [{"reply": {"result": 1}}]})");
        std::string name = "n" + std::to_string(i);
        eei_client_t *c = eei_client_create(wrapper.c_str(), name.c_str(), file.c_str());
        ASSERT_NE(nullptr, c);
        clients.push_back(c);
        EXPECT_EQ(1, eei_start(c));
        EXPECT_EQ(0, c->pid.load());
        EXPECT_EQ(std::make_pair(0, 1), call(c, "f"));
        ASSERT_TRUE(wait_until([&] { return eei_log(name.c_str()).find("not a message") != std::string::npos; }));
    }
}

} // namespace
