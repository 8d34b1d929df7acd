// Sending one PDU through the GSM driver to a scripted modem behind a TCP port: the
// service-centre field in front, the AT+CMGS length without it, the modem's refusal, and
// what no SMS can carry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "smsc/gsm.h"
#include "support/atmodem.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// Joins a connector to the scripted modem over loopback TCP. The tests call send() as often as
// they need; each call builds a new PDU around the same qe_, so options set on qe_ carry over to
// later sends.
class GsmSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The modem is a member and so is built before SetUp runs; its port is known by now.
        a.sin_port = htons((uint16_t)modem_.port());
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        fd_fb_create(tc_.cc->FD, fd);
        modem_.set_echo(false);
        ct_ = connectorthread_create(tc_.cc, 0);
        qe_ = qe_create();
    }
    void TearDown() override
    {
        connectorthread_free(ct_);
        qe_free(qe_);
        // The pointer is fetched before the abort, because the two releases that follow still need
        // it.
        ZOVSocket *fb = fd_fb_get(tc_.cc->FD);
        fd_abort(tc_.cc->FD);
        fd_fb_release(fb);
        fd_fb_release(fb);
    }

    // gsm_send of "hello" to 46700001; the PDU is freed whatever the result.
    int send()
    {
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe_;
        pdu->charcode = CHARCODE_GSM7;
        vbuf_append(&pdu->destaddr, "46700001");
        vbuf_append(&pdu->msg, "hello");
        int rc = gsm_send(ct_, pdu);
        // A PDU that was sent no longer belongs to the caller, while a failed one still does.
        // Freeing it on success would free it twice.
        if (rc != 0)
            qepdu_free(pdu);
        return rc;
    }

    AtModem modem_{AtModem::Link::Tcp};
    TestConnector tc_{PROTOCOL_GSM, "gsm1"};
    connectorthread_t *ct_ = nullptr;
    QE *qe_ = nullptr;
};

TEST_F(GsmSend, ServiceCentreLeadsAndIsNotCounted)
{
    EXPECT_EQ(send(), 0);
    // From here on the service centre is 46707 with type and plan 1, written as 04 91 64 07 F7:
    // four octets follow, 0x91 is the type, then the digits swapped in pairs with F as filler.
    connector_option_add(tc_.conn, MGP_KEY_SCAADDR, "46707");
    connector_option_addint(tc_.conn, MGP_KEY_SCAADDRTON, 1);
    connector_option_addint(tc_.conn, MGP_KEY_SCAADDRNPI, 1);
    EXPECT_EQ(send(), 0);
    tc_.conn->flags |= CONNECTOR_FLAG_GSMNOSCA;
    EXPECT_EQ(send(), 0);
    auto sent = modem_.sent();
    ASSERT_EQ(sent.size(), 3u);
    // Without a service centre the field is the single octet 00. What follows it is the bare TPDU
    // that the other two sends must repeat.
    std::string tpdu = sent[0].first.substr(2);
    EXPECT_EQ(sent[0].first.substr(0, 2), "00");
    EXPECT_EQ(sent[1].first, "04916407F7" + tpdu);
    EXPECT_EQ(sent[2].first, tpdu);
    // The announced length counts TPDU octets, two hexadecimal digits each, and so is the same for
    // all three sends whatever stands in front.
    for (const auto &[pdu, len] : sent)
        EXPECT_EQ(len, (int)tpdu.size() / 2) << pdu;
}

TEST_F(GsmSend, ModemRefusalFailsThePdu)
{
    modem_.set_send_error("+CMS ERROR: 500");
    TempLogServer logs;
    logs.start();
    // The log server is started and the level raised before the send, so that the modem's error
    // line is written and can be captured.
    tc_.conn->loglevel = XLOG_INFO;
    log_capture();
    EXPECT_EQ(send(), 13);
    bool logged = false;
    for (const std::string &l : captured_lines())
        logged = logged || l.find("modem error: `+CMS ERROR: 500'") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(GsmSend, QueryDeleteModifyAndEmptyPdusFailUnsent)
{
    const int msgtypes[] = {MGP_MSGTYPE_QUERY, MGP_MSGTYPE_DELETE, MGP_MSGTYPE_MODIFY};
    for (int t : msgtypes) {
        qe_option_replaceint(qe_, MGP_KEY_MSGTYPE, t);
        EXPECT_EQ(send(), 11) << t;
    }
    // qe_ is shared by the sends, so the type left by the loop must go before the last send can
    // succeed.
    qe_option_delete(qe_, MGP_KEY_MSGTYPE);
    // This PDU has neither a QE nor an address nor text. It is freed here because gsm_send refused
    // it.
    qepdu_t *pdu = qepdu_create();
    EXPECT_EQ(gsm_send(ct_, pdu), 11);
    qepdu_free(pdu);
    // Nothing reached the modem: the next command it sees is this one.
    EXPECT_EQ(send(), 0);
    ASSERT_FALSE(modem_.commands().empty());
    EXPECT_EQ(modem_.commands()[0].compare(0, 8, "AT+CMGS="), 0);
    EXPECT_EQ(modem_.sent().size(), 1u);
}

} // namespace
