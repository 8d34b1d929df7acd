// Field dumps of option lists for the PDU logs of the protocol drivers: the driver names
// its field numbers, and values without a name or known to be binary go out in hex.
#include "message/mgp.h"
#include "runtime/vbufappend.h"

// Returns 1 when the key has no name, which the callers take as the signal to print the value in
// hex. An unnamed key 77 is written as "?77:".
int mgp_print_fieldname(vbuf_t *buf, int key, mgp_get_string_t get_string)
{
    const char *name = get_string != nullptr ? get_string(key) : nullptr;
    if (name != nullptr) {
        vbuf_append(buf, name);
    } else {
        vbuf_appendbyte(buf, '?');
        vbuf_appendint(buf, key);
    }
    vbuf_appendbyte(buf, ':');
    return name == nullptr ? 1 : 0;
}

static bool is_binary_field(const int *binaryfields, int key)
{
    if (binaryfields == nullptr)
        return false;
    // The list must end with -1, as nothing else stops the loop.
    for (const int *p = binaryfields; *p != -1; p++)
        if (*p == key)
            return true;
    return false;
}

int mgp_print(const mgp_oh_t *oh, vbuf_t *buf, mgp_get_string_t get_string,
              const int *binaryfields)
{
    if (buf == nullptr)
        return 0;
    if (oh == nullptr || oh->options.ptr == nullptr)
        return (int)buf->len;
    for (int i = 0; i < oh->options.used; i++) {
        const mgp_option_t *option = (const mgp_option_t *)oh->options.ptr[i];
        if (option == nullptr || option->key <= 0 || mgp_option_isdeleted(option))
            continue;
        // The separator depends on the buffer and not on the index, so skipped options leave no
        // double spaces and text already in buf is set apart too.
        if (buf->len > 0)
            vbuf_appendbyte(buf, ' ');
        int unnamed = mgp_print_fieldname(buf, option->key, get_string);
        int flags = 0;
        // Hex is decided first, so a custom option that is unnamed or listed as binary is dumped
        // raw, with its length byte.
        if (unnamed || is_binary_field(binaryfields, option->key))
            flags = MGP_FLAG_HEX;
        else if (option->key == MGP_KEY_CUSTOM_OPTION)
            flags = MGP_FLAG_CUSTOM_OPTION;
        mgp_option_print(option, buf, flags);
    }
    return (int)buf->len;
}

// Unlike mgp_print, this puts a space in front even when buf is empty. The value is decimal also
// for an unnamed key.
int mgp_print_int(vbuf_t *buf, int64_t value, int key, mgp_get_string_t get_string)
{
    if (buf == nullptr)
        return 0;
    vbuf_appendbyte(buf, ' ');
    mgp_print_fieldname(buf, key, get_string);
    return vbuf_appendint64(buf, value);
}

int mgp_print_vbuf(vbuf_t *buf, const vbuf_t *value, int key, mgp_get_string_t get_string,
                   int flags)
{
    if (buf == nullptr)
        return 0;
    // An empty value is left out altogether, name included.
    if (value == nullptr || value->len == 0)
        return (int)buf->len;
    vbuf_appendbyte(buf, ' ');
    int unnamed = mgp_print_fieldname(buf, key, get_string);
    // Of flags, only the hex bit has an effect here.
    if (unnamed || (flags & MGP_FLAG_HEX))
        vbuf_appendhex2(buf, value->ptr, (int)value->len);
    else
        vbuf_append2(buf, value->ptr, (int)value->len);
    return (int)buf->len;
}
