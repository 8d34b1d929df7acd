// Paused destinations in the table "failed_addresses" of the global database profile.
#include "message/failure.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "store/db.h"

#define FAILURE_TABLE "failed_addresses"
#define FAILURE_DEFAULT_PAUSE 86400

// Written by failure_init while the connector threads stand still (start, refresh pause);
// atomic so that a reader never sees a torn value.
static std::atomic<int64_t> fail_destaddr_max{0};
static std::atomic<int64_t> max_failure_count{127};
static std::atomic<int64_t> max_failure_pause{FAILURE_DEFAULT_PAUSE};

// The CREATE TABLE text of both start-up errors; every %s is the plain table name.
#define FAILURE_CREATE_TABLE                                                                \
    "CREATE TABLE %s (\n"                                                                 \
    "  `id` INTEGER NOT NULL AUTO_INCREMENT,\n"                                           \
    "  `destaddr` VARCHAR (255) NOT NULL,\n"                                              \
    "  `failure_count` TINYINT UNSIGNED default 1 NOT NULL,\n"                            \
    "  `next_delay` INTEGER UNSIGNED default 900 NOT NULL,\n"                             \
    "  `retry_after` DATETIME NOT NULL,\n"                                                \
    "  PRIMARY KEY(id),\n"                                                                \
    "  UNIQUE unique_%s_destaddr (destaddr)\n"                                            \
    ");\n"

// The largest value a failure_count column of the declared type holds; the count is
// capped there so that a strict server never refuses the update.
static int64_t failure_count_limit(const char *type)
{
    static const struct {
        const char *type;
        int64_t limit;
    } limits[] = {
        {"tinyint(3) unsigned", 255},
        {"smallint(6)", 32767},
        {"smallint(5) unsigned", 65535},
        {"mediumint(9)", 8388607},
        {"mediumint(8) unsigned", 16777215},
        {"int(11)", 2147483647},
        {"int(10) unsigned", 4294967295LL},
    };
    for (const auto &l : limits)
        if (type != nullptr && strcmp(type, l.type) == 0)
            return l.limit;
    return 127;
}

// DESCRIBE of the table: 0 when the four columns are there (max_failure_count set from
// the type of failure_count), else -1 with the CREATE TABLE text logged.
static int failure_check_table(dbprofile_t *profile)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "DESCRIBE ");
    db_appendtablename(&sql, FAILURE_TABLE);
    dbresult_t *res = db_fetch_sql(profile, &sql);
    vbuf_freeptr(&sql);

    int typecol = -1;
    for (int i = 0; res != nullptr && i < res->nfields; i++)
        if (res->colnames != nullptr && res->colnames[i] != nullptr &&
            strcmp(res->colnames[i], "Type") == 0)
            typecol = i;
    int have_destaddr = 0, have_count = 0, have_delay = 0, have_retry = 0;
    int nrows = 0;
    dbrow_t *row;
    while ((row = dbresult_fetchrow(res)) != nullptr) {
        nrows++;
        vbuf_t *name = dbrow_field(row, 0);
        if (name == nullptr)
            continue;
        if (vbuf_strcmp(name, "destaddr") == 0) {
            have_destaddr = 1;
        } else if (vbuf_strcmp(name, "failure_count") == 0) {
            have_count = 1;
            vbuf_t *type = typecol >= 0 ? dbrow_field(row, typecol) : nullptr;
            max_failure_count = failure_count_limit(type != nullptr ? vbuf_notnull(type) : nullptr);
        } else if (vbuf_strcmp(name, "next_delay") == 0) {
            have_delay = 1;
        } else if (vbuf_strcmp(name, "retry_after") == 0) {
            have_retry = 1;
        }
    }
    dbresult_free(res);

    if (nrows == 0) {
        xlog(XLOG_ERROR,
             "The option FAIL_DESTADDR_MAX is set, but the database table %s is missing. This "
             "table can be created using the SQL below.\n" FAILURE_CREATE_TABLE,
             FAILURE_TABLE, FAILURE_TABLE, FAILURE_TABLE);
        return -1;
    }
    if (!have_destaddr || !have_count || !have_delay || !have_retry) {
        xlog(XLOG_ERROR,
             "The database table %s used by the FAIL_DESTADDR_MAX option exists, but does not "
             "have all the necessary columns. Please recreate it using the SQL below.\n"
             FAILURE_CREATE_TABLE,
             FAILURE_TABLE, FAILURE_TABLE, FAILURE_TABLE);
        return -1;
    }
    return 0;
}

// FAIL_DESTADDR_MAX_PAUSE: one number with an optional time unit; anything else keeps the
// default with an ERROR.
static void failure_read_pause(dynconf3_t *dc3)
{
    static const char fn[] = "failure_init";
    int64_t pause = FAILURE_DEFAULT_PAUSE;
    vbuf_t *text = nullptr;
    dynconf3_get_string_value(dc3, CONF_FAIL_DESTADDR_MAX_PAUSE, &text);
    if (vbuf_length(text) > 0) {
        int64_t vals[2] = {0, 0};
        int nvals = 0;
        char unit = 0;
        if (dynconf_parse_rotate_values("FAIL_DESTADDR_MAX_PAUSE", vbuf_notnull(text), vals,
                                        &nvals, &unit) != 0 ||
            nvals != 1 || vals[0] < 0) {
            xlog(XLOG_ERROR,
                 "%s: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a number "
                 "followed by a time unit (s, m, h, d, w)\n",
                 fn);
        } else {
            pause = vals[0] * dynconf_time_unit(unit);
        }
    }
    vbuf_destroy_ptr(&text);
    max_failure_pause = pause;

    vbuf_t human;
    vbuf_init0(&human);
    vbuf_append_human_delta_time(&human, pause);
    xlog(XLOG_DEBUG, "%s: Will pause failed addresses for a maximum of %s\n", fn,
         vbuf_notnull(&human));
    vbuf_freeptr(&human);
}

int failure_init(dynconf3_t *dc3)
{
    int64_t max = dynconf3_get_long_value(dc3, CONF_FAIL_DESTADDR_MAX, 0);
    // A negative count would pause an address at its first failure; it means off, as 0.
    if (max <= 0) {
        fail_destaddr_max = 0;
        return 0;
    }
    dbprofile_t *profile = db_getglobalprofile();
    if (profile == nullptr) {
        xlog(XLOG_ERROR, "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.\n");
        fail_destaddr_max = 0;
        return -1;
    }
    if (failure_check_table(profile) != 0) {
        fail_destaddr_max = 0;
        return -1;
    }
    failure_read_pause(dc3);
    fail_destaddr_max = max;
    return 0;
}

// The address as an SQL expression: TRIM of the driver's quoted text, so that every
// statement finds the row by the same trimmed form.
static void append_trimmed_address(DBH *dbh, vbuf_t *sql, const char *text, int len)
{
    vbuf_append(sql, "TRIM(");
    db_appendstring2(dbh, sql, text, len);
    vbuf_append(sql, ")");
}

void failure_update(const char *destaddr, int is_ok)
{
    int64_t max = fail_destaddr_max;
    if (max <= 0 || destaddr == nullptr || *destaddr == 0)
        return;
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (dbh == nullptr)
        return;
    int len = (int)strlen(destaddr);
    vbuf_t sql;
    vbuf_init0(&sql);
    if (is_ok) {
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, FAILURE_TABLE);
        vbuf_append(&sql, " WHERE `destaddr` = ");
        append_trimmed_address(dbh, &sql, destaddr, len);
    } else {
        // The assignments of ON DUPLICATE KEY UPDATE see the values assigned before them:
        // the raised count decides whether this failure pauses, and the pause uses the
        // delay before it is doubled.
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, FAILURE_TABLE);
        vbuf_append(&sql, " (`destaddr`, `retry_after`) VALUES (");
        append_trimmed_address(dbh, &sql, destaddr, len);
        vbuf_append(&sql, ", NOW()");
        vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE");
        vbuf_append(&sql, " `failure_count` = LEAST(`failure_count` + 1, ");
        vbuf_appendint64(&sql, max_failure_count);
        vbuf_append(&sql, ")");
        vbuf_append(&sql, ", `retry_after` = CASE WHEN `failure_count` < ");
        vbuf_appendint64(&sql, max);
        vbuf_append(&sql, "   THEN NOW()   ELSE GREATEST(`retry_after`, DATE_ADD(NOW(), "
                          "INTERVAL `next_delay` SECOND)) END");
        vbuf_append(&sql, ", `next_delay` = CASE WHEN `failure_count` < ");
        vbuf_appendint64(&sql, max);
        vbuf_append(&sql, "   THEN `next_delay`   ELSE LEAST(`next_delay` * 2, ");
        vbuf_appendint64(&sql, max_failure_pause);
        vbuf_append(&sql, ") END");
    }
    dbh_run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
}

int failure_blocked(const vbuf_t *destaddr)
{
    if (fail_destaddr_max <= 0 || vbuf_length(destaddr) == 0)
        return 0;
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (dbh == nullptr)
        return 0;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT `retry_after` > NOW() FROM ");
    db_appendtablename(&sql, FAILURE_TABLE);
    vbuf_append(&sql, " WHERE `destaddr` = ");
    append_trimmed_address(dbh, &sql, reinterpret_cast<const char *>(destaddr->ptr),
                           (int)destaddr->len);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    int paused = dbrow_int(dbresult_get_row(res, 0), 0, 0) > 0;
    dbresult_free(res);
    return paused;
}
