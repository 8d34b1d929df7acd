// zovsend as an SMPP client: against the npm smpp SMSC (a peer someone else wrote), against
// a scripted SMSC for the answers that one does not give, with the submit_sm decoded by
// tshark, and through zovd's SMPP connector routing on to the npm SMSC.
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "smsc/smpppdu.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/pcapfile.h"
#include "support/smppwire.h"
#include "support/tshark.h"
#include "support/zovdproc.h"
#include "tools/toolfixture.h"

namespace {

using namespace std::chrono_literals;

class ZovsendSmpp : public ToolTest {
protected:
    void SetUp() override
    {
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        port_ = smsc_.listen("smpp_smsc.js");
        ASSERT_NE(port_, "");
        cfg("HOST=127.0.0.1\nPORT=" + port_ + "\nUSERNAME=demo\nPASSWORD=demo\n");
    }
    void command(const std::string &line)
    {
        smsc_.send(line);
        ASSERT_FALSE(smsc_.expect("ok").empty()) << line;
    }
    NodePeer smsc_;
    std::string port_;
};

TEST_F(ZovsendSmpp, BindsAsTransceiverAndSubmitsTheMessage)
{
    ToolResult r = send({"--protocol", "SMPP", "-q", "-o", "SOURCEADDR=4600", "4670", "hello"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The message id is printed even with --quiet.
    EXPECT_EQ(r.out, "1001\n");
    auto bind = smsc_.expect("bind_transceiver");
    EXPECT_EQ(bind["system_id"], "demo");
    EXPECT_EQ(bind["version"], "34");
    auto submit = smsc_.expect("submit_sm");
    EXPECT_EQ(submit["dst"], "4670");
    EXPECT_EQ(submit["src"], "4600");
    EXPECT_EQ(submit["sm"], hex_upper("hello"));
    EXPECT_FALSE(smsc_.expect("unbind").empty());
}

TEST_F(ZovsendSmpp, RefusalPrintsTheStatusAndFails)
{
    command("status 69");
    ToolResult r = send({"--protocol", "SMPP", "4670", "hello"});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.code, 103) << r.out;
    EXPECT_TRUE(contains(r.out, "0x00000045")) << r.out;
}

// A refused message stops a batch over an SMSC protocol: the exit code of the refusal, and
// how many lines went before it.
TEST_F(ZovsendSmpp, BatchStopsAtARefusalWithItsExitCode)
{
    command("status 69");
    write_file(dir_ / "batch.txt", "4670 one\n4671 two\n");
    ToolResult r = send({"--protocol", "SMPP", "-b", (dir_ / "batch.txt").string()});
    EXPECT_EQ(r.code, 103) << r.out;
    EXPECT_TRUE(contains(r.out, "0x00000045")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n0 lines sent.\n")) << r.out;
    EXPECT_EQ(smsc_.expect("submit_sm")["dst"], "4670");
}

TEST_F(ZovsendSmpp, WaitdlrPrintsTheReportAndAnswersIt)
{
    command("receipts DELIVRD 2");
    ToolResult r = send({"--protocol", "SMPP", "--waitdlr", "10", "-o", "DLR=1", "4670", "hi"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "1001\nCommand 5 (DLR)\nState 2\n");
    auto resp = smsc_.expect("deliver_sm_resp");
    EXPECT_EQ(resp["status"], "0");
}

TEST_F(ZovsendSmpp, QueryAsksForTheFixedId)
{
    ToolResult r = send({"--protocol", "SMPP", "--query", "4670", "x"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(smsc_.expect("query_sm")["message_id"], "233703");
}

// ---- A scripted SMSC ---------------------------------------------------------------------

std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body = "")
{
    std::string out(16, '\0');
    uint32_t words[4] = {htonl((uint32_t)(16 + body.size())), htonl(id), htonl(status), htonl(seq)};
    memcpy(out.data(), words, 16);
    return out + body;
}

std::string raw(const Got &g)
{
    return pdu(g.h.command_id, (uint32_t)g.h.command_status, (uint32_t)g.h.trn, g.body);
}

// What the client wrote, what the peer answered, and the program's output.
struct Session {
    std::vector<std::string> from_client;
    std::vector<std::string> from_peer;
    ToolResult result;
};

class ZovsendScriptedSmpp : public ToolTest {
protected:
    // Runs zovsend with args while the peer answers each PDU the client writes with the PDUs
    // that answer() gives.
    Session run(const std::vector<std::string> &args,
                const std::function<std::vector<std::string>(const Got &)> &answer)
    {
        Session s;
        PeerListener listener;
        cfg("HOST=127.0.0.1\nPORT=" + std::to_string(listener.port) +
            "\nUSERNAME=demo\nPASSWORD=demo\n");
        ToolRun run;
        EXPECT_TRUE(run.start(ZOVSEND_BIN, args, env()));
        int fd = listener.accept_within(20000);
        EXPECT_GE(fd, 0);
        while (fd >= 0) {
            Got g = read_pdu(fd, 10000);
            if (!g.ok)
                break;
            s.from_client.push_back(raw(g));
            for (const std::string &a : answer(g)) {
                s.from_peer.push_back(a);
                if (write(fd, a.data(), a.size()) != (ssize_t)a.size())
                    break;
            }
        }
        if (fd >= 0)
            close(fd);
        s.result = run.finish();
        return s;
    }
};

std::string bind_resp(uint32_t status, uint32_t seq)
{
    return pdu(SMPP_BIND_TRANSCEIVER | SMPP_GENERIC_NACK, status, seq, std::string("SMSC\0", 5));
}

// An SMSC that accepts the bind and every request; a submit_sm gets the message id "9".
std::vector<std::string> accept_all(const Got &g)
{
    if (g.h.command_id == SMPP_BIND_TRANSCEIVER)
        return {bind_resp(0, (uint32_t)g.h.trn)};
    if (g.h.command_id & SMPP_GENERIC_NACK)
        return {};
    return {pdu(g.h.command_id | SMPP_GENERIC_NACK, 0, (uint32_t)g.h.trn,
                g.h.command_id == SMPP_SUBMIT_SM ? std::string("9\0", 2) : "")};
}

TEST_F(ZovsendScriptedSmpp, LoginNeedsTheBindAnswerWithStatusZero)
{
    struct {
        const char *name;
        std::function<std::vector<std::string>(const Got &)> answer;
        int code;
        const char *out;
    } cases[] = {
        {"enquire_link first, then the bind answer",
         [](const Got &g) -> std::vector<std::string> {
             if (g.h.command_id == SMPP_BIND_TRANSCEIVER)
                 return {pdu(SMPP_ENQUIRE_LINK, 0, 7)};
             if (g.h.command_id == (SMPP_ENQUIRE_LINK | SMPP_GENERIC_NACK))
                 return {bind_resp(0, 1)};
             if (g.h.command_id == SMPP_SUBMIT_SM)
                 return {pdu(SMPP_SUBMIT_SM | SMPP_GENERIC_NACK, 0, (uint32_t)g.h.trn,
                             std::string("77\0", 3))};
             if (g.h.command_id == SMPP_UNBIND)
                 return {pdu(SMPP_UNBIND | SMPP_GENERIC_NACK, 0, (uint32_t)g.h.trn)};
             return {};
         },
         0, "77\n"},
        {"bind refused",
         [](const Got &g) -> std::vector<std::string> {
             if (g.h.command_id == SMPP_BIND_TRANSCEIVER)
                 return {bind_resp(0x0E, (uint32_t)g.h.trn)};
             return {};
         },
         5, "Access to server denied.\n"},
        {"only an answer of another kind",
         [](const Got &g) -> std::vector<std::string> {
             if (g.h.command_id == SMPP_BIND_TRANSCEIVER)
                 return {pdu(SMPP_ENQUIRE_LINK | SMPP_GENERIC_NACK, 0, (uint32_t)g.h.trn)};
             return {};
         },
         5, "Communication error.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session s = run({"--protocol", "SMPP", "4670", "hi"}, c.answer);
        EXPECT_EQ(s.result.code, c.code);
        EXPECT_EQ(s.result.out, c.out);
    }
}

// Only the answer to the submission decides: a request of the SMSC that comes first is
// answered and passed over, and a refusal after it still fails.
TEST_F(ZovsendScriptedSmpp, TheSubmissionsOwnAnswerDecides)
{
    Session s = run({"--protocol", "SMPP", "4670", "hi"},
                    [](const Got &g) -> std::vector<std::string> {
                        if (g.h.command_id == SMPP_BIND_TRANSCEIVER)
                            return {bind_resp(0, (uint32_t)g.h.trn)};
                        if (g.h.command_id == SMPP_SUBMIT_SM)
                            return {pdu(SMPP_ENQUIRE_LINK, 0, 40),
                                    pdu(SMPP_SUBMIT_SM | SMPP_GENERIC_NACK, 0x45, (uint32_t)g.h.trn)};
                        return {};
                    });
    EXPECT_EQ(s.result.code, 103);
    EXPECT_EQ(s.result.out, "Refused by the SMSC, command_status 0x00000045.\n");
    bool answered = false;
    for (const std::string &p : s.from_client)
        answered = answered || p == pdu(SMPP_ENQUIRE_LINK | SMPP_GENERIC_NACK, 0, 40);
    EXPECT_TRUE(answered);
}

// The bind carries the password; the debug output shows its header only.
TEST_F(ZovsendScriptedSmpp, DebugOutputHidesThePassword)
{
    Session s = run({"--debug", "--protocol", "SMPP", "--password", "Sekr1tPw", "4670", "hi"},
                    accept_all);
    EXPECT_EQ(s.result.code, 0);
    ASSERT_FALSE(s.from_client.empty());
    EXPECT_TRUE(contains(s.from_client[0], "Sekr1tPw"));
    EXPECT_TRUE(contains(s.result.out, "smpp write")) << s.result.out;
    EXPECT_FALSE(contains(s.result.out, "Sekr1tPw"));
    // Nor in the PDU dump's hexadecimal bytes.
    EXPECT_FALSE(contains(s.result.out, "53 65 6B 72 31 74 50 77"));
}

// The submit_sm as tshark decodes it, and its bytes as the peer received them.
TEST_F(ZovsendScriptedSmpp, SubmitDecodedByTshark)
{
    Session s = run({"--protocol", "SMPP", "-o", "SOURCEADDR=4600", "4670", "hello"}, accept_all);
    ASSERT_EQ(s.result.code, 0) << s.result.out;
    ASSERT_GE(s.from_client.size(), 3u);
    const std::string &submit = s.from_client[1];
    // Header, service_type "", source TON 0 NPI 0 "4600", destination TON 1 NPI 1 "4670",
    // esm_class, protocol_id, priority, two empty times, registered_delivery,
    // replace_if_present; then data_coding, sm_default_msg_id, sm_length and the text.
    std::string body = std::string("\0", 1) + std::string("\0\0" "4600\0", 7) +
                       std::string("\1\1" "4670\0", 7) + std::string("\0\0\0", 3) +
                       std::string("\0\0", 2) + std::string("\0\0", 2);
    ASSERT_GT(submit.size(), 16u + body.size());
    EXPECT_EQ(submit.substr(16, body.size()), body) << hex_upper(submit);
    EXPECT_EQ(submit.substr(16 + body.size(), 8), std::string("\0\0\5hello", 8)) << hex_upper(submit);

    if (!tshark_installed())
        GTEST_SKIP() << "tshark is not installed";
    PcapFile cap;
    int conv = cap.conversation(40000, 2775);
    int bindframe = cap.segment(conv, true, s.from_client[0]);
    cap.segment(conv, false, s.from_peer[0]);
    int frame = cap.segment(conv, true, submit);
    std::string path = (std::filesystem::current_path() / "zovsend_submit.pcap").string();
    ASSERT_TRUE(cap.save(path));
    std::vector<std::string> names = {"frame.number", "smpp.command_id", "smpp.source_addr",
                                      "smpp.destination_addr", "smpp.dest_addr_ton",
                                      "smpp.message", "smpp.interface_version",
                                      "smpp.sequence_number"};
    std::vector<std::string> args = {"-r", path, "-d", "tcp.port==2775,smpp", "-T", "fields",
                                     "-E", "separator=/t"};
    for (const auto &n : names) {
        args.push_back("-e");
        args.push_back(n);
    }
    TsharkRun t = tshark_run(args);
    ASSERT_EQ(t.status, 0) << t.err;
    auto rows = tshark_field_rows(t.out, names);
    auto &row = rows[frame];
    EXPECT_EQ(row["smpp.command_id"], "0x00000004");
    EXPECT_EQ(row["smpp.source_addr"], "4600");
    EXPECT_EQ(row["smpp.destination_addr"], "4670");
    EXPECT_EQ(row["smpp.dest_addr_ton"], "0x01");
    EXPECT_EQ(row["smpp.message"], "68656c6c6f");
    EXPECT_EQ(rows[bindframe]["smpp.interface_version"], "52"); // 0x34: SMPP 3.4
    // Sequence numbers start at 1: 0 is not one SMPP allows.
    EXPECT_EQ(rows[bindframe]["smpp.sequence_number"], "1");
    EXPECT_EQ(row["smpp.sequence_number"], "2");
}

} // namespace

namespace {

// zovsend binds to zovd's SMPP connector as an application does; zovd routes the message on
// to the npm SMSC.
class ZovsendThroughZovd : public ZovdProcess {
protected:
    ZovsendThroughZovd() : ZovdProcess(ZOVD_BIN, "zovdsmpp", 0x7b000000) {}
};

TEST_F(ZovsendThroughZovd, MessageReachesTheSmscBehindTheGateway)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_NE(smsc_port, "");
    int port = free_port();
    ASSERT_GT(port, 0);
    write_file(dir_ / "users.txt", "demo demo\n");
    write_file(dir_ / "routes.txt", "apps smsc\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
           "CONNECTOR apps <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + smsc_port +
           "\nINSTANCES=1\nUSERNAME=gateway\nPASSWORD=secret\n>\n");
    start_daemon(0);
    std::filesystem::create_directories(dir_ / "toollog");
    write_file(dir_ / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(port) +
                                        "\nUSERNAME=demo\nPASSWORD=demo\n");
    ToolResult r = tool_run(ZOVSEND_BIN, {"--protocol", "SMPP", "-o", "SOURCEADDR=4600", "46700000001", "Hello world"},
                            {"ZOVDIR=" + dir_.path(), "ZOVLOGDIR=" + (dir_ / "toollog").string()});
    EXPECT_EQ(r.code, 0) << r.out << logs();
    // The gateway's own message id.
    EXPECT_GT(r.out.size(), 1u) << r.out;
    auto submit = smsc.expect("submit_sm", std::chrono::seconds(30));
    EXPECT_EQ(submit["dst"], "46700000001") << logs();
    EXPECT_EQ(submit["sm"], hex_upper("Hello world"));
}

} // namespace
