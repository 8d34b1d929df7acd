// Pre-splitting of received messages: one message per PDU, each with its own text and
// header and no id, the received message itself last.
#include <gtest/gtest.h>

#include <string>

#include "connector/connectorinit.h"
#include "connector/ccstate.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "runtime/charset.h"
#include "runtime/pbuf.h"
#include "routing/sessionloop.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// Holds one received message and the list that the split fills. A test sets the text with body(),
// calls connector_pre_split and then reads the parts by index with text().
struct PreSplitTest : ::testing::Test {
    TempLogServer logs;
    TestConnector t{PROTOCOL_HTTP, "http1"};
    QE *qe = qe_create();
    pbuf_t *qes = pbuf_create(4, 4, PBUF_NOFREE);

    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        logs.start(XLOG_INFO);
        connector_init();
        t.conn->messagelength = 160;
        t.conn->longmessage = 4;
        t.conn->longmode = MGP_LONGMODE_TRUNCATE;
        t.conn->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "12345");
        qe_option_add(qe, MGP_KEY_DESTADDR, "4917012345");
        // A nonzero id lets the tests tell a kept id from a cleared one: unsplit, the message
        // still has 77, while after a split every part, this message included, has 0.
        qe->id_private = 77;
    }
    void TearDown() override
    {
        // The split puts the received message itself into the list beside the newly made parts, so
        // it is skipped here and freed once below.
        for (int i = 0; i < pbuf_size(qes); i++)
            if (pbuf_getat(qes, i) != qe)
                qe_free0((QE *)pbuf_getat(qes, i));
        pbuf_free(qes);
        qe_free0(qe);
    }
    void body(const std::string &text)
    {
        qe_option_replace2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7);
    }
    std::string text(int i)
    {
        int len = 0;
        const char *p = qe_option_get2((QE *)pbuf_getat(qes, i), MGP_KEY_MESSAGE, &len);
        return std::string(p != nullptr ? p : "", (size_t)len);
    }
};

TEST_F(PreSplitTest, WithoutPreSplitTheMessageStaysWhole)
{
    // At 153 characters a part, 400 characters would need three parts, so a single entry shows
    // that length alone does not cause a split.
    body(std::string(400, 'a'));
    EXPECT_EQ(connector_pre_split(t.cc, qe, nullptr, nullptr, qes, nullptr), 0);
    ASSERT_EQ(pbuf_size(qes), 1);
    EXPECT_EQ(pbuf_getat(qes, 0), qe);
    EXPECT_EQ(qe->id_private, 77);
}

TEST_F(PreSplitTest, ThreePdusBecomeThreeMessagesWithoutIds)
{
    connector_setflags(t.conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_PRE_SPLIT);
    // A GSM 7-bit message holds 160 characters, but a concatenation header leaves room for 153.
    // These 316 characters therefore make two full parts and a rest of 10, and the differing
    // letters reveal a wrong cut or order.
    std::string all = std::string(153, 'a') + std::string(153, 'b') + std::string(10, 'c');
    body(all);
    EXPECT_EQ(connector_pre_split(t.cc, qe, nullptr, nullptr, qes, nullptr), 0);
    // Stops the test on a wrong count, because the lines below index three entries.
    ASSERT_EQ(pbuf_size(qes), 3);
    EXPECT_EQ(pbuf_getat(qes, 2), qe); // the received message carries the last part
    EXPECT_NE(pbuf_getat(qes, 0), qe);
    EXPECT_NE(pbuf_getat(qes, 1), pbuf_getat(qes, 0));
    EXPECT_EQ(text(0) + text(1) + text(2), all);
    EXPECT_EQ(text(0), std::string(153, 'a'));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        QE *part = (QE *)pbuf_getat(qes, i);
        EXPECT_EQ(part->id_private, 0);
        EXPECT_EQ(std::string(qe_id_s(part)), "");
        EXPECT_NE(part->udh, nullptr); // each part's own concatenation header
    }
}

} // namespace
