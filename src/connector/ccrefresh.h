// The refresh pause (every instance and reader thread stopped at its refresh point while
// the configuration is rebuilt), the gentle close of all instances, the ordered shutdown
// and the administrative close, bounce and open of one connector.
#pragma once
#include "connector/connector.h"

// The refresh point: 1 when the thread (isreader 0) or reader (1) was paused here.
int connector_checkrefresh(connectorchild_t *cc, int isreader);
