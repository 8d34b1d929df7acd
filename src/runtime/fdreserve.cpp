#include "runtime/fdreserve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "runtime/log.h"

// The reserve descriptor, -1 when none. Guarded by reserve_lock: two listeners out of
// descriptors at once take turns with it.
static std::mutex reserve_lock;
static int reserve_fd = -1;
static std::atomic<time_t> refused_logged_at{0};
static std::atomic<long> refused_since_log{0};

static int open_reserve(void)
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int fd_limit_init(void)
{
    int rc = 0;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        xlog(XLOG_WARNING, "%s: the descriptor limit cannot be read, errno=%d\n", __func__,
             errno);
        rc = -1;
    } else if (rl.rlim_cur < rl.rlim_max) {
        rlim_t was = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) == 0)
            xlog(XLOG_INFO, "%s: descriptor limit raised from %llu to %llu\n", __func__,
                 (unsigned long long)was, (unsigned long long)rl.rlim_max);
        else
            xlog(XLOG_WARNING, "%s: descriptor limit stays %llu, errno=%d\n", __func__,
                 (unsigned long long)was, errno);
    } else {
        xlog(XLOG_INFO, "%s: descriptor limit %llu\n", __func__,
             (unsigned long long)rl.rlim_cur);
    }
    std::lock_guard<std::mutex> guard(reserve_lock);
    if (reserve_fd < 0)
        reserve_fd = open_reserve();
    return rc;
}

void fd_limit_cleanup(void)
{
    std::lock_guard<std::mutex> guard(reserve_lock);
    if (reserve_fd >= 0)
        close(reserve_fd);
    reserve_fd = -1;
}

int fd_accept_refuse(int listenfd)
{
    int refused = 0;
    {
        std::lock_guard<std::mutex> guard(reserve_lock);
        // Nobody waiting (another instance took the client): a blocking listener must not
        // be waited on here.
        struct pollfd p = {listenfd, POLLIN, 0};
        if (reserve_fd < 0 || poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
            return 0;
        close(reserve_fd);
        int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            refused = 1;
        }
        // Another thread may take the freed number meanwhile; the reserve comes back as
        // soon as a descriptor is free.
        reserve_fd = open_reserve();
    }
    if (refused) {
        refused_since_log++;
        time_t now = time(nullptr);
        time_t last = refused_logged_at.load();
        if (now - last >= 60 && refused_logged_at.compare_exchange_strong(last, now))
            xlog(XLOG_ERROR,
                 "%s: out of descriptors: %ld connection(s) closed at accept since the last "
                 "report\n",
                 __func__, refused_since_log.exchange(0));
    }
    return refused;
}
