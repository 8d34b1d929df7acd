#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/zovd.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "store/ldb.h"
#include "store/numbermap.h"
#include "store/tc.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// A process that opens something, reports whether that worked and then holds it until
// it is killed.
class Holder {
public:
    explicit Holder(const std::function<bool()> &open)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            char ok = open() ? '1' : '0';
            if (write(fds[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(fds[1]);
        char ok = '0';
        opened_ = read(fds[0], &ok, 1) == 1 && ok == '1';
        close(fds[0]);
    }
    ~Holder() { release(); }
    bool opened() const { return opened_; }
    void release()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool opened_ = false;
};

// Runs body in a child process and returns its exit code.
int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool any_contains(const std::vector<std::string> &lines, const std::string &what)
{
    for (const std::string &l : lines)
        if (contains(l, what))
            return true;
    return false;
}

class StorageTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        saved_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
    }
    void TearDown() override
    {
        kax_free(spooldir);
        spooldir = saved_;
    }
    fs::path spool(const std::string &name) const { return spool_ / name; }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_ = nullptr;
};

int reverse_order(const char *a, int asiz, const char *b, int bsiz, void *)
{
    return -tccmplexical(a, asiz, b, bsiz, nullptr);
}

TEST_F(StorageTest, TcFilesKeepRecordsAndGoWhenEmpty)
{
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init("kw", &hdb, 0), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_TRUE(fs::exists(spool("kw.hdb")));
    ASSERT_TRUE(tchdbput2(hdb, "a", "1"));
    ASSERT_TRUE(tchdbput2(hdb, "b", "2"));
    tc_close(hdb);

    ASSERT_EQ(tc_init2("kw", &hdb, 1 << 20, TC_INIT_EXISTING), 0);
    ASSERT_NE(hdb, nullptr);
    char *v = tchdbget2(hdb, "b");
    EXPECT_STREQ(v, "2");
    tcfree(v);
    ASSERT_TRUE(tchdbout2(hdb, "a"));
    mutex_t *lock = mutex_create();
    tc_close_and_remove_empty(&hdb, &lock, "kw");  // one record left: stays
    ASSERT_NE(hdb, nullptr);
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(tchdbout2(hdb, "b"));
    tc_close_and_remove_empty(&hdb, &lock, "kw");
    EXPECT_EQ(hdb, nullptr);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(fs::exists(spool("kw.hdb")));

    // B+tree with its own key order, walked in that order.
    TCBDB *bdb = nullptr;
    ASSERT_EQ(tc_init_b("dlr", &bdb, 0, reverse_order, 0), 0);
    for (const char *k : {"1", "3", "2"})
        ASSERT_TRUE(tcbdbput2(bdb, k, "x"));
    BDBCUR *cur = tcbdbcurnew(bdb);
    std::string order;
    for (bool ok = tcbdbcurfirst(cur); ok; ok = tcbdbcurnext(cur)) {
        char *k = tcbdbcurkey2(cur);
        order += k;
        tcfree(k);
    }
    tcbdbcurdel(cur);
    EXPECT_EQ(order, "321");
    tc_close_b(bdb);
    EXPECT_TRUE(fs::exists(spool("dlr.bdb")));

    TestBuf path;
    tc_getdbpath("kw", &path.b);
    EXPECT_EQ(path.str(), spool("kw.hdb").string());
}

TEST_F(StorageTest, TcOpenExistingOfMissingFileIsNoError)
{
    log_capture();
    TCHDB *hdb = reinterpret_cast<TCHDB *>(this);
    EXPECT_EQ(tc_init2("none", &hdb, 0, TC_INIT_EXISTING), 0);
    EXPECT_EQ(hdb, nullptr);
    TCBDB *bdb = reinterpret_cast<TCBDB *>(this);
    EXPECT_EQ(tc_init_b("none", &bdb, 0, nullptr, TC_INIT_EXISTING), 0);
    EXPECT_EQ(bdb, nullptr);
    EXPECT_TRUE(captured_lines().empty());
    EXPECT_FALSE(fs::exists(spool("none.hdb")));
    EXPECT_FALSE(fs::exists(spool("none.bdb")));
}

// A damaged file fails the open with its path and the reason, and stays where it is: set
// aside, the next start would find no file and begin an empty store.
TEST_F(StorageTest, TcDamagedFileIsRefusedAndKept)
{
    const std::string other_format(600, 'x');
    struct Case {
        const char *file;
        std::string content;
        int flags;
        bool moved;
    } cases[] = {
        {"a.hdb", other_format, 0, false},
        {"b.hdb", "short", 0, false},                       // shorter than a header
        {"c.hdb", other_format, TC_INIT_KEEP_BROKEN, false},
        {"d.bdb", other_format, TC_INIT_EXISTING, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        write_file(spool(c.file), c.content);
        std::string name = fs::path(c.file).stem().string();
        log_capture();
        int rc;
        if (fs::path(c.file).extension() == ".bdb") {
            TCBDB *bdb = nullptr;
            rc = tc_init_b(name.c_str(), &bdb, 0, nullptr, c.flags);
            EXPECT_EQ(bdb, nullptr);
        } else {
            TCHDB *hdb = nullptr;
            rc = tc_init2(name.c_str(), &hdb, 0, c.flags);
            EXPECT_EQ(hdb, nullptr);
        }
        EXPECT_EQ(rc, -1);
        std::vector<std::string> log = captured_lines();
        EXPECT_TRUE(any_contains(log, "could not open " + name + " database, path=" +
                                          spool(c.file).string() + ": "));
        std::string broken = std::string(c.file) + ".broken";
        EXPECT_EQ(fs::exists(spool(broken)), c.moved);
        EXPECT_EQ(fs::exists(spool(c.file)), !c.moved);
        EXPECT_EQ(read_file(spool(c.moved ? broken : c.file)), c.content);
    }
}

TEST_F(StorageTest, TcTransientFailureLeavesTheFileAlone)
{
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init("busy", &hdb, 0), 0);
    ASSERT_TRUE(tchdbput2(hdb, "k", "v"));
    tc_close(hdb);

    {
        // Another process holds the file's lock: the open fails at once.
        Holder holder([] {
            TCHDB *h = nullptr;
            return tc_init("busy", &h, 0) == 0 && h != nullptr;
        });
        ASSERT_TRUE(holder.opened());
        EXPECT_EQ(tc_init("busy", &hdb, 0), -1);
        EXPECT_EQ(hdb, nullptr);
        EXPECT_FALSE(fs::exists(spool("busy.hdb.broken")));
    }

    // No descriptor left for the file.
    EXPECT_EQ(in_child([] {
                  while (dup(0) >= 0) {
                  }
                  TCHDB *h = nullptr;
                  return tc_init("busy", &h, 0) == -1 ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(fs::exists(spool("busy.hdb.broken")));

    ASSERT_EQ(tc_init2("busy", &hdb, 0, TC_INIT_EXISTING), 0);
    ASSERT_NE(hdb, nullptr);
    char *v = tchdbget2(hdb, "k");
    EXPECT_STREQ(v, "v");
    tcfree(v);
    tc_close(hdb);
}

// Recreating throws the records away: the open file is closed, deleted and made anew,
// empty, under the same handle pointer; a missing file is simply created.
TEST_F(StorageTest, TcRecreateStartsAnEmptyFile)
{
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init("kw", &hdb, 0), 0);
    ASSERT_TRUE(tchdbput2(hdb, "a", "1"));
    ASSERT_TRUE(tchdbput2(hdb, "b", "2"));
    ASSERT_EQ(tc_recreate("kw", &hdb), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_EQ(tchdbrnum(hdb), 0u);
    EXPECT_EQ(tchdbget2(hdb, "a"), nullptr);
    ASSERT_TRUE(tchdbput2(hdb, "c", "3"));
    tc_close(hdb);
    EXPECT_FALSE(fs::exists(spool("kw.hdb.broken")));

    // What was written after the recreation is what the file holds.
    ASSERT_EQ(tc_init2("kw", &hdb, 0, TC_INIT_EXISTING), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_EQ(tchdbrnum(hdb), 1u);
    char *v = tchdbget2(hdb, "c");
    EXPECT_STREQ(v, "3");
    tcfree(v);
    tc_close(hdb);

    // No file and no handle: an empty file is created.
    hdb = nullptr;
    ASSERT_EQ(tc_recreate("fresh", &hdb), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_EQ(tchdbrnum(hdb), 0u);
    EXPECT_TRUE(fs::exists(spool("fresh.hdb")));
    tc_close(hdb);

    EXPECT_EQ(tc_recreate(nullptr, &hdb), -1);
    EXPECT_EQ(tc_recreate("kw", nullptr), -1);
    std::string log = logs_.log("general");
    for (const char *name : {"kw", "fresh"})
        EXPECT_TRUE(contains(log, std::string("tc_recreate: one or more records were corrupt or "
                                              "had expired, recreating `") +
                                      name + "'\n"))
            << log;
}

// A walk maps a hash file larger than its usual map whole and then goes back to the usual
// map: the records read the same, an unclean stop of the process before is still known
// after both reopens (a close marks the header closed), the blocks of a sparse file are
// reserved under the big map, the big map is gone after the way back, and a record put
// then has room reserved ahead of the file's end again. A file that fits its map stays
// open as it is.
TEST_F(StorageTest, TcWholeMapForAWalkAndBack)
{
    const int64_t usual = 1 << 20; // raised to the head of the file, about 9.4 MB
    const fs::path file = spool("big.hdb");
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init("big", &hdb, usual), 0);
    // Written past the map as the engine writes without tc_put: no room reserved ahead.
    const std::string value(100000, 'v');
    for (int i = 0; i < 60; i++)
        ASSERT_TRUE(tchdbput(hdb, &i, sizeof i, value.data(), (int)value.size()));
    // A removed record at the end whose bytes become a hole, as in a file copied sparse.
    // (From the second page after the record's start, inside its value.)
    uint64_t hole = (tchdbfsiz(hdb) + 8192) & ~(uint64_t)4095;
    const std::string zeros(3 << 20, '\0');
    ASSERT_TRUE(tchdbput(hdb, "gone", 4, zeros.data(), (int)zeros.size()));
    ASSERT_TRUE(tchdbout2(hdb, "gone"));
    tc_close(hdb);
    const uint64_t size = fs::file_size(file);
    {
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)hole,
                            (off_t)((size - hole) & ~(uint64_t)4095)),
                  0)
            << strerror(errno);
        // The flags byte of the header: bit 0, open, as a killed process leaves it.
        unsigned char flags = 0;
        ASSERT_EQ(pread(fd, &flags, 1, 33), 1);
        flags |= 1;
        ASSERT_EQ(pwrite(fd, &flags, 1, 33), 1);
        close(fd);
    }
    ASSERT_LT(allocated_bytes(file), (int64_t)size);

    ASSERT_EQ(tc_init2("big", &hdb, usual, TC_INIT_EXISTING), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_TRUE(tc_left_open(hdb));
    EXPECT_LT(mapped_bytes(file), size);
    bool whole = false;
    ASSERT_EQ(tc_map_whole("big", &hdb, usual, &whole), 0);
    ASSERT_TRUE(whole);
    ASSERT_NE(hdb, nullptr);
    EXPECT_GE(mapped_bytes(file), size);
    EXPECT_GE(allocated_bytes(file), (int64_t)size) << "the big map lies on unreserved blocks";
    EXPECT_TRUE(tc_left_open(hdb));
    int records = 0;
    TCXSTR *key = tcxstrnew();
    TCXSTR *read = tcxstrnew();
    tchdbiterinit(hdb);
    while (tchdbiternext3(hdb, key, read)) {
        records++;
        EXPECT_EQ(std::string(TCXSTRPTR(read), (size_t)TCXSTRSIZE(read)), value);
    }
    EXPECT_EQ(tchdbecode(hdb), TCENOREC);
    tcxstrdel(read);
    tcxstrdel(key);
    EXPECT_EQ(records, 60);

    ASSERT_EQ(tc_map_back("big", &hdb, usual), 0);
    ASSERT_NE(hdb, nullptr);
    EXPECT_LT(mapped_bytes(file), size) << "the big map stayed";
    EXPECT_GT(mapped_bytes(file), 0u);
    EXPECT_TRUE(tc_left_open(hdb));
    int64_t ahead = allocated_bytes(file) - (int64_t)fs::file_size(file);
    ASSERT_TRUE(tc_put(hdb, "new", 3, value.data(), (int)value.size()));
    EXPECT_GE(allocated_bytes(file) - (int64_t)fs::file_size(file), ahead + (512 << 10))
        << "no room reserved ahead of the end";
    tc_close(hdb);
    ASSERT_EQ(tc_init2("big", &hdb, usual, TC_INIT_EXISTING), 0);
    EXPECT_EQ(tchdbrnum(hdb), 61u);
    EXPECT_FALSE(tc_left_open(hdb));
    tc_close(hdb);

    ASSERT_EQ(tc_init("small", &hdb, 0), 0);
    ASSERT_TRUE(tchdbput2(hdb, "k", "v"));
    TCHDB *before = hdb;
    ASSERT_EQ(tc_map_whole("small", &hdb, 0, &whole), 0);
    EXPECT_FALSE(whole);
    EXPECT_EQ(hdb, before);
    tc_close(hdb);
}

int collect(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
            void *arg)
{
    auto *seen = static_cast<std::vector<std::string> *>(arg);
    EXPECT_GT(now, 0);
    seen->push_back(std::string(key, keylen) + "=" + std::string(value, valuelen));
    return seen->size() < 2;
}

TEST_F(StorageTest, LdbRecordsPutGetDeleteWalk)
{
    log_capture();
    EXPECT_EQ(ldb_open2("absent", nullptr, 0), nullptr);
    EXPECT_TRUE(captured_lines().empty());
    EXPECT_FALSE(fs::exists(spool("leveldb/absent")));

    leveldb_t *db = ldb_open("kw");
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(fs::is_directory(spool("leveldb/kw")));

    TestBuf value, key;
    for (const char *k : {"c", "a", "b"}) {
        vbuf_init(&value.b);
        vbuf_append(&value.b, (std::string("v") + k).c_str());
        ASSERT_EQ(ldb_update_record2(db, k, -1, &value.b), 0);
    }
    vbuf_append(&key.b, "b");
    ASSERT_EQ(ldb_read_vbuf(db, &key.b, &value.b), 0);
    EXPECT_EQ(value.str(), "vb");

    // A missing key is no error: the target is emptied and the caller tests its length.
    EXPECT_EQ(ldb_read_vbuf2(db, "zz", -1, &value.b), 0);
    EXPECT_EQ(value.str(), "");

    // An empty value deletes; deleting a missing key is no error either.
    ASSERT_EQ(ldb_update_record(db, &key.b, &value.b), 0);
    EXPECT_EQ(ldb_update_record2(db, "zz", -1, nullptr), 0);

    std::vector<std::string> seen;
    EXPECT_EQ(ldb_foreach(db, collect, &seen), 2);  // stops at the second record
    EXPECT_EQ(seen, (std::vector<std::string>{"a=va", "c=vc"}));
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 2);
    ldb_close(db);

    db = ldb_open2("kw", nullptr, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_read_vbuf2(db, "c", -1, &value.b), 0);
    EXPECT_EQ(value.str(), "vc");
    ldb_close(db);
}

TEST_F(StorageTest, LdbOpenFailureIsReportedAndNothingMoves)
{
    leveldb_t *db = ldb_open("st");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ldb_update_record3(db, "k", 1, "v", 1), 0);
    ldb_close(db);

    {
        Holder holder([] { return ldb_open("st") != nullptr; });
        ASSERT_TRUE(holder.opened());
        log_capture();
        EXPECT_EQ(ldb_open("st"), nullptr);
        EXPECT_EQ(ldb_open2("st", nullptr, 0), nullptr);
        std::vector<std::string> log = captured_lines();
        EXPECT_EQ(log.size(), 2u);
        EXPECT_TRUE(any_contains(log, "ldb_open2: leveldb_open returned error `IO error: lock"));
    }
    db = ldb_open("st");
    ASSERT_NE(db, nullptr);
    TestBuf value;
    EXPECT_EQ(ldb_read_vbuf2(db, "k", -1, &value.b), 0);
    EXPECT_EQ(value.str(), "v");
    ldb_close(db);

    // A damaged database is reported the same way and left where it is.
    write_file(spool("leveldb/st/CURRENT"), "garbage");
    log_capture();
    EXPECT_EQ(ldb_open("st"), nullptr);
    EXPECT_TRUE(any_contains(captured_lines(), "leveldb_open returned error `Corruption"));
    EXPECT_EQ(read_file(spool("leveldb/st/CURRENT")), "garbage");
}

TEST_F(StorageTest, MapFilesByType)
{
    write_file(spool("int.map"), "1 10\n2 20 30\nerror 3 40  # comment\n\n");
    write_file(spool("intint.map"), "5 1 2\n6 3\n");
    write_file(spool("string.map"), "7  hello world  \n");
    write_file(spool("intstring.map"), "8 1 text here\n9 2\n");

    map_t *m = map_create(MAP_INT);
    ASSERT_EQ(map_read(m, spool("int.map").c_str()), 0);
    EXPECT_EQ(map_get(m, 1, -1), 10);
    EXPECT_EQ(map_get(m, 2, -1), 20);  // the third number is ignored
    EXPECT_EQ(map_get(m, 3, -1), 40);  // a word before the numbers is passed over
    EXPECT_EQ(map_get(m, 4, -1), -1);
    EXPECT_EQ(map_get_values(m, 1, nullptr, nullptr), 0);
    map_free(m);

    m = map_create(MAP_INT_INT);
    ASSERT_EQ(map_read(m, spool("intint.map").c_str()), 0);
    int a = -1, b = -1;
    EXPECT_EQ(map_get_values(m, 5, &a, &b), 1);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(1, 2));
    EXPECT_EQ(map_get_values(m, 6, &a, &b), 1);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(3, 0));
    EXPECT_EQ(map_get(m, 5, -1), 1);
    map_free(m);

    m = map_create(MAP_STRING);
    ASSERT_EQ(map_read(m, spool("string.map").c_str()), 0);
    TestBuf text;
    EXPECT_EQ(map_get_string(m, 7, &text.b), 1);
    EXPECT_EQ(text.str(), "hello world");
    EXPECT_EQ(map_get_string(m, 8, &text.b), 0);
    map_free(m);

    m = map_create(MAP_INT_STRING);
    ASSERT_EQ(map_read(m, spool("intstring.map").c_str()), 0);
    vbuf_init(&text.b);
    EXPECT_EQ(map_get_int_string(m, 8, -1, &text.b), 1);
    EXPECT_EQ(text.str(), "text here");
    EXPECT_EQ(map_get_int_string(m, 9, -1, &text.b), 2);
    EXPECT_EQ(text.str(), "");
    vbuf_append(&text.b, "kept");
    EXPECT_EQ(map_get_int_string(m, 10, -1, &text.b), -1);
    EXPECT_EQ(text.str(), "kept");
    map_free(m);

    EXPECT_EQ(map_get(nullptr, 1, 7), 7);
}

TEST_F(StorageTest, MapReadStopsAtABadLine)
{
    struct Case {
        const char *text;
        const char *why;
    } cases[] = {
        {"1 10\n5\n2 20\n", "one number alone"},
        {"1 10\n4294967296 3\n2 20\n", "a key that does not fit"},
        {"1 10\n3 99999999999\n2 20\n", "a value that does not fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        write_file(spool("bad.map"), c.text);
        map_t *m = map_create(MAP_INT);
        EXPECT_EQ(map_read(m, spool("bad.map").c_str()), -1);
        EXPECT_EQ(map_get(m, 1, -1), 10);  // lines before the bad one stay
        EXPECT_EQ(map_get(m, 2, -1), -1);
        map_free(m);
    }
    map_t *m = map_create(MAP_INT);
    EXPECT_EQ(map_read(m, spool("absent.map").c_str()), -1);
    map_free(m);
}

void remember(void *value, void *arg)
{
    static_cast<std::vector<void *> *>(arg)->push_back(value);
}

struct RemovingWalk {
    TCMAP *map;
    std::vector<void *> seen;
};

void remove_current(void *value, void *arg)
{
    auto *w = static_cast<RemovingWalk *>(arg);
    w->seen.push_back(value);
    std::string key = std::to_string(w->seen.size());
    tcmapout2(w->map, key.c_str());
}

TEST_F(StorageTest, TcmapWalksInInsertionOrder)
{
    int objs[3];
    TCMAP *map = tcmapnew();
    for (int i = 0; i < 3; i++) {
        void *p = &objs[2 - i];
        std::string key = std::to_string(i + 1);
        tcmapput(map, key.c_str(), (int)key.size(), &p, sizeof p);
    }
    std::vector<void *> want = {&objs[2], &objs[1], &objs[0]};
    std::vector<void *> seen;
    tcmap_foreach_ro(map, remember, &seen);
    EXPECT_EQ(seen, want);

    RemovingWalk w{map, {}};
    tcmap_foreach(map, remove_current, &w);
    EXPECT_EQ(w.seen, want);
    EXPECT_EQ(tcmaprnum(map), 0u);
    tcmapdel(map);
}

}  // namespace
