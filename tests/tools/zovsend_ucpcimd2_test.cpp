// zovsend as a UCP and a CIMD2 client against scripted SMSCs: the submission on the wire,
// an acknowledgement, a refusal with its code and exit code, and a CIMD2 status report
// waited for, printed and answered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cimd2wire.h"
#include "support/ucpwire.h"
#include "tools/toolfixture.h"

namespace {

// Plays the SMSC's side of a TCP connection by hand and checks what zovsend writes, prints and
// exits with. start() puts the listener's port into the configuration, launches the program and
// accepts its connection, so the listener must be open beforehand. A test then reads the
// submission, sends its scripted answer and calls finish() after that, because the exit code
// depends on the answer.
class ZovsendSmsc : public ToolTest {
protected:
    // Starts zovsend with args against the listener; the peer's end of the connection.
    void start(ToolRun &run, PeerListener &listener, PeerIo &io,
               const std::vector<std::string> &args)
    {
        cfg_for(listener.port, "demo", "demo");
        ASSERT_TRUE(run.start(ZOVSEND_BIN, args, env()));
        io.fd = listener.accept_within(20000);
        ASSERT_GE(io.fd, 0);
    }
};

TEST_F(ZovsendSmsc, UcpAckSucceedsAndNackFailsWithItsCode)
{
    struct {
        const char *name;
        char a_or_n;
        int code;
        const char *out;
    } cases[] = {
        {"ACK", 'A', 0, ""},
        {"NACK", 'N', 103, "Refused by the SMSC, error 2.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerListener listener;
        ToolRun run;
        UcpPeerIo io;
        start(run, listener, io, {"--protocol", "UCP", "-o", "SOURCEADDR=4600", "4670", "hello"});
        UcpRecord r = io.record(10000);
        ASSERT_TRUE(r.ok) << r.raw;
        EXPECT_TRUE(r.checksum_ok && r.len_ok) << r.raw;
        EXPECT_EQ(r.o_r, 'O');
        EXPECT_EQ(r.ot, 51);
        EXPECT_EQ(r.field(0), "4670");
        EXPECT_EQ(r.field(1), "4600");
        EXPECT_TRUE(contains(r.raw, "/" + ucp_hex("hello") + "/")) << r.raw;
        // A positive result carries the recipient and a time, a negative one the error code. The
        // code travels as "02" and is printed as the number 2.
        std::string data = c.a_or_n == 'A' ? "A//4670:261213120000/" : "N/02/syntax error/";
        // The reply repeats the request's transaction number, which pairs the two in UCP.
        ASSERT_TRUE(io.send(ucp_frame(r.trn, 'R', 51, data)));
        ToolResult res = run.finish();
        close(io.fd);
        EXPECT_EQ(res.code, c.code);
        EXPECT_EQ(res.out, c.out);
    }
}

TEST_F(ZovsendSmsc, Cimd2RefusalFails)
{
    PeerListener listener;
    ToolRun run;
    CimdPeerIo io;
    start(run, listener, io, {"--protocol", "CIMD2", "4670", "hello"});
    CimdFrame f = io.frame(10000);
    ASSERT_TRUE(f.ok) << f.raw;
    EXPECT_EQ(f.op, 3);
    EXPECT_EQ(f[21], "4670");
    EXPECT_EQ(f[33], "hello");
    // CIMD2 answers an operation with its code plus 50, so 53 answers submit 3. Parameter 900
    // makes this a refusal: its value is printed, the text in 901 is not.
    ASSERT_TRUE(io.send(53, f.trn, {{900, "300"}, {901, "Incorrect destination address"}}));
    ToolResult res = run.finish();
    close(io.fd);
    EXPECT_EQ(res.code, 103);
    EXPECT_EQ(res.out, "Refused by the SMSC, error 300.\n");
}

TEST_F(ZovsendSmsc, Cimd2WaitdlrPrintsAndAnswersTheReport)
{
    PeerListener listener;
    ToolRun run;
    CimdPeerIo io;
    start(run, listener, io, {"--protocol", "CIMD2", "--waitdlr", "10", "4670", "hello"});
    CimdFrame f = io.frame(10000);
    ASSERT_TRUE(f.ok) << f.raw;
    ASSERT_TRUE(io.send(53, f.trn, {{21, "4670"}, {60, "261213101010"}}));
    // The report is a request of the SMSC's own, under its own number 2. Parameter 61 becomes the
    // printed state and 62 the err value.
    ASSERT_TRUE(io.send(23, 2, {{21, "4670"}, {60, "261213101010"}, {61, "3"}, {62, "14"}}));
    CimdFrame answer = io.frame(10000);
    ToolResult res = run.finish();
    close(io.fd);
    EXPECT_EQ(res.code, 0) << res.out;
    // The error number is the status error code.
    EXPECT_EQ(res.out, "Command 23 (err 14)\nState 3\n");
    ASSERT_TRUE(answer.ok);
    // 23 plus 50, under the report's number and not the submission's.
    EXPECT_EQ(answer.op, 73);
    EXPECT_EQ(answer.trn, 2);
}

} // namespace
