// The configuration: one object built in one go from the environment (ZOV_ entries),
// "server.cfg" and the host file "server.cfg.<host name>", holding the general values and
// the named sections of eight kinds, each value typed by the key table (confkeys.h).
// One configuration is current at a time; a refresh builds a new one beside it and swaps
// it in with dynconf3_use. Modules read values through the typed getters with their
// default at the call; CONNECTOR sections inherit from the section named by INHERIT.
//
// Locking: general getters with a NULL configuration, dynconf3_get_string_value,
// dynconf3_append_pbuf, dynconf3_find_section and the foreach walks take the configuration
// lock, which is not recursive; callbacks of the walks must read through the section
// getters and the long/float getters with the configuration given. Section getters take
// no lock.
#pragma once
#include <cstdint>
#include <ctime>

#include "daemon/confkeys.h"
#include "runtime/pbuf.h"
#include "runtime/tcmap.h"
#include "runtime/vbuftype.h"

struct conf_section_t;

#define CONF_SECTION_FLAG_LOOP_REPORTED 0x1u

struct dynconf3_t {
    time_t activated_at;                       // when it became current; 0 before
    pbuf_t values;                             // by conf_name_t: pbuf_t of conf_value_t
    TCMAP *sections[CONF_SECTION_COUNT];       // name -> conf_section_t *; GENERAL stays empty
    conf_section_t *current_section;           // parse cursor; NULL: general
    char *current_section_name;                // owned
    TCMAP *name_map;                           // key map of the open section's kind
};

struct conf_section_t {
    uint32_t flags;                            // CONF_SECTION_FLAG_*
    dynconf3_t *conf;                          // not owned
    conf_section_no_t section_no;
    pbuf_t values;                             // like dynconf3_t.values
};

struct conf_value_info_t {
    conf_name_t name;
    conf_entry_t *entry;
    void *arg;
};

struct dynconf3_foreach_section_type_t {
    conf_section_no_t section_no;
    void *arg;
};

typedef void (*dynconf3_func_foreach_section_t)(const char *name, conf_section_t *section,
                                                void *arg);
typedef void (*dynconf3_func_foreach_value_t)(conf_value_t *value, conf_value_info_t *info);

// The process environment that main saved; NULL: no environment overrides.
extern char **zov_envp;

// Lifecycle.
void dynconf3_init(void);
void dynconf3_destroy(void);
dynconf3_t *dynconf3_new(void);
int dynconf3_parsefile(dynconf3_t *conf, const char *configfile, int missing_ok);
void dynconf3_use(dynconf3_t *conf);
// Readers' holds on the current configuration: a thread that reads a configuration across
// calls holds it, and a refresh that replaces it meanwhile leaves it to the last release
// to free. dynconf3_hold returns the current configuration (NULL when none) held;
// dynconf3_release accepts NULL.
dynconf3_t *dynconf3_hold(void);
void dynconf3_release(dynconf3_t *conf);
void dynconf3_discard(dynconf3_t *conf);
time_t dynconf3_activated_at(void);
// Logs every mandatory key that a section lacks; -1 when any is missing.
int dynconf3_verify_mandatory_options(dynconf3_t *conf);

// General getters; conf NULL: the current configuration.
int64_t dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, int64_t default_value);
double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double default_value);
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp);
refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t name);
void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest);

// Sections.
conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name);
conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no,
                                             const char *name);
void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_func_foreach_section_t func, void *arg);
void dynconf3_foreach_section_type(dynconf3_func_foreach_section_t func, void *arg);
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_func_foreach_value_t func,
                                    void *arg);

// Section getters, following INHERIT unless said otherwise.
int64_t dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name,
                                        int64_t default_value);
int64_t dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                                 int64_t default_value, int *found);
int64_t dynconf3_section_get_long_value_without_inheritance(conf_section_t *section,
                                                            conf_name_t name,
                                                            int64_t default_value);
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp);
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **vp, int *found);
// The text (caller frees) when non-empty, else a copy of a non-empty default, else NULL.
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name,
                                           const char *default_value, vbuf_t **bufp);
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name);
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest);

// Records in the database that the snapshot named tmbuf is the last good one.
void dynconf3_update_dbconfig(dynconf3_t *dc3, const char *tmbuf);
// Re-reads the environment, server.cfg and the host file into conf, dropping everything it
// held, so that the last good snapshot can be parsed on a clean base after another one
// failed. 0, or -1 with conf unchanged.
int dynconf3_renew(dynconf3_t *conf);

// Database-held configuration (DBCONFIG): the tables of the global profile written out as
// snapshot directories below ZOVDIR "/dbconfig", named by the local time of the newest
// change, with "lastok" linking to the last one that was applied. A snapshot is made when
// the rows differ from every snapshot of that name, so that a change within the same
// second or a deleted row is not missed; such a snapshot gets the name with ".1", ".2"...
// A row whose key, value or name would break the file's line or section structure is
// refused (logged with the row) and no snapshot is made: the load then uses "lastok".
//
// Makes a new snapshot when the tables changed and sets tmbuf to its name (left empty when
// none was made); 0, -1 (directory or file failure) or 14 (no profile, or a table cannot
// be read).
int dynconf_load_from_db(vbuf_t *tmbuf);
// Parses the snapshot named by tmbuf (NULL or empty: the last good one) into dc3; 0 or a
// failure.
int dynconf_read_dbconfig(dynconf3_t *dc3, const char *tmbuf);
// Removes the "current" link, and marks the snapshot last read by name as failed so that
// it is not tried again while the tables stay as they are.
void dynconf_remove_current(void);
// Points the last-good link at the snapshot.
void dynconf_update_lastok(const char *tmbuf);
// Copies the CONNECTOR, PLUGIN and SATPOOL sections of dc3 into the database tables (run
// mode --initdbconfig).
void dynconf_init_dbconfig(dynconf3_t *dc3);

// Values with units ("30", "5m", "500M:5", "1h : 24"): vals[0], vals[1] (count, at most
// INT_MAX), *nvals 1 or 2, *unit the letter or 0. 0, or -1 on a syntax error (logged;
// nothing is changed).
int dynconf_parse_rotate_values(const char *kw, const char *text, int64_t *vals, int *nvals,
                                char *unit);
// Seconds of a time unit and bytes of a size unit; an unknown letter counts as 1.
int64_t dynconf_time_unit(char unit);
int64_t dynconf_size_unit(char unit);
