// The connector log (file and connectorlog table) and the PDU log targets of instances.
#include "connector/connectorlog.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

#include "connector/ccstate.h"
#include "connector/qepdu.h"
#include "message/mgpdb.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/db.h"

// Options whose values are binary: the log line shows them in hexadecimal.
static bool log_inhex(int key)
{
    switch (key) {
    case MGP_KEY_UDH: // UDH
    case 116:     // KEYWORD
    case 155:     // REFERENCES
    case 156:     // QUOTEDREPLY
    case 171:     // ITSSESSIONINFO
    case 181:     // XSER_EXTRA
    case 195:     // SMPP_PDU_HEADER
    case 196:     // SMPP_PDU_BODY
    case 198:     // SMPP_DLR_TEXT
    case 210:     // ORIGINAL_UDH
    case 219:     // HTTP_HEADERS
        return true;
    default:
        return false;
    }
}

// ---- Records --------------------------------------------------------------------------

// One of these comes with every logged event: too big for the allocator's per-thread
// caches, each allocation would take its slow path. A thread keeps the last one it freed
// for its next event, and the record is not zeroed, since its line buffer is written
// before it is read.
struct logdata_spare_t {
    logdata_t *data = nullptr;
    // Runs at thread exit, so the kept record does not leak with its thread.
    ~logdata_spare_t() { kax_free(data); }
};
static thread_local logdata_spare_t logdata_spare;

// The reason is borrowed: the pointer is stored, not the text, so the text must live until the
// record has been logged. The record belongs to the caller until it is handed to one of the
// logging functions below, which free it.
logdata_t *logdata_create2(int flags, int errcode, const char *reason)
{
    logdata_t *data = logdata_spare.data;
    // The record leaves the slot while it is in use. A second event started on the same thread
    // before the first is freed therefore gets its own allocation instead of sharing this one.
    if (data != nullptr)
        logdata_spare.data = nullptr;
    else
        data = (logdata_t *)kax_malloc(sizeof(logdata_t));
    // A reused record still holds the values of the previous event, so the fields are set one by
    // one. A field added to the record has to be set here as well.
    data->errcode = errcode;
    data->flags = flags;
    data->reason = reason;
    data->qe = nullptr;
    data->qepdu = nullptr;
    data->udhbuf = nullptr;
    // The note buffer starts on the array inside the record, so a short log line needs no heap.
    vbuf_initbuf(&data->notebuf, data->notedata, (int)sizeof data->notedata);
    return data;
}

logdata_t *logdata_create1(int flags, int errcode)
{
    return logdata_create2(flags, errcode, nullptr);
}

// The record owns udhbuf and whatever notebuf has grown into. The reason, the entry and the PDU
// are borrowed and stay untouched.
void logdata_free(logdata_t *data)
{
    if (data == nullptr)
        return;
    vbuf_destroy(data->udhbuf);
    vbuf_freeptr(&data->notebuf);
    // The slot is that of the freeing thread, which need not be the one that created the record.
    // When it is already taken, the record goes back to the allocator, so a thread never hoards
    // more than one.
    if (logdata_spare.data == nullptr)
        logdata_spare.data = data;
    else
        kax_free(data);
}

// Takes the address of the pointer, the form ZOV_CLEANUP needs, and clears it so that the same
// variable cannot free the record twice.
void logdata_free_ptr(logdata_t **data)
{
    if (data == nullptr)
        return;
    logdata_free(*data);
    *data = nullptr;
}

// ---- The log line ---------------------------------------------------------------------

// A value as the log files show it: control bytes (NUL included) become the visible
// escapes xlog writes, so that a peer's text can neither start a new line nor cut the
// line short.
static void append_logsafe(vbuf_t *out, const unsigned char *p, uint32_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    // Marks the first byte not yet written. Plain bytes are copied as whole runs: for "ab",
    // newline, "cd" the loop stops at i = 2, writes "ab", then \n as two visible characters, and
    // sets start to 3; the "cd" follows after the loop.
    uint32_t start = 0;
    for (uint32_t i = 0; i < len; i++) {
        unsigned char c = p[i];
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; 0x7f is a control byte
        // and is escaped.
        if (c >= 0x20 && c != 0x7f)
            continue;
        vbuf_append2(out, p + start, (int)(i - start));
        start = i + 1;
        char esc[4] = {'\\', 0, 0, 0};
        // The short escapes take two characters, the hexadecimal form four: byte 0x1b gives hex[1]
        // and hex[11], that is \x1B.
        int n = 2;
        switch (c) {
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            n = 4;
        }
        vbuf_append2(out, esc, n);
    }
    vbuf_append2(out, p + start, (int)(len - start));
}

static void append_logsafe_text(vbuf_t *out, const char *text)
{
    if (text != nullptr)
        append_logsafe(out, (const unsigned char *)text, (uint32_t)strlen(text));
}

// Separates tags with ",".
static void tag_add(vbuf_t *tags, const char *tag)
{
    if (tags->len > 0)
        vbuf_appendbyte(tags, ',');
    vbuf_append(tags, tag);
}

// Builds the part of the line in parentheses: flag words in table order, then the part number,
// then the result. A failed DLR event for part 2 of 3 with error 8 and no reason gives
// dlr,pdu=2/3,info="8".
static void log_tags(vbuf_t *tags, const logdata_t *data)
{
    static const struct {
        int bit;
        const char *tag;
    } words[] = {
        {LOGDATA_BEGIN, "begin"},   {LOGDATA_END, "end"},
        {LOGDATA_QUERY, "query"},   {LOGDATA_DELETE, "delete"},
        {LOGDATA_MODIFY, "modify"}, {LOGDATA_DLR, "dlr"},
        {LOGDATA_NOTIFICATION, "notification"}, {LOGDATA_ORPHANED, "orphaned"},
    };
    for (const auto &w : words)
        if (data->flags & w.bit)
            tag_add(tags, w.tag);
    if (data->qepdu != nullptr) {
        tag_add(tags, "pdu=");
        vbuf_appendint(tags, data->qepdu->seqno);
        vbuf_appendbyte(tags, '/');
        vbuf_appendint(tags, qe_option_getint(data->qepdu->qe, MGP_KEY_PDUSEQMAX, 0));
    }
    bool reason = data->reason != nullptr && data->reason[0] != '\0';
    // A failure shows its code even without a reason; a success shows the info tag only when a
    // reason was given.
    if (reason || !(data->flags & LOGDATA_OK)) {
        tag_add(tags, "info=\"");
        vbuf_appendint(tags, data->errcode);
        if (reason) {
            vbuf_appendbyte(tags, ' ');
            // The reason may hold text from a peer, so it is escaped like an option value.
            append_logsafe_text(tags, data->reason);
        }
        vbuf_appendbyte(tags, '"');
    }
}

// Travels through the untyped argument of qe_foreach_option to log_option. The entry is carried
// along because the message option needs the entry's separate length option.
struct log_option_arg_t {
    vbuf_t *line;
    QE *qe;
    int logmessage; // LOGMESSAGE: message bytes shown
    bool names;     // LOG_NAMES
};

// One option of the entry as " label:value".
// A login relayed to a proxy partner carries its client's password: no line or row of
// the connector log names it.
static bool log_keeps_out(int key)
{
    // Both the file line and the table row ask this function, so a key added here disappears from
    // both at once.
    return key == MGP_KEY_PASSWORD || key == MGP_KEY_NEWPASSWORD;
}

static void log_option(mgp_option_t *option, void *arg)
{
    log_option_arg_t *a = (log_option_arg_t *)arg;
    int key = option->key;
    // These options are left out before the label is written, so they leave no trace in the line.
    if (option->vbuf.len == 0 || key == MGP_KEY_HEADER || key == MGP_KEY_MESSAGE_NOT_PERSISTED ||
        log_keeps_out(key))
        return;
    // With LOGMESSAGE at zero or below, the message disappears together with its length.
    if (key == MGP_KEY_MESSAGE && a->logmessage <= 0)
        return;
    vbuf_t *line = a->line;
    vbuf_appendbyte(line, ' ');
    // A key without a known keyword falls back to its number even when names are switched on.
    const char *keyword = a->names ? mgp_getkeyword(key) : nullptr;
    if (keyword != nullptr)
        vbuf_append(line, keyword);
    else
        vbuf_appendint0(line, key, 3);
    vbuf_appendbyte(line, ':');
    if (key == MGP_KEY_MESSAGE) {
        // The smallest of three numbers decides how much is shown: the declared length, the
        // LOGMESSAGE limit and the bytes really stored. With a declared length of 160, a limit of
        // 20 and 140 stored bytes, 20 bytes are printed. The last of the three keeps the hex dump
        // inside the option's buffer.
        int msglen = qe_option_getint(a->qe, MGP_KEY_MESSAGELEN, (int)option->vbuf.len);
        int n = msglen < a->logmessage ? msglen : a->logmessage;
        if (n > (int)option->vbuf.len)
            n = (int)option->vbuf.len;
        if (n > 0)
            vbuf_appendhex2(line, option->vbuf.ptr, n);
        // The full declared length follows the bytes, so a reader can tell that the message was
        // cut. In the example above the line ends in 017:160. This label stays numeric even when
        // names are switched on.
        vbuf_append(line, " 017:");
        vbuf_appendint(line, msglen);
        return;
    }
    if (log_inhex(key)) {
        vbuf_appendhex2(line, option->vbuf.ptr, (int)option->vbuf.len);
        return;
    }
    // Every line logs a dozen options or more: a plain value goes straight from the
    // option into the line, without a copy on the heap.
    if (key != MGP_KEY_CUSTOM_OPTION) {
        int len = 0;
        const char *value = mgp_option_get2(option, &len);
        if (value == nullptr)
            return;
        // Trailing NULs are cut first, because append_logsafe would print each of them as \x00. A
        // NUL in the middle of the value stays and is shown that way.
        while (len > 0 && value[len - 1] == '\0')
            len--;
        append_logsafe(line, (const unsigned char *)value, (uint32_t)len);
        return;
    }
    // A custom option has to be rendered by mgp_option_print first. The text starts on the stack,
    // and the free at the end matters once it has outgrown these 256 bytes.
    char textmem[256];
    vbuf_t text;
    vbuf_initbuf(&text, textmem, (int)sizeof textmem);
    mgp_option_print(option, &text, MGP_FLAG_CUSTOM_OPTION);
    uint32_t len = text.len;
    while (len > 0 && text.ptr[len - 1] == '\0')
        len--;
    append_logsafe(line, text.ptr, len);
    vbuf_freeptr(&text);
}

// ---- The connectorlog row -------------------------------------------------------------

struct logdb_row_t {
    DBH *dbh;
    const tableinfo_t *table;
    // Columns and values grow in step, one item each per accepted option, so the nth value always
    // belongs to the nth column.
    vbuf_t *columns;
    vbuf_t *values;
    uint64_t written; // columns already in the statement, by index (the table has 33)
    QE *qe;
    // True when the event concerns a single PDU. The part number then comes from the PDU record
    // and not from the entry.
    bool perpdu;
};

// Adds the option under its column, quoted for the column's type; keys without a column
// and columns already written are left out.
static void logdb_add(logdb_row_t *row, int key, mgp_option_t *option)
{
    const dbcol_t *col = tableinfo_findcol(row->table, key);
    if (col == nullptr)
        return;
    // The bit number is the column's position in the table definition: the column at index 5 owns
    // bit 5. The mask keeps the shift within 64 bits, and the bits stay distinct as long as the
    // table has at most 64 columns.
    uint64_t bit = 1ull << ((col - row->table->dbcols) & 63);
    // The first value for a column wins. This is why connector_logdb adds the event's own values
    // before it walks the entry, and it keeps a column from being named twice in the INSERT.
    if (row->written & bit)
        return;
    row->written |= bit;
    if (row->columns->len > 0) {
        vbuf_append(row->columns, ", ");
        vbuf_append(row->values, ", ");
    }
    vbuf_append(row->columns, col->name);
    // A text column takes an option of whatever type, and a matching type needs no conversion.
    if (col->type == MGP_TYPE_STRING || col->type == option->valuetype) {
        db_appendquoted(row->dbh, row->values, option, col->type);
        return;
    }
    // The quoting reads the typed value; an option held as text (the entry's id, numbers
    // a peer gave as text) is converted first.
    mgp_option_t typed;
    mgp_option_init_with_key(&typed, key);
    switch (col->type) {
    // A value that is missing or cannot be read as the column's type falls back to 0.
    case MGP_TYPE_INT: mgp_option_setint(&typed, mgp_option_getint(option, 0)); break;
    case MGP_TYPE_INT64: mgp_option_setint64(&typed, mgp_option_getint64(option, 0)); break;
    case MGP_TYPE_TIME: mgp_option_settime(&typed, mgp_option_gettime(option, 0)); break;
    default: break;
    }
    db_appendquoted(row->dbh, row->values, &typed, col->type);
    mgp_option_clear(&typed);
}

// Wraps the number in a temporary option, so that fixed values pass through the same column
// lookup, duplicate check and quoting as the entry's options.
static void logdb_add_int(logdb_row_t *row, int key, int value)
{
    mgp_option_t o;
    mgp_option_init_int(&o, key, value);
    logdb_add(row, key, &o);
    mgp_option_clear(&o);
}

static void logdb_add_text(logdb_row_t *row, int key, const char *text, int len)
{
    mgp_option_t o;
    mgp_option_init_string(&o, key, text, len);
    logdb_add(row, key, &o);
    mgp_option_clear(&o);
}

static void logdb_option(mgp_option_t *option, void *arg)
{
    logdb_row_t *row = (logdb_row_t *)arg;
    if (log_keeps_out(option->key))
        return;
    switch (option->key) {
    // These columns describe the event and are filled by connector_logdb. The duplicate check
    // alone would not be enough for the remote address: it is added only when the instance has
    // one, and otherwise the entry's own address would slip into the column.
    case MGP_KEY_SCTS:
    case MGP_KEY_REMOTEIP:
    case MGP_KEY_SMSCOP:
    case MGP_KEY_RETCODE:
    case MGP_KEY_CONNECTOR:
    case MGP_KEY_INSTANCE:
    case MGP_KEY_REASON:
        return;
    case MGP_KEY_PDUSEQ:
        if (row->perpdu)
            return; // the record's own part number follows
        break;
    case MGP_KEY_MESSAGE:
        // The row gets the length in place of the message bytes. If the entry also has a length
        // option, whichever comes second finds the column already written and is dropped.
        logdb_add_int(row, MGP_KEY_MESSAGELEN,
                      qe_option_getint(row->qe, MGP_KEY_MESSAGELEN, (int)option->vbuf.len));
        return;
    default:
        break;
    }
    logdb_add(row, option->key, option);
}

// Collects column names and quoted values side by side, then joins them into one INSERT. The note
// buffer must already be filled by connector_log, since it becomes the REASON column.
static void connector_logdb(dbprofile_t *profile, connectorchild_t *cc, connector_event_t event,
                            logdata_t *data, time_t now)
{
    const tableinfo_t *table = tableinfo_find("connectorlog");
    // No connection is fetched when the table is unknown. Without a connection the row is dropped,
    // while the line in the log file has already been written.
    DBH *dbh = table != nullptr ? dbh_fetch(profile) : nullptr;
    if (dbh == nullptr)
        return;
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    // Typical rows fit into these stack arrays; the cleanups release the buffers if they had to
    // grow.
    char colmem[1024], valmem[1024];
    vbuf_t columns, values;
    vbuf_initbuf(&columns, colmem, (int)sizeof colmem);
    vbuf_initbuf(&values, valmem, (int)sizeof valmem);
    ZOV_CLEANUP(vbuf_freeptr, &columns);
    ZOV_CLEANUP(vbuf_freeptr, &values);
    logdb_row_t row = {dbh, table, &columns, &values, 0, data->qe, data->qepdu != nullptr};

    connector_t *conn = cc->connector;
    logdb_add_int(&row, MGP_KEY_INSTANCE, cc->instance);
    logdb_add_int(&row, MGP_KEY_RETCODE, data->errcode);
    logdb_add_int(&row, MGP_KEY_SMSCOP, event);
    mgp_option_t scts;
    mgp_option_init_time(&scts, MGP_KEY_SCTS, now);
    logdb_add(&row, MGP_KEY_SCTS, &scts);
    mgp_option_clear(&scts);
    logdb_add_text(&row, MGP_KEY_CONNECTOR, conn->name, -1);
    vbuf_t remoteip;
    vbuf_init0(&remoteip);
    // The address can change while the instance runs, so it is copied under the user lock. The
    // lock is released before the value is quoted and the statement is run, so the database never
    // holds up its other users.
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr)
        vbuf_append(&remoteip, cc->remoteip);
    mutex_unlock(cc->userlock);
    if (remoteip.len > 0)
        logdb_add_text(&row, MGP_KEY_REMOTEIP, (const char *)remoteip.ptr, (int)remoteip.len);
    vbuf_freeptr(&remoteip);
    logdb_add_text(&row, MGP_KEY_REASON, (const char *)data->notebuf.ptr, (int)data->notebuf.len);
    qe_foreach_option(data->qe, logdb_option, &row);
    // The walk has skipped the entry's PDUSEQ in this case, so the column is still free for the
    // number of this part.
    if (data->qepdu != nullptr)
        logdb_add_int(&row, MGP_KEY_PDUSEQ, data->qepdu->seqno);

    char sqlmem[4096];
    vbuf_t sql;
    vbuf_initbuf(&sql, sqlmem, (int)sizeof sqlmem);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, table->name);
    vbuf_append(&sql, " (");
    vbuf_appendbuf(&sql, &columns);
    vbuf_append(&sql, ") VALUES (");
    // The values were quoted one by one in logdb_add, so here they are joined as they are.
    vbuf_appendbuf(&sql, &values);
    vbuf_appendbyte(&sql, ')');
    dbh_run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
}

// ---- Events ---------------------------------------------------------------------------

void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *data)
{
    // Takes ownership of the record: it is freed on each way out, also when the event is filtered.
    // The caller must not touch it after this call.
    ZOV_CLEANUP(logdata_free_ptr, &data);
    if (data == nullptr || cc == nullptr || cc->connector == nullptr)
        return;
    connector_t *conn = cc->connector;
    if (conn->protodriver != nullptr && (conn->protodriver->flags & PROTODRIVER_FLAG_NOLOG))
        return;
    // The level check stands before both targets, so an event the connector's level filters out
    // yields no table row either.
    if (!connector_logcheck(conn, level))
        return;

    char stamp[LOG_TIMESTAMP_SIZE];
    time_t now = 0;
    // One call gives both the printed stamp and the time value, so the line and its row carry the
    // same moment.
    log_gettime(stamp, &now);
    char linemem[2048];
    vbuf_t line;
    vbuf_initbuf(&line, linemem, (int)sizeof linemem);
    ZOV_CLEANUP(vbuf_freeptr, &line);
    vbuf_append(&line, stamp);
    vbuf_append(&line, " (");
    vbuf_appendint(&line, cc->instance);
    vbuf_append(&line, ") ");
    vbuf_append(&line, connector_geteventstr(event));
    vbuf_append(&line, (data->flags & LOGDATA_OK) ? " OK" : " ERR");

    char tagmem[1024];
    vbuf_t tags;
    vbuf_initbuf(&tags, tagmem, (int)sizeof tagmem);
    log_tags(&tags, data);
    if (tags.len > 0) {
        vbuf_append(&line, " (");
        vbuf_appendbuf(&line, &tags);
        vbuf_appendbyte(&line, ')');
    }
    vbuf_freeptr(&tags);
    vbuf_init(&data->notebuf);
    // The copy is taken here on purpose: it holds the stamp, instance, event, result and tags, but
    // neither the options nor the newline. The table stores it as the reason, while the options go
    // to columns of their own.
    vbuf_appendbuf(&data->notebuf, &line);

    // An event without an entry, such as one about the connection itself, logs just the head of
    // the line.
    if (data->qe != nullptr) {
        log_option_arg_t arg = {
            &line, data->qe, conn->logmessage,
            (connector_getflags(conn, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_LOG_NAMES) != 0};
        qe_foreach_option(data->qe, log_option, &arg);
    }
    vbuf_appendbyte(&line, '\n');
    xlogconnector(XLOG_FAC_CONNECTOR | (level & XLOG_LEVEL_MASK), conn->name, conn->rotate_params,
                  (const char *)line.ptr, now);

    dbprofile_t *profile = db_getglobalprofile();
    // The range check comes first, because shifting by a negative number or by more than the
    // mask's width is undefined. Event 5 is stored when bit 5 of the mask, value 32, is set.
    if (profile != nullptr && event >= 0 && event < 32 && ((conn->logdb_mask >> event) & 1))
        connector_logdb(profile, cc, event, data, now);
}

// Turns the message type of the entry into the matching tag flag and passes the record on. An
// entry without a type counts as a normal message and gets no tag. Ownership of the record passes
// to this function.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *data)
{
    if (data == nullptr)
        return;
    switch (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL)) {
    case MGP_MSGTYPE_TUNNEL_DLR:
        // This type is not logged at all. The record never reaches connector_log here, so it has
        // to be freed on the spot.
        logdata_free(data);
        return;
    case MGP_MSGTYPE_DLR: data->flags |= LOGDATA_DLR; break;
    case MGP_MSGTYPE_QUERY_RESP: data->flags |= LOGDATA_QUERY; break;
    case MGP_MSGTYPE_DELETE_RESP: data->flags |= LOGDATA_DELETE; break;
    case MGP_MSGTYPE_MODIFY: data->flags |= LOGDATA_MODIFY; break;
    default: break;
    }
    // The entry is borrowed and must stay alive until connector_log returns.
    data->qe = qe;
    connector_log(XLOG_INFO, event, cc, data);
}

// Logs one part as a SEND event. Setting the PDU on the record is what yields the pdu= tag in the
// line and the part's own number in the row. The record is consumed in each case, also when there
// is no PDU.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *data)
{
    if (data == nullptr)
        return;
    if (qepdu == nullptr) {
        logdata_free(data);
        return;
    }
    data->qepdu = qepdu;
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qepdu->qe, data);
}

// ---- The PDU log ----------------------------------------------------------------------

int connector_logpdu(connectorchild_t *cc)
{
    // The result is a bit mask: 1 for the log file, 2 for the pdulog table, 3 for both. Zero means
    // that no text needs to be built.
    if (cc == nullptr || cc->connector == nullptr)
        return 0;
    connector_t *conn = cc->connector;
    int modes = 0;
    // Debug level switches the file log on by itself, without the connector's PDU log flag.
    if (connector_logcheck(conn, XLOG_DEBUG) ||
        (connector_getflags(conn, CONNECTOR_FLAGS) & CONNECTOR_FLAG_PDULOG))
        modes |= 1;
    if (connector_getflags(conn, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_PDULOGDB) {
        if (db_getglobalprofile() != nullptr) {
            modes |= 2;
        } else {
            // Switched off, so that the warning comes once and not with every PDU.
            connector_clearflags(conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_PDULOGDB);
            xlog(XLOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n", __func__,
                 cc->nameno != nullptr ? cc->nameno : conn->name);
        }
    }
    return modes;
}

// Writes one row to pdulog. A negative trn or status means that there is none, and its column is
// left out; a missing operation or PDU is stored as NULL instead.
void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const char *operation, const void *pdu, int len)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (dbh == nullptr)
        return;
    ZOV_CLEANUP(dbh_release_ptr, &dbh);
    time_t secs = 0;
    int msecs = 0;
    // Seconds and milliseconds come from one reading of the clock. The created column holds whole
    // seconds in local time, and the rest goes to msecs.
    xgettime(&secs, &msecs);
    struct tm tm;
    localtime_r(&secs, &tm);
    char created[64];
    snprintf(created, sizeof created, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

    char sqlmem[4096];
    vbuf_t sql;
    vbuf_initbuf(&sql, sqlmem, (int)sizeof sqlmem);
    ZOV_CLEANUP(vbuf_freeptr, &sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "pdulog");
    vbuf_append(&sql, " (created, msecs, rw, connector, instance, operation");
    // The tests for trn and status are repeated below for the values, in the same order. Both
    // places must change together, or values would land under the wrong columns.
    if (trn >= 0)
        vbuf_append(&sql, ", trn");
    if (status >= 0)
        vbuf_append(&sql, ", status");
    vbuf_append(&sql, ", pdu) VALUES ('");
    vbuf_append(&sql, created);
    vbuf_append(&sql, "', ");
    vbuf_appendint(&sql, msecs);
    vbuf_append(&sql, incoming ? ", \"R\", " : ", \"W\", ");
    // The name goes through the driver's escaping like every other text: a name is
    // configuration, but a quote in it must not end the literal.
    db_appendstring(dbh, &sql, cc->connector->name);
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, cc->instance);
    vbuf_append(&sql, ", ");
    if (operation != nullptr)
        db_appendstring(dbh, &sql, operation);
    else
        vbuf_append(&sql, "NULL");
    if (trn >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, trn);
    }
    if (status >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, status);
    }
    vbuf_append(&sql, ", ");
    // The length is passed along, so the PDU bytes need no terminator. An empty PDU with length 0
    // is stored as an empty text, not as NULL.
    if (pdu != nullptr && len >= 0)
        db_appendstring2(dbh, &sql, (const char *)pdu, len);
    else
        vbuf_append(&sql, "NULL");
    vbuf_appendbyte(&sql, ')');
    dbh_run_sql(dbh, &sql);
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu)
{
    // A null text passes -1 as its length and ends up as NULL in the row.
    connector_logpdu_db_buf(cc, incoming, trn, status, operation, pdu,
                            pdu != nullptr ? (int)strlen(pdu) : -1);
}

// Starts the three texts of a PDU; the caller then appends to params. Code 4, name "submit",
// suffix "_resp" and trn 7 give the command 4 (submit_resp) and the header trn:7. The buffers must
// have been set up before, as the constructor of connector_pdutexts_t does.
void connector_pdutexts_begin(vbuf_t *command, vbuf_t *header, vbuf_t *params, int code,
                              const char *name, const char *suffix, int64_t trn)
{
    vbuf_init(command);
    vbuf_init(header);
    vbuf_init(params);
    vbuf_appendint(command, code);
    vbuf_append(command, " (");
    vbuf_append(command, name);
    vbuf_append(command, suffix);
    vbuf_appendbyte(command, ')');
    vbuf_append(header, "trn:");
    vbuf_appendint(header, trn);
}

// Sets the buffers up empty, so that the destructor can free them even when
// connector_pdutexts_begin was never called.
connector_pdutexts_t::connector_pdutexts_t()
{
    vbuf_init0(&command);
    vbuf_init0(&header);
    vbuf_init0(&params);
}

connector_pdutexts_t::~connector_pdutexts_t()
{
    vbuf_freeptr(&command);
    vbuf_freeptr(&header);
    vbuf_freeptr(&params);
}

// The targets are the bits returned by connector_logpdu. The file line combines all three texts,
// while the row leaves out the header and keeps the transaction number in its own column.
void connector_logpdu_texts(connectorchild_t *cc, int targets, int incoming, int trn, int status,
                            const connector_pdutexts_t *texts, bool space_before_empty)
{
    if (targets & 1) {
        connector_t *connector = cc != nullptr ? cc->connector : nullptr;
        const char *inst = cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
        // A space normally stands only before parameters that exist. The flag asks for it even
        // when they are empty, which leaves a space at the end of the line.
        bool space = space_before_empty || texts->params.len > 0;
        xlog_cb3(connectorchild_logcheck, cc, connector != nullptr ? connector->name : nullptr,
                 connector != nullptr ? connector->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s %s%s%s\n", inst, incoming ? "Read" : "Write",
                 vbuf_notnull(&texts->command), vbuf_notnull(&texts->header), space ? " " : "",
                 vbuf_notnull(&texts->params));
    }
    if (targets & 2)
        connector_logpdu_db(cc, incoming, trn, status, vbuf_notnull(&texts->command),
                            vbuf_notnull(&texts->params));
}

static bool nonempty(const char *s) { return s != nullptr && s[0] != '\0'; }

// Describes a connect or disconnect as one sentence for the PDU log; other events are ignored. The
// error is 0 for success, negative for an errno and positive for an MGP error. A disconnect does
// not report it.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remoteip, const char *sockaddr,
                                 const char *remoteport, const char *tlsversion)
{
    if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT)
        return;
    int modes = connector_logpdu(cc);
    if ((modes & 3) == 0)
        return;

    vbuf_t peer;
    vbuf_init0(&peer);
    ZOV_CLEANUP(vbuf_freeptr, &peer);
    if (nonempty(remoteip)) {
        // A colon in the address marks it as IPv6. The brackets then keep the address apart from
        // the colon that introduces the port.
        bool v6 = strchr(remoteip, ':') != nullptr;
        if (v6)
            vbuf_appendbyte(&peer, '[');
        vbuf_append(&peer, remoteip);
        if (v6)
            vbuf_appendbyte(&peer, ']');
        if (nonempty(remoteport)) {
            vbuf_appendbyte(&peer, ':');
            vbuf_append(&peer, remoteport);
        }
        // The second address is added only when it differs from the first, so the same one is not
        // printed twice.
        if (nonempty(sockaddr) && strcmp(sockaddr, remoteip) != 0) {
            vbuf_append(&peer, " at ");
            vbuf_append(&peer, sockaddr);
        }
    }

    vbuf_t text;
    vbuf_init0(&text);
    ZOV_CLEANUP(vbuf_freeptr, &text);
    if (event == CONNECTOR_EVENT_CONNECT) {
        // An outgoing attempt reads "Connected" on success and "Connection" on failure, so that
        // the sentence can go on with "failed with". Error -111 on an outgoing connection ends in
        // "failed with errno 111".
        vbuf_append(&text, incoming ? "Incoming connection" : error ? "Connection" : "Connected");
        if (peer.len > 0) {
            vbuf_append(&text, incoming ? " from " : " to ");
            vbuf_appendbuf(&text, &peer);
        }
        if (error != 0) {
            vbuf_append(&text, incoming ? " rejected with " : " failed with ");
            if (error < 0) {
                vbuf_append(&text, "errno ");
                // Widened before the sign is turned, since the lowest int has no positive
                // counterpart.
                vbuf_appendint(&text, -(int64_t)error);
            } else {
                vbuf_append(&text, "MGP error ");
                vbuf_appendint(&text, error);
            }
        } else {
            if (incoming)
                vbuf_append(&text, " accepted");
            if (nonempty(tlsversion)) {
                vbuf_append(&text, ", using SSL protocol `");
                vbuf_append(&text, tlsversion);
                vbuf_appendbyte(&text, '\'');
            }
            pthread_t self = pthread_self();
            unsigned char id[8] = {0};
            // The size of pthread_t depends on the platform, so at most 8 bytes are copied and a
            // shorter one leaves zeros at the end. The digits show the bytes in memory order.
            memcpy(id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
            vbuf_append(&text, ", handled by thread ");
            vbuf_appendhex2(&text, id, (int)sizeof id);
        }
    } else {
        vbuf_append(&text, "Disconnected");
        if (peer.len > 0) {
            vbuf_append(&text, " from ");
            vbuf_appendbuf(&text, &peer);
        }
    }

    // Can be read without a check: connector_logpdu returns 0 when the instance or its connector
    // is missing, and that case has already left above.
    connector_t *conn = cc->connector;
    if (modes & 1)
        xlog_cb3(connectorchild_logcheck, cc, conn->name, conn->rotate_params,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s\n", cc->nameno != nullptr ? cc->nameno : "",
                 vbuf_notnull(&text));
    // The sentence goes into the operation column, without trn or status and with a NULL PDU. The
    // row is marked as written even for an incoming connection; the direction is told by the
    // sentence.
    if (modes & 2)
        connector_logpdu_db_buf(cc, 0, -1, -1, vbuf_notnull(&text), nullptr, 0);
}
