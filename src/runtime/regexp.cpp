#include "runtime/regexp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"

// In pattern 0 the class holds one TAB character.
static const char *const builtin_patterns[REGEXP_MATCHER_COUNT] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^\\s]+)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};

// The syntax of a substitution command: group 1 the regex, 2 the replacement, 3 the flags.
static const char subst_syntax[] =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))"
    "|(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

// One match context for the whole process: it only carries the limits, and PCRE2 reads
// a context without changing it, so all threads share it.
pcre2_match_context *regexp_match_context(void)
{
    static pcre2_match_context *ctx = [] {
        pcre2_match_context *c = pcre2_match_context_create(nullptr);
        if (c != nullptr) {
            pcre2_set_match_limit(c, REGEXP_MATCH_LIMIT);
            pcre2_set_depth_limit(c, REGEXP_DEPTH_LIMIT);
            pcre2_set_heap_limit(c, REGEXP_HEAP_LIMIT_KIB);
        }
        return c;
    }();
    return ctx;
}

static std::string pcre2_error_text(int code)
{
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0)
        return "unknown error " + std::to_string(code);
    return std::string((const char *)buf);
}

// ---- matcher ----

static void matcher_clear_results(regexp_matcher_t *matcher)
{
    for (vbuf_t &r : matcher->results)
        vbuf_init(&r);
}

int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp)
{
    static const char fn[] = "matcher_init_regexp";
    if (matcher == nullptr)
        return -1;
    matcher->regexp = nullptr;
    for (vbuf_t &r : matcher->results)
        vbuf_init0(&r);
    if (regexp == nullptr)
        return -1;
    int errorcode = 0;
    PCRE2_SIZE erroroffset = 0;
    matcher->regexp = pcre2_compile((PCRE2_SPTR)regexp, PCRE2_ZERO_TERMINATED, 0, &errorcode,
                                    &erroroffset, nullptr);
    if (matcher->regexp == nullptr) {
        xlog(XLOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", fn, (const void *)regexp,
             (long)erroroffset, pcre2_error_text(errorcode).c_str());
        return -1;
    }
    return 0;
}

int matcher_init(regexp_matcher_t *matcher, int which)
{
    if (which < 0 || which >= REGEXP_MATCHER_COUNT) {
        if (matcher != nullptr)
            matcher_init_regexp(matcher, nullptr);
        return -1;
    }
    return matcher_init_regexp(matcher, builtin_patterns[which]);
}

// The thread's match data, with room for every group of re. Kept for the thread's life:
// matching keeps its frames vector (tens of KiB, on the heap) in the match data, and a new
// one per match allocated and freed that each time, a report parse among them.
pcre2_match_data *regexp_match_data(const pcre2_code *re)
{
    struct holder_t {
        pcre2_match_data *md = nullptr;
        uint32_t pairs = 0;
        ~holder_t() { pcre2_match_data_free(md); }
    };
    thread_local holder_t held;
    uint32_t captures = 0;
    if (pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &captures) != 0)
        return nullptr;
    if (held.md == nullptr || held.pairs < captures + 1) {
        pcre2_match_data_free(held.md);
        held.md = pcre2_match_data_create(captures + 1, nullptr);
        held.pairs = held.md != nullptr ? captures + 1 : 0;
    }
    return held.md;
}

int matcher_match2(regexp_matcher_t *matcher, const char *subject, int subject_len)
{
    static const char fn[] = "matcher_match2";
    if (matcher == nullptr || subject == nullptr)
        return -1;
    matcher_clear_results(matcher);
    if (matcher->regexp == nullptr || subject_len < 0)
        return -1;
    pcre2_match_data *md = regexp_match_data(matcher->regexp);
    if (md == nullptr)
        return -1;
    int rc = pcre2_match(matcher->regexp, (PCRE2_SPTR)subject, (PCRE2_SIZE)subject_len, 0,
                         PCRE2_ANCHORED, md, regexp_match_context());
    // Only the length: subjects include lines of users files and of the configuration, with
    // their passwords.
    xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for %d bytes\n", fn, rc, subject_len);
    if (rc > REGEXP_MATCHER_RESULTS) {
        xlog(XLOG_WARNING, "%s: got %d results, only using the first 16\n", fn, rc);
        rc = REGEXP_MATCHER_RESULTS;
    }
    if (rc > 0) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        for (int i = 0; i < rc; i++) {
            PCRE2_SIZE start = ov[2 * i], end = ov[2 * i + 1];
            if (start == PCRE2_UNSET || end <= start)
                continue;
            vbuf_append2(&matcher->results[i], subject + start, (int)(end - start));
        }
    }
    return rc;
}

int matcher_match(regexp_matcher_t *matcher, const char *subject)
{
    if (subject == nullptr)
        return -1;
    size_t len = strlen(subject);
    if (len > INT_MAX)
        return -1;
    return matcher_match2(matcher, subject, (int)len);
}

const char *matcher_result(const regexp_matcher_t *matcher, int index)
{
    if (matcher == nullptr)
        return nullptr;
    if (index < 0 || index >= REGEXP_MATCHER_RESULTS)
        return "";
    return vbuf_notnull(&matcher->results[index]);
}

vbuf_t *matcher_result_vbuf(regexp_matcher_t *matcher, int index)
{
    if (matcher == nullptr || index < 0 || index >= REGEXP_MATCHER_RESULTS)
        return nullptr;
    return &matcher->results[index];
}

int matcher_result_int(const regexp_matcher_t *matcher, int index, int defvalue)
{
    const char *s = matcher_result(matcher, index);
    if (s == nullptr || *s == '\0')
        return defvalue;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return defvalue;
    return (int)v;
}

const char *matcher_result_host(const regexp_matcher_t *matcher)
{
    if (matcher == nullptr)
        return nullptr;
    const char *host = matcher_result(matcher, 2);
    return *host ? host : matcher_result(matcher, 3);
}

const char *matcher_result_port(const regexp_matcher_t *matcher)
{
    if (matcher == nullptr)
        return nullptr;
    const char *port = matcher_result(matcher, 5);
    return *port ? port : nullptr;
}

void matcher_destroy(regexp_matcher_t *matcher)
{
    if (matcher == nullptr || matcher->regexp == nullptr)
        return;
    matcher_pcre2_code_free_ptr(&matcher->regexp);
    for (vbuf_t &r : matcher->results) {
        vbuf_freeptr(&r);
        vbuf_init0(&r);
    }
}

void matcher_free_match_data_ptr(pcre2_match_data **match_data)
{
    if (match_data == nullptr || *match_data == nullptr)
        return;
    pcre2_match_data_free(*match_data);
    *match_data = nullptr;
}

void matcher_pcre2_code_free_ptr(pcre2_code **code)
{
    if (code == nullptr || *code == nullptr)
        return;
    pcre2_code_free(*code);
    *code = nullptr;
}

// ---- substitution lists ----

static void subst_free(void *element)
{
    subst_t *s = (subst_t *)element;
    if (s == nullptr)
        return;
    matcher_pcre2_code_free_ptr(&s->code);
    vbuf_freeptr(&s->cmd);
    vbuf_freeptr(&s->replacement);
    kax_free(s);
}

static const pcre2_code *subst_syntax_code()
{
    static pcre2_code *code = [] {
        int errorcode = 0;
        PCRE2_SIZE erroroffset = 0;
        return pcre2_compile((PCRE2_SPTR)subst_syntax, PCRE2_ZERO_TERMINATED, 0, &errorcode,
                             &erroroffset, nullptr);
    }();
    return code;
}

void sublist_append(sublist_t **listp, const char *cmd, int cmd_len)
{
    static const char fn[] = "sublist_append";
    if (listp == nullptr || cmd == nullptr)
        return;
    size_t len = cmd_len < 0 ? strlen(cmd) : (size_t)cmd_len;
    if (len > INT_MAX)
        return;
    const pcre2_code *syntax = subst_syntax_code();
    if (syntax == nullptr)
        return;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(syntax, nullptr);
    if (md == nullptr)
        return;
    int rc = pcre2_match(syntax, (PCRE2_SPTR)cmd, len, 0, PCRE2_ANCHORED, md,
                         regexp_match_context());
    if (rc < 3) {
        xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", fn, rc, (int)len, cmd);
        matcher_free_match_data_ptr(&md);
        return;
    }
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    auto group = [&](int i) -> std::string {
        if (i >= rc || ov[2 * i] == PCRE2_UNSET)
            return std::string();
        return std::string(cmd + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    };
    std::string regex = group(1), replacement = group(2), flags = group(3);
    matcher_free_match_data_ptr(&md);

    subst_t *s = (subst_t *)kax_calloc(1, sizeof(subst_t));
    if (s == nullptr)
        return;
    vbuf_init0(&s->cmd);
    vbuf_init0(&s->replacement);
    vbuf_append2(&s->cmd, cmd, (int)len);
    vbuf_append2(&s->replacement, replacement.data(), (int)replacement.size());
    uint32_t compile_options = 0;
    if (flags.find('g') != std::string::npos)
        s->options |= PCRE2_SUBSTITUTE_GLOBAL;
    if (flags.find('i') != std::string::npos)
        compile_options |= PCRE2_CASELESS;
    int errorcode = 0;
    PCRE2_SIZE erroroffset = 0;
    s->code = pcre2_compile((PCRE2_SPTR)regex.data(), regex.size(), compile_options, &errorcode,
                            &erroroffset, nullptr);
    if (s->code == nullptr)
        xlog(XLOG_ERROR, "%s: regexp `%s' of `%.*s' errorpos %ld: `%s'\n", fn, regex.c_str(),
             (int)len, cmd, (long)erroroffset, pcre2_error_text(errorcode).c_str());

    if (*listp == nullptr) {
        sublist_t *list = (sublist_t *)kax_calloc(1, sizeof(sublist_t));
        if (list == nullptr) {
            subst_free(s);
            return;
        }
        pbuf_init(&list->subs, 4, 4, subst_free);
        *listp = list;
    }
    pbuf_append(&(*listp)->subs, s);
}

// How much a substitution list may add to its subject: 1 MiB over the subject's own
// length. Every rule may grow the text (an empty pattern with "g" inserts its replacement
// between every two characters), so a few rules would otherwise multiply a short message
// into hundreds of megabytes; a bound over the subject keeps long subjects working.
static const size_t SUBLIST_MAX_GROWTH = 1024 * 1024;

// Runs one command over text into out; the result of pcre2_substitute (or -1 for a
// command without a pattern). out is only meaningful for a result of 0 or more. An output
// longer than limit fails with PCRE2_ERROR_NOMEMORY.
static int subst_exec(const subst_t *s, const std::string &text, std::string &out,
                      size_t limit)
{
    if (s->code == nullptr)
        return -1;
    // Room for the text plus a little; when the output is bigger PCRE2 reports the
    // length it needs and one retry suffices.
    PCRE2_SIZE outlen = std::min(text.size() + 16, limit);
    for (int attempt = 0; attempt < 2; attempt++) {
        out.assign(outlen, '\0');
        PCRE2_SIZE len = outlen;
        int rc = pcre2_substitute(s->code, (PCRE2_SPTR)text.data(), text.size(), 0,
                                  s->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                                  regexp_match_context(),
                                  (PCRE2_SPTR)vbuf_notnull(&s->replacement),
                                  (PCRE2_SIZE)vbuf_length(&s->replacement),
                                  (PCRE2_UCHAR *)out.data(), &len);
        // The needed length counts the terminating NUL, which out does not keep.
        if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0 && len > outlen && len - 1 <= limit) {
            outlen = len;
            continue;
        }
        if (rc >= 0)
            out.resize(len);
        else
            out.clear();
        return rc;
    }
    out.clear();
    return PCRE2_ERROR_NOMEMORY;
}

int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *outbuf)
{
    static const char fn[] = "sublist_exec";
    if (outbuf != nullptr)
        vbuf_init(outbuf);
    if (list == nullptr || subject == nullptr)
        return 0;
    std::string text(subject);
    std::string out;
    const size_t limit = text.size() + SUBLIST_MAX_GROWTH;
    int count = 0;
    for (int i = 0; i < pbuf_size(&list->subs); i++) {
        const subst_t *s = (const subst_t *)pbuf_getat(&list->subs, i);
        if (s == nullptr)
            continue;
        int rc = subst_exec(s, text, out, limit);
        xlog(XLOG_DEBUG, "%s: pcre2_substitute returned %d on `%s' for command `%s'\n", fn, rc,
             text.c_str(), vbuf_notnull(&s->cmd));
        xlog(XLOG_DEBUG, "%s: subst_exec returned %d input `%s' output `%s' with len %d\n", fn,
             rc, text.c_str(), out.c_str(), (int)out.size());
        if (rc < 0)
            continue; // a failed command leaves the running text as it was
        count++;
        text.swap(out);
    }
    // The caller takes outbuf when something ran, so it holds the final text even when a
    // later command failed.
    if (count > 0 && outbuf != nullptr)
        vbuf_append2(outbuf, text.data(), (int)text.size());
    return count;
}

void sublist_free(sublist_t *list)
{
    if (list == nullptr)
        return;
    pbuf_destroy(&list->subs);
    kax_free(list);
}
