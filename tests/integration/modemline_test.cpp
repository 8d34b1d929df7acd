// A UCP session over a dialled line: zovd's outgoing UCP connector has MODEM set to a
// scripted modem's pseudo-terminal; it dials the number of its ADDRESS, and after CONNECT
// the modem relays the line to a scripted SMSC, which takes the login and the keep-alives.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/atmodem.h"
#include "support/peerconn.h"
#include "support/testutil.h"
#include "support/ucpwire.h"
#include "support/zovdproc.h"

namespace {

using PeerConn = ::PeerConn<UcpPeerIo>;

class ZovdModemLine : public ZovdProcess {
protected:
    ZovdModemLine() : ZovdProcess(ZOVD_BIN, "zovdmodem", 0x72000000) {}
};

TEST_F(ZovdModemLine, UcpSessionOverADialledLine)
{
    AtModem modem(AtModem::Link::Pty);
    ASSERT_FALSE(modem.slave().empty());
    PeerListener smsc;
    ASSERT_GT(smsc.port, 0);
    modem.set_dial_results({"CONNECT 9600"}, smsc.port);
    config("LOGLEVEL=DEBUG2\nPDULOG=1\nCONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\n"
           "MODEM=" + modem.slave().substr(5) + "\nADDRESS=5551234:1\nINSTANCES=1\nSTATIC=1\n"
           "KEEPALIVE=1\nRETRYTIME=1\nUSERNAME=gw\nPASSWORD=pw\nLOGLEVEL=DEBUG2\nPDULOG=1\n>\n");
    start_daemon(0);
    PeerConn c;
    c.io.fd = smsc.accept_within(30000);
    ASSERT_GE(c.io.fd, 0) << logs();
    UcpRecord r = c.io.record(20000);
    ASSERT_TRUE(r.ok) << logs();
    EXPECT_EQ(r.ot, 60);
    EXPECT_EQ(r.field(0), "gw");
    ASSERT_TRUE(c.io.send(ucp_frame(r.trn, 'R', 60, "A//")));
    UcpRecord k = c.io.record(30000);
    ASSERT_TRUE(k.ok) << logs();
    EXPECT_EQ(k.ot, 31) << k.raw;
    ASSERT_TRUE(c.io.send(ucp_frame(k.trn, 'R', 31, "A//")));
    bool dialled = false;
    for (const std::string &cmd : modem.commands())
        dialled = dialled || cmd == "ATDT5551234";
    EXPECT_TRUE(dialled);
}

} // namespace
