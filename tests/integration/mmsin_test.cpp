// zovd as an MMS relay and push proxy: curl posts MM1, EAIF, MM7 and PAP requests to its
// incoming connectors, and each answer is read by a third party (tshark's mmse dissector
// for the m-send-conf, xmllint and python's xml.etree for SOAP and PAP documents). What
// was accepted leaves through an outgoing MM7 connector to a relay stub, or over SMPP to
// the npm smpp SMSC; a PAP result notification becomes the report of an MGP client's MMS.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "support/httpclient.h"
#include "support/mgpclient.h"
#include "support/mmsstub.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "support/zovdproc.h"

using namespace std::chrono_literals;

namespace {

const char kGoodAuth[] = "relay:Kx9-pass";
const char kBadAuth[] = "relay:Wr0ng-pass";

std::string txt(const std::string &s) { return s + std::string(1, '\0'); }
std::string byte(int b) { return std::string(1, (char)b); }

// An m-send-req from `from' to the To recipients, with one text part.
std::string send_req(const std::string &from, const std::vector<std::string> &to,
                     const std::string &text = "Hello relay", const std::vector<std::string> &cc = {})
{
    std::string pdu = std::string("\x8C\x80\x98", 3) + txt("tx-mm1") + "\x8D\x90";
    pdu += "\x89" + byte((int)from.size() + 2) + "\x80" + txt(from);
    for (const auto &t : to)
        pdu += "\x97" + txt(t + "/TYPE=PLMN");
    for (const auto &c : cc)
        pdu += "\x82" + txt(c + "/TYPE=PLMN");
    std::string header = std::string("\x83\x8E", 2) + txt("t.txt");
    return pdu + "\x84\xA3" + byte(1) + byte((int)header.size()) + byte((int)text.size()) + header + text;
}

std::string soap_submit(const std::string &from, const std::vector<std::string> &to,
                        const std::string &href)
{
    std::string recipients;
    for (const auto &t : to)
        recipients += "<Number>" + t + "</Number>";
    return "<?xml version=\"1.0\"?>\n"
           "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header>"
           "<mm7:TransactionID xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/"
           "schema/REL-5-MM7-1-2\" env:mustUnderstand=\"1\">tx-mm7</mm7:TransactionID></env:Header>"
           "<env:Body><SubmitReq xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/"
           "schema/REL-5-MM7-1-2\"><MM7Version>5.3.0</MM7Version><SenderIdentification>"
           "<SenderAddress><Number>" + from + "</Number></SenderAddress></SenderIdentification>"
           "<Recipients><To>" + recipients + "</To></Recipients><Subject>hi</Subject>" +
           (href.empty() ? "" : "<Content href=\"" + href + "\"/>") +
           "</SubmitReq></env:Body></env:Envelope>";
}

// An MM7 multipart/related body: the SOAP part (content id <soap>) and a text content
// part (content id <c1>); with start the container names the SOAP part.
std::pair<std::string, std::string> mm7_request(const std::string &soap, bool start,
                                                const std::string &text = "Hello MM7")
{
    std::string ct = "multipart/related; boundary=\"b-mm7\"; type=\"text/xml\"";
    if (start)
        ct += "; start=\"<soap>\"";
    std::string body = "--b-mm7\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
                       "\r\n--b-mm7\r\nContent-Type: text/plain\r\nContent-ID: <c1>\r\n\r\n" + text +
                       "\r\n--b-mm7--\r\n";
    return {ct, body};
}

std::string pap_doc(const std::string &inner, const std::string &version = "2.0")
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
           "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap>" + inner + "</pap>";
}

std::string pap_push(const std::string &pushid, const std::vector<std::string> &to,
                     const std::string &version = "2.0")
{
    std::string addresses;
    for (const auto &t : to)
        addresses += "<address address-value=\"" + t + "\"/>";
    return pap_doc("<push-message push-id=\"" + pushid + "\">" + addresses + "</push-message>", version);
}

// A PAP push of an MMS: the control document, then the MMS entity from `from' with a text.
std::pair<std::string, std::string> pap_mms(const std::string &doc, const std::string &from)
{
    std::string ct = "multipart/related; boundary=\"b-pap\"; type=\"application/xml\"";
    std::string body = "--b-pap\r\nContent-Type: application/xml\r\n\r\n" + doc +
                       "\r\n--b-pap\r\nContent-Type: multipart/related; boundary=\"b-mms\"\r\n"
                       "From: " + from + "/TYPE=PLMN\r\n\r\n"
                       "--b-mms\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nHello PAP\r\n"
                       "--b-mms--\r\n\r\n--b-pap--\r\n";
    return {ct, body};
}

struct Answer {
    int status = 0;
    std::string statusline;
    std::string headers;
    std::string body;
};

// Every element of an XML document as python's xml.etree reads it: one line each, the
// local name, its attributes as name=value and its text; "" when it does not parse.
std::string etree(const std::string &xml)
{
    static const char script[] =
        "import sys, xml.etree.ElementTree as ET\n"
        "def local(t): return t.split('}')[-1]\n"
        "for e in ET.fromstring(sys.stdin.buffer.read()).iter():\n"
        "  a = ' '.join(local(k) + '=' + v for k, v in sorted(e.attrib.items()))\n"
        "  print(local(e.tag), a, (e.text or '').strip())\n";
    ProgramRun r = run_program({"python3", "-c", script}, xml);
    return r.code == 0 ? r.out : "";
}

bool xmllint_accepts(const std::string &xml)
{
    return run_program({"xmllint", "--noout", "--nonet", "-"}, xml).code == 0;
}

class MmsRelayIn : public ZovdProcess {
protected:
    MmsRelayIn() : ZovdProcess(ZOVD_BIN, "zovdmmsin", 0x7D300000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "python3", "xmllint"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
    }

    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        ZovdProcess::TearDown();
    }

    // zovd with the incoming connectors mm1, eaif, mm7, pap and cmgpap (Basic login as
    // relay, source 4609999 blacklisted, recipients only 4670... and 4680...), the
    // outgoing MM7 connector `out' towards the relay stub for 4670... and, when smsc_port
    // is given, the SMPP connector `smsc' for 4680....
    void start(const std::string &incoming_extra = "", const std::string &smsc_port = "",
               const std::string &sections = "")
    {
        relay_ = std::make_unique<Stub>(
            dir_, "relay",
            "[{\"status\": 200, \"body\": \"<?xml version='1.0'?><env:Envelope "
            "xmlns:env='http://schemas.xmlsoap.org/soap/envelope/'><env:Body><SubmitRsp><Status>"
            "<StatusCode>1000</StatusCode></Status><MessageID>relay-1</MessageID></SubmitRsp>"
            "</env:Body></env:Envelope>\"}]");
        ASSERT_GT(relay_->port, 0);
        write_file(dir_ / "users.txt", "relay Kx9-pass\n");
        write_file(dir_ / "black.txt", "4609999\n");
        write_file(dir_ / "routes.txt", "%4670 out\n%4671 out-mm1\n%4680 smsc\n%4672 pap-out\n");
        std::string cfg = "LOGLEVEL=DEBUG2\nROUTING=" + (dir_ / "routes.txt").string() + "\n";
        for (const char *proto : {"MM1", "EAIF", "MM7", "PAP", "CMGPAP"}) {
            int port = free_port();
            ASSERT_GT(port, 0);
            ports_[proto] = port;
            cfg += std::string("CONNECTOR in-") + proto + " <\nPROTOCOL=" + proto +
                   "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
                   "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
                   "\nXAUTH=BASIC\nBLACKLIST=" + (dir_ / "black.txt").string() +
                   "\nVALID_DESTADDR_IN=^46[78]\nLOGLEVEL=DEBUG2\n" + incoming_extra + ">\n";
        }
        cfg += "CONNECTOR out <\nPROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=" + relay_->url() +
               "\nINSTANCES=1\n>\n";
        if (!smsc_port.empty())
            cfg += "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + smsc_port +
                   "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        config(cfg + sections);
        start_daemon(0);
    }

    // POSTs body with curl (GET when method says so); the reply's status line, headers
    // and body.
    Answer post(const std::string &proto, const std::string &ctype, const std::string &body,
                const std::string &auth = kGoodAuth, const std::vector<std::string> &extra = {})
    {
        static int n = 0;
        std::string base = (dir_ / ("req" + std::to_string(++n))).string();
        write_file(base + ".in", body);
        std::vector<std::string> args = {"curl", "-sS", "--max-time", "60", "-D", base + ".head",
                                         "-o", base + ".out", "-H", "Expect:"};
        if (!auth.empty())
            args.insert(args.end(), {"-u", auth});
        if (!ctype.empty())
            args.insert(args.end(), {"-H", "Content-Type: " + ctype});
        for (const auto &h : extra)
            args.insert(args.end(), {"-H", h});
        if (!body.empty())
            args.insert(args.end(), {"--data-binary", "@" + base + ".in"});
        else
            args.insert(args.end(), {"-X", "POST"});
        args.push_back("http://127.0.0.1:" + std::to_string(ports_[proto]) + "/mms");
        ProgramRun r = run_program(args);
        EXPECT_EQ(r.code, 0) << r.err;
        Answer a;
        a.headers = read_file(base + ".head");
        a.body = read_file(base + ".out");
        a.statusline = a.headers.substr(0, a.headers.find("\r\n"));
        if (a.statusline.size() > 12)
            a.status = atoi(a.statusline.c_str() + 9);
        return a;
    }

    // The requests the relay stub got so far.
    std::vector<std::string> relayed(size_t n)
    {
        std::vector<std::string> reqs;
        EXPECT_TRUE(wait_until([&] {
            reqs = relay_->requests();
            return reqs.size() >= n;
        }, 30000ms)) << reqs.size() << " of " << n << "\n" << logs();
        for (auto &r : reqs)
            r = unhex(r.substr(r.rfind(' ') + 1));
        return reqs;
    }

    std::unique_ptr<Stub> relay_;
    std::map<std::string, int> ports_;
};

// The m-send-conf as tshark reads it.
WapDecoded send_conf(const Answer &a)
{
    return wapdump_mm1(a.body, {"mmse.message_type", "mmse.response_status", "mmse.message_id",
                                "mmse.transaction_id"});
}

} // namespace

// Each row of the failure table over MM1: status, and the m-send-conf where one is sent.
TEST_F(MmsRelayIn, Mm1AnswersEveryCase)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string ct = "application/vnd.wap.mms-message";
    struct Row {
        const char *name;
        std::string body;
        const char *auth;
        int status;
        const char *resp; // m-send-conf response status; nullptr: no body
    } rows[] = {
        {"no body", "", kGoodAuth, 400, nullptr},
        {"wrong credentials", send_req("4600000", {"46700001"}), kBadAuth, 401, nullptr},
        {"not decodable", std::string("\x8C\x80\x98tx", 5), kGoodAuth, 400, nullptr},
        {"source refused", send_req("4609999", {"46700001"}), kGoodAuth, 400, "0x82"},
        {"recipients refused", send_req("4600000", {"46990001"}), kGoodAuth, 400, "0x82"},
        {"accepted", send_req("4600000", {"46700001"}), kGoodAuth, 200, "0x80"},
        {"partly accepted", send_req("4600000", {"46700002", "46990002"}), kGoodAuth, 200, "0x80"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = post("MM1", ct, row.body, row.auth);
        EXPECT_EQ(a.status, row.status) << a.headers;
        if (row.resp == nullptr) {
            EXPECT_EQ(a.body, "");
            continue;
        }
        EXPECT_TRUE(contains(a.headers, "Content-Type: application/vnd.wap.mms-message")) << a.headers;
        if (!wapdump_have_tshark())
            continue;
        WapDecoded d = send_conf(a);
        EXPECT_EQ(d.malformed, "") << d.verbose;
        EXPECT_EQ(d.fields["mmse.message_type"], "0x81") << d.verbose;
        EXPECT_EQ(d.fields["mmse.response_status"], row.resp) << d.verbose;
        EXPECT_EQ(d.fields["mmse.transaction_id"], "tx-mm1") << d.verbose;
        if (row.status == 200) {
            EXPECT_FALSE(d.fields["mmse.message_id"].empty()) << d.verbose;
        }
    }
    // The decoder's reason is the reason phrase of a PDU it could not read.
    Answer cut = post("MM1", ct, std::string("\x8C\x80\x98tx", 5));
    EXPECT_NE(cut.statusline, "HTTP/1.1 400 Bad Request") << cut.statusline;
    // A GET is refused.
    ProgramRun get = run_program({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", kGoodAuth,
                                  "http://127.0.0.1:" + std::to_string(ports_["MM1"]) + "/mms"});
    EXPECT_EQ(get.out, "400");

    // The refused recipient of the partly accepted MMS is logged; the two accepted ones
    // reach the relay; no password reaches any log line.
    std::string all = logs();
    EXPECT_TRUE(contains(all, "46990002")) << all;
    EXPECT_TRUE(contains(all, "Trying basic auth, ruser=relay")) << all; // debug lines are written
    EXPECT_FALSE(contains(all, "Kx9-pass"));
    EXPECT_FALSE(contains(all, "Wr0ng-pass"));
    std::vector<std::string> reqs = relayed(2);
    std::string joined;
    for (const auto &r : reqs)
        joined += r;
    EXPECT_TRUE(contains(joined, "46700001")) << joined;
    EXPECT_TRUE(contains(joined, "46700002")) << joined;
    // They left as MM7 submissions with the MMS's content.
    EXPECT_TRUE(contains(reqs[0], "<SubmitReq")) << reqs[0];
    EXPECT_TRUE(contains(reqs[0], "Hello relay")) << reqs[0];
}

// The same table over EAIF: 204 with the message id header when accepted, else no body.
TEST_F(MmsRelayIn, EaifAnswersEveryCase)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string ct = "application/vnd.wap.mms-message";
    struct Row {
        const char *name;
        std::string body;
        const char *auth;
        int status;
    } rows[] = {
        {"no body", "", kGoodAuth, 400},
        {"wrong credentials", send_req("4600000", {"46700001"}), kBadAuth, 401},
        {"not decodable", std::string("\x8C\x80\x98tx", 5), kGoodAuth, 400},
        {"source refused", send_req("4609999", {"46700001"}), kGoodAuth, 400},
        {"recipients refused", send_req("4600000", {"46990001"}), kGoodAuth, 400},
        {"accepted", send_req("4600000", {"46700001"}), kGoodAuth, 204},
        {"partly accepted", send_req("4600000", {"46700002", "46990002"}), kGoodAuth, 204},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = post("EAIF", ct, row.body, row.auth);
        EXPECT_EQ(a.status, row.status) << a.headers;
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(contains(a.headers, "X-Nokia-Mmsc-message-id: "), row.status == 204) << a.headers;
    }
}

// MM7: the failure table with the SubmitRsp read by xmllint and xml.etree, a multipart
// with and without start, and a "wappush=" recipient that leaves over SMPP as a push to
// the bare number.
TEST_F(MmsRelayIn, Mm7AnswersEveryCase)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    ASSERT_NO_FATAL_FAILURE(start("", smsc_port));
    struct Row {
        const char *name;
        std::pair<std::string, std::string> req; // content type, body
        const char *auth;
        int status;
        const char *code; // StatusCode; nullptr: no body
    } rows[] = {
        {"no body", {"text/xml", ""}, kGoodAuth, 400, nullptr},
        {"wrong credentials", mm7_request(soap_submit("4600000", {"46700001"}, "cid:c1"), true), kBadAuth, 400, nullptr},
        {"not decodable", {"text/xml", "not a document"}, kGoodAuth, 400, nullptr},
        {"content not found", mm7_request(soap_submit("4600000", {"46700009"}, "cid:none"), true), kGoodAuth, 400, nullptr},
        {"source refused", mm7_request(soap_submit("4609999", {"46700001"}, "cid:c1"), true), kGoodAuth, 200, "2002"},
        {"recipients refused", mm7_request(soap_submit("4600000", {"46990001"}, "cid:c1"), true), kGoodAuth, 200, "2002"},
        {"accepted with start", mm7_request(soap_submit("4600000", {"46700001"}, "cid:c1"), true, "Hello start"), kGoodAuth, 200, "1000"},
        {"accepted without start", mm7_request(soap_submit("4600000", {"46700002"}, "cid:c1"), false, "Hello first"), kGoodAuth, 200, "1000"},
        {"accepted, content by position", mm7_request(soap_submit("4600000", {"46700003"}, ""), false, "Hello second"), kGoodAuth, 200, "1000"},
        {"partly accepted", mm7_request(soap_submit("4600000", {"46700004", "46990002"}, "cid:c1"), true), kGoodAuth, 200, "1100"},
        {"wappush", mm7_request(soap_submit("4600000", {"wappush=46800007"}, "cid:c1"), true), kGoodAuth, 200, "1000"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = post("MM7", row.req.first, row.req.second, row.auth, {"SOAPAction: \"\""});
        EXPECT_EQ(a.status, row.status) << a.headers;
        if (row.code == nullptr) {
            EXPECT_EQ(a.body, "");
            continue;
        }
        EXPECT_TRUE(xmllint_accepts(a.body)) << a.body;
        std::string tree = etree(a.body);
        EXPECT_TRUE(contains(tree, "SubmitRsp")) << tree;
        EXPECT_TRUE(contains(tree, "StatusCode  " + std::string(row.code) + "\n")) << tree;
        EXPECT_TRUE(contains(tree, " tx-mm7\n")) << tree; // the request's TransactionID
        EXPECT_EQ(contains(tree, "MessageID "), row.code[0] == '1') << tree;
    }
    // Each accepted content reached the relay through the outgoing MM7 connector.
    std::vector<std::string> reqs = relayed(4);
    std::string joined;
    for (const auto &r : reqs)
        joined += r;
    for (const char *text : {"Hello start", "Hello first", "Hello second", "46700004"})
        EXPECT_TRUE(contains(joined, text)) << text;
    EXPECT_FALSE(contains(joined, "46700009")); // refused whole
    // The push goes to the bare number as a WAP push (binary, to the push port).
    auto got = smsc.expect("submit_sm", 30s);
    EXPECT_EQ(got["dst"], "46800007") << logs();
    std::string bytes = got["sm"] + got["payload"];
    for (char &ch : bytes)
        ch = (char)tolower((unsigned char)ch);
    EXPECT_TRUE(contains(bytes, "05040b84")) << bytes; // 16-bit ports, to the push port
}

// PAP and CMGPAP: the failure table with the PAP documents read by xmllint and xml.etree,
// version 2.1, and a result notification answered in its own kind.
TEST_F(MmsRelayIn, PapAnswersEveryCase)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string xml = "application/xml";
    struct Row {
        const char *name;
        const char *proto;
        std::pair<std::string, std::string> req;
        const char *auth;
        int status;
        const char *element; // the answer's element and its code
        const char *code;
    } rows[] = {
        {"no body", "PAP", {xml, ""}, kGoodAuth, 400, "badmessage-response", "1000"},
        {"wrong credentials", "PAP", pap_mms(pap_push("p1", {"46700001"}), "4600000"), kBadAuth, 401, "badmessage-response", "2001"},
        {"not decodable", "PAP", {xml, "<pap><push-message"}, kGoodAuth, 202, "badmessage-response", "2000"},
        {"source refused", "PAP", pap_mms(pap_push("p2", {"46700001"}), "4609999"), kGoodAuth, 202, "response-result", "2002"},
        {"recipients refused", "PAP", pap_mms(pap_push("p3", {"46990001"}), "4600000"), kGoodAuth, 202, "response-result", "2001"},
        {"accepted", "PAP", pap_mms(pap_push("p4", {"46700001"}), "4600000"), kGoodAuth, 202, "response-result", "1001"},
        {"partly accepted", "PAP", pap_mms(pap_push("p5", {"46700002", "46990002"}), "4600000"), kGoodAuth, 202, "response-result", "1001"},
        {"accepted over CMGPAP", "CMGPAP", pap_mms(pap_push("p6", {"46700003"}), "4600000"), kGoodAuth, 200, "response-result", "1001"},
        {"version 2.1", "PAP", pap_mms(pap_push("p7", {"46700001"}, "2.1"), "4600000"), kGoodAuth, 202, "badmessage-response", "3002"},
        {"content of no known type", "PAP",
         {"multipart/related; boundary=\"b\"", "--b\r\nContent-Type: application/xml\r\n\r\n" +
                                                   pap_push("p8", {"46700001"}) +
                                                   "\r\n--b\r\nContent-Type: image/png\r\n\r\nPNG\r\n--b--\r\n"},
         kGoodAuth, 202, "badmessage-response", "2000"},
        {"cancel", "PAP", {xml, pap_doc("<cancel-message push-id=\"p4\"/>")}, kGoodAuth, 202, "cancel-response", "3001"},
        {"result notification", "PAP",
         {xml, pap_doc("<resultnotification-message push-id=\"p-none\" message-state=\"delivered\" code=\"1000\">"
                       "<address address-value=\"46700001\"/></resultnotification-message>")},
         kGoodAuth, 202, "resultnotification-response", "1001"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = post(row.proto, row.req.first, row.req.second, row.auth);
        EXPECT_EQ(a.status, row.status) << a.headers;
        EXPECT_TRUE(xmllint_accepts(a.body)) << a.body;
        std::string tree = etree(a.body);
        EXPECT_TRUE(contains(tree, row.element)) << tree;
        EXPECT_TRUE(contains(tree, std::string("code=") + row.code + " ")) << tree;
        if (std::string(row.code) == "1001" && std::string(row.element) == "response-result") {
            EXPECT_TRUE(contains(tree, "push-id=p")) << tree;
        }
        if (std::string(row.proto) == "CMGPAP") {
            EXPECT_TRUE(contains(tree, "message-id=")) << tree;
        }
    }
    std::vector<std::string> reqs = relayed(3);
    std::string joined;
    for (const auto &r : reqs)
        joined += r;
    EXPECT_TRUE(contains(joined, "Hello PAP")) << joined;
}

// An MMS entrance without XAUTH or ACCESS would take submissions from anyone, USERS set or
// not: such a connector does not start and says why, so an MM7 SubmitReq or a PAP push
// without a login finds nobody listening. The entrances with a login go on.
TEST_F(MmsRelayIn, EntrancesWithoutLoginOrAddressListDoNotStart)
{
    std::map<std::string, int> open;
    std::string sections;
    for (const char *proto : {"MM7", "PAP", "MM1", "EAIF"}) {
        int port = free_port();
        ASSERT_GT(port, 0);
        open[proto] = port;
        sections += std::string("CONNECTOR open-") + proto + " <\nPROTOCOL=" + proto +
                    "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
                    "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() + "\n>\n";
    }
    ASSERT_NO_FATAL_FAILURE(start("", "", sections));
    std::string all = logs();
    for (const auto &[proto, port] : open)
        EXPECT_TRUE(contains(all, "Must use XAUTH (with USERS/USERDB) or ACCESS for " + proto +
                                      " connector open-" + proto + ", else anyone may submit. "
                                      "Connector disabled."))
            << proto << "\n" << all;
    const std::pair<std::string, std::pair<std::string, std::string>> attacks[] = {
        {"MM7", mm7_request(soap_submit("4600000", {"46700001"}, "cid:c1"), true)},
        {"PAP", pap_mms(pap_push("p-open", {"46700001"}), "4600000")},
    };
    for (const auto &[proto, req] : attacks) {
        SCOPED_TRACE(proto);
        ProgramRun r = run_program({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-H",
                                    "Content-Type: " + req.first, "--data-binary", req.second,
                                    "http://127.0.0.1:" + std::to_string(open[proto]) + "/mms"});
        EXPECT_EQ(r.code, 7) << r.err; // could not connect
        // The entrance with a login still asks for it.
        EXPECT_EQ(post(proto, req.first, req.second, kBadAuth).status, proto == "MM7" ? 400 : 401);
    }
    EXPECT_TRUE(relay_->requests().empty());
}

// With ALLOW_MULTIPLE_RECIPIENTS an MMS for two To and one Cc recipient is one message
// naming all three (an m-send-req through an outgoing MM1 connector); without it, three
// messages with one recipient each.
TEST_F(MmsRelayIn, MultipleRecipientsMakeOneOrSeveralMessages)
{
    Stub mm1(dir_, "mm1", "[{\"status\": 200, \"hex\": \"8c819874008d9092808b72656c61792d3100\"}]");
    ASSERT_GT(mm1.port, 0);
    int multiport = free_port();
    ASSERT_GT(multiport, 0);
    ASSERT_NO_FATAL_FAILURE(start("", "",
                                  "CONNECTOR in-multi <\nPROTOCOL=MM1\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                      std::to_string(multiport) +
                                      "\nINSTANCES=1\nALLOW_MULTIPLE_RECIPIENTS=1\nACCESS=127.0.0.1\n>\n"
                                      "CONNECTOR out-mm1 <\nPROTOCOL=MM1\nTYPE=OUTGOING\nADDRESS=" +
                                      mm1.url() + "\nINSTANCES=1\n>\n"));
    ports_["multi"] = multiport;
    const std::string pdu = send_req("4600000", {"46710001", "46710002"}, "Hello all", {"46710003"});
    auto posted = [&](size_t n) {
        std::vector<std::string> reqs;
        EXPECT_TRUE(wait_until([&] {
            reqs = mm1.requests();
            return reqs.size() >= n;
        }, 30000ms)) << logs();
        for (auto &r : reqs)
            r = unhex(r.substr(r.rfind(' ') + 1));
        return reqs;
    };
    Answer a = post("multi", "application/vnd.wap.mms-message", pdu, "");
    EXPECT_EQ(a.status, 200) << a.headers;
    std::vector<std::string> reqs = posted(1);
    ASSERT_EQ(reqs.size(), 1u);
    for (const char *to : {"46710001", "46710002", "46710003"})
        EXPECT_TRUE(contains(reqs[0], to)) << to;

    a = post("MM1", "application/vnd.wap.mms-message", pdu);
    EXPECT_EQ(a.status, 200) << a.headers;
    reqs = posted(4);
    EXPECT_EQ(reqs.size(), 4u);
    for (size_t i = 1; i < reqs.size(); i++)
        EXPECT_EQ(contains(reqs[i], "46710001") + contains(reqs[i], "46710002") +
                      contains(reqs[i], "46710003"),
                  1);
}

// An MMS submitted over MGP with a report requested leaves through an outgoing PAP
// connector; the push proxy's answer gives its push id, and the result notification that
// the proxy posts later for that push id reaches the MGP client as the report.
TEST_F(MmsRelayIn, PapResultNotificationReportsToTheMgpClient)
{
    Stub proxy(dir_, "ppg",
               "[{\"status\": 202, \"body\": \"<?xml version='1.0'?><pap><push-response push-id='ppg-77'>"
               "<response-result code='1001' desc='Accepted'/></push-response></pap>\"}]");
    ASSERT_GT(proxy.port, 0);
    int mgpport = free_port();
    ASSERT_GT(mgpport, 0);
    write_file(dir_ / "mgpusers.txt", "alice secret\n");
    // The PPG posts its result notifications to in-PAP: the receipts of pap-out.
    ASSERT_NO_FATAL_FAILURE(start("DLR_CONNECTORS=pap-out\n", "",
                                  "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                      std::to_string(mgpport) + "\nINSTANCES=1\nUSERS=" +
                                      (dir_ / "mgpusers.txt").string() +
                                      "\n>\nCONNECTOR pap-out <\nPROTOCOL=PAP\nTYPE=OUTGOING\nADDRESS=" +
                                      proxy.url() + "\nINSTANCES=1\n>\n"));
    MgpClient c;
    ASSERT_TRUE(c.connect(mgpport));
    ASSERT_EQ(c.logon("alice", "secret").rc(), 0) << logs();
    std::string body = std::string("\x01\x08\x0B\x83\x8E", 5) + txt("t.txt") + "Hello proxy";
    std::string pdu = std::string("\x8C\x80\x98", 3) + txt("tx1") + "\x8D\x90" + "\x97" +
                      txt("46720001/TYPE=PLMN") + "\x84\xA3" + body;
    MgpOp r = c.call(2, {{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_SOURCEADDR, "4600000"},
                         {MGP_KEY_DLR, "1"}, {MGP_KEY_MESSAGE, pdu}});
    ASSERT_EQ(r.rc(), 0) << logs();
    ASSERT_TRUE(wait_until([&] { return !proxy.requests().empty(); }, 30000ms)) << logs();
    EXPECT_TRUE(contains(unhex(proxy.requests()[0].substr(proxy.requests()[0].rfind(' ') + 1)),
                         "Hello proxy"));

    Answer a = post("PAP", "application/xml",
             pap_doc("<resultnotification-message push-id=\"ppg-77\" message-state=\"delivered\" "
                     "code=\"1000\"><address address-value=\"46720001\"/></resultnotification-message>"));
    EXPECT_EQ(a.status, 202) << a.headers;
    EXPECT_TRUE(contains(etree(a.body), "resultnotification-response code=1001 desc=Accepted push-id=ppg-77"))
        << a.body;
    MgpOp report;
    EXPECT_TRUE(wait_until([&] {
        report = c.call(29);
        return report.has(MGP_KEY_ID);
    }, 30s)) << logs();
    EXPECT_EQ(report.get(MGP_KEY_MSGTYPE), "5");
    EXPECT_EQ(report.get(MGP_KEY_STATUS), std::to_string(MGP_STATUS_DELIVERED)) << logs();
}

// A PAP push of a Service Indication is compiled to a WSP push and leaves over SMPP as a
// binary message to the WAP push port, which tshark's wsp and wbxml dissectors read.
TEST_F(MmsRelayIn, PapSiPushLeavesAsWapPushOverSmpp)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    ASSERT_NO_FATAL_FAILURE(start("", smsc_port));
    const std::string si =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
        "\"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication href=\"http://news.example/today\" "
        "si-id=\"n1\">Today's news</indication></si>";
    std::string body = "--b-si\r\nContent-Type: application/xml\r\n\r\n" + pap_push("si-1", {"46800009"}) +
                       "\r\n--b-si\r\nContent-Type: text/vnd.wap.si\r\n\r\n" + si + "\r\n--b-si--\r\n";
    Answer a = post("PAP", "multipart/related; boundary=\"b-si\"; type=\"application/xml\"", body);
    EXPECT_EQ(a.status, 202) << a.headers;
    EXPECT_TRUE(contains(etree(a.body), "response-result code=1001")) << a.body << logs();

    auto got = smsc.expect("submit_sm", 30s);
    EXPECT_EQ(got["dst"], "46800009") << logs();
    std::string sm = unhex(got["sm"]);
    ASSERT_GT(sm.size(), 7u) << got["sm"];
    ASSERT_NE(std::stoi(got["esm"]) & 0x40, 0) << "no user data header";
    std::string udh = sm.substr(1, (unsigned char)sm[0]);
    EXPECT_TRUE(contains(udh, std::string("\x05\x04\x0B\x84", 4))) << got["sm"]; // to port 2948
    if (!wapdump_have_tshark())
        return;
    WapDecoded d = wapdump_push(sm.substr(1 + (unsigned char)sm[0]));
    EXPECT_EQ(d.malformed, "") << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "Content-Type: application/vnd.wap.sic; charset=UTF-8")) << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "Service Indication 1.0")) << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "'news.example/today'")) << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "Today's news")) << d.verbose;
}
