// The plug-in database driver: every operation of a profile with PLUGIN becomes a call
// of the plug-in's db_* entry points through its workers.
#include "store/dbplugin.h"

#include <cstdlib>
#include <cstring>

#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

// Turns the driver functions of a profile into requests for a plug-in, each marked with one of
// these function codes. db_plugin_init finds the plug-in, checks it, opens a database handle and
// stores the link in dbh->dbh; executing, appending and closing all need that link. Exec and the
// append calls hold dbh->lock throughout, while init and close do not take it themselves, and exec
// calls both with it held. Settings of the profile, including the character code the plug-in
// reports, are read and written under the profile's own lock.
#define DB_PLUGIN_INIT 20
#define DB_PLUGIN_CLOSE 21
#define DB_PLUGIN_EXEC 22
#define DB_PLUGIN_APPENDQUOTED 23
#define DB_PLUGIN_APPENDSQL 24
#define DB_PLUGIN_APPENDID 25

// The driver connection of a handle (dbh->dbh).
struct db_plugin_t {
    pluginq_t *plugin;
    void *handle; // what the plug-in's db_init (or a later db_exec) returned
    // Used for the calls and to ask which functions the plug-in offers. It is borrowed: closing
    // frees the link but not this.
    http_pluginconfig_t *pluginconfig;
};

// Passed to pbuf_create as the item destructor, so the string copies go when their list is freed.
static void free_string(void *s) { kax_free(s); }

// A missing setting becomes an empty string, so each position in the request's string list holds a
// real text.
static char *dup_or_empty(const char *s) { return xstrdup(s != nullptr ? s : ""); }

// A request carrying the profile's connection texts (copies: the profile may be re-read
// while the call runs) and its port.
static pluginrequest_t *db_plugin_request(dbprofile_t *p, int function, void *handle)
{
    pluginrequest_t *r = pluginrequest_create();
    r->function = function;
    r->handle = handle;
    // The order is fixed: 0 host, 1 database name, 2 user name, 3 password. db_plugin_init reads
    // them back by these positions, and db_plugin_append may add a table name at 4.
    r->strings = pbuf_create(5, 2, free_string);
    // One lock spans all the copies, so the texts and the port come from the same state of the
    // profile.
    mutex_lock(p->lock);
    pbuf_append(r->strings, dup_or_empty(p->host));
    pbuf_append(r->strings, dup_or_empty(p->dbname));
    pbuf_append(r->strings, dup_or_empty(p->username));
    pbuf_append(r->strings, dup_or_empty(p->password));
    r->value1 = p->port != nullptr ? atoi(p->port) : 0;
    mutex_unlock(p->lock);
    return r;
}

// Runs the request and frees what the driver made for it; plugin_call consumes the rest.
static int db_plugin_call(db_plugin_t *link, pluginrequest_t *r, pluginresponse_t **responsep)
{
    // Remembered before the call, because plugin_call consumes r and it must not be read
    // afterwards.
    pbuf_t *strings = r->strings;
    int rc = plugin_call(link->pluginconfig, r, responsep);
    pbuf_free(strings);
    return rc;
}

// Returns 0 with a new link in dbh->dbh, or -1 with dbh->dbh as it was. It does not free a link
// that is already there, so a reconnect has to close first, as db_plugin_reopen does.
static int db_plugin_init(DBH *dbh)
{
    dbprofile_t *p = dbh->profile;
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    mutex_lock(p->lock);
    // Copied under the lock, so the name stays usable after the unlock even if the profile's own
    // text is replaced. Each way out below has to free the copy.
    char *pluginname = p->pluginname != nullptr ? xstrdup(p->pluginname) : nullptr;
    mutex_unlock(p->lock);
    if (pluginname == nullptr) {
        xlog(XLOG_ERROR, "%s: DB %s missing plugin name\n", __func__, p->name);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: %s connecting to plugin %s\n", __func__, p->name, pluginname);
    http_pluginconfig_t *pc = plugin_find(pluginname);
    if (pc == nullptr) {
        xlog(XLOG_ERROR, "%s: DB %s can't find plugin %s\n", __func__, p->name, pluginname);
        kax_free(pluginname);
        return -1;
    }
    // Without these three the profile could never run a statement: say so instead of
    // failing every statement with an empty answer.
    static const struct {
        int no;
        const char *name;
    } needed[] = {{DB_PLUGIN_INIT, "db_init"}, {DB_PLUGIN_CLOSE, "db_close"}, {DB_PLUGIN_EXEC, "db_exec"}};
    for (const auto &n : needed)
        if (!pluginconfig_have(pc, n.no)) {
            xlog(XLOG_ERROR, "%s: DB %s: plugin %s has no %s function, the profile can't be used\n", __func__,
                 p->name, pluginname, n.name);
            kax_free(pluginname);
            return -1;
        }
    kax_free(pluginname);

    // There is no link yet, so a temporary one on the stack carries the first call. It is copied
    // to the heap only after the plug-in has accepted, which leaves no link to free on the failure
    // paths.
    db_plugin_t probe = {pc->queue, nullptr, pc};
    pluginrequest_t *r = db_plugin_request(p, DB_PLUGIN_INIT, nullptr);
    // The password stays out of the log.
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s\n", __func__,
         static_cast<const char *>(pbuf_getat(r->strings, 1)), static_cast<const char *>(pbuf_getat(r->strings, 0)),
         r->value1, static_cast<const char *>(pbuf_getat(r->strings, 2)),
         *static_cast<const char *>(pbuf_getat(r->strings, 3)) != '\0' ? "********" : "");
    pluginresponse_t *resp = nullptr;
    int rc = db_plugin_call(&probe, r, &resp);
    // No response means the call itself did not get through; a response with a non-zero result
    // means the plug-in refused to open the database. Both are failures, and rc serves only for
    // the log.
    if (resp == nullptr) {
        xlog(XLOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", __func__, p->name, rc);
        return -1;
    }
    if (resp->result != 0) {
        xlog(XLOG_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n", __func__, p->name,
             rc, resp->errorcode, resp->errormessage != nullptr ? resp->errormessage : "");
        pluginresponse_free(resp);
        return -1;
    }
    auto *link = static_cast<db_plugin_t *>(kax_calloc(1, sizeof(db_plugin_t)));
    *link = probe;
    // The plug-in may answer with a null handle; db_plugin_exec then reopens before it runs a
    // statement.
    link->handle = resp->handle;
    dbh->dbh = link;
    mutex_lock(p->lock);
    // In the answer to init, value1 is the character code of the database, and 0 selects Latin-1.
    // It is kept in the profile, so it applies to each handle of that profile, and
    // db_plugin_result converts from it.
    p->charset = resp->value1 != 0 ? resp->value1 : CHARCODE_LATIN1;
    mutex_unlock(p->lock);
    pluginresponse_free(resp);
    return 0;
}

// The link is freed whatever the plug-in answers, and dbh->dbh becomes null, so a second close
// does nothing.
static void db_plugin_close(DBH *dbh)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (dbh == nullptr || dbh->dbh == nullptr)
        return;
    auto *link = static_cast<db_plugin_t *>(dbh->dbh);
    pluginresponse_t *resp = nullptr;
    int rc = db_plugin_call(link, db_plugin_request(dbh->profile, DB_PLUGIN_CLOSE, link->handle), &resp);
    xlog(XLOG_DEBUG, "%s: close DB %s returned %d, status %d\n", __func__, dbh->profile->name, rc,
         resp != nullptr ? resp->result : -1);
    pluginresponse_free(resp);
    kax_free(link);
    dbh->dbh = nullptr;
}

// Frees the old link, so a caller that holds a pointer to it must read dbh->dbh again. When the
// new init fails, the handle is left without a link.
static int db_plugin_reopen(DBH *dbh)
{
    db_plugin_close(dbh);
    return db_plugin_init(dbh);
}

// The response's rows as a result set, fields converted from the profile's code to the
// caller's.
static dbresult_t *db_plugin_result(dbprofile_t *p, pluginresponse_t *resp, int charset)
{
    // Read once, so that all fields of the result are converted from the same code.
    mutex_lock(p->lock);
    int dbcs = p->charset;
    mutex_unlock(p->lock);
    // In the answer to a statement value1 counts the rows, value2 the columns, and value3 is the
    // insert id. Negative counts are taken as 0.
    int ncols = resp->value2 > 0 ? resp->value2 : 0;
    int nrows = resp->value1 > 0 ? resp->value1 : 0;
    // Trust only what the plug-in really handed over.
    if (nrows > pbuf_size(resp->data))
        nrows = pbuf_size(resp->data);
    dbresult_t *res = dbresult_create(ncols);
    res->lastid = resp->value3;
    for (int c = 0; c < ncols; c++) {
        const char *name = static_cast<const char *>(pbuf_getat(resp->data2, c));
        res->colnames[c] = xstrdup(name != nullptr ? name : "");
    }
    // The extra zeroed slot keeps the array non-empty for 0 rows and ends it with a null pointer.
    res->rows = static_cast<dbrow_t **>(kax_calloc((size_t)nrows + 1, sizeof(dbrow_t *)));
    for (int r = 0; r < nrows; r++) {
        xlog(XLOG_DEBUG2, "%s: copy row %d\n", __func__, r);
        auto *in = static_cast<pbuf_t *>(pbuf_getat(resp->data, r));
        dbrow_t *out = dbrow_create(ncols);
        res->rows[res->nrows++] = out;
        // A missing row list still yields a row, with all its fields absent, so the row count
        // stays as announced.
        for (int c = 0; c < ncols && in != nullptr; c++) {
            auto *f = static_cast<vbuf_t *>(pbuf_getat(in, c));
            // The slot keeps the null that dbrow_create gave it, which is how an absent field is
            // stored.
            if (f == nullptr || f->len == 0)
                continue;
            xlog(XLOG_DEBUG2, "%s: row %d field %d has length %d: %.*s\n", __func__, r, c, f->len, f->len,
                 reinterpret_cast<const char *>(f->ptr));
            out->fields[c] = xstrcharset(f->ptr, f->len, dbcs, charset);
        }
    }
    return res;
}

// Returns the code of the plug-in call, 0 when it went through, and leaves the rows in
// dbh->dbresult. Without a handle or a link it returns -1. The handle stays locked from here to
// the end, so a reconnect cannot pull the link away from another statement.
static int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (dbh == nullptr)
        return -1;
    dbprofile_t *p = dbh->profile;
    mutex_lock(dbh->lock);
    // Cleared first, so a failing statement does not leave an earlier result in place. The old set
    // is not freed here, since callers free the results they read.
    dbh->dbresult = nullptr;
    if (dbh->flags & DBH_FLAG_RECONNECT) {
        // A reload asked for a fresh connection with the new settings.
        dbh->flags &= ~DBH_FLAG_RECONNECT;
        // With no link there is nothing to reopen, and the check below returns -1.
        if (dbh->dbh != nullptr) {
            int rc = db_plugin_reopen(dbh);
            if (rc != 0) {
                mutex_unlock(dbh->lock);
                return rc;
            }
        }
    }
    auto *link = static_cast<db_plugin_t *>(dbh->dbh);
    if (link == nullptr) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    if (link->handle == nullptr) {
        int rc = db_plugin_reopen(dbh);
        // The reopen freed the link read above, so the pointer has to be fetched again.
        link = static_cast<db_plugin_t *>(dbh->dbh);
        if (rc != 0) {
            mutex_unlock(dbh->lock);
            return rc;
        }
    }
    const char *text = vbuf_notnull(sql);
    pluginresponse_t *resp = nullptr;
    int rc = 0;
    // At most two calls are made. If attempt 0 returns -3, the connection is reopened and attempt
    // 1 runs; whatever that returns, even another -3, ends the loop.
    for (int attempt = 0;; attempt++) {
        xlog(XLOG_DEBUG, "%s: %s run %s\n", __func__, p->name, text);
        pluginrequest_t *r = db_plugin_request(p, DB_PLUGIN_EXEC, link->handle);
        // Each attempt gets its own copy, because the request is consumed by the call and the
        // caller's statement must still be there for a second one.
        r->vbuf = vbuf_dup(sql);
        rc = db_plugin_call(link, r, &resp);
        xlog(XLOG_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", __func__, p->name, text, rc,
             resp != nullptr ? resp->result : -1, resp != nullptr ? resp->errorcode : 0,
             resp != nullptr && resp->errormessage != nullptr ? resp->errormessage : "");
        // The plug-in lost its connection: one fresh one, then its answer stands.
        if (rc != -3 || attempt > 0)
            break;
        // The first answer is released before the second call fills resp again.
        pluginresponse_free_ptr(&resp);
        int reopened = db_plugin_reopen(dbh);
        link = static_cast<db_plugin_t *>(dbh->dbh);
        if (reopened != 0) {
            mutex_unlock(dbh->lock);
            return reopened;
        }
    }
    // With a response the caller sees the plug-in's own result, otherwise the code of the call.
    // The early returns above leave *err untouched.
    if (err != nullptr)
        *err = resp != nullptr ? resp->result : rc;
    if (rc == 0 && resp != nullptr) {
        // The plug-in may replace its handle with any statement, and later calls must then pass
        // the new one. A null handle means the current one stays.
        if (resp->handle != nullptr)
            link->handle = resp->handle;
        xlog(XLOG_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", __func__, p->name, rc,
             resp->result, resp->value1, resp->value2);
        dbh->dbresult = db_plugin_result(p, resp, charset);
    }
    pluginresponse_free(resp);
    mutex_unlock(dbh->lock);
    return rc;
}

// Runs one of the SQL-building calls on the caller's buffer; -1 without a link.
static int db_plugin_append(DBH *dbh, int function, vbuf_t *buf, mgp_option_t *opt, int value1,
                            const char *table)
{
    if (dbh == nullptr || buf == nullptr)
        return -1;
    mutex_lock(dbh->lock);
    auto *link = static_cast<db_plugin_t *>(dbh->dbh);
    // Only the quoting call is passed on without asking whether the plug-in has it. For the others
    // a missing function gives -1, which lets the caller fall back.
    if (link == nullptr || (function != DB_PLUGIN_APPENDQUOTED && !pluginconfig_have(link->pluginconfig, function))) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    pluginrequest_t *r = db_plugin_request(dbh->profile, function, link->handle);
    if (table != nullptr)
        pbuf_append(r->strings, xstrdup(table));
    // The plug-in writes straight into the caller's buffer, and the borrowed mark keeps the buffer
    // with the caller when the request is consumed. A statement in db_plugin_exec is handed over
    // as a copy instead.
    r->vbuf = buf;
    r->vbuf_borrowed = 1;
    r->option = opt;
    // Replaces the port that db_plugin_request stored in the same field.
    r->value1 = value1;
    int rc = db_plugin_call(link, r, nullptr);
    mutex_unlock(dbh->lock);
    return rc;
}

static int db_plugin_appendquoted(DBH *dbh, vbuf_t *buf, mgp_option_t *opt, mgp_type_t type)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    return db_plugin_append(dbh, DB_PLUGIN_APPENDQUOTED, buf, opt, (int)type, nullptr);
}

// Returns 0 when the plug-in has no such function, when its call fails or when there is no link.
static int db_plugin_appendsql(DBH *dbh, vbuf_t *buf, int word)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // 1 tells the caller the plug-in wrote the word, so the default is not added.
    return db_plugin_append(dbh, DB_PLUGIN_APPENDSQL, buf, nullptr, word, nullptr) == 0 ? 1 : 0;
}

static int db_plugin_appendid(DBH *dbh, vbuf_t *buf, const char *table)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // Checked before anything is appended, so that a plug-in without the function leaves buf
    // unchanged.
    if (dbh == nullptr || dbh->dbh == nullptr || buf == nullptr ||
        !pluginconfig_have(static_cast<db_plugin_t *>(dbh->dbh)->pluginconfig, DB_PLUGIN_APPENDID))
        return -1;
    db_appendtablename(buf, "");
    return db_plugin_append(dbh, DB_PLUGIN_APPENDID, buf, nullptr, 0, table);
}

// Only fills in the function pointers; no plug-in is looked up until func_init runs.
void db_plugin_register(dbprofile_t *profile)
{
    if (profile == nullptr)
        return;
    profile->func_init = db_plugin_init;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
}
