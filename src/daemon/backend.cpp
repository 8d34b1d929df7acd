// Selection of the stores' backends, the schema version check and the upgrade ladder.
#include "daemon/backend.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "daemon/zovd.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/scope.h"
#include "runtime/seqno.h"
#include "runtime/xstring.h"
#include "store/db.h"
#include "store/dbsql.h"
#include "store/services.h"

// Chooses a storage backend from the configuration and keeps the SQL database at the schema
// version the program expects. zov_backend_set resolves a configuration key through
// backend_from_key and passes the result to one of the store's two callbacks. For the schema,
// zov_loadversions reads the stored version; zov_versioncheck uses it to allow or refuse the
// start, and zov_upgradeschema uses it to pick the ladder steps still to apply. Those steps are
// first turned into a list of commands and then printed or executed in order. The database work
// goes through globalprofile, and yes_entered carries the operator's consent.
backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           dbprofile_t **dbprofilep, service_t **servicep)
{
    // Cleared first, so the caller finds NULL in both outputs on each path that does not select a
    // service.
    if (dbprofilep != nullptr)
        *dbprofilep = nullptr;
    if (servicep != nullptr)
        *servicep = nullptr;

    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, name, &value);
    // An empty store-specific key falls back to the general CONF_BACKEND key; the default applies
    // only when both are empty.
    if (value->len == 0)
        dynconf3_get_string_value(dc3, CONF_BACKEND, &value);
    backend_t result = BACKEND_NONE;
    const char *text = vbuf_notnull(value);
    if (value->len == 0) {
        result = default_backend;
    } else if (strcmp(text, "FILE") == 0 || strcmp(text, "TC") == 0) {
        result = BACKEND_TC;
    } else if (strcmp(text, "LEVELDB") == 0) {
        result = BACKEND_LEVELDB;
    } else {
        // Each lookup runs only if the caller passed the matching output pointer. A database
        // profile is looked up just to give a more exact error, since no profile type is accepted
        // as a backend here.
        dbprofile_t *profile = dbprofilep != nullptr ? db_findprofile(text) : nullptr;
        service_t *service = servicep != nullptr ? service_find(text) : nullptr;
        // The profile is tested first, so a name that is both a profile and a service is refused
        // instead of selecting the service.
        if (profile != nullptr) {
            if (profile->type == DBPROFILE_TYPE_MONGODB)
                pipelog(1, XLOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
            else
                pipelog(1, XLOG_ERROR, "zovd: DB type %s as storage backend is not supported\n",
                        profile->dbtype != nullptr ? profile->dbtype : "");
        } else if (service != nullptr) {
            *servicep = service;
            result = BACKEND_SERVICE;
        } else {
            pipelog(1, XLOG_ERROR, "zovd: Can't find storage profile `%s'\n", text);
        }
    }
    // Released only now because text, printed in the error messages above, may point into this
    // buffer.
    vbuf_destroy(value);
    return result;
}

// Returns 0 when the choice is accepted and -1 when it is not. A store without set_backend accepts
// a built-in backend with nothing called, whereas a configured service needs use_service.
int zov_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                    store_useservice_func_t use_service, store_setbackend_func_t set_backend)
{
    dbprofile_t *profile = nullptr;
    service_t *service = nullptr;
    backend_t backend = backend_from_key(dc3, name, default_backend, &profile, &service);
    if (backend == BACKEND_NONE)
        return -1;
    // backend_from_key sets service only together with BACKEND_SERVICE, so a NULL here means one
    // of the built-in backends.
    if (service == nullptr) {
        if (set_backend != nullptr)
            set_backend(backend);
        return 0;
    }
    if (use_service == nullptr) {
        pipelog(1, XLOG_ERROR, "zovd: BACKEND %d does not support services\n", (int)name);
        return -1;
    }
    use_service(service);
    return 0;
}

// ---- schema version ----

int zov_loadversions(int *version)
{
    static const char fn[] = "zov_loadversions";
    *version = -1;
    if (globalprofile == nullptr)
        return 0;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT keyname,value FROM ");
    db_appendtablename(&sql, "zovsystem");
    vbuf_append(&sql, " WHERE keyname='zovschema'");
    dbresult_t *res = db_fetch_sql(globalprofile, &sql);
    vbuf_freeptr(&sql);
    // A row that is rejected does not end the search; the first row with the exact key and a valid
    // number does.
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        vbuf_t *key = dbrow_field(row, 0), *value = dbrow_field(row, 1);
        xlog(XLOG_DEBUG2, "%s: keyname `%s', value `%s'\n", fn, vbuf_notnull(key),
             vbuf_notnull(value));
        // The server compares keys without regard to case; only the exact key counts.
        if (key == nullptr || value == nullptr || vbuf_strcmp(key, "zovschema") != 0)
            continue;
        // A value that is no number is no version: read as 0 it would start the whole
        // ladder on a database that has its tables already.
        char *end = nullptr;
        const char *text = vbuf_notnull(value);
        // strtol sets errno on overflow but does not clear it on success, so an old error would
        // make a good value look bad.
        errno = 0;
        long v = strtol(text, &end, 10);
        // Trailing white space is tolerated: "39 " gives 39, while "39a" stops at the letter and
        // is refused below.
        while (end != nullptr && isspace((unsigned char)*end))
            end++;
        // The range test matters where long is wider than int: 99999999999 converts without an
        // error there, but would not survive the cast.
        if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
            xlog(XLOG_ERROR, "%s: schema version `%s' is not a number\n", fn, text);
            continue;
        }
        *version = (int)v;
        xlog(XLOG_DEBUG, "%s: got zov schema version %d from the database\n", fn, *version);
        break;
    }
    dbresult_free(res);
    return 0;
}

// Returns 0 when start-up may go on and -1 when it must stop. Without a database profile there is
// no schema to check.
int zov_versioncheck(void)
{
    dbprofile_t *profile = globalprofile;
    if (profile == nullptr)
        return 0;
    const char *name = profile->name != nullptr ? profile->name : "(unknown)";
    int version;
    zov_loadversions(&version);
    if (version == -1) {
        pipelog(1, XLOG_CRITICAL, "zovd: can't open database profile %s\n", name);
        return -1;
    }
    // Recorded before the verdict, so it holds the version that was read even if that version is
    // then refused. An unreadable version leaves it untouched.
    globalprofile_schema = version;
    if (version == ZOV_SCHEMA_VERSION)
        return 0;
    // 39 is the oldest schema the program still runs on: a database at 39 starts with a warning,
    // one at 38 is refused below.
    if (version >= 39 && version < ZOV_SCHEMA_VERSION) {
        // Usable: only a log line, since anything in the start-up pipe ends the start.
        xlog(XLOG_WARNING,
             "zovd: database profile %s has old schema version %d, and should be upgraded to "
             "version %d.\nThe current version is ok, but some functionality may be missing.\n"
             "Please run the SQL script to create new tables, and then run zovd --upgradedb.\n",
             name, version, ZOV_SCHEMA_VERSION);
        return 0;
    }
    // The current and the usable older versions have returned by now, so whatever is not below 39
    // must be newer than the program.
    if (version < 39)
        pipelog(1, XLOG_CRITICAL,
                "zovd: database profile %s has old schema version %d, and must be upgraded to "
                "version %d.\nPlease run the SQL script to create new tables, and then run "
                "zovd --upgradedb.\n",
                name, version, ZOV_SCHEMA_VERSION);
    else
        pipelog(1, XLOG_CRITICAL,
                "zovd: database profile %s has schema version %d, which is newer than the "
                "current version %d.\nRunning would possibly lead to corrupted data! Aborting!\n",
                name, version, ZOV_SCHEMA_VERSION);
    return -1;
}

// ---- the upgrade ladder ----

void db_cmd_free(void *p)
{
    // Takes a void pointer because it serves as the element destructor of the command list. The
    // command's dbh is not released here, since all commands of an upgrade share the one that
    // zov_upgradeschema fetched.
    db_cmd_t *cmd = static_cast<db_cmd_t *>(p);
    if (cmd == nullptr)
        return;
    vbuf_freeptr(&cmd->sql);
    kax_free(cmd);
}

namespace {

// The status of a critical statement that gave no result at all: the result code of a
// database failure.
const int UPGRADE_NO_RESULT = 14;

// The kind decides only the form of the SQL that cmd_append_op writes. Whether a failure stops the
// upgrade is read from the critical field, which the macros below set to match.
enum upgrade_op_kind_t {
    OP_DESCRIBE,         // the driver's describe word and the table; critical
    OP_DESCRIBE_LITERAL, // "DESCRIBE" and the table; critical
    OP_ALTER,            // ALTER TABLE t clause
    OP_UPDATE,           // UPDATE t clause; never critical
    OP_DROP,             // DROP TABLE IF EXISTS t; never critical
    OP_INSERT_VERSION,   // the version row at 0; critical
};

// One statement of a step. In a clause, "%V" stands for the driver's word for a text column
// and "%D" for its date-time word; every other character is written as it stands.
struct upgrade_op_t {
    upgrade_op_kind_t kind;
    const char *table;
    // NULL for the kinds that take no clause. OP_ALTER and OP_UPDATE must have one, as
    // append_clause reads it without a check.
    const char *clause;
    // Non-zero makes a failure end the upgrade. With 0 the result is ignored, so adding a column
    // that already exists does not block the steps after it.
    int critical;
};

// Describing a table changes nothing. Placed ahead of a step's changes and marked critical, it
// stops the upgrade at a table that cannot be read before those changes are tried.
#define D(t) {OP_DESCRIBE, t, nullptr, 1}
#define DL(t) {OP_DESCRIBE_LITERAL, t, nullptr, 1}
#define A(t, c) {OP_ALTER, t, c, 0}
// For changes that later versions cannot do without. Step 23 adds the charge columns this way: if
// that fails, the upgrade stops before the version row is set to 24.
#define AC(t, c) {OP_ALTER, t, c, 1}
#define U(t, c) {OP_UPDATE, t, c, 0}
#define X(t) {OP_DROP, t, nullptr, 0}

// ladder[v + 1]: the statements that bring version v to v + 1; each step then sets the
// version row, so an upgrade that stops keeps the last step that completed.
const std::vector<upgrade_op_t> ladder[ZOV_SCHEMA_VERSION + 1] = {
    /* -1 */ {D("zovsystem"), {OP_INSERT_VERSION, "zovsystem", nullptr, 1}},
    /* 0 */
    {D("zovuser"),
     A("zovuser", "ADD route %V(80), ADD routedlr %V(80), ADD routing %V(255), "
                  "ADD clientconfig %V(255)")},
    /* 1 */
    {D("zovuseraccess"), D("connectorlog"),
     A("zovuseraccess", "CHANGE connector connector %V(255) NOT NULL"),
     A("connectorlog", "CHANGE reason reason %V(255) NOT NULL")},
    /* 2 */ {D("zovuser"), A("zovuser", "ADD satpoolcreate %V(80)")},
    /* 3 */
    {D("connectorlog"),
     A("connectorlog", "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), "
                       "ADD INDEX idx_connectorlog_destaddr (destaddr)")},
    /* 4 */ {D("connectorlog"), A("connectorlog", "ADD messagelen INTEGER default 0")},
    /* 5 */
    {D("zovuser"), A("zovuser", "CHANGE password password %V(20), ADD md5password CHAR(32)")},
    /* 6 */
    {D("messageoption"), D("connectorlog"),
     A("messageoption", "ADD INDEX idx_messageoption_key (optionkey)"),
     A("connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)")},
    /* 7 */
    {D("connectorlog"),
     A("connectorlog", "ADD msgtype INTEGER, ADD qpriority INTEGER, ADD senderts INTEGER, "
                       "ADD vlr %V(32), ADD imsi %V(64)")},
    /* 8 */ {D("zovuser"), A("zovuser", "ADD routesat %V(80)")},
    /* 9 */
    {D("connectorlog"),
     A("connectorlog", "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, "
                       "ADD deltime INTEGER, ADD origid INTEGER, ADD serviceid INTEGER")},
    /* 10 */
    {D("zovuser"),
     A("zovuser", "ADD created %D, ADD company %V(64), ADD phone %V(80), "
                  "ADD forcesourceaddr %V(64), ADD extra1 %V(255), ADD extra2 %V(255), "
                  "ADD extra3 %V(255), ADD extra4 %V(255), ADD extra5 %V(255), "
                  "ADD extra6 %V(255), ADD extra7 %V(255), ADD extra8 %V(255), "
                  "ADD extra9 %V(255)")},
    /* 11 */ {D("routelog"), A("routelog", "CHANGE username username %V(20)")},
    /* 12 */
    {D("connectorlog"),
     A("connectorlog", "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), "
                       "ADD destaddrton INTEGER(1), ADD destaddrnpi INTEGER(1), "
                       "ADD smscid CHAR (80)")},
    /* 13 */ {D("routelog"), A("routelog", "ADD reasontext %V(255)")},
    /* 14 */
    {D("zovuser"), D("routelog"), A("zovuser", "CHANGE created created %D"),
     A("routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER")},
    /* 15 */ {D("zovuser"), A("zovuser", " ADD creditssenddec INTEGER DEFAULT 0")},
    /* 16 */
    {D("routelog"), D("pbentry"), A("routelog", "ADD npdus INTEGER"),
     A("routelog", "DROP COLUMN retcode"), A("routelog", "ADD starttime DATETIME"),
     U("routelog", "SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0"),
     A("routelog", "ADD endtime DATETIME"),
     U("routelog", "SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0"),
     A("routelog", "ADD INDEX idx_routelog_starttime (starttime)"),
     A("routelog", "ADD INDEX idx_routelog_username (username)"),
     A("pbentry", "CHANGE destaddr destaddr CHAR (64)"), DL("routelog"),
     A("routelog", "ADD bufferedstatus INTEGER")},
    /* 17 */ {DL("routelog"), A("routelog", "ADD msgtype INTEGER")},
    /* 18 */
    {A("routelog", "CHANGE npdus npdus INTEGER DEFAULT 1"),
     U("routelog", "SET npdus = 1 WHERE npdus IS NULL")},
    /* 19 */ {A("routelog", "ADD origid INTEGER DEFAULT NULL")},
    /* 20 */ {DL("monthlysummary")},
    /* 21 */ {D("zovuser"), A("zovuser", " ADD creditssenddec INTEGER DEFAULT 0")},
    /* 22 */ {D("zovuser"), A("zovuser", "ADD charges %V(255)")},
    /* 23 */
    {D("connectorlog"), D("messagebody"), D("messageoption"), D("routelog"), D("zovuser"),
     D("monthlysummary"), A("connectorlog", "CHANGE id id BIGINT NOT NULL"),
     A("messagebody", "CHANGE id id BIGINT NOT NULL"),
     A("messageoption", "CHANGE id id BIGINT NOT NULL"),
     AC("routelog", "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), "
                    "ADD charge_cost NUMERIC(8,4), ADD charge_price_id INTEGER NULL, "
                    "ADD charge_cost_price_id INTEGER NULL"),
     AC("zovuser", " ADD charge_balance NUMERIC(13,4)"),
     A("monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)"),
     X("billing"), X("contentprovider"), X("tariffs"), X("storage_dlr"), X("storage_kwsession"),
     X("storage_qe"), X("storage_satentry")},
    /* 24 */
    {D("messagebody"), D("messageoption"), A("messagebody", "ADD PRIMARY KEY (id)"),
     A("messagebody", "DROP INDEX idx_mbody"),
     A("messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY")},
    /* 25 */
    {D("zovuser"), D("zovuseraccess"), A("zovuser", " ADD lastipstr VARCHAR(80)"),
     A("zovuseraccess", " ADD ipstr VARCHAR(80)")},
    /* 26 */ {D("zovuser"), A("zovuser", " ADD mode VARCHAR(64)")},
    /* 27 */ {D("routelog"), A("routelog", "ADD INDEX idx_routelog_origid (origid)")},
    /* 28 */ {D("zovuser"), A("zovuser", " ADD cert_fingerprint VARCHAR(40)")},
    /* 29 */
    {D("routelog"),
     A("routelog", " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), "
                   "ADD sourceaddrnpi INTEGER (1), ADD destaddrton INTEGER (1), "
                   "ADD destaddrnpi INTEGER (1)")},
    /* 30 */ {D("pdulog")},
    /* 31 */ {D("cfg_connectors"), D("cfg_connectoroptions"), D("cfg_general")},
    /* 32 */
    {D("routelog"), D("zovuser"),
     A("routelog", " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, "
                   "ADD charge_reseller_price_id INTEGER NULL AFTER charge_cost_price_id"),
     A("zovuser", " ADD parent_id INTEGER(11) AFTER userid")},
    /* 33 */
    {D("routelog"), D("cfg_connectors"), D("cfg_connectoroptions"), D("cfg_general"),
     A("routelog", " ADD charcode INTEGER AFTER npdus"),
     A("cfg_connectors", " ADD updated DATETIME NOT NULL"),
     A("cfg_connectoroptions", " ADD updated DATETIME NOT NULL"),
     A("cfg_general", " ADD updated DATETIME NOT NULL")},
    /* 34 */
    {D("zovsystem"), A("zovsystem", "DROP INDEX idx_zovsystem_keyname"),
     A("zovsystem", "ADD UNIQUE INDEX idx_zovsystem_keyname (keyname)")},
    /* 35 */ {D("cfg_plugins"), D("cfg_satpools")},
    /* 36 */
    {D("cfg_connectors"),
     A("cfg_connectors", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
     A("cfg_connectors", "ADD note VARCHAR(20000)"), D("cfg_connectoroptions"),
     A("cfg_connectoroptions", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
     A("cfg_connectoroptions", "ADD note VARCHAR(20000)"), D("cfg_plugins"),
     A("cfg_plugins", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
     A("cfg_plugins", "ADD note VARCHAR(20000)"), D("cfg_satpools"),
     A("cfg_satpools", "ADD disabled TINYINT default 0 NOT NULL AFTER updated"),
     A("cfg_satpools", "ADD note VARCHAR(20000)")},
    /* 37 */
    {D("zovuser"), A("zovuser", " ADD min_vp INTEGER"), A("zovuser", " ADD max_vp INTEGER"),
     A("zovuser", " ADD dlr_delay DECIMAL (4,3)"),
     A("zovuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)")},
    /* 38 */ {D("cfg_plugins"), A("cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled")},
    /* 39 */
    {D("routelog"),
     A("routelog",
       "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT")},
    /* 40 */ {D("zovuser"), A("zovuser", "ADD expires_at DATETIME")},
    /* 41 */ {D("zovuser"), A("zovuser", "ADD crypt_password VARCHAR(255)")},
    /* 42 */ {D("messageoption"), A("messageoption", "DROP COLUMN rowid")},
    /* 43 */ {D("cfg_satpools"), A("cfg_satpools", "ADD softfail TINYINT default 0")},
    /* 44 */ {D("zovuser"), A("zovuser", "ADD creditslookup INTEGER default 0")},
    /* 45 */ {D("zovuser"), A("zovuser", "ADD valid_sources VARCHAR(255)")},
    /* 46 */ {D("zovuser"), A("zovuser", "ADD throttle VARCHAR(255)")},
};

#undef D
#undef DL
#undef A
#undef AC
#undef U
#undef X

// A clause with the driver's words in place of %V and %D.
void append_clause(DBH *dbh, vbuf_t *sql, const char *clause)
{
    // For "ADD vlr %V(32)" the driver's text word replaces the two characters %V and the "(32)"
    // follows unchanged. A percent sign before another character is copied as it is.
    for (const char *p = clause; *p != '\0'; p++) {
        if (p[0] == '%' && (p[1] == 'V' || p[1] == 'D')) {
            // The number selects the driver's word: 3 for a text column and 2 for a date-time,
            // next to the 1 that cmd_append_op uses for describe.
            db_appendsql(dbh, sql, p[1] == 'V' ? 3 : 2);
            // Steps over the letter, while the loop itself steps over the percent sign.
            p++;
        } else {
            vbuf_appendbyte(sql, *p);
        }
    }
}

// The list owns the new command and frees it through db_cmd_free. The returned pointer is for the
// caller to fill in the SQL, which starts out empty.
db_cmd_t *cmd_add(DBH *dbh, pbuf_t *cmds, int critical)
{
    db_cmd_t *cmd = static_cast<db_cmd_t *>(kax_calloc(1, sizeof(db_cmd_t)));
    cmd->critical = critical;
    cmd->dbh = dbh;
    vbuf_init0(&cmd->sql);
    pbuf_append(cmds, cmd);
    return cmd;
}

// Only builds the text of one ladder entry and queues it; nothing reaches the database until
// zov_runsql.
void cmd_append_op(DBH *dbh, pbuf_t *cmds, const upgrade_op_t &op)
{
    db_cmd_t *cmd = cmd_add(dbh, cmds, op.critical);
    vbuf_t *sql = &cmd->sql;
    switch (op.kind) {
    case OP_DESCRIBE:
        db_appendsql(dbh, sql, 1);
        vbuf_appendbyte(sql, ' ');
        db_appendtablename(sql, op.table);
        break;
    case OP_DESCRIBE_LITERAL:
        vbuf_append(sql, "DESCRIBE ");
        db_appendtablename(sql, op.table);
        break;
    case OP_ALTER:
        vbuf_append(sql, "ALTER TABLE ");
        db_appendtablename(sql, op.table);
        vbuf_appendbyte(sql, ' ');
        append_clause(dbh, sql, op.clause);
        break;
    case OP_UPDATE:
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, op.table);
        vbuf_appendbyte(sql, ' ');
        append_clause(dbh, sql, op.clause);
        break;
    case OP_DROP:
        vbuf_append(sql, "DROP TABLE IF EXISTS ");
        db_appendtablename(sql, op.table);
        break;
    // Creates the row that the closing UPDATE of every step relies on. Without it that UPDATE
    // would match no row, and the version would never be stored.
    case OP_INSERT_VERSION:
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, op.table);
        vbuf_append(sql, " (keyname,value) VALUES ('zovschema','0')");
        break;
    }
}

// The operator's consent on the terminal: true for exactly "yes".
bool ask_consent(void)
{
    fprintf(stderr, "Have you made a complete backup and want to continue (yes/no)? ");
    char line[80];
    // End of input counts as a refusal, so an unattended run without a prepared consent changes
    // nothing.
    if (fgets(line, sizeof line, stdin) == nullptr)
        return false;
    // fgets keeps the line's newline, which would make the comparison with "yes" fail.
    xtrim(line, line);
    if (strcmp(line, "yes") != 0)
        return false;
    // Remembered globally, so a later upgrade call in the same process does not ask again.
    yes_entered = 1;
    return true;
}

} // namespace

// Appends the commands that lead from version from to the next one, without running them. For 38
// that is ladder[39]: describe cfg_plugins, add its dbprofile column, and then set the version row
// to 39.
int zov_upgradestep(DBH *dbh, int from, pbuf_t *cmds)
{
    // The limits follow the table: -1 maps to index 0 and ZOV_SCHEMA_VERSION - 1 to the last
    // index, ZOV_SCHEMA_VERSION.
    if (cmds == nullptr || from < -1 || from >= ZOV_SCHEMA_VERSION)
        return -1;
    for (const upgrade_op_t &op : ladder[from + 1])
        cmd_append_op(dbh, cmds, op);
    // Comes last and is critical, so the version is raised only after the step's critical
    // statements succeeded, and no later step runs on top of a version that was not recorded.
    db_cmd_t *set = cmd_add(dbh, cmds, 1);
    vbuf_append(&set->sql, "UPDATE ");
    db_appendtablename(&set->sql, "zovsystem");
    // Large enough for any int: the fixed text is 37 characters and the longest number 11, which
    // makes 48 and the terminator.
    char tail[64];
    snprintf(tail, sizeof tail, " SET value=%d WHERE keyname='zovschema'", from + 1);
    vbuf_append(&set->sql, tail);
    return 0;
}

// Runs one command, or with forreal 0 only prints it. Returns 0 unless a critical command failed;
// then it is the database's error code, or UPGRADE_NO_RESULT when there was no result to ask.
int zov_runsql(db_cmd_t *cmd, int forreal)
{
    const char *text = vbuf_notnull(&cmd->sql);
    xlog(XLOG_DEBUG, "%s: %s command: %s\n", "zov_runsql", forreal ? "updating with" : "run",
         text);
    if (!forreal) {
        // The semicolon makes the printed statements usable as an SQL script; the database is not
        // touched on this path.
        fprintf(stderr, "%s;\n", text);
        return 0;
    }
    fprintf(stderr, "Applying: %s\n", text);
    // A steady clock keeps the duration right even if the system time is changed during a
    // statement that runs for hours.
    auto start = std::chrono::steady_clock::now();
    dbresult_t *res = dbh_fetch_sql(cmd->dbh, &cmd->sql, CHARCODE_LATIN1);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    // Whole seconds with a minimum of 1: a statement of 0.4 seconds is shown as 1, one of 90.9
    // seconds as 90.
    fprintf(stderr, " completed in %d secs.\n", secs < 1 ? 1 : (int)secs);
    int status = 0;
    // An error of a non-critical command is dropped here, and the status stays 0 so that the
    // caller's loop goes on.
    if (cmd->critical) {
        if (res == nullptr)
            status = UPGRADE_NO_RESULT;
        else if (res->err != 0)
            status = res->err;
    }
    dbresult_free(res);
    return status;
}

// Returns 0 when the schema is current or all commands went through, -1 when the upgrade cannot or
// may not begin, and otherwise the status of the failed command. *any is set to 1 only when the
// versions differ and is not cleared here, so the caller has to initialise it.
int zov_upgradeschema(int forreal, int *any)
{
    dbprofile_t *profile = globalprofile;
    if (profile == nullptr) {
        fprintf(stderr, "The DBPROFILE option is not set to a valid DB profile.\n");
        return -1;
    }
    int version;
    zov_loadversions(&version);
    if (version == ZOV_SCHEMA_VERSION)
        return 0;
    *any = 1;
    // The ladder has nothing for such a version; "upgraded successfully" would be untrue
    // and start-up would refuse the database all the same.
    if (version < -1 || version > ZOV_SCHEMA_VERSION) {
        fprintf(stderr, "zovd: database profile %s has schema version %d, which cannot be "
                        "upgraded to version %d.\n",
                profile->name != nullptr ? profile->name : "(unknown)", version,
                ZOV_SCHEMA_VERSION);
        return -1;
    }
    // Warning and consent concern only a real run; printing the statements needs neither.
    if (forreal) {
        fprintf(stderr, "\n*** ZOV is about to modify your database tables! ***\n\n");
        fprintf(stderr, "You can display the sql statements which will be applied by running "
                        "\"zovd --upgradesql\".\n\n");
        fprintf(stderr, "If you have large tables (for example routelog) this can take a long "
                        "time (hours).\n\n");
        if (!yes_entered && !ask_consent())
            return -1;
    }

    DBH *dbh = dbh_fetch(profile);
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    // The list owns the commands, and failed points into it, so it has to live until the error
    // message at the end is written.
    pbuf_t *cmds = pbuf_create(0, 64, db_cmd_free);
    ZOV_CLEANUP(pbuf_free_ptr, &cmds);
    // All steps are queued before the first one runs. A database at 44 gets step 44 first, then
    // 45, and so on up to the step that reaches ZOV_SCHEMA_VERSION.
    for (int v = version; v < ZOV_SCHEMA_VERSION; v++)
        zov_upgradestep(dbh, v, cmds);

    int status = 0;
    db_cmd_t *failed = nullptr;
    // The first non-zero status ends the loop, leaving the database at the last version whose row
    // was set. A later run reads that version and resumes from there.
    for (int i = 0; i < pbuf_size(cmds) && status == 0; i++) {
        db_cmd_t *cmd = static_cast<db_cmd_t *>(pbuf_getat(cmds, i));
        status = zov_runsql(cmd, forreal);
        if (status != 0)
            failed = cmd;
    }
    // A non-zero status comes only from a command in the loop, so failed is set whenever this is
    // reached.
    if (status != 0)
        pipelog(1, XLOG_ERROR, "%s: failed SQL command: %s\n", "zov_upgradeschema",
                vbuf_notnull(&failed->sql));
    return status;
}
