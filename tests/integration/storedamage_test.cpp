// A damaged or full message store through the real zovd. A store that is there but does not
// read whole refuses the start, naming its path and why at ERROR, and leaves its files as
// they were, start after start; a LevelDB store is rebuilt only when the operator asks
// (--repairdb). On a full file system new messages are refused with a temporary error, the
// daemon stays up, and what it had accepted is still there once space is freed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/c.h>

#include "message/mgpkeys.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/tc.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/rawstore.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr int kSendMessage = 2, kResp = 100;
constexpr int kMessages = 200;

std::string random_bytes(size_t n)
{
    std::mt19937 gen(86);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)gen();
    return s;
}

// Writes bytes over the file at offset, without changing anything else.
void overwrite(const fs::path &file, off_t offset, const std::string &bytes)
{
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), (ssize_t)bytes.size());
    close(fd);
}

// The files of the directory with this extension.
std::vector<fs::path> files_with(const fs::path &dir, const std::string &ext)
{
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ext)
            found.push_back(entry.path());
    return found;
}

// The size of a new, empty hash file of the stores: where records begin.
off_t empty_tc_size()
{
    TempDir tmp("zovtcempty");
    char *saved = spooldir;
    spooldir = xstrdup(tmp.c_str());
    TCHDB *hdb = nullptr;
    EXPECT_EQ(tc_init("empty", &hdb, 0), 0);
    tc_close(hdb);
    kax_free(spooldir);
    spooldir = saved;
    return (off_t)fs::file_size(tmp / "empty.hdb");
}

class StoreDamage : public ZovdProcess {
protected:
    StoreDamage() : ZovdProcess(ZOVD_BIN, "zovdstoredmg", 0x5D000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        port_ = free_port();
        ASSERT_GT(port_, 0);
    }

    // An MGP connector taking messages for a connector that never connects, so that they
    // stay queued; backend for the message and report stores.
    void configure(const std::string &backend)
    {
        write_file(dir_ / "users.txt", "alice secret\n");
        write_file(dir_ / "routes.txt", "%46 sink\n");
        config("BACKEND_QE=" + backend + "\nBACKEND_DLR=" + backend +
               "\nROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\nCONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n"
               "INSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
    }

    // Submits n messages of body bytes each; the answers' return codes.
    std::vector<int> submit(int n, int first = 0, size_t body = 8)
    {
        std::vector<int> codes;
        MgpClient alice;
        if (!alice.connect(port_) || alice.logon("alice", "secret").rc() != 0) {
            ADD_FAILURE() << "no logon\n" << logs();
            return codes;
        }
        for (int i = first; i < first + n; i++) {
            MgpOp r = alice.call(kSendMessage, {{MGP_KEY_SOURCEADDR, "4600000"},
                                                {MGP_KEY_DESTADDR, "4670" + std::to_string(i)},
                                                {MGP_KEY_MESSAGE, "m" + std::to_string(i) +
                                                                      std::string(body, 'x')}});
            EXPECT_EQ(r.op, kSendMessage + kResp) << i << logs();
            codes.push_back(r.rc());
        }
        return codes;
    }

    // A first start (which creates the stores), kMessages queued, then a clean stop or a
    // kill that leaves LevelDB's records in its log.
    void fill(const std::string &backend, bool kill9)
    {
        configure(backend);
        start_daemon(0);
        for (int rc : submit(kMessages))
            ASSERT_EQ(rc, 0) << logs();
        if (kill9) {
            kill(daemon_, SIGKILL);
            wait_exit(daemon_, 20s);
            daemon_ = -1;
        } else {
            stop_daemon();
        }
        // Created where there was none.
        EXPECT_TRUE(fs::exists(backend == "TC" ? spool() / "qe.hdb" : spool() / "leveldb/qe/CURRENT"));
    }

    // Starts zovd and expects it to refuse: its exit code, non-zero within the limit.
    int start_refused()
    {
        pid_t pid = spawn({"--fg"}, (dir_ / "daemon.out").string());
        int code = wait_exit(pid, 90s);
        EXPECT_NE(code, 0) << logs();
        EXPECT_EQ(count_of(log("general"), "zovd started"), 1) << "started over a damaged store\n"
                                                               << logs();
        return code;
    }

    // Every line of the general log at ERROR that names what.
    std::vector<std::string> errors_naming(const std::string &what) const
    {
        std::vector<std::string> lines;
        std::istringstream in(log("general"));
        for (std::string line; std::getline(in, line);)
            if (line.find("ERROR") != std::string::npos && line.find(what) != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // The files of a store as they are, but the engine's own diagnostics and lock.
    std::map<std::string, std::string> snapshot(const fs::path &store) const
    {
        std::map<std::string, std::string> files;
        if (!fs::exists(store))
            return files;
        if (fs::is_regular_file(store)) {
            files[store.filename()] = read_file(store);
            return files;
        }
        for (const auto &entry : fs::directory_iterator(store)) {
            std::string name = entry.path().filename();
            if (name != "LOG" && name != "LOG.old" && name != "LOCK")
                files[name] = read_file(entry.path());
        }
        return files;
    }

    fs::path spool() const { return dir_ / "spool"; }

    int port_ = 0;
};

struct Damage {
    const char *name;
    const char *backend;
    bool kill9;      // stop by SIGKILL: LevelDB's records are still in its log
    const char *store;  // under the spool
    // Damages the store (the file or directory under the spool), whose path the refusal
    // must name.
    std::function<void(const fs::path &store)> apply;
    // Only these files are compared after the refusal (empty: the whole store). The
    // engine rewrites its manifest and log when it opens a database that opens.
    const char *kept_ext;
};

const Damage kDamages[] = {
    {"LevelDbCurrentRemoved", "LEVELDB", false, "leveldb/qe",
     [](const fs::path &store) { fs::remove(store / "CURRENT"); }, ""},
    {"LevelDbLogWithRandomBytes", "LEVELDB", true, "leveldb/qe",
     [](const fs::path &store) {
         auto logs = files_with(store, ".log");
         ASSERT_EQ(logs.size(), 1u);
         off_t size = (off_t)fs::file_size(logs[0]);
         ASSERT_GT(size, 8192);
         overwrite(logs[0], size / 2 - 2048, random_bytes(4096));
     },
     ""},
    {"LevelDbTableTruncated", "LEVELDB", false, "leveldb/qe",
     [](const fs::path &store) {
         auto tables = files_with(store, ".ldb");
         ASSERT_FALSE(tables.empty());
         fs::resize_file(tables[0], fs::file_size(tables[0]) / 2);
     },
     ".ldb"},
    {"LevelDbReportLogWithRandomBytes", "LEVELDB", false, "leveldb/dlr",
     [](const fs::path &store) {
         // Reports as the daemon would leave them after a crash: in the log.
         leveldb_options_t *options = leveldb_options_create();
         char *err = nullptr;
         leveldb_t *db = leveldb_open(options, store.c_str(), &err);
         ASSERT_EQ(err, nullptr) << err;
         leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
         for (int i = 0; i < 300; i++) {
             std::string key = std::to_string(1000 + i), value(40, 'r');
             leveldb_put(db, wo, key.data(), key.size(), value.data(), value.size(), &err);
             ASSERT_EQ(err, nullptr) << err;
         }
         leveldb_writeoptions_destroy(wo);
         leveldb_close(db);
         leveldb_options_destroy(options);
         auto logs = files_with(store, ".log");
         ASSERT_EQ(logs.size(), 1u);
         off_t size = (off_t)fs::file_size(logs[0]);
         overwrite(logs[0], size / 2 - 2048, random_bytes(4096));
     },
     ""},
    {"TokyoCabinetRecordsOverwritten", "TC", false, "qe.hdb",
     [](const fs::path &store) {
         // The records follow what an empty store's file holds (header, buckets and
         // free-block pool); overwrite 64 KB from a quarter into them.
         off_t size = (off_t)fs::file_size(store);
         off_t records = empty_tc_size();
         ASSERT_GT(size, records + 4096);
         off_t at = records + (size - records) / 4;
         overwrite(store, at, random_bytes((size_t)std::min<off_t>(65536, size - at)));
     },
     ""},
    {"TokyoCabinetHeaderDamaged", "TC", false, "qe.hdb",
     [](const fs::path &store) { overwrite(store, 0, random_bytes(64)); }, ""},
    // Gone whole: removed by hand, or lost with a disk that was not mounted again.
    {"TokyoCabinetStoreRemoved", "TC", false, "qe.hdb",
     [](const fs::path &store) { fs::remove(store); }, ""},
    {"LevelDbStoreRemoved", "LEVELDB", false, "leveldb/qe",
     [](const fs::path &store) { fs::remove_all(store); }, ""},
};

class StoreDamageCases : public StoreDamage, public testing::WithParamInterface<Damage> {};

// The start is refused with an ERROR line naming the store's path, the files stay as they
// were (none renamed aside), and so does a second start: nothing is mended behind the
// operator's back.
TEST_P(StoreDamageCases, StartIsRefusedAndTheFilesAreKept)
{
    const Damage &d = GetParam();
    fill(d.backend, d.kill9);
    fs::path store = spool() / d.store;
    d.apply(store);
    if (HasFatalFailure())
        return;
    auto before = snapshot(store);
    for (int round = 0; round < 2; round++) {
        start_refused();
        EXPECT_FALSE(errors_naming(store.string()).empty())
            << "no ERROR line names " << store << "\n" << log("general");
        auto after = snapshot(store);
        for (const auto &[name, bytes] : before) {
            if (*d.kept_ext != '\0' && fs::path(name).extension() != d.kept_ext)
                continue;
            ASSERT_TRUE(after.count(name)) << name << " is gone";
            std::string now = after[name];
            // Tokyo Cabinet marks its own header (the flags byte) when it meets a damaged
            // record; every other byte must stay.
            if (fs::path(name).extension() == ".hdb" && now.size() == bytes.size() && now.size() > 33)
                now[33] = bytes[33];
            EXPECT_TRUE(now == bytes) << name << " was changed";
        }
        EXPECT_FALSE(fs::exists(store.string() + ".broken"));
        if (before.empty()) {
            EXPECT_FALSE(fs::exists(store)) << "an empty store was made in its place";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreDamageCases, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage> &p) { return p.param.name; });

// A store removed on purpose starts empty once its line is taken out of the spool's
// record of the stores it holds, as the refusal says.
TEST_F(StoreDamage, ARemovedStoreStartsEmptyOnceTakenOutOfTheRecord)
{
    fill("TC", false);
    fs::remove(spool() / "qe.hdb");
    start_refused();
    fs::path record = spool() / "held-stores";
    EXPECT_EQ(errors_naming(record.string()).size(), 1u) << log("general");
    std::string held = read_file(record);
    ASSERT_NE(held.find("qe.hdb\n"), std::string::npos) << held;
    held.erase(held.find("qe.hdb\n"), 7);
    write_file(record, held);
    start_daemon(1);
    stop_daemon();
    EXPECT_TRUE(all_raw(spool().string(), BACKEND_TC, "qe").empty());
}

// A LevelDB store whose CURRENT file is gone is rebuilt from its tables by --repairdb, which
// refuses while the daemon runs and names a store that does not exist; after the repair
// every queued message is back.
TEST_F(StoreDamage, RepairOnRequestBringsTheQueueBack)
{
    fill("LEVELDB", false);
    fs::remove(spool() / "leveldb/qe/CURRENT");
    start_refused();

    pid_t pid = spawn({"--repairdb", "nosuchstore"}, (dir_ / "repair.out").string());
    EXPECT_NE(wait_exit(pid, 60s), 0) << read_file(dir_ / "repair.out");
    pid = spawn({"--repairdb", "qe"}, (dir_ / "repair.out").string());
    EXPECT_EQ(wait_exit(pid, 60s), 0) << read_file(dir_ / "repair.out");

    start_daemon(1);
    pid = spawn({"--repairdb", "qe"}, (dir_ / "repair.out").string());
    EXPECT_NE(wait_exit(pid, 60s), 0) << "repaired under a running daemon";
    stop_daemon();
    EXPECT_EQ(all_raw(spool().string(), BACKEND_LEVELDB, "qe").size(), (size_t)kMessages);
}

// The whole daemon in a user and mount namespace of its own, with its spool on a small
// tmpfs that the test fills through /proc/<pid>/root. When it ends, the spool is copied out
// for the test to read.
class SmallDisk : public StoreDamage {
protected:
    void SetUp() override
    {
        StoreDamage::SetUp();
        if (access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "unshare is not installed";
        if (system("unshare -Urm sh -c 'mount -t tmpfs -o size=1m tmpfs /mnt' "
                   ">/dev/null 2>&1") != 0)
            GTEST_SKIP() << "this system lets no unprivileged process make a user and mount "
                            "namespace, so the test cannot make a small file system";
    }

    // Before each run after the first the shell waits until the test opens the pipe
    // "<spool>/go" (go()). Its exit code is that of the last run, which ends the runs when
    // it fails.
    pid_t start_in_namespace(int runs = 1)
    {
        fs::create_directories(spool());
        fs::create_directories(dir_ / "spoolcopy");
        std::string zovd = bin_;
        bin_ = "/usr/bin/unshare";
        // Room for the stores' files at start (each hash file reserves the engine's map of
        // 64 MB) and little more; the test fills the rest.
        pid_t pid = spawn({"-Urm", "sh", "-c",
                           "mount -t tmpfs -o size=640m tmpfs \"$1\" || exit 98; i=0; rc=0; "
                           "while [ $i -lt $4 ]; do "
                           "if [ $i -gt 0 ]; then mkfifo \"$1/go\"; read x < \"$1/go\"; "
                           "rm \"$1/go\"; fi; i=$((i+1)); \"$2\" --fg; rc=$?; "
                           "[ $rc -eq 0 ] || break; done; "
                           "cp -a \"$1\"/. \"$3\"/; exit $rc",
                           "sh", spool().string(), zovd, (dir_ / "spoolcopy").string(),
                           std::to_string(runs)},
                          (dir_ / "daemon.out").string());
        bin_ = zovd;
        return pid;
    }

    // The spool as the daemon sees it.
    fs::path inside(const std::string &name) const
    {
        return "/proc/" + std::to_string(daemon_) + "/root" + (spool() / name).string();
    }

    // Starts the next run once the one before has stopped.
    void go()
    {
        ASSERT_TRUE(wait_until([&] { return fs::exists(inside("go")); }, 60s)) << logs();
        int fd = open(inside("go").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, "go\n", 3), 3);
        close(fd);
    }

    // Fills the file system as the daemon sees it, into the file "filler", but for room
    // bytes.
    void fill_disk(off_t room)
    {
        int fd = open(inside("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0) << inside("filler") << ": " << strerror(errno);
        std::string chunk(65536, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        std::string byte(1, 'f');
        while (write(fd, byte.data(), 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        ASSERT_GT(st.st_size, room);
        ASSERT_EQ(ftruncate(fd, st.st_size - room), 0);
        close(fd);
    }

    void stop_run()
    {
        pid_t stop = spawn({"--stop"}, (dir_ / "stop.out").string());
        EXPECT_EQ(wait_exit(stop, 90s), 0);
    }
};

class FullDisk : public SmallDisk, public testing::WithParamInterface<const char *> {};

// Messages accepted before the disk fills stay; while it is full every new one is refused
// with a temporary error and the daemon lives on; once space is freed new ones are taken,
// and after a stop the store holds exactly the accepted ones.
TEST_P(FullDisk, NewMessagesAreRefusedAndNothingIsLost)
{
    configure(GetParam());
    daemon_ = start_in_namespace();
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "zovd started") > 0; }, 60s))
        << logs();

    for (int rc : submit(10, 0))
        ASSERT_EQ(rc, 0) << logs();

    // Fill the file system as the daemon sees it.
    fs::path filler = "/proc/" + std::to_string(daemon_) + "/root" + spool().string() + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << filler << ": " << strerror(errno);
        std::string chunk(65536, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        std::string byte(1, 'f');
        while (write(fd, byte.data(), 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    // What still fits into pages the store's files hold already is taken; then every
    // message is refused, with the temporary error, and the daemon lives on.
    // More than the stores keep in reserve ahead of their files' ends (a hash file's whole
    // map).
    std::vector<int> full = submit(1400, 1000, 60000);
    ASSERT_EQ(full.size(), 1400u);
    size_t accepted = 10;
    for (int rc : full) {
        if (rc == 0)
            accepted++;
        else // the core's "not queued", which SMPP answers with 0x14 (ESME_RMSGQFUL)
            EXPECT_EQ(rc, 1);
    }
    EXPECT_NE(full.back(), 0) << "messages are still accepted on a full disk\n" << logs();
    ASSERT_EQ(kill(daemon_, 0), 0) << "the daemon died\n" << logs();

    ASSERT_EQ(unlink(filler.c_str()), 0);
    for (int rc : submit(10, 200))
        EXPECT_EQ(rc, 0) << logs();
    accepted += 10;

    pid_t stop = spawn({"--stop"}, (dir_ / "stop.out").string());
    EXPECT_EQ(wait_exit(stop, 90s), 0);
    EXPECT_EQ(wait_exit(daemon_, 90s), 0) << logs();
    daemon_ = -1;
    backend_t backend = std::string(GetParam()) == "TC" ? BACKEND_TC : BACKEND_LEVELDB;
    auto records = all_raw((dir_ / "spoolcopy").string(), backend, "qe");
    // Exactly the accepted ones: none refused was kept, none accepted was lost.
    EXPECT_EQ(records.size(), accepted) << logs();
}

// A message store larger than the engine's usual map starts on a nearly full disk (room
// for the other stores' opens, not for the file's size): the load maps the whole hash
// file, which needs no room where the file has all its blocks, and where it has not (a
// sparse file) and the disk refuses them, the load reads through the usual map instead.
// Every message is still there after both starts.
TEST_F(SmallDisk, AHashFileLargerThanItsMapLoadsOnANearlyFullDisk)
{
    configure("TC");
    daemon_ = start_in_namespace(3);
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "zovd started") == 1; }, 60s))
        << logs();
    for (int rc : submit(10, 0))
        ASSERT_EQ(rc, 0) << logs();
    stop_run();

    // A removed record makes the file larger than the map, and its bytes past the map a
    // hole once they are punched out.
    const size_t filler_size = 110 << 20;
    {
        // Zeros that take no memory until written.
        void *zeros = mmap(nullptr, filler_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(zeros, MAP_FAILED);
        TCHDB *hdb = tchdbnew();
        ASSERT_TRUE(tchdbopen(hdb, inside("qe.hdb").c_str(), HDBOWRITER)) << logs();
        ASSERT_TRUE(tchdbput(hdb, "filler", 6, zeros, (int)filler_size));
        ASSERT_TRUE(tchdbout(hdb, "filler", 6));
        tchdbclose(hdb);
        tchdbdel(hdb);
        munmap(zeros, filler_size);
    }
    const uint64_t size = fs::file_size(inside("qe.hdb"));
    ASSERT_GT(size, (uint64_t)filler_size);
    const std::string big_map_refused = "is read through the usual map";
    // Room for the other hash files' maps (the engine's 64 MB each, reserved at every
    // start) and some more, but not for the hole.
    const off_t room = 120 << 20;
    fill_disk(room);
    go();
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "zovd started") == 2; }, 60s))
        << "a file with all its blocks did not start on a nearly full disk\n" << logs();
    EXPECT_EQ(count_of(log("general"), big_map_refused), 0) << logs();
    ASSERT_EQ(unlink(inside("filler").c_str()), 0);
    stop_run();

    {
        int fd = open(inside("qe.hdb").c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        off_t from = (64 << 20) + 8192;
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from,
                            (off_t)(((size - 8192) & ~(uint64_t)4095) - from)),
                  0)
            << strerror(errno);
        close(fd);
    }
    ASSERT_LT(allocated_bytes(inside("qe.hdb")) + (40 << 20), (int64_t)size);
    fill_disk(room);
    go();
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "zovd started") == 3; }, 60s))
        << "a sparse file did not start on a nearly full disk\n" << logs();
    EXPECT_EQ(count_of(log("general"), big_map_refused), 1) << logs();
    ASSERT_EQ(unlink(inside("filler").c_str()), 0);
    stop_run();
    EXPECT_EQ(wait_exit(daemon_, 90s), 0) << logs();
    daemon_ = -1;
    EXPECT_EQ(all_raw((dir_ / "spoolcopy").string(), BACKEND_TC, "qe").size(), 10u) << logs();
}

INSTANTIATE_TEST_SUITE_P(Backends, FullDisk, testing::Values("TC", "LEVELDB"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param) == "TC" ? "TokyoCabinet" : "LevelDB";
                         });

}  // namespace
