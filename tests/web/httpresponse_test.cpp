// Result rows and the reply bodies made from them, byte for byte: text rows as they come,
// JSON and XML documents with ids and texts escaped for them.
#include "web/httpresponse.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/vbuftype.h"
#include "web/httprequest.h"

namespace {

// Two rows: an accepted message and a refused destination whose text carries characters
// that the documents must escape.
std::string reply(http_contenttype_t kind, bool rows = true)
{
    http_request_t *req = http_request_create();
    req->response_contenttype = kind;
    if (rows) {
        vbuf_t dest;
        vbuf_init0(&dest);
        vbuf_append(&dest, "a\"b\\\x01<&");
        http_request_set_response(req, "12", 0, "OK", nullptr, nullptr);
        http_request_set_response(req, nullptr, 8, "Receiver (DESTADDR) ", &dest,
                                  " not allowed, rejected");
        vbuf_freeptr(&dest);
    }
    http_request_build_response(req);
    std::string body(vbuf_notnull(&req->statustext), req->statustext.len);
    http_request_free(req);
    return body;
}

TEST(HttpResponse, RowsInEachKind)
{
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_TEXT),
              "12\n0\nOK\r\n-1\n8\nReceiver (DESTADDR) a\"b\\\x01<& not allowed, rejected\r\n");
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_JSON),
              "{\n\t\"results\": ["
              "\n\t{\n\t\t\"status\": \"0\",\n\t\t\"msgid\": \"12\",\n\t\t\"statustext\": \"OK\"\n\t},"
              "\n\t{\n\t\t\"status\": \"8\",\n\t\t\"statustext\": "
              "\"Receiver (DESTADDR) a\\\"b\\\\\\u0001<& not allowed, rejected\"\n\t}"
              "\n\t]\n}\r\n");
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_XML),
              "<response>\n  <results>\n"
              "    <result>\n      <status>0</status>\n      <msgid>12</msgid>\n"
              "      <statustext>OK</statustext>\n    </result>\n"
              "    <result>\n      <status>8</status>\n"
              "      <statustext>Receiver (DESTADDR) a&quot;b\\&#xFFFD;&lt;&amp; not allowed, "
              "rejected</statustext>\n    </result>\n"
              "  </results>\n</response>\r\n");
}

TEST(HttpResponse, NoRowsAndBodiesAlreadyMade)
{
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_JSON, false), "{\n\t\"results\": [\n\t]\n}\r\n");
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_XML, false), "<response>\n  <results>\n  </results>\n</response>\r\n");
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_TEXT, false), "");
    // A handler that wrote its own body keeps it.
    http_request_t *req = http_request_create();
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_append(&req->statustext, "{}");
    http_request_set_response(req, "1", 0, "OK", nullptr, nullptr);
    http_request_build_response(req);
    EXPECT_STREQ(vbuf_notnull(&req->statustext), "{}");
    http_request_free(req);
}

}  // namespace
