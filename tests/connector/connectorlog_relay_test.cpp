// The connector log of a scripted relay over the loop protocol: the lines of "in" and "out",
// with time stamps masked, against the lines this sequence has always written. The log runs
// buffered as in a running daemon (queued lines), so the file is read after log_sync.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"
#include "support/loopproto.h"
#include "support/messagepath.h"
#include "support/testutil.h"

namespace {

// The stamp, and the values that change from run to run: the message ids of the test
// program's counter and the times of receiving and sending.
std::string masked(const std::string &log)
{
    std::vector<std::string> varying;
    for (int key : {MGP_KEY_ID, 93, 94, 95, 96}) { // id, STARTSECS/MSECS, the sending time
        char num[8];
        snprintf(num, sizeof num, "%03d:", key);
        varying.push_back(num);
        if (const char *keyword = mgp_getkeyword(key))
            varying.push_back(std::string(keyword) + ":");
    }
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        // Split and joined again at every space, so that the spacing stays as written.
        out += "STAMP";
        std::istringstream words(line.size() > 26 ? line.substr(26) : line);
        std::string word;
        bool first = true;
        while (std::getline(words, word, ' ')) {
            for (const std::string &v : varying)
                if (word.rfind(v, 0) == 0)
                    word = v + "X";
            out += (first ? "" : " ") + word;
            first = false;
        }
        out += "\n";
    }
    return out;
}

TEST(ConnectorLogRelay, LinesOfAScriptedRelay)
{
    TempLogServer logs;
    logs.start(XLOG_INFO);
    log_enable_flushlogs();
    // The second SEND is refused; the rest are acknowledged.
    LoopPeerScript script;
    script.send_status = {0, 20, 0, 0};
    MessagePath mp(1, 1, {script});
    // Message bytes on the lines of "out", option names on those of "in".
    mp.out->logmessage = 4;
    connector_setflags(mp.in.connector, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_LOG_NAMES);

    const std::vector<std::pair<std::string, std::string>> messages = {
        {"4917012345", "hello"},
        {"4917012346", "refused"},
        {"4917012347", std::string(161, 'x')}, // two parts
    };
    size_t answers = 0;
    for (const auto &[dest, text] : messages) {
        qeid_t id{};
        ASSERT_EQ(mp.receive(mp.entry(dest, text), &id), 0);
        ASSERT_EQ(mp.send_next(0), 0);
        // Each part is answered before the next goes (a window of one).
        size_t parts = text.size() > 160 ? 2 : 1;
        for (size_t p = 0; p < parts; p++) {
            answers++;
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (loopproto_seen(mp.lp).responses.size() < answers &&
                   std::chrono::steady_clock::now() < limit)
                mp.read(0);
            ASSERT_EQ(loopproto_seen(mp.lp).responses.size(), answers);
            mp.write_waiting(0);
        }
    }
    ASSERT_EQ(mp.finished(), messages.size());

    logserver_flush();
    EXPECT_EQ(masked(logs.log("connector.in")),
              "STAMP (0) RECEIVE OK ID:X SOURCEADDR:12345 DESTADDR:4917012345 MSGTYPE:1 CHARCODE:1 "
              "ROUTE:out CONNECTOR:in STATUS:8 STARTSECS:X STARTMSECS:X QPRIORITY:0\n"
              "STAMP (0) RECEIVE OK ID:X SOURCEADDR:12345 DESTADDR:4917012346 MSGTYPE:1 CHARCODE:1 "
              "ROUTE:out CONNECTOR:in STATUS:8 STARTSECS:X STARTMSECS:X QPRIORITY:0\n"
              "STAMP (0) RECEIVE OK ID:X SOURCEADDR:12345 DESTADDR:4917012347 MSGTYPE:1 CHARCODE:1 "
              "ROUTE:out CONNECTOR:in STATUS:8 STARTSECS:X STARTMSECS:X QPRIORITY:0\n");
    EXPECT_EQ(masked(logs.log("connector.out")),
              "STAMP (0) SEND OK 001:X 002:12345 008:4917012345 016:68656C6C 017:5 025:1 028:1 "
              "038:out 059:in 061:8 064:S1 093:X 094:X 095:X 096:X 118:0 133:1\n"
              "STAMP (0) SEND ERR (info=\"20\") 001:X 002:12345 008:4917012346 016:72656675 017:7 "
              "025:1 028:1 038:out 059:in 061:8 093:X 094:X 095:X 096:X 118:0 133:1 103:20\n"
              "STAMP (0) SEND OK (pdu=1/2) 001:X 002:12345 008:4917012347 016:78787878 017:161 "
              "025:1 028:1 038:out 059:in 061:8 064:S2 093:X 094:X 118:0 133:2\n"
              "STAMP (0) SEND OK (pdu=2/2) 001:X 002:12345 008:4917012347 016:78787878 017:161 "
              "025:1 028:1 038:out 059:in 061:8 064:S2 093:X 094:X 118:0 133:2\n"
              "STAMP (0) SEND OK 001:X 002:12345 008:4917012347 016:78787878 017:161 025:1 028:1 "
              "038:out 059:in 061:8 064:S2 093:X 094:X 095:X 096:X 118:0 133:2\n");
}

} // namespace
