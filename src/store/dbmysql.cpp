// The MySQL driver.
#include "store/dbmysql.h"

#include <mysql.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/secret.h"
#include "runtime/url.h"
#include "runtime/xtime.h"
#include "store/dbdriver.h"

// Opens MySQL connections for pool handles, runs statements on them and copies the rows into
// driver-independent results. Executing and quoting both start in db_mysql_ensured_connection,
// which locks the handle and, if it has no connection, calls db_mysql_init until one opens or the
// profile is in an outage. Statements then go through db_mysql_do_query, which retries some errors
// and may replace the connection, and copy_rows converts the stored result. Handles of one profile
// share its settings and outage state under the profile lock, which is taken after the handle lock
// when both are held.
static int64_t mono_msecs(void)
{
    struct timespec ts;
    get_timing_secs(&ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void set_text(char **field, const char *value)
{
    // The copy is made before the old text is freed, so value may be the field's own current text.
    // Empty text is stored as NULL, as the profile's fields expect.
    char *copy = value != nullptr && *value != '\0' ? xstrdup(value) : nullptr;
    kax_free(*field);
    *field = copy;
}

// The buffer is copied by length, so it needs no terminating zero; NULL or an empty buffer gives
// an empty string.
static std::string url_text(const vbuf_t *v)
{
    return v != nullptr && v->len > 0 ? std::string(reinterpret_cast<const char *>(v->ptr), v->len)
                                      : std::string();
}

// One connection attempt; the profile lock is held.
static MYSQL *db_mysql_initprofile(DBH *dbh, url_t *url, int port)
{
    dbprofile_t *p = dbh->profile;
    MYSQL *m = mysql_init(nullptr);
    if (m == nullptr) {
        xlog(XLOG_ERROR, "db_mysql_initprofile: can't initialize mysql\n");
        return nullptr;
    }
    my_bool verify = 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8");

    std::string host = url_text(&url->host);
    // Parts given in the address win over the profile's settings, each on its own: an address may
    // name a user and still take the password from the profile.
    std::string user = url->username.len > 0 ? url_text(&url->username)
                                             : std::string(p->username ? p->username : "");
    std::string pass = url->password.len > 0 ? url_text(&url->password)
                                             : std::string(p->password ? p->password : "");
    // The path carries a leading slash: "/shop" selects database "shop", while "/" alone has
    // length 1 and falls back to the profile's dbname.
    std::string db = url->path.len > 1 ? url_text(&url->path).substr(1)
                                       : std::string(p->dbname ? p->dbname : "");
    // The password itself is not passed to the log, only whether there is one.
    xlog(XLOG_DEBUG2, "db_mysql_initprofile: Connecting to %s@%s:%d, %s/%s, socket `%s'\n",
         db.c_str(), host.c_str(), port, user.c_str(), pass.empty() ? "" : SECRET_SHOWN,
         p->socket != nullptr ? p->socket : "");
    // The client library reads a NULL host as the local host and port 0 as its default port, so
    // empty settings are passed on in that form.
    if (mysql_real_connect(m, host.empty() ? nullptr : host.c_str(), user.c_str(), pass.c_str(),
                           db.empty() ? nullptr : db.c_str(), (unsigned)port, p->socket,
                           0) == nullptr) {
        // The first failure of an outage says why; the retries that follow would only repeat it.
        xlog(p->down_since_ms != 0 ? XLOG_DEBUG : XLOG_ERROR,
             "db_mysql_initprofile: profile %s could not be opened, errno=%d, error=%s\n",
             p->name, (int)mysql_errno(m), mysql_error(m));
        // A failed connect still leaves the object from mysql_init to be released, and only after
        // its error text has been logged, since that text lives inside it.
        mysql_close(m);
        return nullptr;
    }
    // What worked becomes the profile's setting, so an address without its own port, user,
    // password or database falls back to these values at the next connection. This rewrites shared
    // strings, which is why the caller must hold the profile lock.
    set_text(&p->host, host.c_str());
    set_text(&p->port, std::to_string(port).c_str());
    set_text(&p->username, user.c_str());
    set_text(&p->password, pass.c_str());
    set_text(&p->dbname, db.c_str());
    return m;
}

// Turns the address's port into one or more numbers and tries them in turn. It has the callback
// form url_perform needs, with the handle as arg, and is also called directly for a lone address.
// Returns 0 with dbh->dbh set, or -1.
static int db_mysql_init_with_url(url_t *url, void *arg)
{
    DBH *dbh = static_cast<DBH *>(arg);
    dbprofile_t *p = dbh->profile;
    // The address's own port wins: several addresses may name different ports.
    std::string porttext = url->port.len > 0 ? url_text(&url->port)
                                             : std::string(p->port ? p->port : "");
    char *end = nullptr;
    long port = strtol(porttext.c_str(), &end, 10);
    // The whole text must be a number in range: "3307" connects directly, while "mysql" stops the
    // parse at its first letter and goes to the service lookup below.
    if (!porttext.empty() && *end == '\0' && port > 0 && port <= 65535) {
        MYSQL *m = db_mysql_initprofile(dbh, url, (int)port);
        dbh->dbh = m;
        return m != nullptr ? 0 : -1;
    }
    // Deliberate: PORT 0 means no port, so the "mysql" service entry (or 3306) applies; a
    // lookup of "0" would give port 0 and no connection at all.
    if (!porttext.empty() && *end == '\0' && port == 0)
        porttext.clear();
    const char *service = porttext.empty() ? "mysql" : porttext.c_str();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Without a socket type the lookup would list the same port again for each kind of socket.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // With no host given, the answer is used for its port numbers alone; the address to connect to
    // still comes from url.
    int gai = getaddrinfo(nullptr, service, &hints, &res);
    std::vector<int> ports;
    if (gai != 0) {
        if (!porttext.empty()) {
            xlog(XLOG_ERROR, "db_mysql_init_with_url: Service lookup failure: %s\n",
                 gai_strerror(gai));
            return -1;
        }
        // Only the default service name gets this fallback; a port name that was configured but
        // can't be resolved fails instead.
        ports.push_back(3306);
    } else {
        for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            int pt = 0;
            if (ai->ai_family == AF_INET)
                pt = ntohs(reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_port);
            else if (ai->ai_family == AF_INET6)
                pt = ntohs(reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_port);
            // IPv4 and IPv6 entries usually carry the same port, so a port that fails may be tried
            // twice.
            if (pt > 0)
                ports.push_back(pt);
        }
        freeaddrinfo(res);
    }
    for (int pt : ports) {
        MYSQL *m = db_mysql_initprofile(dbh, url, pt);
        if (m != nullptr) {
            dbh->dbh = m;
            return 0;
        }
    }
    return -1;
}

// Replaces the handle's connection and keeps the profile's outage state. Returns 0, or -1 with
// dbh->dbh NULL, also when the profile has no addresses. It makes one pass over the addresses;
// waiting and repeating are left to db_mysql_ensured_connection.
int db_mysql_init(DBH *dbh)
{
    if (dbh == nullptr || dbh->profile == nullptr)
        return -1;
    dbprofile_t *p = dbh->profile;
    // A handle re-opened from the error state may have been reconnected meanwhile (quoting
    // takes a live connection): close that one rather than leak it.
    if (dbh->dbh != nullptr)
        mysql_close(static_cast<MYSQL *>(dbh->dbh));
    // Cleared before connecting, so that a failed attempt can't leave a closed connection behind
    // to be used or closed again.
    dbh->dbh = nullptr;
    // Held through all the attempts, so handles of one profile connect one after another and see
    // consistent settings.
    mutex_lock(p->lock);
    int rc = -1;
    if (pbuf_size(&p->addresses) > 0) {
        url_t *first = static_cast<url_t *>(pbuf_getat(&p->addresses, 0));
        // With a socket set there is no failover: one address is tried, the first or its first
        // alternative, with port 0.
        if (p->socket != nullptr) {
            if (pbuf_size(&first->alternatives) > 0)
                first = static_cast<url_t *>(pbuf_getat(&first->alternatives, 0));
            MYSQL *m = db_mysql_initprofile(dbh, first, 0);
            dbh->dbh = m;
            rc = m != nullptr ? 0 : -1;
        } else if (pbuf_size(&p->addresses) == 1 && pbuf_size(&first->alternatives) == 0) {
            // A lone address has nothing to fail over to: pausing it after a failure would
            // only keep failing the statements for minutes after the database is back.
            rc = db_mysql_init_with_url(first, dbh);
        } else {
            // Stops at the first address that connects; rc stays -1 when none does.
            for (int i = 0; i < pbuf_size(&p->addresses) && rc != 0; i++) {
                url_t *u = static_cast<url_t *>(pbuf_getat(&p->addresses, i));
                if (url_perform(u, db_mysql_init_with_url, dbh) != nullptr)
                    rc = 0;
            }
        }
    }
    int64_t now = mono_msecs();
    if (rc == 0) {
        if (p->outage)
            xlog(XLOG_INFO, "db_mysql_init: DB profile %s answers again\n", p->name);
        p->outage = 0;
        p->down_since_ms = 0;
    } else {
        if (p->down_since_ms == 0)
            p->down_since_ms = now;
        // The time counts from the end of the first failed pass. With a limit of 15000 and
        // down_since_ms at 1000000, a failure at 1014999 is still within the limit and one at
        // 1015000 declares the outage. The outage flag keeps this message to one per outage.
        if (!p->outage && now - p->down_since_ms >= p->reconnect_limit_ms) {
            p->outage = 1;
            xlog(XLOG_ERROR,
                 "db_mysql_init: DB profile %s can't be reopened for %lld ms; its statements "
                 "fail until it answers again\n",
                 p->name, (long long)(now - p->down_since_ms));
        }
    }
    mutex_unlock(p->lock);
    if (rc == 0) {
        dbh->opened_at = get_timing_secs(nullptr);
        xlog(XLOG_DEBUG, "db_mysql_init: %s profile %s ok\n", p->dbtype, p->name);
    }
    return rc;
}

// Closes the connection but keeps the handle. The NULL left in dbh->dbh is what makes the next
// db_mysql_ensured_connection reopen it.
void db_mysql_close(DBH *dbh)
{
    if (dbh == nullptr)
        return;
    if (dbh->dbh != nullptr)
        mysql_close(static_cast<MYSQL *>(dbh->dbh));
    xlog(XLOG_DEBUG, "db_mysql_close: profile %s\n",
         dbh->profile != nullptr ? dbh->profile->name : "");
    dbh->dbh = nullptr;
}

// Returns with dbh->lock held in every case, also when the result is NULL, so the caller must
// unlock it either way and must not hold it on entry. May block for about reconnect_limit_ms while
// the database is away.
MYSQL *db_mysql_ensured_connection(DBH *dbh)
{
    mutex_lock(dbh->lock);
    dbprofile_t *p = dbh->profile;
    int level = XLOG_WARNING;
    // A reload asked for this reconnect, so it is expected and logged at debug level rather than
    // as a warning.
    if (dbh->flags & DBH_FLAG_RECONNECT) {
        dbh->flags &= ~DBH_FLAG_RECONNECT;
        db_mysql_close(dbh);
        level = XLOG_DEBUG;
    }
    // The connection is not probed here; one the server has dropped shows up as an error in
    // db_mysql_do_query, which reopens it.
    if (dbh->dbh != nullptr)
        return static_cast<MYSQL *>(dbh->dbh);
    mutex_lock(p->lock);
    int outage = p->outage;
    mutex_unlock(p->lock);
    xlog(outage ? XLOG_DEBUG : level,
         "db_mysql_ensured_connection: %s: NULL database handle, trying to reopen\n", p->name);
    // Deliberate: no exit when the database stays away. Ending the process from a worker
    // would skip the shutdown that writes the queues to disk; the statement fails instead
    // and the next one tries again.
    while (db_mysql_init(dbh) != 0) {
        mutex_lock(p->lock);
        outage = p->outage;
        // Another handle may have connected meanwhile and reset down_since_ms to 0, which makes
        // left strongly negative; the lower bound of 1 below then gives an almost immediate retry.
        int64_t left = p->down_since_ms + p->reconnect_limit_ms - mono_msecs();
        mutex_unlock(p->lock);
        // Once an outage is declared, the single attempt just made is all this statement gets.
        if (outage)
            return nullptr;
        // Waits at most 1000 ms, and less near the limit: with 400 ms left it pauses 400. The
        // profile lock is free meanwhile, so other handles can go on.
        xpause((int)(left < 1 ? 1 : left > 1000 ? 1000 : left));
    }
    dbh->opened_at = get_timing_secs(nullptr);
    return static_cast<MYSQL *>(dbh->dbh);
}

// Runs sql with the handle locked; the handle is locked again on return.
static int db_mysql_do_query(DBH *dbh, const vbuf_t *sql, int *err)
{
    // Sends the statement up to 60 times, repeating only for the error codes listed below. On
    // failure err holds the nonzero return value of mysql_real_query, not the MySQL error number.
    const char *text = vbuf_notnull(sql);
    for (int attempt = 0; attempt < 60; attempt++) {
        // Read again on each attempt, because a reopen in the previous one replaced the
        // connection.
        MYSQL *m = static_cast<MYSQL *>(dbh->dbh);
        int rc = mysql_real_query(m, text, sql->len);
        if (err != nullptr)
            *err = rc;
        if (rc == 0)
            return 0;
        unsigned no = mysql_errno(m);
        // Statements compare digests of client secrets and tokens.
        xlog(XLOG_ERROR, "db_mysql_do_query: err=%d errno=%u: `%s', sql=`%s'\n", rc, no,
             mysql_error(m), secret_mask(text).c_str());
        switch (no) {
        case 1047:
            xlog(XLOG_WARNING,
                 "db_mysql_do_query: got error 1047 (communication error) for sql `%s'\n",
                 secret_mask(text).c_str());
            db_mysql_close(dbh);
            // db_mysql_ensured_connection takes the handle lock itself, so it must be released
            // first. It comes back locked even on failure, which keeps the promise made to the
            // caller.
            mutex_unlock(dbh->lock);
            usleep(1000 * 1000);
            if (db_mysql_ensured_connection(dbh) == nullptr)
                return -1;
            break;
        case 1213:
            xlog(XLOG_DEBUG, "db_mysql_do_query: Got a deadlock, retrying operation.\n");
            // The connection is still good after a deadlock, so the same statement is sent again
            // without reopening.
            break;
        case 2006:
        case 2013:
        case 4031:
            db_mysql_close(dbh);
            mutex_unlock(dbh->lock);
            usleep(100 * 1000);
            if (db_mysql_ensured_connection(dbh) == nullptr)
                return -1;
            xlog(XLOG_INFO, "db_mysql_do_query: Database reopened.\n");
            break;
        default:
            // Other errors, such as bad syntax, would fail the same way again, so they are not
            // retried.
            return -1;
        }
    }
    return -1;
}

// Copies the stored rows into res; -1 when the library hands back something malformed.
static int copy_rows(DBH *dbh, MYSQL_RES *lr, dbresult_t *res, int charset)
{
    dbprofile_t *p = dbh->profile;
    mutex_lock(p->lock);
    // Copied once so that the profile lock is not held while the rows are converted.
    int dbcs = p->charset;
    mutex_unlock(p->lock);
    my_ulonglong n = mysql_num_rows(lr);
    // Keeps the row count and the table size within an int: with 8-byte pointers the limit is
    // 268435455 rows.
    if (n > (my_ulonglong)(INT_MAX / (int)sizeof(dbrow_t *))) {
        xlog(XLOG_ERROR, "db_mysql_exec: %s: too many rows (%llu)\n", p->name,
             (unsigned long long)n);
        return -1;
    }
    MYSQL_FIELD *fields = mysql_fetch_fields(lr);
    for (int i = 0; i < res->nfields; i++)
        res->colnames[i] = xstrdup(fields != nullptr && fields[i].name != nullptr ? fields[i].name : "");
    // The extra slot keeps the allocation nonempty for zero rows and leaves a NULL after the last
    // row.
    res->rows = static_cast<dbrow_t **>(kax_calloc((size_t)n + 1, sizeof(dbrow_t *)));
    for (my_ulonglong r = 0; r < n; r++) {
        MYSQL_ROW row = mysql_fetch_row(lr);
        unsigned long *lengths = mysql_fetch_lengths(lr);
        if (row == nullptr || lengths == nullptr) {
            xlog(XLOG_ERROR, "db_mysql_exec: %s: row %llu missing\n", p->name,
                 (unsigned long long)r);
            return -1;
        }
        dbrow_t *out = dbrow_create(res->nfields);
        // Each row is attached and counted before its fields are filled, so on an early return res
        // already accounts for it and the caller can free the partial result.
        res->rows[res->nrows++] = out;
        for (int c = 0; c < res->nfields; c++) {
            // SQL NULL and an empty value are both left as dbrow_create made them, so readers of
            // the result can't tell them apart.
            if (row[c] == nullptr || lengths[c] == 0)
                continue;
            if (lengths[c] > (unsigned long)(INT_MAX / 2)) {
                xlog(XLOG_ERROR, "db_mysql_exec: %s: field %d of row %llu too long (%lu)\n",
                     p->name, c, (unsigned long long)r, lengths[c]);
                return -1;
            }
            // The explicit length matters because a value may contain zero bytes.
            out->fields[c] = xstrcharset(row[c], (int)lengths[c], dbcs, charset);
        }
    }
    return 0;
}

int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
    if (dbh == nullptr) {
        xlog(XLOG_ERROR, "db_mysql_exec: No database handle\n");
        return -1;
    }
    // The previous result is dropped without being freed: it belongs to the caller that received
    // it. It also means a failed statement leaves no stale result.
    dbh->dbresult = nullptr;
    if (db_mysql_ensured_connection(dbh) == nullptr) {
        if (err != nullptr)
            *err = -1;
        mutex_unlock(dbh->lock);
        return -1;
    }
    if (db_mysql_do_query(dbh, sql, err) != 0) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    // Fetched after the query, which may have reopened the connection under a new pointer.
    MYSQL *m = static_cast<MYSQL *>(dbh->dbh);
    dbresult_t *res = dbresult_create((int)mysql_field_count(m));
    // No columns means the statement returns no rows, as with INSERT or UPDATE; the new id and the
    // affected count are the result.
    if (res->nfields == 0) {
        res->lastid = (int64_t)mysql_insert_id(m);
        res->affected = (int64_t)mysql_affected_rows(m);
        dbh->dbresult = res;
        mutex_unlock(dbh->lock);
        return 0;
    }
    // Reads the whole result set into memory, which gives the row count up front and frees the
    // connection for the next statement.
    MYSQL_RES *lr = mysql_store_result(m);
    if (lr == nullptr || mysql_num_fields(lr) != (unsigned)res->nfields) {
        xlog(XLOG_ERROR, "db_mysql_exec: %s: Resultset error\n", dbh->profile->name);
        if (lr != nullptr)
            mysql_free_result(lr);
        dbresult_free(res);
        mutex_unlock(dbh->lock);
        return -1;
    }
    res->rs = lr;
    int rc = copy_rows(dbh, lr, res, charset);
    // Cleared before the library's set is freed, so res never keeps a pointer to it.
    res->rs = nullptr;
    mysql_free_result(lr);
    if (rc != 0) {
        dbresult_free(res);
        mutex_unlock(dbh->lock);
        return -1;
    }
    xlog(XLOG_DEBUG, "db_mysql_exec: %s: fetched %d rows\n", dbh->profile->name, res->nrows);
    dbh->dbresult = res;
    mutex_unlock(dbh->lock);
    return 0;
}

int db_mysql_appendquoted(DBH *dbh, vbuf_t *buf, mgp_option_t *opt, mgp_type_t type)
{
    if (buf == nullptr || opt == nullptr)
        return -1;
    // Only strings need the connection's escaping; other types, or a call without a handle, use
    // the shared quoting.
    if (type != MGP_TYPE_STRING || dbh == nullptr) {
        db_append_quoted_option(buf, opt, type);
        return 0;
    }
    MYSQL *m = db_mysql_ensured_connection(dbh);
    // Each byte may become two, plus a final zero: 3 bytes need up to 7.
    std::vector<char> esc((size_t)opt->vbuf.len * 2 + 1);
    const char *from = reinterpret_cast<const char *>(opt->vbuf.ptr);
    // Without a connection (the database is away) the statement is built all the same, with
    // the escaping of the connection's character set (utf8: no multibyte backslashes).
    unsigned long n = m != nullptr ? mysql_real_escape_string(m, esc.data(), from, opt->vbuf.len)
                                   : mysql_escape_string(esc.data(), from, opt->vbuf.len);
    // The lock is held here even if no connection was obtained, so one unlock serves both cases.
    mutex_unlock(dbh->lock);
    if (n == (unsigned long)-1)
        n = 0;
    vbuf_appendbyte(buf, '\'');
    xstrcharset2(esc.data(), (int)n, CHARCODE_LATIN1, CHARCODE_UTF8, buf);
    vbuf_appendbyte(buf, '\'');
    return 0;
}

void db_mysql_register(dbprofile_t *profile)
{
    // NULL is the clean-up call from db_clear_registrars; this driver has nothing to release.
    if (profile == nullptr)
        return;
    // func_appendsql and func_appendid are not set here, so the general SQL words and the empty id
    // default stay in effect.
    profile->func_init = db_mysql_init;
    profile->func_close = db_mysql_close;
    profile->func_exec = db_mysql_exec;
    profile->func_appendquoted = db_mysql_appendquoted;
}
