// MMS bodies from MIME parts: the parts and types that a mail's tree becomes, read back by
// our MM1 decoder and, inside an m-send-req, by tshark's mmse dissector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/vbufappend.h"
#include "support/mimetree.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "web/mms.h"
#include "web/mmsmime.h"

namespace {

struct Want {
    std::string name; // "part-" for a made-up name, with the extension after it
    std::string type;
    std::string body;
};

} // namespace

TEST(MmsBody, FromMimeParts)
{
    ASSERT_EQ(mgp_init_options(), 0);
    qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    // Without tshark the second half of each round is skipped and just our own decoder checks the
    // parts.
    bool tshark = wapdump_have_tshark();
    // The part lists are built when this table is initialised and belong to the test, which frees
    // each at the end of its round.
    struct Case {
        const char *what;
        pbuf_t *parts;
        const char *bodytype;
        const char *start;
        std::vector<Want> want;
    } cases[] = {
        {"text and a jpeg sent as octet-stream",
         mimetest_list({mimetest_leaf("text/plain", nullptr, nullptr, "hi"),
                        mimetest_leaf("application/octet-stream", nullptr, "photo.JPG", "\xff\xd8jpg")}),
         "application/vnd.wap.multipart.mixed", nullptr,
         {{"part-.txt", "text/plain", "hi"}, {"photo.JPG", "image/jpeg", "\xff\xd8jpg"}}},
        {"first alternative only",
         mimetest_list({mimetest_container("multipart/alternative",
                                           {mimetest_leaf("text/plain", nullptr, "a.txt", "plain"),
                                            mimetest_leaf("text/html", nullptr, "a.html", "<b>html</b>")}),
                        mimetest_leaf("image/png", nullptr, nullptr, "PNG")}),
         "application/vnd.wap.multipart.mixed", nullptr,
         {{"a.txt", "text/plain", "plain"}, {"part-.png", "image/png", "PNG"}}},
        {"smil by name, empty leaf left out",
         mimetest_list({mimetest_leaf("text/plain", nullptr, "pres.smil", "<smil/>"),
                        mimetest_leaf("image/gif", nullptr, "e.gif", ""),
                        mimetest_container("multipart/mixed", {mimetest_leaf(nullptr, nullptr, "x.amr", "AMR")})}),
         "application/vnd.wap.multipart.related", "pres.smil",
         {{"pres.smil", "application/smil", "<smil/>"}, {"x.amr", "audio/amr", "AMR"}}},
        {"unnamed octet-stream, unknown extension",
         mimetest_list({mimetest_leaf("application/octet-stream", nullptr, nullptr, "bin"),
                        mimetest_leaf(nullptr, nullptr, "notes.xyz", "n")}),
         "application/vnd.wap.multipart.mixed", nullptr,
         {{"part-.octet-stream", "application/octet-stream", "bin"}, {"notes.xyz", "text/plain", "n"}}},
    };
    for (auto &c : cases) {
        QE *qe = qe_create();
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 7);
        // A leftover body and message type that mms_encodebody has to replace; were "old" still
        // there, the parts read back would not match.
        qe_option_replace(qe, MGP_KEY_MESSAGE, "old");
        mms_encodebody(c.parts, qe);
        // Reads the record back from the entry, so it must follow the encoding: the parts compared
        // below come from the encoded bytes and not from the input tree.
        mms_createfromqe(qe);
        ASSERT_NE(qe_rare(qe)->mms, nullptr) << c.what;
        mms_t *mms = qe_rare(qe)->mms;
        // The count shows what was dropped. The alternative row has three leaves and wants two
        // parts, since the HTML variant goes; the smil row also has three and loses its empty GIF.
        // The loop indexes by this count, hence the ASSERT.
        ASSERT_EQ(pbuf_size(mms->body.parts), (int)c.want.size()) << c.what;
        for (size_t i = 0; i < c.want.size(); i++) {
            auto *p = (mimepart_t *)pbuf_getat(mms->body.parts, (int)i);
            const Want &w = c.want[i];
            std::string name = p->name != nullptr ? p->name : "";
            // Made-up names differ from run to run, so their form is checked instead: "part-",
            // eight upper-case hex digits and the extension. With ".txt" that is 5 + 8 + 4 = 17
            // characters.
            if (w.name.rfind("part-", 0) == 0) {
                std::string ext = w.name.substr(5);
                EXPECT_EQ(name.rfind("part-", 0), 0u) << c.what << ": " << name;
                EXPECT_EQ(name.size(), 5 + 8 + ext.size()) << c.what << ": " << name;
                EXPECT_EQ(name.substr(name.size() - ext.size()), ext) << c.what;
                // The first character after "part-" that is not a hex digit must be the dot of the
                // extension, at position 13, which shows that all eight in between are digits.
                EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 5), name.size() - ext.size()) << name;
            } else {
                EXPECT_EQ(name, w.name) << c.what;
            }
            EXPECT_STREQ(p->content_type, w.type.c_str()) << c.what << ": " << name;
            EXPECT_EQ(buf_text(p->body), w.body) << c.what;
        }
        if (tshark) {
            vbuf_t out, s, d;
            vbuf_init0(&out);
            vbuf_init0(&s);
            vbuf_init0(&d);
            // Sender and recipient are handed to the encoder with their type suffix already on
            // them.
            vbuf_append(&s, "+4512345678/TYPE=PLMN");
            vbuf_append(&d, "+4587654321/TYPE=PLMN");
            mms_encode(&out, nullptr, qe, nullptr, &s, &d);
            WapDecoded dec = wapdump_mm1(buf_text(&out), {"mmse.content_type"});
            EXPECT_EQ(dec.malformed, "") << c.what << "\n" << dec.verbose;
            // The body type and the part types are looked for in tshark's verbose text, so this
            // shows that they occur in the dissection and not where.
            EXPECT_NE(dec.verbose.find(c.bodytype), std::string::npos) << c.what << "\n" << dec.verbose;
            if (c.start != nullptr) {
                EXPECT_NE(dec.verbose.find(c.start), std::string::npos) << c.what;
            }
            for (const auto &w : c.want)
                EXPECT_NE(dec.verbose.find(w.type), std::string::npos) << c.what << ": " << w.type;
            // These buffers are set up afresh in each round and have to be released here.
            vbuf_freeptr(&out);
            vbuf_freeptr(&s);
            vbuf_freeptr(&d);
        }
        // Encoding left the tree with the caller, so it is freed here. Freeing the entry then
        // takes its MMS record along through the function registered at the top.
        pbuf_free(c.parts);
        qe_free0(qe);
    }
}
