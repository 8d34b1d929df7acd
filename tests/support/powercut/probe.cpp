// The program that the power-cut library's test runs under it: a fixed series of writes
// and syncs over files in a tracked directory and one file outside it.
//   zov_powercut_probe <tracked dir> <other dir>
// The syncs, in order (the test's table follows them):
//   1 fsync of a       2 fdatasync of b     3 sync_file_range of a
//   4 fsync of the tracked directory        5 msync of a mapping of the outside file
//   6 fdatasync of a through a second, read-only descriptor
// Exits 0 after all of them; 2 when a call fails.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "zov_powercut_probe: %s: %s\n", what, strerror(errno));
        _exit(2);
    }
}

static void put(int fd, const char *text)
{
    check(write(fd, text, strlen(text)) == (ssize_t)strlen(text), "write");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: zov_powercut_probe <tracked dir> <other dir>\n");
        return 2;
    }
    std::string dir = argv[1], other = argv[2];
    check(chdir(dir.c_str()) == 0, "chdir");

    int a = open((dir + "/a").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(a >= 0, "open a");
    put(a, "hello ");
    put(a, "world");
    check(fsync(a) == 0, "fsync a"); // 1

    // b is named relative to a directory descriptor and appended to.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dfd >= 0, "open dir");
    int b = openat(dfd, "b", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    check(b >= 0, "openat b");
    put(b, "one,");
    put(b, "two,");
    int out = open((other + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(out >= 0, "open out");
    put(out, "x1");
    check(pwrite(a, "HELLO", 5, 0) == 5, "pwrite a");
    check(ftruncate(a, 5) == 0, "ftruncate a");
    check(fdatasync(b) == 0, "fdatasync b"); // 2

    int c = creat("c", 0644);
    check(c >= 0, "creat c");
    put(c, "never synced");
    struct iovec iov[2] = {{const_cast<char *>("three,"), 6}, {const_cast<char *>("four,"), 5}};
    check(writev(b, iov, 2) == 11, "writev b");
    put(out, "x2");
    check(sync_file_range(a, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) == 0,
          "sync_file_range a"); // 3

    // A write before a close and after a reopen, a second descriptor, a rename.
    check(pwrite(a, "!", 1, 4) == 1, "pwrite a");
    check(close(a) == 0, "close a");
    a = open("a", O_RDWR | O_CLOEXEC);
    check(a >= 0, "reopen a");
    check(lseek(a, 0, SEEK_END) == 5, "lseek a");
    put(a, " there");
    check(pwrite(a, "J", 1, 0) == 1, "pwrite a");
    int b2 = open("b", O_RDWR | O_CLOEXEC);
    check(b2 >= 0, "open b again");
    check(pwrite(b2, "ONE", 3, 0) == 3, "pwrite b");
    check(close(b2) == 0, "close b");
    check(rename("b", "b.moved") == 0, "rename b");
    put(out, "x3");
    check(fsync(dfd) == 0, "fsync dir"); // 4

    void *map = mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    check(map != MAP_FAILED, "mmap out");
    static_cast<char *>(map)[0] = 'X';
    check(msync(map, 6, MS_SYNC) == 0, "msync out"); // 5

    // Truncating on open is a write too.
    int t = open("b.moved", O_WRONLY | O_TRUNC | O_CLOEXEC);
    check(t >= 0, "open b.moved with O_TRUNC");
    put(t, "cut short");
    check(ftruncate(a, 16) == 0, "ftruncate a");
    int a2 = open("a", O_RDONLY | O_CLOEXEC);
    check(a2 >= 0, "open a read-only");
    check(fdatasync(a2) == 0, "fdatasync a"); // 6
    return 0;
}
