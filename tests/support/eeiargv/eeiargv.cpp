// Stands in for an external plug-in server only to show what it was started with: writes
// its argument vector and environment, one entry a line, to $ZOVDIR/eeiargv.txt and exits.
// (A script cannot do this: the kernel replaces argv[0] when it runs an interpreter.)
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv, char **envp)
{
    const char *dir = getenv("ZOVDIR");
    if (dir == nullptr)
        return 2;
    std::string path = std::string(dir) + "/eeiargv.txt";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return 2;
    for (int i = 0; i < argc; i++)
        fprintf(f, "argv %s\n", argv[i]);
    for (char **e = envp; *e != nullptr; e++)
        fprintf(f, "env %s\n", *e);
    fclose(f);
    return 0;
}
