// Regular expressions (PCRE2, 8-bit): a matcher that holds one compiled pattern and the
// texts of capture groups 0-15 of its last anchored match, with built-in patterns for the
// line formats of the configuration files; lists of sed-style substitution commands
// ("s/regex/replacement/flags") applied to addresses, messages and keywords; and the
// keyword-model parser that splits a message text into message options.
//
// Patterns come from configuration and peers: one that does not compile is logged and
// refused. Every match runs under the limits below, so a hostile pattern or text ends
// with a PCRE2 error instead of tying up a thread.
//
// A matcher keeps the results of its last match and so serves one thread at a time.
// Substitution lists are read-only after loading and may be applied by many threads.
#pragma once
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"


// Limits of every match and substitution: backtracking steps per match, depth of nested
// backtracking, and the heap a match may use (KiB).
#define REGEXP_MATCH_LIMIT 1000000
#define REGEXP_DEPTH_LIMIT 100000
#define REGEXP_HEAP_LIMIT_KIB 32768

#define REGEXP_MATCHER_RESULTS 16

// The built-in patterns (matcher_init).
enum regexp_matcher_which_t {
    REGEXP_MATCHER_ACLENTRY = 0,
    REGEXP_MATCHER_HOST_PORT = 1,
    REGEXP_MATCHER_MAPPING_ENTRY = 2,
    REGEXP_MATCHER_ROUTE_PREFIX = 3,
    REGEXP_MATCHER_ROUTE_LIST = 4,
    REGEXP_MATCHER_USERLIST = 5,
    REGEXP_MATCHER_WORD_WORD = 6,
    REGEXP_MATCHER_WORD_REST = 7,
    REGEXP_MATCHER_KEY_EQ_VALUE = 8,
    REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
    REGEXP_MATCHER_LIST_HEAD = 10,
    REGEXP_MATCHER_VALUE_SEMI_REST = 11,
    REGEXP_MATCHER_COUNT = 12,
};

struct regexp_matcher_t {
    pcre2_code *regexp;                       // owned; NULL when compiling failed
    vbuf_t results[REGEXP_MATCHER_RESULTS];   // groups 0-15 of the last match
};

// Compiles regexp into a fresh (or destroyed) matcher and empties its results. 0 or -1.
int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp);
int matcher_init(regexp_matcher_t *matcher, int which);
// Anchored at the subject's first byte (it need not reach the end). The highest group
// that took part plus one (at most 16), or a negative PCRE2 code (-1: no match).
int matcher_match2(regexp_matcher_t *matcher, const char *subject, int subject_len);
int matcher_match(regexp_matcher_t *matcher, const char *subject);
// Group index of the last match: "" when empty or out of range, NULL for a NULL matcher.
const char *matcher_result(const regexp_matcher_t *matcher, int index);
vbuf_t *matcher_result_vbuf(regexp_matcher_t *matcher, int index);
// The group as a whole decimal integer, or defvalue.
int matcher_result_int(const regexp_matcher_t *matcher, int index, int defvalue);
// For REGEXP_MATCHER_HOST_PORT: the bracketed or plain host ("" when none), the port
// (NULL when none).
const char *matcher_result_host(const regexp_matcher_t *matcher);
const char *matcher_result_port(const regexp_matcher_t *matcher);
void matcher_destroy(regexp_matcher_t *matcher);
void matcher_free_match_data_ptr(pcre2_match_data **match_data);
// The context every match of a configured pattern or of a peer's text runs under: the
// limits above. Shared read-only by all threads.
pcre2_match_context *regexp_match_context(void);
// The calling thread's match data, with room for every group of re: valid until the
// thread's next call, never freed by the caller. NULL when it cannot be made.
pcre2_match_data *regexp_match_data(const pcre2_code *re);
void matcher_pcre2_code_free_ptr(pcre2_code **code);

// One substitution command.
struct subst_t {
    pcre2_code *code;     // owned; NULL when the regex did not compile (never applies)
    uint32_t options;     // PCRE2_SUBSTITUTE_GLOBAL for the flag "g"
    vbuf_t cmd;           // the command text
    vbuf_t replacement;   // PCRE2 replacement syntax ($1, ${name}, $$)
};

struct sublist_t {
    pbuf_t subs; // of subst_t, applied in order
};

// Compiles the first cmd_len bytes of cmd (negative: all) and appends it to *listp,
// creating the list. A text that is no command is dropped.
void sublist_append(sublist_t **listp, const char *cmd, int cmd_len);
// Applies every command in turn to the running text (starting as subject). Returns the
// number of commands that ran; outbuf then holds the final text (empty when none ran).
int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *outbuf);
void sublist_free(sublist_t *list);
