// Part trees for the MIME tests: leaves and containers built by hand, and mail texts
// written with LF line ends for readability and turned into CR LF.
#pragma once

#include <initializer_list>
#include <string>

#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/mime.h"

// Every LF becomes CR LF.
inline std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A new leaf; NULL texts stay unset. The caller frees it (or the tree it joins).
inline mimepart_t *mimetest_leaf(const char *type, const char *id, const char *name,
                                 const std::string &body)
{
    mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
    part->content_type = xstrdup(type);
    part->id = xstrdup(id);
    part->name = xstrdup(name);
    part->body = vbuf_createbuf2(body.data(), (int)body.size());
    return part;
}

// A new part list owning its parts.
inline pbuf_t *mimetest_list(std::initializer_list<mimepart_t *> parts)
{
    pbuf_t *list = pbuf_create(16, 16, mimemail_freepart_element);
    for (mimepart_t *part : parts)
        pbuf_append(list, part);
    return list;
}

// A new container of type (may be NULL) holding children.
inline mimepart_t *mimetest_container(const char *type, std::initializer_list<mimepart_t *> children)
{
    mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
    part->content_type = xstrdup(type);
    part->parts = mimetest_list(children);
    return part;
}

inline std::string mimetest_body(const mimepart_t *part)
{
    return part->body != nullptr ? std::string(vbuf_notnull(part->body), vbuf_length(part->body))
                                 : std::string();
}

inline mimepart_t *mimetest_child(const mimepart_t *part, int i)
{
    return (mimepart_t *)pbuf_getat(part->parts, i);
}
