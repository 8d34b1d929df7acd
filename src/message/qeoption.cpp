// Option access on queue entries: every key is routed to the one place it lives (a typed
// member, a header field, a plain field, an embedded buffer, the id, or the option list).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "message/qe.h"
#include "message/mgpkeys.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"

// ---- Where a key lives ----------------------------------------------------------------
//
// Every key that the option list does not hold has one row in qe_keys; the add, replace,
// read and delete operations below consult the row instead of knowing keys by name. A key
// without a row lives in the option list alone.

enum qe_place_t : uint8_t {
    QE_AT_TEXT,    // a text member (a number is kept as its text)
    QE_AT_INT,     // an integer member
    QE_AT_UDHNUM,  // a number of the user data header, which the first write creates
    QE_AT_FIELD,   // a plain number field of the entry
    QE_AT_BUFFER,  // an embedded text buffer; empty means absent
    QE_AT_ID,      // id_private and its decimal text id_s
    QE_AT_UDH,     // the header bytes: parsed into the header, never held as text
    QE_AT_BODYLEN, // derived from MESSAGE; cannot be set
};

// How a plain field also appears in the option list, where the stores and MGP see it.
enum qe_listed_t : uint8_t {
    QE_LIST_NO,
    QE_LIST_ONE,  // one entry, live or tombstone, follows every write and delete
    QE_LIST_MANY, // each write revives a tombstone or appends; the field caches the last
                  // value written and a delete leaves it (only the entries go)
};

// Rules of a row.
#define QE_RULE_TIME 0x01           // a time: addtime stores it in place, gettime reads the field
#define QE_RULE_NEGATIVE_UNSET 0x02 // a negative field reads as the caller's default
#define QE_RULE_UNSET_DEFAULT 0x04  // the integer readers' default is `unset`, whatever is passed
#define QE_RULE_NEVER_ABSENT 0x08   // a delete writes `unset` instead of deleting
#define QE_RULE_BODY 0x10           // read through qe_get_message
#define QE_RULE_CHARCODE 0x20       // text is a character code number or name

// The one slot the row's place names: text (TEXT) or integer (INT) member index, header
// (UDHNUM), field64 or field32 by width (FIELD), buffer index (BUFFER); none for the others.
union qe_slot_t {
    qe_text_index_t text;
    qe_int_index_t integer;
    int32_t udh_t::*header;
    time_t QE::*field64;
    int32_t QE::*field32;
    qe_text_index_t buffer;
};

struct qe_keyinfo_t {
    int key;
    qe_place_t place;
    qe_slot_t at;
    int type;      // what qe_option_gettype answers; MGP_TYPE_NONE: the list's entry does
    int width;     // 32: a number beyond 32 bits is refused; 64: any number is kept
    int64_t unset; // the value of the place when not set
    qe_listed_t listed;
    unsigned rules;
};

#define TEXT MGP_TYPE_STRING
#define INT MGP_TYPE_INT
#define LIST MGP_TYPE_NONE

static constexpr qe_keyinfo_t qe_keys[] = {
    // key                 place          slot                              type width unset               listed        rules
    {MGP_KEY_ID,                QE_AT_ID,      {},                               LIST, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_UDH,               QE_AT_UDH,     {},                               LIST, 32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_MESSAGELEN,        QE_AT_BODYLEN, {},                               INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_DELTIME,           QE_AT_FIELD,   {.field64 = &QE::deltime},        INT,  64, -1,                 QE_LIST_ONE,  QE_RULE_TIME},
    {MGP_KEY_INSTANCE,          QE_AT_FIELD,   {.field32 = &QE::instance},       INT,  32, -1,                 QE_LIST_MANY, 0},
    {MGP_KEY_ENDSECS,           QE_AT_FIELD,   {.field64 = &QE::endsecs},        INT,  64, -1,                 QE_LIST_NO,   QE_RULE_TIME | QE_RULE_NEGATIVE_UNSET},
    {MGP_KEY_ENDMSECS,          QE_AT_FIELD,   {.field32 = &QE::endmsecs},       INT,  32, INT32_MIN,          QE_LIST_NO,   QE_RULE_NEGATIVE_UNSET},
    {MGP_KEY_REMOTEIP,          QE_AT_BUFFER,  {.buffer = QE_T_REMOTEIP},        TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_XUSERNAME,         QE_AT_BUFFER,  {.buffer = QE_T_XUSERNAME},       TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_SOURCEPORT,        QE_AT_UDHNUM,  {.header = &udh_t::sourceport},   INT,  32, -1,                 QE_LIST_NO,   0},
    {MGP_KEY_DESTPORT,          QE_AT_UDHNUM,  {.header = &udh_t::destport},     INT,  32, -1,                 QE_LIST_NO,   0},
    {MGP_KEY_CONCATSMSREF,      QE_AT_UDHNUM,  {.header = &udh_t::concatref},    INT,  32, -1,                 QE_LIST_NO,   0},
    {MGP_KEY_CONCATSMSSEQ,      QE_AT_UDHNUM,  {.header = &udh_t::concatseq},    INT,  32, -1,                 QE_LIST_NO,   0},
    {MGP_KEY_CONCATSMSMAX,      QE_AT_UDHNUM,  {.header = &udh_t::concatmax},    INT,  32, -1,                 QE_LIST_NO,   0},
    {MGP_KEY_MESSAGE,           QE_AT_TEXT,    {.text = QE_T_MESSAGE},         TEXT, 64, 0,                  QE_LIST_NO,   QE_RULE_BODY},
    {MGP_KEY_SOURCEADDR,        QE_AT_TEXT,    {.text = QE_T_SOURCEADDR},      TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_SOURCESUBADDRESS,  QE_AT_TEXT,    {.text = QE_T_SOURCESUBADDR},   TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_DESTADDR,          QE_AT_TEXT,    {.text = QE_T_DESTADDR},        TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_USERNAME,          QE_AT_TEXT,    {.text = QE_T_USERNAME},        TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_ROUTE,             QE_AT_TEXT,    {.text = QE_T_ROUTE},           TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_CONNECTOR,         QE_AT_TEXT,    {.text = QE_T_CONNECTOR},       TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_SMSCID,            QE_AT_TEXT,    {.text = QE_T_SMSCID},          TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_ORIGSOURCEADDR,    QE_AT_TEXT,    {.text = QE_T_ORIGSOURCEADDR},  TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_ORIGDESTADDR,      QE_AT_TEXT,    {.text = QE_T_ORIGDESTADDR},    TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_CHARGE,            QE_AT_TEXT,    {.text = QE_T_CHARGE},          TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_CHARGE_COST,       QE_AT_TEXT,    {.text = QE_T_CHARGE_COST},     TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_CHARGE_RESELLER,   QE_AT_TEXT,    {.text = QE_T_CHARGE_RESELLER}, TEXT, 64, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_MESSAGEMODE,       QE_AT_INT,     {.integer = QE_I_MSGMODE},         INT,  32, -1,                 QE_LIST_NO,   QE_RULE_UNSET_DEFAULT},
    {MGP_KEY_MSGTYPE,           QE_AT_INT,     {.integer = QE_I_MSGTYPE},         INT,  32, MGP_MSGTYPE_NORMAL, QE_LIST_NO,   QE_RULE_NEVER_ABSENT},
    {MGP_KEY_CHARCODE,          QE_AT_INT,     {.integer = QE_I_CHARCODE},        INT,  32, 0,                  QE_LIST_NO,   QE_RULE_CHARCODE},
    {MGP_KEY_STARTSECS,         QE_AT_INT,     {.integer = QE_I_STARTSECS},       INT,  32, 0,                  QE_LIST_NO,   QE_RULE_TIME},
    {MGP_KEY_PDUSEQMAX,         QE_AT_INT,     {.integer = QE_I_NPDUS},           LIST, 32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_SOURCEADDRTON,     QE_AT_INT,     {.integer = QE_I_SOURCEADDRTON},   INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_SOURCEADDRNPI,     QE_AT_INT,     {.integer = QE_I_SOURCEADDRNPI},   INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_DESTADDRTON,       QE_AT_INT,     {.integer = QE_I_DESTADDRTON},     INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_DESTADDRNPI,       QE_AT_INT,     {.integer = QE_I_DESTADDRNPI},     INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_VP,                QE_AT_INT,     {.integer = QE_I_VP},              INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_DLR,               QE_AT_INT,     {.integer = QE_I_DLR},             INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_MSGCLASS,          QE_AT_INT,     {.integer = QE_I_MSGCLASS},        INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_PRIORITY,          QE_AT_INT,     {.integer = QE_I_PRIORITY},        INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_SMSCOP,            QE_AT_INT,     {.integer = QE_I_SMSCOP},          INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_STATUS,            QE_AT_INT,     {.integer = QE_I_MGPSTATUS},       INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_STARTMSECS,        QE_AT_INT,     {.integer = QE_I_STARTMSECS},      INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_DCS,               QE_AT_INT,     {.integer = QE_I_DCS},             INT,  32, 0,                  QE_LIST_NO,   0},
    {MGP_KEY_QPRIORITY,         QE_AT_INT,     {.integer = QE_I_QPRIORITY},       INT,  32, 0,                  QE_LIST_NO,   0},
};

#undef TEXT
#undef INT
#undef LIST

// Row index by key. Building it fails the compile check below when a key has two rows or
// lies outside the index.
#define QE_KEYINDEX_SIZE 256
struct qe_keyindex_t {
    int8_t row[QE_KEYINDEX_SIZE];
};

static constexpr qe_keyindex_t qe_keyindex_build()
{
    qe_keyindex_t index{};
    for (int8_t &r : index.row)
        r = -1;
    for (size_t i = 0; i < std::size(qe_keys); i++) {
        int key = qe_keys[i].key;
        if (key <= 0 || key >= QE_KEYINDEX_SIZE || index.row[key] != -1)
            return qe_keyindex_t{};
        index.row[key] = (int8_t)i;
    }
    return index;
}

static constexpr qe_keyindex_t qe_keyindex = qe_keyindex_build();
static_assert(qe_keyindex.row[0] == -1, "a key has two rows in qe_keys, or is out of range");

// Reading a union member other than the one a row set does not compile here, so a row
// whose slot does not match its place is caught.
static constexpr bool qe_keys_slots_match()
{
    for (const qe_keyinfo_t &k : qe_keys) {
        bool ok = true;
        switch (k.place) {
        case QE_AT_TEXT: ok = k.at.text >= 0 && k.at.text < QE_T_COUNT; break;
        case QE_AT_INT: ok = k.at.integer >= 0 && k.at.integer < QE_I_COUNT; break;
        case QE_AT_UDHNUM: ok = k.at.header != nullptr; break;
        case QE_AT_FIELD: ok = k.width == 64 ? k.at.field64 != nullptr : k.at.field32 != nullptr; break;
        case QE_AT_BUFFER: ok = k.at.buffer == QE_T_REMOTEIP || k.at.buffer == QE_T_XUSERNAME; break;
        default: break;
        }
        if (!ok)
            return false;
    }
    return true;
}
static_assert(qe_keys_slots_match(), "a row of qe_keys has no slot for its place");

// The row of a key; NULL for a key of the option list.
static const qe_keyinfo_t *keyinfo(int key)
{
    if (key <= 0 || key >= QE_KEYINDEX_SIZE || qe_keyindex.row[key] < 0)
        return nullptr;
    return &qe_keys[qe_keyindex.row[key]];
}

static bool is_member(const qe_keyinfo_t *k)
{
    return k->place == QE_AT_TEXT || k->place == QE_AT_INT;
}

// ---- Members ----------------------------------------------------------------------------
//
// A member keeps what an option would (type, value, save state, deleted mark) in a few
// bytes: the meta byte holds type, state and mark; an integer member's value is its
// 32-bit slot; a text member's value is its text, a number given to it its decimal text.
// Readers and the walk see a member through an option view (member_view) whose text is
// lent, never copied; the setters below follow the option setters rule for rule.

#define QE_META_STATE 0x03     // mgp_state_t
#define QE_META_DELETED 0x04   // deleted; the value stays
#define QE_META_TYPE 0x38      // mgp_type_t + 1
#define QE_META_TYPE_SHIFT 3
#define QE_META_HEAP 0x40      // texts: the text is in the heap block

static const uint8_t QE_META_FRESH = MGP_STATE_NEW | QE_META_DELETED; // type NONE

static mgp_type_t meta_type(uint8_t meta)
{
    return (mgp_type_t)(((meta & QE_META_TYPE) >> QE_META_TYPE_SHIFT) - 1);
}

static void meta_settype(uint8_t *meta, mgp_type_t type)
{
    *meta = (uint8_t)((*meta & ~QE_META_TYPE) | (((int)type + 1) << QE_META_TYPE_SHIFT));
}

static mgp_state_t meta_state(uint8_t meta) { return (mgp_state_t)(meta & QE_META_STATE); }

static void meta_setstate(uint8_t *meta, int state)
{
    *meta = (uint8_t)((*meta & ~QE_META_STATE) | (state & QE_META_STATE));
}

static void meta_setdeleted(uint8_t *meta, bool deleted)
{
    if (deleted)
        *meta |= QE_META_DELETED;
    else
        *meta &= (uint8_t)~QE_META_DELETED;
}

// A change: a NEW member stays NEW.
static void meta_updated(uint8_t *meta)
{
    if (meta_state(*meta) != MGP_STATE_NEW)
        meta_setstate(meta, MGP_STATE_UPDATED);
}

// The heap block of a text: its 32-bit length, the bytes, a NUL.
static unsigned char *text_block(const qe_text_t *t)
{
    unsigned char *block;
    memcpy(&block, t->bytes, sizeof(block));
    return block;
}

static const char *text_get(const qe_text_t *t, int *len)
{
    if (t->meta & QE_META_HEAP) {
        unsigned char *block = text_block(t);
        uint32_t n;
        memcpy(&n, block, sizeof(n));
        *len = (int)n;
        return (const char *)block + sizeof(n);
    }
    *len = t->inlen;
    return (const char *)t->bytes;
}

static void text_free(qe_text_t *t)
{
    if (t->meta & QE_META_HEAP)
        kax_free(text_block(t));
    t->meta &= (uint8_t)~QE_META_HEAP;
    t->inlen = 0;
    t->bytes[0] = 0;
}

// Stores len bytes as the text, which may be a piece of the old one. A block that holds the
// new text is kept (the text stays where it was, as a buffer's would); otherwise a short
// text goes inline and a long one to a new block of its exact size.
static void text_store(qe_text_t *t, const char *text, int len)
{
    if (text == nullptr || len < 0)
        len = 0;
    if (t->meta & QE_META_HEAP) {
        unsigned char *block = text_block(t);
        uint32_t have;
        memcpy(&have, block, sizeof(have));
        if ((uint32_t)len <= have) {
            if (len > 0)
                memmove(block + sizeof(have), text, (size_t)len);
            block[sizeof(have) + (size_t)len] = 0;
            uint32_t n = (uint32_t)len;
            memcpy(block, &n, sizeof(n));
            return;
        }
    }
    if (len < QE_TEXT_INLINE) {
        unsigned char copy[QE_TEXT_INLINE];
        if (len > 0)
            memcpy(copy, text, (size_t)len);
        text_free(t);
        if (len > 0)
            memcpy(t->bytes, copy, (size_t)len);
        t->bytes[len] = 0;
        t->inlen = (uint8_t)len;
        return;
    }
    uint32_t n = (uint32_t)len;
    unsigned char *block = (unsigned char *)kax_malloc(sizeof(n) + (size_t)len + 1);
    if (block == nullptr) {
        xlog(XLOG_FATAL, "%s: out of memory for %d bytes\n", __func__, len);
        abort();
    }
    memcpy(block, &n, sizeof(n));
    memcpy(block + sizeof(n), text, (size_t)len);
    block[sizeof(n) + (size_t)len] = 0;
    text_free(t);
    memcpy(t->bytes, &block, sizeof(block));
    t->meta |= QE_META_HEAP;
}

static void text_store_number(qe_text_t *t, int64_t value)
{
    char text[32];
    int n = snprintf(text, sizeof(text), "%lld", (long long)value);
    text_store(t, text, n);
}

static int64_t text_number(const qe_text_t *t)
{
    int len = 0;
    return (int64_t)strtoll(text_get(t, &len), nullptr, 10);
}

// What a rare member reads as while the entry has no block for them.
static const qe_text_t qe_text_fresh = {{0}, 0, QE_META_FRESH};

static const qe_text_t *text_r(const QE *qe, int i)
{
    if (i < QE_T_COMMON)
        return &qe->texts[i];
    return qe->raretexts != nullptr ? &qe->raretexts[i - QE_T_COMMON] : &qe_text_fresh;
}

// For writing: the block of the rare members is made on the first write to one.
static qe_text_t *text_w(QE *qe, int i)
{
    if (i < QE_T_COMMON)
        return &qe->texts[i];
    if (qe->raretexts == nullptr) {
        const int n = QE_T_COUNT - QE_T_COMMON;
        qe->raretexts = (qe_text_t *)kax_malloc(n * sizeof(qe_text_t));
        if (qe->raretexts == nullptr) {
            xlog(XLOG_FATAL, "%s: out of memory for a queue entry\n", __func__);
            abort();
        }
        for (int r = 0; r < n; r++)
            qe->raretexts[r] = qe_text_fresh;
    }
    return &qe->raretexts[i - QE_T_COMMON];
}

static qe_text_t *text_of(QE *qe, const qe_keyinfo_t *k) { return text_w(qe, k->at.text); }

static const qe_text_t *text_of(const QE *qe, const qe_keyinfo_t *k) { return text_r(qe, k->at.text); }

// mgp_option_setstring on a text member.
static void text_setstring(qe_text_t *t, const char *text, int len)
{
    if (text == nullptr || len < 0)
        len = 0;
    meta_setdeleted(&t->meta, false);
    int have = 0;
    const char *old = text_get(t, &have);
    if (meta_type(t->meta) == MGP_TYPE_STRING && have == len &&
        (len == 0 || memcmp(old, text, (size_t)len) == 0))
        return;
    meta_settype(&t->meta, MGP_TYPE_STRING);
    text_store(t, text, len);
    meta_updated(&t->meta);
}

// mgp_option_setint, setint64 or settime on a text member, by type.
static void text_setnumber(qe_text_t *t, mgp_type_t type, int64_t value)
{
    if (type == MGP_TYPE_INT)
        value = (int32_t)value;
    meta_setdeleted(&t->meta, false);
    if (meta_type(t->meta) == type && text_number(t) == value)
        return;
    meta_settype(&t->meta, type);
    text_store_number(t, value);
    meta_updated(&t->meta);
}

// mgp_option_setint on an integer member.
static void int_set(QE *qe, qe_int_index_t i, int32_t value)
{
    uint8_t *meta = &qe->intmeta[i];
    meta_setdeleted(meta, false);
    if (meta_type(*meta) == MGP_TYPE_INT && qe->ints[i] == value)
        return;
    meta_settype(meta, MGP_TYPE_INT);
    qe->ints[i] = value;
    meta_updated(meta);
}

// An integer member as the option readers read it: the default when deleted or never
// set (its value is always a 32-bit INT).
static int64_t int_read(const QE *qe, const qe_keyinfo_t *k, int64_t defval)
{
    uint8_t meta = qe->intmeta[k->at.integer];
    if ((meta & QE_META_DELETED) || meta_type(meta) != MGP_TYPE_INT)
        return defval;
    return qe->ints[k->at.integer];
}

static uint8_t *meta_w(QE *qe, const qe_keyinfo_t *k)
{
    return k->place == QE_AT_TEXT ? &text_w(qe, k->at.text)->meta : &qe->intmeta[k->at.integer];
}

static uint8_t meta_r(const QE *qe, const qe_keyinfo_t *k)
{
    return k->place == QE_AT_TEXT ? text_r(qe, k->at.text)->meta : qe->intmeta[k->at.integer];
}

// Lends bytes to an option as its text: the option must not write to it.
static void lend_text(mgp_option_t *o, const char *text, int len)
{
    o->vbuf.ptr = (unsigned char *)const_cast<char *>(text);
    o->vbuf.len = (uint32_t)len;
    o->vbuf.size = (uint32_t)len + 1;
    o->vbuf.flags = VBUF_FLAG_EXTERNAL;
}

// The member as an option of its key; an integer's text form only when with_text. Release
// with mgp_option_clear.
static void member_view(const QE *qe, const qe_keyinfo_t *k, mgp_option_t *o, bool with_text)
{
    mgp_option_init_with_key(o, k->key);
    uint8_t meta = meta_r(qe, k);
    o->valuetype = meta_type(meta);
    o->state = meta_state(meta);
    o->flags = (meta & QE_META_DELETED) ? MGP_OPTION_DELETED : 0;
    if (k->place == QE_AT_INT) {
        if (o->valuetype == MGP_TYPE_INT) {
            o->u.value = qe->ints[k->at.integer];
            if (with_text)
                vbuf_appendint64(&o->vbuf, o->u.value);
        }
        return;
    }
    const qe_text_t *t = text_r(qe, k->at.text);
    int len = 0;
    const char *text = text_get(t, &len);
    lend_text(o, text, len);
    switch (o->valuetype) {
    case MGP_TYPE_INT: o->u.value = (int32_t)text_number(t); break;
    case MGP_TYPE_INT64: o->u.value64 = text_number(t); break;
    case MGP_TYPE_TIME: o->u.tm = (time_t)text_number(t); break;
    default: break;
    }
}

// What a walk's callback did to a member's view: its save state and deleted mark.
static void member_takeback(QE *qe, const qe_keyinfo_t *k, const mgp_option_t *o)
{
    uint8_t meta = meta_r(qe, k);
    meta_setstate(&meta, o->state);
    meta_setdeleted(&meta, (o->flags & MGP_OPTION_DELETED) != 0);
    if (meta != meta_r(qe, k))
        *meta_w(qe, k) = meta;
}

// mgp_option_init_from on a text member: fresh, then the source's type and value.
static void text_init_from(qe_text_t *t, const mgp_option_t *source)
{
    text_free(t);
    t->meta = QE_META_FRESH;
    switch (source->valuetype) {
    case MGP_TYPE_INT: text_setnumber(t, MGP_TYPE_INT, source->u.value); break;
    case MGP_TYPE_INT64: text_setnumber(t, MGP_TYPE_INT64, source->u.value64); break;
    case MGP_TYPE_TIME: text_setnumber(t, MGP_TYPE_TIME, (int64_t)source->u.tm); break;
    case MGP_TYPE_STRING: text_setstring(t, (const char *)source->vbuf.ptr, (int)source->vbuf.len); break;
    default: break;
    }
}

void qe_members_init(QE *qe)
{
    for (qe_text_t &t : qe->texts)
        t = qe_text_fresh;
    qe->raretexts = nullptr;
    for (int i = 0; i < QE_I_COUNT; i++) {
        qe->ints[i] = 0;
        qe->intmeta[i] = QE_META_FRESH;
    }
    int_set(qe, QE_I_MSGTYPE, MGP_MSGTYPE_NORMAL);
    int_set(qe, QE_I_MGPSTATUS, MGP_STATUS_QUEUED);
    int_set(qe, QE_I_MSGMODE, MGP_MESSAGEMODE_NOT_SET);
    int_set(qe, QE_I_PRIORITY, MGP_PRIORITY_NORMAL);
    int_set(qe, QE_I_QPRIORITY, 3);
}

void qe_members_clear(QE *qe)
{
    for (qe_text_t &t : qe->texts)
        text_free(&t);
    if (qe->raretexts != nullptr) {
        for (int r = 0; r < QE_T_COUNT - QE_T_COMMON; r++)
            text_free(&qe->raretexts[r]);
        kax_free(qe->raretexts);
        qe->raretexts = nullptr;
    }
}

void qe_copy_members(QE *copy, const QE *qe)
{
    if (copy == nullptr || qe == nullptr)
        return;
    // The copy's texts are the source's bytes so far, heap blocks and the rare block
    // included: forget those before storing its own.
    copy->raretexts = nullptr;
    for (int i = 0; i < QE_T_COUNT; i++) {
        if (i >= QE_T_COMMON && qe->raretexts == nullptr)
            break;
        const qe_text_t *from = text_r(qe, i);
        qe_text_t *to = text_w(copy, i);
        int len = 0;
        const char *text = text_get(from, &len);
        to->meta = (uint8_t)(from->meta & ~(QE_META_HEAP | QE_META_STATE));
        to->inlen = 0;
        text_store(to, text, len);
        // A never-saved copy: every member NEW, its value and deleted mark kept.
        meta_setstate(&to->meta, MGP_STATE_NEW);
    }
    for (int i = 0; i < QE_I_COUNT; i++)
        meta_setstate(&copy->intmeta[i], MGP_STATE_NEW);
}

static int64_t field_get(const QE *qe, const qe_keyinfo_t *k)
{
    return k->width == 64 ? (int64_t)(qe->*k->at.field64) : (int64_t)(qe->*k->at.field32);
}

// A field as its readers see it: a negative value may stand for "not set".
static int64_t field_read(const QE *qe, const qe_keyinfo_t *k, int64_t defval)
{
    int64_t v = field_get(qe, k);
    return (k->rules & QE_RULE_NEGATIVE_UNSET) && v < 0 ? defval : v;
}

static void field_set(QE *qe, const qe_keyinfo_t *k, int64_t value)
{
    if (k->width == 64)
        qe->*k->at.field64 = (time_t)value;
    else
        qe->*k->at.field32 = (int32_t)value;
}

// ---- Small setters --------------------------------------------------------------------

// A C integer ("0x" hex, leading "0" octal, else decimal); false when the text does not
// start with one.
static bool parse_number(const char *text, int len, int64_t *value)
{
    std::string s(text != nullptr ? text : "", text != nullptr ? (size_t)len : 0);
    const char *p = s.c_str();
    char *end = nullptr;
    long long v = strtoll(p, &end, 0);
    if (end == p)
        return false;
    *value = (int64_t)v;
    return true;
}

static void set_id(QE *qe, int64_t id)
{
    qe->id_private = id;
    snprintf(qe->id_s, sizeof(qe->id_s), "%lld", (long long)id);
}

// A stored header that changes must be written again.
static void udh_changed(QE *qe)
{
    if (qe->udh_state == MGP_STATE_SAVED)
        qe->udh_state = MGP_STATE_UPDATED;
}

static int set_header_field(QE *qe, const qe_keyinfo_t *k, int32_t value)
{
    if (qe->udh == nullptr) {
        qe->udh = udh_create(0);
        if (qe->udh == nullptr)
            return -1;
    }
    qe->udh->*k->at.header = value;
    udh_changed(qe);
    return 0;
}

static void option_set_number(mgp_option_t *option, int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX)
        mgp_option_setint(option, (int32_t)value);
    else
        mgp_option_setint64(option, value);
}

// The list side of a listed field after the field took value.
static void field_list_follow(QE *qe, const qe_keyinfo_t *k, int64_t value)
{
    mgp_option_t *entry = nullptr;
    if (k->listed == QE_LIST_ONE)
        entry = mgp_option_getraw(qe->oh, k->key, 1);
    else if (k->listed == QE_LIST_MANY)
        entry = mgp_oh_get_deleted(qe->oh, k->key);
    else
        return;
    if (entry != nullptr)
        option_set_number(entry, value);
    else if (value >= INT32_MIN && value <= INT32_MAX)
        mgp_option_addint(qe_oh_make(qe), k->key, (int32_t)value);
    else
        mgp_option_addint64(qe_oh_make(qe), k->key, value);
}

static void set_decimal_text(qe_text_t *t, int64_t value)
{
    char text[32];
    int n = snprintf(text, sizeof(text), "%lld", (long long)value);
    text_setstring(t, text, n);
}

static void refuse_messagelen(const char *caller, const QE *qe, int64_t value)
{
    xlog(XLOG_ERROR, "%s: Trying to set message len to %d on message %s\n", caller,
         (int)value, qe->id_s);
}

// A list key: a tombstone of the key takes the value, else a new entry is appended.
template <typename Set, typename Add>
static int list_reuse_or_add(QE *qe, int key, Set set, Add add)
{
    mgp_option_t *entry = mgp_oh_get_deleted(qe->oh, key);
    if (entry != nullptr) {
        set(entry);
        return 0;
    }
    return add();
}

// Stores a number in the place of a key with a row. Text places take its decimal text;
// a 32-bit place refuses a number beyond 32 bits.
static int store_number(QE *qe, const qe_keyinfo_t *k, int64_t value)
{
    switch (k->place) {
    case QE_AT_TEXT:
        set_decimal_text(text_of(qe, k), value);
        return 0;
    case QE_AT_BUFFER:
        text_store_number(text_w(qe, k->at.buffer), value);
        return 0;
    case QE_AT_ID:
        set_id(qe, value);
        return 0;
    default:
        break;
    }
    if (k->width == 32 && (value < INT32_MIN || value > INT32_MAX))
        return -1;
    switch (k->place) {
    case QE_AT_INT:
        int_set(qe, k->at.integer, (int32_t)value);
        return 0;
    case QE_AT_UDHNUM:
        return set_header_field(qe, k, (int32_t)value);
    case QE_AT_FIELD:
        field_set(qe, k, value);
        field_list_follow(qe, k, value);
        return 0;
    default:
        return -1;
    }
}

// ---- Reading --------------------------------------------------------------------------

const char *qe_get_message(const QE *qe, int *len, int *flags)
{
    if (flags != nullptr)
        *flags = 0;
    if (qe == nullptr) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    const mgp_option_t *np = mgp_option_get0(qe->oh, MGP_KEY_MESSAGE_NOT_PERSISTED);
    if (np != nullptr) {
        if (flags != nullptr)
            *flags |= 1;
        return mgp_option_get2(np, len);
    }
    const qe_text_t *t = &qe->texts[QE_T_MESSAGE];
    if (t->meta & QE_META_DELETED) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    int n = 0;
    const char *text = text_get(t, &n);
    if (len != nullptr)
        *len = n;
    return text;
}

const char *qe_option_get2(const QE *qe, int key, int *len)
{
    if (len != nullptr)
        *len = 0;
    if (qe == nullptr)
        return nullptr;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k == nullptr)
        return mgp_oh_get2(qe->oh, key, len);
    int n = 0;
    switch (k->place) {
    case QE_AT_ID:
        if (len != nullptr)
            *len = (int)strlen(qe->id_s);
        return qe->id_s;
    case QE_AT_TEXT:
        if (k->rules & QE_RULE_BODY)
            return qe_get_message(qe, len, nullptr);
        if (text_of(qe, k)->meta & QE_META_DELETED)
            return nullptr;
        return text_get(text_of(qe, k), len != nullptr ? len : &n);
    case QE_AT_BUFFER: {
        const char *text = text_get(text_r(qe, k->at.buffer), &n);
        if (n == 0)
            return nullptr;
        if (len != nullptr)
            *len = n;
        return text;
    }
    case QE_AT_INT:
    case QE_AT_UDHNUM:
        return nullptr;
    default:
        // Listed fields answer from their entries; the others have none there.
        return mgp_oh_get2(qe->oh, key, len);
    }
}

const char *qe_option_get(const QE *qe, int key) { return qe_option_get2(qe, key, nullptr); }

int qe_option_to_vbuf(const QE *qe, int key, vbuf_t *buf)
{
    if (buf == nullptr)
        return -1;
    vbuf_init(buf);
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    if (text == nullptr)
        return -1;
    vbuf_append2(buf, text, len);
    return 0;
}

int qe_option_append_vbuf(const QE *qe, int key, vbuf_t *buf)
{
    if (buf == nullptr)
        return -1;
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    if (text == nullptr)
        return -1;
    vbuf_append2(buf, text, len);
    return 0;
}

time_t qe_option_gettime(const QE *qe, int key, time_t defval)
{
    if (qe == nullptr)
        return defval;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k != nullptr && k->place == QE_AT_FIELD && (k->rules & QE_RULE_TIME))
        return (time_t)field_read(qe, k, defval);
    if (k != nullptr && k->place == QE_AT_INT)
        return int_read(qe, k, (int64_t)defval);
    if (k != nullptr && is_member(k)) {
        mgp_option_t view;
        member_view(qe, k, &view, false);
        return mgp_option_gettime(&view, defval);
    }
    return mgp_oh_gettime(qe->oh, key, defval);
}

int32_t qe_option_getint(const QE *qe, int key, int32_t defval)
{
    const qe_keyinfo_t *k = keyinfo(key);
    if (k != nullptr && (k->rules & QE_RULE_UNSET_DEFAULT))
        defval = (int32_t)k->unset;
    if (qe == nullptr)
        return defval;
    if (k == nullptr)
        return mgp_oh_getint(qe->oh, key, defval);
    switch (k->place) {
    case QE_AT_BODYLEN: {
        const qe_text_t *t = &qe->texts[QE_T_MESSAGE];
        int len = 0;
        text_get(t, &len);
        return (t->meta & QE_META_DELETED) ? 0 : len;
    }
    case QE_AT_FIELD:
        // The low 32 bits of a 64-bit field.
        return (int32_t)(uint32_t)(uint64_t)field_read(qe, k, defval);
    case QE_AT_UDHNUM:
        return qe->udh != nullptr ? qe->udh->*k->at.header : defval;
    case QE_AT_INT:
        return (int32_t)int_read(qe, k, defval);
    case QE_AT_TEXT: {
        mgp_option_t view;
        member_view(qe, k, &view, false);
        return mgp_option_getint(&view, defval);
    }
    default:
        return mgp_oh_getint(qe->oh, key, defval);
    }
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t defval)
{
    const qe_keyinfo_t *k = keyinfo(key);
    if (k != nullptr && (k->rules & QE_RULE_UNSET_DEFAULT))
        defval = k->unset;
    if (qe == nullptr)
        return defval;
    if (k == nullptr)
        return mgp_oh_getint64(qe->oh, key, defval);
    // A 64-bit field, whole: DELTIME's unset -1 reads as -1, as the 32-bit reader gives it.
    if (k->place == QE_AT_FIELD && k->width == 64)
        return field_read(qe, k, defval);
    if (k->place == QE_AT_INT)
        return int_read(qe, k, defval);
    if (is_member(k)) {
        mgp_option_t view;
        member_view(qe, k, &view, false);
        return mgp_option_getint64(&view, defval);
    }
    int32_t d32 = defval < INT32_MIN ? INT32_MIN : defval > INT32_MAX ? INT32_MAX : (int32_t)defval;
    return qe_option_getint(qe, key, d32);
}

int qe_option_gettype(const QE *qe, int key)
{
    if (qe == nullptr)
        return MGP_TYPE_NONE;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k != nullptr && k->type != MGP_TYPE_NONE)
        return k->type;
    const mgp_option_t *entry = mgp_option_get0(qe->oh, key);
    return entry != nullptr ? entry->valuetype : MGP_TYPE_NONE;
}

time_t qe_expire_at(const QE *qe)
{
    int32_t vp = qe_option_getint(qe, MGP_KEY_VP, INT_MIN);
    time_t start = qe_option_gettime(qe, MGP_KEY_STARTSECS, 0);
    if (vp > 0 && start != 0)
        return start + vp;
    return 0;
}

// ---- Writing --------------------------------------------------------------------------

int qe_option_add2(QE *qe, int key, const char *text, int len)
{
    if (qe == nullptr || len < 0 || key < 1)
        return -1;
    if (text == nullptr)
        len = 0;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k == nullptr)
        return list_reuse_or_add(
            qe, key, [&](mgp_option_t *e) { mgp_option_setstring(e, text, len); },
            [&] { return mgp_oh_add0(qe_oh_make(qe), mgp_option_create_string(key, text, len)); });
    switch (k->place) {
    case QE_AT_BODYLEN: {
        int64_t v = 0;
        parse_number(text, len, &v);
        refuse_messagelen(__func__, qe, v);
        return -1;
    }
    case QE_AT_ID: {
        int64_t v = 0;
        parse_number(text, len, &v);
        set_id(qe, v);
        return 0;
    }
    case QE_AT_UDH: {
        int xlen = 0;
        return qe_update_udh(qe, (const unsigned char *)text, &xlen, len, 0);
    }
    case QE_AT_BUFFER:
        // The text may be the buffer's own bytes: text_store allows that.
        text_store(text_w(qe, k->at.buffer), text, len);
        return 0;
    case QE_AT_TEXT:
        text_setstring(text_of(qe, k), text, len);
        return 0;
    default:
        break;
    }
    if (k->rules & QE_RULE_CHARCODE) {
        std::string s(text != nullptr ? text : "", (size_t)len);
        int code = charcode_parse(s.c_str());
        int_set(qe, k->at.integer, code < 0 ? CHARCODE_LATIN1 : code);
        return 0;
    }
    // A number in its place: an empty text or one without a number leaves it deleted.
    qe_option_delete(qe, key);
    if (len == 0)
        return 0;
    int64_t v = 0;
    if (!parse_number(text, len, &v))
        return -1;
    return store_number(qe, k, v);
}

int qe_option_add(QE *qe, int key, const char *text)
{
    if (text == nullptr)
        return -1;
    return qe_option_add2(qe, key, text, (int)strlen(text));
}

int qe_option_addvbuf(QE *qe, int key, const vbuf_t *buf)
{
    if (buf == nullptr)
        return -1;
    return qe_option_add2(qe, key, (const char *)buf->ptr, (int)buf->len);
}

// The numeric adders: keys with a row take the value in their place when it fits there (a
// second, list copy of them would be sent and saved beside the real one); list keys go to
// add_to_list.
template <typename AddToList>
static int add_number(const char *caller, QE *qe, int key, int64_t value, AddToList add_to_list)
{
    if (qe == nullptr || key < 1)
        return -1;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k == nullptr)
        return add_to_list();
    if (k->place == QE_AT_BODYLEN) {
        refuse_messagelen(caller, qe, value);
        return -1;
    }
    return store_number(qe, k, value);
}

int qe_option_addint(QE *qe, int key, int32_t value)
{
    return add_number(__func__, qe, key, value, [&] {
        return list_reuse_or_add(
            qe, key, [&](mgp_option_t *e) { mgp_option_setint(e, value); },
            [&] { return mgp_option_addint(qe_oh_make(qe), key, value); });
    });
}

int qe_option_addint64(QE *qe, int key, int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX)
        return qe_option_addint(qe, key, (int32_t)value);
    return add_number(__func__, qe, key, value,
                      [&] { return mgp_option_addint64(qe_oh_make(qe), key, value); });
}

int qe_option_addtime(QE *qe, int key, time_t value)
{
    if (qe == nullptr || key < 1)
        return -1;
    const qe_keyinfo_t *k = keyinfo(key);
    // A time kept in 32 bits (STARTSECS) takes the low bits, as the stores always had it.
    if (k != nullptr && (k->rules & QE_RULE_TIME))
        return store_number(qe, k, k->width == 32 ? (int64_t)(int32_t)value : (int64_t)value);
    return qe_option_add0(qe, mgp_option_create_time(key, value));
}

int qe_option_add0(QE *qe, mgp_option_t *option)
{
    if (option == nullptr)
        return -1;
    int key = option->key;
    if (qe == nullptr || key < 1) {
        mgp_option_free(option);
        return -1;
    }
    const qe_keyinfo_t *k = keyinfo(key);
    if (k == nullptr)
        return mgp_oh_add0(qe_oh_make(qe), option);
    int rc = -1;
    bool usable = !mgp_option_isdeleted(option) && option->valuetype != MGP_TYPE_NONE;
    if (!usable) {
        // Nothing to file; a tombstone only makes sense inside the list.
    } else if (k->place == QE_AT_TEXT) {
        text_init_from(text_of(qe, k), option);
        rc = 0;
    } else if (option->valuetype == MGP_TYPE_STRING || k->place == QE_AT_UDH ||
               k->place == QE_AT_BUFFER) {
        int len = 0;
        const char *text = mgp_option_get2(option, &len);
        rc = qe_option_add2(qe, key, text, len);
    } else if (k->place == QE_AT_BODYLEN) {
        refuse_messagelen(__func__, qe, mgp_option_getint64(option, 0));
    } else if (k->listed == QE_LIST_MANY) {
        // The cached field, and the option itself joins the list.
        field_set(qe, k, mgp_option_getint(option, (int32_t)k->unset));
        return mgp_oh_add0(qe_oh_make(qe), option);
    } else {
        rc = store_number(qe, k, mgp_option_getint64(option, 0));
    }
    mgp_option_free(option);
    return rc;
}

int qe_option_replace2(QE *qe, int key, const char *text, int len)
{
    if (qe == nullptr)
        return -1;
    qe_option_delete(qe, key);
    if (text == nullptr)
        return 0;
    return qe_option_add2(qe, key, text, len);
}

int qe_option_replace(QE *qe, int key, const char *text)
{
    return qe_option_replace2(qe, key, text, text != nullptr ? (int)strlen(text) : 0);
}

int qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *buf)
{
    if (buf == nullptr)
        return qe_option_replace2(qe, key, nullptr, 0);
    return qe_option_replace2(qe, key, (const char *)buf->ptr, (int)buf->len);
}

int qe_option_set_vbuf(QE *qe, int key, const vbuf_t *buf)
{
    if (buf == nullptr || buf->len == 0)
        return qe_option_replace2(qe, key, nullptr, 0);
    return qe_option_replace2(qe, key, (const char *)buf->ptr, (int)buf->len);
}

int qe_option_replace0(QE *qe, mgp_option_t *option)
{
    if (option == nullptr)
        return -1;
    if (qe == nullptr) {
        mgp_option_free(option);
        return -1;
    }
    qe_option_delete(qe, option->key);
    return qe_option_add0(qe, option);
}

int qe_option_replaceint(QE *qe, int key, int32_t value)
{
    if (qe == nullptr || key < 1)
        return -1;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k == nullptr)
        return mgp_option_replaceint(qe_oh_make(qe), key, value);
    if (k->listed == QE_LIST_MANY) {
        field_set(qe, k, value);
        return mgp_option_replaceint(qe_oh_make(qe), key, value);
    }
    return qe_option_addint(qe, key, value);
}

int qe_option_replaceint64(QE *qe, int key, int64_t value)
{
    if (qe == nullptr || key < 1)
        return -1;
    if (keyinfo(key) == nullptr)
        return mgp_option_replaceint64(qe_oh_make(qe), key, value);
    if (value >= INT32_MIN && value <= INT32_MAX)
        return qe_option_replaceint(qe, key, (int32_t)value);
    return qe_option_addint64(qe, key, value);
}

int qe_option_replacetime(QE *qe, int key, time_t value)
{
    if (qe == nullptr)
        return -1;
    qe_option_delete(qe, key);
    return qe_option_addtime(qe, key, value);
}

int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen)
{
    if (qe == nullptr || hex == nullptr || hexlen < 0 || hexlen % 2 != 0)
        return -1;
    std::string bytes((size_t)hexlen / 2 + 1, '\0');
    int n = hex_decode2(hex, bytes.data(), hexlen);
    if (n < 0)
        return -1;
    text_setstring(&qe->texts[QE_T_MESSAGE], bytes.data(), n);
    return 0;
}

int qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len)
{
    // The name length must fit its one byte; a longer name would be read back cut short.
    if (qe == nullptr || name == nullptr || namelen < 0 || namelen > 254 || len < 0 ||
        (value == nullptr && len > 0))
        return -1;
    std::string text;
    text.reserve((size_t)(1 + namelen + len));
    text.push_back((char)(unsigned char)namelen);
    text.append(name, (size_t)namelen);
    if (len > 0)
        text.append(value, (size_t)len);
    return mgp_oh_add0(qe_oh_make(qe),
                       mgp_option_create_string(MGP_KEY_CUSTOM_OPTION, text.data(), (int)text.size()));
}

int qe_option_add_int_custom(QE *qe, int key, const char *value, int len)
{
    if (len <= 0)
        return -1;
    char name[32];
    int n = snprintf(name, sizeof(name), "0x%x", (unsigned)key);
    return qe_option_add_custom(qe, name, n, value, len);
}

// ---- Deleting -------------------------------------------------------------------------

// The header goes; a saved one must then be removed from the stores.
static void drop_udh(QE *qe)
{
    if (qe->udh == nullptr)
        return;
    udh_free(qe->udh);
    qe->udh = nullptr;
    qe->udh_flags |= QE_UDH_REMOVED;
}

void qe_option_delete(QE *qe, int key)
{
    if (qe == nullptr)
        return;
    const qe_keyinfo_t *k = keyinfo(key);
    if (k == nullptr) {
        mgp_option_delete(qe->oh, key);
        return;
    }
    switch (k->place) {
    case QE_AT_TEXT:
    case QE_AT_INT:
        if (k->rules & QE_RULE_NEVER_ABSENT)
            int_set(qe, k->at.integer, (int32_t)k->unset);
        else if (!(meta_r(qe, k) & QE_META_DELETED))
            meta_setdeleted(meta_w(qe, k), true);
        return;
    case QE_AT_UDHNUM:
        // Unset, so that no port or concatenation element is generated for it.
        if (qe->udh != nullptr) {
            qe->udh->*k->at.header = (int32_t)k->unset;
            udh_changed(qe);
        }
        return;
    case QE_AT_BUFFER:
        // An absent buffer stays as it is (a rare one without its block).
        if (text_r(qe, k->at.buffer)->inlen > 0 || (text_r(qe, k->at.buffer)->meta & QE_META_HEAP))
            text_store(text_w(qe, k->at.buffer), nullptr, 0);
        return;
    case QE_AT_UDH:
        drop_udh(qe);
        return;
    case QE_AT_FIELD:
        if (k->listed != QE_LIST_MANY)
            field_set(qe, k, k->unset);
        if (k->listed != QE_LIST_NO)
            mgp_option_delete(qe->oh, key);
        return;
    case QE_AT_ID:
    case QE_AT_BODYLEN:
        return;
    }
}

void qe_delete_nonsystem(QE *qe)
{
    if (qe == nullptr)
        return;
    static const int content[] = {MGP_KEY_DESTADDR, MGP_KEY_DLR,    MGP_KEY_MESSAGE,     MGP_KEY_SOURCEADDR,
                                  MGP_KEY_VP,       MGP_KEY_CHARGE, MGP_KEY_CHARGE_COST, MGP_KEY_CHARGE_RESELLER};
    for (int key : content)
        qe_option_delete(qe, key);
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        mgp_option_t *option = mgp_oh_at(qe->oh, i);
        if (option == nullptr || mgp_option_isdeleted(option))
            continue;
        if (!mgp_issystemkwh(mgp_getkwhfromkey(option->key)))
            mgp_option_setdeleted(option, 1);
    }
}

// ---- Iteration ------------------------------------------------------------------------

// An integer member as mgp_option_getint reads it.
static int32_t member_getint(const QE *qe, int key, int32_t defval)
{
    return (int32_t)int_read(qe, keyinfo(key), defval);
}

namespace {

struct Visit {
    QE *qe;
    qe_option_func_t func;
    void *arg;
    bool deleted;

    // A member: present when live and the extra rule allows. It is passed as a view, and
    // what the callback did to the view's state and deleted mark goes back to it. In the
    // deleted pass a live member that is skipped is passed as a tombstone of its key.
    void member(int key, bool rule = true)
    {
        const qe_keyinfo_t *k = keyinfo(key);
        bool live = !(meta_r(qe, k) & QE_META_DELETED);
        bool present = live && rule;
        if (present == deleted)
            return;
        if (!live || present) {
            mgp_option_t view;
            member_view(qe, k, &view, true);
            func(&view, arg);
            member_takeback(qe, k, &view);
            mgp_option_clear(&view);
        } else {
            tombstone(key);
        }
    }

    // Passes a temporary option of the key, given its value by fill.
    template <typename Fill>
    void temporary(int key, Fill fill)
    {
        mgp_option_t t;
        mgp_option_init_with_key(&t, key);
        fill(&t);
        func(&t, arg);
        mgp_option_clear(&t);
    }

    void tombstone(int key)
    {
        temporary(key, [](mgp_option_t *) {});
    }

    // A field or buffer: a temporary option made by fill when present.
    template <typename Fill>
    void field(int key, bool present, Fill fill)
    {
        if (present == deleted)
            return;
        if (!present) {
            tombstone(key);
            return;
        }
        temporary(key, fill);
    }

    // A buffer's text is lent to the temporary option.
    void buffer(int key, const qe_text_t *buf)
    {
        int len = 0;
        const char *text = text_get(buf, &len);
        field(key, len > 0, [&](mgp_option_t *t) {
            t->valuetype = MGP_TYPE_STRING;
            t->flags = 0;
            lend_text(t, text, len);
        });
    }

    void header()
    {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        if (qe->udh != nullptr)
            udh_generate(qe->udh, &bytes);
        bool present = bytes.len > 0;
        if (present && !deleted) {
            mgp_option_t t;
            mgp_option_init_string(&t, MGP_KEY_UDH, (const char *)bytes.ptr, (int)bytes.len);
            if (qe->udh_state != 0)
                t.state = qe->udh_state;
            func(&t, arg);
            // The callback may mark the header saved.
            qe->udh_state = t.state;
            mgp_option_clear(&t);
        } else if (!present && deleted) {
            tombstone(MGP_KEY_UDH);
        }
        vbuf_freeptr(&bytes);
    }

    void list(int onlykey = 0)
    {
        for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
            mgp_option_t *option = mgp_oh_at(qe->oh, i);
            if (option == nullptr || (onlykey > 0 && option->key != onlykey))
                continue;
            if (mgp_option_isdeleted(option) == (deleted ? 1 : 0))
                func(option, arg);
        }
    }
};

} // namespace

void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted)
{
    if (qe == nullptr || func == nullptr)
        return;
    Visit v{qe, func, arg, deleted != 0};
    v.field(MGP_KEY_ID, qe->id_s[0] != '\0', [&](mgp_option_t *t) { mgp_option_setstring(t, qe->id_s, -1); });
    v.member(MGP_KEY_SOURCEADDR);
    v.member(MGP_KEY_SOURCEADDRTON);
    v.member(MGP_KEY_SOURCEADDRNPI);
    v.member(MGP_KEY_SOURCESUBADDRESS);
    v.member(MGP_KEY_DESTADDR);
    v.member(MGP_KEY_DESTADDRTON);
    v.member(MGP_KEY_DESTADDRNPI);
    v.header();
    v.member(MGP_KEY_MESSAGE);
    v.member(MGP_KEY_VP);
    v.member(MGP_KEY_DLR);
    v.member(MGP_KEY_USERNAME);
    v.member(MGP_KEY_MSGTYPE);
    v.member(MGP_KEY_MSGCLASS);
    v.member(MGP_KEY_CHARCODE);
    int priority = member_getint(qe, MGP_KEY_PRIORITY, 0);
    v.member(MGP_KEY_PRIORITY, priority == MGP_PRIORITY_HIGH || priority == MGP_PRIORITY_LOW);
    v.buffer(MGP_KEY_REMOTEIP, text_r(qe, QE_T_REMOTEIP));
    v.member(MGP_KEY_SMSCOP);
    v.member(MGP_KEY_ROUTE);
    v.member(MGP_KEY_MESSAGEMODE, member_getint(qe, MGP_KEY_MESSAGEMODE, -1) > 0);
    v.member(MGP_KEY_CONNECTOR);
    v.member(MGP_KEY_STATUS);
    v.member(MGP_KEY_SMSCID);
    v.member(MGP_KEY_STARTSECS);
    v.member(MGP_KEY_STARTMSECS);
    v.field(MGP_KEY_ENDSECS, qe->endsecs > 0, [&](mgp_option_t *t) { mgp_option_settime(t, qe->endsecs); });
    v.field(MGP_KEY_ENDMSECS, qe->endmsecs != INT_MIN,
            [&](mgp_option_t *t) { mgp_option_setint(t, qe->endmsecs); });
    v.member(MGP_KEY_DCS);
    v.member(MGP_KEY_QPRIORITY);
    v.buffer(MGP_KEY_XUSERNAME, text_r(qe, QE_T_XUSERNAME));
    v.member(MGP_KEY_PDUSEQMAX, member_getint(qe, MGP_KEY_PDUSEQMAX, 0) > 0);
    v.member(MGP_KEY_ORIGSOURCEADDR);
    v.member(MGP_KEY_ORIGDESTADDR);
    v.member(MGP_KEY_CHARGE);
    v.member(MGP_KEY_CHARGE_COST);
    v.member(MGP_KEY_CHARGE_RESELLER);
    v.list();
}

void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg)
{
    qe_foreach_option2(qe, func, arg, 0);
}

void qe_foreach_oh_option2(QE *qe, qe_option_func_t func, void *arg, int deleted)
{
    if (qe == nullptr || func == nullptr)
        return;
    Visit v{qe, func, arg, deleted != 0};
    v.list();
}

void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg)
{
    qe_foreach_oh_option2(qe, func, arg, 0);
}

void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg)
{
    if (qe == nullptr || func == nullptr || key < 1)
        return;
    Visit v{qe, func, arg, false};
    v.list(key);
}

int qe_copy_to_oh(QE *qe, mgp_oh_t *oh)
{
    if (qe == nullptr || oh == nullptr)
        return -1;
    qe_foreach_option(
        qe, [](mgp_option_t *option, void *arg) { mgp_oh_add0((mgp_oh_t *)arg, mgp_option_dup(option)); },
        oh);
    return 0;
}

int qe_update_udh(QE *qe, const unsigned char *buf, int *xlen, int maxlen, int cdma)
{
    if (xlen != nullptr)
        *xlen = 0;
    if (qe == nullptr)
        return -1;
    bool existed = qe->udh != nullptr;
    bool was_saved = existed && qe->udh_state == MGP_STATE_SAVED;
    // The parsers free the header they are given when they fail.
    udh_t *udh = cdma ? udh_parse_cdma(qe->udh, buf, xlen, maxlen)
                      : udh_parse(qe->udh, buf, xlen, maxlen);
    qe->udh = udh;
    if (udh == nullptr) {
        if (existed)
            qe->udh_flags |= QE_UDH_REMOVED;
        return -1;
    }
    qe->udh_state = was_saved ? MGP_STATE_UPDATED : MGP_STATE_NEW;
    qe->udh_flags &= (uint8_t)~QE_UDH_REMOVED;
    return 0;
}
