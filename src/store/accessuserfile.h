// Users files read ahead of use: a configuration whose users file does not read whole is
// refused before any of it is applied.
#pragma once

// Reads the users file (relative to the configuration directory) into a set of its own and
// throws it away: 0 when the whole file reads, -1 when it cannot be opened or a line fails
// (the path, the row and the reason logged at ERROR). NULL reads nothing: 0. Routing files
// that users name are registered as accessuser_load registers them.
int accessuser_check_file(const char *filename);
