#include "store/userops.h"

#include <pthread.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "daemon/startup.h"
#include "message/amount.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "store/credits.h"
#include "store/db.h"
#include "store/services.h"

// A run of terms longer than this is summed into one term (or, when it cannot be summed,
// written before the next second comes).
static const size_t USER_OPS_FLUSH_LENGTH = 1024;

// The pending changes of one (profile, user).
struct user_ops_t {
    std::string username;
    std::string adds[COL_COUNT];
    std::string subs[COL_COUNT];
};

// One change taken out of the map to be written.
struct sql_update_t {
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

static const char *const column_names[COL_COUNT] = {"creditslookup", "creditssend",
                                                    "creditssenddec", "charge_balance"};

const char *user_column_name(int column)
{
    return column >= 0 && column < COL_COUNT ? column_names[column] : nullptr;
}

// Appends "name": "text" with the text escaped for JSON.
static void json_text_member(vbuf_t *out, const char *name, const std::string &text)
{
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
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zovuser");
    std::string set = std::string(" SET ") + colname + " = " + colname + u.adds;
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
    user_ops_t &ops = (*user_ops)[user_ops_key_t(profile, userid)];
    if (ops.username.empty() && username != nullptr)
        ops.username = username;
    std::string &a = ops.adds[column];
    std::string &s = ops.subs[column];
    a += adds;
    s += subs;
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
    if (user_ops == nullptr) {
        pthread_mutex_unlock(&user_ops_lock);
        sql_update_t u{profile, userid, username != nullptr ? username : "", column, a, s};
        if (update_write(u) != 0)
            log_unwritten(__func__, u);
        return;
    }
    bool full = add_locked(profile, userid, username, column, a, s);
    pthread_mutex_unlock(&user_ops_lock);
    if (full)
        user_ops_flush(0);
}

void user_ops_flush(int summarize)
{
    (void)summarize; // the per-node summing is not built
    std::vector<sql_update_t> todo;
    pthread_mutex_lock(&user_ops_lock);
    if (user_ops != nullptr) {
        for (auto &[key, ops] : *user_ops) {
            for (int col = 0; col < COL_COUNT; col++) {
                if (ops.adds[col].empty() && ops.subs[col].empty())
                    continue;
                todo.push_back(sql_update_t{key.first, key.second, ops.username, col,
                                            std::move(ops.adds[col]), std::move(ops.subs[col])});
                ops.adds[col].clear();
                ops.subs[col].clear();
            }
        }
    }
    pthread_mutex_unlock(&user_ops_lock);
    if (todo.empty())
        return;
    xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", __func__, (int)todo.size(),
         todo.size() == 1 ? "" : "s");
    for (const sql_update_t &u : todo) {
        if (update_write(u) == 0)
            continue;
        // Kept for the next flush, summed so that an outage does not grow the statement.
        std::string adds = terms_collapsed(u.adds);
        std::string subs = terms_collapsed(u.subs);
        pthread_mutex_lock(&user_ops_lock);
        bool kept = user_ops != nullptr;
        if (kept)
            add_locked(u.dbprofile, u.userid, u.username.c_str(), u.column, adds, subs);
        pthread_mutex_unlock(&user_ops_lock);
        if (!kept)
            log_unwritten(__func__, u);
        else
            xlog(XLOG_WARNING, "%s: change of %s of user `%s' kept for the next flush\n",
                 __func__, user_column_name(u.column), u.username.c_str());
    }
}

void user_ops_init(dynconf3_t *)
{
    if (use_zovuser_credits) {
        // STAND-IN: per-node credit replication through zovuser_credits.
        xlog(XLOG_WARNING, "%s: USE_ZOVUSER_CREDIT: credits are not shared between nodes, "
                           "changes go to the user table\n",
             __func__);
    }
    pthread_mutex_lock(&user_ops_lock);
    if (user_ops == nullptr)
        user_ops = new std::map<user_ops_key_t, user_ops_t>();
    pthread_mutex_unlock(&user_ops_lock);
}

void user_ops_reload(void)
{
    // STAND-IN: per-node credit replication re-reads the shared users here.
}

void user_ops_shutdown(void)
{
    // STAND-IN: per-node credit replication stops its cluster link here.
    user_ops_flush(0);
    pthread_mutex_lock(&user_ops_lock);
    std::map<user_ops_key_t, user_ops_t> *ops = user_ops;
    user_ops = nullptr;
    pthread_mutex_unlock(&user_ops_lock);
    if (ops == nullptr)
        return;
    for (auto &[key, entry] : *ops)
        for (int col = 0; col < COL_COUNT; col++)
            if (!entry.adds[col].empty() || !entry.subs[col].empty())
                log_unwritten(__func__, sql_update_t{key.first, key.second, entry.username, col,
                                                     entry.adds[col], entry.subs[col]});
    delete ops;
}
