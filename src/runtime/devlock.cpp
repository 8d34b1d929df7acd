#include "runtime/devlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/lineconf.h"

static const char lock_dir[] = "/var/lock";

// The lock file of an existing device. A device below a sub-directory of /dev would
// otherwise give a name with "/" in it, which cannot be created in the lock directory.
static bool lock_name(const char *the_tty, std::string &name)
{
    if (the_tty == nullptr)
        return false;
    struct stat st;
    if (stat(the_tty, &st) != 0)
        return false;
    const char *dev = the_tty;
    if (strncmp(dev, "/dev/", 5) == 0)
        dev += 5;
    while (*dev == '/')
        dev++;
    if (*dev == '\0')
        return false;
    std::string base(dev);
    std::replace(base.begin(), base.end(), '/', '_');
    name = std::string(lock_dir) + "/LCK.." + base;
    return true;
}

int is_locked(const char *the_tty)
{
    std::string name;
    if (!lock_name(the_tty, name))
        return -1;
    FILE *fp = fopen(name.c_str(), "r");
    if (fp == nullptr)
        return 0;
    // -1: no number, or nothing after it (a lock still being written).
    int pid = -1;
    int c = fskip_space(fp);
    if (c >= '0' && c <= '9' && fget_int(fp, &pid) == EOF)
        pid = -1;
    fclose(fp);
    if (pid < 0)
        return 1;
    if (pid > 0) {
        if (kill(pid, 0) == 0)
            return 1;
        if (errno == EPERM)
            return EPERM;
    }
    unlink(name.c_str());
    return 0;
}

int create_lock(const char *the_tty)
{
    if (is_locked(the_tty) != 0)
        return -1;
    std::string name;
    if (!lock_name(the_tty, name))
        return -1;
    // O_EXCL: of two processes that found the device free, only one gets the file.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    fchmod(fd, 0644);
    char text[16];
    int len = snprintf(text, sizeof(text), "%010d\n", (int)getpid());
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, (size_t)(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (int)n;
    }
    close(fd);
    if (len != 11 || done != len) {
        // A half-written lock would read as held by an unknown process for ever.
        unlink(name.c_str());
        return -1;
    }
    return 0;
}

void remove_lock(const char *the_tty)
{
    std::string name;
    if (lock_name(the_tty, name))
        unlink(name.c_str());
}
