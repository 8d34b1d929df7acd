// An outgoing entry as the decoded message that plug-ins and library drivers receive.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "connector/ccplugin.h"
#include "connector/ccstate.h"
#include "message/message.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"

namespace {

const int KEY_ID = 1;
const int KEY_SOURCEADDR = 2;
const int KEY_SOURCEADDRTON = 3;
const int KEY_SOURCEPORT = 6;
const int KEY_DESTADDR = 8;
const int KEY_DESTPORT = 12;
const int KEY_MESSAGE = 16;
const int KEY_VP = 18;
const int KEY_DELTIME = 20;
const int KEY_MSGCLASS = 27;
const int KEY_CHARCODE = 28;
const int KEY_ROUTE = 38;
const int KEY_STATUS = 61;
const int KEY_NOTE = 97;
const int KEY_SUBJECT = 111;
const int KEY_KEYWORD = 116;
const int KEY_XUSERNAME = 119;
const int KEY_SERVICEDESCRIPTION = 136;
const int KEY_MESSAGEIDIN = 163;
const int KEY_SMPPOPTION = 178;
const int KEY_CUSTOM_OPTION = 199;

// A library-driver connector that sends Latin-1 text as it is, its instance 0 and the
// instance thread's view of it.
class QeUnpack : public testing::Test {
protected:
    connector_t *conn = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    QE *qe = nullptr;
    message_t *message = nullptr;

    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        ASSERT_EQ(mgp_init_options(), 0);
        conn = connector_create("lib");
        conn->protocol = PROTOCOL_DLL;
        conn->type = CONNECTOR_TYPE_OUT;
        conn->supported_output_encodings = MGP_ENCODING_LATIN1;
        // What the configuration sets when the section names none of them.
        conn->max_vp = -1;
        conn->force_dcs = -1;
        conn->force_dcs_text = -1;
        for (auto &layer : conn->addressinfo)
            for (auto &kind : layer)
                for (typed_address_t &a : kind) {
                    a.ton = MGP_ADDRTON_NOT_SET;
                    a.npi = MGP_ADDRNPI_NOT_SET;
                }
        cc = connectorchild_create(conn, 0);
        ct = connectorthread_create(cc, 0);
        qe = qe_create();
        qe_option_addint64(qe, KEY_ID, 4711);
        qe_option_add(qe, KEY_SOURCEADDR, "12345");
        qe_option_add(qe, KEY_DESTADDR, "+4917012345");
        qe_option_add(qe, KEY_MESSAGE, "hello");
        qe_option_addint(qe, KEY_CHARCODE, 3);
        message = message_create();
    }

    void TearDown() override
    {
        message_free(message);
        qe_free0(qe);
        connectorthread_free(ct);
        connectorchild_destroy(cc);
        connector_free(conn);
    }

    // The connector's flags as the instance thread sees them.
    void flags(int index, int bits)
    {
        connector_setflags(conn, index, bits);
        ct_update2(ct, 1);
    }

    std::set<int> option_keys() const
    {
        std::set<int> keys;
        for (int i = 0; i < pbuf_size(&message->oh.options); i++)
            keys.insert(((mgp_option_t *)pbuf_getat(&message->oh.options, i))->key);
        return keys;
    }
};

std::string text_of(const vbuf_t *buf) { return std::string(vbuf_notnull(buf), vbuf_length(buf)); }

TEST_F(QeUnpack, MessageAsTheDriverSendsIt)
{
    qe_option_addint(qe, KEY_SOURCEADDRTON, 5);
    qe_option_addint(qe, KEY_VP, 600);
    qe_option_addint(qe, KEY_MSGCLASS, 4); // class 0 (flash)
    qe_option_replaceint(qe, KEY_STATUS, MGP_STATUS_INPROCESS);
    qe_option_addint(qe, KEY_DELTIME, 1234);
    qe_option_add(qe, KEY_MESSAGEIDIN, "in-7");
    qe_option_add(qe, KEY_KEYWORD, "KW");
    qe_option_addint(qe, KEY_SOURCEPORT, 9200);
    int status = -1;
    ASSERT_EQ(qe_unpack(ct, qe, message, &status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(message->qe, qe);
    EXPECT_STREQ(message->id, "4711");
    EXPECT_EQ(text_of(&message->sourceaddr), "12345");
    EXPECT_EQ(text_of(&message->destaddr), "+4917012345");
    EXPECT_EQ(text_of(&message->message), "hello");
    EXPECT_EQ(message->len, 5);
    EXPECT_EQ(message->charcode, 3);
    EXPECT_EQ(message->messagetype, MGP_MSGTYPE_NORMAL);
    EXPECT_EQ(message->sourceaddr_ton, 5);
    EXPECT_EQ(message->destaddr_ton, -1);
    EXPECT_EQ(message->vp, 600);
    EXPECT_EQ(message->msgclass, 0);
    EXPECT_EQ(message->dcs, 0xF0);
    EXPECT_EQ(message->status, MGP_STATUS_INPROCESS);
    EXPECT_EQ(message->deltime, 1234);
    EXPECT_EQ(text_of(&message->messageid_in), "in-7");
    EXPECT_EQ(text_of(&message->keyword), "KW");
    EXPECT_EQ(message->sourceport, -1); // ports travel in the header
    EXPECT_EQ(message->pdus, nullptr);
}

TEST_F(QeUnpack, UnsetValuesStayUnset)
{
    int status = 0;
    ASSERT_EQ(qe_unpack(ct, qe, message, &status), 0);
    EXPECT_EQ(message->vp, INT_MIN);
    EXPECT_EQ(message->msgclass, -1);
    EXPECT_EQ(message->deltime, 0);
    EXPECT_EQ(message->sourceaddr_ton, -1);
    EXPECT_EQ(vbuf_length(&message->keyword), 0);
}

TEST_F(QeUnpack, ConnectorSettingsShapeTheMessage)
{
    qe_option_addint(qe, KEY_DELTIME, 1234);
    qe_option_addint(qe, KEY_SOURCEPORT, 9200);
    qe_option_addint(qe, KEY_DESTPORT, 2948);
    flags(CONNECTOR_FLAGS, CONNECTOR_FLAG_USEDELTIME | CONNECTOR_FLAG_UDHVIAOPTIONAL);
    int status = 0;
    ASSERT_EQ(qe_unpack(ct, qe, message, &status), 0);
    EXPECT_EQ(message->deltime, 0); // the connector holds the entry until then itself
    EXPECT_EQ(message->sourceport, 9200);
    EXPECT_EQ(message->destport, 2948);
    EXPECT_EQ(message->concatsmsref, -1);
}

TEST_F(QeUnpack, OnlyOptionsADriverMayPassOnAreCopied)
{
    qe_option_add(qe, KEY_SUBJECT, "subject");
    qe_option_add(qe, KEY_NOTE, "note");
    qe_option_add(qe, KEY_ROUTE, "smsc1");
    qe_option_add(qe, KEY_KEYWORD, "KW");
    qe_option_add(qe, KEY_XUSERNAME, "someone");
    qe_option_add(qe, KEY_SMPPOPTION, "1401=abc");
    qe_option_add_custom(qe, "x-tag", 5, "v", 1);
    qe_option_add(qe, KEY_SERVICEDESCRIPTION, "gone");
    qe_option_delete(qe, KEY_SERVICEDESCRIPTION);
    int status = 0;
    ASSERT_EQ(qe_unpack(ct, qe, message, &status), 0);
    EXPECT_EQ(option_keys(), (std::set<int>{KEY_NOTE, KEY_SUBJECT}));

    message_free(message);
    message = message_create();
    flags(CONNECTOR_FLAGS2, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT);
    ASSERT_EQ(qe_unpack(ct, qe, message, &status), 0);
    EXPECT_EQ(option_keys(),
              (std::set<int>{KEY_NOTE, KEY_SUBJECT, KEY_SMPPOPTION, KEY_CUSTOM_OPTION}));
}

TEST_F(QeUnpack, RefusalsGiveTheReason)
{
    int status = 0;
    EXPECT_EQ(qe_unpack(ct, nullptr, message, &status), 2);
    EXPECT_EQ(status, 5);

    // Empty text passes unless the connector refuses it.
    qe_option_delete(qe, KEY_MESSAGE);
    EXPECT_EQ(qe_unpack(ct, qe, message, &status), 0);
    flags(CONNECTOR_FLAGS, CONNECTOR_FLAG_REJECT_EMPTY);
    EXPECT_EQ(qe_unpack(ct, qe, message, &status), 2);
    EXPECT_EQ(status, 11);

    qe_option_delete(qe, KEY_DESTADDR);
    EXPECT_EQ(qe_unpack(ct, qe, message, &status), 2);
    EXPECT_EQ(status, 8);
}

} // namespace
