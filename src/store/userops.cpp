/*
 * Balance changes come in through user_add_op as text runs of SQL terms, gather in a map, and
 * leave through user_ops_flush, which empties the map under user_ops_lock and writes with the lock
 * released. For each change update_write picks the credit service, the per-node credit table or
 * the user table, and a change that fails goes back into the map. A separate list of (user,
 * column) pairs is marked by flushes, received counters and reloads; the summing pass works
 * through it to set balances and publish totals. Before user_ops_init and after user_ops_shutdown
 * there is no map, and changes are written on the caller's thread.
 */
#include "store/userops.h"

#include <pthread.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon/backend.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "message/amount.h"
#include "plugin/corvane.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "store/db.h"
#include "store/dbresult.h"
#include "store/services.h"

// A run of terms longer than this is summed into one term (or, when it cannot be summed,
// written before the next second comes).
static const size_t USER_OPS_FLUSH_LENGTH = 1024;

// The pending changes of one (profile, user).
struct user_ops_t {
    // The first non-empty name given for the id, kept as long as the map lives. The per-node table
    // is written by this name, while the user table is written by the numeric id.
    std::string username;
    // Each run is empty or a series of terms that start with " + ", as in " + 3 + 2 * 0.5", so
    // appending text is enough to add a change. A flush empties the runs but leaves the entry in
    // the map.
    std::string adds[COL_COUNT];
    std::string subs[COL_COUNT];
};

// One change taken out of the map to be written.
struct sql_update_t {
    // Borrowed, unlike the strings: the profile must outlive the write, which runs after
    // user_ops_lock has been released.
    dbprofile_t *dbprofile;
    int userid;
    std::string username;
    int column;
    std::string adds;
    std::string subs;
};

using user_ops_key_t = std::pair<dbprofile_t *, int>;

static pthread_mutex_t user_ops_lock = PTHREAD_MUTEX_INITIALIZER;
// NULL outside user_ops_init .. user_ops_shutdown. Guarded by user_ops_lock.
static std::map<user_ops_key_t, user_ops_t> *user_ops = nullptr;

// Flush numbers: the last begun, the ones still writing, and the highest below which all
// have written. Guarded by user_ops_lock.
static uint64_t flushes_begun = 0;
// An ordered set, so its first element is the oldest flush still writing; user_ops_flush derives
// flushes_written from it.
static std::set<uint64_t> flushes_running;
static uint64_t flushes_written = 0;

// The number is raised in the same locked section that empties the map. A change queued after
// flush 5 took its share therefore sees 5 here and can leave with flush 6 at the earliest.
uint64_t user_ops_generation(void)
{
    pthread_mutex_lock(&user_ops_lock);
    uint64_t g = flushes_begun;
    pthread_mutex_unlock(&user_ops_lock);
    return g;
}

// Can lag behind user_ops_generation for as long as an older flush is still writing, even when
// newer ones have finished.
uint64_t user_ops_written_upto(void)
{
    pthread_mutex_lock(&user_ops_lock);
    uint64_t g = flushes_written;
    pthread_mutex_unlock(&user_ops_lock);
    return g;
}

// Indexed by user_column_t, so the order must match that enum. The names go unescaped into SQL
// text and must stay plain column names.
static const char *const column_names[COL_COUNT] = {"creditslookup", "creditssend",
                                                    "creditssenddec", "charge_balance"};

// Per-node replication of the global profile's balances (USE_ZOVUSER_CREDIT).
static pthread_mutex_t user_info_lock = PTHREAD_MUTEX_INITIALIZER;
// Owning; guarded by user_info_lock. Lock order: user_ops_lock, then user_info_lock.
static std::vector<user_replication_info_t *> user_info;
// 0 until user_ops_init has read it; replication_active is false for as long as it is 0.
static int nodeid = 0;
// The cluster link; set at init and cleared at shutdown on the main thread.
static corvane_t *corvane = nullptr;

// Used for the summing intervals, because a change of the wall clock must neither hold back nor
// bunch up the passes.
static time_t monotonic_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

corvane_t *user_ops_corvane(void)
{
    return corvane;
}

// Only the global profile is replicated; all other profiles keep their direct table or service
// path even when the feature is on. The result can change during user_ops_init, which sets nodeid
// and may clear use_zovuser_credits.
static bool replication_active(const dbprofile_t *profile)
{
    return use_zovuser_credits && nodeid > 0 && profile != nullptr &&
           profile == db_getglobalprofile();
}

// Looks at the present settings on each call and remembers nothing, so an answer taken before
// user_ops_init has read the node id may no longer hold afterwards.
int user_ops_writes_table(dbprofile_t *profile)
{
    return profile != nullptr && !replication_active(profile) &&
           db_get_credit_service(profile) == nullptr;
}

// REQUIRES: user_info_lock.
static user_replication_info_t *user_info_find(const std::string &username,
                                               const std::string &colname)
{
    // A linear search. The vector holds pointers, so an entry stays at its address when the list
    // grows, and entries are freed only at shutdown.
    for (user_replication_info_t *e : user_info)
        if (e->username == username && e->colname == colname)
            return e;
    // A new pair starts with replicate_after 0 and an interval of 2 seconds. Its totals of 0 mean
    // "nothing published yet", so any positive total in this node's own row counts as news at the
    // first summing.
    user_replication_info_t *e = new user_replication_info_t{username, colname, 0, 2, 0, 0, 0};
    user_info.push_back(e);
    return e;
}

// Takes user_info_lock itself, so the caller must not hold it; holding user_ops_lock is fine, as
// the flush does.
static void user_needs_summing(const std::string &username, const std::string &colname)
{
    pthread_mutex_lock(&user_info_lock);
    user_replication_info_t *e = user_info_find(username, colname);
    e->flags |= 1;
    // Going back to 2 seconds restarts the doubling, so a user with fresh activity is summed often
    // again even after the interval had grown to nearly an hour.
    e->delta = 2;
    pthread_mutex_unlock(&user_info_lock);
}

// Changes the entry, so one call counts as one summing. A pair marked before second 100 is due at
// 100 with the next at 102; it is due again at 102 with the interval doubled to 4, so next at 106,
// then 8 and so on. After 2048 the doubling gives 4096, which is replaced by 3600 minus the random
// part.
int user_replication_due(user_replication_info_t *e, time_t now, long random_below_300)
{
    // A mark overrides the waiting time and is used up here. The interval is not doubled in this
    // branch, so the second summing follows after the 2 seconds set by the mark.
    if ((e->flags & 1) != 0) {
        e->flags &= ~1;
    } else {
        if (now < e->replicate_after)
            return 0;
        e->delta *= 2;
        // Settles between 3301 and 3600 seconds, spread so that idle users are not all
        // summed in the same second.
        if (e->delta > 3599)
            e->delta = 3600 - random_below_300;
    }
    e->replicate_after = now + e->delta;
    return 1;
}

// Writes four decimals, so 1.25 becomes "1.2500" and finer fractions are rounded. The text is a
// bare number that needs no quoting.
static void append_amount(vbuf_t *sql, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.4f", v);
    vbuf_append(sql, buf);
}

void user_counter_cb(corvane_t *, const cv_counter_value_t *v)
{
    xlog(XLOG_DEBUG, "%s: Corvane update: key %s nodeid %d p %.4lf n %.4lf\n", __func__, v->name,
         (int)v->nodeid, v->p, v->n);
    std::string name = v->name;
    // The key is user and column joined by a slash, as user_summing_pass builds it:
    // "anna/creditslookup" gives user anna and column creditslookup. A key without a slash is
    // taken whole as the user, with charge_balance as the column.
    size_t slash = name.find('/');
    std::string user = name.substr(0, slash);
    std::string col = slash == std::string::npos ? "charge_balance" : name.substr(slash + 1);
    dbprofile_t *profile = db_getglobalprofile();
    DBH *dbh = dbh_fetch(profile);
    // Without a database handle the received totals are dropped and the pair is not marked.
    if (dbh == nullptr)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "zovuser_credits");
    vbuf_append(&sql, (" (nodeid, username, colname, p, n) VALUES (" + std::to_string(v->nodeid) +
                       ", ").c_str());
    db_appendstring(dbh, &sql, user.c_str());
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, col.c_str());
    vbuf_append(&sql, ", ");
    append_amount(&sql, v->p);
    vbuf_append(&sql, ", ");
    append_amount(&sql, v->n);
    // The received values are running totals, not increments, so a repeated or late message must
    // not lower or double them: a row with p 10 stays at 10 when 8 arrives and becomes 12 when 12
    // arrives. COALESCE is needed because GREATEST gives NULL as soon as one argument is NULL.
    vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), ");
    append_amount(&sql, v->p);
    vbuf_append(&sql, "), n = GREATEST(COALESCE(n, 0), ");
    append_amount(&sql, v->n);
    vbuf_append(&sql, ")");
    dbh_run_sql(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    // Marked only after the row has been written, so that the pass which uses up the mark reads
    // the new totals.
    user_needs_summing(user, col);
}

// Marks every (user, column) of the credit table for summing.
static void user_info_init(void)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT username, colname FROM ");
    db_appendtablename(&sql, "zovuser_credits");
    // The table holds one row per node for a pair; grouping returns each pair once.
    vbuf_append(&sql, " GROUP BY 1, 2");
    dbresult_t *res = db_fetch_sql(db_getglobalprofile(), &sql);
    vbuf_freeptr(&sql);
    for (int i = 0; res != nullptr && i < res->nrows; i++) {
        vbuf_t *u = dbrow_field(res->rows[i], 0);
        vbuf_t *c = dbrow_field(res->rows[i], 1);
        if (u != nullptr && c != nullptr)
            user_needs_summing(vbuf_notnull(u), vbuf_notnull(c));
    }
    dbresult_free(res);
}

// The credit table must exist with its six columns; else the feature is off.
static void verify_zovuser_credits(void)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "DESCRIBE ");
    db_appendtablename(&sql, "zovuser_credits");
    dbresult_t *res = db_fetch_sql(db_getglobalprofile(), &sql);
    vbuf_freeptr(&sql);
    if (res == nullptr || res->nrows == 0) {
        xlog(XLOG_WARNING,
             "%s: USE_ZOVUSER_CREDIT is set, but the zovuser_credits table cannot be found.\n",
             __func__);
        use_zovuser_credits = 0;
        dbresult_free(res);
        return;
    }
    // DESCRIBE returns one row per column with the column's name in the first field, which is
    // compared without regard to case. The loop carries on after a miss, so the log names every
    // missing column and not just the first.
    static const char *const needed[] = {"id", "nodeid", "username", "colname", "p", "n"};
    for (const char *col : needed) {
        bool found = false;
        for (int i = 0; i < res->nrows && !found; i++) {
            vbuf_t *f = dbrow_field(res->rows[i], 0);
            found = f != nullptr && strcasecmp(vbuf_notnull(f), col) == 0;
        }
        if (!found) {
            xlog(XLOG_WARNING, "%s: the zovuser_credits table is missing the %s column\n",
                 __func__, col);
            use_zovuser_credits = 0;
        }
    }
    dbresult_free(res);
}

// One pair due for summing, copied out so that no lock is held while its SQL runs.
struct summing_t {
    std::string username;
    std::string colname;
    double p;
    double n;
};

// Sets the users' balances to the sums over all nodes, and publishes this node's own rows
// when the table holds more than the cluster was last told.
static void user_summing_pass(void)
{
    // Works in three steps: pick the due pairs under user_info_lock, run the SQL on copies without
    // the lock, then raise the stored totals and tell the cluster. The times of due pairs have
    // already moved on when the SQL starts, so a pair whose pass finds no database handle waits
    // for its next interval.
    dbprofile_t *profile = db_getglobalprofile();
    if (profile == nullptr)
        return;
    time_t now = monotonic_now();
    std::vector<summing_t> due;
    pthread_mutex_lock(&user_info_lock);
    for (user_replication_info_t *e : user_info)
        if (user_replication_due(e, now, random() % 300))
            due.push_back(summing_t{e->username, e->colname, e->p, e->n});
    pthread_mutex_unlock(&user_info_lock);
    if (due.empty())
        return;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return;
    std::vector<summing_t> publish;
    for (const summing_t &d : due) {
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "zovuser");
        vbuf_append(&sql, " e SET e.charge_balance = (SELECT SUM(ec.p) - SUM(ec.n) FROM ");
        db_appendtablename(&sql, "zovuser_credits");
        // Sums over the rows of all nodes: rows of p 10, n 4 and p 5, n 3 give 15 - 7 = 8. The
        // balance is set to an absolute value, so running the statement again does no harm.
        vbuf_append(&sql, " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance')");
        // Both balances are recomputed whichever column was due; creditslookup joins in only from
        // schema 45 on.
        if (globalprofile_schema > 44) {
            vbuf_append(&sql, ", e.creditslookup = (SELECT SUM(ec2.p) - SUM(ec2.n) FROM ");
            db_appendtablename(&sql, "zovuser_credits");
            vbuf_append(&sql,
                        " ec2 WHERE ec2.username = e.username AND ec2.colname = 'creditslookup')");
        }
        vbuf_append(&sql, " WHERE e.username = ");
        db_appendstring(dbh, &sql, d.username.c_str());
        dbh_run_sql(dbh, &sql);
        vbuf_freeptr(&sql);

        // Reads this node's own row only. Other nodes publish theirs, so each total has a single
        // source.
        vbuf_init0(&sql);
        vbuf_append(&sql, "SELECT p, n FROM ");
        db_appendtablename(&sql, "zovuser_credits");
        vbuf_append(&sql, " WHERE username =");
        db_appendstring(dbh, &sql, d.username.c_str());
        vbuf_append(&sql, (" AND nodeid = " + std::to_string(nodeid) + " AND colname = ").c_str());
        db_appendstring(dbh, &sql, d.colname.c_str());
        dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        vbuf_freeptr(&sql);
        dbrow_t *row = dbresult_get_row(res, 0);
        if (row != nullptr) {
            double db_p = dbrow_double(row, 0, 0), db_n = dbrow_double(row, 1, 0);
            xlog(XLOG_DEBUG2,
                 "%s: nodeid %d username `%s' colname `%s' p %.4lf db_p %.4lf n %.4lf db_n "
                 "%.4lf\n",
                 __func__, nodeid, d.username.c_str(), d.colname.c_str(), d.p, db_p, d.n, db_n);
            // d.p and d.n are the totals last told to the cluster. With 5 stored and 7 in the row
            // the pair is published; with equal values nothing is sent, which keeps idle pairs
            // quiet.
            if (db_p > d.p || db_n > d.n) {
                xlog(XLOG_DEBUG2, "%s: nodeid %d username `%s' colname `%s' got updated values\n",
                     __func__, nodeid, d.username.c_str(), d.colname.c_str());
                publish.push_back(summing_t{d.username, d.colname, db_p, db_n});
            }
        }
        dbresult_free(res);
    }
    dbh_release(dbh);
    for (const summing_t &u : publish) {
        pthread_mutex_lock(&user_info_lock);
        user_replication_info_t *e = user_info_find(u.username, u.colname);
        // The lock was released while the SQL ran, so the entry may have changed since it was
        // copied. Taking the larger value keeps the stored totals from going down.
        e->p = std::max(e->p, u.p);
        e->n = std::max(e->n, u.n);
        pthread_mutex_unlock(&user_info_lock);
        // Outside user_info_lock: the link's callback takes it on another thread.
        std::string name = u.username + "/" + u.colname;
        cv_counter_value_t v{name.c_str(), (nodeid_t)nodeid, 0, u.p, u.n};
        cv_set_counter(corvane, &v);
    }
}

const char *user_column_name(int column)
{
    return column >= 0 && column < COL_COUNT ? column_names[column] : nullptr;
}

// Appends "name": "text" with the text escaped for JSON.
static void json_text_member(vbuf_t *out, const char *name, const std::string &text)
{
    // Starts with a comma, so it can only follow an earlier member; update_write puts userid first
    // for that reason.
    vbuf_append(out, ", \"");
    vbuf_append(out, name);
    vbuf_append(out, "\": \"");
    vbuf_append_json(out, text.data(), (int)text.size());
    vbuf_append(out, "\"");
}

// Writes one change: through the profile's credit service, or when it has none or the
// service fails, into the user table. 0 once written.
static int update_write(const sql_update_t &u)
{
    // The column must be in range, since the name is used below without a check for NULL.
    // user_add_op refuses other values, and the flush loops over valid columns only.
    const char *colname = user_column_name(u.column);
    service_t *service = db_get_credit_service(u.dbprofile);
    if (service != nullptr) {
        vbuf_t body;
        vbuf_init0(&body);
        vbuf_append(&body, "{ \"userid\": ");
        vbuf_append(&body, std::to_string(u.userid).c_str());
        json_text_member(&body, "column", colname);
        json_text_member(&body, "adds", u.adds);
        json_text_member(&body, "subs", u.subs);
        vbuf_append(&body, " }");
        int rc = service_perform(service, nullptr, "/credits/update", nullptr,
                                 vbuf_notnull(&body), nullptr);
        vbuf_freeptr(&body);
        if (rc == 0)
            return 0;
        xlog(XLOG_WARNING, "%s: credit service gives %d for user `%s', writing %s by SQL\n",
             "user_ops_flush", rc, u.username.c_str(), colname);
    }
    if (replication_active(u.dbprofile)) {
        // p and n only grow, so the rows of different nodes never conflict.
        DBH *dbh = dbh_fetch(u.dbprofile);
        if (dbh == nullptr)
            return -1;
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "zovuser_credits");
        vbuf_append(&sql, (" (nodeid, username, colname, p, n) VALUES (" + std::to_string(nodeid) +
                           ", ").c_str());
        db_appendstring(dbh, &sql, u.username.c_str());
        vbuf_append(&sql, ", ");
        db_appendstring(dbh, &sql, colname);
        // An empty run becomes 0 in the VALUES list. With adds " + 3" and no subs the statement
        // inserts p = 3, n = 0 for a new row, and for an existing one runs "p = p + 3" and leaves
        // n alone. At least one run must be non-empty, or the UPDATE part would have no
        // assignment; the callers skip empty pairs.
        std::string rest = "," + (u.adds.empty() ? std::string(" 0") : u.adds) + "," +
                           (u.subs.empty() ? std::string(" 0") : u.subs) +
                           ") ON DUPLICATE KEY UPDATE ";
        if (!u.adds.empty())
            rest += "p = p" + u.adds;
        if (!u.adds.empty() && !u.subs.empty())
            rest += ", ";
        if (!u.subs.empty())
            rest += "n = n" + u.subs;
        vbuf_append(&sql, rest.c_str());
        dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        int rc = res != nullptr ? 0 : -1;
        dbresult_free(res);
        dbh_release(dbh);
        vbuf_freeptr(&sql);
        return rc;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zovuser");
    // The fraction of a credits user may be NULL (never written), which would swallow
    // every change made to it.
    std::string current = strcmp(colname, "creditssenddec") == 0
                              ? std::string("COALESCE(creditssenddec, 0)")
                              : std::string(colname);
    // The change is relative to the stored value, so flushes on different threads can write the
    // same user in either order. Adds " + 3" and subs " + 2 * 1 + 4" on creditssend give "SET
    // creditssend = creditssend + 3 - ( + 2 * 1 + 4 )". Without the parentheses only the first
    // charge would be subtracted and the rest added.
    std::string set = std::string(" SET ") + colname + " = " + current + u.adds;
    if (!u.subs.empty())
        set += " - (" + u.subs + " )";
    set += " WHERE userid=" + std::to_string(u.userid);
    vbuf_append(&sql, set.c_str());
    int rc = db_run_sql(u.dbprofile, &sql);
    vbuf_freeptr(&sql);
    return rc;
}

// The terms of a run as one amount; -1 when a term is not of the form this module writes
// or the sum does not fit.
static int terms_sum(const std::string &terms, amount_t *sum)
{
    *sum = amount_t{};
    static const std::string plus = " + ";
    size_t pos = 0;
    while (pos < terms.size()) {
        // Every term must begin with exactly " + ". For " + 2 * 0.5 + 3" the first round takes "2
        // * 0.5", multiplies to 1, and the second takes "3" with a count of 1, which makes 4. An
        // empty run sums to zero and succeeds.
        if (terms.compare(pos, plus.size(), plus) != 0)
            return -1;
        pos += plus.size();
        size_t end = terms.find(plus, pos);
        if (end == std::string::npos)
            end = terms.size();
        std::string term = terms.substr(pos, end - pos);
        pos = end;
        int count = 1;
        size_t star = term.find(" * ");
        amount_t value;
        if (star != std::string::npos) {
            amount_t n;
            // Only n.i is used as the count, so a value with a non-zero n.d is refused instead of
            // being cut short.
            if (credits_parse_amount(term.substr(0, star).c_str(), &n) != 0 || n.d != 0)
                return -1;
            count = n.i;
            term = term.substr(star + 3);
        }
        amount_t product;
        if (credits_parse_amount(term.c_str(), &value) != 0 ||
            amount_multiply(&value, count, &product) != 0 || amount_add(sum, &product) != 0)
            return -1;
    }
    return 0;
}

// A run of terms given back to the pending map in the shortest form that keeps its value.
static std::string terms_collapsed(const std::string &terms)
{
    // A run that does not sum is returned unchanged, so no amount is lost. A sum of zero becomes
    // the empty string, which the flush skips, so no statement is written for it.
    amount_t sum;
    if (terms.empty() || terms_sum(terms, &sum) != 0)
        return terms;
    if (amount_cmp(&sum, 0, 0) == 0)
        return "";
    return " + " + credits_amount_text(&sum);
}

// Appends terms to an entry. A run that grows past the flush length is summed in place:
// writing it early would put an SQL statement on the connector thread every few dozen
// messages, where the sum keeps the statement short at no cost in exactness. REQUIRES:
// user_ops_lock and the map. Returns true when the run is still too long (it held a term
// that does not sum) and must be written now.
static bool add_locked(dbprofile_t *profile, int userid, const char *username, int column,
                       const std::string &adds, const std::string &subs)
{
    // Creates the entry on first use. The column indexes the arrays unchecked, so callers must
    // have validated it.
    user_ops_t &ops = (*user_ops)[user_ops_key_t(profile, userid)];
    if (ops.username.empty() && username != nullptr)
        ops.username = username;
    std::string &a = ops.adds[column];
    std::string &s = ops.subs[column];
    a += adds;
    s += subs;
    // The limit covers both runs together: 1000 characters of adds and 30 of subs make 1030, and
    // both are summed.
    if (a.size() + s.size() <= USER_OPS_FLUSH_LENGTH)
        return false;
    a = terms_collapsed(a);
    s = terms_collapsed(s);
    return a.size() + s.size() > USER_OPS_FLUSH_LENGTH;
}

static void log_unwritten(const char *func, const sql_update_t &u)
{
    xlog(XLOG_ERROR, "%s: change of %s of user `%s' (id %d) not written: +(%s) -(%s)\n", func,
         user_column_name(u.column), u.username.c_str(), u.userid, u.adds.c_str(),
         u.subs.c_str());
}

void user_add_op(dbprofile_t *profile, int userid, const char *username, int column,
                 const char *adds, const char *subs)
{
    if (profile == nullptr || user_column_name(column) == nullptr)
        return;
    std::string a = adds != nullptr ? adds : "";
    std::string s = subs != nullptr ? subs : "";
    if (a.empty() && s.empty())
        return;
    pthread_mutex_lock(&user_ops_lock);
    // The direct write has no map to fall back on, so a change that fails here is only logged. The
    // lock is released first, because update_write runs SQL or a service request.
    if (user_ops == nullptr) {
        pthread_mutex_unlock(&user_ops_lock);
        sql_update_t u{profile, userid, username != nullptr ? username : "", column, a, s};
        if (update_write(u) != 0)
            log_unwritten(__func__, u);
        return;
    }
    bool full = add_locked(profile, userid, username, column, a, s);
    pthread_mutex_unlock(&user_ops_lock);
    // Must come after the unlock: user_ops_flush takes the same mutex, which is not recursive. The
    // caller's thread then writes everything pending, not just this user's run.
    if (full)
        user_ops_flush(0);
}

static void user_ops_write(std::vector<sql_update_t> &todo)
{
    static const char *const fn = "user_ops_flush";
    xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", fn, (int)todo.size(),
         todo.size() == 1 ? "" : "s");
    for (const sql_update_t &u : todo) {
        if (update_write(u) == 0)
            continue;
        // Kept for the next flush, summed so that an outage does not grow the statement.
        std::string adds = terms_collapsed(u.adds);
        std::string subs = terms_collapsed(u.subs);
        pthread_mutex_lock(&user_ops_lock);
        // A shutdown may have removed the map while the statement ran; then the change can only be
        // logged. The result of add_locked is not used, since flushing at once would only repeat
        // the write that has just failed.
        bool kept = user_ops != nullptr;
        if (kept)
            add_locked(u.dbprofile, u.userid, u.username.c_str(), u.column, adds, subs);
        pthread_mutex_unlock(&user_ops_lock);
        if (!kept)
            log_unwritten(fn, u);
        else
            xlog(XLOG_WARNING, "%s: change of %s of user `%s' kept for the next flush\n",
                 fn, user_column_name(u.column), u.username.c_str());
    }
}

void user_ops_flush(int summarize)
{
    // The failed logins of table users ride on the same once-a-second flush.
    accessuser_flush_logins();
    // Collects the changes so that SQL runs without the lock, and other threads can go on queuing
    // in the meantime. Whatever they add belongs to a later flush.
    std::vector<sql_update_t> todo;
    pthread_mutex_lock(&user_ops_lock);
    const uint64_t number = ++flushes_begun;
    flushes_running.insert(number);
    if (user_ops != nullptr) {
        for (auto &[key, ops] : *user_ops) {
            for (int col = 0; col < COL_COUNT; col++) {
                if (ops.adds[col].empty() && ops.subs[col].empty())
                    continue;
                // Nests user_info_lock inside user_ops_lock, the permitted order. The mark is set
                // before the row is written; should a pass on another thread use it up too early,
                // the pair is still summed again after 2 seconds.
                if (replication_active(key.first))
                    user_needs_summing(ops.username, user_column_name(col));
                todo.push_back(sql_update_t{key.first, key.second, ops.username, col,
                                            std::move(ops.adds[col]), std::move(ops.subs[col])});
                // A moved-from string has no defined content, so it is cleared explicitly;
                // otherwise leftover text could be charged a second time.
                ops.adds[col].clear();
                ops.subs[col].clear();
            }
        }
    }
    pthread_mutex_unlock(&user_ops_lock);
    if (!todo.empty())
        user_ops_write(todo);
    // Reached only after failed changes are back in the map, so a change is never in neither place
    // once its flush counts as written.
    pthread_mutex_lock(&user_ops_lock);
    flushes_running.erase(number);
    // With flushes 5, 6 and 7 begun and only 6 finished, the set starts at 5 and the result is 4.
    // When 5 ends too it becomes 6, and when 7 ends the set is empty and the result is 7.
    flushes_written = flushes_running.empty() ? flushes_begun : *flushes_running.begin() - 1;
    pthread_mutex_unlock(&user_ops_lock);
    // Comes after this flush's own writes, so the sums already include them.
    if (summarize && use_zovuser_credits && nodeid > 0)
        user_summing_pass();
}

void user_ops_init(dynconf3_t *dc3)
{
    pthread_mutex_lock(&user_ops_lock);
    // The map is created before the early returns below, so queuing works without a node id or
    // credit table too. A second call keeps the existing map and its changes.
    if (user_ops == nullptr)
        user_ops = new std::map<user_ops_key_t, user_ops_t>();
    pthread_mutex_unlock(&user_ops_lock);
    nodeid = get_nodeid(dc3);
    if (nodeid == 0) {
        if (use_zovuser_credits) {
            xlog(XLOG_WARNING,
                 "%s: USE_ZOVUSER_CREDIT is set, but NODEID is not. USE_ZOVUSER_CREDIT is "
                 "therefore disabled.\n",
                 __func__);
            use_zovuser_credits = 0;
        }
        return;
    }
    if (use_zovuser_credits) {
        verify_zovuser_credits();
        if (!use_zovuser_credits)
            return;
    }
    vbuf_t *me = nullptr, *listen = nullptr;
    dynconf3_get_string_value(dc3, CONF_CORVANE_ME, &me);
    dynconf3_get_string_value(dc3, CONF_CORVANE_LISTEN, &listen);
    if (me != nullptr && vbuf_length(me) > 0) {
        const char *l = listen != nullptr && vbuf_length(listen) > 0 ? vbuf_notnull(listen) : nullptr;
        corvane = cv_init(vbuf_notnull(me), (nodeid_t)nodeid, l);
        if (corvane == nullptr) {
            xlog(XLOG_ERROR, "%s: CORVANE_ME is set, but Corvane cannot be started\n", __func__);
        } else {
            // Registered before any peer is contacted, so that counters the peers send find the
            // callback in place.
            cv_set_counter_cb(corvane, user_counter_cb);
            // The list owns its strings through the destroy function, so pbuf_free must wait until
            // every peer has been contacted.
            pbuf_t *peers = pbuf_create(4, 4, [](void *v) { vbuf_destroy((vbuf_t *)v); });
            dynconf3_append_pbuf(dc3, CONF_CORVANE_PEER, CONF_TYPE_STRING, peers);
            xlog(XLOG_DEBUG2, "%s: found %d peers\n", __func__, pbuf_size(peers));
            for (int i = 0; i < pbuf_size(peers); i++)
                cv_contact(corvane, vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(peers, i))));
            pbuf_free(peers);
            if (use_zovuser_credits)
                user_info_init();
        }
    }
    vbuf_destroy_ptr(&me);
    vbuf_destroy_ptr(&listen);
}

void user_ops_reload(void)
{
    // Marking also sets every listed pair back to the 2 second interval, so balances are
    // recomputed soon after a refresh.
    if (use_zovuser_credits && nodeid > 0)
        user_info_init();
}

void user_ops_shutdown(void)
{
    xlog(XLOG_DEBUG2, "%s\n", __func__);
    // A last attempt, without the summing pass. What fails here returns to the map and is logged
    // below.
    user_ops_flush(0);
    pthread_mutex_lock(&user_ops_lock);
    std::map<user_ops_key_t, user_ops_t> *ops = user_ops;
    // Detached under the lock, so a late user_add_op finds no map and writes directly instead of
    // touching the one about to be deleted.
    user_ops = nullptr;
    pthread_mutex_unlock(&user_ops_lock);
    if (ops != nullptr) {
        for (auto &[key, entry] : *ops)
            for (int col = 0; col < COL_COUNT; col++)
                if (!entry.adds[col].empty() || !entry.subs[col].empty())
                    log_unwritten(__func__, sql_update_t{key.first, key.second, entry.username,
                                                         col, entry.adds[col], entry.subs[col]});
        delete ops;
    }
    pthread_mutex_lock(&user_info_lock);
    for (user_replication_info_t *e : user_info)
        delete e;
    user_info.clear();
    pthread_mutex_unlock(&user_info_lock);
    // Last: the link finalises nng, which the plug-ins' servers used until they stopped.
    cv_shutdown(&corvane);
}
