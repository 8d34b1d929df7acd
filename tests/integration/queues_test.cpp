// Queued messages across a stop of the real zovd: the queue file "queues.dat" is loaded at
// start and deleted, and a SIGTERM (PERSISTFILES off) saves what is still queued to the
// message store after the connectors have been shut down, so that nothing accepted is lost
// and the next start queues it from there.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "store/qedb.h"
#include "support/rawstore.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class Queues : public ZovdProcess {
protected:
    // A segment key of its own per test process.
    Queues() : ZovdProcess(ZOVD_BIN, "zovdqueues", 0x7C000000) {}
};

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
    // stop they stay there, so a start never queues them twice.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        start_daemon(round);
        EXPECT_EQ(count_of(log("general"), "loaded 2 messages from"), 1) << log("general");
        // Read once: a second start must not queue them twice.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "queues.dat"));

        kill(daemon_, SIGTERM);
        int code = wait_exit(daemon_, 60s);
        daemon_ = -1;
        EXPECT_EQ(code, 0) << read_file(dir_ / "daemon.out");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "queues.dat"));

        auto records = all_raw((dir_ / "spool").string(), BACKEND_LEVELDB, "qe");
        ASSERT_EQ(records.size(), 2u) << logs();
        std::vector<std::string> dests;
        for (const auto &[key, value] : records) {
            const char *name = nullptr;
            QE *qe = qe_db_unpack_qe(value.data(), (int)value.size(), &name);
            ASSERT_NE(qe, nullptr) << key;
            EXPECT_STREQ(name, "out");
            EXPECT_STREQ(qe_option_get(qe, MGP_KEY_CONNECTOR), "in");
            const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
            dests.push_back(dest != nullptr ? dest : "");
            qe_free0(qe);
        }
        std::sort(dests.begin(), dests.end());
        EXPECT_EQ(dests, (std::vector<std::string>{"4670000001", "4670000002"}));
    }
}

}  // namespace
