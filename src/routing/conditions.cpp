/*
 * Turns a text such as "key^46,*shop=12" into a list of conditions and tests a message, held as a
 * QE, against it. Parsing resolves each key to a number and prepares either a compiled pattern or
 * a string option, so that matching never goes back to the text. Matching takes the conditions in
 * list order and stops at the first that fails. Custom options are looked up by name, keys in the
 * SMPP option range by the tag inside the option, and other keys directly by number. Integer and
 * time options compare as numbers for "=", "<" and ">", while texts go through one shared
 * comparison.
 */
#include "routing/conditions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"

// The parser sets re for "~" and value for the other operators, not both. A half-built condition
// may come here too: when an expression does not compile, both are still null.
void condition_free(condition_t *condition)
{
    if (condition == nullptr)
        return;
    mgp_option_free(condition->value);
    if (condition->re != nullptr)
        pcre2_code_free(condition->re);
    kax_free(condition->custom_name);
    kax_free(condition);
}

static void condition_free_element(void *condition)
{
    condition_free(static_cast<condition_t *>(condition));
}

// The cast matters: a negative char passed to isalnum or isspace is undefined behaviour.
static bool is_keychar(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

static bool is_space(char c)
{
    return isspace((unsigned char)c) != 0;
}

// An operator is a single character, so "a>=5" reads as ">" with the value "=5".
static int op_from_char(char c)
{
    switch (c) {
    case '=':
        return CONDITION_OP_EQ;
    case '<':
        return CONDITION_OP_LT;
    case '>':
        return CONDITION_OP_GT;
    case '^':
        return CONDITION_OP_BEGINS;
    case '$':
        return CONDITION_OP_ENDS;
    case '~':
        return CONDITION_OP_REGEXP;
    default:
        return -1;
    }
}

// Returns null for a null text, without logging, and for a parse error, after freeing the
// conditions read so far. Otherwise the caller owns the list.
pbuf_t *conditions_parse(const char *text)
{
    static const char fn[] = "conditions_parse";
    if (text == nullptr)
        return nullptr;
    pbuf_t *list = pbuf_create(4, 4, condition_free_element);
    int pos = 0;
    bool first = true;
    for (;;) {
        int keystart = pos;
        // After a comma the next character begins the key whatever it is; the first key
        // may only begin with "*" or a key character.
        if (first ? (text[pos] == '*' || is_keychar(text[pos])) : text[pos] != '\0')
            pos++;
        while (is_keychar(text[pos]))
            pos++;
        std::string key(text + keystart, (size_t)(pos - keystart));
        int keyno = 0;
        std::string custom;
        // "*shop" gives the name "shop" and the key number shared by all custom options, so from
        // here on only custom_name tells them apart. A lone "*" is looked up as an ordinary key
        // name.
        if (key.size() > 1 && key[0] == '*') {
            custom = key.substr(1);
            keyno = MGP_KEY_CUSTOM_OPTION;
        } else if (!key.empty()) {
            keyno = mgp_getkey(key.c_str());
        }
        // An empty key ends here as well: an empty text has one, and so does a trailing comma, as
        // in "a=1,".
        if (keyno <= 0) {
            xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", fn, keystart, text);
            pbuf_free(list);
            return nullptr;
        }
        while (is_space(text[pos]))
            pos++;
        int op = op_from_char(text[pos]);
        if (op < 0) {
            xlog(XLOG_ERROR, "%s: unknown operator at pos %d: %s\n", fn, pos, text);
            pbuf_free(list);
            return nullptr;
        }
        pos++;
        while (is_space(text[pos]))
            pos++;
        if (text[pos] == '\0')
            break; // the value never began: the condition is dropped
        int valuestart = pos;
        // There is no escape for a comma, so a value cannot contain one, not even inside a regular
        // expression. Trailing spaces stay in the value. In "a=,b=1" the first condition is kept
        // with an empty value, whereas in "a=1,b=" the second is dropped.
        while (text[pos] != '\0' && text[pos] != ',')
            pos++;
        std::string value(text + valuestart, (size_t)(pos - valuestart));

        // The memory must be zeroed: condition_free tests re for null, and condition_holds takes a
        // non-null custom_name to mean a custom option.
        condition_t *c = static_cast<condition_t *>(kax_calloc(1, sizeof(condition_t)));
        c->op = (condition_op_t)op;
        c->key = keyno;
        if (!custom.empty())
            c->custom_name = xstrdup(custom.c_str());
        if (op == CONDITION_OP_REGEXP) {
            int errcode = 0;
            PCRE2_SIZE erroffset = 0;
            c->re = pcre2_compile((PCRE2_SPTR)value.c_str(), value.size(), 0, &errcode,
                                  &erroffset, nullptr);
            if (c->re == nullptr) {
                PCRE2_UCHAR message[256];
                pcre2_get_error_message(errcode, message, sizeof(message));
                xlog(XLOG_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", fn, value.c_str(),
                     (long)erroffset, (const char *)message);
                // The condition is not in the list yet, so freeing the list would not reach it.
                condition_free(c);
                pbuf_free(list);
                return nullptr;
            }
        } else {
            c->value = mgp_option_create_string(keyno, value.data(), (int)value.size());
        }
        pbuf_append(list, c);

        if (text[pos] != ',')
            break;
        // Spaces are accepted after a comma but not before the first key: "a=1, b=2" parses, "
        // a=1" does not.
        pos++;
        while (is_space(text[pos]))
            pos++;
        first = false;
    }
    return list;
}

// ---- Matching -------------------------------------------------------------------------

// The expression found anywhere in the text.
static bool regexp_finds(pcre2_code *re, const char *text, int len)
{
    if (re == nullptr)
        return false;
    pcre2_match_data *md = regexp_match_data(re);
    if (md == nullptr)
        return false;
    int rc = pcre2_match(re, (PCRE2_SPTR)(text != nullptr ? text : ""), (size_t)len, 0, 0, md,
                         regexp_match_context());
    // Any negative result counts as not found, be it no match or an error such as a reached match
    // limit. Zero is still a match, with more groups than the match data has room for.
    return rc >= 0;
}

static int bytes_compare(const char *a, int alen, const char *b, int blen)
{
    // The common length is compared first, then the shorter text sorts lower: "46" comes before
    // "467". This is byte order, not numeric order, so "9" is greater than "10".
    int n = alen < blen ? alen : blen;
    int d = n > 0 ? memcmp(a, b, (size_t)n) : 0;
    if (d != 0)
        return d;
    return alen - blen;
}

// The operator applied to two texts: the message's value on the left.
static bool text_passes(const condition_t *c, const char *mv, int mlen, const char *cv, int clen)
{
    // memcmp must not be given a null pointer, even for a length of zero.
    if (mv == nullptr)
        mv = "";
    if (cv == nullptr)
        cv = "";
    switch (c->op) {
    case CONDITION_OP_EQ:
        return mlen == clen && memcmp(mv, cv, (size_t)mlen) == 0;
    case CONDITION_OP_LT:
        return bytes_compare(mv, mlen, cv, clen) < 0;
    case CONDITION_OP_GT:
        return bytes_compare(mv, mlen, cv, clen) > 0;
    case CONDITION_OP_BEGINS:
        return mlen >= clen && memcmp(mv, cv, (size_t)clen) == 0;
    case CONDITION_OP_ENDS:
        // The length test has to come first: for "46" against "146" the start would be 2 - 3 = -1,
        // before the text. An empty value begins and ends every text.
        return mlen >= clen && memcmp(mv + mlen - clen, cv, (size_t)clen) == 0;
    case CONDITION_OP_REGEXP:
        return regexp_finds(c->re, mv, mlen);
    }
    return false;
}

static bool condition_text_passes(const condition_t *c, const char *mv, int mlen)
{
    int clen = 0;
    const char *cv = mgp_option_get2(c->value, &clen);
    return text_passes(c, mv, mlen, cv, clen);
}

// An SMPPOPTION value "tag:value" (tag with base prefix) whose tag is the key.
static bool smppoption_passes(const condition_t *c, QE *qe)
{
    struct walk_t {
        const condition_t *c;
        bool passed;
    } w{c, false};
    qe_foreach_keyed_option(
        qe, MGP_KEY_SMPPOPTION,
        [](mgp_option_t *option, void *arg) {
            walk_t *w = static_cast<walk_t *>(arg);
            // The callback has no way to stop the walk, so after a pass it just returns. An option
            // with the right tag that fails does not end the search: one passing option among
            // several is enough.
            if (w->passed)
                return;
            int len = 0;
            const char *text = mgp_option_get2(option, &len);
            if (text == nullptr)
                return;
            const char *colon = static_cast<const char *>(memchr(text, ':', (size_t)len));
            if (colon == nullptr || colon == text)
                return;
            std::string tag(text, (size_t)(colon - text));
            errno = 0;
            char *end = nullptr;
            // Base 0 takes the tags "32", "0x20" and "040" all as 32. The check of end rejects
            // trailing characters, as in "32x".
            long number = strtol(tag.c_str(), &end, 0);
            if (errno != 0 || end == nullptr || *end != '\0' || number != w->c->key)
                return;
            // Only the first colon separates: "32:ab:c" has 7 bytes, the value starts at offset 3
            // and its length is 4, "ab:c".
            const char *value = colon + 1;
            w->passed = condition_text_passes(w->c, value, (int)(text + len - value));
        },
        &w);
    return w.passed;
}

// A custom option is a length byte, the name and the value. The first one of the
// condition's name decides: a message may carry several custom options, and only looking
// at the first would miss the one the condition names.
static bool custom_passes(const condition_t *c, QE *qe)
{
    static const char fn[] = "conditions_match";
    struct walk_t {
        const condition_t *c;
        bool found;
        bool passed;
        std::string first; // name of the first custom option, for the log
        bool any;
    } w{c, false, false, std::string(), false};
    qe_foreach_keyed_option(
        qe, MGP_KEY_CUSTOM_OPTION,
        [](mgp_option_t *option, void *arg) {
            walk_t *w = static_cast<walk_t *>(arg);
            if (w->found)
                return;
            int len = 0;
            const unsigned char *text = (const unsigned char *)mgp_option_get2(option, &len);
            // The name must fit in what follows the length byte. For a 4-byte name and the value
            // "12", len is 7, 4 does not exceed 6, and the value has 7 - 1 - 4 = 2 bytes.
            // Malformed options are skipped.
            if (text == nullptr || len < 1 || (int)text[0] > len - 1)
                return;
            int namelen = text[0];
            const char *name = (const char *)text + 1;
            if (!w->any) {
                w->any = true;
                w->first.assign(name, (size_t)namelen);
            }
            if ((size_t)namelen != strlen(w->c->custom_name) ||
                memcmp(name, w->c->custom_name, (size_t)namelen) != 0)
                return;
            // Set whether or not the value passes, so a later option of the same name is not
            // tried.
            w->found = true;
            const char *value = name + namelen;
            w->passed = condition_text_passes(w->c, value, len - 1 - namelen);
        },
        &w);
    // A missing custom option fails with every operator, and so does a missing SMPP tag. Ordinary
    // keys behave differently, see condition_holds.
    if (!w.found)
        xlog(XLOG_DEBUG2, "%s: no, qe has custom key `%.*s'\n", fn, (int)w.first.size(),
             w.first.data());
    return w.passed;
}

// The first present option of the key, copied (the walk hands out temporaries).
static mgp_option_t *first_option(QE *qe, int key)
{
    struct walk_t {
        int key;
        mgp_option_t *found;
    } w{key, nullptr};
    qe_foreach_option(
        qe,
        [](mgp_option_t *option, void *arg) {
            walk_t *w = static_cast<walk_t *>(arg);
            // Testing found first keeps a second option of the same key from replacing, and so
            // leaking, the copy. The caller must free it.
            if (w->found == nullptr && option->key == w->key)
                w->found = mgp_option_dup(option);
        },
        &w);
    return w.found;
}

// Parsing stops at the first non-digit: "12abc" counts as 12, and "abc" or a missing value as 0.
static long long condition_number(const condition_t *c)
{
    const char *text = mgp_option_get(c->value);
    return text != nullptr ? strtoll(text, nullptr, 10) : 0;
}

static bool condition_holds(const condition_t *c, QE *qe)
{
    static const char fn[] = "conditions_match";
    // Custom conditions must branch off first, because their key number is the same for every name
    // and a lookup by key would ignore the name.
    if (c->custom_name != nullptr)
        return custom_passes(c, qe);
    if (c->key >= CONDITION_SMPPOPTION_FIRST && c->key <= CONDITION_SMPPOPTION_LAST)
        return smppoption_passes(c, qe);

    mgp_option_t *option = first_option(qe, c->key);
    // "=", "^" and "$" therefore pass for an absent option whatever value the condition has, "<"
    // and ">" fail, and a pattern is tried on the empty text.
    if (option == nullptr)
        return text_passes(c, "", 0, "", 0); // both sides compare as empty texts
    bool holds = false;
    int len = 0;
    const char *text = mgp_option_get2(option, &len);
    switch (option->valuetype) {
    case MGP_TYPE_INT:
    // As numbers 9 is less than 10, which a text comparison would deny.
    case MGP_TYPE_TIME: {
        long long mine = option->valuetype == MGP_TYPE_TIME
                             ? (long long)mgp_option_gettime(option, 0)
                             : (long long)mgp_option_getint(option, 0);
        long long theirs = condition_number(c);
        switch (c->op) {
        case CONDITION_OP_EQ:
            holds = mine == theirs;
            break;
        case CONDITION_OP_LT:
            holds = mine < theirs;
            break;
        case CONDITION_OP_GT:
            holds = mine > theirs;
            break;
        // Begins and ends have no numeric meaning, so they use the option's text. A pattern never
        // holds for a number, it only logs the warning.
        case CONDITION_OP_BEGINS:
        case CONDITION_OP_ENDS:
            holds = condition_text_passes(c, text, len);
            break;
        case CONDITION_OP_REGEXP:
            xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", fn,
                 c->key);
            break;
        }
        break;
    }
    case MGP_TYPE_STRING:
        holds = condition_text_passes(c, text, len);
        break;
    // An option without a value is judged like an absent one.
    case MGP_TYPE_NONE:
        holds = text_passes(c, "", 0, "", 0);
        break;
    default:
        xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", fn, c->key);
        break;
    }
    // The option is our own copy from first_option, and text was obtained from it, so it is freed
    // only after the comparison.
    mgp_option_free(option);
    return holds;
}

// All conditions must hold, so an empty list matches every message.
int conditions_match(pbuf_t *conditions, QE *qe)
{
    static const char fn[] = "conditions_match";
    for (int i = 0; i < pbuf_size(conditions); i++) {
        const condition_t *c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
        if (c == nullptr)
            continue;
        if (!condition_holds(c, qe)) {
            xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", fn, c->key);
            return 0;
        }
    }
    return 1;
}
