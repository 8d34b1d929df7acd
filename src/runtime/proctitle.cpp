#include "runtime/proctitle.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/memory.h"

static char **g_argv;
// The terminating NUL of the last string in the title area.
static char *g_area_end;
// Copies of the environment strings that lay in the title area. Never freed: the
// environment may point into them for the rest of the process's life, also while static
// objects are destroyed at exit.
static std::vector<char *> *g_env_copies = new std::vector<char *>;

// Points every entry of env that lies in [start, end] at a copy of its string.
static void relocate_env(char **env, char *start, char *end)
{
    if (env == nullptr)
        return;
    for (char **e = env; *e != nullptr; e++) {
        if (*e < start || *e > end)
            continue;
        char *copy = xstrdup(*e);
        g_env_copies->push_back(copy);
        *e = copy;
    }
}

void init_set_proc_title(char **argv, char **envp)
{
    g_argv = nullptr;
    g_area_end = nullptr;
    if (argv == nullptr || argv[0] == nullptr)
        return;
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; argv[i] != nullptr && argv[i] == end + 1; i++)
        end = argv[i] + strlen(argv[i]);
    bool env_in_area = false;
    for (int j = 0; envp != nullptr && envp[j] != nullptr && envp[j] == end + 1; j++) {
        end = envp[j] + strlen(envp[j]);
        env_in_area = true;
    }
    if (env_in_area) {
        relocate_env(envp, argv[0], end);
        // setenv before this may have given environ an array of its own.
        if (environ != envp)
            relocate_env(environ, argv[0], end);
    }
    g_argv = argv;
    g_area_end = end;
}

void set_proc_title(const char *fmt, ...)
{
    static char title[8192];
    if (g_argv == nullptr || fmt == nullptr)
        return;
    char *start = g_argv[0];
    long room = g_area_end - start - 2;
    if (room < 1)
        return;
    memset(title, 0, sizeof(title));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(title, sizeof(title), fmt, ap);
    va_end(ap);
    snprintf(start, (size_t)room, "%s", title);
    // Clear from the end of what was written, not of the full title, so that no piece
    // of the old arguments stays behind a cut title.
    for (char *p = start + strlen(start); p < g_area_end; p++)
        *p = '\0';
    g_argv[1] = nullptr;
}

void set_proc_cleanup(void)
{
}
