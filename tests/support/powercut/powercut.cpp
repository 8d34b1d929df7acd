// A power cut for process tests, loaded into the process with LD_PRELOAD: at a chosen sync
// the process loses every write to its files that no sync has made durable yet, then dies
// of SIGKILL. What is left on disk is what a machine would find after losing power there.
//
// Environment of the process:
//   POWERCUT_DIR    absolute directory; files opened under it (open, open64, openat,
//                   openat64, creat and their _FORTIFY_SOURCE forms) are tracked. The test
//                   is made on the path the kernel gives for the opened descriptor, so
//                   relative paths, a dirfd, "..", and symbolic links all count.
//   POWERCUT_AFTER  N >= 1: the cut follows the Nth sync; unset or 0: track, never cut.
//   POWERCUT_MARK   optional file created just before the kill, so that a test tells the
//                   cut from any other death.
//   POWERCUT_ARM    optional file: syncs count only once it exists, so that a test can cut
//                   the traffic it starts rather than a start-up whose number of syncs it
//                   does not know.
// (Not ZOV_*: the daemon reads such variables as settings.)
//
// Counted as a sync, once the real call has returned success: fsync, fdatasync and
// sync_file_range (any flags) of a tracked descriptor, directories included, and msync with
// MS_SYNC of any mapping, tracked or not.
//
// The content a tracked file has when first opened counts as durable. Each later write,
// pwrite, pwritev(2), writev, ftruncate and open with O_TRUNC first saves the bytes it will
// overwrite in the file's undo log; a sync of any descriptor of the file drops the log up
// to the point where the sync began and records the file's size then. The cut replays
// every log backwards and truncates each file to its synced size. The state is kept per
// file (device and inode), with a descriptor of the shim's own, so that it survives close,
// reopen, rename and unlink; that descriptor (numbered from 512 where the limit allows)
// stays open until the process ends, and so does the space of a tracked file that was
// unlinked.
//
// Not seen, so durable at once: writes through a shared mapping (mmap); directory operations
// (create, rename, link, unlink); stdio streams (glibc's fopen, fwrite and fclose call its
// internal functions, which cannot be interposed); descriptors made by dup, dup2, dup3 or
// fcntl(F_DUPFD); truncate by path, fallocate, copy_file_range, sendfile and splice. Writes
// through O_SYNC/O_DSYNC descriptors or with RWF_SYNC/RWF_DSYNC are treated as unsynced.
// Programs that an exec'd child runs with this environment count their own syncs.
//
// The shim is built without sanitizers even in sanitizer builds: it sits in front of the
// sanitizer's own interceptors and reaches them through RTLD_NEXT. AddressSanitizer wants
// its runtime first in the library list, so a preloaded process needs
// ASAN_OPTIONS=verify_asan_link_order=0 (tests/support/powercut.h sets it).
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

namespace {

// The libc function (or a sanitizer's interceptor of it) that this shim stands in front of.
// Resolved on first use: the program may call in before the shim's constructors have run.
void *pc_sym(std::atomic<void *> &slot, const char *name) noexcept
{
    void *f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = dlsym(RTLD_NEXT, name);
        slot.store(f, std::memory_order_release);
    }
    return f;
}

#define PC_REAL(name)                                                                       \
    ([]() noexcept {                                                                        \
        static std::atomic<void *> slot;                                                    \
        return reinterpret_cast<decltype(&::name)>(pc_sym(slot, #name));                    \
    }())

struct pc_undo_t {
    off_t off;
    std::string old; // the bytes at off before the write
};

struct pc_file_t {
    dev_t dev;
    ino_t ino;
    bool regular;   // directories are tracked for their syncs only
    int keepfd;     // the shim's own read-write descriptor, -1 for a directory
    off_t synced_size;
    uint64_t base;   // how many records syncs have dropped: the number of undo[0]
    uint64_t ticket; // of the newest sync applied to it
    std::vector<pc_undo_t> undo;
    pc_file_t *next;
};

// Every file ever tracked; never freed, since the cut needs them after close and unlink.
pc_file_t *pc_files;

// Descriptors of tracked files. Below PC_FDS a lock-free table, so that an untracked
// descriptor costs one load; above it a map under pc_lock.
constexpr int PC_FDS = 1024;
std::atomic<pc_file_t *> pc_fds[PC_FDS];
std::atomic<int> pc_nhigh;
std::unordered_map<int, pc_file_t *> *pc_highfds;

// Held from an undo record through the write it saves, and through the cut until the
// kill, so that no write lands between a record and its write or during the undo.
std::mutex pc_lock;

pthread_once_t pc_once = PTHREAD_ONCE_INIT;
bool pc_active;           // POWERCUT_DIR is set
char pc_dir[PATH_MAX];    // without a trailing slash; "" for the root
// pc_dir went through realpath and changes no more; until then pc_dir is read and
// changed under pc_lock.
std::atomic<bool> pc_dir_resolved;
long pc_after;            // 0: never cut
char pc_mark[PATH_MAX];
char pc_arm[PATH_MAX];
bool pc_armed;            // REQUIRES pc_lock
long pc_syncs;            // REQUIRES pc_lock
uint64_t pc_tickets;      // syncs begun, so that their ends apply in order; REQUIRES pc_lock

void pc_fork_prepare() { pc_lock.lock(); }
void pc_fork_done() { pc_lock.unlock(); }

void pc_set_dir(const char *dir) noexcept
{
    snprintf(pc_dir, sizeof pc_dir, "%s", dir);
    size_t n = strlen(pc_dir);
    while (n > 0 && pc_dir[n - 1] == '/')
        pc_dir[--n] = '\0';
}

void pc_init() noexcept
{
    const char *dir = getenv("POWERCUT_DIR");
    if (dir == nullptr || dir[0] != '/')
        return;
    char real[PATH_MAX];
    bool resolved = realpath(dir, real) != nullptr;
    pc_set_dir(resolved ? real : dir);
    pc_dir_resolved.store(resolved, std::memory_order_release);
    const char *after = getenv("POWERCUT_AFTER");
    pc_after = after != nullptr ? strtol(after, nullptr, 10) : 0;
    const char *mark = getenv("POWERCUT_MARK");
    if (mark != nullptr)
        snprintf(pc_mark, sizeof pc_mark, "%s", mark);
    const char *arm = getenv("POWERCUT_ARM");
    if (arm != nullptr)
        snprintf(pc_arm, sizeof pc_arm, "%s", arm);
    pc_armed = pc_arm[0] == '\0';
    pthread_atfork(pc_fork_prepare, pc_fork_done, pc_fork_done);
    pc_active = true;
}

bool pc_start() noexcept
{
    pthread_once(&pc_once, pc_init);
    return pc_active;
}

[[noreturn]] void pc_fail(const char *what) noexcept
{
    char msg[256];
    int n = snprintf(msg, sizeof msg, "zov_powercut: %s: %s\n", what, strerror(errno));
    if (n > 0)
        PC_REAL(write)(2, msg, (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1);
    abort();
}

// A quick test that needs no lock: false means fd is surely not tracked.
bool pc_maybe_tracked(int fd) noexcept
{
    if (fd < 0)
        return false;
    if (fd < PC_FDS)
        return pc_fds[fd].load(std::memory_order_acquire) != nullptr;
    return pc_nhigh.load(std::memory_order_acquire) > 0;
}

// REQUIRES: pc_lock.
pc_file_t *pc_fd_get(int fd) noexcept
{
    if (fd < 0)
        return nullptr;
    if (fd < PC_FDS)
        return pc_fds[fd].load(std::memory_order_relaxed);
    if (pc_highfds == nullptr)
        return nullptr;
    auto it = pc_highfds->find(fd);
    return it != pc_highfds->end() ? it->second : nullptr;
}

// Maps fd to f, or forgets it (f NULL). REQUIRES: pc_lock.
void pc_fd_set(int fd, pc_file_t *f) noexcept
{
    if (fd < PC_FDS) {
        pc_fds[fd].store(f, std::memory_order_release);
        return;
    }
    if (pc_highfds == nullptr)
        pc_highfds = new std::unordered_map<int, pc_file_t *>;
    if (f != nullptr)
        (*pc_highfds)[fd] = f;
    else
        pc_highfds->erase(fd);
    pc_nhigh.store((int)pc_highfds->size(), std::memory_order_release);
}

bool pc_under_dir(const char *path) noexcept
{
    size_t len = strlen(pc_dir);
    return strncmp(path, pc_dir, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

// Whether the descriptor's file lies under POWERCUT_DIR, by the path the kernel
// reports for it (" (deleted)" appended to an unlinked one keeps the prefix).
bool pc_in_dir(int fd) noexcept
{
    char link[64], path[PATH_MAX + 16];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    if (pc_dir_resolved.load(std::memory_order_acquire))
        return pc_under_dir(path);
    // The directory may have been made after start-up; its real path may be known now.
    std::lock_guard<std::mutex> hold(pc_lock);
    char real[PATH_MAX];
    if (!pc_dir_resolved.load(std::memory_order_relaxed) && realpath(pc_dir, real) != nullptr) {
        pc_set_dir(real);
        pc_dir_resolved.store(true, std::memory_order_release);
    }
    return pc_under_dir(path);
}

// A descriptor of the shim's own for the file, which can read and write whatever access
// the program's descriptor has, high so as to stay out of the program's way.
int pc_keep(int fd) noexcept
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int k = PC_REAL(openat)(AT_FDCWD, link, O_RDWR | O_CLOEXEC);
    if (k < 0)
        k = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (k < 0)
        pc_fail("cannot keep a descriptor of a tracked file");
    int high = fcntl(k, F_DUPFD_CLOEXEC, 512);
    if (high >= 0) {
        PC_REAL(close)(k);
        k = high;
    }
    return k;
}

// The state of fd's file, made on first sight with its content counted as durable.
// *st: the file's status now. REQUIRES: pc_lock.
pc_file_t *pc_file_of(int fd, struct stat *st) noexcept
{
    if (fstat(fd, st) != 0)
        return nullptr;
    for (pc_file_t *f = pc_files; f != nullptr; f = f->next)
        if (f->dev == st->st_dev && f->ino == st->st_ino)
            return f;
    pc_file_t *f = new pc_file_t{};
    f->dev = st->st_dev;
    f->ino = st->st_ino;
    f->regular = S_ISREG(st->st_mode);
    f->keepfd = f->regular ? pc_keep(fd) : -1;
    f->synced_size = st->st_size;
    f->next = pc_files;
    pc_files = f;
    return f;
}

// fd's file if fd is tracked and still names it: a descriptor closed where the shim cannot
// see it (inside glibc, by close_range) may since name another file. REQUIRES: pc_lock.
pc_file_t *pc_checked(int fd, struct stat *st) noexcept
{
    pc_file_t *f = pc_fd_get(fd);
    if (f == nullptr)
        return nullptr;
    if (fstat(fd, st) != 0 || st->st_dev != f->dev || st->st_ino != f->ino) {
        pc_fd_set(fd, nullptr);
        return nullptr;
    }
    return f;
}

// Saves what a change of len bytes at off will overwrite in a file now size bytes long.
// True when a record was added. REQUIRES: pc_lock.
bool pc_record(pc_file_t *f, off_t off, size_t len, off_t size) noexcept
{
    if (off < 0 || off >= size || len == 0)
        return false;
    size_t n = (size_t)(size - off) < len ? (size_t)(size - off) : len;
    pc_undo_t rec{off, std::string(n, '\0')};
    for (size_t got = 0; got < n;) {
        ssize_t r = PC_REAL(pread)(f->keepfd, rec.old.data() + got, n - got, off + (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            pc_fail("cannot read a tracked file to save what a write overwrites");
        got += (size_t)r;
    }
    f->undo.push_back(std::move(rec));
    return true;
}

// Puts every tracked file back to its content at its last sync, marks the cut and dies.
// REQUIRES: pc_lock, which stays held: no other thread's write may land any more.
[[noreturn]] void pc_cut() noexcept
{
    for (pc_file_t *f = pc_files; f != nullptr; f = f->next) {
        if (!f->regular)
            continue;
        for (auto rec = f->undo.rbegin(); rec != f->undo.rend(); ++rec) {
            for (size_t put = 0; put < rec->old.size();) {
                ssize_t w = PC_REAL(pwrite)(f->keepfd, rec->old.data() + put,
                                            rec->old.size() - put, rec->off + (off_t)put);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    pc_fail("cannot undo a write");
                put += (size_t)w;
            }
        }
        if (PC_REAL(ftruncate)(f->keepfd, f->synced_size) != 0)
            pc_fail("cannot truncate a file to its synced size");
    }
    if (pc_mark[0] != '\0') {
        int m = PC_REAL(openat)(AT_FDCWD, pc_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (m >= 0)
            PC_REAL(close)(m);
    }
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

// REQUIRES: pc_lock.
void pc_count_sync() noexcept
{
    if (!pc_armed && access(pc_arm, F_OK) != 0)
        return;
    pc_armed = true;
    pc_syncs++;
    if (pc_after > 0 && pc_syncs == pc_after)
        pc_cut();
}

// --- opening and closing

// Tracks fd if its file lies under the directory; forgets a stale mapping otherwise.
void pc_opened(int fd) noexcept
{
    if (fd < 0)
        return;
    int saved = errno;
    bool in = pc_in_dir(fd);
    if (in || pc_maybe_tracked(fd)) {
        std::lock_guard<std::mutex> hold(pc_lock);
        struct stat st;
        pc_fd_set(fd, in ? pc_file_of(fd, &st) : nullptr);
    }
    errno = saved;
}

int pc_open(int dirfd, const char *path, int flags, mode_t mode) noexcept
{
    auto real = PC_REAL(openat);
    if (!pc_start())
        return real(dirfd, path, flags, mode);
    if (flags & O_TRUNC) {
        // The truncation is a write like any other: what the file held stays durable until
        // a sync follows, so it is saved before the open that drops it.
        int pfd = real(dirfd, path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW), 0);
        if (pfd >= 0 && pc_in_dir(pfd)) {
            std::lock_guard<std::mutex> hold(pc_lock);
            struct stat st;
            pc_file_t *f = pc_file_of(pfd, &st);
            bool saved = f != nullptr && f->regular &&
                         pc_record(f, 0, (size_t)st.st_size, st.st_size);
            int fd = real(dirfd, path, flags, mode);
            int err = errno;
            if (fd >= 0)
                pc_fd_set(fd, pc_file_of(fd, &st));
            else if (saved)
                f->undo.pop_back();
            PC_REAL(close)(pfd);
            errno = err;
            return fd;
        }
        if (pfd >= 0)
            PC_REAL(close)(pfd);
    }
    int fd = real(dirfd, path, flags, mode);
    pc_opened(fd);
    return fd;
}

mode_t pc_mode(int flags, va_list ap) noexcept
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

// --- writes

// Saves what a write of len bytes will overwrite: at off, or (at_pos) at the descriptor's
// offset; Linux appends even a pwrite on an O_APPEND descriptor. The file, NULL when fd is
// not tracked. *saved: whether a record was added. REQUIRES: pc_lock.
pc_file_t *pc_before_write(int fd, off_t off, bool at_pos, size_t len, bool *saved) noexcept
{
    *saved = false;
    struct stat st;
    pc_file_t *f = pc_checked(fd, &st);
    if (f == nullptr || !f->regular)
        return nullptr;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_APPEND))
        off = st.st_size;
    else if (at_pos)
        off = lseek(fd, 0, SEEK_CUR);
    *saved = pc_record(f, off, len, st.st_size);
    return f;
}

// Runs the real write call with its undo record saved first, under the lock.
template <typename Call>
ssize_t pc_write(int fd, off_t off, bool at_pos, size_t len, Call call) noexcept
{
    if (!pc_maybe_tracked(fd))
        return call();
    std::lock_guard<std::mutex> hold(pc_lock);
    bool saved;
    pc_file_t *f = pc_before_write(fd, off, at_pos, len, &saved);
    ssize_t r = call();
    if (r < 0 && saved)
        f->undo.pop_back();
    return r;
}

size_t pc_iov_len(const struct iovec *iov, int n) noexcept
{
    size_t len = 0;
    for (int i = 0; i < n && iov != nullptr; i++)
        len += iov[i].iov_len;
    return len;
}

int pc_ftruncate(int fd, off_t len, int (*real)(int, off_t)) noexcept
{
    if (!pc_maybe_tracked(fd))
        return real(fd, len);
    std::lock_guard<std::mutex> hold(pc_lock);
    struct stat st;
    pc_file_t *f = pc_checked(fd, &st);
    bool saved = f != nullptr && f->regular && len >= 0 && len < st.st_size &&
                 pc_record(f, len, (size_t)(st.st_size - len), st.st_size);
    int r = real(fd, len);
    if (r != 0 && saved)
        f->undo.pop_back();
    return r;
}

// --- syncs

// Runs the real sync call without the lock, so that writers go on while the disk works;
// what they write meanwhile stays in the log, as a sync need not have caught it. On
// success drops the records made before the call began and counts the sync.
template <typename Call>
int pc_sync(int fd, Call call) noexcept
{
    if (!pc_maybe_tracked(fd))
        return call();
    pc_file_t *f;
    uint64_t mark = 0, ticket = 0;
    off_t size = 0;
    {
        std::lock_guard<std::mutex> hold(pc_lock);
        struct stat st;
        f = pc_checked(fd, &st);
        if (f != nullptr) {
            mark = f->base + f->undo.size();
            size = st.st_size;
            ticket = ++pc_tickets;
        }
    }
    int r = call();
    if (r != 0 || f == nullptr)
        return r;
    int saved = errno;
    std::lock_guard<std::mutex> hold(pc_lock);
    // A sync that began before one already applied to the file has nothing left to add.
    if (f->regular && ticket > f->ticket) {
        f->undo.erase(f->undo.begin(), f->undo.begin() + (ptrdiff_t)(mark - f->base));
        f->base = mark;
        f->ticket = ticket;
        f->synced_size = size;
    }
    pc_count_sync();
    errno = saved;
    return r;
}

} // namespace

// --- the interposed functions

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = pc_mode(flags, ap);
    va_end(ap);
    return pc_open(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = pc_mode(flags, ap);
    va_end(ap);
    return pc_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = pc_mode(flags, ap);
    va_end(ap);
    return pc_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = pc_mode(flags, ap);
    va_end(ap);
    return pc_open(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) { return pc_open(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return pc_open(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char *path, int flags) { return pc_open(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char *path, int flags)
{
    return pc_open(dirfd, path, flags, 0);
}

int creat(const char *path, mode_t mode)
{
    return pc_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd)
{
    auto real = PC_REAL(close);
    if (!pc_maybe_tracked(fd))
        return real(fd);
    // Forgotten before the number is free again, so that no other open sees it tracked.
    std::lock_guard<std::mutex> hold(pc_lock);
    pc_fd_set(fd, nullptr);
    return real(fd);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    return pc_write(fd, 0, true, n, [&] { return PC_REAL(write)(fd, buf, n); });
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    return pc_write(fd, off, false, n, [&] { return PC_REAL(pwrite)(fd, buf, n, off); });
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
    return pc_write(fd, off, false, n, [&] { return PC_REAL(pwrite64)(fd, buf, n, off); });
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    return pc_write(fd, 0, true, pc_iov_len(iov, cnt),
                    [&] { return PC_REAL(writev)(fd, iov, cnt); });
}

ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off)
{
    return pc_write(fd, off, false, pc_iov_len(iov, cnt),
                    [&] { return PC_REAL(pwritev)(fd, iov, cnt, off); });
}

ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off64_t off)
{
    return pc_write(fd, off, false, pc_iov_len(iov, cnt),
                    [&] { return PC_REAL(pwritev64)(fd, iov, cnt, off); });
}

#ifdef RWF_APPEND
// Offset -1 writes at the descriptor's offset. RWF_APPEND writes at the end, where nothing
// is overwritten: an offset past any end saves nothing.
ssize_t pwritev2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
    bool append = flags & RWF_APPEND;
    return pc_write(fd, append ? LLONG_MAX : off, off == -1 && !append, pc_iov_len(iov, cnt),
                    [&] { return PC_REAL(pwritev2)(fd, iov, cnt, off, flags); });
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int cnt, off64_t off, int flags)
{
    bool append = flags & RWF_APPEND;
    return pc_write(fd, append ? LLONG_MAX : off, off == -1 && !append, pc_iov_len(iov, cnt),
                    [&] { return PC_REAL(pwritev64v2)(fd, iov, cnt, off, flags); });
}
#endif

int ftruncate(int fd, off_t len) noexcept { return pc_ftruncate(fd, len, PC_REAL(ftruncate)); }

int ftruncate64(int fd, off64_t len) noexcept
{
    return pc_ftruncate(fd, len, PC_REAL(ftruncate64));
}

int fsync(int fd)
{
    return pc_sync(fd, [&] { return PC_REAL(fsync)(fd); });
}

int fdatasync(int fd)
{
    return pc_sync(fd, [&] { return PC_REAL(fdatasync)(fd); });
}

int sync_file_range(int fd, off64_t off, off64_t n, unsigned int flags)
{
    return pc_sync(fd, [&] { return PC_REAL(sync_file_range)(fd, off, n, flags); });
}

int msync(void *addr, size_t len, int flags)
{
    int r = PC_REAL(msync)(addr, len, flags);
    if (r == 0 && (flags & MS_SYNC) && pc_start()) {
        std::lock_guard<std::mutex> hold(pc_lock);
        pc_count_sync();
    }
    return r;
}

} // extern "C"
