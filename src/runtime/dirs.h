// The configuration and spool directories of the process, and removing files from them.
#pragma once
#include <string>

// The configuration directory (ZOVDIR) and the spool directory (SPOOLDIR), heap strings
// set once at start by the daemon and the programs; NULL until then.
extern char *zovdir;
extern char *spooldir;
// Set before any store opens when the run only reads the spool (the XML export): the
// stores then open their files for reading, create, convert, recreate and delete nothing,
// and a store that does not exist is simply empty. 0 for every other run.
extern int spool_readonly;

// Makes the directory (mode 0700) when it is missing and checks that files can be made in
// it. Logs nothing (the log directory is prepared with it): 0, DIR_CANT_CREATE or
// DIR_NOT_WRITABLE.
#define DIR_CANT_CREATE (-1)
#define DIR_NOT_WRITABLE (-2)
int dir_prepare(const char *path);

// A heap copy of ZOVDIR, or "/etc/zov" when it is unset.
char *zovdir_init(void);
// The directory that a setting names: an absolute setting as it is, a relative one below
// base, base/fallback when the setting is NULL or empty.
std::string dir_resolve(const char *base, const char *setting, const char *fallback);
// The configured SPOOLDIR value (NULL or empty when not set); a relative value lies below
// the configuration directory. Creates the directory when missing, checks that files can
// be made in it (neither in a read-only run), and returns a heap path (the caller's to
// free) or NULL.
char *spooldir_init(const char *spooldir_setting);
// Replaces the file at path with text as one step: written to "<path>.new", synced,
// renamed over path, and the directory synced, so that a crash leaves the old file or the
// new one whole. 0, or the errno of the step that failed (the new file is then removed).
int file_replace_synced(const std::string &path, const std::string &text);
// unlink, or rmdir for a directory; failures other than a missing file are logged.
int kax_unlink(const char *name);
