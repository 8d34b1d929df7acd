// Queued messages across a stop of the real zovd: the queue file "queues.dat" is loaded at
// start and deleted, and a SIGTERM (PERSISTFILES off) writes what is still queued back to it
// after the connectors have been shut down, so that nothing accepted is lost.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class Queues : public ZovdProcess {
protected:
    // A segment key of its own per test process.
    Queues() : ZovdProcess(ZOVD_BIN, "zovdqueues", 0x7C000000) {}


    // The messages of a queue file: the option lines of each, sorted.
    static std::vector<std::vector<std::string>> messages(const std::string &text)
    {
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> current;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.empty()) {
                if (!current.empty()) {
                    std::sort(current.begin(), current.end());
                    out.push_back(current);
                }
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        if (!current.empty()) {
            std::sort(current.begin(), current.end());
            out.push_back(current);
        }
        return out;
    }

};

bool has(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Queues, QueuedMessagesSurviveAStop)
{
    config("PERSISTFILES=0\n"
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n>\n"
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n");
    // Keys: 2 source, 8 destination, 16 message (hexadecimal), 38 route, 59 the connector
    // it came in on.
    const std::string queued = "2 1234\n8 4670000001\n16 48656C6C6F\n38 out\n59 in\n\n"
                               "2 1234\n8 4670000002\n16 776F726C64\n38 out\n59 in\n\n";
    write_file(dir_ / "queues.dat", queued);

    // Twice: the messages are saved into the message store as they are queued, and at the
    // stop the queue file becomes their one copy, so a start never queues them twice.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        start_daemon(round);
        EXPECT_EQ(count_of(log("general"), "loaded 2 messages from"), round + 1) << log("general");
        // Read once: a second start must not queue them twice.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "queues.dat"));

        kill(daemon_, SIGTERM);
        int code = wait_exit(daemon_, 60s);
        daemon_ = -1;
        EXPECT_EQ(code, 0) << read_file(dir_ / "daemon.out");

        std::vector<std::vector<std::string>> back = messages(read_file(dir_ / "queues.dat"));
        ASSERT_EQ(back.size(), 2u) << read_file(dir_ / "queues.dat");
        int first = has(back[0], "8 4670000001") ? 0 : 1;
        EXPECT_TRUE(has(back[first], "8 4670000001"));
        EXPECT_TRUE(has(back[first], "16 48656C6C6F")) << read_file(dir_ / "queues.dat");
        EXPECT_TRUE(has(back[1 - first], "8 4670000002"));
        EXPECT_TRUE(has(back[1 - first], "16 776F726C64"));
        for (const std::vector<std::string> &m : back)
            EXPECT_TRUE(has(m, "59 in"));
    }
}

}  // namespace
