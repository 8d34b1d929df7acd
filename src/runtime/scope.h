// Scope-exit helper: runs a release function (usually a `_ptr` function) when the
// enclosing block ends, on every path out of it.
#pragma once
#include <utility>

template <typename F>
class zov_scope_exit_t {
public:
    explicit zov_scope_exit_t(F f) : f_(std::move(f)) {}
    ~zov_scope_exit_t() { f_(); }
    zov_scope_exit_t(const zov_scope_exit_t &) = delete;
    zov_scope_exit_t &operator=(const zov_scope_exit_t &) = delete;

private:
    F f_;
};

#define ZOV_CONCAT_INNER(a, b) a##b
#define ZOV_CONCAT(a, b) ZOV_CONCAT_INNER(a, b)
// ZOV_CLEANUP(mutex_unlock_ptr, &locked): calls mutex_unlock_ptr(&locked) at block end.
#define ZOV_CLEANUP(fn, arg) \
    zov_scope_exit_t ZOV_CONCAT(zov_cleanup_, __LINE__)([&]() { fn(arg); })
