#include "web/postdata.h"

#include <json-parser/json.h>

#include <cstring>
#include <string>

#include "runtime/charset.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"

const char *http_request_get_data(http_request_t *req, int *len, http_contenttype_t *type)
{
    *len = 0;
    if (req == nullptr)
        return nullptr;
    if (req->nmethod == HTTP_METHOD_POST && req->data.len > 0) {
        *len = (int)req->data.len;
        if (type != nullptr)
            *type = req->request_contenttype;
        return vbuf_notnull(&req->data);
    }
    if (req->nmethod != HTTP_METHOD_POST && req->nmethod != HTTP_METHOD_GET)
        return nullptr;
    const char *url = vbuf_notnull(&req->url);
    const char *query = static_cast<const char *>(memchr(url, '?', req->url.len));
    if (query == nullptr)
        return nullptr;
    query++;
    *len = (int)(url + req->url.len - query);
    return query;
}

// Decodes the buffer in place; a "%" without two characters after it ends the text there.
static void urldecode(vbuf_t *buf)
{
    if (buf->len == 0)
        return;
    int n = unescape_url(reinterpret_cast<char *>(buf->ptr), (int)buf->len);
    vbuf_truncateat(buf, buf->ptr + n);
}

bool postdata_parse(const char *text, postdata_add_func_t add, void *context)
{
    if (text == nullptr)
        return false;
    vbuf_t name, value;
    vbuf_init0(&name);
    vbuf_init0(&value);
    for (const char *p = text;; p++) {
        char c = *p;
        if (c == '=') {
            urldecode(&value);
            vbuf_truncateat(&name, name.ptr);
            vbuf_appendbuf(&name, &value);
            vbuf_truncateat(&value, value.ptr);
        } else if (c == '&' || c == '\r' || c == '\n' || c == '\0') {
            if (value.len > 0 && name.len > 0) {
                urldecode(&value);
                // A value that decoded to nothing ("%" at the very end) is no value.
                if (value.len > 0 && add != nullptr)
                    add(context, &name, vbuf_notnull(&value), (int)value.len);
            }
            vbuf_truncateat(&value, value.ptr);
            if (c == '\0')
                break;
        } else {
            vbuf_appendbyte(&value, (unsigned char)c);
        }
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&value);
    return true;
}

bool postdata_parse_json(const char *text, int len, postdata_add_func_t add, void *context)
{
    if (add == nullptr)
        return true;
    if (text == nullptr || len < 0)
        return false;
    json_value *top = json_parse(text, (size_t)len);
    if (top == nullptr)
        return false;
    if (top->type != json_object) {
        json_value_free(top);
        return false;
    }
    vbuf_t name, value;
    vbuf_init0(&name);
    vbuf_init0(&value);
    for (unsigned i = 0; i < top->u.object.length; i++) {
        const json_object_entry &member = top->u.object.values[i];
        const json_value *v = member.value;
        vbuf_truncateat(&name, name.ptr);
        vbuf_truncateat(&value, value.ptr);
        vbuf_append2(&name, member.name, (int)member.name_length);
        vbuf_toupper(&name);
        if (v->type == json_integer) {
            std::string digits = std::to_string((long long)v->u.integer);
            vbuf_append2(&value, digits.data(), (int)digits.size());
        } else if (v->type == json_string) {
            if (vbuf_strcmp(&name, "MESSAGE") == 0) {
                vbuf_append2(&value, v->u.string.ptr, (int)v->u.string.length);
            } else {
                vbuf_t latin1;
                vbuf_init0(&latin1);
                conv_utf8_to_latin1(v->u.string.ptr, (int)v->u.string.length, &latin1, '?');
                if (vbuf_strcmp(&name, "UDH") == 0)
                    vbuf_appendhex2(&value, latin1.ptr, (int)latin1.len);
                else
                    vbuf_appendbuf(&value, &latin1);
                vbuf_freeptr(&latin1);
            }
        } else {
            continue;
        }
        add(context, &name, vbuf_notnull(&value), (int)value.len);
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&value);
    json_value_free(top);
    return true;
}
