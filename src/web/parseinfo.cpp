// The parse state of MM7, PAP, SI and SL documents.
#include <cstring>

#include "runtime/memory.h"
#include "web/mmstype.h"

// Groups: 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 7 fraction, 8 "Z",
// 9 zone sign, 10 zone hours, 11 zone minutes.
static const char date_pattern[] =
    "(20[0-9]+)-?([0-1][0-9])-?([0-3][0-9])T([0-2][0-9]):?([0-5][0-9]):?([0-5][0-9])"
    "(?:.([0-9]+))?(?:(Z)|(?:([+-])([0-9]{2})(?::?([0-9]{2}))))";

int parseinfo_init(parseinfo_t *state, QE *qe)
{
    if (state == nullptr)
        return -1;
    memset(state, 0, sizeof(*state));
    state->messagetype = -1;
    state->qe = qe;
    return matcher_init_regexp(&state->date_matcher, date_pattern);
}

void parseinfo_cleanup(parseinfo_t *state)
{
    if (state == nullptr)
        return;
    kax_free(state->contentid);
    kax_free(state->contentname);
    kax_free(state->statustext);
    kax_free(state->transactionid);
    kax_free(state->dlrurl);
    kax_free(state->pushid);
    state->contentid = state->contentname = state->statustext = nullptr;
    state->transactionid = state->dlrurl = state->pushid = nullptr;
    matcher_destroy(&state->date_matcher);
}
