// Small helpers of the programs' command lines and terminals.
#pragma once

// Exits with status 1 after a message when option number curarg has no argument after it.
void checkarg(const char *option, int curarg, int maxarg);
// Prints that the option is invalid and how to get help.
void fail_invalidoption(const char *command, const char *ptr);
// Rows and columns of the terminal on standard output (either pointer may be NULL); the
// result of the query.
int stty_getwinsize(int *rows, int *cols);
