// Error-rate filter: a ring of the last maxcount event times (monotonic seconds) that
// tells whether maxcount events fell within interval seconds. Used for an instance's
// error limit and for the mails sent to one domain per minute.
#pragma once
#include <cstdint>
#include <ctime>

struct error_filter_t {
    int32_t interval;
    int32_t maxcount;
    int32_t next;    // slot the next event overwrites: always the oldest recorded time
    int64_t *errors; // maxcount times, 0 until recorded
};

// interval and maxcount below 1 become 1.
error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *filter);
void error_filter_mark(error_filter_t *filter, time_t now);
// 1 when the oldest of the last maxcount events is younger than interval; records nothing.
int error_filter_above_limit(const error_filter_t *filter, time_t now);
// Records now, then answers as error_filter_above_limit; 1 (limit reached) for NULL.
int error_filter(error_filter_t *filter, time_t now);
