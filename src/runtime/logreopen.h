// Reopening the log files, for an outside rotation (logrotate's postrotate sends SIGHUP):
// the daemon calls it from its main loop on SIGHUP and at every reload.
#pragma once

// Closes every open log file and recreates a log directory that was removed; each file is
// opened again by name at its next line, so lines go to a new file where the old one was
// moved away. Takes the log lock and each destination's lock: call it with neither held.
void logserver_reopen(void);
