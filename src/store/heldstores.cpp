#include "store/heldstores.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "runtime/dirs.h"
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

// Names the store at path in the record (named) or takes it out, writing the record only
// where that changes it.
static void held_update(const std::string &path, bool named)
{
    std::string record = held_store_record();
    if (spool_readonly || record.empty())
        return;
    std::lock_guard<std::mutex> hold(held_lock);
    std::set<std::string> names = held_read(record);
    bool changed = named ? names.insert(held_name(path)).second : names.erase(held_name(path)) > 0;
    if (!changed)
        return;
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    int err = file_replace_synced(record, text);
    if (err != 0)
        xlog(XLOG_ERROR, "%s: cannot write `%s': %s\n", __func__, record.c_str(),
             strerror(err));
}

void held_store_add(const std::string &path)
{
    held_update(path, true);
}

void held_store_drop(const std::string &path)
{
    held_update(path, false);
}
