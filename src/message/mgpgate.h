// The one gate for the message keys a client sets. Every entrance (HTTP parameters and
// bodies, MGP options, mail headers, MM7, SMPP/UCP/CIMD2/OIS fields mapped to keys, plug-in
// answers) asks mgp_gate_key about each key a client gave before anything reads it. The
// answer follows the keyword table's marks alone; an entrance keeps no list of its own.
#ifndef ZOV_MESSAGE_MGPGATE_H
#define ZOV_MESSAGE_MGPGATE_H

// Gate marks of the keyword table (mgp_kwh_t.system, beside MGP_KWFLAG_SYSTEM 0x01 and
// MGP_KWFLAG_DBCOLUMN 0x08).
#define MGP_KWFLAG_GATEWAY 0x02          // only the gateway sets it, never a client
#define MGP_KWFLAG_CLIENT 0x04           // a system keyword a client may still set (with its right)
#define MGP_KWFLAG_NEEDS_ROUTE 0x10      // needs MGP_RIGHT_ROUTE
#define MGP_KWFLAG_NEEDS_OWNER 0x20      // needs MGP_RIGHT_OWNER
#define MGP_KWFLAG_NEEDS_IMPERSONATE 0x40 // needs MGP_RIGHT_IMPERSONATE
#define MGP_KWFLAG_NEEDS_QPRIORITY 0x80  // needs MGP_RIGHT_QPRIORITY
#define MGP_KWFLAG_NEEDS_REPORTS 0x100   // needs MGP_RIGHT_REPORTS
#define MGP_KWFLAG_NEEDS_ADMIN 0x200     // needs MGP_RIGHT_ADMIN
#define MGP_KWFLAG_NEEDS_CUSTOM 0x400    // needs MGP_RIGHT_CUSTOM
#define MGP_KWFLAG_VALUES 0x800          // each value has its own right (mgp_gate_key)
#define MGP_KWFLAG_REFUSE 0x1000         // refused rather than dropped when not allowed

// What a client holds when it sets keys: the connector's settings and the user's rights,
// gathered by connector_client_rights.
#define MGP_RIGHT_ROUTE 0x01       // chooses routes (ALLOWROUTE, or the user's route right)
#define MGP_RIGHT_OWNER 0x02       // names another owner (the user's right to set owners)
#define MGP_RIGHT_IMPERSONATE 0x04 // acts as another user
#define MGP_RIGHT_ADMIN 0x08       // the operator: cancels, replaces and queries at an SMSC, lookups
#define MGP_RIGHT_QPRIORITY 0x10   // sets the queue priority
#define MGP_RIGHT_REPORTS 0x20     // hands in delivery reports (ALLOW_INJECT_DLR)
#define MGP_RIGHT_CUSTOM 0x40      // sets custom options (ALLOW_CUSTOM_OPTIONS_IN)
// A plug-in's answer: a service of the operator's that may route and set custom options.
#define MGP_RIGHTS_PLUGIN (MGP_RIGHT_ROUTE | MGP_RIGHT_CUSTOM)

typedef enum {
    MGP_GATE_TAKE = 0,   // the client may set it
    MGP_GATE_DROP = 1,   // ignored (and logged): the message goes on without it
    MGP_GATE_REFUSE = 2, // the message is refused: without the key it would mean another thing
} mgp_gate_t;

// Whether a client holding `rights` may set `key` to `value` (`len` bytes; NULL when the
// entrance has no value yet, which a key whose values have rights of their own does not
// pass). A key without a keyword is a custom option: taken only with MGP_RIGHT_CUSTOM.
mgp_gate_t mgp_gate_key(int key, const char *value, int len, unsigned rights);

// The right a value of MSGTYPE or SMSCOP needs: 0 for any client, a MGP_RIGHT_* bit, or -1
// for a value no client may set.
int mgp_gate_value_right(int key, long value);

// "taken", "dropped" or "refused", for logs.
const char *mgp_gate_name(mgp_gate_t verdict);

#endif
