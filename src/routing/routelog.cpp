/*
 * Turns messages and delivery reports into records of the route log, and reads records back by
 * message id. The flag routelogdb picks the store: SQL statements built from the message's
 * options, or the local store, which takes the id and status. When a record is written to SQL,
 * handle_option sorts the unsaved options into a build_t, marking them SAVED, and the statements
 * run after that walk. routelog_add hands a message that was stored before to routelog_update.
 * routelog_init has to run before a refresh or routelog_load will open the local store, and
 * routelog_destroy clears that state again.
 */
#include "routing/routelog.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/charset.h"
#include "runtime/scope.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/db.h"
#include "store/qeinfodb.h"

std::atomic<int> routelog_maxsize{100000};
std::atomic<int> routelogdb{0};

// Both pointers start out NULL, which means the real code in routelog_add and
// routelog_updatestatus runs.
routelog_dispatch_t routelog_dispatch = {};

namespace {

// routelog_load found no usable global profile: SQL stays off whatever a reload says.
std::atomic<int> sql_refused{0};
// routelog_init has run: the message status store's backend is chosen.
std::atomic<int> initialised{0};
// The local store is open; it stays open until routelog_destroy.
int local_open = 0;
// Guards local_open together with the open and close calls, so that a reload and a start cannot
// open the store twice.
std::mutex local_lock;

// Opens the local store once; a call when it is already open returns 0. After a failure local_open
// stays 0, so the next call tries again.
int open_local(void)
{
    std::lock_guard<std::mutex> g(local_lock);
    if (local_open)
        return 0;
    int rc = qeinfo_db_init();
    local_open = rc == 0;
    return rc;
}

// Copies by length, so zero bytes inside the buffer survive. A NULL buffer or one without memory
// gives an empty string.
std::string buf_string(const vbuf_t *b)
{
    return b != nullptr && b->ptr != nullptr ? std::string((const char *)b->ptr, b->len)
                                             : std::string();
}

// A UUID as the id counter gives it with UUID ids: 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(const char *id, size_t n)
{
    // The length check comes first because the loop reads id[0] to id[35] without looking for the
    // end of the text.
    if (n != 36)
        return false;
    for (size_t i = 0; i < n; i++) {
        // The dashes sit after 8, 4, 4 and 4 digits: 8, then 8+1+4=13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast keeps a char with the high bit set from reaching isxdigit as a negative number,
        // which is undefined.
        if (dash ? id[i] != '-' : !isxdigit((unsigned char)id[i]))
            return false;
    }
    return true;
}

// A message id is the decimal text of a number, or a UUID text; anything else that reaches
// us from a peer is no id of ours and must never get near a statement.
bool is_message_id(const char *id)
{
    if (id == nullptr)
        return false;
    size_t n = strlen(id);
    if (is_uuid_text(id, n))
        return true;
    // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits. Only the length is
    // limited here, so a larger number of 20 digits passes too.
    if (n == 0 || n > 20)
        return false;
    // A sign, a space or a quote ends the check, so "-5" and "12 " are refused.
    for (size_t i = 0; i < n; i++)
        if (id[i] < '0' || id[i] > '9')
            return false;
    return true;
}

// ---- Columns of the routelog table ----------------------------------------------------

struct column_t {
    int key;
    const char *name;
    // The type the value is converted to before it is quoted, whatever type the option itself has.
    mgp_type_t type;
    const char *second;      // a second column with the epoch seconds of a time, or NULL
    mgp_type_t second_type;
    int min_schema;          // a column only from this schema version on
};

// lastdlrsecs, lastdlrmsecs and bufferedstatus are written as columns only by report
// updates; messages carry them as plain options.
const column_t columns_table[] = {
    {MGP_KEY_SOURCEADDR, "sourceaddr", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_SOURCEADDRTON, "sourceaddrton", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_SOURCEADDRNPI, "sourceaddrnpi", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_DESTADDR, "destaddr", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_DESTADDRTON, "destaddrton", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_DESTADDRNPI, "destaddrnpi", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_DLR, "dlrvalue", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_MSGTYPE, "msgtype", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CHARCODE, "charcode", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CONNECTOR, "inconnector", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_OUTCONNECTOR, "outconnector", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_SMSCID, "smscid", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_STARTSECS, "starttime", MGP_TYPE_TIME, "startsecs", MGP_TYPE_INT64, 0},
    {MGP_KEY_STARTMSECS, "startmsecs", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_ENDSECS, "endtime", MGP_TYPE_TIME, "endsecs", MGP_TYPE_INT, 0},
    {MGP_KEY_ENDMSECS, "endmsecs", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_NOTE, "note", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_REASON, "reason", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_PDUSEQMAX, "npdus", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_ORIGID, "origid", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_MESSAGEIDIN, "origid", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_REASONTEXT, "reasontext", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CHARGE, "charge", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CHARGE_COST, "charge_cost", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CHARGE_PRICE_ID, "charge_price_id", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CHARGE_COST_PRICE_ID, "charge_cost_price_id", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE,
     0},
    {MGP_KEY_CHARGE_RESELLER, "charge_reseller", MGP_TYPE_STRING, nullptr, MGP_TYPE_NONE, 0},
    {MGP_KEY_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", MGP_TYPE_INT, nullptr,
     MGP_TYPE_NONE, 0},
    {MGP_KEY_MCC, "mcc", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 40},
    {MGP_KEY_MNC, "mnc", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 40},
    {MGP_KEY_DLR_MCC, "dlr_mcc", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 40},
    {MGP_KEY_DLR_MNC, "dlr_mnc", MGP_TYPE_INT, nullptr, MGP_TYPE_NONE, 40},
};

// Gives the column for an option key, or NULL when there is none or the schema is too old for it.
// On NULL handle_option treats the option as a plain one: mcc goes to messageoption at schema 39
// and to its own column at 40.
const column_t *find_column(int key)
{
    int schema = globalprofile_schema;
    for (const column_t &c : columns_table)
        if (c.key == key)
            return schema >= c.min_schema ? &c : nullptr;
    return nullptr;
}

// Options with binary content. option_data prints these as hex digits, so that their bytes do not
// go into a text column raw.
bool is_hex_option(int key)
{
    return key == MGP_KEY_UDH || key == MGP_KEY_HEADER || key == MGP_KEY_SMPP_PDU_HEADER ||
           key == MGP_KEY_SMPP_PDU_BODY || key == MGP_KEY_ORIGINAL_UDH;
}

// The option's value quoted by the driver in the column's type; a deleted option gives
// NULL (text) or 0.
void append_value(DBH *dbh, vbuf_t *buf, const mgp_option_t *opt, mgp_type_t type)
{
    if (opt == nullptr || mgp_option_isdeleted(opt) || opt->valuetype == MGP_TYPE_NONE) {
        db_appendquoted(dbh, buf, nullptr, type);
        return;
    }
    // The value is converted in a temporary option, so the message's own option keeps its type and
    // state.
    mgp_option_t t;
    mgp_option_init_with_key(&t, opt->key);
    switch (type) {
    case MGP_TYPE_INT:
        // The 0 is the default for a value that cannot be read as a number; the two cases below do
        // the same.
        mgp_option_setint(&t, mgp_option_getint(opt, 0));
        break;
    case MGP_TYPE_INT64:
        mgp_option_setint64(&t, mgp_option_getint64(opt, 0));
        break;
    case MGP_TYPE_TIME:
        mgp_option_settime(&t, mgp_option_gettime(opt, 0));
        break;
    default: {
        int len = 0;
        const char *text = mgp_option_get2(opt, &len);
        mgp_option_setstring(&t, text, len);
        break;
    }
    }
    db_appendquoted(dbh, buf, &t, type);
    mgp_option_clear(&t);
}

void append_int(vbuf_t *buf, int64_t value)
{
    vbuf_appendint64(buf, value);
}

void append_time(DBH *dbh, vbuf_t *buf, time_t value)
{
    // Key 0 will do, since the option lives just long enough to have its value quoted.
    mgp_option_t t;
    mgp_option_init_time(&t, 0, value);
    db_appendquoted(dbh, buf, &t, MGP_TYPE_TIME);
    mgp_option_clear(&t);
}

// The status as an update writes it: a final status (9 and up: orphaned, relayed,
// unknown) must not overwrite a row that already knows a delivery outcome below 8.
void append_status(vbuf_t *buf, int status)
{
    // An example with status 9: a row at 1 stays at 1, while a row at 8 becomes 9. The bare word
    // status in the CASE is the value the row holds before the update.
    if (status >= MGP_STATUS_ORPHANED) {
        vbuf_append(buf, "CASE WHEN status<8 THEN status ELSE ");
        append_int(buf, status);
        vbuf_append(buf, " END");
    } else {
        append_int(buf, status);
    }
}

// ---- Sorting the options of a message into statements ---------------------------------

struct build_t {
    DBH *dbh;
    // True when building for sql_update. Deletions then matter, and columns go to set instead of
    // insert.
    bool update;
    bool with_body;
    bool with_options;
    // Insert: column and value text, in order; a column given twice keeps the last value,
    // since one INSERT may not name a column twice.
    std::vector<std::pair<std::string, std::string>> insert;
    vbuf_t set;            // update: ", column=value" items
    vbuf_t newoptions;     // rows of the messageoption insert
    // Kept apart from newoptions because each changed option needs an UPDATE of its own, with its
    // own value.
    std::vector<std::pair<int, std::string>> changedoptions; // key, quoted value
    vbuf_t deletedkeys;    // "key, key"
    // Kept out of the column table because two option keys feed it; the last non-empty one seen
    // wins. Empty means the username column is not written.
    std::string username;
    // This flag and charcode tell sql_add whether the message brought the column itself or needs
    // the default.
    bool destaddr = false;
    bool charcode = false;
    // handle_option sets it and run_body acts on it; 0 means the body is left alone.
    int body = 0;          // 1 insert, 2 update, 3 delete
    vbuf_t bodyhex;
    // The message id as the driver quotes it, made once in build_init and pasted into the
    // statements as it is.
    std::string quotedid;
};

// Declared ahead because handle_option uses it before its definition further down.
void reset(vbuf_t *buf);

// Adds one column with its quoted value to the statement being built: to the SET list for an
// update, to the insert list otherwise.
void add_column(build_t *b, const char *name, const mgp_option_t *opt, mgp_type_t type)
{
    vbuf_t value;
    vbuf_init0(&value);
    append_value(b->dbh, &value, opt, type);
    if (b->update) {
        // The leading comma is right even for the first item, because sql_update always writes
        // "status=" ahead of this list.
        vbuf_append(&b->set, ", ");
        vbuf_append(&b->set, name);
        vbuf_appendbyte(&b->set, '=');
        vbuf_appendbuf(&b->set, &value);
    } else {
        std::string v = buf_string(&value);
        bool replaced = false;
        // Two options can share a column: MGP_KEY_ORIGID and MGP_KEY_MESSAGEIDIN both write
        // origid. The later one replaces the value and keeps the place in the list.
        for (auto &c : b->insert)
            if (c.first == name) {
                c.second = v;
                replaced = true;
            }
        if (!replaced)
            b->insert.emplace_back(name, v);
    }
    vbuf_freeptr(&value);
}

// Appends one row of the multi-row insert. Two calls give " (id, 5, data), (id, 7, data)", with
// the id quoted. The value must already be quoted, as option_data returns it.
void add_option_row(build_t *b, int key, const std::string &value)
{
    vbuf_append(&b->newoptions, b->newoptions.len > 0 ? ", (" : " (");
    vbuf_append(&b->newoptions, b->quotedid.c_str());
    vbuf_append(&b->newoptions, ", ");
    append_int(&b->newoptions, key);
    vbuf_append(&b->newoptions, ", ");
    vbuf_append(&b->newoptions, value.c_str());
    vbuf_appendbyte(&b->newoptions, ')');
}

// The option's value as messageoption keeps it: a quoted text, binary ones in hex.
std::string option_data(DBH *dbh, const mgp_option_t *opt)
{
    vbuf_t text, quoted;
    vbuf_init0(&text);
    vbuf_init0(&quoted);
    // The hex form is made before quoting, so the driver sees plain digits for these keys.
    if (is_hex_option(opt->key)) {
        mgp_option_print(opt, &text, MGP_FLAG_HEX);
    } else {
        int len = 0;
        const char *v = mgp_option_get2(opt, &len);
        vbuf_append2(&text, v, len);
    }
    db_appendstring2(dbh, &quoted, (const char *)vbuf_notnull(&text), (int)text.len);
    std::string out = buf_string(&quoted);
    vbuf_freeptr(&text);
    vbuf_freeptr(&quoted);
    return out;
}

// Called for each option of the walk; arg is the build_t. Leaving with return keeps the option's
// state, so a later call can still write it; leaving the switch with break marks it SAVED.
void handle_option(mgp_option_t *opt, void *arg)
{
    build_t *b = static_cast<build_t *>(arg);
    bool deleted = mgp_option_isdeleted(opt) || opt->valuetype == MGP_TYPE_NONE;
    if (deleted) {
        // An insert has nothing to remove, and an option that is still NEW was never stored, so
        // neither needs a statement for a deletion.
        if (!b->update || opt->state == MGP_STATE_NEW)
            return;
    } else if (opt->state == MGP_STATE_SAVED) {
        return;
    }
    int key = opt->key;
    switch (key) {
    // The id and the status reach the statements by other ways, as quotedid and as the status
    // argument, so writing them here would name the columns twice.
    case MGP_KEY_ID:
    case MGP_KEY_REMOTEIP:
    case MGP_KEY_STATUS:
    case MGP_KEY_MESSAGE_NOT_PERSISTED:
        return;
    case MGP_KEY_MESSAGE: {
        // The state is left alone, so a later call that does log the body still finds it unsaved.
        if (!b->with_body)
            return;
        int len = 0;
        const char *text = deleted ? nullptr : mgp_option_get2(opt, &len);
        // Drops what an earlier body option left, or the two would be joined into one value.
        reset(&b->bodyhex);
        if (len > 0) {
            // Two hex digits for each byte: "Hi" becomes 4869. run_body can then put the text
            // between quotes without escaping it.
            vbuf_appendhex2(&b->bodyhex, text, len);
            // Never stored: a row must be made; stored before: the row is there.
            b->body = b->update && opt->state == MGP_STATE_UPDATED ? 2 : 1;
        } else {
            // An empty or deleted body removes the stored row, unless the option is still NEW and
            // there is no row to remove.
            b->body = opt->state != MGP_STATE_NEW ? 3 : 0;
        }
        break;
    }
    case MGP_KEY_USERNAME:
    case MGP_KEY_XUSERNAME: {
        int len = 0;
        const char *text = deleted ? nullptr : mgp_option_get2(opt, &len);
        // A deleted or empty user name leaves the field as it is, so it does not blank the column.
        if (len > 0)
            b->username.assign(text, (size_t)len);
        break;
    }
    default: {
        const column_t *c = find_column(key);
        if (c != nullptr) {
            add_column(b, c->name, opt, c->type);
            // A time fills two columns from one option: starttime as a date and time, startsecs as
            // a number.
            if (c->second != nullptr)
                add_column(b, c->second, opt, c->second_type);
            if (key == MGP_KEY_DESTADDR)
                b->destaddr = true;
            if (key == MGP_KEY_CHARCODE)
                b->charcode = true;
            break;
        }
        // As with the body, an option not logged now keeps its state for a later call.
        if (!b->with_options)
            return;
        if (deleted) {
            if (b->deletedkeys.len > 0)
                vbuf_append(&b->deletedkeys, ", ");
            // The key is a number from the option itself, so it goes into the list unquoted.
            append_int(&b->deletedkeys, key);
        } else if (!b->update || opt->state == MGP_STATE_NEW) {
            add_option_row(b, key, option_data(b->dbh, opt));
        } else {
            // On an update, an option that was stored before already has a row, and that row must
            // be changed, not added a second time.
            b->changedoptions.emplace_back(key, option_data(b->dbh, opt));
        }
        break;
    }
    }
    // The option counts as stored from here on, although the statements run after the walk; the
    // next update skips it unless it changes again.
    mgp_option_setstate(opt, MGP_STATE_SAVED);
}

// Sets up the buffers and the quoted id; build_free must follow once the statements have run.
void build_init(build_t *b, DBH *dbh, QE *qe, bool update, int with_body, int with_options)
{
    b->dbh = dbh;
    b->update = update;
    b->with_body = with_body != 0;
    b->with_options = with_options != 0;
    vbuf_init0(&b->set);
    vbuf_init0(&b->newoptions);
    vbuf_init0(&b->deletedkeys);
    vbuf_init0(&b->bodyhex);
    vbuf_t q;
    vbuf_init0(&q);
    db_appendstring(dbh, &q, qe_id_s(qe));
    b->quotedid = buf_string(&q);
    vbuf_freeptr(&q);
}

// Frees the raw buffers alone; the strings and vectors of build_t go with its destructor.
void build_free(build_t *b)
{
    vbuf_freeptr(&b->set);
    vbuf_freeptr(&b->newoptions);
    vbuf_freeptr(&b->deletedkeys);
    vbuf_freeptr(&b->bodyhex);
}

// Empties buf for reuse (vbuf_freeptr alone leaves it pointing at freed memory).
void reset(vbuf_t *buf)
{
    vbuf_freeptr(buf);
    vbuf_init0(buf);
}

// Runs one statement and empties sql for the next one; a failure is logged by the
// database layer and the message goes on.
void run(DBH *dbh, vbuf_t *sql)
{
    dbh_run_sql(dbh, sql);
    reset(sql);
}

void run_option_inserts(build_t *b)
{
    // Without rows the statement would end after VALUES, which is not valid SQL.
    if (b->newoptions.len == 0)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "messageoption");
    vbuf_append(&sql, " (id, optionkey, data) VALUES");
    vbuf_appendbuf(&sql, &b->newoptions);
    run(b->dbh, &sql);
}

// Runs the one statement that handle_option chose for the body: insert, update or delete.
void run_body(build_t *b)
{
    if (b->body == 0)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    if (b->body == 1) {
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "messagebody");
        vbuf_append(&sql, " (id, data) VALUES (");
        vbuf_append(&sql, b->quotedid.c_str());
        vbuf_append(&sql, ", '");
        vbuf_appendbuf(&sql, &b->bodyhex);
        vbuf_append(&sql, "')");
    } else if (b->body == 2) {
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "messagebody");
        vbuf_append(&sql, " SET data='");
        vbuf_appendbuf(&sql, &b->bodyhex);
        vbuf_append(&sql, "' WHERE id=");
        vbuf_append(&sql, b->quotedid.c_str());
    } else {
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, "messagebody");
        vbuf_append(&sql, " WHERE id=");
        vbuf_append(&sql, b->quotedid.c_str());
    }
    run(b->dbh, &sql);
}

// A handle of the global profile, or NULL when none can be had. The caller releases it.
DBH *global_handle(void)
{
    return dbh_fetch(db_getglobalprofile());
}

// Writes a message for the first time: the routelog row, then the option rows, then the body.
void sql_add(QE *qe, int status, const char *target, int with_body, int with_options)
{
    DBH *dbh = global_handle();
    // Without a handle nothing is written and the options have not been walked, so their states
    // stay as they were.
    if (dbh == nullptr)
        return;
    // Hands the handle back on leaving the function, by whatever path. It comes after the NULL
    // check, so there is a handle to give back.
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    build_t b;
    build_init(&b, dbh, qe, false, with_body, with_options);
    qe_foreach_option(qe, handle_option, &b);

    vbuf_t sql, values;
    // Two buffers grow side by side, column names in sql and their values in values, and are
    // joined at the end.
    vbuf_init0(&sql);
    vbuf_init0(&values);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " (msgid, status");
    vbuf_append(&values, b.quotedid.c_str());
    vbuf_append(&values, ", ");
    append_int(&values, status);
    // The walk gave no charcode, so the column is set to 0 explicitly.
    if (!b.charcode)
        b.insert.emplace_back("charcode", "0");
    if (!b.username.empty()) {
        vbuf_t q;
        vbuf_init0(&q);
        db_appendstring(dbh, &q, b.username.c_str());
        b.insert.emplace_back("username", buf_string(&q));
        vbuf_freeptr(&q);
    }
    // An empty address, not NULL, stands in for a destination the message does not have.
    if (!b.destaddr)
        b.insert.emplace_back("destaddr", "''");
    if (target != nullptr) {
        vbuf_t q;
        vbuf_init0(&q);
        db_appendstring(dbh, &q, target);
        std::string v = buf_string(&q);
        vbuf_freeptr(&q);
        bool replaced = false;
        // The target given by the caller wins over an outconnector option of the message. It
        // replaces the value in place, since the INSERT may not name the column twice.
        for (auto &c : b.insert)
            if (c.first == "outconnector") {
                c.second = v;
                replaced = true;
            }
        if (!replaced)
            b.insert.emplace_back("outconnector", v);
    }
    // One pass appends both name and value, so the n-th value always belongs to the n-th column.
    for (const auto &c : b.insert) {
        vbuf_append(&sql, ", ");
        vbuf_append(&sql, c.first.c_str());
        vbuf_append(&values, ", ");
        vbuf_append(&values, c.second.c_str());
    }
    vbuf_append(&sql, ") VALUES (");
    vbuf_appendbuf(&sql, &values);
    vbuf_appendbyte(&sql, ')');
    vbuf_freeptr(&values);
    run(dbh, &sql);
    run_option_inserts(&b);
    run_body(&b);
    build_free(&b);
}

// Brings a stored message up to date: first the routelog row, then removed, new and changed
// options, and the body last.
void sql_update(QE *qe, int status, const char *connector, int with_body, int with_options)
{
    DBH *dbh = global_handle();
    if (dbh == nullptr)
        return;
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    build_t b;
    build_init(&b, dbh, qe, true, with_body, with_options);
    // Both walks fill the same build_t, so the second adds to what the first collected.
    qe_foreach_option2(qe, handle_option, &b, 0);
    qe_foreach_option2(qe, handle_option, &b, 1);

    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " SET status=");
    append_status(&sql, status);
    // A NULL connector adds no assignment here, so it does not clear the column.
    if (connector != nullptr) {
        vbuf_append(&sql, ", outconnector=");
        db_appendstring(dbh, &sql, connector);
    }
    vbuf_appendbuf(&sql, &b.set);
    if (!b.username.empty()) {
        vbuf_append(&sql, ", username=");
        db_appendstring(dbh, &sql, b.username.c_str());
    }
    vbuf_append(&sql, " WHERE msgid=");
    vbuf_append(&sql, b.quotedid.c_str());
    run(dbh, &sql);

    // run has emptied sql, so the same buffer starts the next statement. It is not run for an
    // empty list, as "IN ()" is a syntax error in common databases.
    if (b.deletedkeys.len > 0) {
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, "messageoption");
        vbuf_append(&sql, " WHERE id=");
        vbuf_append(&sql, b.quotedid.c_str());
        vbuf_append(&sql, " AND optionkey IN (");
        vbuf_appendbuf(&sql, &b.deletedkeys);
        vbuf_appendbyte(&sql, ')');
        run(dbh, &sql);
    }
    run_option_inserts(&b);
    // One statement for each changed option, selected by key and message id together.
    for (const auto &o : b.changedoptions) {
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "messageoption");
        vbuf_append(&sql, " SET data=");
        vbuf_append(&sql, o.second.c_str());
        vbuf_append(&sql, " WHERE optionkey=");
        append_int(&sql, o.first);
        vbuf_append(&sql, " AND id=");
        vbuf_append(&sql, b.quotedid.c_str());
        run(dbh, &sql);
    }
    run_body(&b);
    build_free(&b);
}

// UPDATED counts as well as SAVED: handle_option takes it as a sign that the row exists and has an
// old value.
void stored_check(mgp_option_t *opt, void *arg)
{
    if (opt->state == MGP_STATE_SAVED || opt->state == MGP_STATE_UPDATED)
        *static_cast<bool *>(arg) = true;
}

// A message that was stored before, for example one reloaded from a store.
bool stored_before(QE *qe)
{
    // One such option is enough, so the second walk is skipped when the first has found it.
    bool stored = false;
    qe_foreach_option2(qe, stored_check, &stored, 0);
    if (!stored)
        qe_foreach_option2(qe, stored_check, &stored, 1);
    return stored;
}

} // namespace

// ---- Life cycle -----------------------------------------------------------------------

void routelog_refresh(dynconf3_t *dc3)
{
    // The default matches the initial value of routelog_maxsize, so a configuration without the
    // setting changes nothing.
    int64_t size = dynconf3_get_long_value(dc3, CONF_ROUTELOGSIZE, 100000);
    int sql = dynconf3_get_long_value(dc3, CONF_ROUTELOGDB, 0) > 0 && !sql_refused;
    // The limits apply before the cast to int: -1 becomes 0, which turns the log off, and
    // 3000000000 becomes 2147483647.
    if (size < 0)
        size = 0;
    if (size > 0x7fffffff)
        size = 0x7fffffff;
    // In SQL mode the size is 100 even when ROUTELOGSIZE is 0, so the checks for a log that is off
    // do not stop SQL records.
    routelog_maxsize = sql ? 100 : (int)size;
    routelogdb = sql;
    xlog(XLOG_DEBUG, "%s: routelog size=%d\n", __func__, routelog_maxsize.load());
    // Before routelog_init has run, this does nothing; routelog_init opens the store itself and
    // returns the result.
    if (!sql && initialised && open_local() != 0)
        xlog(XLOG_ERROR, "%s: Can't open the qeinfo database.\n", __func__);
}

int routelog_init(dynconf3_t *dc3)
{
    // Runs while initialised is still 0, so the refresh leaves opening the store to the last line,
    // where a failure reaches the caller.
    routelog_refresh(dc3);
    initialised = 1;
    return routelogdb ? 0 : open_local();
}

void routelog_load(void)
{
    if (!routelogdb)
        return;
    dbprofile_t *profile = db_getglobalprofile();
    if (profile == nullptr) {
        xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", __func__);
    } else {
        // The handle is fetched as a test and given straight back; records fetch their own later.
        DBH *dbh = dbh_fetch(profile);
        if (dbh != nullptr) {
            dbh_release(dbh);
            return;
        }
        xlog(XLOG_ERROR,
             "%s: Can't find handler for the global database queue, ROUTELOGDB ignored!\n",
             __func__);
    }
    // The log goes on in the local store rather than losing every record of the run.
    sql_refused = 1;
    routelogdb = 0;
    if (initialised && open_local() != 0)
        xlog(XLOG_ERROR, "%s: Can't open the qeinfo database.\n", __func__);
}

void routelog_destroy(void)
{
    {
        // The lock covers both the shutdown and the flag, so open_local in another thread sees the
        // store either open or closed, not in between.
        std::lock_guard<std::mutex> g(local_lock);
        if (local_open)
            qeinfo_db_shutdown();
        local_open = 0;
    }
    // With both flags cleared, a later routelog_init starts afresh and may try SQL again.
    initialised = 0;
    sql_refused = 0;
}

// ---- Records --------------------------------------------------------------------------

void routelog_add(connectorchild_t *cc, QE *qe, int status, const char *target, int with_body,
                  int with_options)
{
    // Comes before the checks, so a function set here sees calls with a NULL message or with the
    // log off too.
    if (routelog_dispatch.add != nullptr) {
        routelog_dispatch.add(cc, qe, status, target, with_body, with_options);
        return;
    }
    // A message without an id has no key to store it under or find it by.
    if (qe == nullptr || routelog_maxsize == 0 || qe_id_s(qe)[0] == '\0')
        return;
    // A second INSERT would repeat the id, so the stored record is changed instead. The check
    // stands before the one on the message type, so a stored message is updated whatever its type.
    if (stored_before(qe)) {
        routelog_update(qe, status, target, with_body, with_options);
        return;
    }
    // Query responses and tunnelled reports get no new record. A message without a type counts as
    // a normal one.
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    if (msgtype == MGP_MSGTYPE_QUERY_RESP || msgtype == MGP_MSGTYPE_TUNNEL_DLR)
        return;
    xlog(XLOG_DEBUG, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
    if (!routelogdb) {
        qeinfo_db_update(qe, status);
        // Trimming after each new record holds the store to the limit. It is given the start time
        // of the message, or the current time when that is not set.
        qeinfo_db_trim(routelog_maxsize, qe_option_gettime(qe, MGP_KEY_STARTSECS, time(nullptr)));
        return;
    }
    sql_add(qe, status, target, with_body, with_options);
}

void routelog_batch_begin(void)
{
    // Passed on in SQL mode too, where routelog_add and routelog_update do not use the local
    // store.
    qeinfo_db_batch_begin();
}

void routelog_batch_end(void)
{
    qeinfo_db_batch_end();
}

// Does not look at routelog_dispatch, so a direct call writes to the store even when a test has
// set the add function.
void routelog_update(QE *qe, int status, const char *connector, int with_body, int with_options)
{
    if (qe == nullptr || routelog_maxsize == 0 || qe_id_s(qe)[0] == '\0')
        return;
    xlog(XLOG_DEBUG, "%s: id=`%s' status=%d flags=0x%02x\n", __func__, qe_id_s(qe), status,
         (with_body ? 1 : 0) | (with_options ? 2 : 0));
    // A message flagged as a merged part leaves its record as it is, in both stores.
    if (qe->flags & QE_FLAG_MERGED_PART)
        return;
    if (!routelogdb) {
        // The local store gets the message and the status; connector and the two flags matter to
        // SQL alone.
        qeinfo_db_update(qe, status);
        return;
    }
    sql_update(qe, status, connector, with_body, with_options);
}

void routelog_updatestatus(const char *id, dlrinfo_t *dlr)
{
    if (routelog_dispatch.updatestatus != nullptr) {
        routelog_dispatch.updatestatus(id, dlr);
        return;
    }
    if (dlr == nullptr || id == nullptr)
        return;
    // The id can come from a peer, so it is checked before either store sees it. The log line
    // leaves out its text.
    if (!is_message_id(id)) {
        xlog(XLOG_WARNING, "%s: refused report status for a message id that is none\n",
             __func__);
        return;
    }
    int status = dlr->status;
    if (!routelogdb) {
        qeinfo_db_set_status(id, status);
        return;
    }
    DBH *dbh = global_handle();
    if (dbh == nullptr)
        return;
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    time_t now = 0;
    int msecs = 0;
    // Read once, so the report time and the end time in the same statement are equal.
    xgettime(&now, &msecs);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " SET status=");
    append_status(&sql, status);
    vbuf_append(&sql, ", lastdlrsecs=");
    append_int(&sql, now);
    vbuf_append(&sql, ", lastdlrmsecs=");
    append_int(&sql, msecs);
    // A negative value means no buffered status came with the report; the column then keeps what
    // it has. Zero is written.
    if (dlr->bufferedstatus >= 0) {
        vbuf_append(&sql, ", bufferedstatus=");
        append_int(&sql, dlr->bufferedstatus);
    }
    // A count of 0 or less would overwrite the number of parts already known, so it is left out.
    if (dlr->npdus > 0) {
        vbuf_append(&sql, ", npdus=");
        append_int(&sql, dlr->npdus);
    }
    // Of the report statuses, this one alone also sets the end time here, in the same two forms
    // the column table uses.
    if (status == MGP_STATUS_ORPHANED) {
        vbuf_append(&sql, ", endtime=");
        append_time(dbh, &sql, now);
        vbuf_append(&sql, ", endsecs=");
        append_int(&sql, now);
        vbuf_append(&sql, ", endmsecs=");
        append_int(&sql, msecs);
    }
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    run(dbh, &sql);
}

// ---- Lookups --------------------------------------------------------------------------

namespace {

// Positions in the SELECT of sql_find, counted from 0: F_MSGID is 0 and F_CHARCODE is 21. A column
// added or moved in one must be added or moved in the other.
enum {
    F_MSGID, F_STARTSECS, F_STARTMSECS, F_ENDSECS, F_ENDMSECS, F_STATUS, F_USERNAME,
    F_SOURCEADDR, F_DESTADDR, F_REASON, F_NOTE, F_SMSCID, F_INCONNECTOR, F_OUTCONNECTOR,
    F_REASONTEXT, F_NPDUS, F_MSGTYPE, F_ORIGID, F_STARTTIME, F_ENDTIME, F_LASTDLRSECS,
    F_CHARCODE,
};

// A NULL or empty column adds no option, so a reader finds the key missing, not an empty text.
void add_text(mgp_oh_t *oh, int key, dbrow_t *row, int col)
{
    vbuf_t *f = dbrow_field(row, col);
    if (f != nullptr && f->len > 0)
        mgp_option_add2(oh, key, (const char *)f->ptr, (int)f->len);
}

// Tests for NULL and not for 0, so a stored 0 comes back as an option and a NULL column does not.
void add_int(mgp_oh_t *oh, int key, dbrow_t *row, int col)
{
    if (dbrow_field(row, col) != nullptr)
        mgp_option_addint(oh, key, dbrow_int(row, col, 0));
}

// A time from the datetime column, else from the epoch-seconds column.
void add_time(mgp_oh_t *oh, int key, dbrow_t *row, int timecol, int secscol)
{
    // The query wraps the datetime columns in unix_timestamp, so both sources are epoch seconds.
    // With neither column set no option is added.
    if (dbrow_field(row, timecol) != nullptr)
        mgp_option_addtime(oh, key, (time_t)dbrow_int64(row, timecol, 0));
    else if (dbrow_field(row, secscol) != nullptr)
        mgp_option_addint64(oh, key, dbrow_int64(row, secscol, 0));
}

// Makes an entry with its own copy of the id and an empty option list, to be freed with
// routelogentry_free.
routelogentry_t *entry_create(const char *id)
{
    routelogentry_t *e = (routelogentry_t *)kax_calloc(1, sizeof(routelogentry_t));
    e->id = xstrdup(id);
    e->options = mgp_options_alloc(16);
    return e;
}

// Reads one routelog row back as options. The tables messageoption and messagebody are not read,
// so plain options and the body are not in the entry.
routelogentry_t *sql_find(const char *id)
{
    DBH *dbh = global_handle();
    if (dbh == nullptr)
        return nullptr;
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    vbuf_t sql;
    vbuf_init0(&sql);
    // The order of these columns must be that of the F_ names above, since the fields are read by
    // position.
    vbuf_append(&sql, "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, "
                      "sourceaddr, destaddr, reason, note, smscid, inconnector, outconnector, "
                      "reasontext, npdus, msgtype, origid, unix_timestamp(starttime), "
                      "unix_timestamp(endtime), lastdlrsecs, charcode FROM ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    // Set up after the cleanup of the handle, so it runs before it: the result is freed while the
    // handle is still held.
    ZOV_CLEANUP(dbresult_free_ptr, &res);
    dbrow_t *row = res != nullptr ? dbresult_fetchrow(res) : nullptr;
    if (row == nullptr)
        return nullptr;
    vbuf_t *msgid = dbrow_field(row, F_MSGID);
    // Prefers the id as the table holds it; the one asked for serves when the column is NULL.
    std::string idtext = msgid != nullptr ? buf_string(msgid) : std::string(id);
    routelogentry_t *e = entry_create(idtext.c_str());
    mgp_oh_t *oh = e->options;
    add_time(oh, MGP_KEY_STARTSECS, row, F_STARTTIME, F_STARTSECS);
    add_time(oh, MGP_KEY_ENDSECS, row, F_ENDTIME, F_ENDSECS);
    add_int(oh, MGP_KEY_STARTMSECS, row, F_STARTMSECS);
    add_int(oh, MGP_KEY_ENDMSECS, row, F_ENDMSECS);
    add_int(oh, MGP_KEY_STATUS, row, F_STATUS);
    add_int(oh, MGP_KEY_PDUSEQMAX, row, F_NPDUS);
    add_int(oh, MGP_KEY_MSGTYPE, row, F_MSGTYPE);
    add_int(oh, MGP_KEY_CHARCODE, row, F_CHARCODE);
    add_text(oh, MGP_KEY_USERNAME, row, F_USERNAME);
    add_text(oh, MGP_KEY_SOURCEADDR, row, F_SOURCEADDR);
    add_text(oh, MGP_KEY_DESTADDR, row, F_DESTADDR);
    add_text(oh, MGP_KEY_REASON, row, F_REASON);
    add_text(oh, MGP_KEY_NOTE, row, F_NOTE);
    add_text(oh, MGP_KEY_SMSCID, row, F_SMSCID);
    add_text(oh, MGP_KEY_CONNECTOR, row, F_INCONNECTOR);
    add_text(oh, MGP_KEY_OUTCONNECTOR, row, F_OUTCONNECTOR);
    add_text(oh, MGP_KEY_REASONTEXT, row, F_REASONTEXT);
    add_text(oh, MGP_KEY_ORIGID, row, F_ORIGID);
    if (dbrow_field(row, F_LASTDLRSECS) != nullptr)
        mgp_option_addtime(oh, MGP_KEY_LASTDLRSECS, (time_t)dbrow_int64(row, F_LASTDLRSECS, 0));
    // Must follow the last option added, or that one would be left unsaved.
    mgp_oh_saved(oh);
    xlog(XLOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %d\n", __func__, e->id,
         mgp_oh_get(oh, MGP_KEY_USERNAME) != nullptr ? mgp_oh_get(oh, MGP_KEY_USERNAME) : "",
         mgp_oh_getint(oh, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN));
    return e;
}

// The local store gives back the status and, when there is one, the user name; the entry holds no
// addresses or times.
routelogentry_t *local_find(const char *id)
{
    qeinfo_t info;
    qeinfo_init(&info);
    routelogentry_t *e = nullptr;
    // Only a result of 1 counts as found; anything else ends in NULL.
    if (qeinfo_db_find(id, &info) == 1) {
        e = entry_create(id);
        mgp_option_addint(e->options, MGP_KEY_STATUS, info.status);
        if (info.username.len > 0)
            mgp_option_addbuf(e->options, MGP_KEY_USERNAME, &info.username);
        mgp_oh_saved(e->options);
    }
    // Reached with or without a match, so info is released on both paths.
    qeinfo_destroy(&info);
    return e;
}

} // namespace

routelogentry_t *routelog_find(const char *id)
{
    if (id == nullptr)
        return nullptr;
    if (!is_message_id(id)) {
        xlog(XLOG_DEBUG, "%s: no message id, nothing to look up\n", __func__);
        return nullptr;
    }
    // The store in use at this moment is asked and no other, so a record written before a switch
    // of stores is not found after it.
    return routelogdb ? sql_find(id) : local_find(id);
}

void routelogentry_free(routelogentry_t *entry)
{
    if (entry == nullptr)
        return;
    // The id and the options go before the entry that points to them.
    kax_free(entry->id);
    mgp_options_free(entry->options);
    kax_free(entry);
}

// Clears the caller's pointer after freeing, so a second call does nothing. Taking a pointer to a
// pointer makes it fit for use as a scope cleanup.
void routelogentry_free_ptr(routelogentry_t **entry)
{
    if (entry == nullptr)
        return;
    routelogentry_free(*entry);
    *entry = nullptr;
}
