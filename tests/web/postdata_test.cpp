// Request parameters: where a request's payload is, and the form, query and JSON readers
// with their malformed inputs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/mgp.h"
#include "runtime/charset.h"
#include "runtime/pbuf.h"
#include "runtime/xstring.h"
#include "web/httprequest.h"
#include "web/postdata.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The callback given to the readers. The value is taken by its length because it may contain zero
// bytes, and both texts are copied so that the pairs outlive the reader's buffers.
void collect(void *context, vbuf_t *name, const char *value, int len)
{
    static_cast<Pairs *>(context)->emplace_back(vbuf_notnull(name), std::string(value, len));
}

// The reader passes on pairs in the order of the text. With A=B=C the second equals sign turns the
// value B into the next name, which leaves B with C and drops A. A text without any usable pair
// still counts as read.
TEST(PostData, FormAndQueryText)
{
    const struct {
        const char *text;
        Pairs want;
    } cases[] = {
        {"A=1&B=2", {{"A", "1"}, {"B", "2"}}},
        {"A=1&B", {{"A", "1"}, {"A", "B"}}}, // a bare value is one more of the last name
        {"A=B=C", {{"B", "C"}}},
        {"MESSAGE=a+b%21", {{"MESSAGE", "a b!"}}},
        {"%41%2b=x%3D1", {{"A+", "x=1"}}},
        {"x=1\r\ny=2\n", {{"x", "1"}, {"y", "2"}}},
        {"n=%00z", {{"n", std::string("\0z", 2)}}}, // bytes, not C strings
        {"=1&b=&c=3&&", {{"c", "3"}}},              // empty names and values are dropped
        // A malformed escape is kept as written, never made into a byte.
        {"a=1%4", {{"a", "1%4"}}},
        {"a=%", {{"a", "%"}}},
        {"a=%zz", {{"a", "%zz"}}},
        {"", {}},
        {"novalue", {}},
    };
    for (const auto &c : cases) {
        Pairs got;
        EXPECT_TRUE(postdata_parse(c.text, collect, &got)) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
    Pairs none;
    // A null text is refused, while the empty text in the table is accepted with no pairs.
    EXPECT_FALSE(postdata_parse(nullptr, collect, &none));
}

// Names come out in upper case. Strings and whole numbers are passed on; fractions, booleans,
// null, arrays and nested objects are skipped without failing the rest, so in the third row only E
// remains.
TEST(PostData, JsonObjects)
{
    const struct {
        std::string text;
        // A refused text delivers no pairs at all. The object followed by trailing text shows it:
        // its pair is readable, yet the callback must not have seen it.
        bool ok;
        Pairs want;
    } cases[] = {
        {R"({"destaddr":"1","message":"h\u00e9","dcs":8,"flag":true})", true,
         {{"DESTADDR", "1"}, {"MESSAGE", "h\xc3\xa9"}, {"DCS", "8"}}},
        // Other strings arrive as ISO-8859-1; UDH as the hex text of those bytes.
        {R"({"SourceAddr":"Z\u00fcrich","udh":"\u0005\u0000\u00ff"})", true,
         {{"SOURCEADDR", "Z\xfcrich"}, {"UDH", "0500FF"}}},
        {R"({"a":1.5,"b":null,"c":[1],"d":{"x":1},"e":-12})", true, {{"E", "-12"}}},
        {"{}", true, {}},
        {"[1,2]", false, {}},
        {"\"text\"", false, {}},
        {"5", false, {}},
        {"{\"a\":", false, {}},
        {"", false, {}},
        {"{\"a\":\"1\"} trailing", false, {}},
    };
    for (const auto &c : cases) {
        Pairs got;
        EXPECT_EQ(postdata_parse_json(c.text.data(), (int)c.text.size(), collect, &got), c.ok)
            << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
    // The length bounds the text: what follows is not read.
    std::string cut = R"({"a":"1"}{"b":)";
    // Nine is the length of the first object including its braces, so the broken second one lies
    // outside the bound and must not cause a failure.
    Pairs got;
    EXPECT_TRUE(postdata_parse_json(cut.data(), 9, collect, &got));
    EXPECT_EQ(got, (Pairs{{"A", "1"}}));
    // Without a callback the text is not judged, and even this one gives true.
    EXPECT_TRUE(postdata_parse_json("not json", 8, nullptr, nullptr));
}

// A POST uses its body, or the query when the body is empty; a GET uses only the query, from the
// first question mark on. HEAD and unknown methods have no payload. A bare question mark gives an
// empty payload, which is not the same as none.
TEST(PostData, PayloadOfARequest)
{
    const struct {
        http_method_t method;
        const char *url;
        const char *body;
        const char *want; // NULL: no payload
        http_contenttype_t type;
    } cases[] = {
        // The body wins over the query, and brings its kind.
        {HTTP_METHOD_POST, "/x?b=2", "a=1", "a=1", HTTP_CONTENTTYPE_JSON},
        {HTTP_METHOD_POST, "/x?b=2", "", "b=2", HTTP_CONTENTTYPE_TEXT},
        {HTTP_METHOD_POST, "/x", "", nullptr, HTTP_CONTENTTYPE_TEXT},
        {HTTP_METHOD_GET, "/x?b=2&c?d", "ignored", "b=2&c?d", HTTP_CONTENTTYPE_TEXT},
        {HTTP_METHOD_GET, "/x?", "", "", HTTP_CONTENTTYPE_TEXT},
        {HTTP_METHOD_GET, "/x", "a=1", nullptr, HTTP_CONTENTTYPE_TEXT},
        {HTTP_METHOD_HEAD, "/x?b=2", "a=1", nullptr, HTTP_CONTENTTYPE_TEXT},
        {HTTP_METHOD_UNKNOWN, "/x?b=2", "a=1", nullptr, HTTP_CONTENTTYPE_TEXT},
    };
    for (const auto &c : cases) {
        http_request_t *req = http_request_create();
        req->nmethod = c.method;
        // Every row declares JSON, so the JSON kind in a result proves that the payload came from
        // the body; a query is reported as text whatever the request declares.
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        vbuf_append(&req->url, c.url);
        vbuf_append(&req->data, c.body);
        // Starting at -1 shows that the length is set to 0 even when there is no payload.
        int len = -1;
        http_contenttype_t type = HTTP_CONTENTTYPE_TEXT;
        const char *got = http_request_get_data(req, &len, &type);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.url;
            EXPECT_EQ(len, 0) << c.url;
        } else {
            ASSERT_NE(got, nullptr) << c.url;
            EXPECT_EQ(std::string(got, len), c.want) << c.url;
        }
        EXPECT_EQ(type, c.type) << c.url;
        http_request_free(req);
    }
}

// What a parameter set holds, as text: the fields, then the destinations and the other
// entries in order ("NAME=value", the keyword's name or "?name" for none).
std::string filed(const postdata_t &pd)
{
    // The order here is fixed and not that of arrival: DESTADDR=1&MESSAGE=x gives the message
    // before the destination. Empty fields are left out, so a field that was never set and one set
    // to nothing look alike.
    std::string out = "type=" + std::to_string(pd.msgtype);
    const std::pair<const char *, const vbuf_t *> fields[] = {
        {"id", &pd.id},         {"source", &pd.sourceaddr},    {"user", &pd.username},
        {"password", &pd.password}, {"message", &pd.message}, {"as", &pd.impersonated}};
    for (const auto &[name, buf] : fields)
        if (buf->len > 0)
            out += std::string(" ") + name + "=" + std::string(vbuf_notnull(buf), buf->len);
    for (int i = 0; i < pbuf_size(&pd.dests); i++) {
        auto *d = static_cast<const vbuf_t *>(pbuf_getat(&pd.dests, i));
        out += " dest=" + std::string(vbuf_notnull(d), d->len);
    }
    for (int i = 0; i < pbuf_size(&pd.entries); i++) {
        auto *e = static_cast<const pdentry_t *>(pbuf_getat(&pd.entries, i));
        // A known parameter is shown by its keyword however it was written, so 0x71 appears as
        // DCS. An unknown one has no key and is shown by the name it came with.
        out += std::string(" ") + (e->key != nullptr ? e->key->keyword : "?" + std::string(e->keyname)) +
               "=" + std::string(vbuf_notnull(&e->value), e->value.len);
    }
    return out;
}

TEST(PostData, ParametersAreFiledByKeyword)
{
    // The option table must be set up before postdata_add looks up any keyword in it.
    ASSERT_EQ(mgp_init_options(), 0);
    const struct {
        const char *text;
        // A name may be a keyword or its number, in decimal, octal or hex: 8 and 010 both mean
        // DESTADDR. Keywords are matched by case, so destaddr is unknown here, although the JSON
        // reader would have raised it. Destinations and other entries pile up when repeated, while
        // a repeated USERNAME keeps the last value. The source address is converted to ISO-8859-1,
        // and the type is 1 unless it is given.
        const char *want;
    } cases[] = {
        {"DESTADDR=1&DESTADDR=2&8=3&010=4", "type=1 dest=1 dest=2 dest=3 dest=4"},
        {"destaddr=1", "type=1 ?destaddr=1"},
        {"USERNAME=a&USERNAME=b&PASSWORD=p&ID=7&IMPERSONATED=c",
         "type=1 id=7 user=b password=p as=c"},
        {"MESSAGE=a+b%21", "type=1 message=a b!"},
        {"SOURCEADDR=Z%C3%BCrich", "type=1 source=Z\xfcrich"},
        {"MSGTYPE=5", "type=5"},
        {"MSGTYPE=0", "type=0"},
        {"DCS=8&FOO=1&0x71=2&DCS=9", "type=1 DCS=8 ?FOO=1 DCS=2 DCS=9"},
        {"A=1&B", "type=1 ?A=1 ?A=B"},
        {"DESTADDR=&=x&MESSAGE=", "type=1"},
    };
    for (const auto &c : cases) {
        // Each row gets a fresh set, since values are added to what a set already holds.
        postdata_t pd;
        postdata_init(&pd);
        EXPECT_TRUE(postdata_parse(c.text, postdata_add, &pd));
        EXPECT_EQ(filed(pd), c.want) << c.text;
        postdata_destroy(&pd);
    }
}

// The payload of a request through the reader its kind calls for.
TEST(PostData, RequestPayloadByItsKind)
{
    // These rows run the whole path: the payload is chosen from body or query, the reader is
    // chosen by its kind, and each pair is filed by postdata_add.
    ASSERT_EQ(mgp_init_options(), 0);
    const struct {
        const char *what;
        http_method_t method;
        const char *url, *body;
        http_contenttype_t kind;
        int charset;
        // False stands both for a request without payload and for a payload its reader refuses; in
        // either case the set keeps its initial state.
        bool ok;
        const char *want;
    } cases[] = {
        {"query", HTTP_METHOD_GET, "/bin/send?DESTADDR=1&MESSAGE=x", "", HTTP_CONTENTTYPE_NONE,
         -1, true, "type=1 message=x dest=1"},
        {"form body over the query", HTTP_METHOD_POST, "/bin/send?DESTADDR=9",
         "DESTADDR=1", HTTP_CONTENTTYPE_FORMURLENCODED, 32, true, "type=1 dest=1"},
        {"JSON in UTF-8", HTTP_METHOD_POST, "/", "{\"message\":\"\xc3\xa9\",\"dcs\":8}",
         HTTP_CONTENTTYPE_JSON, 32, true, "type=1 message=\xc3\xa9 DCS=8"},
        // A Latin-1 JSON body is read as UTF-8 after conversion; MESSAGE comes out UTF-8.
        {"JSON in ISO-8859-1", HTTP_METHOD_POST, "/", "{\"message\":\"\xe9\"}",
         HTTP_CONTENTTYPE_JSON, 3, true, "type=1 message=\xc3\xa9"},
        {"JSON array", HTTP_METHOD_POST, "/", "[1]", HTTP_CONTENTTYPE_JSON, 32, false, "type=1"},
        {"no payload", HTTP_METHOD_GET, "/bin/send", "", HTTP_CONTENTTYPE_NONE, -1, false,
         "type=1"},
    };
    for (const auto &c : cases) {
        http_request_t *req = http_request_create();
        req->nmethod = c.method;
        req->request_contenttype = c.kind;
        req->charset = c.charset;
        vbuf_append(&req->url, c.url);
        vbuf_append(&req->data, c.body);
        postdata_t pd;
        postdata_init(&pd);
        EXPECT_EQ(http_request_parse_postdata(nullptr, req, postdata_add, &pd), c.ok) << c.what;
        EXPECT_EQ(filed(pd), c.want) << c.what;
        // After JSON has been read the request's charset says UTF-8, also where it started as
        // Latin-1: the single byte e9 was converted to c3 a9 before reading, and the charset must
        // agree with the converted body.
        if (c.kind == HTTP_CONTENTTYPE_JSON) {
            EXPECT_EQ(req->charset, CHARCODE_UTF8) << c.what;
        }
        postdata_destroy(&pd);
        http_request_free(req);
    }
}

} // namespace
