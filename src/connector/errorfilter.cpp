/*
 * Decides whether events come too fast without counting or looping: marking overwrites the oldest
 * time and moves next on, so the check compares just the slot at next with now.
 */
#include "connector/errorfilter.h"

#include "runtime/memory.h"

error_filter_t *error_filter_create(int interval, int maxcount)
{
    auto *filter = static_cast<error_filter_t *>(kax_calloc(1, sizeof(error_filter_t)));
    filter->interval = interval > 0 ? interval : 1;
    filter->maxcount = maxcount > 0 ? maxcount : 1;
    filter->errors = static_cast<int64_t *>(kax_calloc(filter->maxcount, sizeof(int64_t)));
    return filter;
}

void error_filter_free(error_filter_t *filter)
{
    if (filter == nullptr)
        return;
    kax_free(filter->errors);
    kax_free(filter);
}

void error_filter_mark(error_filter_t *filter, time_t now)
{
    if (filter == nullptr)
        return;
    filter->errors[filter->next] = now;
    filter->next = (filter->next + 1) % filter->maxcount;
}

int error_filter_above_limit(const error_filter_t *filter, time_t now)
{
    if (filter == nullptr)
        return 0;
    // With maxcount 3 and interval 60, marks at 100, 110 and 120 leave next on the slot holding
    // 100; 120 - 100 = 20 is below 60, so the answer is 1.
    return now - filter->errors[filter->next] < filter->interval ? 1 : 0;
}

int error_filter(error_filter_t *filter, time_t now)
{
    if (filter == nullptr)
        return 1;
    error_filter_mark(filter, now);
    return error_filter_above_limit(filter, now);
}
