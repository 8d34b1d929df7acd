// Queue sizes over all connectors.
#pragma once
#include <ctime>

// The number of messages queued on all connectors that are not removed, counted at now.
int connectors_totalqueuesize(time_t now);
