// The log thread: connector lines handed over as records are written once each, in the order
// each thread handed them over, through size rotation and drains; and they are in their
// files when a log call must not return before (forced or per-line flushing) and after an
// orderly stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/vbuftype.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// A record is the line's text.
void format_text(const char *rec, size_t len, vbuf_t *line)
{
    vbuf_append2(line, rec, (int)len);
    vbuf_appendbyte(line, '\n');
}

void log_text(const char *connector, const std::string &text, const rotate_params_t *own = nullptr)
{
    xlogconnector_record(XLOG_FAC_CONNECTOR | XLOG_INFO, connector, own, 0, format_text,
                         text.data(), text.size());
}

// The lines of a connector's log, oldest first: the files that size rotation moved aside
// (".N" the oldest), then the current one.
std::vector<std::string> connector_lines(const fs::path &dir, const std::string &name)
{
    std::string base = "connector." + name;
    std::vector<long> moved;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        if (f.rfind(base + ".", 0) == 0)
            moved.push_back(std::stol(f.substr(base.size() + 1)));
    }
    std::sort(moved.rbegin(), moved.rend());
    std::vector<std::string> lines;
    auto add = [&](const fs::path &p) {
        std::istringstream in(read_file(p));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    };
    for (long n : moved)
        add(dir / (base + "." + std::to_string(n)));
    add(dir / base);
    return lines;
}

TEST(LogThread, EveryLineOnceInEachThreadsOrderThroughRotationAndDrains)
{
    TempLogServer logs;
    logs.start();
    log_enable_flushlogs();
    const int threads = 4, lines = 3000;
    const char *const connectors[] = {"a", "b", "c"};
    // Small files and enough of them that rotation moves files all the time, drops none.
    const rotate_params_t own = {0, 8192, 100000};
    std::atomic<int> running{threads};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; i++)
                log_text(connectors[(t + i) % 3],
                         "t" + std::to_string(t) + " n" + std::to_string(i) +
                             " padding padding padding padding",
                         &own);
            running--;
        });
    // The daemon's periodic flush and a reader of the files, meanwhile.
    while (running.load() > 0) {
        logserver_flush();
        log_sync();
    }
    for (auto &w : workers)
        w.join();
    log_sync();

    std::map<std::pair<int, int>, int> seen; // (thread, line) -> times written
    for (const char *c : connectors) {
        std::vector<int> last(threads, -1);
        for (const std::string &line : connector_lines(logs.dir(), c)) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "t%d n%d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            EXPECT_GT(i, last[t]) << "connector " << c << ": " << line;
            last[t] = i;
            seen[{t, i}]++;
        }
    }
    EXPECT_EQ(seen.size(), (size_t)threads * lines);
    for (const auto &[key, times] : seen)
        EXPECT_EQ(times, 1) << "thread " << key.first << " line " << key.second;
}

// A line is in its file when the call returns while every line must be (the forced flush
// of start-up, per-line flushing), and after an orderly stop in the buffered mode.
TEST(LogThread, LineInTheFileWhenTheCallReturnsOrAfterTheStop)
{
    TempLogServer logs;
    logs.start();
    const fs::path file = logs.dir() / "connector.x";

    log_text("x", "at start-up");
    EXPECT_EQ(read_file(file), "at start-up\n");

    logserver_initvalues2(1, 1); // NOLOGSERVER
    log_enable_flushlogs();
    log_text("x", "per line");
    EXPECT_EQ(read_file(file), "at start-up\nper line\n");

    logserver_initvalues2(0, 1);
    log_text("x", "last words");
    logserver_free();
    EXPECT_EQ(read_file(file), "at start-up\nper line\nlast words\n");
    logs.start(); // for the fixture's own stop
}

} // namespace
