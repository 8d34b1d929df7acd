// The one gate for the message keys a client sets, driven by the keyword table's marks.
#include "message/mgpgate.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "message/mgp.h"
#include "message/mgpkeys.h"

// The types a client may ask for. A query, cancel or replace at an SMSC names an SMSC id,
// which is another customer's as easily as one's own (they are sequential): only the
// operator sends those. Answers, logins, raw PDUs and tunnelled reports are the gateway's
// own, never a client's: taken from one, they went out as ordinary texts that nobody paid for.
static int msgtype_right(long type)
{
    switch (type) {
    case MGP_MSGTYPE_NOT_SET:
    case MGP_MSGTYPE_NORMAL:
    case MGP_MSGTYPE_NUMERIC:
    case MGP_MSGTYPE_BINARY:
    case MGP_MSGTYPE_NOKIASMART:
    case MGP_MSGTYPE_EMAIL:
    case MGP_MSGTYPE_MMS:
    case MGP_MSGTYPE_WAPPUSH:
        return 0;
    case MGP_MSGTYPE_DLR:
        return MGP_RIGHT_REPORTS;
    case MGP_MSGTYPE_QUERY:
    case MGP_MSGTYPE_DELETE:
    case MGP_MSGTYPE_MODIFY:
    case MGP_MSGTYPE_HLR_LOOKUP:
        return MGP_RIGHT_ADMIN;
    default:
        return -1;
    }
}

// The operation at the SMSC: 1 to 5 are the ways of sending a message; 6, 7 and 8 cancel,
// replace and query by SMSC id (the operator's, as above); answers are the gateway's.
static int smscop_right(long op)
{
    if (op >= 1 && op <= 5)
        return 0;
    if (op >= 6 && op <= 8)
        return MGP_RIGHT_ADMIN;
    return -1;
}

int mgp_gate_value_right(int key, long value)
{
    switch (key) {
    case MGP_KEY_MSGTYPE: return msgtype_right(value);
    case MGP_KEY_SMSCOP: return smscop_right(value);
    default: return 0;
    }
}

// The value as a whole decimal number: false for anything else, which no value rule takes.
static bool whole_number(const char *value, int len, long *number)
{
    if (value == nullptr || len <= 0 || len > 18)
        return false;
    std::string text(value, (size_t)len);
    char *end = nullptr;
    errno = 0;
    long n = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str())
        return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end != '\0')
        return false;
    *number = n;
    return true;
}

struct needed_right_t {
    int mark;
    unsigned right;
};

static const needed_right_t needed_rights[] = {
    {MGP_KWFLAG_NEEDS_ROUTE, MGP_RIGHT_ROUTE},
    {MGP_KWFLAG_NEEDS_OWNER, MGP_RIGHT_OWNER},
    {MGP_KWFLAG_NEEDS_IMPERSONATE, MGP_RIGHT_IMPERSONATE},
    {MGP_KWFLAG_NEEDS_QPRIORITY, MGP_RIGHT_QPRIORITY},
    {MGP_KWFLAG_NEEDS_REPORTS, MGP_RIGHT_REPORTS},
    {MGP_KWFLAG_NEEDS_ADMIN, MGP_RIGHT_ADMIN},
    {MGP_KWFLAG_NEEDS_CUSTOM, MGP_RIGHT_CUSTOM},
};

mgp_gate_t mgp_gate_key(int key, const char *value, int len, unsigned rights)
{
    if (key <= 0)
        return MGP_GATE_DROP;
    const mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
    if (kwh == nullptr)
        return (rights & MGP_RIGHT_CUSTOM) ? MGP_GATE_TAKE : MGP_GATE_DROP;
    const int marks = kwh->system;
    const mgp_gate_t no = (marks & MGP_KWFLAG_REFUSE) ? MGP_GATE_REFUSE : MGP_GATE_DROP;
    if (marks & MGP_KWFLAG_GATEWAY)
        return no;
    if ((marks & MGP_KWFLAG_SYSTEM) && !(marks & MGP_KWFLAG_CLIENT))
        return no;
    for (const needed_right_t &n : needed_rights)
        if ((marks & n.mark) && !(rights & n.right))
            return no;
    if (marks & MGP_KWFLAG_VALUES) {
        long number = 0;
        if (!whole_number(value, len, &number))
            return no;
        int right = mgp_gate_value_right(key, number);
        if (right < 0 || (right != 0 && !(rights & (unsigned)right)))
            return no;
    }
    return MGP_GATE_TAKE;
}

const char *mgp_gate_name(mgp_gate_t verdict)
{
    switch (verdict) {
    case MGP_GATE_TAKE: return "taken";
    case MGP_GATE_DROP: return "dropped";
    default: return "refused";
    }
}
