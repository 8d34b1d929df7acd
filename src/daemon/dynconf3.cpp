// The configuration object: parsing of environment and files, sections, inheritance and
// the getters.
#include "daemon/dynconf3.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/lineconf.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/regexp.h"
#include "runtime/seqcount.h"
#include "runtime/seqno.h"
#include "runtime/url.h"
#include "store/dbsql.h"

// Builds configuration objects from the process environment and from server.cfg with an optional
// per-host file, keeps one of them active, and answers lookups by name, with connector sections
// falling back to the parents they inherit from. Lines and environment entries move a cursor in
// the object (the open section and its key table), and each value is appended to the list of its
// name in the section under that cursor. dynconf3_init comes first; dynconf3_new then builds an
// object without activating it, and dynconf3_use installs it and frees the one before unless a
// reader holds it. One lock guards the active pointer, the holds and the file parser, while whole
// numbers are also published in slots that are read without it.
char **zov_envp = nullptr;

// Owned here once dynconf3_use has installed it. It may be replaced and freed whenever the lock is
// not held, so code that keeps the pointer across calls needs dynconf3_hold.
static dynconf3_t *current = nullptr;
// activated_at of the current configuration, readable without the lock: callbacks of
// dynconf3_foreach_section run under the (non-recursive) lock and may ask for it.
static std::atomic<time_t> current_activated_at{0};
// Readers' holds on configurations, under lock: a configuration replaced while held is
// freed by its last release, so a refresh never frees one under a running thread.
static std::unordered_map<const dynconf3_t *, int> holds;
// Also serialises the shared line matcher, reading_file, opened_at and the writers of long_slots.
// It is not recursive: a function that takes it must not be called from a dynconf3_foreach_section
// callback.
static mutex_t *lock = nullptr;
// The first whole-number value of each name in the active configuration, read on every
// message without the lock: dynconf3_use rewrites them with long_seq odd, and a reader
// that sees it odd or moved reads under the lock instead.
struct long_slot_t {
    std::atomic<int64_t> value{0};
    // Tells a stored 0 from a name without a value: with a default of 10, a stored 0 is returned
    // as 0 and an absent name as 10.
    std::atomic<bool> present{false};
};
static long_slot_t long_slots[CONF_NAME_COUNT];
static std::atomic<unsigned> long_seq{0};
// Guards env_lines and env_matcher. It is separate from lock because dynconf3_new reads the
// environment before it takes lock.
static mutex_t *env_lock = nullptr;
static pbuf_t *env_lines = nullptr;  // NULL until the environment was copied once
static regexp_matcher_t matcher;
static regexp_matcher_t env_matcher;
static config_reader_t reader;
static config_reader_t reader_optional;

// The match result is one more than the highest group that took part, and dc3_read_line branches
// on it: 2 is ">", 4 opens a section, 5 and 7 are a bare key, 6 and 8 a key with a value, the
// lower of each pair with a trailing comment. A "#" starts a comment only at the start of the line
// or after white space, so "K=a#b" keeps "a#b". The value group is greedy: "K=a # b # c" gives "a
// # b".
static const char line_pattern[] =
    "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)|"
    "(?:(?:([^=]+)(?:=(.*[^\\s]+))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";
// An entry's name ends at its first "=": section word, section name and key are read from
// the name only, so a value holding "__" and "=" (a URL query) is never split into a
// section name (deliberate: such a value would otherwise open a bogus section).
static const char env_pattern[] =
    "(ZOV_([^_=]+)_([^=]+)__([^=]+)=(.*))|(ZOV_([^=]+)=(.*))";

static int dc3_read_line(void *config, vbuf_t *line, int row);

// The file being read and the row at which each of its sections was opened, under lock: a
// section opened twice in one file is an operator's slip (a copied block whose name was
// not changed), and merging the two would let one silently decide the other's keys.
static std::string reading_file;
static std::map<const conf_section_t *, int> opened_at;

// ---- values and sections ----

static void value_list_free(void *list)
{
    pbuf_free(static_cast<pbuf_t *>(list));
}

static void value_list_conf_value_free(void *value)
{
    conf_value_free(static_cast<conf_value_t *>(value));
}

// Values are kept on two levels: the outer buffer is indexed by conf_name_t, and each used slot
// owns a list of that name's values in the order they were added. Freeing the outer buffer frees
// the lists, and each list frees its values.
static void values_init(pbuf_t *values)
{
    pbuf_init(values, 1, 64, value_list_free);
}

// The single-value getters see just this entry, so the first value set wins: a key given as 3 and
// later as 5 reads as 3. The later ones are reached through the append functions and
// dynconf3_section_foreach_value.
static conf_value_t *values_first(const pbuf_t *values, conf_name_t name)
{
    return static_cast<conf_value_t *>(
        pbuf_getat(static_cast<pbuf_t *>(pbuf_getat(values, name)), 0));
}

// REQUIRES: lock held.
static void long_slots_fill(dynconf3_t *conf)
{
    // A reader may catch the flag of one configuration with the number of the next; the sequence
    // count around the loop is what lets it notice and discard the pair. The lock keeps two
    // writers from overlapping.
    seqcount_write_begin(&long_seq);
    for (int name = 0; name < CONF_NAME_COUNT; name++) {
        conf_value_t *v =
            conf != nullptr ? values_first(&conf->values, static_cast<conf_name_t>(name)) : nullptr;
        long_slots[name].present.store(v != nullptr, std::memory_order_release);
        long_slots[name].value.store(v != nullptr ? v->long_value : 0, std::memory_order_release);
    }
    seqcount_write_end(&long_seq);
}

static conf_section_t *map_section(TCMAP *map, const char *name)
{
    if (map == nullptr || name == nullptr)
        return nullptr;
    // The map stores the section pointer itself as the value bytes, not the section. It is copied
    // out with memcpy because the map's storage is plain bytes, and a value of another size is
    // refused.
    int vsiz = 0;
    const void *v = tcmapget(map, name, (int)strlen(name), &vsiz);
    if (v == nullptr || vsiz != (int)sizeof(conf_section_t *))
        return nullptr;
    conf_section_t *section;
    memcpy(&section, v, sizeof section);
    return section;
}

// Calls func(name, section) for every section of a map, in the order first opened.
template <typename F>
static void map_foreach(TCMAP *map, F func)
{
    if (map == nullptr)
        return;
    // Tokyo Cabinet keeps the iterator inside the map, so func must not iterate the same map and
    // two threads must not walk it at once.
    tcmapiterinit(map);
    int ksiz = 0;
    const char *key;
    while ((key = static_cast<const char *>(tcmapiternext(map, &ksiz))) != nullptr) {
        int vsiz = 0;
        const void *v = tcmapget(map, key, ksiz, &vsiz);
        conf_section_t *section;
        if (v == nullptr || vsiz != (int)sizeof section)
            continue;
        memcpy(&section, v, sizeof section);
        func(key, section);
    }
}

static dynconf3_t *dc3_create(void)
{
    dynconf3_t *conf = static_cast<dynconf3_t *>(kax_calloc(1, sizeof(dynconf3_t)));
    values_init(&conf->values);
    for (auto &map : conf->sections)
        map = tcmapnew();
    // The cursor starts outside any section, where the general key table applies. The table is
    // borrowed from the shared tables, so dc3_free leaves it alone.
    conf->name_map = dc3_section_map(CONF_SECTION_GENERAL);
    return conf;
}

static void dc3_free(dynconf3_t *conf)
{
    if (conf == nullptr)
        return;
    // The maps own just the pointer bytes, so each section is freed before its map is deleted.
    // current_section points into these maps and needs no free of its own.
    for (TCMAP *map : conf->sections) {
        map_foreach(map, [](const char *, conf_section_t *section) {
            pbuf_destroy(&section->values);
            kax_free(section);
        });
        tcmapdel(map);
    }
    pbuf_destroy(&conf->values);
    kax_free(conf->current_section_name);
    kax_free(conf);
}

static void dc3_close_section(dynconf3_t *conf)
{
    // With no open section, conf_entry_set stores into conf->values. The key table has to change
    // together with the section, or keys would be looked up for one kind and stored in another.
    conf->current_section = nullptr;
    kax_free(conf->current_section_name);
    conf->current_section_name = nullptr;
    conf->name_map = dc3_section_map(CONF_SECTION_GENERAL);
}

// Reopening a known name continues that section instead of replacing it, which is how values from
// the environment and from a file meet in one section. The name must not be
// conf->current_section_name itself, since that string is freed before the new copy is made.
static void dc3_open_section(dynconf3_t *conf, conf_section_no_t section_no, const char *name)
{
    TCMAP *map = conf->sections[section_no];
    conf_section_t *section = map_section(map, name);
    if (section == nullptr) {
        section = static_cast<conf_section_t *>(kax_calloc(1, sizeof(conf_section_t)));
        section->conf = conf;
        section->section_no = section_no;
        values_init(&section->values);
        tcmapput(map, name, (int)strlen(name), &section, sizeof section);
    }
    kax_free(conf->current_section_name);
    conf->current_section = section;
    conf->current_section_name = xstrdup(name);
    conf->name_map = dc3_section_map(section_no);
}

// The kind opened by a section word; CONF_SECTION_GENERAL when the word is none of them.
static conf_section_no_t section_by_word(const char *word)
{
    // The loop starts after CONF_SECTION_GENERAL, which leaves that value free to mean that no
    // word matched. The comparison is case-sensitive.
    for (int i = CONF_SECTION_GENERAL + 1; i < CONF_SECTION_COUNT; i++) {
        const char *w = conf_section_word(static_cast<conf_section_no_t>(i));
        if (w != nullptr && strcmp(w, word) == 0)
            return static_cast<conf_section_no_t>(i);
    }
    return CONF_SECTION_GENERAL;
}

// Appends a value under the open section, or to the general values when none is open. A file value
// is dropped with result 0 when the name's first value came from the environment, so reading goes
// on. That test precedes parsing, so the text of an overridden file value is not examined.
int conf_entry_set(dynconf3_t *conf, conf_entry_t *entry, const char *keyname, conf_name_t name,
                   const char *valuestr, int from_env)
{
    if (conf == nullptr || entry == nullptr)
        return -1;
    pbuf_t *container = conf->current_section ? &conf->current_section->values : &conf->values;
    pbuf_t *list = static_cast<pbuf_t *>(pbuf_getat(container, name));
    conf_value_t *first = static_cast<conf_value_t *>(pbuf_getat(list, 0));
    if (!from_env && first != nullptr && (first->flags & CONF_VALUE_FROM_ENV)) {
        xlog(XLOG_DEBUG, "%s: Option `%s' already set from the environment\n", "conf_entry_set",
             keyname);
        return 0;
    }
    conf_value_t *value = nullptr;
    if (conf_value_create(entry, keyname, valuestr, from_env, nullptr, &value) != 0)
        return -1;
    // The list is made only after the value was created, so a refused value leaves no empty list
    // behind.
    if (list == nullptr) {
        list = pbuf_create(1, 4, value_list_conf_value_free);
        pbuf_putat(container, name, list);
    }
    pbuf_append(list, value);
    return 0;
}

// Looks the key up in the table of the open section, so a key is accepted according to where it
// stands. When the lookup yields no entry, the outcome is the result it left, which is -1 unless
// it was changed.
int dc3_add_value(dynconf3_t *conf, const char *keyname, const char *valuestr, int from_env)
{
    if (conf == nullptr || keyname == nullptr)
        return -1;
    conf_name_t name = CONF_NO_NAME;
    int result = -1;
    conf_entry_t *entry = dc3_add_value_key(conf->name_map, keyname, valuestr, &name, &result);
    if (entry == nullptr)
        return result;
    return conf_entry_set(conf, entry, keyname, name, valuestr, from_env);
}

// ---- environment ----

static void dc3_load_env_entry(dynconf3_t *conf, const char *line)
{
    // The greedy name group splits at the last "__" before the "=": "ZOV_W_a__b__KEY=v" has word
    // "W", section name "a__b" and key "KEY".
    int rc = matcher_match(&env_matcher, line);
    if (rc < 0)
        return;
    if (rc == 6) {
        conf_section_no_t section_no = section_by_word(matcher_result(&env_matcher, 2));
        // An entry shaped like a section entry but with an unknown word is dropped here; it is not
        // tried again as a general key.
        if (section_no == CONF_SECTION_GENERAL)
            return;
        // Shells do not accept "-" in a variable name, so a section name spells it "_DASH_":
        // "a_DASH_b" opens section "a-b".
        std::string name;
        for (const char *p = matcher_result(&env_matcher, 3); *p != '\0';) {
            if (strncmp(p, "_DASH_", 6) == 0) {
                name += '-';
                p += 6;
            } else {
                name += *p++;
            }
        }
        std::string key = matcher_result(&env_matcher, 4);
        std::string value = matcher_result(&env_matcher, 5);
        dc3_open_section(conf, section_no, name.c_str());
        dc3_add_value(conf, key.c_str(), value.c_str(), 1);
    } else if (rc == 9) {
        std::string key = matcher_result(&env_matcher, 7);
        std::string value = matcher_result(&env_matcher, 8);
        // An earlier entry may have left a section open, and this general key would otherwise be
        // looked up and stored there.
        dc3_close_section(conf);
        dc3_add_value(conf, key.c_str(), value.c_str(), 1);
    } else {
        // The name only: the value may be a password.
        xlog(XLOG_INFO, "%s: match returned unexpected value %d for env: `%.*s'\n",
             "dc3_load_env_entry", rc, (int)strcspn(line, "="), line);
    }
}

// The environment is copied once per process, so later changes to it are not seen.
static void dc3_load_environment(dynconf3_t *conf)
{
    // zov_envp has to be set before the first configuration is built for the environment to count.
    // While it is NULL nothing is copied, so a later load can still take the copy.
    if (zov_envp == nullptr)
        return;
    mutex_lock(env_lock);
    if (env_lines == nullptr) {
        env_lines = pbuf_create(16, 16, nullptr);
        for (char **e = zov_envp; *e != nullptr; e++)
            if (strncmp(*e, "ZOV", 3) == 0)
                pbuf_append(env_lines, xstrdup(*e));
    }
    // The replay stays under env_lock because the results of a match live in the shared
    // env_matcher until the next match.
    for (int i = 0; i < pbuf_size(env_lines); i++)
        dc3_load_env_entry(conf, static_cast<const char *>(pbuf_getat(env_lines, i)));
    mutex_unlock(env_lock);
}

// ---- files ----

// Reads one configuration file into conf. REQUIRES: lock.
static int dc3_read_file(const config_reader_t *with, const char *name, dynconf3_t *conf)
{
    // Section rows are forgotten between files, so a host file may reopen a section of server.cfg,
    // while a second opening within one file is refused. Clearing after the read also keeps no
    // pointers to sections that may be freed later.
    reading_file = name;
    opened_at.clear();
    int result = config_reader_read(with, name, conf);
    opened_at.clear();
    return result;
}

// Called by the reader for each line, with the lock held by whoever started the read. It moves the
// cursor or adds a value, and returns -1 for a line that does not match, an unknown section word,
// a section opened twice or a value that was refused.
static int dc3_read_line(void *config, vbuf_t *line, int row)
{
    dynconf3_t *conf = static_cast<dynconf3_t *>(config);
    int rc = matcher_match2(&matcher, vbuf_notnull(line), (int)line->len);
    if (rc < 0)
        return -1;
    if (rc <= 1)  // a comment, or a line without a key
        return 0;
    if (rc == 2) {
        xlog(XLOG_DEBUG2, "%s: end current section\n", "dc3_read_line");
        dc3_close_section(conf);
        return 0;
    }
    if (rc == 4) {
        std::string word = matcher_result(&matcher, 2);
        std::string name = matcher_result(&matcher, 3);
        conf_section_no_t section_no = section_by_word(word.c_str());
        if (section_no == CONF_SECTION_GENERAL)
            return -1;
        xlog(XLOG_DEBUG2, "%s: start section type `%s' named `%s'\n", "dc3_read_line",
             word.c_str(), name.c_str());
        dc3_open_section(conf, section_no, name.c_str());
        // The key is the section's address, so two kinds may use the same name without clashing. A
        // failed emplace leaves the first row in place, which is the one reported beside the new
        // row.
        auto [at, fresh] = opened_at.emplace(conf->current_section, row);
        if (!fresh) {
            xlog(XLOG_ERROR, "%s: section %s %s is defined twice in %s: on row %d and on row %d\n",
                 "dc3_read_line", word.c_str(), name.c_str(), reading_file.c_str(), at->second,
                 row);
            return -1;
        }
        return 0;
    }
    // Groups 4 and 5: key and value before a comment; 6 and 7: key and value. A group
    // that did not take part means no "=" on the line.
    int keygroup = rc <= 6 ? 4 : 6;
    std::string key = matcher_result(&matcher, keygroup);
    // White space before a comment is taken as a key by the greedy group: no key at all.
    if (rc == 5 && key.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return 0;
    // "KEY=" arrives here with an empty value, while a bare "KEY" goes on below with a NULL value,
    // so the lookup can tell them apart.
    if (rc == 6 || rc == 8) {
        std::string value = matcher_result(&matcher, keygroup + 1);
        return dc3_add_value(conf, key.c_str(), value.c_str(), 0) != 0 ? -1 : 0;
    }
    return dc3_add_value(conf, key.c_str(), nullptr, 0) != 0 ? -1 : 0;
}

// Adds to whatever conf already holds, starting at its present cursor: if a section is still open,
// the first keys of the file go into it. Values added before a failure stay in conf.
int dynconf3_parsefile(dynconf3_t *conf, const char *configfile, int missing_ok)
{
    if (conf == nullptr || configfile == nullptr)
        return -1;
    mutex_lock(lock);
    int result = dc3_read_file(missing_ok ? &reader_optional : &reader, configfile, conf);
    mutex_unlock(lock);
    return result;
}

// Reports each missing option before failing, not just the first. The general section is not
// checked, and a key supplied only by an INHERIT parent still counts as missing. The walk uses the
// iterator inside the shared key tables, so it needs the lock; dynconf3_new calls it that way.
int dynconf3_verify_mandatory_options(dynconf3_t *conf)
{
    if (conf == nullptr)
        return -1;
    int missing = 0;
    for (int no = CONF_SECTION_GENERAL + 1; no < CONF_SECTION_COUNT; no++) {
        TCMAP *keys = dc3_section_map(static_cast<conf_section_no_t>(no));
        map_foreach(conf->sections[no], [&](const char *section_name, conf_section_t *section) {
            if (keys == nullptr)
                return;
            tcmapiterinit(keys);
            int ksiz = 0;
            const char *key;
            while ((key = static_cast<const char *>(tcmapiternext(keys, &ksiz))) != nullptr) {
                int vsiz = 0;
                const void *v = tcmapget(keys, key, ksiz, &vsiz);
                int32_t name;
                if (v == nullptr || vsiz != (int)sizeof name)
                    continue;
                memcpy(&name, v, sizeof name);
                const conf_entry_t *entry = dc3_get_entry(static_cast<conf_name_t>(name));
                if (entry == nullptr || entry->importance != CONF_MANDATORY ||
                    values_first(&section->values, static_cast<conf_name_t>(name)) != nullptr)
                    continue;
                xlog(XLOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n",
                     "dynconf3_verify_mandatory_options", section_name, key);
                missing++;
            }
        });
    }
    return missing > 0 ? -1 : 0;
}

// ---- lifecycle ----

void dynconf3_init(void)
{
    // Must run before the other functions here, as they use the locks, matchers and key tables
    // without checking for them. The locks are created only when absent, so they can be made again
    // after dynconf3_destroy.
    if (lock == nullptr)
        lock = mutex_create();
    if (env_lock == nullptr)
        env_lock = mutex_create();
    matcher_init_regexp(&matcher, line_pattern);
    matcher_init_regexp(&env_matcher, env_pattern);
    config_reader_init_with_row(&reader, dc3_read_line, CONFIG_READER_KEEPHASH);
    config_reader_init_with_row(&reader_optional, dc3_read_line,
                                CONFIG_READER_KEEPHASH | CONFIG_READER_OPTIONAL);
    mutex_lock(lock);
    dc3_init_tables();
    mutex_unlock(lock);
}

void dynconf3_destroy(void)
{
    if (lock != nullptr) {
        mutex_lock(lock);
        dc3_destroy_tables();
        // Threads have ended by now: configurations still held are freed as well.
        for (auto &h : holds)
            if (h.first != current)
                dc3_free(const_cast<dynconf3_t *>(h.first));
        holds.clear();
        // The active configuration may also be in holds; the loop above passes over it so that it
        // is freed once, here.
        dc3_free(current);
        current = nullptr;
        current_activated_at = 0;
        // Clears the slots, so a whole-number lookup without a configuration gives its default
        // instead of a number from the freed one.
        long_slots_fill(nullptr);
        mutex_unlock(lock);
        mutex_destroy(lock);
        lock = nullptr;
    }
    if (env_lock != nullptr) {
        mutex_lock(env_lock);
        pbuf_free(env_lines);
        env_lines = nullptr;
        mutex_unlock(env_lock);
        mutex_destroy(env_lock);
        env_lock = nullptr;
    }
    matcher_destroy(&matcher);
    matcher_destroy(&env_matcher);
}

// Returns a configuration that is not active yet and belongs to the caller, who hands it to
// dynconf3_use or dynconf3_discard. NULL when a file could not be read or a mandatory option is
// missing.
dynconf3_t *dynconf3_new(void)
{
    dynconf3_t *conf = dc3_create();
    // The environment has to come before the files. Loaded afterwards, its values would be
    // appended behind those of the files, and the getters take the first.
    dc3_load_environment(conf);
    // The last environment entry may have left its section open, and the keys at the top of
    // server.cfg would then land in it.
    dc3_close_section(conf);

    // The host file continues the cursor of server.cfg, so it may add to an open section.
    char host[256] = "";
    // The last byte is withheld and stays zero, because POSIX does not promise a terminator when
    // the name is cut short.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    // Host "node1" reads "server.cfg.node1". As the first value wins, this file adds keys and
    // further list values, but a single value already set in server.cfg keeps its effect.
    std::string hostfile = std::string("server.cfg.") + host;
    mutex_lock(lock);
    int result = dc3_read_file(&reader, "server.cfg", conf);
    if (result == 0 && host[0] != '\0')
        result = dc3_read_file(&reader_optional, hostfile.c_str(), conf);
    // Checked after both files, so the host file can supply an option that server.cfg leaves out.
    if (result == 0)
        result = dynconf3_verify_mandatory_options(conf);
    mutex_unlock(lock);
    if (result != 0) {
        dc3_free(conf);
        return nullptr;
    }
    return conf;
}

// Takes ownership of conf and makes it active; NULL leaves none active. Passing the configuration
// that is already active only refreshes its time and the slots. Pointers taken from the old one
// without a hold are invalid afterwards.
void dynconf3_use(dynconf3_t *conf)
{
    mutex_lock(lock);
    dynconf3_t *old = current;
    if (conf != nullptr)
        conf->activated_at = time(nullptr);
    current = conf;
    current_activated_at = conf != nullptr ? conf->activated_at : 0;
    long_slots_fill(conf);
    // A held predecessor is left alone here and freed by the last dynconf3_release.
    if (old != conf && holds.find(old) == holds.end())
        dc3_free(old);
    mutex_unlock(lock);
}

// Counts a hold on the active configuration, to be paired with one dynconf3_release. Finding it
// and counting it happen under one lock, so no replacement can come between them. NULL when none
// is active, which dynconf3_release accepts.
dynconf3_t *dynconf3_hold(void)
{
    mutex_lock(lock);
    dynconf3_t *c = current;
    if (c != nullptr)
        holds[c]++;
    mutex_unlock(lock);
    return c;
}

void dynconf3_release(dynconf3_t *conf)
{
    if (conf == nullptr)
        return;
    mutex_lock(lock);
    auto it = holds.find(conf);
    // With two holds and a replacement in between, the first release leaves the count at 1 and the
    // second removes the entry and frees the configuration. If it is still active, only the entry
    // goes, and a later dynconf3_use frees it. One without holds is ignored.
    if (it != holds.end() && --it->second == 0) {
        holds.erase(it);
        if (conf != current)
            dc3_free(conf);
    }
    mutex_unlock(lock);
}

// For a configuration that was never activated: neither the active pointer nor the holds are
// consulted.
void dynconf3_discard(dynconf3_t *conf)
{
    dc3_free(conf);
}

// Rereads everything into the same object, so its address stays valid for those who keep it. The
// new content is built completely first, and a failure leaves conf as it was. The lock-free slots
// and the activation time are not touched; those change in dynconf3_use.
int dynconf3_renew(dynconf3_t *conf)
{
    if (conf == nullptr)
        return -1;
    dynconf3_t *fresh = dynconf3_new();
    if (fresh == nullptr)
        return -1;
    std::swap(conf->values, fresh->values);
    for (int no = 0; no < CONF_SECTION_COUNT; no++)
        std::swap(conf->sections[no], fresh->sections[no]);
    std::swap(conf->current_section, fresh->current_section);
    std::swap(conf->current_section_name, fresh->current_section_name);
    std::swap(conf->name_map, fresh->name_map);
    // Sections name their configuration (INHERIT looks up the parent through it).
    for (dynconf3_t *c : {conf, fresh})
        for (TCMAP *map : c->sections)
            map_foreach(map, [c](const char *, conf_section_t *section) { section->conf = c; });
    // After the swap fresh owns the old content, so section and value pointers taken from conf
    // before the renewal end here.
    dc3_free(fresh);
    return 0;
}

time_t dynconf3_activated_at(void)
{
    return current_activated_at.load();
}

// ---- general getters ----

// A field of the name's first value in conf, or, under the lock, in the active one.
template <typename T>
static T first_value_field(dynconf3_t *conf, conf_name_t name, T conf_value_t::*field,
                           T default_value)
{
    // A given configuration is read without the lock, so the caller must own or hold it. Without
    // one the lock is needed, since the active configuration could be freed during the lookup; the
    // field is copied out before unlocking.
    if (conf != nullptr) {
        conf_value_t *v = values_first(&conf->values, name);
        return v != nullptr ? v->*field : default_value;
    }
    mutex_lock(lock);
    conf_value_t *v = current != nullptr ? values_first(&current->values, name) : nullptr;
    T result = v != nullptr ? v->*field : default_value;
    mutex_unlock(lock);
    return result;
}

int64_t dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, int64_t default_value)
{
    // One attempt is made without the lock. If a writer was active or came in between, the pair is
    // thrown away and the lookup below repeats it under the lock. The range test keeps an invalid
    // name from indexing the slots.
    if (conf == nullptr && name >= 0 && name < CONF_NAME_COUNT) {
        unsigned seq = seqcount_read_begin(&long_seq);
        bool present = long_slots[name].present.load(std::memory_order_acquire);
        int64_t value = long_slots[name].value.load(std::memory_order_acquire);
        if (seqcount_read_valid(&long_seq, seq))
            return present ? value : default_value;
    }
    return first_value_field(conf, name, &conf_value_t::long_value, default_value);
}

double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double default_value)
{
    return first_value_field(conf, name, &conf_value_t::float_value, default_value);
}

// Copies the text under the lock into a buffer the caller owns, creating it when *vp is NULL and
// otherwise emptying it first. A missing name therefore gives an empty buffer, not NULL, unlike
// the section getter.
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp)
{
    if (vp == nullptr)
        return;
    if (*vp == nullptr)
        *vp = vbuf_create(0, 0);
    else
        vbuf_init(*vp);
    mutex_lock(lock);
    dynconf3_t *c = conf != nullptr ? conf : current;
    conf_value_t *v = c != nullptr ? values_first(&c->values, name) : nullptr;
    if (v != nullptr && v->string_value != nullptr)
        vbuf_appendbuf(*vp, v->string_value);
    mutex_unlock(lock);
}

// The result points into conf and takes no reference, so it must not be used after conf is gone.
// NULL does not stand for the active configuration here.
refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t name)
{
    if (conf == nullptr)
        return nullptr;
    conf_value_t *v = values_first(&conf->values, name);
    return v != nullptr ? v->url_value : nullptr;
}

// Appends to dest what a list's values give: a new URL parsed from each address text, or
// a copy of each text.
static void append_list(const pbuf_t *list, conf_type_t type, pbuf_t *dest)
{
    // The type asked for by the caller decides what lands in dest, buffers or URLs, so dest must
    // be set up to free that kind. Other types append nothing.
    if (type != CONF_TYPE_STRING && type != CONF_TYPE_ADDRESS)
        return;
    for (int i = 0; i < pbuf_size(list); i++) {
        conf_value_t *v = static_cast<conf_value_t *>(pbuf_getat(list, i));
        if (v == nullptr || v->string_value == nullptr)
            continue;
        if (type == CONF_TYPE_STRING) {
            pbuf_append(dest, vbuf_dup(v->string_value));
            continue;
        }
        // An address key's text parsed when it was read; another key's text may not.
        url_t *url = url_create(vbuf_tostring(v->string_value));
        if (url != nullptr)
            pbuf_append(dest, url);
    }
}

void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest)
{
    if (conf == nullptr || dest == nullptr)
        return;
    mutex_lock(lock);
    append_list(static_cast<pbuf_t *>(pbuf_getat(&conf->values, name)), type, dest);
    mutex_unlock(lock);
}

// ---- sections ----

conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no,
                                             const char *name)
{
    // Takes no lock itself: the caller holds it or otherwise keeps conf from changing.
    if (conf == nullptr || section_no < 0 || section_no >= CONF_SECTION_COUNT)
        return nullptr;
    return map_section(conf->sections[section_no], name);
}

conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name)
{
    // The lock covers the lookup only. The section found lives as long as its configuration, so
    // the caller needs a hold on an active one.
    mutex_lock(lock);
    conf_section_t *section = dynconf3_find_section_locked(conf, section_no, name);
    mutex_unlock(lock);
    return section;
}

void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_func_foreach_section_t func, void *arg)
{
    if (conf == nullptr || func == nullptr || section_no < 0 || section_no >= CONF_SECTION_COUNT)
        return;
    mutex_lock(lock);
    if (section_no == CONF_SECTION_GENERAL) {
        // General values have no section of their own, so a temporary one is presented. It lives
        // on the stack and the callback must not keep its address.
        conf_section_t general = {};
        general.conf = conf;
        general.section_no = CONF_SECTION_GENERAL;
        general.values = conf->values;  // borrowed: never freed through this copy
        general.values.func_free = PBUF_NOFREE;
        func("general", &general, arg);
    } else {
        map_foreach(conf->sections[section_no],
                    [&](const char *name, conf_section_t *section) { func(name, section, arg); });
    }
    mutex_unlock(lock);
}

void dynconf3_foreach_section_type(dynconf3_func_foreach_section_t func, void *arg)
{
    // Held, so that a refresh in between the kinds cannot free it.
    dynconf3_t *c = dynconf3_hold();
    if (c == nullptr)
        return;
    for (int no = 0; no < CONF_SECTION_COUNT; no++) {
        // The callback receives the address of this pair as its argument, not the caller's arg,
        // which is the second member. The pair lasts for one kind only.
        dynconf3_foreach_section_type_t t = {static_cast<conf_section_no_t>(no), arg};
        dynconf3_foreach_section(c, t.section_no, func, &t);
    }
    dynconf3_release(c);
}

// Visits the section's own values, repeated ones included, without following INHERIT and without
// taking the lock. The info passed along is a local that is valid only during the call.
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_func_foreach_value_t func,
                                    void *arg)
{
    if (section == nullptr || func == nullptr)
        return;
    for (int id = 0; id < pbuf_size(&section->values); id++) {
        const pbuf_t *list = static_cast<pbuf_t *>(pbuf_getat(&section->values, id));
        for (int i = 0; i < pbuf_size(list); i++) {
            conf_value_info_t info = {static_cast<conf_name_t>(id),
                                      dc3_get_entry(static_cast<conf_name_t>(id)), arg};
            func(static_cast<conf_value_t *>(pbuf_getat(list, i)), &info);
        }
    }
}

// ---- inheritance ----

// The parent named by the section's own INHERIT; NULL at the end of the chain. A parent
// already walked ends the chain, and the loop is reported once per section.
static conf_section_t *section_get_parent(conf_section_t *section,
                                          std::vector<conf_section_t *> &walked)
{
    // Only connectors inherit. The caller must have put the starting section in walked, or a chain
    // leading back to it would go round once more before being noticed.
    if (section->section_no != CONF_SECTION_CONNECTOR)
        return nullptr;
    conf_value_t *inherit = values_first(&section->values, CONF_CONNECTOR_INHERIT);
    if (inherit == nullptr || inherit->string_value == nullptr)
        return nullptr;
    const char *parent_name = vbuf_notnull(inherit->string_value);
    conf_section_t *parent =
        dynconf3_find_section_locked(section->conf, CONF_SECTION_CONNECTOR, parent_name);
    // A parent name that matches no connector ends the chain without a message.
    if (parent == nullptr)
        return nullptr;
    for (conf_section_t *s : walked) {
        if (s != parent)
            continue;
        // Section getters run on many threads without the lock: one of them reports.
        uint32_t before = std::atomic_ref<uint32_t>(parent->flags)
                              .fetch_or(CONF_SECTION_FLAG_LOOP_REPORTED, std::memory_order_relaxed);
        // fetch_or returns the flags as they were, so just one thread finds the bit clear. If a
        // inherits b and b inherits a, the lookup from b finds a already walked and reports it.
        if (!(before & CONF_SECTION_FLAG_LOOP_REPORTED)) {
            xlog(XLOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n",
                 "section_get_parent", parent_name);
        }
        return nullptr;
    }
    walked.push_back(parent);
    return parent;
}

// The chain from the section itself to its farthest ancestor.
static std::vector<conf_section_t *> section_chain(conf_section_t *section)
{
    std::vector<conf_section_t *> walked{section};
    // section_get_parent appends each new parent to walked, so the loop has nothing to collect
    // itself.
    for (conf_section_t *s = section; s != nullptr;)
        s = section_get_parent(s, walked);
    return walked;
}

// The nearest section with a value wins: if a has none, its parent b has 20 and b's parent c has
// 30, the result for a is 20. The value still belongs to the section it was found in.
static conf_value_t *section_find_value(conf_section_t *section, conf_name_t name)
{
    std::vector<conf_section_t *> walked;
    if (section != nullptr)
        walked.push_back(section);
    for (conf_section_t *s = section; s != nullptr; s = section_get_parent(s, walked)) {
        conf_value_t *v = values_first(&s->values, name);
        if (v != nullptr)
            return v;
    }
    return nullptr;
}

// found lets the caller tell a configured number equal to the default from a missing one; it may
// be NULL.
int64_t dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                                 int64_t default_value, int *found)
{
    conf_value_t *v = section_find_value(section, name);
    if (found != nullptr)
        *found = v != nullptr;
    return v != nullptr ? v->long_value : default_value;
}

int64_t dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name,
                                        int64_t default_value)
{
    return dynconf3_section_get_long_value_or_empty(section, name, default_value, nullptr);
}

int64_t dynconf3_section_get_long_value_without_inheritance(conf_section_t *section,
                                                            conf_name_t name,
                                                            int64_t default_value)
{
    conf_value_t *v = section != nullptr ? values_first(&section->values, name) : nullptr;
    return v != nullptr ? v->long_value : default_value;
}

// A missing name empties an existing buffer but leaves a NULL *vp as NULL. A value that is present
// but has no text still creates the buffer and sets *found to 1.
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **vp, int *found)
{
    if (found != nullptr)
        *found = 0;
    if (vp == nullptr)
        return;
    if (*vp != nullptr)
        vbuf_init(*vp);
    conf_value_t *v = section_find_value(section, name);
    if (v == nullptr)
        return;
    if (*vp == nullptr)
        *vp = vbuf_create(0, 0);
    if (v->string_value != nullptr)
        vbuf_appendbuf(*vp, v->string_value);
    if (found != nullptr)
        *found = 1;
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp)
{
    dynconf3_section_get_string_value_or_empty(section, name, vp, nullptr);
}

// The caller owns the returned string in either case, because the default is duplicated. An empty
// value counts as missing: value "" with default "x" gives "x", and with an empty or NULL default
// the result is NULL. A buffer passed through bufp stays with the caller, its text having been
// taken when it was the result.
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name,
                                           const char *default_value, vbuf_t **bufp)
{
    vbuf_t *local = nullptr;
    vbuf_t **vp = bufp != nullptr ? bufp : &local;
    dynconf3_section_get_string_value(section, name, vp);
    char *result = nullptr;
    if (*vp != nullptr && (*vp)->len > 0)
        result = vbuf_steal(*vp);
    else if (default_value != nullptr && *default_value != '\0')
        result = xstrdup(default_value);
    vbuf_destroy(local);
    return result;
}

// Borrowed from the section that holds the value, possibly an ancestor, and valid only while the
// configuration lives.
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name)
{
    conf_value_t *v = section_find_value(section, name);
    return v != nullptr ? v->url_value : nullptr;
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest)
{
    if (section == nullptr || dest == nullptr)
        return;
    std::vector<conf_section_t *> chain = section_chain(section);
    // Walks from the farthest ancestor to the section itself: with a inheriting b and b inheriting
    // c, dest gets the values of c, b and a in that order. Lists add up along the chain, whereas
    // single values are replaced by the nearest one.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        append_list(static_cast<pbuf_t *>(pbuf_getat(&(*it)->values, name)), type, dest);
}

// ---- database bookkeeping ----

void dynconf3_update_dbconfig(dynconf3_t *dc3, const char *tmbuf)
{
    if (dc3 == nullptr || tmbuf == nullptr)
        return;
    // A positive node id gets a row of its own, so nodes sharing a database do not overwrite each
    // other: id 3 writes "dbconfig_lastok_3", and 0 or less the plain name.
    std::string key = "dbconfig_lastok";
    int nodeid = get_nodeid(dc3);
    if (nodeid > 0)
        key.append("_").append(std::to_string(nodeid));
    vbuf_t *profile_name = nullptr;
    dynconf3_get_string_value(dc3, CONF_DBPROFILE, &profile_name);
    dbh_t *dbh = dbh_fetch(db_findprofile(vbuf_nonempty_string(profile_name)));
    vbuf_destroy(profile_name);

    vbuf_t *tm = vbuf_createbuf(tmbuf);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "zovsystem");
    vbuf_append(&sql, " (keyname, value) VALUES ('");
    // The key goes into the statement as it is, being fixed text and digits. The time text comes
    // from the caller and goes through db_append_vbuf instead.
    vbuf_append(&sql, key.c_str());
    vbuf_append(&sql, "', ");
    db_append_vbuf(dbh, &sql, tm);
    // This MySQL clause turns the insert into an update when the row exists, which depends on
    // keyname having a unique key. The value is therefore written twice.
    vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE value=");
    db_append_vbuf(dbh, &sql, tm);
    xlog(XLOG_DEBUG, "%s: Set zovsystem.%s to `%s'\n", "dynconf3_update_dbconfig", key.c_str(),
         tmbuf);
    dbh_run_sql(dbh, &sql);
    dbh_release_ptr(&dbh);
    vbuf_freeptr(&sql);
    vbuf_destroy(tm);
}
