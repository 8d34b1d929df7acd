// lockcount: a library preloaded into zovd by bench_smpp_relay --locks 1 that counts the
// lock acquisitions of the process by call site, so that a run can say how many locks a
// relayed message takes and where. It interposes pthread_mutex_lock, pthread_mutex_trylock
// (successes), pthread_rwlock_rdlock and pthread_rwlock_wrlock; the re-acquisition inside
// a condition wait is not counted. Counting costs a stack walk per acquisition: read the
// counts of such a run, not its speed.
//
// The counts live in a file (LOCKCOUNT_FILE) mapped shared, so that the bench reads them
// while the process runs: a header with the totals by kind and the objects seen, then a
// table of sites, each the return addresses of the frames above the lock call as
// (object, offset) pairs and its count. A site once made keeps its slot, so that two reads
// compare slot by slot.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int __pthread_mutex_lock(pthread_mutex_t *m);
int __pthread_mutex_trylock(pthread_mutex_t *m);
int __pthread_rwlock_rdlock(pthread_rwlock_t *l);
int __pthread_rwlock_wrlock(pthread_rwlock_t *l);
}

namespace {

enum { KIND_MUTEX, KIND_TRYLOCK, KIND_RDLOCK, KIND_WRLOCK, NKINDS };
constexpr int DEPTH = 4;       // frames kept per site, from the caller of the lock call
constexpr int NSITES = 16384;  // power of two
constexpr int NOBJS = 64;

struct frame_t {
    uint32_t obj; // index into header_t.objs
    uint32_t pad;
    uint64_t offset; // return address minus the object's load address
};

struct site_t {
    std::atomic<uint32_t> state; // 0 free, 1 being filled, 2 ready
    uint32_t kind;
    uint64_t pc[DEPTH]; // the raw return addresses: the lookup key
    frame_t frames[DEPTH];
    std::atomic<uint64_t> count;
};

struct object_t {
    uint64_t base;
    char path[248];
};

// Layout read by bench_smpp_relay: keep the two in step.
struct header_t {
    char magic[8]; // "LOCKCNT1"
    uint32_t nsites;
    uint32_t depth;
    std::atomic<uint64_t> totals[NKINDS];
    std::atomic<uint64_t> unplaced; // acquisitions of a full table
    std::atomic<uint32_t> nobjs;
    uint32_t pad;
    object_t objs[NOBJS];
};

// The offsets bench_smpp_relay reads.
static_assert(sizeof(site_t) == 112 && offsetof(site_t, frames) == 40 && offsetof(site_t, count) == 104);
static_assert(offsetof(header_t, totals) == 16 && offsetof(header_t, nobjs) == 56 &&
              offsetof(header_t, objs) == 64 && sizeof(header_t) == 64 + 256 * NOBJS);

header_t *header = nullptr;
site_t *sites = nullptr;
std::atomic<int> objs_lock{0};

// Set while this thread is inside the counter: the stack walk and dladdr may lock too.
__thread int busy __attribute__((tls_model("initial-exec")));

uint32_t object_of(uintptr_t pc, uint64_t *offset)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(pc), &info) == 0 || info.dli_fbase == nullptr) {
        *offset = pc;
        return NOBJS; // unknown
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    *offset = pc - base;
    while (objs_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
    uint32_t n = header->nobjs.load(std::memory_order_relaxed);
    uint32_t i = 0;
    for (; i < n; i++)
        if (header->objs[i].base == base)
            break;
    if (i == n && n < NOBJS) {
        header->objs[n].base = base;
        const char *path = info.dli_fname;
        // The main program's name from the loader may be bare: the bench needs its file.
        char exe[248];
        if (n == 0 || path == nullptr || *path == '\0' || strchr(path, '/') == nullptr) {
            ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (len > 0 && (path == nullptr || *path == '\0' || strchr(path, '/') == nullptr)) {
                exe[len] = '\0';
                path = exe;
            }
        }
        snprintf(header->objs[n].path, sizeof header->objs[n].path, "%s", path != nullptr ? path : "");
        header->nobjs.store(n + 1, std::memory_order_release);
    } else if (i == n) {
        i = NOBJS;
    }
    objs_lock.store(0, std::memory_order_release);
    return i;
}

// Not inlined, so that the stack always has it and the interposer under its caller.
__attribute__((noinline)) void count(int kind)
{
    if (header == nullptr || busy)
        return;
    busy = 1;
    header->totals[kind].fetch_add(1, std::memory_order_relaxed);
    void *stack[DEPTH + 2];
    int n = backtrace(stack, DEPTH + 2); // frames 0 and 1: this function and the interposer
    uint64_t pc[DEPTH] = {};
    for (int i = 2; i < n; i++)
        pc[i - 2] = reinterpret_cast<uintptr_t>(stack[i]);
    uint64_t h = kind;
    for (uint64_t p : pc)
        h = (h ^ p) * 0x100000001b3ull;
    for (int probe = 0; probe < NSITES; probe++) {
        site_t *s = &sites[(h + probe) & (NSITES - 1)];
        uint32_t state = s->state.load(std::memory_order_acquire);
        if (state == 0) {
            uint32_t expected = 0;
            if (s->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                s->kind = kind;
                memcpy(s->pc, pc, sizeof pc);
                for (int i = 0; i < DEPTH; i++) {
                    s->frames[i].obj = NOBJS;
                    s->frames[i].offset = 0;
                    if (pc[i] != 0)
                        s->frames[i].obj = object_of(pc[i], &s->frames[i].offset);
                }
                s->count.store(1, std::memory_order_relaxed);
                s->state.store(2, std::memory_order_release);
                busy = 0;
                return;
            }
            state = expected;
        }
        while (state == 1)
            state = s->state.load(std::memory_order_acquire);
        if (s->kind == (uint32_t)kind && memcmp(s->pc, pc, sizeof pc) == 0) {
            s->count.fetch_add(1, std::memory_order_relaxed);
            busy = 0;
            return;
        }
    }
    header->unplaced.fetch_add(1, std::memory_order_relaxed);
    busy = 0;
}

__attribute__((constructor)) void lockcount_init()
{
    const char *path = getenv("LOCKCOUNT_FILE");
    if (path == nullptr || *path == '\0')
        return;
    size_t size = sizeof(header_t) + sizeof(site_t) * NSITES;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0)
        abort();
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        abort();
    // The first walk loads the unwinder; it must not happen inside a lock call.
    void *warm[2];
    backtrace(warm, 2);
    auto *h = static_cast<header_t *>(map);
    memcpy(h->magic, "LOCKCNT1", 8);
    h->nsites = NSITES;
    h->depth = DEPTH;
    sites = reinterpret_cast<site_t *>(h + 1);
    header = h;
}

} // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t *m)
{
    count(KIND_MUTEX);
    return __pthread_mutex_lock(m);
}

int pthread_mutex_trylock(pthread_mutex_t *m)
{
    int rc = __pthread_mutex_trylock(m);
    if (rc == 0)
        count(KIND_TRYLOCK);
    return rc;
}

int pthread_rwlock_rdlock(pthread_rwlock_t *l)
{
    count(KIND_RDLOCK);
    return __pthread_rwlock_rdlock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t *l)
{
    count(KIND_WRLOCK);
    return __pthread_rwlock_wrlock(l);
}

} // extern "C"
