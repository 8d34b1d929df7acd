// Descriptors for a daemon that accepts strangers: the limit is raised to the hard limit at
// start, and one descriptor is kept in reserve so that, when every other is taken, a
// listener can still accept a waiting client and close it at once instead of leaving it in
// the backlog (where the listener would report it again and again, and the client would
// wait for nothing). That is said once in the log, then at most once a minute.
#pragma once

// Raises the soft limit of open descriptors to the hard limit and opens the reserve; logs
// the limit once. 0, or -1 when the limit could not be read (the reserve is opened anyway).
int fd_limit_init(void);
// Closes the reserve (at exit; accepting with it is then a plain accept).
void fd_limit_cleanup(void);
// After accept() on listenfd failed with EMFILE or ENFILE: takes one waiting client with
// the reserve and closes it unanswered, then takes the reserve again. 1 when a client was
// refused so, 0 when there was none or no reserve.
int fd_accept_refuse(int listenfd);
