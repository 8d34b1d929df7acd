#include "daemon/mainloop.h"

int profiling_enabled = 0;
double profiling_threshold = -1.0;
