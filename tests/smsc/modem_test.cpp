// Hayes modem control against a scripted modem on a pseudo-terminal pair: dialling and
// answering with verbose, numeric and LF-only results, line locks, lines that never end;
// and the result reader on its own over a stream socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "runtime/devlock.h"
#include "runtime/io.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "smsc/modem.h"
#include "support/atmodem.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// Maps "/dev/pts/5" to "/var/lock/LCK..pts_5". The slashes left after the prefix become
// underscores, so that the lock is one file directly in the lock directory. The name needs at
// least five characters, or substr throws.
std::string lock_path(const std::string &dev)
{
    std::string name = dev.substr(5); // without "/dev/"
    for (char &c : name)
        if (c == '/')
            c = '_';
    return "/var/lock/LCK.." + name;
}

// Gives each test its own scripted modem and connector. modem_ is declared before tc_, so the
// pseudo-terminal exists before the connector and is destroyed after it.
class ModemLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(modem_.slave().empty()) << "no pseudo-terminal";
        tc_.conn->conntype = 2;
        tc_.conn->modem_bps = 9600;
        tc_.cc->FD->line = xstrdup(modem_.slave().c_str());
        // Pseudo-terminal names are reused, so a lock left under this name by an earlier test
        // could make modem_open refuse the line.
        remove_lock(modem_.slave().c_str());
    }
    void TearDown() override
    {
        modem_disconnect(tc_.cc, 0);
        remove_lock(modem_.slave().c_str());
    }

    bool dialled() const
    {
        // Only the first four characters count, whatever number follows. A shorter command such as
        // "AT" simply compares unequal.
        for (const std::string &c : modem_.commands())
            if (c.compare(0, 4, "ATDT") == 0)
                return true;
        return false;
    }

    AtModem modem_{AtModem::Link::Pty};
    TestConnector tc_{PROTOCOL_UCP, "line1"};
};

TEST_F(ModemLine, DialEndsOnTheResultsThatSettleTheCall)
{
    struct Case {
        const char *what;
        std::vector<std::string> results;
        bool lf_only;
        int message;
    } cases[] = {
        {"connect with speed", {"CONNECT 9600"}, false, 1},
        {"busy", {"BUSY"}, false, 7},
        {"no carrier", {"NO CARRIER"}, false, 3},
        {"no answer", {"NO ANSWER"}, false, 8},
        {"numeric connect", {"1"}, false, 1},
        {"numeric busy", {"7"}, false, 7},
        // NO DIALTONE, RING and OK do not end the wait.
        {"no dial tone, then connect", {"NO DIALTONE", "RING", "OK", "CONNECT"}, false, 1},
        // Lines ended by LF alone: no result loses its first character.
        {"LF-only modem", {"RING", "CONNECT 1200"}, true, 1},
    };
    // The cases share one modem and connector, so each must end with the line closed and unlocked
    // for the next to start clean.
    for (const Case &c : cases) {
        modem_.set_lf_only(c.lf_only);
        modem_.set_dial_results(c.results);
        int rc = modem_connect(tc_.cc, "5551234");
        EXPECT_EQ(tc_.cc->FD->message, c.message) << c.what;
        EXPECT_EQ(rc, c.message == 1 ? 0 : -1) << c.what;
        modem_disconnect(tc_.cc, 0);
        EXPECT_EQ(is_locked(modem_.slave().c_str()), 0) << c.what;
    }
    // The command list runs on over all cases; its first three entries come from the first call:
    // probe, set-up, dial.
    std::vector<std::string> cmds = modem_.commands();
    EXPECT_EQ(cmds[0], "AT");
    EXPECT_EQ(cmds[1], "AT&F&C1&D2Q0E0");
    EXPECT_EQ(cmds[2], "ATDT5551234");
}

TEST_F(ModemLine, NoNumberIsAConnectErrorWithoutDialling)
{
    // Cleared so that the check below sees an errno set by this call and not an older one.
    errno = 0;
    EXPECT_EQ(modem_connect(tc_.cc, ""), -1);
    EXPECT_NE(tc_.cc->FD->message, 1);
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(dialled());
    EXPECT_EQ(is_locked(modem_.slave().c_str()), 0);
}

TEST_F(ModemLine, EndlessLineIsCutAndTheResultAfterItRead)
{
    // The call succeeds only if the reader gets past 20000 characters without a line end and still
    // recognises the CONNECT behind them.
    modem_.set_dial_prefix(std::string(20000, 'A'));
    modem_.set_dial_results({"CONNECT 9600"});
    EXPECT_EQ(modem_connect(tc_.cc, "5551234"), 0);
    EXPECT_LE(tc_.cc->FD->msgtxt.len, (uint32_t)MODEM_MAXLINE);
}

TEST_F(ModemLine, AnswersAfterRingsAndKeepsTheLineOpenBetweenCalls)
{
    tc_.conn->type = CONNECTOR_TYPE_IN;
    ASSERT_EQ(modem_open(tc_.cc), 0);
    modem_.ring_and_connect();
    EXPECT_EQ(modem_answer(tc_.cc), 0);
    EXPECT_EQ(tc_.cc->FD->message, 1);
    // With 1 the descriptor stays open and the lock held, so the second modem_answer needs no new
    // modem_open. The later disconnect with 0 gives the lock up.
    modem_disconnect(tc_.cc, 1);
    EXPECT_GE(tc_.cc->FD->fd, 0);
    EXPECT_EQ(is_locked(modem_.slave().c_str()), 1);
    modem_.ring_and_connect();
    EXPECT_EQ(modem_answer(tc_.cc), 0);
    modem_disconnect(tc_.cc, 0);
    EXPECT_EQ(is_locked(modem_.slave().c_str()), 0);
}

TEST_F(ModemLine, HeldLineIsRefusedAndADeadHoldersLockTakenOver)
{
    // Held by a live process (this one).
    ASSERT_EQ(create_lock(modem_.slave().c_str()), 0);
    EXPECT_EQ(modem_open(tc_.cc), -1);
    EXPECT_EQ(tc_.cc->FD->fd, -1);
    remove_lock(modem_.slave().c_str());

    // Held by a process that has ended.
    pid_t pid = fork();
    // _exit leaves the child without running exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    if (pid == 0)
        _exit(0);
    int st = 0;
    // The child must be reaped first: as a zombie its process id would still exist, and the lock
    // would look held.
    waitpid(pid, &st, 0);
    char text[16];
    snprintf(text, sizeof text, "%010d\n", (int)pid);
    write_file(lock_path(modem_.slave()), text);
    EXPECT_EQ(modem_open(tc_.cc), 0);
    EXPECT_GE(tc_.cc->FD->fd, 0);
    char own[16];
    // Taking over means rewriting the file: it must now hold this process's id, as ten zero-padded
    // digits and a newline.
    snprintf(own, sizeof own, "%010d\n", (int)getpid());
    EXPECT_EQ(read_file(lock_path(modem_.slave())), own);
}

// The result reader alone, fed over a stream socket.
TEST(ModemResults, ReadsEachFormOfResult)
{
    // Each entry of codes is one mread_message call. Blank lines between results yield no code, a
    // lone XON counts without a line end, and -1 marks a line that was read but not recognised.
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<int> codes;
    } cases[] = {
        {"verbose", "\r\nOK\r\n\r\nERROR\r\n", {0, 4}},
        {"numeric", "0\r4\r1\r", {0, 4, 1}},
        {"LF only", "OK\nRING\nBUSY\n", {0, 2, 7}},
        {"CR only", "NO ANSWER\rOK\r", {8, 0}},
        {"connect with speed", "\r\nCONNECT 14400/V42\r\n", {1}},
        {"dial tone spellings", "NO DIAL TONE\r\nNO DIALTONE\r\n", {6, 6}},
        {"fax and voice", "+FCON\r\nVCON\r\nCED\r\n", {1, 1, 18}},
        {"XON", "\x11", {17}},
        {"unknown and case", "ok\r\n+CMS ERROR: 500\r\n", {-1, -1}},
    };
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        FaxData *FD = fd_create();
        fd_fb_create(FD, sv[0]);
        ASSERT_EQ(write(sv[1], c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
        for (int code : c.codes) {
            deadline_t d;
            deadline_init(50, &d);
            EXPECT_EQ(mread_message(FD, &d), 0) << c.what;
            EXPECT_EQ(FD->message, code) << c.what;
        }
        // With the writing end closed, the next read meets the end of the stream. Its return of -1
        // means no result at all, unlike an unknown line, which returns 0 with message -1.
        close(sv[1]);
        deadline_t d;
        deadline_init(50, &d);
        EXPECT_EQ(mread_message(FD, &d), -1) << c.what << ": nothing more";
        ZOVSocket *fb = fd_fb_get(FD);
        fd_abort(FD);
        fd_fb_release(fb);
        fd_fb_release(fb);
        fd_free(FD);
    }
}

} // namespace
