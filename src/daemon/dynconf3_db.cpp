// Database-held configuration: snapshots of the cfg_ tables written as configuration files
// and read on top of server.cfg, the last-good link, and the copy of the file sections into
// the tables (--initdbconfig).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "store/db.h"
#include "store/dbsql.h"

namespace {

// Marks a snapshot that failed to be written or applied; never parsed (no ".cfg").
const char failed_marker[] = "failed";
// Upper limit of ".N" names for one second: beyond it something loops.
const int max_suffix = 1000;

// The snapshot last read by name, which dynconf_remove_current marks as failed. Loads run
// one at a time (the refresh lock).
std::string last_read;

// The string returned by zovdir_init is freed here, so the path is copied into a std::string
// first. The directory itself is not created here; dynconf_load_from_db does that.
std::string dbconfig_dir()
{
    char *base = zovdir_init();
    std::string dir = std::string(base) + "/dbconfig";
    kax_free(base);
    return dir;
}

// A column without a value comes back as an empty string, so callers cannot tell it from an empty
// text. The length comes from the buffer and not from a terminator, so an embedded zero byte
// survives and value_safe can find it.
std::string field(dbrow_t *row, int col)
{
    vbuf_t *v = dbrow_field(row, col);
    return v != nullptr ? std::string(reinterpret_cast<const char *>(v->ptr), v->len) : std::string();
}

// The four files of a snapshot, in the order they are written.
const char *const snapshot_files[] = {"connectors.cfg", "general.cfg", "plugins.cfg",
                                      "satpools.cfg"};

// The rendered configuration is held in memory before any directory is touched, so it can be
// compared with existing snapshots or dropped whole. The render functions use fixed indexes into
// text, which must stay in step with snapshot_files: 0 connectors, 1 general, 2 plugins, 3
// satpools.
struct snapshot_t {
    std::string text[4];  // by snapshot_files; empty: no file
    bool refused = false; // a row could not be written safely
};

// A value may hold any text of one line.
bool value_safe(const std::string &s)
{
    // An empty value passes, and so do '=', '#' and '<': only a line break or a zero byte is
    // rejected here.
    for (unsigned char c : s)
        if (c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

// A key or a section name: one word that can neither open nor close a section, nor start
// a comment or a value.
bool word_safe(const std::string &s)
{
    if (s.empty())
        return false;
    // The bytes are read as unsigned, so those from 0x80 up pass; as signed chars they could be
    // negative and fail the test against ' '. That test also covers tabs, line breaks and zero
    // bytes. "my conn" and "a=b" are rejected, "my_conn" is accepted.
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '#' || c == '=')
            return false;
    return true;
}

// Logs the whole row so that it can be found in the table, and sets a flag that is not reset: one
// refused row is enough for dynconf_load_from_db to write no snapshot. The callers go on with the
// next row, so one load reports the other bad rows too.
void refuse(snapshot_t *snap, const char *table, dbrow_t *row, const char *what)
{
    std::string text;
    // Fields are joined with "|": "7", "a b" and an empty third field give "7|a b|". A null row
    // gives an empty text.
    for (int i = 0; row != nullptr && i < row->nfields; i++) {
        if (i > 0)
            text += "|";
        text += field(row, i);
    }
    xlog(XLOG_ERROR, "%s: refusing row of `%s', its %s would break the file: %s\n",
         "dynconf_load_from_db", table, what, text.c_str());
    snap->refused = true;
}

// A note as comment lines: "# " at the start and after every line break.
void append_note(std::string &out, const std::string &note)
{
    if (note.empty())
        return;
    out += "# ";
    // The note "a\r\nb" becomes "# a\n# b\n": the carriage return before the line feed is dropped,
    // and the line feed is followed by a new "# ". Without that prefix the second line of a note
    // would be read as configuration.
    for (size_t i = 0; i < note.size(); i++) {
        char c = note[i];
        if (c == '\r') {
            // A lone carriage return could end the line for another reader.
            if (i + 1 < note.size() && note[i + 1] == '\n')
                continue;
            c = '\n';
        }
        out += c;
        // No prefix follows a line break that ends the note, so "a\n" gives "# a\n" without an
        // empty comment line after it.
        if (c == '\n' && i + 1 < note.size())
            out += "# ";
    }
    // Ends the comment line, as the section header or key written next would otherwise become part
    // of the comment.
    if (out.back() != '\n')
        out += '\n';
}

// Passes the plain name through db_appendtablename, so SQL and log lines use the name which that
// function builds. The result is copied before the buffer is freed.
std::string table_name(const char *table)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    db_appendtablename(&buf, table);
    std::string name = vbuf_notnull(&buf);
    vbuf_freeptr(&buf);
    return name;
}

// Runs one query and releases the buffer of its text. The result may be null, which callers test,
// and the caller frees it with dbresult_free.
dbresult_t *fetch(DBH *dbh, const std::string &sql)
{
    vbuf_t *buf = vbuf_createbuf(sql.c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, buf, CHARCODE_LATIN1);
    vbuf_destroy(buf);
    return res;
}

// The newest `updated` of the five tables as seconds; 0 when none is set, negative with
// *failed naming the table when one cannot be read.
long newest_update(DBH *dbh, std::string *failed)
{
    static const char *const tables[] = {"cfg_connectors", "cfg_connectoroptions",
                                         "cfg_plugins", "cfg_satpools", "cfg_general"};
    // The maximum over the tables dates the whole configuration: 100, 250, 0, 90 and 0 give 250. A
    // change in one table is therefore enough to move the snapshot name on.
    long newest = 0;
    for (const char *t : tables) {
        std::string name = table_name(t);
        dbresult_t *res =
            fetch(dbh, "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM " + name);
        // The first unreadable table ends the search, since a maximum over the remaining ones
        // could name too old a state.
        if (res == nullptr || res->err != 0) {
            dbresult_free(res);
            *failed = name;
            return -1;
        }
        long value = (long)dbrow_int64(dbresult_get_row(res, 0), 0, 0);
        dbresult_free(res);
        xlog(XLOG_DEBUG2, "%s: table `%s' last updated at %ld\n", "dynconf_load_from_db",
             name.c_str(), value);
        if (value > newest)
            newest = value;
    }
    return newest;
}

// Writes one line per row, outside any section. A key "A" with the value "1" gives "A=1", and with
// an empty or NULL value just "A". The fixed row order keeps the text equal for equal rows, which
// same_content depends on.
int render_general(DBH *dbh, snapshot_t *snap)
{
    std::string t = table_name("cfg_general");
    dbresult_t *res = fetch(dbh, "SELECT keyname, value FROM " + t +
                                     " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname");
    if (res == nullptr)
        return -1;
    std::string &out = snap->text[1];
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        std::string key = field(row, 0), value = field(row, 1);
        if (!word_safe(key) || !value_safe(value)) {
            refuse(snap, t.c_str(), row, !word_safe(key) ? "key" : "value");
            continue;
        }
        out += key;
        if (!value.empty())
            out += "=" + value;
        out += '\n';
    }
    dbresult_free(res);
    return 0;
}

// The inner join yields one row per enabled option and repeats the connector's columns in each. A
// connector without an enabled option yields no row and so does not appear in the snapshot.
int render_connectors(DBH *dbh, snapshot_t *snap)
{
    std::string t1 = table_name("cfg_connectors"), t2 = table_name("cfg_connectoroptions");
    dbresult_t *res = fetch(
        dbh, "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note FROM " + t1 +
                 " AS c CROSS JOIN " + t2 +
                 " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT "
                 "NULL AND c.disabled=0 AND co.keyname IS NOT NULL AND co.disabled=0 ORDER BY "
                 "c.connector_order, c.name, co.keyorder, co.keyname");
    if (res == nullptr)
        return -1;
    std::string &out = snap->text[0];
    std::string current_id;
    bool first = true;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        std::string id = field(row, 0), name = field(row, 1);
        if (!word_safe(name)) {
            refuse(snap, t1.c_str(), row, "connector name");
            continue;
        }
        // A new id closes the open section and starts the next. Rows (1, a, K, V), (1, a, L,
        // empty), (2, b, K, V) give "CONNECTOR a <" with K=V and L, then ">", then "CONNECTOR b <"
        // with K=V. The first row has no section to close.
        if (id != current_id) {
            if (!first)
                out += ">\n\n";
            first = false;
            current_id = id;
            xlog(XLOG_DEBUG, "%s: load data for connector `%s'\n", "dynconf_load_from_db",
                 name.c_str());
            append_note(out, field(row, 2));
            out += "CONNECTOR " + name + " <\n";
        }
        std::string key = field(row, 3), value = field(row, 4);
        if (!word_safe(key) || !value_safe(value)) {
            refuse(snap, t2.c_str(), row, !word_safe(key) ? "key" : "value");
            continue;
        }
        // The option's note goes directly above its key, after the checks, so that a refused row
        // leaves no stray comment.
        append_note(out, field(row, 5));
        out += key;
        if (!value.empty())
            out += "=" + value;
        out += '\n';
    }
    // The loop closes a section only when another one begins, so the last one is closed here. With
    // no section opened the text stays empty and no connectors.cfg is written.
    if (!first)
        out += ">\n\n";
    dbresult_free(res);
    return 0;
}

// Each row is a complete section, opened and closed within one pass of the loop. The column
// numbers used below follow the order of the SELECT list and must change together with it.
int render_plugins(DBH *dbh, snapshot_t *snap)
{
    std::string t = table_name("cfg_plugins");
    dbresult_t *res = fetch(dbh, "SELECT e.name, e.instances, e.offset, e.library, e.config, "
                                 "e.note, e.dbprofile FROM " + t +
                                     " AS e WHERE e.name IS NOT NULL AND e.disabled=0");
    if (res == nullptr)
        return -1;
    std::string &out = snap->text[2];
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        std::string name = field(row, 0);
        if (!word_safe(name)) {
            refuse(snap, t.c_str(), row, "name");
            continue;
        }
        // These are the columns that the texts table below writes out. A text column added there
        // needs its check here as well, before anything of the section has been appended.
        if (!value_safe(field(row, 3)) || !value_safe(field(row, 4)) ||
            !value_safe(field(row, 6))) {
            refuse(snap, t.c_str(), row, "value");
            continue;
        }
        append_note(out, field(row, 5));
        out += "PLUGIN " + name + " <\n";
        static const struct {
            const char *key;
            int col;
        } numbers[] = {{"INSTANCES", 1}, {"OFFSET", 2}}, texts[] = {{"LIBRARY", 3},
                                                                   {"CONFIG", 4},
                                                                   {"DBPROFILE", 6}};
        // Numbers are converted to int and printed anew, so they need no text check. Zero, which
        // also stands for an unset column, writes no line, and the default at the reading side
        // applies.
        for (const auto &n : numbers) {
            int v = dbrow_int(row, n.col, 0);
            if (v != 0)
                out += std::string(n.key) + "=" + std::to_string(v) + "\n";
        }
        for (const auto &s : texts) {
            std::string v = field(row, s.col);
            if (!v.empty())
                out += std::string(s.key) + "=" + v + "\n";
        }
        out += ">\n\n";
    }
    dbresult_free(res);
    return 0;
}

int render_satpools(DBH *dbh, snapshot_t *snap)
{
    std::string t = table_name("cfg_satpools");
    // The softfail column is requested only when the schema number is above 43. It is appended
    // last in the SELECT list, so columns 0 to 7 keep their numbers in both cases.
    bool softfail = globalprofile_schema > 43;
    dbresult_t *res = fetch(dbh, std::string("SELECT e.name, e.threaded, e.quoted_reply, "
                                             "e.ignore_destaddr, e.random, e.expire, "
                                             "e.addressrange, e.note") +
                                     (softfail ? ", e.softfail " : "") + " FROM " + t +
                                     " AS e WHERE name IS NOT NULL AND e.disabled=0");
    if (res == nullptr)
        return -1;
    std::string &out = snap->text[3];
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        std::string name = field(row, 0), range = field(row, 6);
        if (!word_safe(name) || !value_safe(range)) {
            refuse(snap, t.c_str(), row, !word_safe(name) ? "name" : "value");
            continue;
        }
        append_note(out, field(row, 7));
        out += "SATPOOL " + name + " <\n";
        static const struct {
            const char *key;
            int col;
        } flags[] = {{"THREADED", 1}, {"QUOTEDREPLY", 2}, {"IGNORE_DESTADDR", 3}, {"RANDOM", 4}};
        // Flags are written as a bare key without a value, and only when the column is above 0;
        // NULL, 0 and negative numbers leave the key out.
        for (const auto &f : flags)
            if (dbrow_int(row, f.col, 0) > 0)
                out += std::string(f.key) + "\n";
        int expire = dbrow_int(row, 5, 0);
        if (expire != 0)
            out += "EXPIRE=" + std::to_string(expire) + "\n";
        if (!range.empty())
            out += "ADDRESSRANGE=" + range + "\n";
        // Column 8 is part of the result only when softfail is set, so that test has to come
        // first.
        if (softfail && dbrow_int(row, 8, 0) > 0)
            out += "SOFTFAIL\n";
        out += ">\n\n";
    }
    dbresult_free(res);
    return 0;
}

// "2026-12-10_16:30:05": the local time of a change.
std::string snapshot_name(time_t t)
{
    // The name depends on the time zone of the process as well as on the time. It has one-second
    // resolution, so several states can share a base name, which dynconf_load_from_db resolves
    // with suffixes.
    struct tm tm = {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
    return buf;
}

bool read_text(const std::string &path, std::string *text)
{
    // Binary mode keeps the bytes as they are on disk for the exact comparison in same_content.
    // False means that the file could not be opened, while an empty file gives true and an empty
    // text.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// True when the directory holds exactly what the snapshot would write.
bool same_content(const std::string &dir, const snapshot_t &snap)
{
    // A file must exist exactly when its text is non-empty, because write_snapshot skips empty
    // texts. Other files are not looked at, so a snapshot carrying the failed marker still
    // matches; dynconf_load_from_db relies on this to recognise a state that was already tried.
    for (int i = 0; i < 4; i++) {
        std::string text;
        bool exists = read_text(dir + "/" + snapshot_files[i], &text);
        if (exists != !snap.text[i].empty() || text != snap.text[i])
            return false;
    }
    return true;
}

// Returns the text of the link and not a resolved path. dynconf_update_lastok stores the bare
// snapshot name there, so the result can be compared directly with a name. Without a link it is
// empty and equals no snapshot name.
std::string lastok_target(const std::string &dbdir)
{
    char buf[512];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink((dbdir + "/lastok").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Only the existence of the marker counts, so the file is left empty. If it cannot be created,
// nothing is reported and the snapshot counts as not failed.
void mark_failed(const std::string &dir)
{
    FILE *f = fopen((dir + "/" + failed_marker).c_str(), "w");
    if (f != nullptr)
        fclose(f);
}

// Writes the non-empty texts and stops at the first error with -1, leaving the files written so
// far; the caller then marks the directory as failed.
int write_snapshot(const std::string &dbdir, const std::string &dir, const snapshot_t &snap)
{
    static const char fn[] = "dynconf_load_from_db";
    for (int i = 0; i < 4; i++) {
        if (snap.text[i].empty())
            continue;
        for (const std::string &d : {dbdir, dir}) {
            // The caller has normally created both directories already, so EEXIST is the usual
            // outcome and not an error.
            if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) {
                xlog(XLOG_ERROR, "%s: could not create directory `%s', errno %d\n", fn,
                     d.c_str(), errno);
                return -1;
            }
        }
        std::string path = dir + "/" + snapshot_files[i];
        xlog(XLOG_DEBUG, "%s: create config file from DB in `%s'\n", fn, path.c_str());
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr) {
            xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", fn, path.c_str(),
                 errno);
            return -1;
        }
        bool ok = fwrite(snap.text[i].data(), 1, snap.text[i].size(), f) == snap.text[i].size();
        // fclose is called first so that the file is closed even after a short write. Its result
        // matters too, since buffered data may reach the disk only then and a full disk can show
        // up here.
        if (fclose(f) != 0 || !ok) {
            xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", fn, path.c_str(),
                 errno);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// The steps are: find the newest change, render all tables in memory, then look for a directory of
// that time with the same content. A return of 0 with an empty tmbuf makes dynconf_read_dbconfig
// fall back to the "lastok" link.
int dynconf_load_from_db(vbuf_t *tmbuf)
{
    static const char fn[] = "dynconf_load_from_db";
    vbuf_init(tmbuf);
    if (globalprofile == nullptr) {
        xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", fn);
        return 14;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    std::string failed;
    long newest = newest_update(dbh, &failed);
    if (newest < 0) {
        xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", fn, failed.c_str());
        dbh_release_ptr(&dbh);
        return 14;
    }
    if (newest == 0) {
        xlog(XLOG_INFO, "%s: Found no entries with column 'updated' set\n", fn);
        dbh_release_ptr(&dbh);
        return 0;
    }

    snapshot_t snap;
    // The chain stops at the first table that cannot be read, and the partly filled snapshot is
    // dropped without touching the disk.
    int rendered = render_connectors(dbh, &snap) == 0 && render_general(dbh, &snap) == 0 &&
                   render_plugins(dbh, &snap) == 0 && render_satpools(dbh, &snap) == 0;
    // The database handle is given back before the file work, and before the result is tested, so
    // that the failure path returns it too.
    dbh_release_ptr(&dbh);
    if (!rendered) {
        xlog(XLOG_ERROR, "%s: Can't read the configuration tables\n", fn);
        return -1;
    }
    if (snap.refused) {
        xlog(XLOG_ERROR, "%s: no snapshot made, the last good configuration stays\n", fn);
        return 0;
    }

    std::string dbdir = dbconfig_dir();
    if (mkdir(dbdir.c_str(), 0777) != 0 && errno != EEXIST) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, dbdir.c_str());
        return -1;
    }
    std::string lastok = lastok_target(dbdir);
    // Directories of one name: the base and its ".N" siblings, made when the rows changed
    // within the same second, after a deletion, or when a local time repeats at the end of
    // daylight saving time.
    std::string base = snapshot_name((time_t)newest);
    // Tries the base name, then ".1" up to ".1000". If the base exists with other content and ".1"
    // does not exist, ".1" is created; if ".1" exists with equal content, the search ends there.
    for (int k = 0; k <= max_suffix; k++) {
        std::string name = k == 0 ? base : base + "." + std::to_string(k);
        std::string dir = dbdir + "/" + name;
        // mkdir both tests for the name and claims it: success means that the directory is new and
        // has to be filled, EEXIST that its content must be compared.
        if (mkdir(dir.c_str(), 0777) == 0) {
            if (write_snapshot(dbdir, dir, snap) != 0) {
                // The partly written directory never matches: the next load tries anew.
                mark_failed(dir);
                return -1;
            }
            vbuf_append(tmbuf, name.c_str());
            return 0;
        }
        // Any other error, such as a full disk or denied permission, would most likely hit the
        // next suffix as well, so the search ends.
        if (errno != EEXIST) {
            xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, dir.c_str());
            return -1;
        }
        if (!same_content(dir, snap))
            continue;
        struct stat st;
        // The same state is already the last good one or has failed before. In both cases tmbuf
        // stays empty, so a failed snapshot is not tried again on every refresh while the rows
        // stay unchanged.
        if (name == lastok || stat((dir + "/" + failed_marker).c_str(), &st) == 0) {
            xlog(XLOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n",
                 fn, dbdir.c_str());
            return 0;
        }
        // An earlier good state is back (rows were deleted): it is used again.
        vbuf_append(tmbuf, name.c_str());
        return 0;
    }
    xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, (dbdir + "/" + base).c_str());
    return -1;
}

// Tries the named snapshot first and "lastok" second. On a failure dc3 may already hold values
// from files parsed earlier, so a caller that wants to try another snapshot first needs a clean
// base from dynconf3_renew.
int dynconf_read_dbconfig(dynconf3_t *dc3, const char *tmbuf)
{
    static const char fn[] = "dynconf_read_dbconfig";
    std::string dbdir = dbconfig_dir();
    std::string lastok = dbdir + "/lastok";
    bool named = tmbuf != nullptr && *tmbuf != '\0';
    std::string path;
    DIR *d = nullptr;
    // Cleared first so that a failure of this load cannot mark the snapshot of an earlier one. It
    // is set again only when the named directory opens, so a load that went through "lastok" marks
    // nothing.
    last_read.clear();
    if (named) {
        path = dbdir + "/" + tmbuf;
        d = opendir(path.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", fn, path.c_str(), (void *)d);
        if (d != nullptr)
            last_read = path;
    }
    if (d == nullptr) {
        path = lastok;
        d = opendir(path.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", fn, path.c_str(), (void *)d);
    }
    if (d == nullptr) {
        // Neither directory opened. With a name given this is an error, as a snapshot was
        // expected; without one it is the normal state before any snapshot was applied, and dc3 is
        // left as it is.
        if (named) {
            xlog(XLOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", fn,
                 lastok.c_str(), tmbuf);
            return -1;
        }
        xlog(XLOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", fn,
             lastok.c_str());
        return 0;
    }
    xlog(XLOG_INFO, "%s: Reading configuration files from `%s'\n", fn, path.c_str());
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        size_t len = strlen(e->d_name);
        // The minimum of 5 requires at least one character before ".cfg". The test also skips ".",
        // ".." and the failed marker.
        if (len < 5 || strcmp(e->d_name + len - 4, ".cfg") != 0)
            continue;
        std::string file = path + "/" + e->d_name;
        result = dynconf3_parsefile(dc3, file.c_str(), 1);
        if (result != 0) {
            xlog(XLOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", fn, result,
                 file.c_str());
            break;
        }
    }
    closedir(d);
    return result;
}

// The link target is the bare name, resolved relative to the dbconfig directory in which the link
// lies. A null name leaves the existing link alone.
void dynconf_update_lastok(const char *tmbuf)
{
    static const char fn[] = "dynconf_update_lastok";
    if (tmbuf == nullptr)
        return;
    std::string link = dbconfig_dir() + "/lastok";
    // symlink does not replace an existing name, so the old link has to go first.
    unlink(link.c_str());
    if (symlink(tmbuf, link.c_str()) == 0)
        xlog(XLOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", fn, link.c_str(), tmbuf);
    else
        xlog(XLOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", fn, link.c_str(),
             tmbuf);
}

void dynconf_remove_current(void)
{
    std::string link = dbconfig_dir() + "/current";
    xlog(XLOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n",
         "dynconf_remove_current", link.c_str());
    unlink(link.c_str());
    // The marker makes the next dynconf_load_from_db pass over this directory while the rows still
    // render to the same text. Changed rows no longer match it and get a directory of their own.
    if (!last_read.empty())
        mark_failed(last_read);
    // Forgetting the path keeps a second call from marking the same snapshot again.
    last_read.clear();
}
