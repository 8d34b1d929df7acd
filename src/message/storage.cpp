// The record codec of the stores: field tags, value encodings and the records built from
// them. Every reader measures what is left with end - p before it touches a byte, so a
// record cut short or a length from a damaged file never reads past the record.
#include "message/storage.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "connector/connector.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/routetarget.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "store/kwsession.h"
#include "store/sat.h"

namespace {

// Type bytes of an option value.
enum : uint8_t {
    // These numbers are written into stored records, so a changed or reused value would make
    // existing records decode wrongly. storage_packoption writes them and read_option switches on
    // them; a new type needs a case in both.
    STORAGE_TYPE_INT = 0,
    STORAGE_TYPE_STRING = 1,
    STORAGE_TYPE_TIME = 2,
    STORAGE_TYPE_INT64 = 3,
};

// Splits the value by shifts, so the stored order does not depend on the byte order of the
// machine: 0x01020304 is appended as 04 03 02 01.
void put_le32(vbuf_t *buf, uint32_t v)
{
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 24)};
    vbuf_append2(buf, b, 4);
}

// Low half first, then high half, which together with put_le32 gives eight little-endian bytes.
// The value 1 is stored as 01 followed by seven zero bytes.
void put_le64(vbuf_t *buf, uint64_t v)
{
    put_le32(buf, (uint32_t)v);
    put_le32(buf, (uint32_t)(v >> 32));
}

// Goes through unsigned char because plain char may be signed: a byte such as 0xF0 would otherwise
// be sign-extended and spoil the higher bits. The casts to uint32_t keep the shift by 24 out of
// signed arithmetic. The caller must have checked that 4 bytes are there.
uint32_t get_le32(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

// The counterpart of put_le64: the low half comes from p, the high half from p + 4. The caller
// must have checked for 8 bytes.
uint64_t get_le64(const char *p)
{
    return (uint64_t)get_le32(p) | (uint64_t)get_le32(p + 4) << 32;
}

// True when n more bytes lie in [p, end). It compares the remaining distance with n instead of
// forming p + n, so a huge length from a record cannot push a pointer out of range. A NULL p gives
// false, which lets a reader be called with the failed result of the one before it and simply fail
// again.
bool has(const char *p, const char *end, long n)
{
    return p != nullptr && end != nullptr && p <= end && end - p >= n;
}

// A 4-byte length and the bytes it counts; NULL when either does not fit.
const char *read_buffer(const char *p, const char *end, const char **bytes, int *len)
{
    if (!has(p, end, 4))
        return nullptr;
    // The length is taken as signed, so stored bytes FF FF FF FF become -1 and are refused below
    // instead of counting as about 4 GB.
    int32_t n = (int32_t)get_le32(p);
    p += 4;
    if (n < 0 || !has(p, end, n))
        return nullptr;
    *bytes = p;
    *len = n;
    // The bytes are not copied: *bytes points into the record, so the caller must copy them before
    // the record goes away. Both outputs stay untouched on failure.
    return p + n;
}

// A 2-byte big-endian length and the bytes it counts.
const char *read_short(const char *p, const char *end, const char **bytes, int *len)
{
    // storage_unpack_int2 yields 0 to 65535, so no test for a negative length is needed here as it
    // is in read_buffer.
    int n = 0;
    p = storage_unpack_int2(p, end, &n);
    if (p == nullptr || !has(p, end, n))
        return nullptr;
    *bytes = p;
    *len = n;
    return p + n;
}

// The value of an option field into a caller's option initialised with the key.
const char *read_option(const char *caller, const char *p, const char *end, mgp_option_t *option)
{
    // The type byte is read directly, so it needs its own check; the value readers called below
    // check their own bytes. The name in caller is used only for the log line, so that it shows
    // which public reader met the bad type.
    if (!has(p, end, 1))
        return nullptr;
    int type = (unsigned char)*p++;
    switch (type) {
    case STORAGE_TYPE_INT: {
        int32_t v = 0;
        p = storage_unpack_int4(p, end, &v);
        if (p != nullptr)
            mgp_option_setint(option, v);
        return p;
    }
    // Times are stored in 8 bytes, the same width as INT64, but keep a type byte of their own so
    // that the option comes back as a time and not as a plain number.
    case STORAGE_TYPE_TIME: {
        time_t v = 0;
        p = storage_unpack_time_t(p, end, &v);
        if (p != nullptr)
            mgp_option_settime(option, v);
        return p;
    }
    case STORAGE_TYPE_INT64: {
        int64_t v = 0;
        p = storage_unpack_int8(p, end, &v);
        if (p != nullptr)
            mgp_option_setint64(option, v);
        return p;
    }
    // The length in front of the text has 4 bytes here, unlike the 2-byte short strings of the
    // delivery report. The bytes are handed over with their length, so they need no terminator in
    // the record.
    case STORAGE_TYPE_STRING: {
        const char *bytes = nullptr;
        int len = 0;
        p = read_buffer(p, end, &bytes, &len);
        if (p != nullptr)
            mgp_option_setstring(option, bytes, len);
        return p;
    }
    // The width of an unknown type is not known, so the value cannot be stepped over and the
    // reader has to give up on the record.
    default:
        xlog(XLOG_INFO, "%s: unknown value type %d\n", caller, type);
        return nullptr;
    }
}

// A live option behind a tag of its own (report options, session options): the outer tag
// is written only when the option writes something, so a tag never stands alone.
void pack_tagged_option(vbuf_t *buf, int tag, const mgp_option_t *option)
{
    // Repeats the tests storage_packoption makes for a missing, deleted or never set option. They
    // must be made before the outer tag is appended, because bytes already in the buffer are not
    // taken back.
    if (option == nullptr || mgp_option_isdeleted(option) || option->valuetype == MGP_TYPE_NONE)
        return;
    // The result has two tags in a row. Outer tag 18 with an INT option of key 5 and value 7 gives
    // 18, 5, type 0, then 07 00 00 00; read_tagged_option expects just this after the 18.
    storage_addfieldkey(buf, tag);
    storage_packoption(buf, option);
}

// The complete option field after an outer tag; a new heap option in *option.
const char *read_tagged_option(const char *p, const char *end, mgp_option_t **option)
{
    // The caller has consumed the outer tag; the tag read here is the option's own key, which the
    // new option is created with.
    int key = 0;
    p = storage_getfieldkey(p, end, &key);
    if (p == nullptr)
        return nullptr;
    return storage_extractoption(p, end, key, option);
}

// Replaces the heap string *text by a NUL-terminated copy of the bytes; false when out of
// memory (the old text stays).
bool replace_text(char **text, const char *bytes, int len)
{
    // One byte more than the length for the terminator, so a value of length 0 becomes an empty
    // string and not NULL.
    char *s = (char *)kax_malloc((size_t)len + 1);
    if (s == nullptr)
        return false;
    // The copy is complete before the old text is freed, so *text points at a valid string or its
    // former value at any moment. Pointers that others hold into the old text are dead after this
    // call.
    memcpy(s, bytes, (size_t)len);
    s[len] = '\0';
    kax_free(*text);
    *text = s;
    return true;
}

// A buffer value as a NUL-terminated heap string replacing *text.
const char *read_string(const char *p, const char *end, char **text)
{
    const char *bytes = nullptr;
    int len = 0;
    p = read_buffer(p, end, &bytes, &len);
    if (p == nullptr)
        return nullptr;
    // NULL stands for a bad field and for failed memory alike; callers treat both as the end of
    // reading.
    return replace_text(text, bytes, len) ? p : nullptr;
}

// A short string into a typed address's text, creating the address when needed.
const char *read_typed_text(const char *p, const char *end, typed_address_t **address)
{
    // The address is created before the text is read, so a bad field can leave an empty address
    // behind in the caller's record, which keeps owning it.
    if (*address == nullptr)
        *address = typed_address_create();
    return storage_unpack_vbufp_64k(p, end, &(*address)->address);
}

// Stores one number of a typed address: ton selects which of the two fields gets it. The number is
// read first, so unlike in read_typed_text a bad field creates no address. Text, TON and NPI are
// separate fields and may come in any order, as whichever comes first creates the address.
const char *read_typed_int(const char *p, const char *end, typed_address_t **address, bool ton)
{
    int32_t v = 0;
    p = storage_unpack_int4(p, end, &v);
    if (p == nullptr)
        return nullptr;
    if (*address == nullptr)
        *address = typed_address_create();
    // Kept as the number stored: a store may hold any TON or NPI a peer gave.
    if (ton)
        (*address)->ton = v;
    else
        (*address)->npi = v;
    return p;
}

} // namespace

// ---- Writers ----------------------------------------------------------------------------

void storage_addfieldkey(vbuf_t *buf, int key)
{
    // 255 is left out of the short form because 0xFF announces the long one. Key 254 is the single
    // byte FE, key 255 becomes FF 00 00 00 FF, and key 300 becomes FF 00 00 01 2C. A negative key
    // also takes the long form.
    if (key >= 0 && key < 255) {
        vbuf_appendbyte(buf, key);
        return;
    }
    uint32_t k = (uint32_t)key;
    unsigned char b[5] = {0xFF, (unsigned char)(k >> 24), (unsigned char)(k >> 16),
                          (unsigned char)(k >> 8), (unsigned char)k};
    vbuf_append2(buf, b, 5);
}

// Each case writes tag, type byte and value together, so an option of another kind falls to the
// default and leaves no half field in the buffer.
void storage_packoption(vbuf_t *buf, const mgp_option_t *option)
{
    if (option == nullptr || mgp_option_isdeleted(option))
        return;
    switch (option->valuetype) {
    case MGP_TYPE_INT:
        storage_addfieldkey(buf, option->key);
        vbuf_appendbyte(buf, STORAGE_TYPE_INT);
        put_le32(buf, (uint32_t)option->u.value);
        break;
    case MGP_TYPE_TIME:
        storage_addfieldkey(buf, option->key);
        vbuf_appendbyte(buf, STORAGE_TYPE_TIME);
        // The cast through int64_t extends the sign first, so a negative time keeps its value in
        // the 8 stored bytes even where time_t is narrower.
        put_le64(buf, (uint64_t)(int64_t)option->u.tm);
        break;
    case MGP_TYPE_INT64:
        storage_addfieldkey(buf, option->key);
        vbuf_appendbyte(buf, STORAGE_TYPE_INT64);
        put_le64(buf, (uint64_t)option->u.value64);
        break;
    case MGP_TYPE_STRING:
        storage_addfieldkey(buf, option->key);
        vbuf_appendbyte(buf, STORAGE_TYPE_STRING);
        // An empty string is still written, with length 0, so an option set to an empty text is
        // told apart from one not set. The plain buffer and short string writers drop empty values
        // instead, apart from storage_packbuf.
        put_le32(buf, option->vbuf.len);
        vbuf_append2(buf, option->vbuf.ptr, (int)option->vbuf.len);
        break;
    default:
        break;
    }
}

void storage_addfield2(vbuf_t *buf, int key, const char *bytes, int len)
{
    if (bytes == nullptr || len <= 0)
        return;
    if (len > STORAGE_SHORT_MAX) {
        // The length has two bytes: a longer value cannot be kept whole. Cutting it (never
        // inside a UTF-8 character) keeps the fields after it readable.
        int cut = STORAGE_SHORT_MAX;
        // bytes[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut
        // lies inside a character and moves back, at most 3 steps as a UTF-8 character has at most
        // 4 bytes. With a 3-byte character starting at 65534, bytes[65535] is a continuation and
        // bytes[65534] is not, so 65534 bytes are kept.
        for (int back = 0; back < 3 && ((unsigned char)bytes[cut] & 0xC0) == 0x80; back++)
            cut--;
        xlog(XLOG_WARNING, "%s: field %d has %d bytes, cut to %d\n", __func__, key, len, cut);
        len = cut;
        if (len == 0)
            return;
    }
    storage_addfieldkey(buf, key);
    // Big-endian, as storage_unpack_int2 reads it: a length of 300 is written as 01 2C.
    unsigned char b[2] = {(unsigned char)(len >> 8), (unsigned char)len};
    vbuf_append2(buf, b, 2);
    vbuf_append2(buf, bytes, len);
}

void storage_addfield(vbuf_t *buf, int key, const char *text)
{
    if (text != nullptr)
        storage_addfield2(buf, key, text, (int)strlen(text));
}

void storage_addfield_vbuf(vbuf_t *buf, int key, const vbuf_t *value)
{
    if (value != nullptr)
        storage_addfield2(buf, key, (const char *)value->ptr, (int)value->len);
}

void storage_packbuf2(vbuf_t *buf, int key, const char *bytes, int len)
{
    if (len <= 0 || bytes == nullptr)
        return;
    storage_addfieldkey(buf, key);
    put_le32(buf, (uint32_t)len);
    vbuf_append2(buf, bytes, len);
}

void storage_packbuf(vbuf_t *buf, int key, const char *text)
{
    if (text == nullptr)
        return;
    int len = (int)strlen(text);
    // No test for length 0, unlike storage_packbuf2: an empty text still gives a tag and four zero
    // bytes, and reads back as an empty string instead of a missing one.
    storage_addfieldkey(buf, key);
    put_le32(buf, (uint32_t)len);
    vbuf_append2(buf, text, len);
}

void storage_packvbuf(vbuf_t *buf, int key, const vbuf_t *value)
{
    if (value != nullptr)
        storage_packbuf2(buf, key, (const char *)value->ptr, (int)value->len);
}

void storage_packint(vbuf_t *buf, int key, int32_t value)
{
    storage_addfieldkey(buf, key);
    put_le32(buf, (uint32_t)value);
}

void storage_packtime(vbuf_t *buf, int key, time_t value)
{
    storage_addfieldkey(buf, key);
    put_le64(buf, (uint64_t)(int64_t)value);
}

// ---- Readers ----------------------------------------------------------------------------

const char *storage_getfieldkey(const char *p, const char *end, int *key)
{
    // Two bytes: the key and at least one byte of its value. The shortest value encodings need
    // more than that, so a tag at the very end can only be a record cut short.
    if (!has(p, end, 2))
        return nullptr;
    unsigned char first = (unsigned char)*p;
    if (first != 0xFF) {
        *key = first;
        return p + 1;
    }
    // 0xFF, four key bytes, and the value must follow.
    if (!has(p, end, 6))
        return nullptr;
    // Unsigned bytes again, so that key bytes of 0x80 and above are not sign-extended.
    const unsigned char *u = (const unsigned char *)p + 1;
    *key = (int)((uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3]);
    // One marker byte and four key bytes are consumed; the sixth byte checked above belongs to the
    // value and is left for the next reader.
    return p + 5;
}

const char *storage_extractoption(const char *p, const char *end, int key, mgp_option_t **option)
{
    mgp_option_t *o = mgp_option_create(key);
    // The option is filled before it is published: *option is set only on success, so a caller
    // that started with NULL still has NULL after a bad field and nothing to free.
    p = read_option(__func__, p, end, o);
    if (p == nullptr) {
        mgp_option_free(o);
        return nullptr;
    }
    *option = o;
    return p;
}

const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *value)
{
    const char *bytes = nullptr;
    int len = 0;
    p = read_buffer(p, end, &bytes, &len);
    // The value is emptied and filled only after the length has been checked, so a bad field
    // leaves the caller's old content alone. With a NULL value the field is still measured and
    // stepped over, which is how unwanted fields are skipped.
    if (p != nullptr && value != nullptr) {
        vbuf_init(value);
        vbuf_append2(value, bytes, len);
    }
    return p;
}

const char *storage_extractvbufp(const char *p, const char *end, vbuf_t **valuep)
{
    const char *bytes = nullptr;
    int len = 0;
    // For members that are pointers to a buffer; storage_extractvbuf is the one for buffers
    // embedded in a structure. *valuep is not touched when the field is bad.
    p = read_buffer(p, end, &bytes, &len);
    if (p != nullptr)
        vbuf_setvbuf(valuep, bytes, len);
    return p;
}

const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *value)
{
    // A failed tag must end here: *key is then not set and there is no position to read a value
    // from.
    p = storage_getfieldkey(p, end, key);
    if (p == nullptr)
        return nullptr;
    return storage_extractvbuf(p, end, value);
}

const char *storage_unpack_string_64k(const char *p, const char *end, char **text)
{
    const char *bytes = nullptr;
    int len = 0;
    p = read_short(p, end, &bytes, &len);
    if (p == nullptr)
        return nullptr;
    return replace_text(text, bytes, len) ? p : nullptr;
}

const char *storage_unpack_vbufp_64k(const char *p, const char *end, vbuf_t **valuep)
{
    const char *bytes = nullptr;
    int len = 0;
    p = read_short(p, end, &bytes, &len);
    if (p != nullptr)
        vbuf_setvbuf(valuep, bytes, len);
    return p;
}

const char *storage_unpack_int2(const char *p, const char *end, int *value)
{
    if (!has(p, end, 2))
        return nullptr;
    *value = (int)((unsigned char)p[0]) << 8 | (unsigned char)p[1];
    return p + 2;
}

const char *storage_unpack_int4(const char *p, const char *end, int32_t *value)
{
    if (!has(p, end, 4))
        return nullptr;
    *value = (int32_t)get_le32(p);
    return p + 4;
}

const char *storage_unpack_int8(const char *p, const char *end, int64_t *value)
{
    if (!has(p, end, 8))
        return nullptr;
    *value = (int64_t)get_le64(p);
    return p + 8;
}

const char *storage_unpack_time_t(const char *p, const char *end, time_t *value)
{
    int64_t v = 0;
    p = storage_unpack_int8(p, end, &v);
    if (p != nullptr)
        *value = (time_t)v;
    return p;
}

// Microseconds travel in 4 bytes although suseconds_t may be wider; a fraction of a second stays
// below 1000000 and fits easily. storage_pack_dlr_flags narrows the value in the same way.
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *value)
{
    int32_t v = 0;
    p = storage_unpack_int4(p, end, &v);
    if (p != nullptr)
        *value = (suseconds_t)v;
    return p;
}

// ---- Message ----------------------------------------------------------------------------

void storage_pack_qe(vbuf_t *buf, QE *qe)
{
    // Four zero bytes in front of the options. qe_unpack_options does not expect them, so whoever
    // reads the record must step over them first.
    put_le32(buf, 0);
    qe_foreach_option(
        qe,
        [](mgp_option_t *option, void *arg) {
            // The id is the record's key; a body that must not be persisted never is.
            if (option->key == MGP_KEY_ID || option->key == MGP_KEY_MESSAGE_NOT_PERSISTED)
                return;
            // The lambda captures nothing; the buffer reaches it through arg, the last argument of
            // qe_foreach_option. Deleted and never set options are dropped by storage_packoption.
            storage_packoption((vbuf_t *)arg, option);
        },
        buf);
}

// Fills one option on the stack per field and copies its value into qe by type. An empty record is
// valid and adds nothing. Options read before a bad field stay in qe, so after -1 the caller holds
// a partly filled entry.
int qe_unpack_options(QE *qe, const char *bytes, int len)
{
    if (bytes == nullptr || len <= 0)
        return 0;
    const char *p = bytes;
    const char *end = bytes + len;
    while (p < end) {
        int key = 0;
        p = storage_getfieldkey(p, end, &key);
        if (p == nullptr)
            return -1;
        mgp_option_t option;
        // Initialised anew for each field, and cleared on every way out of the loop body, because
        // a string value may have given the option memory of its own.
        mgp_option_init_with_key(&option, key);
        p = read_option(__func__, p, end, &option);
        if (p == nullptr) {
            mgp_option_clear(&option);
            return -1;
        }
        // A status no writer gives is a bad field: readers take it for a value of the enum.
        if (key == MGP_KEY_STATUS && option.valuetype == MGP_TYPE_INT &&
            (option.u.value < MGP_STATUS_NOT_SET || option.u.value > MGP_STATUS_LAST)) {
            mgp_option_clear(&option);
            return -1;
        }
        // A record may carry several ids from the network; only the last one counts.
        if (key == MGP_KEY_MESSAGEIDIN)
            qe_option_delete(qe, key);
        // read_option sets one of four types, so what reaches the default is a string, and its
        // buffer is passed on.
        switch (option.valuetype) {
        case MGP_TYPE_INT:
            qe_option_addint(qe, key, option.u.value);
            break;
        case MGP_TYPE_TIME:
            qe_option_addtime(qe, key, option.u.tm);
            break;
        case MGP_TYPE_INT64:
            qe_option_addint64(qe, key, option.u.value64);
            break;
        default:
            qe_option_addvbuf(qe, key, &option.vbuf);
            break;
        }
        mgp_option_clear(&option);
    }
    return 0;
}

// ---- Message status -----------------------------------------------------------------------

void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *info)
{
    if (info == nullptr)
        return;
    // The start time and status are written even when 0; the user name is dropped when empty, so
    // the reader leaves info->username as the caller prepared it.
    storage_packtime(buf, MGP_KEY_STARTSECS, info->startsecs);
    storage_packint(buf, MGP_KEY_STATUS, (int32_t)info->status);
    storage_packvbuf(buf, MGP_KEY_USERNAME, &info->username);
}

int storage_unpack_qeinfo(qeinfo_t *info, const char *bytes, int len)
{
    if (info == nullptr || bytes == nullptr || len < 0)
        return -1;
    const char *p = bytes;
    const char *end = bytes + len;
    while (p < end) {
        int key = 0;
        p = storage_getfieldkey(p, end, &key);
        if (p == nullptr)
            return -1;
        if (key == MGP_KEY_STATUS) {
            int32_t status = 0;
            p = storage_unpack_int4(p, end, &status);
            // A status no writer gives is a bad field, not a value of the enum.
            if (p != nullptr && (status < MGP_STATUS_NOT_SET || status > MGP_STATUS_LAST))
                return -1;
            if (p != nullptr)
                info->status = (mgp_status_t)status;
        } else if (key == MGP_KEY_STARTSECS) {
            p = storage_unpack_time_t(p, end, &info->startsecs);
        } else if (key == MGP_KEY_USERNAME) {
            p = storage_extractvbuf(p, end, &info->username);
        } else {
            // A tag says nothing about the width of its value, so an unknown field cannot be
            // stepped over. Reading ends with success, and whatever follows the unknown field is
            // ignored; new fields therefore belong at the end of the record.
            break;
        }
        if (p == nullptr)
            return -1;
    }
    return 0;
}

// ---- Connector state ----------------------------------------------------------------------

void storage_pack_connectorstate(vbuf_t *buf, const connectorstate_t *state)
{
    if (state != nullptr && state->flags != 0)
        storage_packint(buf, 0, state->flags);
}

// An empty buffer is what the writer leaves for flags 0. The loop then does not run and
// state->flags keeps its value, so the caller must set it to 0 beforehand. Flags 1 arrive as the
// tag 00 and then 01 00 00 00.
int storage_unpack_connectorstate(const vbuf_t *bytes, connectorstate_t *state)
{
    if (bytes == nullptr || state == nullptr)
        return -1;
    const char *p = (const char *)bytes->ptr;
    const char *end = p + bytes->len;
    while (p < end) {
        int key = 0;
        p = storage_getfieldkey(p, end, &key);
        if (p == nullptr)
            return -1;
        if (key != 0)
            break;
        p = storage_unpack_int4(p, end, &state->flags);
        if (p == nullptr)
            return -1;
    }
    return 0;
}

// ---- Delivery report --------------------------------------------------------------------

#define DLR_HEAD_SIZE 48
// The highest key storage_unpack_dlr has a case for. A new field needs both a case and a higher
// limit: without the limit the loop stops before the switch, and without the case the value's own
// bytes would be read as the next tag.
#define DLR_KEY_MAX 22

void storage_pack_dlr(vbuf_t *buf, const dlr_t *dlr)
{
    if (dlr != nullptr)
        storage_pack_dlr_flags(buf, dlr, dlr->flags);
}

// The flags come in as a parameter so that dlr->flags is not read here. Fields are tagged, so
// their order matters little to the reader, but the head has no tags and must match
// storage_unpack_dlr position by position.
void storage_pack_dlr_flags(vbuf_t *buf, const dlr_t *dlr, int32_t flags)
{
    if (dlr == nullptr)
        return;
    put_le32(buf, (uint32_t)dlr->status);
    put_le32(buf, (uint32_t)flags);
    // Five times of 8 bytes after two numbers of 4 bytes make the 48 bytes of DLR_HEAD_SIZE. The
    // reader walks the same five members in the same order; swapping two would exchange their
    // meaning in stored records.
    for (time_t t : {dlr->created, dlr->expires, dlr->expired, dlr->submitted, dlr->donets})
        put_le64(buf, (uint64_t)(int64_t)t);
    const typed_address_t *src = dlr->sourceaddrin;
    const typed_address_t *dst = dlr->destaddrin;
    storage_addfield(buf, 0, dlr->sourceaddr);
    // A typed address is spread over three fields: text 1 with numbers 11 and 12 for the source,
    // text 3 with 13 and 14 for the destination. The numbers are written even when the text is
    // empty, so the address itself survives the round trip.
    if (src != nullptr) {
        storage_addfield_vbuf(buf, 1, src->address);
        storage_packint(buf, 11, src->ton);
        storage_packint(buf, 12, src->npi);
    }
    storage_addfield(buf, 2, dlr->destaddr);
    if (dst != nullptr) {
        storage_addfield_vbuf(buf, 3, dst->address);
        storage_packint(buf, 13, dst->ton);
        storage_packint(buf, 14, dst->npi);
    }
    storage_addfield(buf, 4, dlr->keyword);
    storage_addfield(buf, 5, dlr->keywordin);
    storage_addfield(buf, 6, dlr->connectorname);
    storage_addfield(buf, 7, dlr->route);
    storage_addfield(buf, 8, dlr->xusername);
    storage_addfield(buf, 9, dlr->dlraddress);
    storage_addfield(buf, 10, dlr->dlrpid);
    storage_packtime(buf, 15, dlr->delay.tv_sec);
    storage_packint(buf, 16, (int32_t)dlr->delay.tv_usec);
    // A list is stored as the same field repeated, once per part. The reader appends them as they
    // come, so the order is kept; an empty part is dropped by storage_addfield.
    for (int i = 0; i < pbuf_size(dlr->parts); i++)
        storage_addfield(buf, 17, (const char *)pbuf_getat(dlr->parts, i));
    storage_addfield(buf, 19, dlr->remoteip);
    for (int i = 0; i < dlr->options.options.used; i++)
        pack_tagged_option(buf, 18, (const mgp_option_t *)dlr->options.options.ptr[i]);
    storage_addfield(buf, 20, dlr->client);
    storage_addfield(buf, 21, dlr->pluginarg);
    // Last: a reader that knows no field 22 stops here and keeps the rest.
    storage_addfield(buf, 22, dlr->outconnector);
}

int storage_unpack_dlr(dlr_t *dlr, const char *bytes, int len)
{
    // The seven head reads below go unchecked because this test has already ensured their 4 + 4 +
    // 5 * 8 = 48 bytes. A record of exactly 48 bytes is complete and has no fields.
    if (dlr == nullptr || bytes == nullptr || len < DLR_HEAD_SIZE)
        return -1;
    const char *p = bytes;
    const char *end = bytes + len;
    p = storage_unpack_int4(p, end, &dlr->status);
    p = storage_unpack_int4(p, end, &dlr->flags);
    for (time_t *t : {&dlr->created, &dlr->expires, &dlr->expired, &dlr->submitted, &dlr->donets})
        p = storage_unpack_time_t(p, end, t);
    while (p < end) {
        int key = 0;
        p = storage_getfieldkey(p, end, &key);
        if (p == nullptr)
            return -1;
        if (key > DLR_KEY_MAX)
            break;
        // The text cases replace what dlr already holds, so for a repeated field the last one
        // wins. Keys 17 and 18 are lists and append instead.
        switch (key) {
        case 0: p = storage_unpack_string_64k(p, end, &dlr->sourceaddr); break;
        case 1: p = read_typed_text(p, end, &dlr->sourceaddrin); break;
        case 11: p = read_typed_int(p, end, &dlr->sourceaddrin, true); break;
        case 12: p = read_typed_int(p, end, &dlr->sourceaddrin, false); break;
        case 2: p = storage_unpack_string_64k(p, end, &dlr->destaddr); break;
        case 3: p = read_typed_text(p, end, &dlr->destaddrin); break;
        case 13: p = read_typed_int(p, end, &dlr->destaddrin, true); break;
        case 14: p = read_typed_int(p, end, &dlr->destaddrin, false); break;
        case 4:
            p = storage_unpack_string_64k(p, end, &dlr->keyword);
            if (p != nullptr) {
                // The keyword map's key points into the text just replaced.
                const char *k = dlr->keyword;
                // Skips leading zeros without copying: for "0012" the pointer ends at "12", for
                // "000" at the empty string behind the last zero. The terminator stops the loop.
                while (*k == '0')
                    k++;
                dlr->keyword_without_0 = k;
            }
            break;
        case 5: p = storage_unpack_string_64k(p, end, &dlr->keywordin); break;
        case 6: p = storage_unpack_string_64k(p, end, &dlr->connectorname); break;
        case 7: p = storage_unpack_string_64k(p, end, &dlr->route); break;
        case 8: p = storage_unpack_string_64k(p, end, &dlr->xusername); break;
        case 9: p = storage_unpack_string_64k(p, end, &dlr->dlraddress); break;
        case 10: p = storage_unpack_string_64k(p, end, &dlr->dlrpid); break;
        case 15: p = storage_unpack_time_t(p, end, &dlr->delay.tv_sec); break;
        case 16: p = storage_unpack_suseconds_t(p, end, &dlr->delay.tv_usec); break;
        case 17: {
            // Starts as NULL for each part, so replace_text makes a new string instead of freeing
            // the previous part; the pointer itself then goes into the array.
            char *part = nullptr;
            p = storage_unpack_string_64k(p, end, &part);
            if (p != nullptr) {
                if (dlr->parts == nullptr)
                    dlr->parts = pbuf_create(4, 0, nullptr);
                pbuf_append(dlr->parts, part);
            }
            break;
        }
        case 18: {
            // On success the new heap option goes over to dlr->options; on a bad field none was
            // handed out, so nothing is left to free here.
            mgp_option_t *option = nullptr;
            p = read_tagged_option(p, end, &option);
            if (p != nullptr)
                mgp_oh_add0(&dlr->options, option);
            break;
        }
        case 19: p = storage_unpack_string_64k(p, end, &dlr->remoteip); break;
        case 20: p = storage_unpack_string_64k(p, end, &dlr->client); break;
        case 21: p = storage_unpack_string_64k(p, end, &dlr->pluginarg); break;
        case 22: p = storage_unpack_string_64k(p, end, &dlr->outconnector); break;
        }
        // Fields read so far stay in dlr, which the caller still owns after -1.
        if (p == nullptr)
            return -1;
    }
    return 0;
}

// ---- Address-translation entry --------------------------------------------------------------

#define SAT_HEAD_SIZE 12
// The highest key storage_unpack_sat has a case for; the limit and the switch have to grow
// together.
#define SAT_KEY_MAX 13

// Every field after the 12-byte head (8 for the time, 4 for the charset) is a buffer with a 4-byte
// length. The reader relies on this when it ends a record with fewer than 4 bytes left after a
// tag.
void storage_pack_sat(vbuf_t *buf, const satentry_t *entry, const vbuf_t *destaddr, const vbuf_t *poolname)
{
    if (entry == nullptr)
        return;
    put_le64(buf, (uint64_t)(int64_t)entry->expire);
    put_le32(buf, (uint32_t)entry->origmessage_charset);
    // Field 0 is the address passed in, the key of the list the entry hangs in; field 3 is the
    // entry's own destaddr. The two are separate values and must not be merged.
    storage_packvbuf(buf, 0, destaddr);
    storage_packvbuf(buf, 1, entry->destfullname);
    storage_packvbuf(buf, 2, &entry->messageid);
    storage_packvbuf(buf, 3, &entry->destaddr);
    storage_packvbuf(buf, 4, entry->origmessage);
    storage_packvbuf(buf, 5, poolname);
    storage_packvbuf(buf, 6, &entry->reference);
    storage_packvbuf(buf, 7, entry->references);
    storage_packvbuf(buf, 8, entry->route);
    storage_packvbuf(buf, 9, &entry->sat_sourceaddr);
    storage_packvbuf(buf, 10, &entry->sourceaddr);
    storage_packvbuf(buf, 11, entry->sourcefullname);
    storage_packvbuf(buf, 12, entry->subject);
    storage_packvbuf(buf, 13, &entry->username);
}

satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname, vbuf_t *destaddr)
{
    if (bytes == nullptr || len < SAT_HEAD_SIZE)
        return nullptr;
    const char *p = bytes;
    const char *end = bytes + len;
    // Created only after the length check, so the early return has nothing to free. The two head
    // reads that follow cannot fail for the same reason.
    satentry_t *entry = satentry_create();
    p = storage_unpack_time_t(p, end, &entry->expire);
    p = storage_unpack_int4(p, end, &entry->origmessage_charset);
    while (p < end) {
        int key = 0;
        // The new position is kept in a variable of its own, so an end of record found here leaves
        // p valid and the entry is returned. Only a bad value further down makes p NULL and
        // discards the entry.
        const char *value = storage_getfieldkey(p, end, &key);
        // Too little left for a length: the record ends here.
        if (value == nullptr || end - value < 4 || key > SAT_KEY_MAX)
            break;
        p = value;
        // Members embedded in the entry use storage_extractvbuf, pointer members
        // storage_extractvbufp, which creates them on demand; a pointer whose field is absent
        // stays as satentry_create left it. Fields 0 and 5 go to the caller and are merely skipped
        // when it passed NULL.
        switch (key) {
        case 0: p = storage_extractvbuf(p, end, destaddr); break;
        case 1: p = storage_extractvbufp(p, end, &entry->destfullname); break;
        case 2: p = storage_extractvbuf(p, end, &entry->messageid); break;
        case 3: p = storage_extractvbuf(p, end, &entry->destaddr); break;
        case 4: p = storage_extractvbufp(p, end, &entry->origmessage); break;
        case 5: p = storage_extractvbuf(p, end, poolname); break;
        case 6: p = storage_extractvbuf(p, end, &entry->reference); break;
        case 7: p = storage_extractvbufp(p, end, &entry->references); break;
        case 8: p = storage_extractvbufp(p, end, &entry->route); break;
        case 9: p = storage_extractvbuf(p, end, &entry->sat_sourceaddr); break;
        case 10: p = storage_extractvbuf(p, end, &entry->sourceaddr); break;
        case 11: p = storage_extractvbufp(p, end, &entry->sourcefullname); break;
        case 12: p = storage_extractvbufp(p, end, &entry->subject); break;
        case 13: p = storage_extractvbuf(p, end, &entry->username); break;
        }
        if (p == nullptr) {
            xlog(XLOG_WARNING, "%s: corrupt entry, ignored\n", __func__);
            // The whole entry is given up, but destaddr and poolname may already have been filled
            // from earlier fields, so the caller should not use them after NULL.
            satentry_free(entry);
            return nullptr;
        }
    }
    return entry;
}

// ---- Keyword session ------------------------------------------------------------------------

#define KWSESSION_HEAD_SIZE 16
// The highest key storage_unpack_kwsession has a case for; keys 0 to 4 are all in use.
#define KWSESSION_KEY_MAX 4
#define KWSESSION_LB 0x1

void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *session)
{
    if (session == nullptr)
        return;
    const routetarget_t *target = session->target;
    put_le64(buf, (uint64_t)(int64_t)session->expires);
    put_le32(buf, (uint32_t)session->lifetime);
    // The head has a fixed size, so the flags are written even without a target, as 0. Time 8,
    // lifetime 4 and flags 4 make the 16 bytes of KWSESSION_HEAD_SIZE.
    put_le32(buf, target != nullptr && target->lb ? KWSESSION_LB : 0);
    storage_packvbuf(buf, 0, &session->destaddr);
    storage_packvbuf(buf, 2, &session->sourceaddr);
    // The fields from here on describe the target. A session without one ends after its addresses,
    // and the reader still gives it a new target with nothing added from fields.
    if (target == nullptr)
        return;
    storage_packvbuf(buf, 4, &target->username);
    // A connector is stored by name because its pointer means nothing to a later process. Entries
    // without a connector or a name are left out, and the order of the others is kept.
    for (int i = 0; i < pbuf_size(target->outs); i++) {
        const connector_t *connector = (const connector_t *)pbuf_getat(target->outs, i);
        const char *name = connector != nullptr ? connector_name(connector) : nullptr;
        if (name != nullptr)
            storage_packbuf(buf, 3, name);
    }
    for (int i = 0; i < pbuf_size(target->options); i++)
        pack_tagged_option(buf, 1, (const mgp_option_t *)pbuf_getat(target->options, i));
}

kwsession_t *storage_unpack_kwsession(const char *bytes, int len)
{
    if (bytes == nullptr || len < KWSESSION_HEAD_SIZE)
        return nullptr;
    const char *p = bytes;
    const char *end = bytes + len;
    kwsession_t *session = kwsession_create0();
    routetarget_t *target = routetarget_create();
    // Attached before any field is read, so the target belongs to the session from the start,
    // including on the way out through kwsession_free2.
    session->target = target;
    int32_t flags = 0;
    p = storage_unpack_time_t(p, end, &session->expires);
    p = storage_unpack_int4(p, end, &session->lifetime);
    p = storage_unpack_int4(p, end, &flags);
    if (flags & KWSESSION_LB)
        target->lb = 1;
    // One scratch buffer for the connector names, refilled for each field 3 and released once
    // after the loop. For that reason errors inside the loop break instead of returning.
    vbuf_t name;
    vbuf_init0(&name);
    while (p < end) {
        int key = 0;
        p = storage_getfieldkey(p, end, &key);
        if (p == nullptr)
            break;
        // p is already past the tag and not NULL here, so this break counts as a normal end of the
        // record.
        if (key > KWSESSION_KEY_MAX)
            break;
        switch (key) {
        case 0: p = storage_extractvbuf(p, end, &session->destaddr); break;
        case 2: p = storage_extractvbuf(p, end, &session->sourceaddr); break;
        case 4: p = storage_extractvbuf(p, end, &target->username); break;
        case 3:
            p = storage_extractvbuf(p, end, &name);
            if (p != nullptr)
                rle_addout(target, vbuf_tostring(&name), nullptr);
            break;
        // The option's own tag follows the outer one; once read, the option belongs to
        // target->options.
        case 1: {
            mgp_option_t *option = nullptr;
            p = read_tagged_option(p, end, &option);
            if (p != nullptr)
                pbuf_append(target->options, option);
            break;
        }
        }
        if (p == nullptr)
            break;
    }
    vbuf_freeptr(&name);
    // Tells the two ways out of the loop apart: NULL is a bad field and discards the session, any
    // other position is the end of the record or an unknown key.
    if (p == nullptr) {
        kwsession_free2(session, 0);
        return nullptr;
    }
    return session;
}

// ---- Keyword-store entries ----------------------------------------------------------------

#define KWENTRY_KEY_END 0

// Gives kwentry_free the void pointer signature pbuf_create takes for freeing its elements.
static void kwentry_free_element(void *entry)
{
    kwentry_free((kwentry_t *)entry);
}

// All fields use the buffer encoding, numbers included, which are written as decimal text. This
// lets the reader step over a field it does not know by its length, something the other records
// cannot do.
void storage_pack_kwentry(vbuf_t *buf, const kwentry_t *entry)
{
    if (entry == nullptr)
        return;
    storage_packvbuf(buf, MGP_KEY_ID, &entry->qeid_s);
    storage_packbuf(buf, MGP_KEY_MESSAGEIDIN, entry->kw);
    // The outgoing source sits under DESTADDR and the destination under SOURCEADDR: stores
    // written that way exist, and the reader maps them back the same way.
    storage_packbuf(buf, MGP_KEY_DESTADDR, entry->source_out);
    storage_packbuf(buf, MGP_KEY_SOURCEADDR, entry->dest_out);
    storage_packbuf(buf, MGP_KEY_SMSCID, entry->kw_out);
    // A negative dlr is not written, and the reader then keeps what kwentry_create_with_key set. 0
    // is a real value and is stored as the text "0".
    if (entry->dlr >= 0)
        storage_packbuf(buf, MGP_KEY_DLR, std::to_string(entry->dlr).c_str());
    // 0 stands for not sent and is left out, so the field is absent instead of holding "0".
    if (entry->sent_at != 0)
        storage_packbuf(buf, MGP_KEY_ENDSECS, std::to_string((long long)entry->sent_at).c_str());
    // Written last and always, as the reader accepts an entry only at this field. The bytes are
    // 00, then 01 00 00 00, then the letter X; the reader checks the key and ignores the text.
    storage_packbuf(buf, KWENTRY_KEY_END, "X");
}

pbuf_t *storage_unpack_kwstore_entries(const char *bytes, int len, const vbuf_t *key)
{
    if (bytes == nullptr || len <= 0)
        return nullptr;
    const char *p = bytes;
    const char *end = bytes + len;
    pbuf_t *entries = nullptr;
    kwentry_t *entry = nullptr;
    vbuf_t number;
    vbuf_init0(&number);
    while (p != nullptr && p < end) {
        int field = 0;
        p = storage_getfieldkey(p, end, &field);
        if (p == nullptr)
            break;
        // Made at the first tag of a group, not after the closing field, so a record that ends
        // properly leaves no empty entry behind.
        if (entry == nullptr)
            entry = kwentry_create_with_key(key);
        switch (field) {
        case MGP_KEY_ID: p = storage_extractvbuf(p, end, &entry->qeid_s); break;
        case MGP_KEY_MESSAGEIDIN: p = read_string(p, end, &entry->kw); break;
        case MGP_KEY_DESTADDR: p = read_string(p, end, &entry->source_out); break;
        case MGP_KEY_SOURCEADDR: p = read_string(p, end, &entry->dest_out); break;
        case MGP_KEY_SMSCID: p = read_string(p, end, &entry->kw_out); break;
        case MGP_KEY_DLR:
            // The digits go through the scratch buffer because strtol needs terminated text, which
            // vbuf_tostring supplies. Text without digits gives 0.
            p = storage_extractvbuf(p, end, &number);
            if (p != nullptr)
                entry->dlr = (int32_t)strtol(vbuf_tostring(&number), nullptr, 10);
            break;
        case MGP_KEY_ENDSECS:
            p = storage_extractvbuf(p, end, &number);
            if (p != nullptr)
                entry->sent_at = (time_t)strtoll(vbuf_tostring(&number), nullptr, 10);
            break;
        case KWENTRY_KEY_END:
            p = storage_extractvbuf(p, end, nullptr);
            if (p != nullptr) {
                // The array is made with the first finished entry, so a record without one returns
                // NULL instead of an empty array.
                if (entries == nullptr)
                    entries = pbuf_create(4, 0, kwentry_free_element);
                pbuf_append(entries, entry);
                // The array owns the entry now. Clearing the pointer makes the next tag start a
                // new entry and keeps the cleanup at the end from freeing one the caller receives.
                entry = nullptr;
            }
            break;
        default:
            // An unknown field is measured and skipped, so entries with additional fields can
            // still be read as long as those use the buffer encoding.
            p = storage_extractvbuf(p, end, nullptr);
            break;
        }
    }
    vbuf_freeptr(&number);
    // An entry still open here never reached its closing field, because the record ended or a
    // field was bad. It is dropped, while the entries closed before it are returned.
    kwentry_free(entry);
    return entries;
}
