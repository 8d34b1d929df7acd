// A database plug-in over MariaDB. CONFIG is the character code db_init reports,
// optionally followed by a colon and a file while which exists db_init waits (and then
// fails). A statement beginning with "LOST" answers -3 (connection lost) without reaching
// the server; counters tell how often the connection was opened and closed, and the last
// password db_init was given.
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "message/mgp.h"
#include "plugin/pluginrequest.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

namespace {
// Atomic, so the counters can be read by a test while calls run on other threads. The string below
// cannot be atomic and has its own lock.
std::atomic<int> inits{0}, closes{0}, held{0};
std::mutex seen_lock;
std::string seen_password;

// A missing list or a null entry becomes an empty string, so callers never handle null.
const char *text_at(pbuf_t *strings, int i)
{
    const char *s = strings != nullptr ? static_cast<const char *>(pbuf_getat(strings, i)) : nullptr;
    return s != nullptr ? s : "";
}

// These callbacks release a result from the outside in: the row list calls free_row, which frees
// one row's list, which calls free_field for its cells.
void free_field(void *f) { vbuf_destroy(static_cast<vbuf_t *>(f)); }
void free_row(void *r) { pbuf_free(static_cast<pbuf_t *>(r)); }
void free_name(void *n) { kax_free(n); }
} // namespace

extern "C" {

// The configuration is a heap string that destroy_config deletes; a null CONFIG becomes an empty
// one.
void *create_config(const char *, const char *conf) { return new std::string(conf != nullptr ? conf : ""); }

void destroy_config(void *config) { delete static_cast<std::string *>(config); }

int db_init(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    // Counted first, so attempts that fail or wait are included.
    inits++;
    const std::string &conf = *static_cast<std::string *>(config);
    size_t colon = conf.find(':');
    if (colon != std::string::npos) {
        // With CONFIG "4:hold", the character code is 4 and the file is "hold", looked up every 5
        // ms.
        std::string hold = conf.substr(colon + 1);
        struct timespec ts = {0, 5 * 1000 * 1000};
        while (access(hold.c_str(), F_OK) == 0)
            nanosleep(&ts, nullptr);
    }
    {
        // The inner block releases the lock before the connection is made, so a slow server does
        // not block dbplug_password. The password is recorded even if connecting fails.
        std::lock_guard<std::mutex> g(seen_lock);
        seen_password = text_at(request->strings, 3);
    }
    // Its caller gave up long ago: nobody would close a connection.
    if (colon != std::string::npos) {
        // Raised after the password is stored, so a test that sees the count change can already
        // read it.
        held++;
        return -1;
    }
    MYSQL *m = mysql_init(nullptr);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8");
    // The strings are ordered host, database, user, password, which differs from the argument
    // order here; value1 is the port.
    if (mysql_real_connect(m, text_at(request->strings, 0), text_at(request->strings, 2), text_at(request->strings, 3),
                           text_at(request->strings, 1), (unsigned)request->value1, nullptr, 0) == nullptr) {
        // The error number and text belong to the connection, so both are taken before mysql_close
        // releases it.
        response->errorcode = (int)mysql_errno(m);
        response->errormessage = xstrdup(mysql_error(m));
        mysql_close(m);
        return -1;
    }
    // The open connection passes to the caller, which hands it back as request->handle to db_exec
    // and finally db_close.
    response->handle = m;
    response->value1 = atoi(conf.c_str());
    return 0;
}

int db_close(void *, pluginrequest_t *request, pluginresponse_t *)
{
    closes++;
    mysql_close(static_cast<MYSQL *>(request->handle));
    return 0;
}

// Answers 0 on success, -1 with the server's error, or -3 for a lost connection. For a query, data
// holds the rows, data2 the column names, value1 the row count and value2 the column count.
int db_exec(void *, pluginrequest_t *request, pluginresponse_t *response)
{
    const char *sql = vbuf_notnull(request->vbuf);
    if (strncmp(sql, "LOST", 4) == 0)
        return -3;
    MYSQL *m = static_cast<MYSQL *>(request->handle);
    if (mysql_real_query(m, sql, strlen(sql)) != 0) {
        response->errorcode = (int)mysql_errno(m);
        response->errormessage = xstrdup(mysql_error(m));
        return -1;
    }
    MYSQL_RES *res = mysql_store_result(m);
    if (res == nullptr) {
        // An INSERT has no result set and ends here, reporting the generated id.
        response->value3 = (int)mysql_insert_id(m);
        return 0;
    }
    int ncols = (int)mysql_num_fields(res);
    response->value2 = ncols;
    response->data2 = pbuf_create(ncols + 1, 2, free_name);
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    // The names are copied because the originals go away with the result set.
    for (int c = 0; c < ncols; c++)
        pbuf_append(response->data2, xstrdup(fields[c].name));
    // Created before any row is read, so a query that matches nothing still answers with an empty
    // list.
    response->data = pbuf_create(4, 4, free_row);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The lengths hold for the current row only, and are needed because a value may contain
        // zero bytes.
        unsigned long *len = mysql_fetch_lengths(res);
        pbuf_t *out = pbuf_create(ncols + 1, 2, free_field);
        for (int c = 0; c < ncols; c++) {
            // SQL NULL is appended as a null pointer, so later columns keep their positions and it
            // stays distinct from an empty string.
            vbuf_t *f = nullptr;
            if (row[c] != nullptr) {
                f = vbuf_create((int)len[c] + 1, 16);
                vbuf_append2(f, row[c], (int)len[c]);
            }
            pbuf_append(out, f);
        }
        pbuf_append(response->data, out);
        response->value1++;
    }
    mysql_free_result(res);
    return 0;
}

// Quotes by doubling single quotes, so that a test sees the plug-in's quoting.
int db_appendquoted(void *, pluginrequest_t *request, pluginresponse_t *)
{
    vbuf_append(request->vbuf, "'");
    const char *v = request->option != nullptr ? mgp_option_get(request->option) : nullptr;
    // O'Brien becomes 'O''Brien'; a missing option or value leaves just the two quotes.
    for (const char *p = v != nullptr ? v : ""; *p != '\0'; p++) {
        if (*p == '\'')
            vbuf_appendbyte(request->vbuf, '\'');
        vbuf_appendbyte(request->vbuf, *p);
    }
    vbuf_append(request->vbuf, "'");
    return 0;
}

int dbplug_inits(void) { return inits; }
int dbplug_closes(void) { return closes; }
int dbplug_held(void) { return held; }
const char *dbplug_password(void)
{
    // The copy outlives the lock, so the returned pointer stays usable until the next call
    // overwrites it.
    static std::string copy;
    std::lock_guard<std::mutex> g(seen_lock);
    copy = seen_password;
    return copy.c_str();
}
}
