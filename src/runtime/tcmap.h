// The one place that includes Tokyo Cabinet's utility header: its TCMAP hash map is
// the in-memory map of the runtime (log destinations, repeated-message log, ...).
#pragma once
#include <tcutil.h>
