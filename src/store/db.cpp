// Database profiles, their handle pools, statement execution with its trace, and the SQL
// quoting helpers.
#include "store/db.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/profiling.h"
#include "runtime/secret.h"
#include "runtime/url.h"
#include "store/dbdriver.h"
#include "store/dbplugin.h"
#include "store/services.h"

// The profile list only grows while the daemon runs (profiles whose sections disappear
// stay), so a found profile stays valid until db_destroy.
static std::mutex profiles_lock;
// NULL until db_createall or db_reloadall makes the list, and again after db_destroy. Guarded by
// profiles_lock, as is tableprefix.
static std::vector<dbprofile_t *> *profiles;
// NULL when no prefix is configured. Only db_createall sets it; a reload leaves it as it is.
static char *tableprefix;

// ---- profiles ----

static void set_text(char **field, char *value)
{
    kax_free(*field);
    *field = value;
}

// The caller owns the text and frees it with kax_free; NULL when the section has no such value.
static char *section_text(conf_section_t *section, conf_name_t name)
{
    return dynconf3_section_get_string_value_or(section, name, nullptr, nullptr);
}

// Texts of a URL part, NULL when empty.
static char *url_part(const vbuf_t *v)
{
    return v != nullptr && v->len > 0 ? xstrdup(vbuf_tostring(v)) : nullptr;
}

// Called with the profile lock held.
static void dbprofile_set_reloadable_fields(dbprofile_t *p, conf_section_t *section)
{
    // Emptied first, or a reload would append the same servers again behind the old ones.
    pbuf_clear(&p->addresses);
    set_text(&p->host, section_text(section, CONF_DB_HOST));
    set_text(&p->dbname, section_text(section, CONF_DB_DBNAME));
    set_text(&p->username, section_text(section, CONF_DB_USERNAME));
    set_text(&p->password, section_text(section, CONF_DB_PASSWORD));
    set_text(&p->socket, section_text(section, CONF_DB_SOCKET));
    set_text(&p->credit_service_name, section_text(section, CONF_DB_CREDIT_SERVICE));
    int64_t port = dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306);
    set_text(&p->port, xstrdup(std::to_string(port).c_str()));

    if (p->host != nullptr) {
        // The port has to be set by now: host "db1" without a configured port becomes "db1:3306".
        // This entry goes in before the configured addresses, so an explicit host is the first one
        // in the list.
        std::string a = std::string(p->host) + ":" + p->port;
        url_t *u = url_create(a.c_str());
        if (u != nullptr)
            pbuf_append(&p->addresses, u);
        else
            xlog(XLOG_ERROR, "dbprofile_set_reloadable_fields: bad host `%s' for profile %s\n",
                 a.c_str(), p->name);
    }
    dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, &p->addresses);

    // With addresses only, the single-server fields are filled from the first address, or from its
    // first alternative when it has any. Parts present in that URL replace the section's own port,
    // user, password and database name; parts it lacks leave them alone.
    if (p->host == nullptr && pbuf_size(&p->addresses) > 0) {
        url_t *u = static_cast<url_t *>(pbuf_getat(&p->addresses, 0));
        if (pbuf_size(&u->alternatives) > 0)
            u = static_cast<url_t *>(pbuf_getat(&u->alternatives, 0));
        set_text(&p->host, url_part(&u->host));
        if (u->port.len > 0)
            set_text(&p->port, url_part(&u->port));
        if (u->username.len > 0)
            set_text(&p->username, url_part(&u->username));
        if (u->password.len > 0)
            set_text(&p->password, url_part(&u->password));
        // The path starts with a slash that is not part of the name: "/sms" gives the database
        // "sms", while a bare "/" has length 1 and changes nothing.
        if (u->path.len > 1)
            set_text(&p->dbname, xstrdup(vbuf_tostring(&u->path) + 1));
    }
}

static void free_url(void *u)
{
    url_free(static_cast<url_t *>(u));
}

// Does not take the profile off the list; db_destroy detaches the whole list before it calls this.
// The pool goes first because dbh_free still calls the profile's func_close for its handles.
void dbprofile_free(dbprofile_t *p)
{
    if (p == nullptr)
        return;
    // The pool is registered under the profile's name. It is looked up by that name, not
    // through dbhs: at shutdown the registry has retired and freed it already.
    if (p->dbhs != nullptr)
        pools_remove(p->name);
    pbuf_destroy(&p->addresses);
    for (char **s : {&p->dbtype, &p->name, &p->host, &p->dbname, &p->username, &p->password,
                     &p->socket, &p->pluginname, &p->port, &p->credit_service_name})
        kax_free(*s);
    mutex_destroy(p->lock);
    kax_free(p);
}

// Builds one profile and publishes it as the last step, so that db_findprofile cannot return one
// whose pool or driver functions are still unset. Returns 0 also for a section with no instances,
// which is a way to switch it off and no error; -1 when the type is missing or unknown.
static int db_createone(const char *name, conf_section_t *section)
{
    int instances = (int)dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
    if (instances <= 0) {
        xlog(XLOG_DEBUG, "db_createone: No instances for %s, skipping...\n", name);
        return 0;
    }
    char *plugin = section_text(section, CONF_DB_PLUGIN);
    char *type = section_text(section, CONF_DB_TYPE);
    if (plugin == nullptr && type == nullptr) {
        xlog(XLOG_ERROR, "db_createone: Missing database type for profile %s\n", name);
        return -1;
    }
    // From here on plugin and type are owned texts: the error path below frees them, otherwise the
    // profile takes them over and dbprofile_free releases them.
    db_registrar_entry_t *reg = db_find_registrar(type);
    if (reg == nullptr) {
        xlog(XLOG_ERROR, "db_createone: Unrecognized database type `%s' for profile `%s'\n",
             type != nullptr ? type : "", name);
        kax_free(plugin);
        kax_free(type);
        return -1;
    }
    dbprofile_t *p = static_cast<dbprofile_t *>(kax_calloc(1, sizeof(dbprofile_t)));
    p->instances = instances;
    p->reconnect_limit_ms = DB_RECONNECT_LIMIT_MS;
    p->dbtype = type;
    p->name = xstrdup(name);
    p->lock = mutex_create();
    pbuf_init(&p->addresses, 2, 2, free_url);
    // Nobody else can see the profile yet; the lock is taken because
    // dbprofile_set_reloadable_fields is written to run with it held.
    mutex_lock(p->lock);
    dbprofile_set_reloadable_fields(p, section);
    p->pluginname = plugin;
    mutex_unlock(p->lock);
    // Outside the profile's lock: a handle is made under its pool's lock and then takes the
    // profile's lock, so the pool registry and pools are never entered with it held.
    p->dbhs = pool_create(name, instances, dbh_create, p, dbh_free);

    // A configured plugin takes precedence: the built-in registrar of the type runs only without
    // one.
    p->type = reg->type;
    if (p->pluginname != nullptr)
        db_plugin_register(p);
    else if (reg->registrar != nullptr)
        reg->registrar(p);
    std::lock_guard<std::mutex> g(profiles_lock);
    profiles->push_back(p);
    return 0;
}

// A bad section sets the result to -1 but does not stop the walk, so the remaining profiles are
// still created.
static void create_cb(const char *name, conf_section_t *section, void *arg)
{
    if (db_createone(name, section) != 0)
        *static_cast<int *>(arg) = -1;
}

// Returns -1 when at least one section failed, even though the others are in use by then. The list
// must exist before the sections are walked, as db_createone appends to it without a check.
int db_createall(dynconf3_t *dc3)
{
    vbuf_t *prefix = nullptr;
    dynconf3_get_string_value(dc3, CONF_TABLE_PREFIX, &prefix);
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        kax_free(tableprefix);
        tableprefix = prefix != nullptr && prefix->len > 0 ? xstrdup(vbuf_tostring(prefix))
                                                           : nullptr;
        if (profiles == nullptr)
            profiles = new std::vector<dbprofile_t *>;
    }
    vbuf_destroy(prefix);
    int rc = 0;
    // Walked without profiles_lock: db_createone takes that lock itself, and a std::mutex locked
    // twice by one thread would hang.
    dynconf3_foreach_section(dc3, CONF_SECTION_DB, create_cb, &rc);
    size_t n;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        n = profiles->size();
    }
    xlog(XLOG_DEBUG2, "db_createall: registered %d database profiles\n", (int)n);
    return rc;
}

// Only marks the handle, under its own lock; nothing is closed here, so a statement in progress is
// not cut off by the reload.
static void flag_reconnect(void *element, void *)
{
    DBH *dbh = static_cast<DBH *>(element);
    mutex_lock(dbh->lock);
    dbh->flags |= DBH_FLAG_RECONNECT;
    mutex_unlock(dbh->lock);
}

// A section not seen before becomes a new profile. A known one keeps its object, pool and driver,
// gets the new connection values, and has its handles marked to reconnect with them.
static void db_reload_one(const char *name, conf_section_t *section, void *)
{
    dbprofile_t *p = db_findprofile(name);
    if (p == nullptr) {
        db_createone(name, section);
        return;
    }
    mutex_lock(p->lock);
    p->instances = (int)dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
    dbprofile_set_reloadable_fields(p, section);
    mutex_unlock(p->lock);
    // After the unlock, because pools must not be entered while the profile's lock is held (see
    // db_createone).
    pool_signal(p->dbhs, flag_reconnect, nullptr);
}

// Sections that disappeared are not visited, so their profiles go on with their last values.
void db_reloadall(dynconf3_t *dc3)
{
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        if (profiles == nullptr)
            profiles = new std::vector<dbprofile_t *>;
    }
    dynconf3_foreach_section(dc3, CONF_SECTION_DB, db_reload_one, nullptr);
}

// The name is compared exactly, with case. NULL for a NULL or unknown name, and before creation or
// after db_destroy.
dbprofile_t *db_findprofile(const char *name)
{
    if (name == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> g(profiles_lock);
    if (profiles == nullptr)
        return nullptr;
    for (dbprofile_t *p : *profiles)
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

dbprofile_t *db_getglobalprofile(void)
{
    return globalprofile;
}

void db_foreachprofile(db_foreachprofile_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    // The callbacks run on a copy without the lock, so they may call db_findprofile or
    // db_appendtablename, which take it. The copied pointers hold because profiles are not freed
    // before db_destroy.
    std::vector<dbprofile_t *> copy;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        if (profiles != nullptr)
            copy = *profiles;
    }
    for (dbprofile_t *p : copy)
        func(p, arg);
}

void dbprofile_foreach_instance(dbprofile_t *profile, pbuf_func_foreach_t func, void *arg)
{
    if (profile != nullptr && func != nullptr)
        pool_signal(profile->dbhs, func, arg);
}

void dbprofile_lock(dbprofile_t *profile)
{
    if (profile != nullptr)
        mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile)
{
    if (profile != nullptr)
        mutex_unlock(profile->lock);
}

service_t *db_get_credit_service(dbprofile_t *profile)
{
    if (profile == nullptr || profile->credit_service_name == nullptr)
        return nullptr;
    return service_find(profile->credit_service_name);
}

// The list is detached under the lock and freed outside it. From then on lookups find nothing, and
// a second call returns early. No other thread may still use a profile or handle, since the
// objects themselves are freed here.
void db_destroy(void)
{
    std::vector<dbprofile_t *> *list;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        list = profiles;
        profiles = nullptr;
        kax_free(tableprefix);
        tableprefix = nullptr;
    }
    if (list == nullptr)
        return;
    for (dbprofile_t *p : *list)
        dbprofile_free(p);
    delete list;
}

// ---- handles ----

int dbh_init(DBH *dbh)
{
    dbprofile_t *p = dbh->profile;
    int rc = p->func_init != nullptr ? p->func_init(dbh) : -1;
    if (rc != 0) {
        xlog(XLOG_ERROR, "dbh_init: Init failed, profile=%s, dbtype=%s\n", p->name,
             p->dbtype != nullptr ? p->dbtype : "");
        dbh->state = DB_STATE_ERROR;
        return -1;
    }
    dbh->state = DB_STATE_BOUND;
    mutex_lock(p->lock);
    int cs = p->charset;
    mutex_unlock(p->lock);
    if (cs != CHARCODE_UNKNOWN && cs != CHARCODE_LATIN1 && cs != CHARCODE_UTF8)
        xlog(XLOG_DEBUG, "dbh_init: Database profile %s has strange charset %d\n", p->name, cs);
    return 0;
}

// The pool's constructor, called with the pool's lock held; hence pool_size_locked. The size at
// that moment becomes the instance number that the trace prints beside the profile name.
resource_t dbh_create(const void *arg)
{
    dbprofile_t *p = static_cast<dbprofile_t *>(const_cast<void *>(arg));
    DBH *dbh = static_cast<DBH *>(kax_calloc(1, sizeof(DBH)));
    dbh->profile = p;
    dbh->instance = pool_size_locked(p->dbhs);
    dbh->lock = mutex_create();
    dbh->state = DB_STATE_CLOSED;
    // The result is ignored on purpose of the pool: a handle that could not connect is still
    // handed out, and db_exec reopens it once the database is back.
    dbh_init(dbh);
    return dbh;
}

// The pool's destructor. func_close is called whatever the state, so a driver must cope with a
// handle whose func_init failed.
void dbh_free(resource_t r)
{
    DBH *dbh = static_cast<DBH *>(r);
    if (dbh == nullptr)
        return;
    if (dbh->profile != nullptr && dbh->profile->func_close != nullptr)
        dbh->profile->func_close(dbh);
    mutex_destroy(dbh->lock);
    kax_free(dbh);
}

// Each fetched handle must go back through dbh_release or dbh_release_ptr, or the pool is short of
// it.
DBH *dbh_fetch(dbprofile_t *profile)
{
    if (profile == nullptr)
        return nullptr;
    return static_cast<DBH *>(pool_fetch(profile->dbhs));
}

void dbh_release(DBH *dbh)
{
    if (dbh == nullptr)
        return;
    // Forgotten, not freed: a result belongs to whoever took it from the handle, and the next user
    // must not find it.
    dbh->dbresult = nullptr;
    pool_release(dbh->profile->dbhs, dbh);
}

// Clears the caller's pointer as well, so that calling it twice returns the handle to the pool
// only once.
void dbh_release_ptr(DBH **dbh)
{
    if (dbh == nullptr)
        return;
    dbh_release(*dbh);
    *dbh = nullptr;
}

// ---- execution ----

// Appends text as the body of a JSON string.
static void append_json_text(std::string &out, const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '"' || s[i] == '\\')
            out.push_back('\\');
        out.push_back(s[i]);
    }
}

// Renders a result for the log. A statement without rows or insert id stays on one line, as in
// result: {"returncode": 0}; otherwise the members are put on lines of their own.
static std::string result_trace(const dbresult_t *res)
{
    bool multi = res->nrows > 0 || res->lastid > 0;
    const char *sep = multi ? ",\n" : ", ";
    std::string out = "result: {";
    if (multi)
        out += "\n";
    out += "\"returncode\": " + std::to_string(res->err);
    if (res->lastid > 0)
        out += sep + std::string("\"insertid\": ") + std::to_string(res->lastid);
    if (res->nrows > 0) {
        out += sep + std::string("\"nrows\": ") + std::to_string(res->nrows);
        out += sep + std::string("\"rows\": [");
        for (int r = 0; r < res->nrows; r++) {
            out += r > 0 ? ", {" : "{";
            dbrow_t *row = res->rows[r];
            for (int c = 0; c < res->nfields; c++) {
                if (c > 0)
                    out += ", ";
                out += "\"";
                const char *cn = res->colnames[c] != nullptr ? res->colnames[c] : "";
                append_json_text(out, cn, strlen(cn));
                out += "\": \"";
                // A missing field prints as "", just like an empty one. Secret columns are masked
                // only when they hold something, so the log still tells whether a value was set.
                vbuf_t *f = dbrow_field(row, c);
                // The user table's passwords and the digests of secrets and tokens.
                if (f != nullptr && f->len > 0 && secret_name(cn))
                    out += SECRET_SHOWN;
                else if (f != nullptr)
                    append_json_text(out, reinterpret_cast<const char *>(f->ptr), f->len);
                out += "\"";
            }
            out += "}";
        }
        out += "]";
    }
    out += multi ? "\n}" : "}";
    return out;
}

// Runs one statement and leaves its result in dbh->dbresult, which the caller has to take over or
// free. The result is cleared first, so that after an early failure an older one is not mistaken
// for this statement's. When it returns before reaching the driver, err is left untouched.
int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
    if (dbh != nullptr)
        dbh->dbresult = nullptr;
    if (dbh == nullptr || dbh->profile == nullptr || sql == nullptr) {
        xlog(XLOG_ERROR, "db_exec: Invalid argument\n");
        return -1;
    }
    dbprofile_t *p = dbh->profile;
    if (p->func_exec == nullptr) {
        xlog(XLOG_ERROR, "db_exec: No implementation available\n");
        return -1;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // A handle that failed to open gets one new attempt per statement; without success the
    // statement is dropped, not queued.
    if (dbh->state == DB_STATE_ERROR) {
        if (p->func_init == nullptr || p->func_init(dbh) != 0) {
            // During an outage that the driver reported once, every statement gets here.
            mutex_lock(p->lock);
            int quiet = p->outage;
            mutex_unlock(p->lock);
            xlog(quiet ? XLOG_DEBUG : XLOG_ERROR, "db_exec: Could not reopen database.\n");
            profiling_release(&prof);
            return -1;
        }
        dbh->state = DB_STATE_BOUND;
    }
    // Statements compare digests of client secrets and tokens, and may set a password.
    std::string shown = secret_mask(std::string_view(vbuf_notnull(sql), sql->len));
    xlog(XLOG_DEBUG2, "db_exec: Running via backend: %s\n", shown.c_str());
    xlog_cb2(nullptr, nullptr, p->name, XLOG_FAC_DB | XLOG_INFO, "(%s,%d) %s\n", p->name,
             dbh->instance, shown.c_str());
    // The driver gets the real SQL; the masked copy is for the log and the profiling record only.
    int rc = p->func_exec(dbh, sql, charset, err);
    if (dbh->dbresult != nullptr) {
        std::string trace = result_trace(dbh->dbresult);
        xlog_cb2(nullptr, nullptr, p->name, XLOG_FAC_DB | XLOG_INFO, "(%s,%d) %s\n", p->name,
                 dbh->instance, trace.c_str());
    }
    if (profiling_enabled) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append2(&text, shown.data(), (int)shown.size());
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
    return rc;
}

// Runs the SQL and hands the result to the caller, who frees it. NULL means empty input, a failed
// statement or a driver that left no result. SQL given as Latin-1 goes out unchanged whatever the
// profile's charset; other charsets are converted to the database's first.
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset)
{
    if (dbh == nullptr || sql == nullptr || sql->len == 0)
        return nullptr;
    int err = 0;
    int rc;
    if (charset == CHARCODE_LATIN1) {
        rc = db_exec(dbh, sql, charset, &err);
    } else {
        dbprofile_lock(dbh->profile);
        int dbcs = dbh->profile->charset;
        dbprofile_unlock(dbh->profile);
        // Deliberate: an unknown database code takes the SQL as 8-bit Latin-1. Converting to
        // "unknown" would pick GSM 7-bit for texts that fit it, which rewrites '\\', '_', '$'
        // and '@' and so could let a quoted value out of its string.
        if (dbcs == CHARCODE_UNKNOWN)
            dbcs = CHARCODE_LATIN1;
        vbuf_t conv;
        vbuf_init0(&conv);
        xstrcharset2(sql->ptr, (int)sql->len, charset, dbcs, &conv);
        rc = db_exec(dbh, &conv, charset, &err);
        vbuf_freeptr(&conv);
    }
    // Detached from the handle before it is returned, so the handle can be released or used again
    // while the caller still reads the rows.
    dbresult_t *res = dbh->dbresult;
    dbh->dbresult = nullptr;
    if (res != nullptr) {
        res->err = err;
        // A result that came with an error code is freed and not passed on, so callers need to
        // test only for NULL.
        if (rc != 0)
            dbresult_free_ptr(&res);
    }
    return res;
}

// For statements whose outcome does not matter to the caller: a failure shows up in the log at
// most.
void dbh_run_sql(DBH *dbh, const vbuf_t *sql)
{
    dbresult_t *res = dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1);
    dbresult_free(res);
}

// Borrows a handle for this one statement. Consecutive calls may run on different connections, so
// statements that depend on one session, such as a transaction, need dbh_fetch and dbh_fetch_sql
// on one handle.
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset)
{
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return nullptr;
    dbresult_t *res = dbh_fetch_sql(dbh, sql, charset);
    dbh_release(dbh);
    return res;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql)
{
    return db_fetch_sql2(profile, sql, CHARCODE_LATIN1);
}

// Success is judged by the presence of a result, so a driver has to leave one for statements
// without rows too, or this returns -1.
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql)
{
    dbresult_t *res = db_fetch_sql(profile, sql);
    if (res == nullptr)
        return -1;
    dbresult_free(res);
    return 0;
}

// ---- SQL text ----

void db_append_quoted_option(vbuf_t *buf, mgp_option_t *opt, mgp_type_t type)
{
    if (buf == nullptr || opt == nullptr)
        return;
    char tmp[64];
    switch (type) {
    case MGP_TYPE_INT:
        snprintf(tmp, sizeof tmp, "%d", (int)opt->u.value);
        vbuf_append(buf, tmp);
        break;
    case MGP_TYPE_INT64:
        snprintf(tmp, sizeof tmp, "%lld", (long long)opt->u.value64);
        vbuf_append(buf, tmp);
        break;
    case MGP_TYPE_STRING:
        vbuf_appendbyte(buf, '\'');
        for (uint32_t i = 0; i < opt->vbuf.len; i++) {
            unsigned char c = opt->vbuf.ptr[i];
            if (c == '\'' || c == '\\')
                vbuf_appendbyte(buf, '\\');
            vbuf_appendbyte(buf, c);
        }
        vbuf_appendbyte(buf, '\'');
        break;
    case MGP_TYPE_TIME: {
        struct tm tm;
        time_t t = opt->u.tm;
        // Written in the daemon's local time zone. tm_year counts from 1900 and tm_mon from 0,
        // hence the additions below: 124 and 0 print as 2024-01.
        localtime_r(&t, &tm);
        snprintf(tmp, sizeof tmp, "'%04d-%02d-%02d %02d:%02d:%02d'", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        vbuf_append(buf, tmp);
        break;
    }
    default:
        break;
    }
}

void db_appendquoted(DBH *dbh, vbuf_t *buf, mgp_option_t *opt, mgp_type_t type)
{
    if (buf == nullptr)
        return;
    // An absent or deleted value still has to fill its place in the statement: NULL for a string,
    // a plain 0 for the other types, times included.
    if (opt == nullptr || opt->valuetype == MGP_TYPE_NONE || (opt->flags & MGP_OPTION_DELETED)) {
        vbuf_append(buf, type == MGP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    if (dbh != nullptr && dbh->profile != nullptr && dbh->profile->func_appendquoted != nullptr)
        dbh->profile->func_appendquoted(dbh, buf, opt, type);
    else
        db_append_quoted_option(buf, opt, type);
}

// Wraps the text in a temporary option so that plain strings pass through the same driver quoting
// as message options. NULL text appends nothing at all, not even quotes, so the caller must deal
// with that case or the statement lacks a value.
void db_appendstring2(DBH *dbh, vbuf_t *buf, const char *text, int len)
{
    if (text == nullptr || buf == nullptr || len < 0)
        return;
    mgp_option_t opt;
    memset(&opt, 0, sizeof opt);
    // Has to be set, as db_appendquoted writes NULL for an option of type MGP_TYPE_NONE.
    opt.valuetype = MGP_TYPE_STRING;
    opt.state = MGP_STATE_NEW;
    vbuf_init0(&opt.vbuf);
    vbuf_append2(&opt.vbuf, text, len);
    db_appendquoted(dbh, buf, &opt, MGP_TYPE_STRING);
    vbuf_freeptr(&opt.vbuf);
}

void db_appendstring(DBH *dbh, vbuf_t *buf, const char *text)
{
    if (text != nullptr)
        db_appendstring2(dbh, buf, text, (int)strlen(text));
}

void db_append_vbuf(DBH *dbh, vbuf_t *buf, const vbuf_t *value)
{
    if (value != nullptr)
        db_appendstring2(dbh, buf, reinterpret_cast<const char *>(value->ptr), (int)value->len);
}

// The driver is asked first and answers 1 when it has written its own word; with another answer
// the default below is appended. An unknown number without a driver's word adds nothing.
void db_appendsql(DBH *dbh, vbuf_t *buf, int word)
{
    if (buf == nullptr)
        return;
    if (dbh != nullptr && dbh->profile != nullptr && dbh->profile->func_appendsql != nullptr &&
        dbh->profile->func_appendsql(dbh, buf, word) == 1)
        return;
    switch (word) {
    case 1: vbuf_append(buf, "DESCRIBE"); break;
    case 2: vbuf_append(buf, "DATETIME"); break;
    case 3: vbuf_append(buf, "VARCHAR"); break;
    default: break;
    }
}

// There is no default here: without a driver function nothing is appended.
void db_appendid(DBH *dbh, vbuf_t *buf, const char *table)
{
    if (buf != nullptr && dbh != nullptr && dbh->profile != nullptr &&
        dbh->profile->func_appendid != nullptr)
        dbh->profile->func_appendid(dbh, buf, table);
}

// With the prefix "a_" the table "users" becomes "a_users". Neither part is quoted or escaped, so
// pass fixed table names, not input. The lock is needed because db_createall may replace the
// prefix; it also means this must not be called with profiles_lock held.
void db_appendtablename(vbuf_t *buf, const char *table)
{
    if (buf == nullptr || table == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        if (tableprefix != nullptr)
            vbuf_append(buf, tableprefix);
    }
    vbuf_append(buf, table);
}
