// Single options: typed values that always keep their text form, tombstones and save
// states, custom options, and the value printer.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/mgp.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"

// A text with a negative length is NUL-terminated; a NULL text is empty.
static int text_len(const char *text, int len)
{
    if (text == nullptr)
        return 0;
    if (len < 0)
        return (int)strlen(text);
    return len;
}

// An option that is still NEW stays NEW however often its value changes; one in any other state
// becomes UPDATED.
static void mark_updated(mgp_option_t *option)
{
    if (option->state != MGP_STATE_NEW)
        option->state = MGP_STATE_UPDATED;
}

// A fresh option is a tombstone with no type and no text, until the first setter clears the
// deleted flag. The struct is overwritten without freeing anything, so an option that already
// holds text must go through mgp_option_clear first or that text leaks.
void mgp_option_init(mgp_option_t *option)
{
    if (option == nullptr)
        return;
    memset(option, 0, sizeof(*option));
    option->valuetype = MGP_TYPE_NONE;
    option->state = MGP_STATE_NEW;
    option->flags = MGP_OPTION_DELETED;
    vbuf_init0(&option->vbuf);
}

void mgp_option_init_with_key(mgp_option_t *option, int key)
{
    if (option == nullptr)
        return;
    mgp_option_init(option);
    option->key = key;
}

// A failed allocation comes back as NULL: the init functions and the setters ignore a NULL option,
// so the typed create functions below need no check of their own.
mgp_option_t *mgp_option_create(int key)
{
    mgp_option_t *option = (mgp_option_t *)kax_malloc(sizeof(mgp_option_t));
    mgp_option_init_with_key(option, key);
    return option;
}

// Shared by the three number setters: the text is rebuilt only on a change.
static bool number_unchanged(mgp_option_t *option, mgp_type_t type, int64_t value)
{
    // The tombstone is lifted before the comparison, so setting the value that a deleted option
    // already holds revives it with its text and state untouched.
    option->flags &= (uint8_t)~MGP_OPTION_DELETED;
    // A change of type counts as a change even when the digits are the same: an INT 5 set to INT64
    // 5 is stored anew and marked as updated.
    if (option->valuetype != type)
        return false;
    switch (type) {
    case MGP_TYPE_INT:
        return option->u.value == (int32_t)value;
    case MGP_TYPE_INT64:
        return option->u.value64 == value;
    case MGP_TYPE_TIME:
        return option->u.tm == (time_t)value;
    default:
        return false;
    }
}

static void number_store_text(mgp_option_t *option, int64_t value)
{
    // The buffer is emptied first so that the digits replace the old text instead of being
    // appended to it.
    vbuf_init(&option->vbuf);
    vbuf_appendint64(&option->vbuf, value);
    mark_updated(option);
}

void mgp_option_setint(mgp_option_t *option, int32_t value)
{
    if (option == nullptr || number_unchanged(option, MGP_TYPE_INT, value))
        return;
    option->valuetype = MGP_TYPE_INT;
    option->u.value64 = 0;
    option->u.value = value;
    number_store_text(option, value);
}

void mgp_option_setint64(mgp_option_t *option, int64_t value)
{
    if (option == nullptr || number_unchanged(option, MGP_TYPE_INT64, value))
        return;
    option->valuetype = MGP_TYPE_INT64;
    option->u.value64 = value;
    number_store_text(option, value);
}

void mgp_option_settime(mgp_option_t *option, time_t value)
{
    if (option == nullptr || number_unchanged(option, MGP_TYPE_TIME, value))
        return;
    option->valuetype = MGP_TYPE_TIME;
    option->u.tm = value;
    number_store_text(option, value);
}

// A NULL text is stored as an empty string, which is a live value and not a tombstone:
// mgp_option_get2 then yields "" and not NULL.
void mgp_option_setstring(mgp_option_t *option, const char *text, int len)
{
    if (option == nullptr)
        return;
    len = text_len(text, len);
    option->flags &= (uint8_t)~MGP_OPTION_DELETED;
    // Equal text returns early and leaves the state alone. The test for zero length comes before
    // memcmp because either pointer may be NULL then.
    if (option->valuetype == MGP_TYPE_STRING && (int)option->vbuf.len == len &&
        (len == 0 || memcmp(option->vbuf.ptr, text, (size_t)len) == 0))
        return;
    option->valuetype = MGP_TYPE_STRING;
    option->u.value64 = 0;
    // The new text may be a piece of the old one: emptying the buffer would clobber it.
    const unsigned char *own = option->vbuf.ptr;
    if (text != nullptr && own != nullptr && (const unsigned char *)text >= own &&
        (const unsigned char *)text < own + option->vbuf.size) {
        std::string copy(text, (size_t)len);
        vbuf_init(&option->vbuf);
        vbuf_append2(&option->vbuf, copy.data(), len);
    } else {
        vbuf_init(&option->vbuf);
        if (len > 0)
            vbuf_append2(&option->vbuf, text, len);
    }
    mark_updated(option);
}

void mgp_option_set_vbuf(mgp_option_t *option, const vbuf_t *buf)
{
    if (buf == nullptr)
        mgp_option_setstring(option, nullptr, 0);
    else
        mgp_option_setstring(option, (const char *)buf->ptr, (int)buf->len);
}

// The init must come first, since it wipes the whole struct; the setter then fills in the value,
// lifts the tombstone and leaves the state at NEW. The other typed init functions follow the same
// order.
void mgp_option_init_int(mgp_option_t *option, int key, int32_t value)
{
    mgp_option_init_with_key(option, key);
    mgp_option_setint(option, value);
}

void mgp_option_init_time(mgp_option_t *option, int key, time_t value)
{
    mgp_option_init_with_key(option, key);
    mgp_option_settime(option, value);
}

void mgp_option_init_string(mgp_option_t *option, int key, const char *text, int len)
{
    mgp_option_init_with_key(option, key);
    mgp_option_setstring(option, text, len);
}

void mgp_option_init_vbuf(mgp_option_t *option, int key, const vbuf_t *buf)
{
    mgp_option_init_with_key(option, key);
    mgp_option_set_vbuf(option, buf);
}

mgp_option_t *mgp_option_create_int(int key, int32_t value)
{
    mgp_option_t *option = mgp_option_create(key);
    mgp_option_setint(option, value);
    return option;
}

mgp_option_t *mgp_option_create_int64(int key, int64_t value)
{
    mgp_option_t *option = mgp_option_create(key);
    mgp_option_setint64(option, value);
    return option;
}

mgp_option_t *mgp_option_create_time(int key, time_t value)
{
    mgp_option_t *option = mgp_option_create(key);
    mgp_option_settime(option, value);
    return option;
}

mgp_option_t *mgp_option_create_string(int key, const char *text, int len)
{
    mgp_option_t *option = mgp_option_create(key);
    mgp_option_setstring(option, text, len);
    return option;
}

// Copies type and value (and the text, which is the value's text form) of source.
static void copy_value(mgp_option_t *dest, const mgp_option_t *source)
{
    switch (source->valuetype) {
    case MGP_TYPE_INT:
        mgp_option_setint(dest, source->u.value);
        break;
    case MGP_TYPE_INT64:
        mgp_option_setint64(dest, source->u.value64);
        break;
    case MGP_TYPE_TIME:
        mgp_option_settime(dest, source->u.tm);
        break;
    case MGP_TYPE_STRING:
        mgp_option_setstring(dest, (const char *)source->vbuf.ptr, (int)source->vbuf.len);
        break;
    // A source without a type leaves dest as it is, which after mgp_option_init_with_key means a
    // tombstone.
    default:
        break;
    }
}

// Only key and value are taken over. The result is NEW, and since the setters lift the tombstone,
// a deleted source that still has a typed value gives a live copy. mgp_option_dup is the one that
// keeps state and flags. A NULL source gives a tombstone with key 0.
void mgp_option_init_from(mgp_option_t *dest, const mgp_option_t *source)
{
    if (dest == nullptr)
        return;
    mgp_option_init_with_key(dest, source ? source->key : 0);
    if (source != nullptr)
        copy_value(dest, source);
}

mgp_option_t *mgp_option_dup(const mgp_option_t *option)
{
    if (option == nullptr)
        return nullptr;
    mgp_option_t *copy = mgp_option_create(option->key);
    if (copy == nullptr)
        return nullptr;
    // The fields are assigned directly because the setters would clear the deleted flag and could
    // not reproduce the state. The text is appended to the copy's own buffer, so the two options
    // share no memory.
    copy->valuetype = option->valuetype;
    copy->u = option->u;
    if (option->vbuf.len > 0)
        vbuf_append2(&copy->vbuf, option->vbuf.ptr, (int)option->vbuf.len);
    copy->state = option->state;
    copy->flags = option->flags;
    return copy;
}

// Turns "name=value" into one length byte, the name and the value, without the equals sign.
// "ab=xyz" has namelen 2 and is stored as the byte 2 followed by "abxyz". The first equals sign
// splits, so the value may contain more of them. Returns NULL when nothing can be built.
mgp_option_t *mgp_option_create_custom_option(const char *text, int len)
{
    if (text == nullptr)
        return nullptr;
    len = text_len(text, len);
    if (len <= 2)
        return nullptr;
    const char *eq = (const char *)memchr(text, '=', (size_t)len);
    if (eq == nullptr)
        return nullptr;
    int namelen = (int)(eq - text);
    // The name length must fit its one byte exactly; a longer name would be cut short
    // and read back with part of the name taken as value.
    if (namelen >= 255) {
        xlog(XLOG_WARNING, "%s: custom option name of %d bytes refused (at most 254)\n",
             __func__, namelen);
        return nullptr;
    }
    std::string value;
    // The length byte takes the place of the equals sign, so the result is exactly len bytes long:
    // 1 + namelen + (len - namelen - 1).
    value.reserve((size_t)len);
    value.push_back((char)(unsigned char)namelen);
    value.append(text, (size_t)namelen);
    value.append(eq + 1, (size_t)(len - namelen - 1));
    // The size is passed explicitly because the data may contain zero bytes; an empty name even
    // makes the first byte zero.
    return mgp_option_create_string(MGP_KEY_CUSTOM_OPTION, value.data(), (int)value.size());
}

// Releases the text only; key, type, number, state and flags stay, and the struct remains the
// caller's. The buffer is reset afterwards so that it holds no dangling pointer.
void mgp_option_clear(mgp_option_t *option)
{
    if (option == nullptr)
        return;
    vbuf_freeptr(&option->vbuf);
    vbuf_init0(&option->vbuf);
}

// Frees the struct as well, so it is only for options that came from the create functions or
// mgp_option_dup.
void mgp_option_free(mgp_option_t *option)
{
    if (option == nullptr)
        return;
    vbuf_freeptr(&option->vbuf);
    kax_free(option);
}

// NULL counts as not deleted, so a caller that goes on to use the option has to test for NULL
// itself.
int mgp_option_isdeleted(const mgp_option_t *option)
{
    return option != nullptr && (option->flags & MGP_OPTION_DELETED) ? 1 : 0;
}

// Only the flag changes: value and text survive under a tombstone and come back when the flag is
// cleared. The save state is left to the caller.
void mgp_option_setdeleted(mgp_option_t *option, int flag)
{
    if (option == nullptr)
        return;
    if (flag)
        option->flags |= MGP_OPTION_DELETED;
    else
        option->flags &= (uint8_t)~MGP_OPTION_DELETED;
}

void mgp_option_setstate(mgp_option_t *option, mgp_state_t state)
{
    if (option == nullptr)
        return;
    // Same rule as in mark_updated: a NEW option does not become UPDATED. Every other change of
    // state is taken as given.
    if (state == MGP_STATE_UPDATED && option->state == MGP_STATE_NEW)
        return;
    option->state = state;
}

// NULL means missing or deleted, "" means present but empty; the length is 0 in both cases. The
// pointer leads into the option's own buffer, so it must not be used after the option is changed
// or freed.
const char *mgp_option_get2(const mgp_option_t *option, int *len)
{
    if (option == nullptr || (option->flags & MGP_OPTION_DELETED)) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    if (len != nullptr)
        *len = (int)option->vbuf.len;
    return option->vbuf.ptr ? (const char *)option->vbuf.ptr : "";
}

const char *mgp_option_get(const mgp_option_t *option) { return mgp_option_get2(option, nullptr); }

static bool usable(const mgp_option_t *option)
{
    return option != nullptr && !(option->flags & MGP_OPTION_DELETED) &&
           option->valuetype != MGP_TYPE_NONE;
}

// The text read as a decimal number; false when it does not start with one. The text is
// always NUL-terminated, so strtoll stays inside it.
static bool text_number(const mgp_option_t *option, int64_t *value)
{
    const char *s = option->vbuf.ptr ? (const char *)option->vbuf.ptr : "";
    char *end = nullptr;
    // Leading white space is skipped and trailing characters are ignored, so "12abc" gives 12,
    // while "abc" and "" give no number. Values out of range saturate at the 64-bit limits.
    long long v = strtoll(s, &end, 10);
    if (end == s)
        return false;
    *value = (int64_t)v;
    return true;
}

static int32_t clamp32(int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int32_t)v;
}

int32_t mgp_option_getint(const mgp_option_t *option, int32_t defval)
{
    if (!usable(option))
        return defval;
    int64_t v = 0;
    switch (option->valuetype) {
    case MGP_TYPE_INT:
        return option->u.value;
    case MGP_TYPE_TIME:
        // A time keeps its low 32 bits instead of being clamped: 2147483648 is returned as
        // -2147483648, and a caller that casts the result to uint32_t gets the original back.
        return (int32_t)(uint32_t)(uint64_t)option->u.tm;
    case MGP_TYPE_INT64:
        return clamp32(option->u.value64);
    case MGP_TYPE_STRING:
        // The text "5000000000" is clamped to 2147483647; a text that does not start with a number
        // gives defval.
        return text_number(option, &v) ? clamp32(v) : defval;
    default:
        return defval;
    }
}

int64_t mgp_option_getint64(const mgp_option_t *option, int64_t defval)
{
    if (!usable(option))
        return defval;
    int64_t v = 0;
    switch (option->valuetype) {
    case MGP_TYPE_INT:
        return option->u.value;
    case MGP_TYPE_TIME:
        return (int64_t)option->u.tm;
    case MGP_TYPE_INT64:
        return option->u.value64;
    case MGP_TYPE_STRING:
        return text_number(option, &v) ? v : defval;
    default:
        return defval;
    }
}

time_t mgp_option_gettime(const mgp_option_t *option, time_t defval)
{
    if (!usable(option))
        return defval;
    return (time_t)mgp_option_getint64(option, (int64_t)defval);
}

// Splits the text of a custom option into name and value. A length byte that claims more
// than the text holds (a record from outside) is cut to what is there.
static void custom_split(const char *text, int len, const char **name, int *namelen,
                         const char **value, int *valuelen)
{
    if (len < 1) {
        *name = *value = "";
        *namelen = *valuelen = 0;
        return;
    }
    int n = (unsigned char)text[0];
    // With four bytes of text and a length byte of 10, n becomes 3: everything left is the name
    // and the value is empty.
    if (n > len - 1)
        n = len - 1;
    *name = text + 1;
    *namelen = n;
    *value = text + 1 + n;
    *valuelen = len - 1 - n;
}

// Appends to buf and returns its total length, not the number of bytes added. When several format
// flags are set, the first one tested wins, so hex beats all others. A deleted option adds
// nothing.
int mgp_option_print(const mgp_option_t *option, vbuf_t *buf, int flags)
{
    if (buf == nullptr)
        return 0;
    int len = 0;
    const char *text = mgp_option_get2(option, &len);
    if (text == nullptr)
        return (int)buf->len;
    if (flags & MGP_FLAG_HEX) {
        vbuf_appendhex2(buf, text, len);
    } else if (flags & MGP_FLAG_URLENCODED) {
        vbuf_appendurldata2(buf, text, len);
    } else if (flags & MGP_FLAG_CDATAENCODED) {
        vbuf_appendcdata2(buf, text, len);
    } else if (flags & MGP_FLAG_CUSTOM_OPTION) {
        // The stored byte 2 and "abxyz" print as "ab: xyz" for MIME and as "ab=xyz" otherwise.
        // Only the second form URL-encodes the value; the name is written as it is in both.
        const char *name, *value;
        int namelen, valuelen;
        custom_split(text, len, &name, &namelen, &value, &valuelen);
        vbuf_append2(buf, name, namelen);
        if (flags & MGP_FLAG_CUSTOM_OPTION_FOR_MIME) {
            vbuf_append2(buf, ": ", 2);
            vbuf_append2(buf, value, valuelen);
        } else {
            vbuf_appendbyte(buf, '=');
            vbuf_appendurldata2(buf, value, valuelen);
        }
    } else {
        vbuf_append2(buf, text, len);
    }
    return (int)buf->len;
}
