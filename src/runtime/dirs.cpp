/*
 * Settles where the process keeps its configuration and spool, and changes files there without
 * leaving them half done. spooldir_init takes the base from zovdir_init, joins the setting to it
 * through dir_resolve, and has dir_prepare create and probe the result. spool_readonly must
 * therefore be set before spooldir_init runs. The file helpers work on their own and use none of
 * the globals.
 */
#include "runtime/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/xstring.h"

char *zovdir;
char *spooldir;
int spool_readonly;

int dir_prepare(const char *path)
{
    struct stat st;
    // mkdir makes just the last component, so a missing parent ends as DIR_CANT_CREATE.
    if (stat(path, &st) != 0 && mkdir(path, 0700) != 0)
        return DIR_CANT_CREATE;
    // "/testXXXXXX" is 11 characters, so the probe path stays within 4095 (4084 + 11).
    std::string probe = std::string(path).substr(0, 4095 - 11) + "/testXXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0)
        return DIR_NOT_WRITABLE;
    close(fd);
    unlink(probe.c_str());
    return 0;
}

char *zovdir_init(void)
{
    const char *dir = getenv("ZOVDIR");
    return xstrdup(dir ? dir : "/etc/zov");
}

std::string dir_resolve(const char *base, const char *setting, const char *fallback)
{
    if (setting != nullptr && setting[0] == '/')
        return setting;
    // With base "/etc/zov" and fallback "spool", the setting "mail" gives "/etc/zov/mail" and an
    // empty one "/etc/zov/spool".
    std::string dir = base != nullptr ? base : "";
    dir += '/';
    dir += setting != nullptr && *setting != '\0' ? setting : fallback;
    return dir;
}

char *spooldir_init(const char *spooldir_setting)
{
    static const char fn[] = "spooldir_init";
    char *base = zovdir_init();
    if (spooldir_setting && *spooldir_setting)
        xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", fn, spooldir_setting);
    std::string path = dir_resolve(base, spooldir_setting, "spool");
    kax_free(base);
    xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", fn, path.c_str());

    // A read-only run neither makes the directory nor writes its probe into it; a missing
    // one holds nothing to read.
    int rc = spool_readonly ? 0 : dir_prepare(path.c_str());
    if (rc == DIR_CANT_CREATE) {
        xlog(XLOG_ERROR, "%s: Can't create the spool directory `%s'\n", fn, path.c_str());
        return nullptr;
    }
    if (rc == DIR_NOT_WRITABLE) {
        xlog(XLOG_ERROR, "%s: Can't create files in the directory `%s'\n", fn, path.c_str());
        return nullptr;
    }
    return xstrdup(path.c_str());
}

int file_replace_synced(const std::string &path, const std::string &text)
{
    // A sibling name keeps both files on one file system, which rename needs.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    // Synced before the rename, or a crash could leave the final name on incomplete data. EIO
    // keeps a short write with errno 0 from passing as success.
    if (nwrite(fd, text.data(), (int)text.size()) != (int)text.size() || fsync(fd) != 0)
        err = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    size_t slash = path.rfind('/');
    // "x" gives ".", "/x" gives "/", "/etc/zov/x" gives "/etc/zov".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened, so a failure here is not reported.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int kax_unlink(const char *name)
{
    if (name == nullptr)
        return -1;
    int rc = unlink(name);
    // rmdir removes an empty directory only; errno is then its own.
    if (rc != 0 && errno == EISDIR)
        rc = rmdir(name);
    if (rc != 0 && errno != ENOENT)
        xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", "kax_unlink", errno,
             name);
    return rc;
}
