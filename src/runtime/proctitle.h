// The process title: the fork helper and its workers write a title over the memory of
// their argument strings so that process listings tell them apart from the daemon. The
// title area runs from the first argument string over every following argument and
// environment string that lies directly behind the one before; the environment strings
// of the area are copied elsewhere first, so the environment stays intact for programs
// the workers start.
#pragma once

// Records argv and the end of the title area; called first thing in main with main's
// argv and envp.
void init_set_proc_title(char **argv, char **envp);
// Sets the title from a printf format; a title longer than the area is cut. Afterwards
// the argument vector holds the title as its only argument.
void set_proc_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Nothing to undo; called at the end of the final cleanup.
void set_proc_cleanup(void);
