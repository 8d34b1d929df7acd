/*
 * Gives tests a controlled process: guards for environment variables and temporary directories
 * that clean up on destruction, a clock set by hand, a log server and a message-id counter in
 * directories of their own, and small helpers for files, dates and buffers. Much of this changes
 * process-wide state such as the environment, spooldir and the log settings, so nested users have
 * to end in the reverse order of their start. A TempLogServer sets its environment when
 * constructed, but logging begins only with start().
 */
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "runtime/dirs.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/seqno.h"
#include "runtime/pbuf.h"

namespace fs = std::filesystem;

// LevelDB is not built with the thread sanitizer, and the C library's mktime sets up the
// time zone under a lock of its own that the sanitizer does not see; see
// src/daemon/tsansupp.cpp, which leaves out the same races for the daemon.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libleveldb.so\nrace:tzset_internal\nrace:xmktime\n";
}

EnvGuard::EnvGuard(const char *name, const char *value, bool call_tzset)
    : name_(name), tzset_(call_tzset)
{
    const char *old = getenv(name);
    // Tells a variable that was unset from one that was set to an empty string, so that each is
    // restored as it was.
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    // The C library takes over a changed TZ through tzset, so a guard on TZ needs it both here and
    // on restoring.
    if (tzset_)
        tzset();
}

EnvGuard::~EnvGuard()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
    if (tzset_)
        tzset();
}

TempDir::TempDir(const char *prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp fills in the X characters in place. On failure path_ stays empty, which tells the
    // destructor that there is nothing to remove.
    if (mkdtemp(tmpl.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    else
        path_ = tmpl;
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    std::error_code ec;
    // The overload with an error code reports a failure without throwing, which a destructor must
    // not do.
    fs::remove_all(path_, ec);
}

void SpoolTest::SetUp()
{
    saved_ = spooldir;
    spooldir = xstrdup(spool_.c_str());
}

void SpoolTest::TearDown()
{
    kax_free(spooldir);
    spooldir = saved_;
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Adds up the address ranges of this process that map the file. A range 1000-3000 is hexadecimal
// and adds 0x2000, or 8192 bytes; a file mapped twice counts twice.
uint64_t mapped_bytes(const fs::path &p)
{
    std::error_code ec;
    // The kernel lists resolved paths, so one given through a symbolic link would match nothing.
    fs::path file = fs::weakly_canonical(p, ec);
    std::ifstream maps("/proc/self/maps");
    uint64_t total = 0;
    std::string line;
    while (std::getline(maps, line)) {
        // start-end perms offset dev inode path
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        // Anonymous mappings have no path and are skipped here; getline keeps a path with spaces
        // whole.
        if (!(fields >> range >> perms >> offset >> dev >> inode) ||
            !std::getline(fields >> std::ws, path))
            continue;
        if (path != file.string())
            continue;
        size_t dash = range.find('-');
        if (dash == std::string::npos)
            continue;
        total += std::stoull(range.substr(dash + 1), nullptr, 16) -
                 std::stoull(range.substr(0, dash), nullptr, 16);
    }
    return total;
}

// st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are 4096
// bytes. A sparse file gives less than its length, and a failed stat gives -1.
int64_t allocated_bytes(const fs::path &p)
{
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return -1;
    return (int64_t)st.st_blocks * 512;
}

// Passes on this process's environment except the variables that env sets itself and those
// starting with ZOV, so a child sees a ZOV setting only when the test names it in env.
std::vector<std::string> child_environment(const std::vector<std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; e++) {
        std::string_view var(*e);
        std::string_view name = var.substr(0, var.find('='));
        bool replaced = false;
        // Whole names are compared: "TZ=UTC" replaces TZ but leaves TZDIR alone.
        for (const std::string &set : env)
            replaced = replaced || set.compare(0, set.find('='), name) == 0;
        if (!replaced && !name.starts_with("ZOV"))
            out.emplace_back(var);
    }
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

std::vector<std::string> captured_lines()
{
    std::vector<std::string> out;
    pbuf_t *c = log_get_captured();
    for (int i = 0; i < pbuf_size(c); i++)
        out.emplace_back(static_cast<char *>(pbuf_getat(c, i)));
    // The lines were copied into out above, so the list can go.
    pbuf_free(c);
    return out;
}

// The broken-down fields of a calendar date (mon 1..12).
static struct tm calendar(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

time_t local_time(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm = calendar(year, mon, day, hour, min, sec);
    // -1 lets mktime find out whether summer time applies on that date; 0 would put summer times
    // off by the shift.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t utc_time(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm = calendar(year, mon, day, hour, min, sec);
    // timegm reads the fields as UTC, so TZ has no effect on the result.
    return timegm(&tm);
}

std::string buf_text(const vbuf_t *b)
{
    // The length comes from len, so zero bytes inside the buffer are kept.
    return std::string(reinterpret_cast<const char *>(b->ptr), b->len);
}

time_t test_clock_secs;
int test_clock_usecs;

// Time stands still for users of this clock until a test changes the two globals.
void test_clock(time_t *secs, int *usecs)
{
    *secs = test_clock_secs;
    *usecs = test_clock_usecs;
}

TempLogServer::TempLogServer(const char *logdir)
    : base_("zovlogtest"), zovdir_("ZOVDIR", base_.c_str()), logdir_("ZOVLOGDIR", logdir),
      dir_(base_ / logdir)
{
}

// This body runs before the members are destroyed, so the log server is freed while its directory
// and variables are still there. The globals go to fixed values, not to those found at the start.
TempLogServer::~TempLogServer()
{
    logserver_free();
    log_clock = nullptr;
    test_clock_secs = 0;
    test_clock_usecs = 0;
    profiling_enabled = 0;
    logstdout = 0;
    log_setlevels2(XLOG_INFO, XLOG_INFO, XLOG_INFO, XLOG_INFO);
    pbuf_free(log_get_captured());
}

void TempLogServer::start(int level)
{
    level_ = level;
    logserver_alloc();
    logserver_initvalues2(0, 1);
    log_update_rotate_values2(nullptr, nullptr);
    log_setlevels2(level, level, level, level);
}

// Begins again with an empty log directory at the same level; other files under the base directory
// stay.
void TempLogServer::restart()
{
    logserver_free();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    start(level_);
}

namespace {

TempDir &seqno_dir()
{
    static TempDir dir("zovseqno");
    return dir;
}

} // namespace

// Closes the counter and opens it in dir. Without a dir it uses a directory shared by the whole
// process, and window is then ignored in favour of 1000. spooldir only borrows the path during the
// call, so nothing is freed.
int test_seqno_reopen(const char *dir, int64_t window)
{
    qe_seqno_shutdown();
    char *saved = spooldir;
    spooldir = const_cast<char *>(dir != nullptr ? dir : seqno_dir().c_str());
    seqno_settings_t settings = {0, dir != nullptr ? window : 1000, 0, 0, BACKEND_NONE, -1};
    int rc = qe_seqno_init2(&settings);
    spooldir = saved;
    return rc;
}

void test_seqno_open(void)
{
    static std::once_flag once;
    // A failed assertion just returns from the lambda, so the flag counts as done and later calls
    // do not try again.
    std::call_once(once, [] {
        ASSERT_EQ(test_seqno_reopen(nullptr, 0), 0) << "no message-id counter in "
                                                    << seqno_dir().path();
    });
}

std::string hex_upper(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes; 0xAF gives 'A' and
    // then 'F'.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

bool kaxthread_shutdown_when_finished(std::chrono::milliseconds limit)
{
    bool all = wait_until(
        [] {
            mutex_lock(kaxthread_tablelock);
            // Finished means that as many threads wait to be joined as the table holds; both sizes
            // are read under one lock so that they belong together.
            bool done = list_size(kaxthread_tojoin) == pbuf_size(kaxthread_table);
            mutex_unlock(kaxthread_tablelock);
            return done;
        },
        limit);
    // Runs after a time-out too; the return value alone tells whether all had finished within the
    // limit.
    kaxthread_shutdown();
    return all;
}
