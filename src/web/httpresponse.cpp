/*
 * Collects the outcomes of a request as rows and turns them into the reply body. For JSON and XML
 * the rows wait in response_parts until http_request_build_response writes one document into
 * statustext; for other kinds each row goes straight into statustext as text. A filled statustext
 * thus also marks the body as finished, so rows have to be added before the build.
 */
#include "web/httpresponse.h"

#include "runtime/pbuf.h"
#include "runtime/vbufappend.h"
#include "store/credits.h"

// pbuf_create wants a free function that takes void *; this wrapper has that exact type, since
// calling http_response_part_free through a cast function pointer would be undefined behaviour.
static void http_response_part_xfree(void *part)
{
    http_response_part_free(static_cast<http_response_part_t *>(part));
}

// Held requests use this test as well, to decide whether a row is remembered by its index in
// response_parts or by its byte offset in statustext. It has to name the same kinds as
// http_request_build_response, or rows would be kept that no document shows.
bool http_response_in_parts(const http_request_t *req)
{
    return req->response_contenttype == HTTP_CONTENTTYPE_JSON ||
           req->response_contenttype == HTTP_CONTENTTYPE_XML;
}

void http_request_set_response(http_request_t *req, const char *id, int status, const char *text1,
                               const vbuf_t *textbuf, const char *text2)
{
    if (req == nullptr)
        return;
    if (http_response_in_parts(req)) {
        http_response_part_t *part = http_response_part_create();
        part->status = status;
        // Without an id the part's id stays empty and the builders leave out msgid, whereas the
        // text form below writes "-1".
        if (id != nullptr)
            vbuf_append(&part->id, id);
        vbuf_append(&part->text, text1 != nullptr ? text1 : "");
        vbuf_appendbuf(&part->text, textbuf);
        vbuf_append(&part->text, text2 != nullptr ? text2 : "");
        if (req->response_parts == nullptr)
            req->response_parts = pbuf_create(4, 4, http_response_part_xfree);
        pbuf_append(req->response_parts, part);
        return;
    }
    // A NULL id with status 17 and "Server busy" gives "-1\n17\nServer busy\r\n". Rows are only
    // ever appended, because a held request remembers the offsets where its rows start and end.
    vbuf_t *body = &req->statustext;
    vbuf_append(body, id != nullptr ? id : "-1");
    vbuf_append(body, "\n");
    vbuf_appendint(body, status);
    vbuf_append(body, "\n");
    vbuf_append(body, text1 != nullptr ? text1 : "");
    vbuf_appendbuf(body, textbuf);
    vbuf_append(body, text2 != nullptr ? text2 : "");
    vbuf_append(body, "\r\n");
}

static void build_json(http_request_t *req, const vbuf_t *balance)
{
    vbuf_t *body = &req->statustext;
    vbuf_append(body, "{\n\t\"results\": [");
    int n = pbuf_size(req->response_parts);
    for (int i = 0; i < n; i++) {
        auto *part = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
        // A slot is NULL after http_held_refuse cleared it, which keeps the indexes of the other
        // rows valid; it yields no object.
        if (part == nullptr)
            continue;
        // The status is written as a JSON string, so 7 appears as "7" and not as a number.
        vbuf_append(body, "\n\t{\n\t\t\"status\": \"");
        vbuf_appendint(body, part->status);
        vbuf_append(body, "\"");
        if (part->id.len > 0) {
            vbuf_append(body, ",\n\t\t\"msgid\": \"");
            vbuf_append_vbuf_json(body, &part->id);
            vbuf_append(body, "\"");
        }
        if (part->text.len > 0) {
            vbuf_append(body, ",\n\t\t\"statustext\": \"");
            vbuf_append_vbuf_json(body, &part->text);
            vbuf_append(body, "\"");
        }
        vbuf_append(body, "\n\t},");
    }
    // Each object was written with a comma behind it, and JSON allows none before the closing
    // bracket. Without rows the body ends in "[" here.
    vbuf_chop(body, ',');
    vbuf_append(body, "\n\t]");
    if (balance->len > 0) {
        vbuf_append(body, ",\n\t\"balance\": \"");
        vbuf_append_vbuf_json(body, balance);
        vbuf_append(body, "\"");
    }
    vbuf_append(body, "\n}\r\n");
}

static void build_xml(http_request_t *req, const vbuf_t *balance)
{
    vbuf_t *body = &req->statustext;
    vbuf_append(body, "<response>\n  <results>\n");
    int n = pbuf_size(req->response_parts);
    for (int i = 0; i < n; i++) {
        auto *part = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
        if (part == nullptr)
            continue;
        vbuf_append(body, "    <result>\n      <status>");
        vbuf_appendint(body, part->status);
        vbuf_append(body, "</status>\n");
        if (part->id.len > 0) {
            vbuf_append(body, "      <msgid>");
            // Ids and texts go in as CDATA, since a text can repeat a refused address or a
            // plug-in's message, where "<" or "&" would otherwise be read as markup.
            vbuf_appendcdatabuf(body, &part->id);
            vbuf_append(body, "</msgid>\n");
        }
        if (part->text.len > 0) {
            vbuf_append(body, "      <statustext>");
            vbuf_appendcdatabuf(body, &part->text);
            vbuf_append(body, "</statustext>\n");
        }
        vbuf_append(body, "    </result>\n");
    }
    vbuf_append(body, "  </results>\n");
    if (balance->len > 0) {
        vbuf_append(body, "  <balance>");
        vbuf_appendcdatabuf(body, balance);
        vbuf_append(body, "</balance>\n");
    }
    vbuf_append(body, "</response>\r\n");
}

void http_request_build_response(http_request_t *req)
{
    // A second call adds no second document. To build again after changing rows, the caller
    // empties statustext first, as http_held_refuse does.
    if (req == nullptr || req->statustext.len > 0)
        return;
    const bool json = req->response_contenttype == HTTP_CONTENTTYPE_JSON;
    if (!json && req->response_contenttype != HTTP_CONTENTTYPE_XML)
        return;
    // Stays empty when the request has no instance or no authorised user, and the builders then
    // leave the balance out.
    vbuf_t balance;
    vbuf_init0(&balance);
    // Only the user the request was authorised for: a failed request shows no balance of
    // whoever logged in on the connection before.
    if (req->cc != nullptr && req->username != nullptr)
        access_get_charge_balance(req->cc, &balance, nullptr, req->username);
    if (json)
        build_json(req, &balance);
    else
        build_xml(req, &balance);
    vbuf_freeptr(&balance);
}
