// Shared libraries of plug-ins, URL handlers and drivers, opened through one usage list.
// The loader would count users too, but we count them ourselves so that a library is
// unmapped only when the last descriptor and the last call running in it let go, and so
// that the count can be read for statistics.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/plugin.h"
#include "runtime/log.h"

namespace {

struct dll_usage_t {
    int count;
    void *handle;
    // Run just before the library is unmapped: what its own code made and must free.
    std::vector<std::pair<void (*)(void *), void *>> at_unload;
};

// One lock for the list: it is changed by configuration loads and by connector threads
// (URL handlers, drivers) and by every library call that holds its library.
std::mutex used_dlls_lock;
std::vector<dll_usage_t> *used_dlls;
thread_local std::string dll_last_error;

dll_usage_t *dll_usage_find(void *handle)
{
    if (used_dlls == nullptr)
        return nullptr;
    for (dll_usage_t &u : *used_dlls)
        if (u.handle == handle)
            return &u;
    return nullptr;
}

} // namespace

void *dll_open2(const char *name, int global)
{
    if (name == nullptr)
        return nullptr;
    // Unresolved symbols show at opening, not at the first call from a worker thread.
    void *handle = dlopen(name, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (handle == nullptr) {
        const char *err = dlerror();
        dll_last_error = err != nullptr ? err : "";
        xlog(XLOG_ERROR, "%s: Can't open library: %s\n", __func__, dll_last_error.c_str());
        return nullptr;
    }
    dll_last_error.clear();
    std::lock_guard<std::mutex> guard(used_dlls_lock);
    dll_usage_t *u = dll_usage_find(handle);
    if (u != nullptr) {
        // The loader counted this opening as well; one dlclose per list entry is enough.
        dlclose(handle);
        u->count++;
        xlog(XLOG_DEBUG2, "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n",
             __func__, name, (void *)u, handle, u->count);
        return handle;
    }
    if (used_dlls == nullptr)
        used_dlls = new std::vector<dll_usage_t>();
    used_dlls->push_back({1, handle, {}});
    xlog(XLOG_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", __func__, name,
         (void *)&used_dlls->back(), handle);
    return handle;
}

void *dll_open(const char *name) { return dll_open2(name, 1); }

int dll_hold(void *handle)
{
    if (handle == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(used_dlls_lock);
    dll_usage_t *u = dll_usage_find(handle);
    if (u == nullptr)
        return 0;
    u->count++;
    return 1;
}

void dll_close(void *handle)
{
    if (handle == nullptr)
        return;
    void *unmap = nullptr;
    std::vector<std::pair<void (*)(void *), void *>> at_unload;
    {
        std::lock_guard<std::mutex> guard(used_dlls_lock);
        if (used_dlls == nullptr)
            return;
        for (size_t i = 0; i < used_dlls->size(); i++) {
            if ((*used_dlls)[i].handle != handle)
                continue;
            if (--(*used_dlls)[i].count <= 0) {
                at_unload.swap((*used_dlls)[i].at_unload);
                used_dlls->erase(used_dlls->begin() + (long)i);
                unmap = handle;
            }
            xlog(XLOG_DEBUG, "%s: %d entries remain after removing %p\n", __func__,
                 (int)used_dlls->size(), handle);
            break;
        }
        if (used_dlls->empty()) {
            delete used_dlls;
            used_dlls = nullptr;
        }
    }
    // Outside the lock: a library's destructors may open or close libraries themselves.
    for (auto &[func, arg] : at_unload)
        func(arg);
    if (unmap != nullptr)
        dlclose(unmap);
}

int dll_at_unload(void *handle, void (*func)(void *), void *arg)
{
    if (handle == nullptr || func == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(used_dlls_lock);
    dll_usage_t *u = dll_usage_find(handle);
    if (u == nullptr)
        return 0;
    u->at_unload.emplace_back(func, arg);
    return 1;
}

int dll_usage_count(void *handle)
{
    std::lock_guard<std::mutex> guard(used_dlls_lock);
    dll_usage_t *u = dll_usage_find(handle);
    return u != nullptr ? u->count : 0;
}

void *dll_sym(void *handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle, name);
}

const char *dll_error(void) { return dll_last_error.c_str(); }
