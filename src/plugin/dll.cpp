// Shared libraries of drivers and plug-ins, through the system loader. The loader counts
// the users of a library itself, so every dll_open is matched by one dll_close.
#include <dlfcn.h>

#include "plugin/plugin.h"

void *dll_open(const char *path)
{
    if (path == nullptr)
        return nullptr;
    // Unresolved symbols show at opening, not at the first call from an instance thread.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *dll_sym(void *handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle, name);
}

const char *dll_error(void)
{
    const char *err = dlerror();
    return err != nullptr ? err : "";
}

void dll_close(void *handle)
{
    if (handle != nullptr)
        dlclose(handle);
}
