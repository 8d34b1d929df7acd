// --initdbconfig: the CONNECTOR, PLUGIN and SATPOOL sections of the files copied into the
// cfg_ tables of the global profile.
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "store/db.h"
#include "store/dbsql.h"

// Each section becomes one row in its table, found by name so that a repeated import updates the
// row it made before. Plugins and sat pools have a fixed set of columns, which import_row writes
// as one INSERT or UPDATE; a connector's settings become one row per option in a second table,
// replaced as a whole. The section callbacks get nothing but a void pointer, so the handle, the
// counters and a single statement buffer travel in import_info_t. That buffer holds one statement
// at a time: it must be run before anything else starts the next.
static const char fn_init[] = "dynconf_init_dbconfig";

namespace {
struct import_info_t {
    int nconnectors, nplugins, nsatpools; // sections imported
    dbh_t *dbh;                           // borrowed handle of the global profile
    // i and id serve the options of one connector: import_connector sets both before it walks the
    // section, and connector_value reads them for every tuple.
    int i;                                // the next keyorder
    int64_t id;                           // the row being written
    vbuf_t sql;                           // the statement being built
    char *prefix;                         // ZOVDIR and "/", cut from file and directory values
};
} // namespace

// The caller owns the result and frees it with dbresult_free; statements whose result does not
// matter go through dbh_run_sql instead.
static dbresult_t *run(import_info_t *info, const vbuf_t *sql)
{
    return dbh_fetch_sql(info->dbh, sql, CHARCODE_LATIN1);
}

// Drops whatever statement the shared buffer held, so text needed later must be copied out or run
// first.
static void sql_start(import_info_t *info, const char *text)
{
    vbuf_init(&info->sql);
    vbuf_append(&info->sql, text);
}

static void sql_table(import_info_t *info, const char *table)
{
    db_appendtablename(&info->sql, table);
}

// A file or directory below ZOVDIR is stored relative to it, so that nodes may differ.
static const char *strip_prefix(import_info_t *info, const char *text)
{
    // The prefix ends in "/", so only whole path components match: with "/opt/zov/",
    // "/opt/zov/lib/a.so" gives "lib/a.so" while "/opt/zov2/a.so" stays as it is. The result
    // points into text and lives no longer than text does.
    size_t n = strlen(info->prefix);
    return strncmp(text, info->prefix, n) == 0 ? text + n : text;
}

// The row id of the named entry in table; 0 when there is none.
static int64_t find_id(import_info_t *info, const char *table, const char *name)
{
    // This lookup uses the shared buffer too, so it cannot be called while another statement is
    // half built.
    sql_start(info, "SELECT id FROM ");
    sql_table(info, table);
    vbuf_append(&info->sql, " WHERE name=");
    db_appendstring(info->dbh, &info->sql, name);
    dbresult_t *res = run(info, &info->sql);
    int64_t id = dbrow_int64(dbresult_get_row(res, 0), 0, 0);
    dbresult_free(res);
    return id;
}

static void append_int(vbuf_t *sql, int64_t v)
{
    vbuf_append(sql, std::to_string(v).c_str());
}

// One option tuple: (id, keyorder, 'KEY', value, NOW()),
static void connector_value(conf_value_t *value, conf_value_info_t *vi)
{
    import_info_t *info = static_cast<import_info_t *>(vi->arg);
    // A skipped value takes no keyorder, so the numbers stay consecutive.
    if (value == nullptr || vi->entry == nullptr)
        return;
    vbuf_t *sql = &info->sql;
    vbuf_append(sql, "(");
    append_int(sql, info->id);
    vbuf_append(sql, ", ");
    // Keyorder keeps the order in which the section yields its values; import_connector restarts
    // it at 1 for each connector.
    append_int(sql, info->i++);
    vbuf_append(sql, ", '");
    vbuf_append(sql, vbuf_notnull(&vi->entry->name));
    vbuf_append(sql, "', ");
    const char *text = value->string_value != nullptr ? vbuf_notnull(value->string_value) : "";
    // The type selects which member of the value is written. Text goes through db_appendstring,
    // which adds the quotes and escapes; numbers are written bare, and types not named here are
    // taken from long_value.
    switch (vi->entry->type) {
    case CONF_TYPE_ADDRESS:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
        db_appendstring(info->dbh, sql, text);
        break;
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_EXECUTABLE_FILE:
    case CONF_TYPE_FILE_NAME:
        db_appendstring(info->dbh, sql, strip_prefix(info, text));
        break;
    case CONF_TYPE_FLOAT: {
        char buf[64];
        // Six decimals are written, so 0.5 is stored as 0.500000.
        snprintf(buf, sizeof buf, "%lf", value->float_value);
        vbuf_append(sql, buf);
        break;
    }
    default:
        append_int(sql, value->long_value);
        break;
    }
    // Each tuple ends in a comma and a blank because the callback cannot know whether another
    // follows; import_connector cuts the last pair.
    vbuf_append(sql, ", NOW()), ");
}

// Finds or creates the connector's row, then replaces all its options. An existing connector keeps
// its id and its connector_order.
static void import_connector(const char *name, conf_section_t *section, void *arg)
{
    import_info_t *info = static_cast<import_info_t *>(arg);
    int64_t id = find_id(info, "cfg_connectors", name);
    if (id == 0) {
        // A new connector goes behind those already there: a highest order of 7 gives 8, and an
        // empty table gives 1, since COALESCE turns the NULL of MAX into 0.
        sql_start(info, "SELECT COALESCE(MAX(connector_order), 0) + 1 FROM ");
        sql_table(info, "cfg_connectors");
        dbresult_t *res = run(info, &info->sql);
        int order = dbrow_int(dbresult_get_row(res, 0), 0, 1);
        dbresult_free(res);
        sql_start(info, "INSERT INTO ");
        sql_table(info, "cfg_connectors");
        vbuf_append(&info->sql, " (name, connector_order, updated) VALUES (");
        db_appendstring(info->dbh, &info->sql, name);
        vbuf_append(&info->sql, ", ");
        append_int(&info->sql, order);
        vbuf_append(&info->sql, ", NOW())");
        res = run(info, &info->sql);
        // The id of the new row comes with the result of the INSERT, so it is read before the
        // result is freed.
        id = res != nullptr ? res->lastid : 0;
        dbresult_free(res);
    }
    // Without an id the options would belong to no connector, so the section is skipped and not
    // counted.
    if (id <= 0) {
        xlog(XLOG_WARNING, "%s: can't get id for connector `%s'\n", fn_init, name);
        return;
    }
    info->id = id;
    // The old options go first: one that has left the file would otherwise survive the import, and
    // the others would be there twice.
    sql_start(info, "DELETE FROM ");
    sql_table(info, "cfg_connectoroptions");
    vbuf_append(&info->sql, " WHERE connectorid=");
    append_int(&info->sql, id);
    dbh_run_sql(info->dbh, &info->sql);

    sql_start(info, "INSERT INTO ");
    sql_table(info, "cfg_connectoroptions");
    vbuf_append(&info->sql, " (connectorid, keyorder, keyname, value, updated) VALUES ");
    // The length up to VALUES is kept to tell whether the walk added a tuple. A section without
    // values leaves it unchanged, and no INSERT without tuples is sent.
    size_t head = info->sql.len;
    info->i = 1;
    dynconf3_section_foreach_value(section, connector_value, info);
    if (info->sql.len > head) {
        info->sql.len -= 2;  // the last ", "
        info->sql.ptr[info->sql.len] = '\0';
        dbh_run_sql(info->dbh, &info->sql);
    }
    info->nconnectors++;
}

// Maps one column to the setting that fills it. def is used for numbers only; is_text selects the
// string getter, for which an empty value counts as not set.
struct column_t {
    const char *column;
    conf_name_t name;
    int is_text;
    int64_t def;
};

// Inserts or updates the named row of table with the section's values of columns.
static void import_row(import_info_t *info, const char *table, const char *name,
                       conf_section_t *section, const column_t *columns, int ncolumns)
{
    // Values are collected before any statement is started, because find_id below overwrites the
    // shared buffer. The arrays bound a table to 16 columns, and the loops that build the
    // statement rely on ncolumns staying within that.
    std::string values[16];
    bool present[16] = {};
    for (int c = 0; c < ncolumns && c < 16; c++) {
        if (columns[c].is_text) {
            vbuf_t *v = nullptr;
            dynconf3_section_get_string_value(section, columns[c].name, &v);
            const char *text = v != nullptr ? vbuf_notnull(v) : "";
            // The library is the one text column here that holds a path below ZOVDIR.
            if (columns[c].name == CONF_PLUGIN_LIBRARY)
                text = strip_prefix(info, text);
            // An empty text leaves its column out of the statement: a new row gets the column's
            // default, and an existing row keeps what it has.
            if (*text != '\0') {
                vbuf_t q;
                vbuf_init0(&q);
                // Quoted in a buffer of its own and copied to values, so text, which may point
                // into v, is no longer needed when v is destroyed.
                db_appendstring(info->dbh, &q, text);
                values[c] = vbuf_notnull(&q);
                vbuf_freeptr(&q);
                present[c] = true;
            }
            vbuf_destroy(v);
        } else {
            // A number is written even when the section does not set it: a plugin without
            // instances gets 1, also over another number stored earlier.
            values[c] = std::to_string(
                dynconf3_section_get_long_value(section, columns[c].name, columns[c].def));
            present[c] = true;
        }
    }
    int64_t id = find_id(info, table, name);
    info->id = id;
    if (id == 0) {
        sql_start(info, "INSERT INTO ");
        sql_table(info, table);
        // name and updated come first in both statements, so that each optional column can simply
        // begin with a comma, as in "SET name='x', updated=NOW(), instances=1".
        vbuf_append(&info->sql, " (name, updated");
        for (int c = 0; c < ncolumns; c++)
            if (present[c])
                vbuf_append(&info->sql, (std::string(", ") + columns[c].column).c_str());
        vbuf_append(&info->sql, ") VALUES (");
        db_appendstring(info->dbh, &info->sql, name);
        vbuf_append(&info->sql, ", NOW()");
        for (int c = 0; c < ncolumns; c++)
            if (present[c])
                vbuf_append(&info->sql, (", " + values[c]).c_str());
        vbuf_append(&info->sql, ")");
    } else {
        sql_start(info, "UPDATE ");
        sql_table(info, table);
        vbuf_append(&info->sql, " SET name=");
        db_appendstring(info->dbh, &info->sql, name);
        vbuf_append(&info->sql, ", updated=NOW()");
        for (int c = 0; c < ncolumns; c++)
            if (present[c])
                vbuf_append(&info->sql,
                            (std::string(", ") + columns[c].column + "=" + values[c]).c_str());
        vbuf_append(&info->sql, " WHERE id=");
        append_int(&info->sql, id);
    }
    dbh_run_sql(info->dbh, &info->sql);
}

static void import_plugin(const char *name, conf_section_t *section, void *arg)
{
    static const column_t columns[] = {
        {"instances", CONF_PLUGIN_INSTANCES, 0, 1}, {"offset", CONF_PLUGIN_OFFSET, 0, 0},
        {"library", CONF_PLUGIN_LIBRARY, 1, 0},     {"config", CONF_PLUGIN_CONFIG, 1, 0},
        {"dbprofile", CONF_PLUGIN_DBPROFILE, 1, 0},
    };
    import_info_t *info = static_cast<import_info_t *>(arg);
    // The last argument is the number of entries in columns and must change with the table; a
    // column beyond it would not be imported.
    import_row(info, "cfg_plugins", name, section, columns, 5);
    info->nplugins++;
}

static void import_satpool(const char *name, conf_section_t *section, void *arg)
{
    static const column_t columns[] = {
        {"threaded", CONF_SAT_THREADED, 0, 0},
        {"quoted_reply", CONF_SAT_QUOTEDREPLY, 0, 0},
        {"ignore_destaddr", CONF_SAT_IGNORE_DESTADDR, 0, 0},
        {"random", CONF_SAT_RANDOM, 0, 0},
        {"expire", CONF_SAT_EXPIRE, 0, 0},
        {"addressrange", CONF_SAT_ADDRESSRANGE, 1, 0},
    };
    import_info_t *info = static_cast<import_info_t *>(arg);
    // As for plugins, the count must match the table above; addressrange is the only text among
    // the six.
    import_row(info, "cfg_satpools", name, section, columns, 6);
    info->nsatpools++;
}

static const char *plural(int n)
{
    return n == 1 ? "" : "s";
}

void dynconf_init_dbconfig(dynconf3_t *dc3)
{
    import_info_t info = {};
    // One handle serves the whole import and goes back at the end; import_info_t only borrows it.
    info.dbh = dbh_fetch(globalprofile);
    if (info.dbh == nullptr) {
        xlog(XLOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n",
             fn_init);
        return;
    }
    char *base = zovdir_init();
    info.prefix = xstrdup((std::string(base) + "/").c_str());
    kax_free(base);
    // The buffer must be set up before the first sql_start, which reuses it for each statement
    // until it is freed below.
    vbuf_init0(&info.sql);

    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, import_connector, &info);
    dynconf3_foreach_section(dc3, CONF_SECTION_PLUGIN, import_plugin, &info);
    dynconf3_foreach_section(dc3, CONF_SECTION_SATPOOL, import_satpool, &info);

    int saved = logstdout;
    // The summary answers a command, so it goes to stdout whatever the log settings say; the
    // previous setting is put back afterwards.
    logstdout = 1;
    xlog(XLOG_INFO, "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in "
                    "database.\n",
         info.nconnectors, plural(info.nconnectors), info.nplugins, plural(info.nplugins),
         info.nsatpools, plural(info.nsatpools));
    xlog(XLOG_INFO, "Not importing general options into the database.\n");
    logstdout = saved;

    vbuf_freeptr(&info.sql);
    kax_free(info.prefix);
    dbh_release_ptr(&info.dbh);
}
