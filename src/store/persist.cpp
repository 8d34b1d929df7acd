// Record files in the spool directory: the walk over the tree, loading at start, the daily
// clean-up, and the line and element writers and readers of the record modules.
#include "store/persist.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connector/connectorqueue.h"
#include "daemon/zovd.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "store/dirinfo.h"
#include "store/kwsession.h"
#include "store/sat.h"

// Shortest time in seconds between two runs of the clean-up, measured from start to start, because
// persist_cleanup stores the time it took before its walks.
#define PERSIST_DAY 86400
// Age limits of the clean-up.
#define PERSIST_STALE_AGE 864000     // 10 days
#define PERSIST_STALE_DLR_IN 2678400 // 31 days
// Three days (3 * 86400) on top of satpool_maxexpire, so a file of a sat pool outlasts the longest
// expiry before its age counts against it.
#define PERSIST_STALE_SAT_EXTRA 259200
// An empty directory this old goes; a younger one may be about to receive a file.
#define PERSIST_EMPTY_DIR_AGE 3600

// Start time of the last completed clean-up; 0 makes the next persist_cleanup call walk at once.
static time_t persist_lastcleanup = 0;

// ---- The walk --------------------------------------------------------------------------

static bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Calls pre, then file for the regular files met while reading, then walks the subdirectories,
// then calls post. A directory that can't be opened gets neither pre nor post, so the level they
// keep stays balanced. The path's subdirectories are collected first and walked after closedir, so
// a deep tree doesn't hold one open directory per level.
void persist_recurse(persistinfo_t *pi, const char *path)
{
    static const char fn[] = "persist_recurse";
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        if (errno != ENOENT)
            xlog(XLOG_DEBUG2, "%s: could not open directory %s, errno %d\n", fn, path, errno);
        return;
    }
    pi->pre(pi, path);
    // Compares the text of the two paths. It is true just for the spool directory itself, whose
    // loose files are passed over; a walk started at a subtree such as "qe" does hand over the
    // files lying directly in it.
    bool top = pi->name == path;
    std::vector<std::string> subdirs;
    int found = 0;
    while (struct dirent *de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        // Counted before any test, so links, a skipped "leveldb" and entries that can't be
        // examined also keep a directory from looking empty.
        found++;
        std::string full = std::string(path) + "/" + de->d_name;
        // lstat: a link to a directory could lead the walk in circles or out of the spool.
        if (lstat(full.c_str(), &pi->st) != 0) {
            xlog(XLOG_DEBUG2, "%s: could not stat %s, errno %d\n", fn, full.c_str(), errno);
            continue;
        }
        if (S_ISDIR(pi->st.st_mode)) {
            if (strcmp(de->d_name, "leveldb") == 0)
                continue;
            // Sessions before the messages that may be routed by them.
            if (strcmp(de->d_name, "kwsession") == 0)
                subdirs.insert(subdirs.begin(), full);
            else
                subdirs.push_back(full);
        } else if (S_ISREG(pi->st.st_mode) && !top) {
            // pi->st still describes this file during the callback; persist_cleanup_file takes the
            // modification time from there.
            pi->file(pi, full.c_str(), de->d_name);
        }
    }
    closedir(dir);
    for (const std::string &sub : subdirs)
        persist_recurse(pi, sub.c_str());
    // Set after the subdirectories are walked, since each nested call leaves its own count in the
    // shared pi. The number dates from the reading, so a directory whose last entry was removed
    // during this walk still counts as filled.
    pi->nfound = found;
    pi->post(pi, path);
}

// The path below the spool directory, starting with "/"; "" for the spool directory. The
// tree types are told by these names only, never by the directories above the spool.
static const char *relative_path(const persistinfo_t *pi, const char *path)
{
    size_t n = pi->name.size();
    // The character after the prefix must end a path component: with the spool at "/var/spool",
    // the path "/var/spool2/qe" is not taken as lying below it.
    if (strncmp(path, pi->name.c_str(), n) == 0 && (path[n] == '/' || path[n] == '\0'))
        return path + n;
    return path;
}

static bool ends_with(const char *text, const char *suffix)
{
    size_t t = strlen(text), s = strlen(suffix);
    // The length test comes first so that a text shorter than the suffix doesn't make the pointer
    // start before the text.
    return t >= s && strcmp(text + t - s, suffix) == 0;
}

// Enters a directory in the walk's state. Level 0 means outside any typed tree; the root of such a
// tree sets level 1 and the type, and directories below it add one level and inherit the type
// whatever their names. The post callback must undo exactly one step for each call here.
static void persist_load_pre(persistinfo_t *pi, const char *path)
{
    xlog(XLOG_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", "persist_load_pre", path,
         pi->filetype, pi->level);
    if (pi->filetype != PI_NONE) {
        pi->level++;
        const char *base = strrchr(path, '/');
        // The dirinfo node follows the walk down by the last path component, and persist_load_post
        // moves it back to the parent.
        pi->dirinfo = dirinfo_getchild(pi->dirinfo, base != nullptr ? base + 1 : path);
        return;
    }
    const char *rel = relative_path(pi, path);
    const char *sat = strstr(rel, "/sat/");
    // Matches one component after "/sat/": "/sat/abc" starts a tree for the pool "abc", while
    // "/sat" itself stays untyped. The 5 is the length of "/sat/".
    if (sat != nullptr && sat[5] != '\0' && strchr(sat + 5, '/') == nullptr) {
        pi->satpool = satpool_find(sat + 5);
        pi->filetype = PI_SAT;
        pi->dirinfo = nullptr;
        pi->level = 1;
        return;
    }
    static const struct {
        const char *suffix;
        persist_file_t type;
        int base;
    } trees[] = {
        {"/qe", PI_QE, DIRINFO_BASE_QE},
        {"/dlr", PI_DLR, DIRINFO_BASE_DLR},
        {"/kwsession", PI_KWSESSION, DIRINFO_BASE_KWSESSION},
        {"/leveldb", PI_LEVELDB, -1},
    };
    // The suffix includes its slash and must reach the end, so "/dlr_in" and "/trans" match no
    // entry and their files are typed by name in file_type.
    for (const auto &t : trees)
        if (ends_with(rel, t.suffix)) {
            pi->filetype = t.type;
            pi->dirinfo = t.base >= 0 ? dirinfo_find(t.base) : nullptr;
            pi->level = 1;
            return;
        }
}

// Takes back one step of persist_load_pre. For qe/a/b the levels go 1, 2, 3 on the way down and 2,
// 1, 0 on the way up; at 0 the type, pool and dirinfo are cleared so that the next sibling
// directory starts untyped.
static void persist_load_post(persistinfo_t *pi, const char *path)
{
    xlog(XLOG_DEBUG2, "%s: done with %s, type %d, level %d\n", "persist_load_post", path,
         pi->filetype, pi->level);
    if (pi->filetype == PI_NONE)
        return;
    if (--pi->level <= 0) {
        pi->level = 0;
        pi->filetype = PI_NONE;
        pi->satpool = nullptr;
        pi->dirinfo = nullptr;
        return;
    }
    pi->dirinfo = dirinfo_get_parent(pi->dirinfo);
}

// The type of a file: its tree's, or outside a typed tree, by its name.
static persist_file_t file_type(const persistinfo_t *pi, const char *name)
{
    // The tree wins over the name: a file called "dlr-1" inside a qe tree is handled as a queue
    // file.
    if (pi->filetype != PI_NONE)
        return pi->filetype;
    if (starts_with(name, "qe-"))
        return PI_QE;
    if (starts_with(name, "dlr-"))
        return PI_DLR;
    return PI_NONE;
}

static void persist_load_file(persistinfo_t *pi, const char *path, const char *name)
{
    xlog(XLOG_DEBUG2, "%s: checking %s (name part `%s'), filetype %d, level %d\n",
         "persist_load_file", path, name, pi->filetype, pi->level);
    switch (file_type(pi, name)) {
    case PI_QE: {
        // A body file is not passed to the queue reader as a message; it is just counted as a
        // child of its directory.
        if (starts_with(name, "body-")) {
            dirinfo_addchild(pi->dirinfo);
            break;
        }
        std::string dir(path, (size_t)(strrchr(path, '/') - path));
        // A zero or negative result adds nothing, so nentries is a count of messages from queue
        // files, not of files visited.
        int n = queues_loadfile(dir.c_str(), name);
        if (n > 0)
            pi->nentries += n;
        // The reader deletes what it read; a file it could not open still takes a place.
        if (access(path, F_OK) == 0)
            dirinfo_addchild(pi->dirinfo);
        break;
    }
    case PI_DLR:
        dirinfo_addchild(pi->dirinfo);
        dlr_load(path, pi->dirinfo);
        break;
    case PI_SAT:
        dirinfo_addchild(pi->dirinfo);
        satentry_load(pi->satpool, path, pi->now);
        break;
    case PI_KWSESSION:
        dirinfo_addchild(pi->dirinfo);
        kwsession_load(path, pi->dirinfo);
        break;
    default:
        dirinfo_addchild(pi->dirinfo);
        break;
    }
}

// Sets up a loading walk over the whole spool. The clean-up starts from the same values and
// replaces the time, age, facility, file and post callbacks, but keeps persist_load_pre, so both
// walks recognise the same trees.
static void persist_init(persistinfo_t *pi)
{
    pi->filetype = PI_NONE;
    pi->level = 0;
    pi->nentries = 0;
    pi->nfound = 0;
    pi->facility = XLOG_FAC_GENERAL;
    pi->now = time(nullptr);
    pi->stalefileage = 0;
    pi->satpool = nullptr;
    pi->dirinfo = nullptr;
    memset(&pi->st, 0, sizeof pi->st);
    pi->pre = persist_load_pre;
    pi->file = persist_load_file;
    pi->post = persist_load_post;
    // Without a configured spool directory the path is "spool" below zovdir, or "./spool" when
    // that is unset too.
    if (spooldir != nullptr)
        pi->name = spooldir;
    else
        pi->name = std::string(zovdir != nullptr ? zovdir : ".") + "/spool";
}

void persist_load(void)
{
    static const char fn[] = "persist_load";
    xlog(XLOG_DEBUG, "%s: start\n", fn);
    persistinfo_t pi;
    persist_init(&pi);
    persist_recurse(&pi, pi.name.c_str());
    // Report files are queued by the walk; the start-up import of the report store ran
    // before it, so they are read now.
    dlr_import_spoolfiles(1);
    xlog(XLOG_DEBUG, "%s: %d messages loaded\n", fn, pi.nentries);
    xlog(XLOG_INFO, "%s: done\n", fn);
}

// ---- The daily clean-up ----------------------------------------------------------------

// Whether the messages of a queue-format file (key and value per line, a blank line
// between messages) include one that is on hold (DELTIME ahead) or within its validity
// period (STARTSECS plus VP ahead). An unreadable file holds none.
static bool message_file_alive(const char *path, time_t now)
{
    // The reading stops at the first live message, since one is enough to keep the whole file.
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return false;
    bool alive = false;
    int64_t deltime = 0, startsecs = 0, vp = 0;
    // Judges the message collected so far and clears its values so they can't leak into the next
    // one. It can set alive but not reset it. With STARTSECS 1000 and VP 600 a message is alive at
    // 1599 and no longer at 1600.
    auto judge = [&] {
        if (deltime > now || (vp > 0 && startsecs > 0 && startsecs + vp > now))
            alive = true;
        deltime = startsecs = vp = 0;
    };
    char *line = nullptr;
    size_t cap = 0;
    while (!alive && getline(&line, &cap, fp) >= 0) {
        char *end = nullptr;
        errno = 0;
        long key = strtol(line, &end, 10);
        // No number at the start of the line ends the message; a blank line gets here because
        // strtol skips white space and finds no digits.
        if (end == line) {
            judge();
            continue;
        }
        // A line with an overflowing key or without a blank or tab after it is ignored, and the
        // message goes on with its next line.
        if (errno != 0 || (*end != ' ' && *end != '\t'))
            continue;
        char *value_end = nullptr;
        errno = 0;
        long long value = strtoll(end, &value_end, 10);
        if (value_end == end || errno != 0)
            continue;
        if (key == MGP_KEY_DELTIME)
            deltime = value;
        else if (key == MGP_KEY_STARTSECS)
            startsecs = value;
        else if (key == MGP_KEY_VP)
            vp = value;
    }
    // The last message need not be followed by a blank line, so it is judged here. After an early
    // stop the values are already zero and this changes nothing.
    judge();
    free(line);
    fclose(fp);
    return alive;
}

// A body file goes with its message file, body-X beside qe-X: it is kept while that
// message is alive, whichever of the two the walk meets first.
static bool body_of_kept_message(const char *path, const char *name, time_t now)
{
    // The caller has checked for the "body-" prefix, whose 5 characters are skipped below:
    // "3/body-12" leads to "3/qe-12". Without that message file the answer is false, and an old
    // body goes.
    std::string sibling(path, (size_t)(strrchr(path, '/') - path));
    sibling += "/qe-";
    sibling += name + 5;
    return message_file_alive(sibling.c_str(), now);
}

// Removes a file by its age, except for queue files with a live message; files of other types go
// by age alone.
static void persist_cleanup_file(persistinfo_t *pi, const char *path, const char *name)
{
    // The limit is strict: with an age of 864000, a file modified at 1000000 stays through 1864000
    // and becomes a candidate one second later.
    if (pi->st.st_mtime + pi->stalefileage >= pi->now)
        return;
    if (file_type(pi, name) == PI_QE) {
        // A message still to be delivered is never forgotten, however old its file.
        bool keep = starts_with(name, "body-") ? body_of_kept_message(path, name, pi->now)
                                               : message_file_alive(path, pi->now);
        if (keep) {
            xlog(pi->facility | XLOG_DEBUG, "%s: keeping old spool file %s, its message is alive\n",
                 "persist_cleanup", path);
            return;
        }
    }
    xlog(pi->facility | XLOG_DEBUG, "%s: removing forgotten spool file %s\n", "persist_cleanup",
         path);
    dirinfo_unlink(pi->dirinfo, path);
}

// Runs on the way up, after the files and subdirectories were handled, and can also remove the
// root of the walked subtree.
static void persist_cleanup_post(persistinfo_t *pi, const char *path)
{
    struct stat st;
    // nfound was counted before the file callbacks ran, so a directory emptied in this run waits
    // for a later one. The directory needs its own stat because pi->st holds the last entry
    // examined.
    if (pi->nfound == 0 && stat(path, &st) == 0 && st.st_mtime + PERSIST_EMPTY_DIR_AGE < pi->now) {
        xlog(pi->facility | XLOG_DEBUG, "%s: removing empty spool dir %s\n", "persist_cleanup",
             path);
        // rmdir refuses a directory that is not empty, so a file that arrived since the count is
        // not lost.
        rmdir(path);
    }
    // Needed whether or not the directory was removed, or the level and dirinfo would no longer
    // match the walk.
    persist_load_post(pi, path);
}

// Lets the next persist_cleanup run without waiting for the day to pass; persistfiles must still
// be set.
void persist_cleanup_reset(void)
{
    persist_lastcleanup = 0;
}

// Walks five subtrees, each with its own age limit, at most once in PERSIST_DAY seconds.
void persist_cleanup(void)
{
    static const char fn[] = "persist_cleanup";
    if (!persistfiles)
        return;
    time_t now = time(nullptr);
    if (persist_lastcleanup != 0 && now - persist_lastcleanup < PERSIST_DAY)
        return;
    const struct {
        const char *subtree;
        time_t age;
        int facility;
    } walks[] = {
        {"qe", PERSIST_STALE_AGE, XLOG_FAC_GENERAL},
        {"dlr", PERSIST_STALE_AGE, XLOG_FAC_DLR},
        {"dlr_in", PERSIST_STALE_DLR_IN, XLOG_FAC_DLR},
        {"trans", PERSIST_STALE_AGE, XLOG_FAC_GENERAL},
        {"sat", (time_t)satpool_maxexpire + PERSIST_STALE_SAT_EXTRA, XLOG_FAC_GENERAL},
    };
    for (const auto &w : walks) {
        // A new state for each walk, so no level, type or pool carries over from the previous
        // subtree.
        persistinfo_t pi;
        persist_init(&pi);
        pi.now = now;
        pi.stalefileage = w.age;
        pi.facility = w.facility;
        pi.file = persist_cleanup_file;
        pi.post = persist_cleanup_post;
        // pi.name stays the spool directory while the walk starts below it; relative_path
        // therefore still yields "/qe" or "/dlr" and the tree types are recognised. A missing
        // subtree is passed over quietly.
        std::string path = pi.name + "/" + w.subtree;
        xlog(w.facility | XLOG_DEBUG2, "%s: checking %s\n", fn, path.c_str());
        persist_recurse(&pi, path.c_str());
    }
    persist_lastcleanup = now;
}

// ---- Lines of spool record files -------------------------------------------------------

void persist_appendstring(vbuf_t *out, const char *key, const char *text, int len)
{
    if (text == nullptr || len == 0)
        return;
    if (len < 0)
        len = (int)strlen(text);
    vbuf_append(out, key);
    vbuf_append(out, ": ");
    vbuf_append2(out, text, len);
    vbuf_append(out, "\n");
}

void persist_appendvbuf(vbuf_t *out, const char *key, const vbuf_t *value)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return;
    persist_appendstring(out, key, vbuf_notnull(value), vbuf_length(value));
}

// Unlike the string writers and the XML number writers, this one also writes a zero.
void persist_appendint(vbuf_t *out, const char *key, int value)
{
    vbuf_append(out, key);
    vbuf_append(out, ": ");
    vbuf_appendint(out, value);
    vbuf_append(out, "\n");
}

void persist_appendtime(vbuf_t *out, const char *key, time_t value)
{
    vbuf_append(out, key);
    vbuf_append(out, ": ");
    vbuf_appendint(out, (int64_t)value);
    vbuf_append(out, "\n");
}

// Takes the value of a "key: value" line. On false, out is left untouched; an empty value after
// the blank is a match and gives an empty buffer.
bool persist_parsestring(const char *line, const char *key, vbuf_t *out)
{
    size_t n = strlen(key);
    // The tests run left to right and stop at the first mismatch, so a line that ends early is not
    // read past its NUL. The colon test keeps the key "id" from matching "idx: 1".
    if (line == nullptr || strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] != ' ')
        return false;
    const char *value = line + n + 2;
    size_t len = strlen(value);
    // Strips line ends only; trailing blanks belong to the value.
    while (len > 0 && (value[len - 1] == '\n' || value[len - 1] == '\r'))
        len--;
    vbuf_init(out);
    vbuf_append2(out, value, (int)len);
    return true;
}

// The number after key, ":" and one more character, within [min, max].
static bool parse_number(const char *line, const char *key, long long min, long long max,
                         long long *value)
{
    size_t n = strlen(key);
    // Requiring a character after the colon keeps n + 2 at most on the closing NUL, where strtoll
    // finds no digits and the line is refused.
    if (line == nullptr || strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] == '\0')
        return false;
    const char *digits = line + n + 2;
    char *end = nullptr;
    errno = 0;
    // Base 0 also accepts hex after "0x" and reads a leading zero as octal, so "010" gives 8.
    // Whatever follows the number, such as the line end, is ignored.
    long long v = strtoll(digits, &end, 0);
    // errno catches values too large for long long, the bounds those too large for the caller's
    // type. On failure the caller's variable keeps its value.
    if (end == digits || errno != 0 || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// The int bounds make the cast lossless: 2147483648 is refused rather than wrapped.
bool persist_parseint(const char *line, const char *key, int *value)
{
    long long v = 0;
    if (!parse_number(line, key, INT_MIN, INT_MAX, &v))
        return false;
    *value = (int)v;
    return true;
}

bool persist_parseint64(const char *line, const char *key, int64_t *value)
{
    long long v = 0;
    if (!parse_number(line, key, INT64_MIN, INT64_MAX, &v))
        return false;
    *value = (int64_t)v;
    return true;
}

bool persist_parsetime(const char *line, const char *key, time_t *value)
{
    long long v = 0;
    if (!parse_number(line, key, INT64_MIN, INT64_MAX, &v))
        return false;
    *value = (time_t)v;
    return true;
}

// ---- Element lines of the XML export ---------------------------------------------------

static void open_tag(vbuf_t *out, const char *name, const char *attributes)
{
    // The attributes are written as given, right after the name, so a non-empty text must bring
    // its own leading blank.
    vbuf_append(out, " <");
    vbuf_append(out, name);
    vbuf_append(out, attributes);
    vbuf_append(out, ">");
}

static void close_tag(vbuf_t *out, const char *name)
{
    vbuf_append(out, "</");
    vbuf_append(out, name);
    vbuf_append(out, ">\n");
}

// A zero writes no element, so in the export a missing number stands for 0; negative values are
// written.
static void appendxml_number(vbuf_t *out, const char *name, int64_t value)
{
    if (value == 0)
        return;
    open_tag(out, name, "");
    vbuf_appendint(out, value);
    close_tag(out, name);
}

void persist_appendxml_int(vbuf_t *out, const char *name, int value)
{
    appendxml_number(out, name, value);
}

void persist_appendxml_time(vbuf_t *out, const char *name, time_t value)
{
    appendxml_number(out, name, (int64_t)value);
}

// NULL and the empty string write no element. The value goes through the CDATA writer, while the
// name is written as it is.
void persist_appendxml_string(vbuf_t *out, const char *name, const char *value)
{
    if (value == nullptr || *value == '\0')
        return;
    open_tag(out, name, "");
    vbuf_appendcdata(out, value);
    close_tag(out, name);
}

void persist_appendxml_vbuf(vbuf_t *out, const char *name, const vbuf_t *value)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return;
    open_tag(out, name, "");
    vbuf_appendcdatabuf(out, value);
    close_tag(out, name);
}

// For values exported as hex digits instead of text; the encoding attribute tells a reader to turn
// them back, so the two bytes 0x41 0x30 appear as 4130.
void persist_appendxml_vbuf_hex(vbuf_t *out, const char *name, const vbuf_t *value)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return;
    open_tag(out, name, " encoding='hex'");
    vbuf_append_vbuf_hex(out, value);
    close_tag(out, name);
}

// Writes the line and frees its buffer in every case, also without a file. A value the element
// writers left out arrives as an empty line and writes nothing.
static void export_line(FILE *fp, vbuf_t *line)
{
    if (fp != nullptr && vbuf_length(line) > 0)
        fwrite(vbuf_notnull(line), 1, (size_t)vbuf_length(line), fp);
    vbuf_freeptr(line);
}

void persist_export_int(FILE *fp, const char *tag, int value)
{
    persist_export_int64(fp, tag, value);
}

// Builds the element in a local buffer and hands it to export_line, which releases it; the int and
// time exports end here too.
void persist_export_int64(FILE *fp, const char *tag, int64_t value)
{
    vbuf_t line;
    vbuf_init0(&line);
    appendxml_number(&line, tag, value);
    export_line(fp, &line);
}

void persist_export_time(FILE *fp, const char *tag, time_t value)
{
    persist_export_int64(fp, tag, (int64_t)value);
}

void persist_export_string(FILE *fp, const char *tag, const char *value)
{
    vbuf_t line;
    vbuf_init0(&line);
    persist_appendxml_string(&line, tag, value);
    export_line(fp, &line);
}
