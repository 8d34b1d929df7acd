// Helpers the test programs share: environment and temporary-directory guards, whole-file
// reads and writes, captured log lines, local and UTC times, polling with a deadline, a
// self-freeing vbuf, a settable log clock and a log server over a temporary ZOVDIR.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"

// Sets (value not NULL) or unsets an environment variable for the life of the object and
// then puts the old state back. With call_tzset, tzset() follows each change so that a
// changed TZ takes effect.
class EnvGuard {
public:
    EnvGuard(const char *name, const char *value, bool call_tzset = false);
    ~EnvGuard();
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
    bool tzset_ = false;
};

// TZ set to tz (NULL: unset) for the life of the object.
class TzGuard : public EnvGuard {
public:
    explicit TzGuard(const char *tz) : EnvGuard("TZ", tz, true) {}
};

// A new directory /tmp/<prefix>XXXXXX, removed with its contents at the end.
class TempDir {
public:
    explicit TempDir(const char *prefix = "zovtest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    std::filesystem::path operator/(const std::filesystem::path &rel) const
    {
        return std::filesystem::path(path_) / rel;
    }

private:
    std::string path_;
};

// A test whose spool directory (spooldir) is a new temporary one, the process's own set
// back at the end.
class SpoolTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TempDir spool_{"zovspool"};

private:
    char *saved_ = nullptr;
};

// The environment of a test's child process: the test process's own without its ZOV*
// variables and without those that env names, then env ("NAME=value" lines). A variable
// left twice would keep its first value for getenv and the sanitizers.
std::vector<std::string> child_environment(const std::vector<std::string> &env);

// The whole file as bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path &p);
// The bytes as upper-case hexadecimal, two digits each ("" for none).
std::string hex_upper(std::string_view bytes);
// Replaces the file's content with text.
void write_file(const std::filesystem::path &p, const std::string &text);
bool contains(const std::string &text, const std::string &what);
// The bytes of the file that this process has mapped (/proc/self/maps), all maps together.
uint64_t mapped_bytes(const std::filesystem::path &p);
// The bytes the file system has allocated to the file (st_blocks), -1 when it cannot say.
int64_t allocated_bytes(const std::filesystem::path &p);

// The local time of a calendar date (mon 1..12), daylight saving worked out by mktime.
time_t local_time(int year, int mon, int day, int hour, int min, int sec);
// The same date and time read as UTC, whatever TZ says.
time_t utc_time(int year, int mon, int day, int hour, int min, int sec);

// Polls cond until it holds (true) or the limit passes (false).
template <typename F>
bool wait_until(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs choose in a thread that should pause for pause_ms after making a choice that chosen()
// sees (the caller takes the lock that guards it inside chosen()). Expects the choice to be
// seen while the thread still pauses, which proves the lock was free during the pause, and
// the whole call to last the pause. The chosen value.
template <typename T, typename Choose, typename Chosen>
T expect_choice_before_pause(int pause_ms, Choose choose, Chosen chosen)
{
    using clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    T result{};
    auto start = clock::now();
    std::thread chooser([&] {
        result = choose();
        done = true;
    });
    bool seen = wait_until(chosen);
    auto seen_at = clock::now();
    bool chooser_done = done;
    chooser.join();
    auto end = clock::now();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(chooser_done);
    EXPECT_LT(seen_at - start, std::chrono::milliseconds(pause_ms));
    EXPECT_GE(end - start, std::chrono::milliseconds(pause_ms));
    return result;
}

// Waits until every thread of the thread table has ended and queued itself for joining
// (a thread leaves its loop before it queues itself), then shuts the table down, which joins
// them. False when some thread was still running after limit; the table is shut down anyway.
bool kaxthread_shutdown_when_finished(std::chrono::milliseconds limit = std::chrono::seconds(20));

// The lines the log captured since log_capture(), one string each; the capture is taken.
std::vector<std::string> captured_lines();

// The bytes of a vbuf as a string.
std::string buf_text(const vbuf_t *b);

// A fresh vbuf that frees itself.
struct TestBuf {
    vbuf_t b;
    TestBuf() { vbuf_init0(&b); }
    ~TestBuf() { vbuf_freeptr(&b); }
    TestBuf(const TestBuf &) = delete;
    TestBuf &operator=(const TestBuf &) = delete;
    std::string str() const { return buf_text(&b); }
};

// A fresh queue entry that frees itself; get() reads an option, "<none>" when it is unset.
struct TestEntry {
    QE *qe = qe_create();
    TestEntry() = default;
    ~TestEntry() { qe_free0(qe); }
    TestEntry(const TestEntry &) = delete;
    TestEntry &operator=(const TestEntry &) = delete;
    std::string get(int key) const
    {
        const char *v = qe_option_get(qe, key);
        return v != nullptr ? v : "<none>";
    }
};

// A log clock that reads these two: log_clock = test_clock.
extern time_t test_clock_secs;
extern int test_clock_usecs;
void test_clock(time_t *secs, int *usecs);

// A temporary ZOVDIR whose log directory is ZOVLOGDIR logdir (relative to it). start()
// runs a log server there with the values of a configuration that sets nothing (no
// rotation, the year in stamps) at the given level for all four logs. The end stops the
// server, puts back the globals tests change (log clock, test_clock values, levels,
// logstdout, profiling, capture), restores the environment and removes the directory.
class TempLogServer {
public:
    explicit TempLogServer(const char *logdir = "logs");
    ~TempLogServer();
    TempLogServer(const TempLogServer &) = delete;
    TempLogServer &operator=(const TempLogServer &) = delete;

    void start(int level = XLOG_INFO);
    // A fresh log server at the same level over an empty log directory.
    void restart();

    const std::string &base() const { return base_.path(); }
    const std::filesystem::path &dir() const { return dir_; }
    // The content of a file in the log directory.
    std::string log(const std::string &file) const { return read_file(dir_ / file); }

private:
    TempDir base_;
    EnvGuard zovdir_;
    EnvGuard logdir_;
    std::filesystem::path dir_;
    int level_ = XLOG_INFO;
};

// Opens, once per test program, a message-id counter in a directory of its own, so that
// queued messages get ids (qe_db_getid) as in the daemon.
void test_seqno_open(void);
// Closes the counter and opens the one in dir with IDWINDOW window; NULL: the one of
// test_seqno_open again. qe_seqno_init2's result.
int test_seqno_reopen(const char *dir, int64_t window);
