// UUCP-style lock files that keep two programs from opening the same serial device:
// "/var/lock/LCK..NAME" holds the locking process's id as ten zero-padded digits and
// an LF. NAME is the device path without "/dev/", with any further "/" turned into "_"
// (so /dev/pts/3 locks as LCK..pts_3).
#pragma once

// 0 when the lock was taken; -1 when a live process holds it, the device does not
// exist, or the lock file could not be created and written whole.
int create_lock(const char *the_tty);
// 1 (or EPERM) when the lock names a running process or cannot be read, 0 when free (a
// stale lock is removed), -1 when the device does not exist.
int is_locked(const char *the_tty);
void remove_lock(const char *the_tty);
