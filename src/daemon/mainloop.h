// Settings that the main loop derives from the configuration at every reading.
#pragma once

// Operations that take at least profiling_threshold seconds go to the profiling log
// while profiling_enabled is set.
extern int profiling_enabled;
extern double profiling_threshold;
