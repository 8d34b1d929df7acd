// A URL-handler library with two handlers. "echo" answers with what it got; for a
// document starting with "/send" it logs in with u and p of the query, submits a message
// to "to" with the text "text" and reports on the second call what the gateway said.
// "other" only answers. URLHANDLER_VERSION tells two builds of the file apart.
#include <string>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "plugin/urlhandler.h"
#include "runtime/vbuftype.h"

#ifndef URLHANDLER_VERSION
#define URLHANDLER_VERSION 1
#endif

namespace {

std::string text(const vbuf_t *b) { return std::string(vbuf_notnull(b), vbuf_length(b)); }

// The value of name in the query of the document ("" when absent).
std::string param(const std::string &doc, const std::string &name)
{
    size_t q = doc.find('?');
    if (q == std::string::npos)
        return "";
    std::string query = std::string("&").append(doc, q + 1);
    size_t at = query.find("&" + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    size_t end = query.find('&', at);
    return query.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void answer(http_plugindata_t *d, int status, const std::string &body)
{
    d->status = status;
    d->contenttype = 1; // text
    vbuf_append2(&d->reply, body.data(), (int)body.size());
}

}  // namespace

extern "C" void echo(http_plugindata_t *d)
{
    std::string doc = text(&d->document);
    std::string v = std::string("v").append(std::to_string(URLHANDLER_VERSION));
    if (doc.rfind("/send", 0) != 0) {
        answer(d, 200, v + " echo doc=" + doc + " body=" + text(&d->body));
        return;
    }
    if (d->operation == HTTP_OPERATION_AFTER_RECEIVE) {
        answer(d, 200, v + " queued status=" + std::to_string(d->status) + " id=" + d->messageid);
        return;
    }
    d->username = vbuf_createbuf(param(doc, "u").c_str());
    d->password = vbuf_createbuf(param(doc, "p").c_str());
    mgp_option_add(&d->oh, MGP_KEY_DESTADDR, param(doc, "to").c_str());
    mgp_option_add(&d->oh, MGP_KEY_MESSAGE, param(doc, "text").c_str());
    answer(d, 202, v + " taken");
}

extern "C" void other(http_plugindata_t *d)
{
    answer(d, 201, std::string("v").append(std::to_string(URLHANDLER_VERSION)) + " other doc=" +
                       text(&d->document));
}
