// The user table: users read from a database profile at each login, their address lists,
// and the login records and locks written back. Every name and address in the SQL goes
// through the driver's quoting (db_appendstring).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "routing/filterlist.h"
#include "routing/routelist.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/regexp.h"
#include "runtime/secretcmp.h"
#include "runtime/seqno.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/accessuserholder.h"
#include "store/db.h"
#include "store/dbsql.h"
#include "store/ipaccess.h"
#include "store/oauth.h"
#include "store/sat.h"

// Column positions of the user query.
enum {
    AUQ_USERID = 0,
    AUQ_USERNAME = 1,
    AUQ_PASSWORD = 2,
    AUQ_CREDITS = 3,
    AUQ_USERGROUP = 4,
    AUQ_ROUTING = 5,
    AUQ_CLIENTCONFIG = 6,
    AUQ_MD5PASSWORD = 7,
    AUQ_CREDITSDEC = 8,
    AUQ_CHARGES = 9,
    AUQ_BALANCE = 10,
    AUQ_MODE = 11,
    AUQ_CERT = 12,
    AUQ_MIN_VP = 13,
    AUQ_MAX_VP = 14,
    AUQ_DLR_DELAY = 15,
    AUQ_EXPIRED = 16,
    AUQ_CRYPT = 17,
    AUQ_RELOADABLE = 18,
    AUQ_IP = 30,
};

static const char *field_text(dbrow_t *row, int col)
{
    if (row == nullptr)
        return nullptr;
    vbuf_t *f = dbrow_field(row, col);
    return f != nullptr && f->len > 0 ? vbuf_notnull(f) : nullptr;
}

static const char *nameno(connectorchild_t *cc)
{
    return cc_name(cc);
}

void accessuser_add_expires(vbuf_t *sql)
{
    vbuf_append(sql, globalprofile_schema > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
}

void accessuser_add_crypt_password(vbuf_t *sql)
{
    vbuf_append(sql, globalprofile_schema > 41 ? ", u.crypt_password" : ", NULL");
}

void accessuser_add_valid_sources(vbuf_t *sql)
{
    vbuf_append(sql, globalprofile_schema > 45 ? ", u.valid_sources" : ", NULL");
}

void accessuser_add_throttle(vbuf_t *sql)
{
    vbuf_append(sql, globalprofile_schema > 46 ? ", u.throttle" : ", NULL");
}

// The optional columns that the schema version gives the user table.
static int schema_columns(int schema)
{
    return (schema > 40 ? AUCOL_EXPIRES : 0) | (schema > 41 ? AUCOL_CRYPT : 0) |
           (schema > 45 ? AUCOL_VALID_SOURCES : 0) | (schema > 46 ? AUCOL_THROTTLE : 0);
}

// The optional columns the user queries read: those of the schema version when DBPROFILE
// gives one; without it, those the user table has, looked up in the table itself (once
// per setting of the connector's table). Reading none of them would drop the users'
// expiry, hashed passwords and sender restrictions without a word. -1 when the table
// cannot be read: no user is read then either.
static int userdb_columns(accessuserholder_t *holder, DBH *dbh)
{
    if (globalprofile_schema >= 0)
        return schema_columns(globalprofile_schema);
    int known = holder != nullptr ? holder->columns.load() : -1;
    if (known >= 0)
        return known;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT * FROM ");
    db_appendtablename(&sql, "zovuser");
    vbuf_append(&sql, " WHERE 1=0");
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    if (res == nullptr || res->colnames == nullptr) {
        dbresult_free(res);
        xlog(XLOG_WARNING, "%s: cannot read the columns of the user table\n", __func__);
        return -1;
    }
    static const struct {
        const char *name;
        int bit;
    } optional[] = {{"expires_at", AUCOL_EXPIRES},
                    {"crypt_password", AUCOL_CRYPT},
                    {"valid_sources", AUCOL_VALID_SOURCES},
                    {"throttle", AUCOL_THROTTLE}};
    int columns = 0;
    for (int i = 0; i < res->nfields; i++)
        for (const auto &o : optional)
            if (res->colnames[i] != nullptr && strcasecmp(res->colnames[i], o.name) == 0)
                columns |= o.bit;
    dbresult_free(res);
    xlog(XLOG_DEBUG, "%s: no schema version (DBPROFILE): the user table has optional "
         "columns 0x%x\n", __func__, columns);
    if (holder != nullptr)
        holder->columns = columns;
    return columns;
}

// The reloadable columns for a table with the given optional columns.
static void append_reloadable_fields(vbuf_t *sql, int columns)
{
    vbuf_append(sql, ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr"
                     ",u.throughput,u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
    vbuf_append(sql, columns & AUCOL_VALID_SOURCES ? ", u.valid_sources" : ", NULL");
    vbuf_append(sql, columns & AUCOL_THROTTLE ? ", u.throttle" : ", NULL");
}

int au_append_reloadable_fields(vbuf_t *sql)
{
    append_reloadable_fields(sql, schema_columns(globalprofile_schema));
    return 12;
}

// "YYYY-MM-DD HH:MM:SS" read as local time; 0 when the text has another form.
static time_t parse_sqltime(const char *text)
{
    struct tm tm = {};
    if (text == nullptr || strlen(text) <= 17 ||
        sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    time_t t = xmktime(&tm);
    return t < 0 ? 0 : t;
}

static void format_sqltime(time_t t, char *out, size_t size)
{
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(out, size, "20%02d-%02d-%02d %02d:%02d:%02d", tm.tm_year % 100, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void au_update_reloadable_fields(accessuser_t *au, dbrow_t *row, int pos)
{
    const char *pool = field_text(row, pos + 0);
    au->satpool_create = pool != nullptr ? satpool_find(pool) : nullptr;
    au_set_text(au, &au->route, field_text(row, pos + 1));
    au_set_text(au, &au->routedlr, field_text(row, pos + 2));
    au_set_text(au, &au->routesat, field_text(row, pos + 3));
    au_set_text(au, &au->forcesourceaddr, field_text(row, pos + 4));
    if (field_text(row, pos + 5) != nullptr) {
        int speed = dbrow_int(row, pos + 5, -1);
        au->throttle = throttle_update(au->throttle, speed, speed);
    }
    au->maxsessions = dbrow_int(row, pos + 6, 0);
    au->idletimeout = dbrow_int(row, pos + 7, 0);
    au->lockeduntil = parse_sqltime(field_text(row, pos + 8));
    au->failedlogins = dbrow_int(row, pos + 9, 0);
    // The list is rebuilt from the column every time, so that it is exactly the column's.
    pbuf_t *fresh = pbuf_create(0, 0, kax_free);
    const char *sources = field_text(row, pos + 10);
    if (sources != nullptr) {
        regexp_matcher_t m = {};
        if (matcher_init_regexp(&m, "\\s*([^|\\s]+)(\\s*\\|\\s*(.*))?") == 0) {
            accessuser_parseinfo_t info = {};
            info.matcher_valid_source = &m;
            pbuf_t *old = au->valid_source_addresses;
            au->valid_source_addresses = fresh;
            if (au_parse_valid_sources(&info, au, sources) != 0)
                xlog(XLOG_WARNING, "%s: user %s: valid_sources `%s' only partly read\n",
                     __func__, au->user, sources);
            au->valid_source_addresses = old;
        }
        matcher_destroy(&m);
    }
    pbuf_free(au->valid_source_addresses);
    au->valid_source_addresses = fresh;
    au_set_text(au, &au->throttleName, field_text(row, pos + 11));
}

// The setting of a crypt(3) hash that stands in for a row without one: checking a password
// costs the same hash whatever the row holds, and when there is no row at all.
static const char DUMMY_CRYPT_SETTING[] = "$6$zovNoSuchUser$";

int au_password_is_ok(connectorchild_t *cc, const char *name, const char *password,
                      dbrow_t *row, int pos_password, int pos_md5, int pos_crypt,
                      const char **stored, int *flags)
{
    const char *crypted = field_text(row, pos_crypt);
    const char *md5 = field_text(row, pos_md5);
    const char *plain = field_text(row, pos_password);
    *stored = "";
    if (crypted == nullptr && md5 != nullptr) {
        *flags |= ACCESSUSER_FLAG_MD5;
        *stored = md5;
    } else if (crypted == nullptr && plain != nullptr) {
        *stored = plain;
    }
    // A lookup by name checks no password.
    if (password == nullptr)
        return 1;
    // Every check makes one crypt(3) hash, one MD5 digest and one comparison, so that its
    // time tells neither which kind of password the user has nor whether there is a user.
    int crypt_ok = au_crypt_ok(cc, name, crypted != nullptr ? crypted : DUMMY_CRYPT_SETTING,
                               password);
    int md5_ok = au_md5_equal(password, md5 != nullptr ? md5 : "");
    int plain_ok = secret_streq(password, plain != nullptr ? plain : "");
    if (row == nullptr)
        return 0;
    if (crypted != nullptr)
        return crypt_ok;
    if (md5 != nullptr) {
        // A hash of the password is as secret as the password: the log says only that one is set.
        xlog(XLOG_DEBUG2, "%s: %s md5password in database\n", __func__, nameno(cc));
        return md5_ok;
    }
    xlog(XLOG_DEBUG2, "%s: %s password provided: yes, in the database: %s\n", __func__,
         nameno(cc), plain != nullptr ? "yes" : "no");
    // All password columns NULL (or empty): the user has no password, and logs in by
    // certificate, address or token only, never with an empty password.
    return plain != nullptr && plain_ok;
}

accessuser_t *au_from_row(connectorchild_t *cc, const char *name, const char *password,
                          dbresult_t *res, int ip_column, int check_password, int reload_column)
{
    dbrow_t *row = dbresult_get_row(res, 0);
    const char *username = field_text(row, AUQ_USERNAME);
    // The database may compare names without case; the login name must match exactly.
    if (username == nullptr || name == nullptr || strcmp(username, name) != 0)
        row = nullptr;
    const char *stored = "";
    int flags = 0;
    // The password is checked before anything else is decided, and also without a row: a
    // name that is no user costs the same time as a wrong password.
    int password_ok = !check_password ||
                      au_password_is_ok(cc, name, password, row, AUQ_PASSWORD, AUQ_MD5PASSWORD,
                                        AUQ_CRYPT, &stored, &flags);
    if (row == nullptr)
        return nullptr;
    if (dbrow_int(row, AUQ_EXPIRED, 0) > 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s user %s has expired\n", __func__, nameno(cc), name);
        return nullptr;
    }
    if (!password_ok)
        return nullptr;
    if (!check_password)
        stored = "";
    if (field_text(row, AUQ_BALANCE) != nullptr) {
        flags |= ACCESSUSER_FLAG_BALANCE;
        xlog(XLOG_DEBUG2, "%s: %s user %s has positive charge_balance? `%s'\n", __func__,
             nameno(cc), name, field_text(row, AUQ_BALANCE));
    } else {
        flags |= ACCESSUSER_FLAG_CREDITS;
    }
    accessuser_t *au = accessuser_create(name, nullptr, ACCESSUSER_PERMS_USER);
    au_set_text(au, &au->password, stored);
    if (au->password == nullptr)
        au->password = xstrdup("");
    au->flags |= flags;
    au->userid = dbrow_int(row, AUQ_USERID, 0);
    au_update_reloadable_fields(au, row, reload_column);
    au_set_text(au, &au->crypt_password, field_text(row, AUQ_CRYPT));
    if (au->flags & ACCESSUSER_FLAG_CREDITS) {
        if (amount_parseptr(&au->creditssend, field_text(row, AUQ_CREDITS)) != 0)
            au->creditssend = amount_t{};
        if (field_text(row, AUQ_CREDITSDEC) != nullptr)
            au->creditssend.d = dbrow_int(row, AUQ_CREDITSDEC, 0);
    }
    const char *group = field_text(row, AUQ_USERGROUP);
    if (group != nullptr) {
        if (strcasecmp(group, "GUEST") == 0)
            au->perms = ACCESSUSER_PERMS_GUEST;
        else if (strcasecmp(group, "ADMIN") == 0)
            au->perms = ACCESSUSER_PERMS_ADMIN;
        else if (strcasecmp(group, "INTERNAL") == 0)
            au->perms = ACCESSUSER_PERMS_INTERNAL;
    }
    const char *routing = field_text(row, AUQ_ROUTING);
    if (routing != nullptr)
        au->routelist = routelist_load(au->routelist, routing);
    au_set_text(au, &au->clientconfig, field_text(row, AUQ_CLIENTCONFIG));
    const char *charges = field_text(row, AUQ_CHARGES);
    au->charges = charges != nullptr ? filterlist_findbyname(charges) : nullptr;
    const char *mode = field_text(row, AUQ_MODE);
    if (mode != nullptr && strcmp(mode, "RX") == 0)
        au->flags |= ACCESSUSER_FLAG_RX;
    au_set_text(au, &au->cert_fp, field_text(row, AUQ_CERT));
    au->min_vp = dbrow_int(row, AUQ_MIN_VP, 0);
    au->max_vp = dbrow_int(row, AUQ_MAX_VP, 0);
    const char *delay = field_text(row, AUQ_DLR_DELAY);
    if (delay != nullptr && tv_parse(&au->dlr_delay, delay) != 0)
        au->dlr_delay.tv_sec = -1;
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s user %s: id=%d, perms=0x%x, flags=0x%x, maxsessions=%d, idletimeout=%d\n",
          __func__, nameno(cc), au->user, au->userid, au->perms, au->flags, au->maxsessions,
          au->idletimeout);
    if (ip_column >= 0)
        accessuser_load_access_from_dbresult(au, res, ip_column, get_timing_secs(nullptr));
    return au;
}

// The profile of the connector's user table, or NULL (with the warning when it is named
// but missing).
static dbprofile_t *userdb_profile(connectorchild_t *cc, const char *func)
{
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr || holder->dbname == nullptr)
        return nullptr;
    if (holder->dbprofile == nullptr)
        CCLOG(cc, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", func, nameno(cc),
              holder->dbname);
    return holder->dbprofile;
}

// The peer address of the instance, "" for none. Not to be called under the holder's lock,
// which comes after the instance's userlock.
static std::string peer_ip(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    return ip;
}

accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *name, const char *password,
                                  int with_ip, int check_password)
{
    return au_getau_db_from(cc, peer_ip(cc).c_str(), name, password, with_ip, check_password);
}

// Runs the user query for name on dbh: the result (the caller's), NULL when it failed.
// with_ip: joined with the connector's address rows.
static dbresult_t *userdb_query(accessuserholder_t *holder, DBH *dbh, connector_t *connector,
                                const char *name, int with_ip)
{
    int columns = userdb_columns(holder, dbh);
    if (columns < 0)
        return nullptr;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup"
                      ", u.routing, u.clientconfig , u.md5password, u.creditssenddec"
                      ", u.charges, u.charge_balance>0, u.mode, u.cert_fingerprint, u.min_vp"
                      ", u.max_vp, u.dlr_delay");
    vbuf_append(&sql, columns & AUCOL_EXPIRES ? ", u.expires_at < NOW() as expired" : ", NULL");
    vbuf_append(&sql, columns & AUCOL_CRYPT ? ", u.crypt_password" : ", NULL");
    append_reloadable_fields(&sql, columns);
    if (with_ip)
        vbuf_append(&sql, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "zovuser");
    vbuf_append(&sql, " u");
    if (with_ip) {
        vbuf_append(&sql, ", ");
        db_appendtablename(&sql, "zovuseraccess");
        vbuf_append(&sql, " ua");
    }
    vbuf_append(&sql, " WHERE u.username=");
    db_appendstring(dbh, &sql, name);
    if (with_ip) {
        vbuf_append(&sql, " AND u.userid=ua.userid  AND ( ua.connector=");
        db_appendstring(dbh, &sql, connector_name(connector));
        vbuf_append(&sql, " OR ua.connector='*' )");
    }
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    return res;
}

accessuser_t *au_getau_db_from(connectorchild_t *cc, const char *remoteip, const char *name,
                               const char *password, int with_ip, int check_password)
{
    dbprofile_t *profile = userdb_profile(cc, "accessuser_getau_db");
    if (profile == nullptr || name == nullptr)
        return nullptr;
    std::string ip = remoteip != nullptr ? remoteip : "";
    // A local peer that PERMIT_LOCALHOST admits needs no address row.
    if (with_ip && !ip.empty() && ipaccess_isok(nullptr, ip.c_str()))
        with_ip = 0;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return nullptr;
    dbresult_t *res = userdb_query(au_holder_of(cc), dbh, cc->connector, name, with_ip);
    dbh_release(dbh);
    accessuser_t *au = au_from_row(cc, name, password, res, with_ip ? AUQ_IP : -1,
                                   check_password, AUQ_RELOADABLE);
    dbresult_free(res);
    if (au == nullptr && password != nullptr)
        au = oauth_find_user(cc, name, password);
    return au;
}

int au_reread_db(connector_t *connector, dbprofile_t *profile, const char *name,
                 accessuser_t **fresh)
{
    *fresh = nullptr;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return -1;
    dbresult_t *res = userdb_query(connector->auh, dbh, connector, name, 0);
    dbh_release(dbh);
    if (res == nullptr)
        return -1;
    // With the password columns as stored (no password given passes the check), so that a
    // changed password shows.
    *fresh = au_from_row(nullptr, name, nullptr, res, -1, 1, AUQ_RELOADABLE);
    dbresult_free(res);
    if (*fresh == nullptr)
        return 0;
    accessuser_load_ipaccess(connector, *fresh, get_timing_secs(nullptr));
    if ((*fresh)->access == nullptr) {
        accessuser_free(*fresh);
        *fresh = nullptr;
        return -1;
    }
    return 0;
}

int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *condition)
{
    accessuserholder_t *holder = au_holder_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter, dbprofile `%s', user %s\n", __func__, nameno(cc),
          holder != nullptr && holder->dbname != nullptr ? holder->dbname : "", au->user);
    if (holder == nullptr || holder->dbname == nullptr)
        return 0;
    dbprofile_t *profile = userdb_profile(cc, __func__);
    if (profile == nullptr)
        return 10;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return 10;
    int columns = userdb_columns(holder, dbh);
    if (columns < 0) {
        dbh_release(dbh);
        return 10;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ");
    vbuf_append(&sql, condition != nullptr ? condition : "1");
    vbuf_append(&sql, columns & AUCOL_EXPIRES ? ", u.expires_at < NOW() as expired" : ", NULL");
    append_reloadable_fields(&sql, columns);
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "zovuser");
    vbuf_append(&sql, " u WHERE u.userid=");
    vbuf_append(&sql, std::to_string(au->userid).c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    dbrow_t *row = dbresult_get_row(res, 0);
    int ret = 0;
    if (row == nullptr || dbrow_int(row, 1, 0) > 0) {
        ret = 10;
        // A row that is gone or expired (not a query that failed) ends the user's other
        // sessions too; accessuser_end_revoked does it once no lock is held.
        if (res != nullptr && !(au->flags & ACCESSUSER_FLAG_REVOKED)) {
            au->flags |= ACCESSUSER_FLAG_REVOKED;
            holder->revoke_pending = true;
        }
    } else {
        au_update_reloadable_fields(au, row, 2);
        if (au->lockeduntil > xgetsecs2(__func__) && !(au->flags & ACCESSUSER_FLAG_REVOKED)) {
            // A locked user keeps no session either.
            au->flags |= ACCESSUSER_FLAG_REVOKED;
            holder->revoke_pending = true;
        }
        char when[32];
        format_sqltime(au->lockeduntil, when, sizeof when);
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s\n",
              __func__, nameno(cc), au->failedlogins, au->idletimeout, au->maxsessions,
              dbrow_int(row, 2 + 5, -1), au->lockeduntil > 0 ? when : "-");
        if (condition != nullptr) {
            const char *value = field_text(row, 0);
            int n = dbrow_int(row, 0, 0);
            CCLOG(cc, XLOG_DEBUG, "%s: %s user %s returns `%s' (%d) for query `%s'\n", __func__,
                  nameno(cc), au->user, value != nullptr ? value : "", n, condition);
            if (n <= 0) {
                std::string text = std::string("query `") + condition + "' returns `" +
                                   (value != nullptr ? value : "") +
                                   "' instead of `1' on connector " +
                                   connector_name(cc->connector) + " for user " + au->user +
                                   ", so the message is rejected";
                vbuf_t buf;
                vbuf_init0(&buf);
                vbuf_append(&buf, text.c_str());
                periodic_entry(cc, XLOG_WARNING, &buf);
                vbuf_freeptr(&buf);
                ret = 16;
            }
        }
    }
    dbresult_free(res);
    return ret;
}

int smsc_updateuser_login(connectorchild_t *cc, accessuser_t *au, const char *column, time_t when)
{
    return au_updateuser_login_from(cc, peer_ip(cc).c_str(), au, column, when);
}

int au_updateuser_login_from(connectorchild_t *cc, const char *remoteip, accessuser_t *au,
                             const char *column, time_t when)
{
    static const char fn[] = "smsc_updateuser_login";
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr || holder->dbname == nullptr || au == nullptr)
        return 0;
    dbprofile_t *profile = userdb_profile(cc, fn);
    if (profile == nullptr)
        return -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter user %s\n", fn, nameno(cc), au->user);
    // Failures recorded before this login reach the row first, so that a success's count
    // of 0 is the last word.
    accessuser_flush_logins();
    std::string ip = remoteip != nullptr ? remoteip : "";
    mutex_lock(au->lock);
    int failed = au->failedlogins;
    time_t locked = au->lockeduntil;
    int userid = au->userid;
    mutex_unlock(au->lock);
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return -1;
    char text[32];
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zovuser");
    vbuf_append(&sql, " SET ");
    vbuf_append(&sql, column);
    format_sqltime(when, text, sizeof text);
    vbuf_append(&sql, "='");
    vbuf_append(&sql, text);
    vbuf_append(&sql, "', lastipstr=");
    db_appendstring(dbh, &sql, ip.c_str());
    vbuf_append(&sql, ", failedlogins=");
    vbuf_append(&sql, std::to_string(failed).c_str());
    if (locked > 0) {
        format_sqltime(locked, text, sizeof text);
        vbuf_append(&sql, ", lockeduntil='");
        vbuf_append(&sql, text);
        vbuf_append(&sql, "'");
    }
    vbuf_append(&sql, " WHERE userid=");
    vbuf_append(&sql, std::to_string(userid).c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    int ret = res != nullptr ? 0 : -1;
    dbresult_free(res);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit, ret=%d\n", fn, nameno(cc), ret);
    return ret;
}

namespace {

// A failed login waiting to be written into its row.
struct failed_login_t {
    std::string profile; // name of the user table's profile
    int userid;
    std::string ip;
    time_t when;
};

// Beyond this many waiting records further ones are dropped (and counted): they are a
// record of failures, and the login guard slows whoever fails, not the table.
const size_t FAILED_LOGINS_MAX = 10000;

std::mutex &failed_logins_lock = *new std::mutex;
std::vector<failed_login_t> &failed_logins = *new std::vector<failed_login_t>;
size_t failed_logins_dropped = 0; // REQUIRES: failed_logins_lock

} // namespace

void au_queue_failed_login(connectorchild_t *cc, const char *remoteip, accessuser_t *au,
                           time_t when)
{
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr || holder->dbname == nullptr || au == nullptr || au->userid == 0)
        return;
    failed_login_t f{holder->dbname, au->userid, remoteip != nullptr ? remoteip : "", when};
    std::lock_guard<std::mutex> lock(failed_logins_lock);
    if (failed_logins.size() >= FAILED_LOGINS_MAX) {
        failed_logins_dropped++;
        return;
    }
    failed_logins.push_back(std::move(f));
}

void accessuser_flush_logins(void)
{
    std::vector<failed_login_t> todo;
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(failed_logins_lock);
        todo.swap(failed_logins);
        dropped = failed_logins_dropped;
        failed_logins_dropped = 0;
    }
    if (dropped > 0)
        xlog(XLOG_WARNING, "%s: %zu failed logins not recorded in the user table\n", __func__,
             dropped);
    for (const failed_login_t &f : todo) {
        dbprofile_t *profile = db_findprofile(f.profile.c_str());
        DBH *dbh = profile != nullptr ? dbh_fetch(profile) : nullptr;
        if (dbh == nullptr) {
            xlog(XLOG_WARNING, "%s: Can't find dbqueue `%s'!\n", __func__, f.profile.c_str());
            continue;
        }
        char text[32];
        format_sqltime(f.when, text, sizeof text);
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "zovuser");
        // An increment, not the count the login saw: failures of one user recorded in one
        // batch each add their own.
        vbuf_append(&sql, " SET lastfailedlogin='");
        vbuf_append(&sql, text);
        vbuf_append(&sql, "', lastipstr=");
        db_appendstring(dbh, &sql, f.ip.c_str());
        vbuf_append(&sql, ", failedlogins=IFNULL(failedlogins, 0) + 1 WHERE userid=");
        vbuf_append(&sql, std::to_string(f.userid).c_str());
        dbresult_free(dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1));
        dbh_release(dbh);
        vbuf_freeptr(&sql);
    }
}

void access_lock_user(connectorchild_t *cc, int seconds)
{
    accessuserholder_t *holder = au_holder_of(cc);
    if (holder == nullptr)
        return;
    mutex_lock(holder->lock);
    dbprofile_t *profile = holder->dbname != nullptr ? holder->dbprofile : nullptr;
    mutex_unlock(holder->lock);
    if (profile == nullptr)
        return;
    mutex_lock(cc->userlock);
    int userid = 0;
    if (cc->au != nullptr) {
        mutex_lock(cc->au->lock);
        userid = cc->au->userid;
        mutex_unlock(cc->au->lock);
    }
    mutex_unlock(cc->userlock);
    if (userid == 0)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zovuser");
    // "NOW() + n" would add n to the number YYYYMMDDhhmmss, which is no time at all once
    // the seconds pass 59; an interval adds seconds.
    vbuf_append(&sql, " SET lockeduntil=NOW() + INTERVAL ");
    vbuf_append(&sql, std::to_string(seconds).c_str());
    vbuf_append(&sql, " SECOND");
    vbuf_append(&sql, " WHERE userid=");
    vbuf_append(&sql, std::to_string(userid).c_str());
    db_run_sql(profile, &sql);
    vbuf_freeptr(&sql);
}

void accessuser_load_access_from_dbresult(accessuser_t *au, dbresult_t *res, int column,
                                          time_t now)
{
    pbuf_t *list = pbuf_create(0, 0, ipaccess_entry_free);
    for (int i = 0; res != nullptr && i < res->nrows; i++) {
        dbrow_t *row = dbresult_get_row(res, i);
        std::string host;
        const char *ipstr = field_text(row, column + 2);
        const char *ipaddress = field_text(row, column);
        if (ipstr != nullptr) {
            host = ipstr;
        } else {
            // A NULL address reads as 0, which a width of 0 turns into every address.
            const char *number = ipaddress != nullptr ? ipaddress : "0";
            char *end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(number, &end, 0);
            if (end == number || errno != 0 || v > 0xffffffffULL) {
                xlog(XLOG_WARNING, "%s: user %s: unreadable ipaddress `%s'\n", __func__,
                     au->user, ipaddress);
                continue;
            }
            struct in_addr addr;
            addr.s_addr = htonl((uint32_t)v);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &addr, text, sizeof text);
            host = text;
        }
        int width = dbrow_int(row, column + 1, 0);
        if (ipaccess_add(list, host.c_str(), width) != 0)
            xlog(XLOG_WARNING, "%s: user %s: cannot use address `%s'\n", __func__, au->user,
                 host.c_str());
    }
    pbuf_free(au->access);
    au->access = list;
    au->access_loaded_at = now;
}

void accessuser_load_ipaccess(connector_t *connector, accessuser_t *au, time_t now)
{
    if (au->access != nullptr && au->access_loaded_at >= now)
        return;
    accessuserholder_t *holder = connector->auh;
    dbprofile_t *profile = holder != nullptr ? holder->dbprofile : nullptr;
    if (profile == nullptr)
        return;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ipaddress, ipwidth, ipstr FROM ");
    db_appendtablename(&sql, "zovuseraccess");
    vbuf_append(&sql, " WHERE userid=");
    vbuf_append(&sql, std::to_string(au->userid).c_str());
    vbuf_append(&sql, " AND ( connector=");
    db_appendstring(dbh, &sql, connector_name(connector));
    vbuf_append(&sql, " OR connector='*' )");
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    // A failed query keeps the list read before: the user stays restricted.
    if (res != nullptr)
        accessuser_load_access_from_dbresult(au, res, 0, now);
    dbresult_free(res);
}

void connector_set_userdb(connector_t *connector, const char *dbname)
{
    xlog(XLOG_DEBUG2, "%s: %s enter, will use dbprofile %s\n", __func__,
         connector_name(connector), dbname != nullptr ? dbname : "");
    accessuserholder_t *holder = accessuserholder_get(connector);
    mutex_lock(holder->lock);
    // Cleared and set under one hold of the lock, so no login sees a half-made set.
    accessuserholder_clear_locked(holder);
    holder->dbname = dbname != nullptr ? xstrdup(dbname) : nullptr;
    holder->dbprofile = dbname != nullptr ? db_findprofile(dbname) : nullptr;
    mutex_unlock(holder->lock);
    // The users that still have sessions are checked against their rows as they are now.
    accessuserholder_settle(connector);
    xlog(XLOG_DEBUG, "%s: %s done\n", __func__, connector_name(connector));
}
