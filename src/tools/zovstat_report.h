// zovstat's one report: asks the server with one MGP operation and prints its table.
#pragma once
#include <cstdio>

#include "tools/zovstat_table.h"

struct ZOVSocket;

// Exit codes beyond the start's 1 to 5: a monitoring script must not read a refused or
// unanswered request as an empty table.
#define ZOVSTAT_EXIT_REFUSED 6  // the server answered with a RETCODE other than 0
#define ZOVSTAT_EXIT_NOANSWER 7 // no answer within 30 seconds, or the request not written

// Runs the report the options choose (--db, --plugin, --groups, --corvane, else the
// connectors) and returns the exit code: 0, or one of the two above.
int zovstat_report(zovstat_t *zs, ZOVSocket *fb, FILE *out);
