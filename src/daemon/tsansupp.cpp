// Built into the daemon only under the thread sanitizer (tests run it that way).
// LevelDB comes from the distribution, not built with the sanitizer: its memtable hands new
// entries from the writer to readers through atomics that the sanitizer does not see, so
// that a read beside a write looks like a race in the library's own memory. Only races with
// the library on a stack are left out; its locks are still seen. The C library's mktime,
// called by threads that read dates at once, sets up the time zone under an internal lock
// that the sanitizer does not see either.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libleveldb.so\nrace:tzset_internal\nrace:xmktime\n";
}
