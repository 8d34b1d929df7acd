#include "store/credits.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/mainloop.h"
#include "runtime/charset.h"
#include "runtime/seqno.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/filterlist.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/accessuserholder.h"
#include "store/db.h"
#include "store/dbresult.h"
#include "store/userops.h"

// The amount a reservation takes when DEFAULT_CHARGE is unusable.
static const char *const FALLBACK_CHARGE = "0.0001";

// ---- Amount text ------------------------------------------------------------------------

int credits_parse_amount(const char *text, amount_t *amount)
{
    if (text == nullptr || amount == nullptr)
        return -1;
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    const char *start = p;
    if (*p == '-')
        p++;
    const char *digits = p;
    while (isdigit((unsigned char)*p))
        p++;
    if (p == digits)
        return -1;
    if (*p == '.') {
        const char *decimals = ++p;
        while (isdigit((unsigned char)*p))
            p++;
        if (p == decimals || p - decimals > 9)
            return -1;
    }
    while (isspace((unsigned char)*p))
        p++;
    if (*p != '\0')
        return -1;
    return amount_parseptr(amount, start);
}

std::string credits_amount_text(const amount_t *amount)
{
    bool negative = amount->i < 0 || amount->d < 0;
    long long whole = llabs((long long)amount->i);
    long long billionths = llabs((long long)amount->d);
    std::string text = negative ? "-" : "";
    text += std::to_string(whole);
    if (billionths != 0) {
        char decimals[16];
        snprintf(decimals, sizeof decimals, "%09lld", billionths);
        size_t len = strlen(decimals);
        while (len > 0 && decimals[len - 1] == '0')
            len--;
        text += '.';
        text.append(decimals, len);
    }
    return text;
}

// DEFAULT_CHARGE as the last refresh set it. Connector threads read it while the main thread
// refreshes, so they take a copy under the lock instead of reading the daemon's text, which
// a refresh frees.
static pthread_mutex_t default_charge_lock = PTHREAD_MUTEX_INITIALIZER;
static std::string default_charge_setting;

void credits_set_default_charge(const char *text)
{
    pthread_mutex_lock(&default_charge_lock);
    default_charge_setting = text != nullptr ? text : "";
    pthread_mutex_unlock(&default_charge_lock);
}

std::string credits_default_charge(void)
{
    pthread_mutex_lock(&default_charge_lock);
    std::string setting = default_charge_setting;
    pthread_mutex_unlock(&default_charge_lock);
    const char *text = setting.c_str();
    if (*text == '\0')
        return "";
    amount_t amount;
    if (credits_parse_amount(text, &amount) != 0) {
        xlog(XLOG_WARNING, "%s: DEFAULT_CHARGE `%s' is no amount, %s applies\n", __func__, text,
             FALLBACK_CHARGE);
        return FALLBACK_CHARGE;
    }
    return credits_amount_text(&amount);
}

// ---- The credit check ---------------------------------------------------------------------

// The profile of the connector's user table, or NULL; warns when it is named but missing.
static dbprofile_t *credits_profile(connectorchild_t *cc, accessuserholder_t *holder,
                                    const char *func)
{
    if (holder == nullptr)
        return nullptr;
    mutex_lock(holder->lock);
    bool named = holder->dbname != nullptr;
    dbprofile_t *profile = named ? holder->dbprofile : nullptr;
    std::string name = named ? holder->dbname : "";
    mutex_unlock(holder->lock);
    if (named && profile == nullptr)
        CCLOG(cc, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", func, cc_name(cc),
              name.c_str());
    return profile;
}

// The condition of a balance user who may spend amount (SQL text).
static std::string balance_condition(const std::string &amount)
{
    return "(allowpostpaid and (charge_balance_postpaid_limit is null or "
           "charge_balance > charge_balance_postpaid_limit)) or "
           "charge_balance >= " +
           amount;
}

void accessuser_build_creditcheck_sql(accessuser_t *au, int npdus, const char *column,
                                      vbuf_t *buf)
{
    std::string n = std::to_string(npdus);
    if (column != nullptr) {
        vbuf_append(buf, column);
        vbuf_append(buf, " >= 1");
    } else if (au->flags & ACCESSUSER_FLAG_CREDITS) {
        vbuf_append(buf, ("allowpostpaid or creditssend >= " + n).c_str());
    } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
        std::string charge = credits_default_charge();
        std::string amount = charge.empty() ? n : (npdus != 1 ? n + " * " : "") + charge;
        vbuf_append(buf, (balance_condition(amount) + " AS cansend").c_str());
    }
}

// The check of one user against condition (SQL, NULL for none); profile: of the
// connector's user table, NULL for none. cache: a result of this second may answer
// (CACHE_USER_READS). REQUIRES: the user's lock (the holder's lock comes before it, so the
// profile is read first).
static int check_condition_locked(connectorchild_t *cc, dbprofile_t *profile, accessuser_t *au,
                                  const char *condition, bool cache)
{
    int ret = 0;
    if (profile != nullptr) {
        time_t now = 0;
        int msecs = 0;
        xgettime(&now, &msecs);
        cache = cache && (connector_getflags(cc->connector, CONNECTOR_FLAGS3) &
                          CONNECTOR_FLAG3_CACHE_USER_READS);
        if (cache && au->credit_check_at == now) {
            ret = au->credit_check_result;
        } else {
            ret = accessuser_reload(cc, au, condition);
            if (cache) {
                au->credit_check_at = now;
                au->credit_check_result = ret;
            }
        }
        if (ret == 0 && au->lockeduntil > now) {
            cc_setflags(cc, CC_FLAG_USER_LOCKED);
            ret = 10;
        }
    }
    if (ret != 0)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s access_check_locked returned %d\n",
              "access_checkcredit_for_au", cc_name(cc), ret);
    return ret;
}

static int access_check_locked(connectorchild_t *cc, dbprofile_t *profile, accessuser_t *au,
                               int npdus, const char *column)
{
    vbuf_t condition;
    vbuf_init0(&condition);
    accessuser_build_creditcheck_sql(au, npdus, column, &condition);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n",
          "access_checkcredit_for_au", cc_name(cc), npdus, au->flags);
    int ret = check_condition_locked(
        cc, profile, au, vbuf_length(&condition) > 0 ? vbuf_notnull(&condition) : nullptr, true);
    vbuf_freeptr(&condition);
    return ret;
}

int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *column)
{
    if (cc == nullptr || au == nullptr)
        return 0;
    dbprofile_t *profile = credits_profile(cc, au_holder_of(cc), __func__);
    mutex_lock(au->lock);
    int ret = access_check_locked(cc, profile, au, npdus, column);
    mutex_unlock(au->lock);
    return ret;
}

// What this thread reserved for an instance's user and no message took yet. A request is
// served on one thread from its reservation to the core's receive, so the reservation at
// receive finds it here instead of charging again.
struct reserved_ahead_t {
    connectorchild_t *cc = nullptr;
    dbprofile_t *profile = nullptr;
    int userid = 0;
    int flags = 0;
    std::string user;
    std::string unit; // what one PDU took: "1" credit, or DEFAULT_CHARGE
    int left = 0;     // PDUs no message took yet
    int batched = 0;
};
static thread_local reserved_ahead_t reserved_ahead;

static int checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column)
{
    if (accessuser_dispatch.checkcredit_for_pdus != nullptr)
        return accessuser_dispatch.checkcredit_for_pdus(cc, npdus, column);
    // Already paid for: asking the balance again would count the reservation twice.
    const reserved_ahead_t &r = reserved_ahead;
    if (cc != nullptr && r.cc == cc && column == nullptr && r.left >= npdus)
        return 0;
    return checkcredit_for_pdus(cc, npdus, column);
}

// Runs fn on the instance's logged-in user under the user's lock and gives its result, or
// none when nobody is logged in. The user's lock keeps the record alive: its release takes
// that lock first.
template <typename F>
static int with_logged_in_user(connectorchild_t *cc, int none, F fn)
{
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    if (au == nullptr) {
        mutex_unlock(cc->userlock);
        return none;
    }
    mutex_lock(au->lock);
    mutex_unlock(cc->userlock);
    int ret = fn(au);
    mutex_unlock(au->lock);
    return ret;
}

static int checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column)
{
    if (cc == nullptr)
        return 0;
    dbprofile_t *profile = credits_profile(cc, au_holder_of(cc), "access_checkcredit_for_au");
    return with_logged_in_user(cc, 0, [&](accessuser_t *au) {
        return access_check_locked(cc, profile, au, npdus, column);
    });
}

// ---- Reservation at receive ----------------------------------------------------------------

static int batched_of(connector_t *connector)
{
    return connector != nullptr && (connector_getflags(connector, CONNECTOR_FLAGS3) &
                                    CONNECTOR_FLAG3_BATCH_USER_UPDATES);
}

// What one PDU of a balance user takes: DEFAULT_CHARGE, or 1 when it is empty.
static std::string unit_charge(void)
{
    std::string charge = credits_default_charge();
    return charge.empty() ? std::string("1") : charge;
}

// " + " parts " * " unit, the count left out for one PDU.
static std::string parts_term(int parts, const std::string &unit)
{
    return " + " + (parts != 1 ? std::to_string(parts) + " * " : std::string()) + unit;
}

void accessuser_subtract_parts(dbprofile_t *profile, const accessuser_t *payer, int parts,
                               int batched)
{
    if (payer->flags & ACCESSUSER_FLAG_CREDITS) {
        user_add_op(profile, payer->userid, payer->user, COL_CREDITSSEND, nullptr,
                    (" + " + std::to_string(parts)).c_str());
    } else if (payer->flags & ACCESSUSER_FLAG_BALANCE) {
        user_add_op(profile, payer->userid, payer->user, COL_CHARGE_BALANCE, nullptr,
                    parts_term(parts, unit_charge()).c_str());
    } else {
        return;
    }
    if (!batched)
        user_ops_flush(0);
}

void accessuser_subtract_default(connectorchild_t *, dbprofile_t *profile,
                                 const accessuser_t *payer, int batched)
{
    accessuser_subtract_parts(profile, payer, 1, batched);
}

// The instance's logged-in user as payer: userid, flags and a copy of the name (the
// caller frees payer->user); *sessions gets the user's sessions. Nothing without a user.
static void logged_in_payer(connectorchild_t *cc, accessuser_t *payer, int *sessions)
{
    with_logged_in_user(cc, 0, [&](accessuser_t *au) {
        payer->userid = au->userid;
        payer->flags = au->flags;
        payer->user = xstrdup(au->user);
        *sessions = au->sessions;
        return 0;
    });
}

static const int PAYING = ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_BALANCE;

int access_chargeable_parts(const connector_t *connector, const QE *qe)
{
    if (connector == nullptr || qe == nullptr)
        return 1;
    // A mail, a multimedia message or a raw PDU is one message whatever its length.
    switch (qe_option_getint(const_cast<QE *>(qe), MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL)) {
    case MGP_MSGTYPE_EMAIL:
    case MGP_MSGTYPE_MMS:
    case MGP_MSGTYPE_RAW:
        return 1;
    default:
        break;
    }
    int parts = connector_count_parts(connector, qe);
    if (parts == 0)
        parts = connector->longmessage;
    return parts > 0 ? parts : 1;
}

// npdus times unit into *total: 0, or -1 (logged) when it is out of range.
static int pdus_amount(connectorchild_t *cc, const accessuser_t *payer, int npdus,
                       const std::string &unit, amount_t *total)
{
    amount_t each;
    if (credits_parse_amount(unit.c_str(), &each) == 0 &&
        amount_multiply(&each, npdus, total) == 0)
        return 0;
    CCLOG(cc, XLOG_ERROR, "%s: %s %d pdus at %s for user `%s' are out of range\n",
          "access_reserve_for_pdus", cc_name(cc), npdus, unit.c_str(), payer->user);
    return -1;
}

// ---- Reservation in one step ----------------------------------------------------------------

// Takes npdus times unit from the payer's row where the credit condition holds, in one
// statement: 0, 14 when it fails, 16 when the row did not qualify.
static int reserve_in_table(connectorchild_t *cc, dbprofile_t *profile,
                            const accessuser_t *payer, int npdus, const std::string &unit)
{
    amount_t total;
    if (pdus_amount(cc, payer, npdus, unit, &total) != 0)
        return 16;
    if (amount_cmp(&total, 0, 0) == 0)
        return 0; // nothing to take; an UPDATE that changes nothing matches no row either
    std::string amount = credits_amount_text(&total);
    std::string set, condition;
    if (payer->flags & ACCESSUSER_FLAG_CREDITS) {
        std::string n = std::to_string(npdus);
        set = "creditssend = creditssend - " + n;
        condition = "allowpostpaid or creditssend >= " + n;
    } else {
        set = "charge_balance = charge_balance - " + amount;
        condition = balance_condition(amount);
    }
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return 14;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zovuser");
    vbuf_append(&sql, (" SET " + set + " WHERE userid=" + std::to_string(payer->userid) +
                       " AND (" + condition + ")")
                          .c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    if (res == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s reserving %d pdus for user `%s' failed\n",
              "access_reserve_for_pdus", cc_name(cc), npdus, payer->user);
        return 14;
    }
    // A driver that does not count changed rows leaves the check above as the judge.
    int64_t affected = res->affected;
    dbresult_free(res);
    if (affected == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s user `%s' has no credit left for %d pdus\n",
              "access_reserve_for_pdus", cc_name(cc), payer->user, npdus);
        return 16;
    }
    return 0;
}

// ---- Reservations held until their flush ---------------------------------------------------

// Reservations queued for a batched write and not yet in the table, per (profile, user):
// the check of the next reservation asks the row for all of them besides its own, so that
// the check and the queued charge are one step without a statement per message. An entry
// stays until a flush that began after it was queued has written (gen), so a reservation
// is counted in the table or here, for a moment in both, never in neither.
struct held_entry_t {
    uint64_t id;
    uint64_t gen; // user_ops_generation() once queued; UINT64_MAX while being checked
    amount_t amount;
};
// A payer's held entries and, with CACHE_USER_READS, the row as read this second: what it
// can spend (room; postpaid: no limit reached) with the flushes written before the read
// (read_written), so that entries a later flush wrote are still counted against it.
struct held_t {
    std::vector<held_entry_t> entries;
    time_t read_at = 0;
    uint64_t read_written = 0;
    bool postpaid = false;
    amount_t room{0, 0};
};
static std::mutex held_lock;
static std::map<std::pair<dbprofile_t *, int>, held_t> held; // held_lock
static uint64_t held_next_id = 0;                            // held_lock

// Drops the entries the table has for certain. REQUIRES: held_lock.
static void held_prune_locked(held_t &h, uint64_t written, time_t now)
{
    if (h.read_at == now && h.read_written < written)
        written = h.read_written; // the cached row may lack what was written since
    std::erase_if(h.entries, [written](const held_entry_t &e) {
        return e.gen != UINT64_MAX && e.gen < written;
    });
}

// Adds amount for the payer and gives its id and the total now held for the payer.
static uint64_t held_add(dbprofile_t *profile, int userid, const amount_t &amount,
                         amount_t *total)
{
    time_t now = 0;
    int msecs = 0;
    xgettime(&now, &msecs);
    const uint64_t written = user_ops_written_upto();
    std::lock_guard<std::mutex> guard(held_lock);
    held_t &h = held[{profile, userid}];
    held_prune_locked(h, written, now);
    const uint64_t id = ++held_next_id;
    h.entries.push_back(held_entry_t{id, UINT64_MAX, amount});
    *total = amount_t{0, 0};
    for (const held_entry_t &e : h.entries)
        amount_add(total, &e.amount);
    return id;
}

// Marks the entry queued (gen) or, with drop, takes it away (its reservation failed).
static void held_settle(dbprofile_t *profile, int userid, uint64_t id, bool drop)
{
    const uint64_t gen = drop ? 0 : user_ops_generation();
    std::lock_guard<std::mutex> guard(held_lock);
    auto found = held.find({profile, userid});
    if (found == held.end())
        return;
    std::vector<held_entry_t> &list = found->second.entries;
    for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->id != id)
            continue;
        if (drop)
            list.erase(e);
        else
            e->gen = gen;
        break;
    }
    if (list.empty() && found->second.read_at == 0)
        held.erase(found);
}

// With CACHE_USER_READS: adds amount for the payer when the row read this second, less
// what it may lack, pays for it; reads the row when this second has none. 0 with the
// entry's id in *id, 16 (too little), 14 (the row could not be read).
static int held_add_cached(dbprofile_t *profile, const accessuser_t *payer,
                           const amount_t &amount, uint64_t *id)
{
    const std::pair<dbprofile_t *, int> key{profile, payer->userid};
    time_t now = 0;
    int msecs = 0;
    xgettime(&now, &msecs);
    for (int pass = 0; pass < 2; pass++) {
        const uint64_t written = user_ops_written_upto();
        {
            std::lock_guard<std::mutex> guard(held_lock);
            held_t &h = held[key];
            if (h.read_at == now) {
                held_prune_locked(h, written, now);
                amount_t total = amount;
                for (const held_entry_t &e : h.entries)
                    if (e.gen >= h.read_written)
                        amount_add(&total, &e.amount);
                amount_t left = h.room;
                amount_t spent = total;
                amount_neg(&spent);
                amount_add(&left, &spent);
                if (!h.postpaid && amount_cmp(&left, 0, 0) < 0)
                    return 16;
                *id = ++held_next_id;
                h.entries.push_back(held_entry_t{*id, UINT64_MAX, amount});
                return 0;
            }
        }
        // No row of this second: read it, without a lock, then decide as above.
        bool credits = (payer->flags & ACCESSUSER_FLAG_CREDITS) != 0;
        DBH *dbh = dbh_fetch(profile);
        if (dbh == nullptr)
            return 14;
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, credits ? "SELECT allowpostpaid, creditssend FROM "
                                  : "SELECT (allowpostpaid and (charge_balance_postpaid_limit "
                                    "is null or charge_balance > "
                                    "charge_balance_postpaid_limit)), charge_balance FROM ");
        db_appendtablename(&sql, "zovuser");
        vbuf_append(&sql, (" WHERE userid=" + std::to_string(payer->userid)).c_str());
        dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        dbh_release(dbh);
        vbuf_freeptr(&sql);
        dbrow_t *row = dbresult_get_row(res, 0);
        if (row == nullptr) {
            dbresult_free(res);
            return 14;
        }
        vbuf_t *room = dbrow_field(row, 1);
        amount_t value{0, 0};
        if (room != nullptr && vbuf_length(room) > 0 &&
            amount_parseptr(&value, vbuf_notnull(room)) != 0)
            value = amount_t{0, 0};
        bool postpaid = dbrow_int(row, 0, 0) > 0;
        dbresult_free(res);
        std::lock_guard<std::mutex> guard(held_lock);
        held_t &h = held[key];
        h.read_at = now;
        h.read_written = written;
        h.postpaid = postpaid;
        h.room = value;
    }
    return 14;
}

// The check of the instance's logged-in user against condition, read from the row now.
static int check_user_condition(connectorchild_t *cc, dbprofile_t *profile,
                                const std::string &condition)
{
    return with_logged_in_user(cc, 10, [&](accessuser_t *au) {
        return check_condition_locked(cc, profile, au, condition.c_str(), false);
    });
}

// Reserves npdus times unit for payer by a queued charge, after a check of the row that
// counts what this process holds for the payer and has not written yet.
static int reserve_held(connectorchild_t *cc, dbprofile_t *profile, const accessuser_t *payer,
                        int npdus, const std::string &unit, int batched)
{
    amount_t total;
    if (pdus_amount(cc, payer, npdus, unit, &total) != 0)
        return 16;
    int rc = 0;
    uint64_t id = 0;
    if (accessuser_dispatch.checkcredit_for_pdus == nullptr &&
        (connector_getflags(cc->connector, CONNECTOR_FLAGS3) &
         CONNECTOR_FLAG3_CACHE_USER_READS)) {
        // The row once a second, as the operator asked; this process's reservations since
        // are counted against it.
        rc = held_add_cached(profile, payer, total, &id);
        if (rc != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s user `%s' has no credit left for %d pdus\n",
                  "access_reserve_for_pdus", cc_name(cc), payer->user, npdus);
            return rc;
        }
    } else {
        amount_t needed;
        id = held_add(profile, payer->userid, total, &needed);
        std::string condition =
            (payer->flags & ACCESSUSER_FLAG_CREDITS)
                ? "allowpostpaid or creditssend >= " + std::to_string(needed.i)
                : balance_condition(credits_amount_text(&needed));
        rc = accessuser_dispatch.checkcredit_for_pdus != nullptr
                 ? accessuser_dispatch.checkcredit_for_pdus(cc, npdus, nullptr)
                 : check_user_condition(cc, profile, condition);
    }
    if (rc != 0) {
        held_settle(profile, payer->userid, id, true);
        return rc;
    }
    accessuser_subtract_parts(profile, payer, npdus, batched);
    held_settle(profile, payer->userid, id, false);
    return 0;
}

// ---- One reservation for every entrance ----------------------------------------------------

// Reserves npdus PDUs for the instance's logged-in user; *taken gets the payer, unit and
// count when a paying user was charged. checked: the entrance already checked the user for
// this message (its refusals: gone, expired, locked), so only the credit is asked.
static int reserve_now(connectorchild_t *cc, int npdus, bool checked, reserved_ahead_t *taken)
{
    auto check = [&]() {
        if (checked)
            return 0;
        return accessuser_dispatch.checkcredit_for_pdus != nullptr
                   ? accessuser_dispatch.checkcredit_for_pdus(cc, npdus, nullptr)
                   : checkcredit_for_pdus(cc, npdus, nullptr);
    };
    if (disable_credits || cc == nullptr || cc->connector == nullptr)
        return check();
    dbprofile_t *profile = credits_profile(cc, au_holder_of(cc), "access_reserve_for_pdus");
    if (profile == nullptr)
        return check();
    accessuser_t payer{};
    int sessions = 0;
    logged_in_payer(cc, &payer, &sessions);
    if (!(payer.flags & PAYING)) {
        kax_free(payer.user);
        return check();
    }
    const int batched = batched_of(cc->connector);
    std::string unit = (payer.flags & ACCESSUSER_FLAG_CREDITS) ? "1" : unit_charge();
    CCLOG(cc, XLOG_DEBUG, "%s: %s reserving %d pdus at %s for user `%s'\n",
          "access_reserve_for_pdus", cc_name(cc), npdus, unit.c_str(), payer.user);
    int rc = 0;
    if (user_ops_writes_table(profile) && !batched) {
        // One UPDATE with the credit condition: the row itself decides.
        rc = check();
        if (rc == 0)
            rc = reserve_in_table(cc, profile, &payer, npdus, unit);
    } else {
        rc = reserve_held(cc, profile, &payer, npdus, unit, batched);
    }
    if (rc == 0 && taken != nullptr) {
        taken->cc = cc;
        taken->profile = profile;
        taken->userid = payer.userid;
        taken->flags = payer.flags;
        taken->user = payer.user != nullptr ? payer.user : "";
        taken->unit = unit;
        taken->left = npdus;
        taken->batched = batched;
    }
    kax_free(payer.user);
    return rc;
}

int access_reserve_for_pdus(connectorchild_t *cc, int npdus)
{
    if (npdus < 1)
        npdus = 1;
    if (reserved_ahead.cc != nullptr && reserved_ahead.cc != cc)
        access_reserve_release(reserved_ahead.cc);
    reserved_ahead_t taken;
    int rc = reserve_now(cc, npdus, false, &taken);
    if (rc == 0 && taken.cc != nullptr) {
        reserved_ahead_t &r = reserved_ahead;
        if (r.cc != cc)
            r = std::move(taken);
        else
            r.left += taken.left; // the same payer: a login does not change mid-request
    }
    return rc;
}

int access_take_parts(connectorchild_t *cc, int parts)
{
    if (parts < 1)
        parts = 1;
    reserved_ahead_t &r = reserved_ahead;
    int from_ahead = 0;
    if (cc != nullptr && r.cc == cc && r.left > 0) {
        from_ahead = std::min(parts, r.left);
        r.left -= from_ahead;
        parts -= from_ahead;
        if (parts == 0)
            return 0;
    }
    int rc = reserve_now(cc, parts, true, nullptr);
    if (rc != 0 && from_ahead > 0)
        r.left += from_ahead; // released with the rest
    return rc;
}

void access_give_back_parts(connectorchild_t *cc, int parts)
{
    if (parts < 1 || disable_credits || cc == nullptr || cc->connector == nullptr)
        return;
    dbprofile_t *profile = credits_profile(cc, au_holder_of(cc), __func__);
    if (profile == nullptr)
        return;
    accessuser_t payer{};
    int sessions = 0;
    logged_in_payer(cc, &payer, &sessions);
    if (payer.flags & PAYING) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s giving back %d pdus to user `%s'\n", __func__,
              cc_name(cc), parts, payer.user);
        if (payer.flags & ACCESSUSER_FLAG_CREDITS)
            user_add_op(profile, payer.userid, payer.user, COL_CREDITSSEND,
                        (" + " + std::to_string(parts)).c_str(), nullptr);
        else
            user_add_op(profile, payer.userid, payer.user, COL_CHARGE_BALANCE,
                        parts_term(parts, unit_charge()).c_str(), nullptr);
        if (!batched_of(cc->connector))
            user_ops_flush(0);
    }
    kax_free(payer.user);
}

void access_reserve_release(connectorchild_t *cc)
{
    if (cc == nullptr || reserved_ahead.cc != cc)
        return;
    reserved_ahead_t r = std::move(reserved_ahead);
    reserved_ahead = reserved_ahead_t{};
    if (r.left <= 0)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s giving back %d pdus to user `%s'\n", __func__, cc_name(cc),
          r.left, r.user.c_str());
    if (r.flags & ACCESSUSER_FLAG_CREDITS)
        user_add_op(r.profile, r.userid, r.user.c_str(), COL_CREDITSSEND,
                    (" + " + std::to_string(r.left)).c_str(), nullptr);
    else
        user_add_op(r.profile, r.userid, r.user.c_str(), COL_CHARGE_BALANCE,
                    parts_term(r.left, r.unit).c_str(), nullptr);
    if (!r.batched)
        user_ops_flush(0);
}

// ---- Correction after sending ---------------------------------------------------------------

// The per-PDU charge of the message as an amount: its CHARGE, else the charge list's
// result, else DEFAULT_CHARGE, else 1. Text that is no amount is logged and skipped.
static amount_t message_charge(connectorchild_t *cc, QE *qe, filterlist_t *charges)
{
    amount_t charge{};
    const char *option = qe_option_get(qe, MGP_KEY_CHARGE);
    if (option != nullptr && *option) {
        if (credits_parse_amount(option, &charge) == 0)
            return charge;
        CCLOG(cc, XLOG_WARNING, "%s: %s CHARGE `%s' of message `%s' is no amount, ignored\n",
              "accessuser_adjust", cc_name(cc), option, qe_id_s(qe));
    }
    if (charges != nullptr) {
        vbuf_t result;
        vbuf_init0(&result);
        if (filterlist_match(charges, qe, &result) && vbuf_length(&result) > 0) {
            int ok = credits_parse_amount(vbuf_notnull(&result), &charge) == 0;
            if (!ok)
                CCLOG(cc, XLOG_WARNING,
                      "%s: %s charge list gives `%s' for message `%s', no amount, ignored\n",
                      "accessuser_adjust", cc_name(cc), vbuf_notnull(&result), qe_id_s(qe));
            vbuf_freeptr(&result);
            if (ok)
                return charge;
        } else {
            vbuf_freeptr(&result);
        }
    }
    std::string fallback = credits_default_charge();
    if (fallback.empty() || credits_parse_amount(fallback.c_str(), &charge) != 0)
        charge = amount_t{1, 0};
    return charge;
}

// " + " the amount, or "" for 0.
static std::string term_of(int64_t value)
{
    return value != 0 ? " + " + std::to_string(value) : "";
}

void accessuser_adjust(connectorchild_t *cc, dbprofile_t *profile, QE *qe,
                       filterlist_t *charges, const accessuser_t *payer, int npdus,
                       int reserved_credits, const char *reserved, int batched)
{
    amount_t charge = message_charge(cc, qe, charges);
    std::string text = credits_amount_text(&charge);
    CCLOG(cc, XLOG_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n",
          __func__, cc_name(cc), qe_id_s(qe), npdus, text.c_str());
    if (payer->flags & ACCESSUSER_FLAG_CREDITS) {
        amount_t delta;
        amount_t back{-reserved_credits, 0};
        if (amount_multiply(&charge, npdus, &delta) != 0 || amount_add(&delta, &back) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s charge %s for %d pdus of user `%s' is out of range\n",
                  __func__, cc_name(cc), text.c_str(), npdus, payer->user);
            return;
        }
        // A positive delta lowers the credit: "creditssend = creditssend-2".
        std::string list;
        if (delta.i != 0)
            list = std::string("creditssend = creditssend") + (delta.i < 0 ? "+" : "") +
                   std::to_string(-(int64_t)delta.i);
        // A credits user made with no fraction has NULL there, and NULL plus anything stays
        // NULL: the fraction would never be given back.
        if (delta.d != 0)
            list += std::string(list.empty() ? "" : ", ") +
                    "creditssenddec = COALESCE(creditssenddec, 0)" + (delta.d < 0 ? "+" : "") +
                    std::to_string(-(int64_t)delta.d);
        if (list.empty())
            return;
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "zovuser");
        vbuf_append(&sql, (" SET " + list + " WHERE userid=" + std::to_string(payer->userid))
                              .c_str());
        int rc = db_run_sql(profile, &sql);
        vbuf_freeptr(&sql);
        if (rc != 0) {
            // Not lost: the pending changes write it with the next flush.
            user_add_op(profile, payer->userid, payer->user, COL_CREDITSSEND,
                        term_of(delta.i < 0 ? -(int64_t)delta.i : 0).c_str(),
                        term_of(delta.i > 0 ? delta.i : 0).c_str());
            user_add_op(profile, payer->userid, payer->user, COL_CREDITSSENDDEC,
                        term_of(delta.d < 0 ? -(int64_t)delta.d : 0).c_str(),
                        term_of(delta.d > 0 ? delta.d : 0).c_str());
        }
    } else if (payer->flags & ACCESSUSER_FLAG_BALANCE) {
        std::string adds = std::string(" + ") + (reserved != nullptr ? reserved : "1");
        std::string subs;
        if (npdus != 0)
            subs = " + " + (npdus != 1 ? std::to_string(npdus) + " * " : "") + text;
        user_add_op(profile, payer->userid, payer->user, COL_CHARGE_BALANCE, adds.c_str(),
                    subs.c_str());
        if (!batched)
            user_ops_flush(0);
    }
}

void accessuser_charge_lookup(dbprofile_t *profile, const accessuser_t *payer, int batched)
{
    user_add_op(profile, payer->userid, payer->user, COL_CREDITSLOOKUP, nullptr, " + 1");
    if (!batched)
        user_ops_flush(0);
}

static int never_charged(int msgtype)
{
    switch (msgtype) {
    case MGP_MSGTYPE_DLR:
    case MGP_MSGTYPE_QUERY:
    case MGP_MSGTYPE_DELETE:
    case MGP_MSGTYPE_QUERY_RESP:
    case MGP_MSGTYPE_DELETE_RESP:
    case MGP_MSGTYPE_MODIFY:
    case MGP_MSGTYPE_RAW:
    case MGP_MSGTYPE_TUNNEL_DLR:
        return 1;
    default:
        return 0;
    }
}

static void count_option(mgp_option_t *, void *arg)
{
    ++*(int *)arg;
}

void access_chargemore(connectorchild_t *cc, QE *qe)
{
    if (disable_credits || qe == nullptr)
        return;
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    if (never_charged(msgtype))
        return;
    accessuser_t payer{};
    dbprofile_t *profile = nullptr;
    connector_t *paying = nullptr;
    std::string reserved;
    int reserved_credits = 0;

    // The sender: the user named on the receiving connector.
    const char *cname = qe_option_get(qe, MGP_KEY_CONNECTOR);
    const char *uname = qe_option_get(qe, MGP_KEY_USERNAME);
    connector_t *in = cname != nullptr && *cname ? connector_getbyname(cname) : nullptr;
    if (in != nullptr && uname != nullptr && *uname) {
        connectorchild_t *dummy = connector_getdummychild(in);
        profile = credits_profile(dummy, in->auh, __func__);
        if (profile != nullptr && accessuser_getau_info(dummy, uname, &payer) == 0) {
            paying = in;
            // The receiving connector counts the parts as it did when it reserved them.
            int parts = access_chargeable_parts(in, qe);
            reserved = parts_term(parts, unit_charge()).substr(3);
            reserved_credits = parts;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s updating charges for user `%s' after sending MT `%s'\n",
                  __func__, cc_name(cc), payer.user, qe_id_s(qe));
        }
    }
    // Else a message with its own price is paid by the user logged in where it is sent.
    const char *chargeopt = qe_option_get(qe, MGP_KEY_CHARGE);
    if (paying == nullptr && chargeopt != nullptr && *chargeopt && cc != nullptr &&
        cc->connector != nullptr) {
        profile = credits_profile(cc, cc->connector->auh, __func__);
        if (profile != nullptr) {
            mutex_lock(cc->userlock);
            accessuser_t *au = cc->au;
            if (au != nullptr) {
                mutex_lock(au->lock);
                payer.userid = au->userid;
                payer.flags = au->flags;
                payer.user = xstrdup(au->user);
                payer.charges = au->charges;
                mutex_unlock(au->lock);
                paying = cc->connector;
                reserved.assign(1, '0'); // nothing was reserved for this payer
            }
            mutex_unlock(cc->userlock);
        }
    }
    if (paying == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", __func__,
              cc_name(cc), qe_id_s(qe));
        kax_free(payer.user);
        return;
    }
    int batched = batched_of(paying);
    if (msgtype == MGP_MSGTYPE_HLR_LOOKUP) {
        if (globalprofile_schema > 44)
            accessuser_charge_lookup(profile, &payer, batched);
        kax_free(payer.user);
        return;
    }
    int npdus = qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 0);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s message `%s' has %d pdus %d acked %d nacked\n", __func__,
          cc_name(cc), qe_id_s(qe), npdus, qe->npdusacked, qe->npdusnaked);
    connector_t *sending = cc != nullptr ? cc->connector : nullptr;
    if (sending != nullptr &&
        (connector_getflags(sending, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_NOCHARGEFAILED))
        npdus = qe->npdusacked;
    // A message reassembled from parts had one reservation per part (one PART_ID each).
    int merged = 0;
    qe_foreach_keyed_option(qe, MGP_KEY_PART_ID, count_option, &merged);
    if (merged > 1) {
        // Each part was reserved on its own, as one PDU.
        if (reserved_credits != 0) {
            reserved = parts_term(merged, unit_charge()).substr(3);
            reserved_credits = merged;
        } else {
            reserved = std::to_string(merged) + " * " + reserved;
        }
        if (npdus < merged)
            npdus = merged;
    }
    filterlist_t *charges = payer.charges;
    if (charges == nullptr && sending != nullptr)
        charges = sending->charges;
    accessuser_adjust(cc, profile, qe, charges, &payer, npdus, reserved_credits,
                      reserved.c_str(), batched);
    kax_free(payer.user);
}

// ---- The balance ------------------------------------------------------------------------

void access_get_charge_balance(connectorchild_t *cc, vbuf_t *buffer, const char *column,
                               const char *user)
{
    vbuf_truncateat(buffer, buffer->ptr);
    if (cc == nullptr)
        return;
    dbprofile_t *profile = credits_profile(cc, au_holder_of(cc), __func__);
    if (profile == nullptr)
        return;
    int userid = 0;
    if (user == nullptr) {
        mutex_lock(cc->userlock);
        accessuser_t *au = cc->au;
        if (au != nullptr) {
            mutex_lock(au->lock);
            if (column != nullptr || (au->flags & ACCESSUSER_FLAG_BALANCE))
                userid = au->userid;
            mutex_unlock(au->lock);
        }
        mutex_unlock(cc->userlock);
        if (userid == 0)
            return;
    }
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ");
    vbuf_append(&sql, column != nullptr ? column : "charge_balance");
    vbuf_append(&sql, " from ");
    db_appendtablename(&sql, "zovuser");
    if (user != nullptr) {
        vbuf_append(&sql, " WHERE username = ");
        db_appendstring(dbh, &sql, user);
    } else {
        vbuf_append(&sql, (" WHERE userid = " + std::to_string(userid)).c_str());
    }
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    dbrow_t *row = dbresult_get_row(res, 0);
    vbuf_t *field = row != nullptr ? dbrow_field(row, 0) : nullptr;
    if (field != nullptr)
        vbuf_appendbuf(buffer, field);
    dbresult_free(res);
}
