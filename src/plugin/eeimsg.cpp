// EEI messages: value trees, the CBOR encoding in both directions and the log text.
//
// Encoding writes the bytes directly (the "qe" entry can also be added to a libcbor map).
// Decoding reads the bytes itself: a server is someone else's program, so every length it
// sends is checked against the bytes left and nesting is bounded before anything is
// allocated, which a generic tree loader does not promise.
#include <cbor.h>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/eei.h"
#include "connector/connector.h"
#include "routing/connectorgroup.h"
#include "runtime/memory.h"

// ---- Values and messages --------------------------------------------------------------

eei_named_value_t *eei_named_value_create(void)
{
    // The zeroed memory matters beyond the fields set here: a null values pointer means "no list
    // yet" to eei_append_pair, and int64value starts at 0.
    auto *v = static_cast<eei_named_value_t *>(kax_calloc(1, sizeof(eei_named_value_t)));
    v->valuetype = EEI_TYPE_NONE;
    vbuf_init0(&v->key);
    vbuf_init0(&v->strvalue);
    return v;
}

// A negative keylen means key is zero-terminated. Otherwise exactly keylen bytes are taken, which
// the decoder needs because its keys point into the received bytes and have no terminator. A null
// key leaves the name empty.
static eei_named_value_t *named_value_keyed(const char *key, int keylen, eei_type_t type)
{
    eei_named_value_t *v = eei_named_value_create();
    v->valuetype = type;
    if (key != nullptr) {
        if (keylen < 0)
            vbuf_append(&v->key, key);
        else
            vbuf_append2(&v->key, key, keylen);
    }
    return v;
}

static void named_value_free_void(void *v) { eei_named_value_free(static_cast<eei_named_value_t *>(v)); }

// The list owns its values: freeing it runs eei_named_value_free on the entries, which in turn
// frees their own lists, so a whole tree goes with its root.
static pbuf_t *named_value_list_create(void) { return pbuf_create(4, 4, named_value_free_void); }

eei_named_value_t *eei_named_value_create_string(const char *key, const char *value, int len)
{
    // An empty value gives null instead of a node, and eei_append_pair ignores null, so the result
    // can be passed on unchecked. The first byte decides even when len is given.
    if (value == nullptr || value[0] == 0)
        return nullptr;
    eei_named_value_t *v = named_value_keyed(key, -1, EEI_TYPE_STRING);
    vbuf_append2(&v->strvalue, value, len < 0 ? (int)strlen(value) : len);
    return v;
}

eei_named_value_t *eei_named_value_create_int(const char *key, int64_t value)
{
    eei_named_value_t *v = named_value_keyed(key, -1, EEI_TYPE_INT64);
    v->int64value = value;
    return v;
}

eei_named_value_t *eei_named_value_create_decimal(const char *key, double d)
{
    char buf[64];
    // Decimals travel as text with two digits after the point, since a value holds either a
    // string, an integer or a list: 1.5 becomes "1.50".
    snprintf(buf, sizeof buf, "%.2lf", d);
    eei_named_value_t *v = named_value_keyed(key, -1, EEI_TYPE_STRING);
    vbuf_append(&v->strvalue, buf);
    return v;
}

eei_named_value_t *eei_named_value_create_array(const char *key, int keylen)
{
    // Unlike the map version below, a negative keylen is not measured here but gives the array an
    // empty key.
    eei_named_value_t *v = named_value_keyed(key, keylen < 0 ? 0 : keylen, EEI_TYPE_ARRAY);
    v->values = named_value_list_create();
    return v;
}

eei_named_value_t *eei_named_value_create_map(const char *key, int keylen)
{
    eei_named_value_t *v = named_value_keyed(key, keylen, EEI_TYPE_MAP);
    v->values = named_value_list_create();
    return v;
}

// Changes the first entry with this key and stops. A key that is not in the list is not added, and
// later duplicates keep their values.
void eei_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t value)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = static_cast<eei_named_value_t *>(pbuf_getat(list, i));
        if (v == nullptr || vbuf_strcmp(&v->key, key) != 0)
            continue;
        // The old children and text are dropped before the type changes, so that nothing of the
        // former value stays behind an INT64 entry.
        pbuf_free_ptr(&v->values);
        vbuf_init(&v->strvalue);
        v->valuetype = EEI_TYPE_INT64;
        v->int64value = value;
        return;
    }
}

// Reads an integer from a value that may hold it as a number or as text. Text must start with a
// digit or a sign followed by a digit: "12abc" gives 12, while "abc", "-" and " 5" give def.
int64_t eei_named_value_get_int(const eei_named_value_t *v, int64_t def)
{
    if (v == nullptr)
        return def;
    if (v->valuetype == EEI_TYPE_INT64)
        return v->int64value;
    if (v->valuetype != EEI_TYPE_STRING)
        return def;
    const char *s = vbuf_notnull(&v->strvalue);
    const char *p = s;
    if (*p == '-' || *p == '+')
        p++;
    if (*p < '0' || *p > '9')
        return def;
    // The check above has made sure that there is at least one digit, so a 0 from here is a real
    // zero and not a failed conversion. Numbers out of range are clamped to the int64_t limits.
    return strtoll(s, nullptr, 10);
}

void eei_named_value_free(eei_named_value_t *v)
{
    if (v == nullptr)
        return;
    vbuf_freeptr(&v->key);
    vbuf_freeptr(&v->strvalue);
    // Frees the children through the free function given in named_value_list_create, so this call
    // recurses down the tree.
    pbuf_free(v->values);
    kax_free(v);
}

// Takes ownership of v and creates the list on the first append, which is why the caller passes
// the address of its list pointer. Null is ignored and leaves the list as it was.
void eei_append_pair(pbuf_t **list, eei_named_value_t *v)
{
    if (v == nullptr)
        return;
    if (*list == nullptr)
        *list = named_value_list_create();
    pbuf_append(*list, v);
}

// Ownership of v passes here in both cases: a container with children is appended, one without is
// freed. The caller must not use v afterwards.
void eei_append_list(pbuf_t **list, eei_named_value_t *v)
{
    if (v == nullptr)
        return;
    if (pbuf_size(v->values) > 0)
        eei_append_pair(list, v);
    else
        eei_named_value_free(v);
}

void eei_append_int(pbuf_t **list, const char *key, int keylen, int64_t value)
{
    eei_named_value_t *v = named_value_keyed(key, keylen, EEI_TYPE_INT64);
    v->int64value = value;
    eei_append_pair(list, v);
}

void eei_append_string(pbuf_t **list, const char *key, int keylen, const char *bytes, int len)
{
    eei_named_value_t *v = named_value_keyed(key, keylen, EEI_TYPE_STRING);
    // A null or empty string still appends an entry, in contrast to eei_named_value_create_string.
    // The encoder later leaves that entry out together with its key.
    if (bytes != nullptr && len > 0)
        vbuf_append2(&v->strvalue, bytes, len);
    eei_append_pair(list, v);
}

// Adds one map per member, and they all carry the group's name as key. A group with two connectors
// therefore appears as two entries with the same key, each with its own "name" and "weight", and
// readers of the list have to expect repeated keys.
void eei_add_group(const vbuf_t *name, pbuf_t *members, pbuf_t **list)
{
    for (int i = 0; i < pbuf_size(members); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
        if (item == nullptr || item->connector == nullptr)
            continue;
        eei_named_value_t *g = eei_named_value_create_map(vbuf_notnull(name), vbuf_length(name));
        eei_append_string(&g->values, "name", 4, item->connector->name, (int)strlen(item->connector->name));
        eei_append_int(&g->values, "weight", 6, item->weight);
        eei_append_pair(list, g);
    }
}

vbuf_t *eei_create_logmsg(void)
{
    // The text grows in small steps; a server's huge reply must not make its logging
    // quadratic or fill the log.
    vbuf_t *log = vbuf_create(0, 64);
    vbuf_setmaxlen(log, EEI_MAX_LOGTEXT);
    return log;
}

eei_data_t *eei_data_create(eei_cmd_t cmd)
{
    auto *msg = static_cast<eei_data_t *>(kax_calloc(1, sizeof(eei_data_t)));
    msg->cmd = cmd;
    for (vbuf_t *b : {&msg->filename, &msg->function_name, &msg->error_message, &msg->plugin_arg, &msg->route,
                      &msg->route_data, &msg->tpdu})
        vbuf_init0(b);
    // The log text exists from the start because the decoder appends to it without creating it.
    // The lists stay null until something is appended to them.
    msg->logmsg = eei_create_logmsg();
    return msg;
}

void eei_data_free(eei_data_t *msg)
{
    if (msg == nullptr)
        return;
    for (vbuf_t *b : {&msg->filename, &msg->function_name, &msg->error_message, &msg->plugin_arg, &msg->route,
                      &msg->route_data, &msg->tpdu})
        vbuf_freeptr(b);
    // The message owns these lists and the values in them. qe_client is not among the members
    // released here: it is borrowed and stays with whoever set it.
    for (pbuf_t *l : {msg->connectors, msg->connector, msg->qe_server, msg->dlrinfo, msg->groups, msg->args})
        pbuf_free(l);
    eei_named_value_free(msg->dbprofile);
    vbuf_destroy(msg->logmsg);
    kax_free(msg);
}

void eei_data_free_ptr(eei_data_t **msg)
{
    if (msg == nullptr)
        return;
    eei_data_free(*msg);
    *msg = nullptr;
}

// ---- Log text -------------------------------------------------------------------------

// Password values never reach a log, wherever they sit in a map.
static bool key_is_secret(const char *key, int len) { return len == 8 && strncasecmp(key, "password", 8) == 0; }

static void log_quoted(vbuf_t *log, const char *s, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    vbuf_appendbyte(log, '"');
    // start is the first byte not yet copied. Plain bytes are collected into a run and appended
    // together when an escape or the end comes, instead of one append per byte.
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            continue;
        vbuf_append2(log, s + start, (int)(i - start));
        start = i + 1;
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\b': esc[1] = 'b'; break;
        case '\f': esc[1] = 'f'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 15];
        }
        vbuf_append(log, esc);
    }
    vbuf_append2(log, s + start, (int)(len - start));
    vbuf_appendbyte(log, '"');
}

static void log_key(vbuf_t *log, const char *key, size_t len)
{
    // A null log means that logging is off, here and in the other log helpers. Callers use this to
    // hide a value: they pass null for a secret entry and everything beneath it stays out of the
    // text.
    if (log == nullptr)
        return;
    log_quoted(log, key, len);
    vbuf_append(log, ": ");
}

static void log_int(vbuf_t *log, int64_t v)
{
    if (log == nullptr)
        return;
    char buf[32];
    // Two bytes are held back for the separator. The longest int64_t text has 20 characters, so
    // the conversion has room and its error code need not be looked at.
    char *end = std::to_chars(buf, buf + sizeof buf - 2, v).ptr;
    *end++ = ',';
    *end++ = ' ';
    vbuf_append2(log, buf, (int)(end - buf));
}

static void log_uint(vbuf_t *log, uint64_t v)
{
    if (log == nullptr)
        return;
    char buf[32];
    char *end = std::to_chars(buf, buf + sizeof buf - 2, v).ptr;
    *end++ = ',';
    *end++ = ' ';
    vbuf_append2(log, buf, (int)(end - buf));
}

static void log_string(vbuf_t *log, const char *s, size_t len)
{
    if (log == nullptr)
        return;
    log_quoted(log, s, len);
    vbuf_append(log, ", ");
}

// Removes the trailing ", " (and the blank after an opening bracket) and closes.
static void log_close(vbuf_t *log, const char *closing)
{
    if (log == nullptr)
        return;
    // For example "{ "a": 1, " becomes "{ "a": 1 }", and a map without entries, "{ ", becomes "{
    // }".
    vbuf_chop_all(log, ", ");
    vbuf_append(log, closing);
}

// For a container inside another one: the separator after the bracket lets the next entry follow,
// and the outer log_close removes it if none does.
static void log_close_entry(vbuf_t *log, const char *closing)
{
    if (log == nullptr)
        return;
    log_close(log, closing);
    vbuf_append(log, ", ");
}

// ---- Encoding -------------------------------------------------------------------------
//
// Written straight into a byte string: the widths are fixed by the format, and building a
// libcbor tree first costs an allocation per item on every plug-in call.

namespace {
typedef std::string cbor_out_t;
// ENC_FAIL gives up the whole message. ENC_NOTHING means that the value has no content and the
// caller must take back the key it has already written. ENC_ITEM means that one complete item was
// appended.
enum { ENC_FAIL = -1, ENC_NOTHING = 0, ENC_ITEM = 1 };
} // namespace

// A head with the argument in exactly width bytes (0: the smallest form).
static void put_head(cbor_out_t &o, int major, uint64_t v, int width)
{
    // One head byte plus an argument of up to eight bytes.
    unsigned char b[9];
    unsigned char m = (unsigned char)(major << 5);
    if (width == 0) {
        // Arguments below 24 fit in the low five bits of the head byte itself: a byte string
        // (major 2) of length 5 starts with 0x45.
        if (v < 24) {
            o.push_back((char)(m | v));
            return;
        }
        width = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffULL ? 4 : 8;
    }
    // The low bits 24 to 27 announce an argument of 1, 2, 4 or 8 bytes, written with the high byte
    // first. The integer 300 takes width 2 and becomes 19 01 2c.
    b[0] = (unsigned char)(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
    for (int i = 0; i < width; i++)
        b[1 + i] = (unsigned char)(v >> (8 * (width - 1 - i)));
    o.append(reinterpret_cast<const char *>(b), (size_t)width + 1);
}

static void put_text(cbor_out_t &o, const char *s, size_t len)
{
    put_head(o, 3, len, 0);
    o.append(s, len);
}

// INT64 widths: the smallest form for 0 and above, every negative value in 8 bytes.
static void put_int64(cbor_out_t &o, int64_t v)
{
    // CBOR stores a negative number as -1 - v, so -5 is sent with the argument 4. The subtraction
    // cannot overflow: for INT64_MIN it gives INT64_MAX.
    if (v < 0)
        put_head(o, 1, (uint64_t)(-1 - v), 8);
    else
        put_head(o, 0, (uint64_t)v, 0);
}

// Takes four argument bytes for either sign, whatever the value: 1 is written as 1a 00 00 00 01
// and -1 as 3a 00 00 00 00.
static void put_int32(cbor_out_t &o, int32_t v)
{
    if (v < 0)
        put_head(o, 1, (uint64_t)(-1 - (int64_t)v), 4);
    else
        put_head(o, 0, (uint64_t)v, 4);
}

static int encode_value(cbor_out_t &o, const eei_named_value_t *v, vbuf_t *log);

// An indefinite map of the list's values; values that encode to nothing are left out with
// their keys.
static int encode_list(cbor_out_t &o, const pbuf_t *list, vbuf_t *log)
{
    // 0xbf opens a map without a count, because the number of pairs is not known until the values
    // have been tried. The 0xff at the end closes it, and without it a reader would run on into
    // what follows.
    o.push_back((char)0xbf);
    if (log != nullptr)
        vbuf_append(log, "{ ");
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = static_cast<const eei_named_value_t *>(pbuf_getat(list, i));
        if (v == nullptr)
            continue;
        const char *key = vbuf_notnull(&v->key);
        size_t keylen = (size_t)vbuf_length(&v->key);
        // A secret value is still encoded, but with a null log, which also covers everything
        // nested in it.
        vbuf_t *vlog = key_is_secret(key, (int)keylen) ? nullptr : log;
        // The lengths of log and output before the key, kept so that both can be cut back if the
        // value turns out empty. The log position is an offset and not a pointer because appending
        // may move the text.
        uint32_t mark = log != nullptr ? (uint32_t)vbuf_length(log) : 0;
        size_t omark = o.size();
        log_key(vlog, key, keylen);
        put_text(o, key, keylen);
        int r = encode_value(o, v, vlog);
        // The output is left half written here. That is acceptable because eei_serialize then
        // returns null and discards all of it.
        if (r == ENC_FAIL)
            return ENC_FAIL;
        if (r == ENC_NOTHING) {
            o.resize(omark);
            // A hidden entry has written nothing to the log, so there is nothing to take back.
            if (vlog != nullptr)
                vbuf_truncateat(log, vbuf_notnull(log) + mark);
        }
    }
    o.push_back((char)0xff);
    log_close(log, " }");
    return ENC_ITEM;
}

static int encode_value(cbor_out_t &o, const eei_named_value_t *v, vbuf_t *log)
{
    switch (v->valuetype) {
    case EEI_TYPE_STRING:
        if (vbuf_length(&v->strvalue) == 0)
            return ENC_NOTHING;
        // Values in lists go out as byte strings (major 2), while the message's own text fields
        // use text strings (major 3). The decoder accepts both kinds for a value, but text strings
        // alone for those fields.
        put_head(o, 2, (uint64_t)vbuf_length(&v->strvalue), 0);
        o.append(vbuf_notnull(&v->strvalue), (size_t)vbuf_length(&v->strvalue));
        log_string(log, vbuf_notnull(&v->strvalue), (size_t)vbuf_length(&v->strvalue));
        return ENC_ITEM;
    case EEI_TYPE_INT64:
        put_int64(o, v->int64value);
        log_int(log, v->int64value);
        return ENC_ITEM;
    case EEI_TYPE_ARRAY: {
        // A definite array: the elements are counted as they are written apart.
        cbor_out_t elements;
        uint64_t count = 0;
        if (log != nullptr)
            vbuf_append(log, "[ ");
        for (int i = 0; i < pbuf_size(v->values); i++) {
            auto *e = static_cast<const eei_named_value_t *>(pbuf_getat(v->values, i));
            if (e == nullptr)
                continue;
            uint32_t mark = log != nullptr ? (uint32_t)vbuf_length(log) : 0;
            // Elements have no key in the encoding; the key, often empty, appears in the log text
            // alone.
            log_key(log, vbuf_notnull(&e->key), (size_t)vbuf_length(&e->key));
            int r = encode_value(elements, e, log);
            if (r == ENC_FAIL)
                return ENC_FAIL;
            if (r == ENC_ITEM)
                count++;
            else if (log != nullptr)
                vbuf_truncateat(log, vbuf_notnull(log) + mark);
        }
        // An array whose elements are all empty counts as empty itself. The "[ " already logged is
        // removed by the caller, which cuts back to its mark from before the key.
        if (count == 0)
            return ENC_NOTHING;
        // The count has to come before the elements and is known only now, which is why they were
        // collected in their own buffer.
        put_head(o, 4, count, 0);
        o.append(elements);
        log_close_entry(log, " ]");
        return ENC_ITEM;
    }
    case EEI_TYPE_MAP:
        // Unlike an array, a map without content is still an item: it is written as bf ff and
        // keeps its key.
        if (encode_list(o, v->values, log) == ENC_FAIL)
            return ENC_FAIL;
        if (log != nullptr)
            vbuf_append(log, ", ");
        return ENC_ITEM;
    // A value that was never given a type makes the whole message fail instead of being left out.
    case EEI_TYPE_NONE:
    default:
        return ENC_FAIL;
    }
}

// A list of named values under key; a list that is empty is not set.
static bool put_list(cbor_out_t &o, const char *key, const pbuf_t *list, vbuf_t *log)
{
    // An absent list is no failure. False is kept for a value that cannot be encoded, and it stops
    // eei_serialize.
    if (pbuf_size(list) == 0)
        return true;
    log_key(log, key, strlen(key));
    put_text(o, key, strlen(key));
    if (encode_list(o, list, log) == ENC_FAIL)
        return false;
    if (log != nullptr)
        vbuf_append(log, ", ");
    return true;
}

static void put_text_field(cbor_out_t &o, const char *key, const vbuf_t *text, vbuf_t *log)
{
    // An empty field is left out with its key; the reader's message starts with empty buffers, so
    // nothing is lost.
    if (vbuf_length(text) == 0)
        return;
    // Up to the first zero byte.
    size_t len = strnlen(vbuf_notnull(text), (size_t)vbuf_length(text));
    log_key(log, key, strlen(key));
    log_string(log, vbuf_notnull(text), len);
    put_text(o, key, strlen(key));
    put_text(o, vbuf_notnull(text), len);
}

namespace {
// State carried through the walk over an entry's options. Ordinary options go straight to map. The
// two numbers are held back so that each is written once with a default, and options that may
// repeat are gathered per kind, because each kind becomes one array under one key.
struct qe_walk_t {
    cbor_out_t *map;
    vbuf_t *log;
    int64_t msgclass;
    int64_t charcode;
    cbor_out_t lists[4]; // SMPPOPTION, EXTRA_DESTADDR, PART_ID, CUSTOM_OPTION
    vbuf_t *listlogs[4];
};
} // namespace

static void qe_walk_option(mgp_option_t *o, void *arg)
{
    auto *w = static_cast<qe_walk_t *>(arg);
    // A plug-in server answers for the message, not for the logins that brought it.
    if (o == nullptr || o->key == MGP_KEY_PASSWORD || o->key == MGP_KEY_NEWPASSWORD)
        return;
    // Options of other types are ignored. Those that remain are either text or integers, the two
    // forms written below.
    if (o->valuetype != MGP_TYPE_STRING && o->valuetype != MGP_TYPE_TIME && o->valuetype != MGP_TYPE_INT &&
        o->valuetype != MGP_TYPE_INT64)
        return;
    int64_t number = o->valuetype == MGP_TYPE_INT64 ? o->u.value64 : o->valuetype == MGP_TYPE_INT ? o->u.value : 0;
    bool is_text = o->valuetype == MGP_TYPE_STRING || o->valuetype == MGP_TYPE_TIME;
    if (o->key == MGP_KEY_MSGCLASS || o->key == MGP_KEY_CHARCODE) {
        // The number may be stored as text, so "2" counts as 2. If the option occurs more than
        // once, the last one is kept.
        if (is_text)
            number = strtoll(vbuf_notnull(&o->vbuf), nullptr, 10);
        (o->key == MGP_KEY_MSGCLASS ? w->msgclass : w->charcode) = number;
        return;
    }
    int list = o->key == MGP_KEY_SMPPOPTION       ? 0
               : o->key == MGP_KEY_EXTRA_DESTADDR ? 1
               : o->key == MGP_KEY_PART_ID        ? 2
               : o->key == MGP_KEY_CUSTOM_OPTION  ? 3
                                                  : -1;
    // List elements are written without a key into their own buffer, other options as key and
    // value into the map.
    cbor_out_t &out = list >= 0 ? w->lists[list] : *w->map;
    vbuf_t *log = w->log;
    if (list >= 0) {
        // The list's log text is created with its first element. Without a log it stays null, and
        // so does log below, which switches off the logging of the element.
        if (log != nullptr && w->listlogs[list] == nullptr)
            w->listlogs[list] = vbuf_create(0, 64);
        log = w->listlogs[list];
        log_key(log, "", 0);
    } else {
        char kbuf[MGP_KEYWORD_BUFSIZE];
        const char *kw = mgp_getkeyword2(o->key, kbuf);
        size_t kwlen = strlen(kw);
        put_text(out, kw, kwlen);
        if (key_is_secret(kw, (int)kwlen) || o->key == MGP_KEY_NEWPASSWORD)
            log = nullptr;
        log_key(log, kw, kwlen);
    }
    if (is_text) {
        put_text(out, vbuf_notnull(&o->vbuf), (size_t)vbuf_length(&o->vbuf));
        log_string(log, vbuf_notnull(&o->vbuf), (size_t)vbuf_length(&o->vbuf));
    } else {
        put_int64(out, number);
        log_int(log, number);
    }
}

// The "qe" map of an entry (without its key).
static void encode_qe(cbor_out_t &o, QE *qe, vbuf_t *log)
{
    // The order must match the list numbers chosen in qe_walk_option, as the index is all that
    // connects an element to its key.
    static const char *const list_keys[4] = {"SMPPOPTION", "EXTRA_DESTADDR", "PART_ID", "CUSTOM_OPTION"};
    qe_walk_t w{};
    w.map = &o;
    w.log = log;
    // These defaults are sent when the entry has no such option, so both keys are present in every
    // "qe" map.
    w.msgclass = 1;
    w.charcode = 0;
    o.push_back((char)0xbf);
    if (log != nullptr)
        vbuf_append(log, "{ ");
    qe_foreach_option(qe, qe_walk_option, &w);
    put_text(o, "MSGCLASS", 8);
    put_int64(o, w.msgclass);
    put_text(o, "CHARCODE", 8);
    put_int64(o, w.charcode);
    log_key(log, "MSGCLASS", 8);
    log_int(log, w.msgclass);
    log_key(log, "CHARCODE", 8);
    log_int(log, w.charcode);
    for (int i = 0; i < 4; i++) {
        // A kind of option that did not occur is left out, key included.
        if (w.lists[i].empty())
            continue;
        put_text(o, list_keys[i], strlen(list_keys[i]));
        // 0x9f opens an array without a count, so the elements, already encoded during the walk,
        // can be appended as they are and closed with 0xff.
        o.push_back((char)0x9f);
        o.append(w.lists[i]);
        o.push_back((char)0xff);
        if (log != nullptr) {
            log_key(log, list_keys[i], strlen(list_keys[i]));
            vbuf_append(log, "[ ");
            // Each element's text ends in ", ", and log_close_entry removes the last one before
            // the bracket.
            vbuf_appendbuf(log, w.listlogs[i]);
            log_close_entry(log, " ]");
        }
    }
    for (vbuf_t *l : w.listlogs)
        vbuf_destroy(l);
    o.push_back((char)0xff);
    log_close(log, " }");
}

// Adds the entry to a caller's libcbor map. It encodes the bytes with the same code as
// eei_serialize and lets libcbor parse them into a tree, so both ways give the same content.
bool eei_cbor_add_qe(QE *qe, cbor_item_t *map, vbuf_t *logmsg)
{
    if (map == nullptr)
        return false;
    cbor_out_t bytes;
    log_key(logmsg, "qe", 2);
    encode_qe(bytes, qe, logmsg);
    if (logmsg != nullptr)
        vbuf_append(logmsg, ", ");
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &res);
    if (item == nullptr)
        return false;
    cbor_item_t *key = cbor_build_string("qe");
    // The map takes its own references to key and item, so the local ones are dropped below
    // whether or not the pair was added. A definite map that is already full makes this fail.
    bool ok = key != nullptr && cbor_map_add(map, (struct cbor_pair){key, item});
    if (key != nullptr)
        cbor_decref(&key);
    cbor_decref(&item);
    return ok;
}

// Returns the encoded message in memory from malloc, to be released with free, or null if a value
// cannot be encoded. The log text is rebuilt on each call and describes this encoding. Fields that
// are zero or empty are left out, so the other side must take a missing status, result or
// error_code as 0.
unsigned char *eei_serialize(eei_data_t *msg, size_t *size, int loglevel)
{
    if (msg == nullptr)
        return nullptr;
    if (msg->logmsg == nullptr)
        msg->logmsg = eei_create_logmsg();
    vbuf_t *log = msg->logmsg;
    // Drops the text of an earlier encoding or decoding of the same message, which would otherwise
    // stay in front of the new one.
    vbuf_init(log);
    vbuf_append(log, "{ ");
    cbor_out_t o;
    o.reserve(512);
    o.push_back((char)0xbf);
    // Whole values, as the reader keeps them: a low byte alone would turn a status of 256
    // into 0, "handled".
    if (msg->cmd != 0) {
        log_key(log, "cmd", 3);
        log_int(log, msg->cmd);
        put_text(o, "cmd", 3);
        put_int64(o, msg->cmd);
    }
    if (msg->status != 0) {
        log_key(log, "status", 6);
        log_int(log, msg->status);
        put_text(o, "status", 6);
        put_int64(o, msg->status);
    }
    if (msg->result != 0) {
        log_key(log, "result", 6);
        log_int(log, msg->result);
        put_text(o, "result", 6);
        put_int32(o, msg->result);
    }
    if (msg->function_mask != 0) {
        log_key(log, "function_mask", 13);
        log_uint(log, msg->function_mask);
        put_text(o, "function_mask", 13);
        // Sent unsigned in eight bytes whatever its value, so that a mask with the top bit set is
        // not taken for a negative number. The log uses log_uint for the same reason.
        put_head(o, 0, msg->function_mask, 8);
    }
    put_text_field(o, "filename", &msg->filename, log);
    put_text_field(o, "function_name", &msg->function_name, log);
    put_text_field(o, "plugin_arg", &msg->plugin_arg, log);
    put_text_field(o, "route", &msg->route, log);
    put_text_field(o, "route_data", &msg->route_data, log);
    if (msg->error_code != 0) {
        log_key(log, "error_code", 10);
        log_int(log, msg->error_code);
        put_text(o, "error_code", 10);
        put_int32(o, msg->error_code);
    }
    put_text_field(o, "error_message", &msg->error_message, log);
    put_text_field(o, "tpdu", &msg->tpdu, log);
    if (msg->qe_client != nullptr) {
        log_key(log, "qe", 2);
        put_text(o, "qe", 2);
        encode_qe(o, msg->qe_client, log);
        vbuf_append(log, ", ");
    }
    // A request built from a reply's message does not repeat it in the log.
    bool ok = put_list(o, "qe", msg->qe_server, nullptr) && put_list(o, "dlrinfo", msg->dlrinfo, log) &&
              put_list(o, "connector", msg->connector, log);
    if (ok && msg->dbprofile != nullptr) {
        // dbprofile is a single value and not a list, so it can be an empty string or array. Its
        // key is then taken back from output and log, as encode_list does for its entries.
        uint32_t mark = (uint32_t)vbuf_length(log);
        size_t omark = o.size();
        log_key(log, "dbprofile", 9);
        put_text(o, "dbprofile", 9);
        int r = encode_value(o, msg->dbprofile, log);
        if (r == ENC_FAIL)
            ok = false;
        else if (r == ENC_NOTHING) {
            o.resize(omark);
            vbuf_truncateat(log, vbuf_notnull(log) + mark);
        }
    }
    // The connectors are always encoded; the log level decides only whether they appear in the
    // text. Once a list has failed, the ones after it are not tried.
    ok = ok && put_list(o, "connectors", msg->connectors, loglevel >= XLOG_DEBUG2 ? log : nullptr) &&
         put_list(o, "groups", msg->groups, log) && put_list(o, "args", msg->args, log);
    // Closed before the failure check, so the log text is complete in form even when no bytes are
    // returned.
    log_close(log, " }");
    if (!ok)
        return nullptr;
    o.push_back((char)0xff);
    auto *out = static_cast<unsigned char *>(malloc(o.size()));
    if (out == nullptr)
        return nullptr;
    memcpy(out, o.data(), o.size());
    if (size != nullptr)
        *size = o.size();
    return out;
}

// Returns 0 once the message has been handed to the socket, otherwise -1. msg stays with the
// caller in both cases, and its log text describes what was encoded.
int eei_send(nng_socket socket, eei_data_t *msg, int loglevel)
{
    size_t size = 0;
    unsigned char *bytes = eei_serialize(msg, &size, loglevel);
    if (bytes == nullptr)
        return -1;
    nng_msg *m = nullptr;
    int rv = nng_msg_alloc(&m, 0);
    if (rv == 0)
        rv = nng_msg_append(m, bytes, size);
    // The append has copied the bytes into the nng message, so they can go whether or not it
    // succeeded.
    free(bytes);
    // A successful send passes ownership of m to nng, so it must not be touched afterwards. After
    // a failed one it is still ours, which is why it is freed in the error branch alone.
    if (rv == 0)
        rv = nng_sendmsg(socket, m, 0);
    if (rv != 0) {
        printf("%s: pid %ld nng_sendmsg returned %d\n", __func__, (long)getpid(), rv);
        fflush(stdout);
        nng_msg_free(m);
        return -1;
    }
    return 0;
}

// ---- Decoding -------------------------------------------------------------------------

namespace {
// The unread part of the input, from p up to but not including end. One reader serves the whole
// message, so values counts across all nested containers and its limit cannot be avoided by
// spreading values over many of them.
struct reader_t {
    const unsigned char *p;
    const unsigned char *end;
    int values; // named values made so far: a one-byte item must not cost a node each
};

// What arg means depends on major: the number itself, a string's length, or the count of elements
// or pairs. It is 0 for an indefinite item and for the break byte.
struct head_t {
    int major;
    int info;
    uint64_t arg;
    bool indefinite; // indefinite string, array or map
    bool brk;        // the break byte
};
} // namespace

static size_t left(const reader_t *r) { return (size_t)(r->end - r->p); }

// Reads the first byte of an item and its argument, but not the content. The argument need not be
// in its smallest form. After a false the position may have moved, so callers give up the message
// instead of trying again.
static bool read_head(reader_t *r, head_t *h)
{
    if (r->p >= r->end)
        return false;
    unsigned char b = *r->p++;
    h->major = b >> 5;
    h->info = b & 31;
    h->indefinite = false;
    h->brk = false;
    h->arg = 0;
    if (h->info < 24) {
        h->arg = (uint64_t)h->info;
        return true;
    }
    if (h->info <= 27) {
        // An info of 25 gives 1 << 1 = 2 argument bytes; after 19 01 2c arg is 300.
        size_t n = (size_t)1 << (h->info - 24);
        if (left(r) < n)
            return false;
        for (size_t i = 0; i < n; i++)
            h->arg = (h->arg << 8) | *r->p++;
        return true;
    }
    // 31 is the break in major 7 and an unknown length in majors 2 to 5. In the others, like the
    // values 28 to 30, it is refused.
    if (h->info == 31) {
        if (h->major == 7) {
            h->brk = true;
            return true;
        }
        if (h->major >= 2 && h->major <= 5) {
            h->indefinite = true;
            return true;
        }
    }
    return false;
}

// Looks at the next byte without consuming it; the caller steps over the break itself.
static bool at_break(const reader_t *r) { return r->p < r->end && *r->p == 0xff; }

// Whether the i-th entry of a container (string chunks, array items, map pairs) follows:
// 1 when it does, 0 at the container's end (its count reached, or the break of an
// indefinite one, which is consumed), -1 when the input ends first.
static int next_entry(reader_t *r, const head_t *h, uint64_t i)
{
    // A definite container ends by count alone, so the entry may still be missing from the input.
    // Reading its head detects that.
    if (!h->indefinite)
        return i < h->arg ? 1 : 0;
    if (r->p >= r->end)
        return -1;
    if (at_break(r)) {
        r->p++;
        return 0;
    }
    return 1;
}

// Reads a byte or text string's bytes (definite or chunked) into out; the declared
// lengths are checked against the bytes left.
static bool read_string_body(reader_t *r, const head_t *h, vbuf_t *out)
{
    if (!h->indefinite) {
        // The length is compared with the bytes left and not added to p first, as a length near
        // 2^64 would wrap around.
        if (h->arg > left(r))
            return false;
        // A null out reads past the string without keeping it, which is how skip_body uses this.
        if (out != nullptr)
            vbuf_append2(out, r->p, (int)h->arg);
        r->p += h->arg;
        return true;
    }
    for (uint64_t i = 0;; i++) {
        int more = next_entry(r, h, i);
        if (more <= 0)
            return more == 0;
        head_t c;
        // A chunk must be a definite string of the same kind as the whole. A chunk without a
        // length is refused, so strings do not nest and no recursion is needed.
        if (!read_head(r, &c) || c.major != h->major || c.indefinite || c.brk || c.arg > left(r))
            return false;
        if (out != nullptr)
            vbuf_append2(out, r->p, (int)c.arg);
        r->p += c.arg;
    }
}

// Skips one item; false when it does not parse.
static bool skip_item(reader_t *r, int depth);

// Skips the rest of an item whose head has been read. Callers that have looked at a head and do
// not want the item continue here, the others start at skip_item.
static bool skip_body(reader_t *r, const head_t *h, int depth)
{
    // A break is consumed by next_entry where a container may end. In a place where an item is due
    // it is an error.
    if (h->brk)
        return false;
    switch (h->major) {
    case 0:
    case 1:
        return true;
    case 2:
    case 3:
        return read_string_body(r, h, nullptr);
    case 4:
    case 5: {
        if (depth >= EEI_MAX_DEPTH)
            return false;
        int per = h->major == 5 ? 2 : 1;
        // An element takes at least one byte and a pair at least two, so a count beyond that
        // cannot be true. With 5 bytes left, a map that claims 3 pairs is refused, as 5 / 2 is 2.
        if (!h->indefinite && h->arg > left(r) / (size_t)per)
            return false;
        for (uint64_t i = 0;; i++) {
            int more = next_entry(r, h, i);
            if (more <= 0)
                return more == 0;
            for (int k = 0; k < per; k++)
                if (!skip_item(r, depth + 1))
                    return false;
        }
    }
    case 6:
        // A tag is followed by the one item it applies to. It counts as a level, so a long chain
        // of tags hits the depth limit instead of using up the stack.
        return skip_item(r, depth + 1);
    case 7:
        // Simple values and floats have no content beyond the argument, which read_head has
        // already consumed.
        return h->info < 28 || h->info == 31 ? true : false;
    }
    return false;
}

static bool skip_item(reader_t *r, int depth)
{
    if (depth > EEI_MAX_DEPTH)
        return false;
    head_t h;
    return read_head(r, &h) && skip_body(r, &h, depth);
}

// Appends a decoded value; the list grows by doubling, as a reply may hold many values.
static void append_decoded(pbuf_t **list, eei_named_value_t *v)
{
    // v must not be null: eei_append_pair would ignore it, and the list read on the next line
    // might then not exist.
    eei_append_pair(list, v);
    if ((*list)->chunksize < (*list)->used)
        (*list)->chunksize = (*list)->used;
}

static void unhandled_type(const char *func, int major)
{
    printf("%s: unhandled cbor data type %d\n", func, major);
    fflush(stdout);
}

static bool decode_value(reader_t *r, const head_t *h, eei_named_value_t *v, int depth, vbuf_t *log);

// Reads the entries of a map (head already read) into *list; entries whose key is not a
// definite text string are skipped, values of unsupported types dropped.
static bool decode_map(reader_t *r, const head_t *h, pbuf_t **list, int depth, vbuf_t *log)
{
    if (depth > EEI_MAX_DEPTH)
        return false;
    // A pair needs at least two bytes, so a false count is refused before anything is allocated
    // for it.
    if (!h->indefinite && h->arg > left(r) / 2)
        return false;
    if (log != nullptr)
        vbuf_append(log, "{ ");
    for (uint64_t i = 0;; i++) {
        int more = next_entry(r, h, i);
        if (more < 0)
            return false;
        if (more == 0)
            break;
        head_t kh;
        if (!read_head(r, &kh))
            return false;
        if (kh.major != 3 || kh.indefinite) {
            // The key's head has been read, so its body is skipped first and then the whole value.
            // Skipping just one of them would make the following value be read as a key.
            if (!skip_body(r, &kh, depth + 1) || !skip_item(r, depth + 1))
                return false;
            continue;
        }
        if (kh.arg > left(r))
            return false;
        // Points into the input and is not terminated, so its length goes with it everywhere.
        // Repeated keys are not merged: each becomes its own entry, in the order received.
        const char *key = reinterpret_cast<const char *>(r->p);
        size_t keylen = (size_t)kh.arg;
        r->p += kh.arg;
        head_t vh;
        if (!read_head(r, &vh) || vh.brk)
            return false;
        // Tags, floats and simple values have no counterpart among the value types, so the entry
        // is dropped while the rest of the map is still read.
        if (vh.major >= 6) {
            unhandled_type("eei_deserialize", vh.major);
            if (!skip_body(r, &vh, depth + 1))
                return false;
            continue;
        }
        // Counted before the node is allocated, so the limit also bounds the memory used.
        if (++r->values > EEI_MAX_VALUES)
            return false;
        eei_named_value_t *v = named_value_keyed(key, (int)keylen, EEI_TYPE_NONE);
        vbuf_t *vlog = log != nullptr && !key_is_secret(key, (int)keylen) ? log : nullptr;
        log_key(vlog, key, keylen);
        // v is not in the list yet, so it has to be freed here along with children it may already
        // have. Entries appended earlier belong to *list and are freed with its owner.
        if (!decode_value(r, &vh, v, depth + 1, vlog)) {
            eei_named_value_free(v);
            return false;
        }
        append_decoded(list, v);
    }
    log_close(log, " }");
    return true;
}

// Fills v from an item whose head has been read. On false v may be partly filled and still belongs
// to the caller, which frees it. Majors 6 and 7 are sorted out by the callers before they come
// here.
static bool decode_value(reader_t *r, const head_t *h, eei_named_value_t *v, int depth, vbuf_t *log)
{
    if (depth > EEI_MAX_DEPTH)
        return false;
    switch (h->major) {
    case 0:
    case 1:
        v->valuetype = EEI_TYPE_INT64;
        // Reverses the encoding of negative numbers: major 1 with argument 4 is -5.
        v->int64value = h->major == 0 ? (int64_t)h->arg : -1 - (int64_t)h->arg;
        log_int(log, v->int64value);
        return true;
    case 2:
    case 3:
        v->valuetype = EEI_TYPE_STRING;
        if (!read_string_body(r, h, &v->strvalue))
            return false;
        log_string(log, vbuf_notnull(&v->strvalue), (size_t)vbuf_length(&v->strvalue));
        return true;
    case 4: {
        v->valuetype = EEI_TYPE_ARRAY;
        v->values = named_value_list_create();
        // An element takes at least one byte, so a larger count is refused at once.
        if (!h->indefinite && h->arg > left(r))
            return false;
        if (log != nullptr)
            vbuf_append(log, "[ ");
        for (uint64_t i = 0;; i++) {
            int more = next_entry(r, h, i);
            if (more < 0)
                return false;
            if (more == 0)
                break;
            head_t eh;
            if (!read_head(r, &eh) || eh.brk)
                return false;
            // An unsupported element is dropped without a placeholder, so later ones move up: [1,
            // 1.5, 2] becomes a list of two values, 1 and 2.
            if (eh.major >= 6) {
                unhandled_type("eei_deserialize", eh.major);
                if (!skip_body(r, &eh, depth + 1))
                    return false;
                continue;
            }
            if (++r->values > EEI_MAX_VALUES)
                return false;
            eei_named_value_t *e = eei_named_value_create();
            log_key(log, "", 0);
            if (!decode_value(r, &eh, e, depth + 1, log)) {
                eei_named_value_free(e);
                return false;
            }
            append_decoded(&v->values, e);
        }
        log_close_entry(log, " ]");
        return true;
    }
    case 5:
        v->valuetype = EEI_TYPE_MAP;
        v->values = named_value_list_create();
        // depth is passed on unchanged, because it was already raised for this value when its
        // container read it.
        if (!decode_map(r, h, &v->values, depth, log))
            return false;
        if (log != nullptr)
            vbuf_append(log, ", ");
        return true;
    }
    return false;
}

// Compares the length as well, since key has no terminator: "cmd" must not match the start of a
// longer key.
static bool key_is(const char *key, size_t len, const char *name)
{
    return strlen(name) == len && memcmp(key, name, len) == 0;
}

// The order must be the same as in text_field, which finds the message's buffer by the index into
// this table.
static const char *const text_keys[] = {"filename", "function_name", "plugin_arg", "route",
                                        "route_data", "error_message", "tpdu"};

static vbuf_t *text_field(eei_data_t *msg, int i)
{
    vbuf_t *fields[] = {&msg->filename, &msg->function_name, &msg->plugin_arg, &msg->route,
                        &msg->route_data, &msg->error_message, &msg->tpdu};
    return fields[i];
}

// One top-level entry; false when the bytes do not parse.
static bool decode_entry(reader_t *r, eei_data_t *msg, const char *key, size_t keylen)
{
    vbuf_t *log = msg->logmsg;
    head_t h;
    if (!read_head(r, &h) || h.brk)
        return false;
    // The key plays no part here: an entry of an unsupported type is stepped over and its field
    // keeps its initial value.
    if (h.major >= 6) {
        unhandled_type("eei_deserialize", h.major);
        return skip_body(r, &h, 1);
    }
    // The positions are used below: the switch assigns by index, and the first four are limited to
    // 32 bits while function_mask may use all 64.
    static const char *const int_keys[] = {"cmd", "status", "result", "error_code", "function_mask"};
    for (int i = 0; i < 5; i++) {
        if (!key_is(key, keylen, int_keys[i]))
            continue;
        // A known key with the wrong type is skipped and does not refuse the message; the field
        // stays as it was.
        if (h.major > 1)
            return skip_body(r, &h, 1);
        // An argument above INT64_MAX wraps in this cast and could land in range: 2^64 - 1 would
        // give -1. The check that follows therefore looks at h.arg as well as v.
        int64_t v = h.major == 0 ? (int64_t)h.arg : -1 - (int64_t)h.arg;
        // A number that does not fit its field refuses the message: cut to 32 bits, a
        // failure code could read as success.
        if (i < 4 && (h.arg > (uint64_t)INT32_MAX || v < INT32_MIN || v > INT32_MAX))
            return false;
        switch (i) {
        case 0: msg->cmd = (eei_cmd_t)v; break;
        case 1: msg->status = (int)v; break;
        case 2: msg->result = (int32_t)v; break;
        case 3: msg->error_code = (int)v; break;
        // Taken from the unsigned argument, so the top bit survives. A negative number keeps its
        // bit pattern: -1 sets all 64 bits.
        case 4: msg->function_mask = h.major == 0 ? h.arg : (uint64_t)v; break;
        }
        log_key(log, key, keylen);
        if (i == 4)
            log_uint(log, msg->function_mask);
        else
            log_int(log, v);
        return true;
    }
    for (int i = 0; i < 7; i++) {
        if (!key_is(key, keylen, text_keys[i]))
            continue;
        if (h.major != 3)
            return skip_body(r, &h, 1);
        vbuf_t *field = text_field(msg, i);
        // Emptied first, so a key that occurs twice replaces the earlier text instead of adding to
        // it.
        vbuf_init(field);
        if (!read_string_body(r, &h, field))
            return false;
        log_key(log, key, keylen);
        log_string(log, vbuf_notnull(field), (size_t)vbuf_length(field));
        return true;
    }
    // Where each map goes and whether its content is logged. For the others a null log is handed
    // down, so neither key nor values appear in the text.
    struct {
        const char *key;
        pbuf_t **list;
        bool logged;
    } lists[] = {{"qe", &msg->qe_server, true},          {"dlrinfo", &msg->dlrinfo, true},
                 {"connector", &msg->connector, false},  {"connectors", &msg->connectors, false},
                 {"groups", &msg->groups, false},        {"args", &msg->args, true}};
    for (auto &l : lists) {
        if (!key_is(key, keylen, l.key))
            continue;
        if (h.major != 5)
            return skip_body(r, &h, 1);
        // A repeated key replaces the earlier list, as with the text fields. Within one map, by
        // contrast, repeated keys are all kept.
        pbuf_free_ptr(l.list);
        vbuf_t *vlog = l.logged ? log : nullptr;
        log_key(vlog, key, keylen);
        if (!decode_map(r, &h, l.list, 1, vlog))
            return false;
        if (vlog != nullptr)
            vbuf_append(vlog, ", ");
        return true;
    }
    if (key_is(key, keylen, "dbprofile")) {
        eei_named_value_t *v = named_value_keyed(key, (int)keylen, EEI_TYPE_NONE);
        // Decoded with a null log, so nothing of the profile gets into the log text.
        if (!decode_value(r, &h, v, 1, nullptr)) {
            eei_named_value_free(v);
            return false;
        }
        // The earlier profile is released only after the new one has been read completely.
        eei_named_value_free(msg->dbprofile);
        msg->dbprofile = v;
        return true;
    }
    // An unknown key is read past, so a message with additional entries is still accepted.
    return skip_body(r, &h, 1);
}

// Returns a new message that the caller frees with eei_data_free, or null if the input is empty,
// too large or malformed. There is no partial result: an error in one entry discards everything
// read before it. bytes is not changed and is not needed afterwards.
eei_data_t *eei_deserialize(const unsigned char *bytes, size_t len)
{
    if (bytes == nullptr || len == 0 || len > EEI_MAX_MESSAGE_SIZE)
        return nullptr;
    reader_t r{bytes, bytes + len, 0};
    head_t h;
    // The message must be a map. A lone break byte has major 7 and is refused by the same test.
    if (!read_head(&r, &h) || h.major != 5)
        return nullptr;
    if (!h.indefinite && h.arg > left(&r) / 2)
        return nullptr;
    eei_data_t *msg = eei_data_create(EEI_CMD_NOOP);
    vbuf_append(msg->logmsg, "{ ");
    bool ok = true;
    // A definite map ends after h.arg pairs, an indefinite one at its break. Input that ends
    // before the break is an error.
    for (uint64_t i = 0; ok && (h.indefinite || i < h.arg); i++) {
        if (h.indefinite) {
            if (r.p >= r.end) {
                ok = false;
                break;
            }
            if (at_break(&r)) {
                r.p++;
                break;
            }
        }
        head_t kh;
        if (!read_head(&r, &kh) || kh.brk) {
            ok = false;
            break;
        }
        if (kh.major != 3 || kh.indefinite) {
            // Both halves of the pair are skipped, so that the next round starts at a key again.
            ok = skip_body(&r, &kh, 1) && skip_item(&r, 1);
            continue;
        }
        if (kh.arg > left(&r)) {
            ok = false;
            break;
        }
        const char *key = reinterpret_cast<const char *>(r.p);
        r.p += kh.arg;
        ok = decode_entry(&r, msg, key, (size_t)kh.arg);
    }
    // Bytes left over after the map also refuse the message, so the length given must match the
    // content exactly.
    if (!ok || r.p != r.end) {
        eei_data_free(msg);
        return nullptr;
    }
    log_close(msg->logmsg, " }");
    return msg;
}
