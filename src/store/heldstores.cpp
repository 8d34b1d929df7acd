#include "store/heldstores.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dirs.h"
#include "runtime/io.h"
#include "runtime/log.h"

static const char HELD_STORES_NAME[] = "held-stores";

// Stores are opened and removed from several threads (the report store goes and comes
// with its last record); the record is read and written whole under this lock.
static std::mutex held_lock;

std::string held_store_record(void)
{
    if (spooldir == nullptr || *spooldir == '\0')
        return "";
    return std::string(spooldir) + "/" + HELD_STORES_NAME;
}

// The store's name in the record: its path below the spool directory.
static std::string held_name(const std::string &path)
{
    std::string prefix = std::string(spooldir != nullptr ? spooldir : "") + "/";
    if (prefix.size() > 1 && path.compare(0, prefix.size(), prefix) == 0)
        return path.substr(prefix.size());
    return path;
}

static std::set<std::string> held_read(const std::string &record)
{
    std::set<std::string> names;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            names.insert(line);
    return names;
}

static void held_write(const std::string &record, const std::set<std::string> &names)
{
    static const char fn[] = "held_store_write";
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    std::string tmp = record + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && nwrite(fd, text.data(), (int)text.size()) == (int)text.size() &&
              fsync(fd) == 0;
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), record.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        xlog(XLOG_ERROR, "%s: cannot write `%s': %s\n", fn, record.c_str(), strerror(err));
        unlink(tmp.c_str());
        return;
    }
    int dfd = open(spooldir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

int held_store_check(const std::string &path)
{
    std::string record = held_store_record();
    if (spool_readonly || record.empty())
        return 0;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return 0;
    std::lock_guard<std::mutex> hold(held_lock);
    if (held_read(record).count(held_name(path)) == 0)
        return 0;
    xlog(XLOG_ERROR, "held_store_check: the store `%s' is gone, yet `%s' says this spool holds "
         "it; restore it from a backup, or take its line out of `%s' to start it empty\n",
         path.c_str(), record.c_str(), record.c_str());
    return -1;
}

void held_store_add(const std::string &path)
{
    std::string record = held_store_record();
    if (spool_readonly || record.empty())
        return;
    std::lock_guard<std::mutex> hold(held_lock);
    std::set<std::string> names = held_read(record);
    if (names.insert(held_name(path)).second)
        held_write(record, names);
}

void held_store_drop(const std::string &path)
{
    std::string record = held_store_record();
    if (spool_readonly || record.empty())
        return;
    std::lock_guard<std::mutex> hold(held_lock);
    std::set<std::string> names = held_read(record);
    if (names.erase(held_name(path)) > 0)
        held_write(record, names);
}
