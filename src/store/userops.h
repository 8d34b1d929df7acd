// Pending balance changes of database users: charges and refunds queued per (database
// profile, user, column) as SQL terms and written in one statement per user and column
// by a flush, through the profile's credit service when it has one, else into the user
// table. The main loop flushes once a second; connectors that do not batch flush at once.
// With USE_ZOVUSER_CREDIT (and NODEID), changes of the global profile go into this node's
// row of zovuser_credits (p given back, n charged, both only grow) and a summing pass sets
// each user's balance to the sum over all nodes; the Corvane link (CORVANE_ME) shares the
// per-node totals so that balances converge while a node cannot reach the database.
//
// Lock order: user_ops_lock, then user_info_lock. Neither is held while SQL runs, a
// service request is sent or the link is called.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

struct corvane_t;
struct cv_counter_value_t;
struct dbprofile_t;
struct dynconf3_t;

// One (user, column) of the global profile that this node sums and publishes.
struct user_replication_info_t {
    std::string username;
    std::string colname;
    time_t replicate_after; // monotonic second before which it is not summed again
    long delta;             // current interval in seconds
    int flags;              // bit 0: sum at the next pass
    double p;               // this node's totals as last published to the cluster
    double n;
};

// The user columns a change may apply to, in the order a flush writes them.
enum user_column_t {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4,
};

// The column's name in the user table ("creditssend", ...); NULL out of range.
const char *user_column_name(int column);

// Queues terms on the user's column: adds are amounts given back, subs amounts charged,
// each a run of " + amount" or " + count * amount" (NULL or "" for none). When the
// column's terms pass 1024 characters they are summed into one term each way (flushed
// instead when they do not sum). Without the pending map (before init or after shutdown)
// the change is written at once.
void user_add_op(dbprofile_t *profile, int userid, const char *username, int column,
                 const char *adds, const char *subs);

// Creates the pending map; checks the credit table (turning USE_ZOVUSER_CREDIT off when it
// is missing or incomplete) and starts the Corvane link when CORVANE_ME is set.
void user_ops_init(dynconf3_t *dc3);
// Writes every pending change; a change whose write failed stays pending for the next
// flush. summarize: also the per-node summing pass.
void user_ops_flush(int summarize);
// At a refresh: marks every pair of the credit table for summing.
void user_ops_reload(void);
// Writes what is pending, then frees the pending map (changes that still cannot be
// written are logged) and the pairs, and stops the link last. REQUIRES: the database
// profiles still exist; the plug-ins have stopped.
void user_ops_shutdown(void);

// Flushes are numbered as they begin. A change queued while user_ops_generation() was g
// is written (or, when its write failed, back in the map) once user_ops_written_upto()
// passes g; a reservation counted in memory until then is counted once, never zero times.
uint64_t user_ops_generation(void);
uint64_t user_ops_written_upto(void);

// 1 when the profile's changes are written straight into its user table (no credit
// service, no per-node table): only then does a statement of the caller's own on that
// table (an atomic reservation) stay in step with them.
int user_ops_writes_table(dbprofile_t *profile);

// The running link, or NULL (borrowed; valid until user_ops_shutdown).
corvane_t *user_ops_corvane(void);
// The link's counter callback: raises the sender's row to the received totals
// (GREATEST) and marks the pair for summing. Takes user_info_lock.
void user_counter_cb(corvane_t *gn, const cv_counter_value_t *v);
// Whether the pair is summed at now; sets its next time (2, 4, 8 ... seconds after a
// mark, settling below an hour minus random_below_300).
int user_replication_due(user_replication_info_t *e, time_t now, long random_below_300);
