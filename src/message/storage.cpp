// The record codec of the stores: field tags, value encodings and the records built from
// them. Every reader measures what is left with end - p before it touches a byte, so a
// record cut short or a length from a damaged file never reads past the record.
#include "message/storage.h"

#include <cstring>

#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"

namespace {

// Type bytes of an option value.
enum : uint8_t {
    STORAGE_TYPE_INT = 0,
    STORAGE_TYPE_STRING = 1,
    STORAGE_TYPE_TIME = 2,
    STORAGE_TYPE_INT64 = 3,
};

void put_le32(vbuf_t *buf, uint32_t v)
{
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 24)};
    vbuf_append2(buf, b, 4);
}

void put_le64(vbuf_t *buf, uint64_t v)
{
    put_le32(buf, (uint32_t)v);
    put_le32(buf, (uint32_t)(v >> 32));
}

uint32_t get_le32(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

uint64_t get_le64(const char *p)
{
    return (uint64_t)get_le32(p) | (uint64_t)get_le32(p + 4) << 32;
}

bool has(const char *p, const char *end, long n)
{
    return p != nullptr && end != nullptr && p <= end && end - p >= n;
}

// A 4-byte length and the bytes it counts; NULL when either does not fit.
const char *read_buffer(const char *p, const char *end, const char **bytes, int *len)
{
    if (!has(p, end, 4))
        return nullptr;
    int32_t n = (int32_t)get_le32(p);
    p += 4;
    if (n < 0 || !has(p, end, n))
        return nullptr;
    *bytes = p;
    *len = n;
    return p + n;
}

// A 2-byte big-endian length and the bytes it counts.
const char *read_short(const char *p, const char *end, const char **bytes, int *len)
{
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
    case STORAGE_TYPE_STRING: {
        const char *bytes = nullptr;
        int len = 0;
        p = read_buffer(p, end, &bytes, &len);
        if (p != nullptr)
            mgp_option_setstring(option, bytes, len);
        return p;
    }
    default:
        xlog(XLOG_INFO, "%s: unknown value type %d\n", caller, type);
        return nullptr;
    }
}

} // namespace

// ---- Writers ----------------------------------------------------------------------------

void storage_addfieldkey(vbuf_t *buf, int key)
{
    if (key >= 0 && key < 255) {
        vbuf_appendbyte(buf, key);
        return;
    }
    uint32_t k = (uint32_t)key;
    unsigned char b[5] = {0xFF, (unsigned char)(k >> 24), (unsigned char)(k >> 16),
                          (unsigned char)(k >> 8), (unsigned char)k};
    vbuf_append2(buf, b, 5);
}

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
        for (int back = 0; back < 3 && ((unsigned char)bytes[cut] & 0xC0) == 0x80; back++)
            cut--;
        xlog(XLOG_WARNING, "%s: field %d has %d bytes, cut to %d\n", __func__, key, len, cut);
        len = cut;
        if (len == 0)
            return;
    }
    storage_addfieldkey(buf, key);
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
    const unsigned char *u = (const unsigned char *)p + 1;
    *key = (int)((uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3]);
    return p + 5;
}

const char *storage_extractoption(const char *p, const char *end, int key, mgp_option_t **option)
{
    mgp_option_t *o = mgp_option_create(key);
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
    p = read_buffer(p, end, &bytes, &len);
    if (p != nullptr)
        vbuf_setvbuf(valuep, bytes, len);
    return p;
}

const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *value)
{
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
    char *s = (char *)kax_malloc((size_t)len + 1);
    if (s == nullptr)
        return nullptr;
    memcpy(s, bytes, (size_t)len);
    s[len] = '\0';
    kax_free(*text);
    *text = s;
    return p;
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
    put_le32(buf, 0);
    qe_foreach_option(
        qe,
        [](mgp_option_t *option, void *arg) {
            // The id is the record's key; a body that must not be persisted never is.
            if (option->key == MGP_KEY_ID || option->key == MGP_KEY_MESSAGE_NOT_PERSISTED)
                return;
            storage_packoption((vbuf_t *)arg, option);
        },
        buf);
}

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
        mgp_option_init_with_key(&option, key);
        p = read_option(__func__, p, end, &option);
        if (p == nullptr) {
            mgp_option_clear(&option);
            return -1;
        }
        // A record may carry several ids from the network; only the last one counts.
        if (key == MGP_KEY_MESSAGEIDIN)
            qe_option_delete(qe, key);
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
            if (p != nullptr)
                info->status = (mgp_status_t)status;
        } else if (key == MGP_KEY_STARTSECS) {
            p = storage_unpack_time_t(p, end, &info->startsecs);
        } else if (key == MGP_KEY_USERNAME) {
            p = storage_extractvbuf(p, end, &info->username);
        } else {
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
