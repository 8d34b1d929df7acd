/*
 * Reports option mistakes on standard output and reads the terminal's size.
 */
#include "runtime/cmdline.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void checkarg(const char *option, int curarg, int maxarg)
{
    // The argument is expected at curarg + 1; with maxarg 4, curarg 3 exits.
    if (curarg + 1 < maxarg)
        return;
    printf("Option %s requires an argument.\n", option ? option : "");
    fflush(stdout);
    exit(1);
}

// Returns to the caller, unlike checkarg, which exits.
void fail_invalidoption(const char *command, const char *ptr)
{
    printf("Invalid option %s\n", ptr ? ptr : "");
    printf("Run \"%s --help\" for more information on options.\n", command ? command : "");
    fflush(stdout);
}

int stty_getwinsize(int *rows, int *cols)
{
    struct winsize ws;
    // Zeroed so that a failed ioctl, as on a pipe, yields 0 rows and columns.
    memset(&ws, 0, sizeof ws);
    int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (rows)
        *rows = ws.ws_row;
    if (cols)
        *cols = ws.ws_col;
    return rc;
}
