// zovd's HTTP server as a process, met by curl and by raw requests on a socket: the
// submission API relays what applications post to an npm smpp SMSC, connections stay open
// or close as HTTP says, logins by Basic, Bearer and parameters, HTTPS, and requests that
// are malformed, too large or arrive slowly.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/flood.h"
#include "support/httpclient.h"
#include "support/mariadb.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/usertable.h"
#include "support/zovdproc.h"
#include "web/httpio.h"

namespace {

using namespace std::chrono_literals;

class ZovdHttp : public ZovdProcess {
protected:
    ZovdHttp() : ZovdProcess(ZOVD_BIN, "zovdhttp", 0x75000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "node"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
    }

    // The daemon stops on request and ends cleanly: a sanitizer's report in it fails the
    // test.
    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        ZovdProcess::TearDown();
    }

    // Starts the SMSC and zovd: the incoming HTTP connector "web" (users file: app/secret)
    // with the given extra lines, more connector sections, and "out" to the SMSC, which
    // every message of "web" (and of the extra connectors) goes to.
    void start(const std::string &web = "", const std::string &sections = "",
               const std::string &globals = "", const std::string &routes = "")
    {
        smsc_port_ = smsc_.listen("smpp_smsc.js");
        ASSERT_FALSE(smsc_port_.empty());
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "app secret\n");
        write_file(dir_ / "routes.txt", "web out\n" + routes);
        config(globals + "ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=4\nUSERS=" +
               (dir_ / "users.txt").string() + "\n" + web + ">\n" + sections +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               smsc_port_ + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
        start_daemon(0);
    }

    // start() with an HTTPS connector "secure" as well (a key of its own, RSA where rsa is
    // set) whose messages go to the SMSC; its port in *tlsport.
    void start_https(bool rsa, int *tlsport)
    {
        ASSERT_TRUE(tls_make_keyfile(dir_.path(), "gw", "", rsa));
        *tlsport = free_port();
        ASSERT_GT(*tlsport, 0);
        ASSERT_NO_FATAL_FAILURE(start("", "CONNECTOR secure <\nPROTOCOL=HTTPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(*tlsport) + "\nINSTANCES=2\nUSERS=" +
                      (dir_ / "users.txt").string() + "\nSSL_KEYFILE=" + dir_.path() +
                      "/gw.pem\n>\n",
              "", "secure out\n"));
    }

    std::string url(const std::string &path, int port = 0) const
    {
        return "http://127.0.0.1:" + std::to_string(port != 0 ? port : port_) + path;
    }

    // curl with the given arguments: the body on standard output, failures on standard
    // error.
    static ProgramRun curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
        return run_program(args);
    }

    // The next message at the SMSC: its destination and text as hex.
    std::pair<std::string, std::string> smsc_message()
    {
        auto got = smsc_.expect("submit_sm", 30s);
        return {got["dst"], got["sm"]};
    }

    NodePeer smsc_;
    std::string smsc_port_;
    int port_ = 0;
};

const std::string kCreds = "USERNAME=app&PASSWORD=secret";

// jq's text for a filter over a JSON body.
std::string jq(const std::string &json, const std::string &filter)
{
    ProgramRun r = run_program({"jq", "-r", filter}, json);
    EXPECT_EQ(r.code, 0) << json << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// xmllint's text for an XPath over an XML body ("" when it does not parse).
std::string xpath(const std::string &xml, const std::string &path)
{
    ProgramRun r = run_program({"xmllint", "--xpath", path, "-"}, xml);
    EXPECT_EQ(r.code, 0) << xml << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// The rows of a text reply: id, status, text per row.
std::vector<std::vector<std::string>> text_rows(const std::string &body)
{
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos)
            break;
        std::string group = body.substr(at, end - at);
        std::vector<std::string> fields;
        size_t f = 0;
        for (size_t nl; (nl = group.find('\n', f)) != std::string::npos; f = nl + 1)
            fields.push_back(group.substr(f, nl - f));
        fields.push_back(group.substr(f));
        rows.push_back(fields);
        at = end + 2;
    }
    return rows;
}

TEST_F(ZovdHttp, SubmissionsByGetFormAndJsonReachTheSmscByteExactUnderTheirIds)
{
    if (!program_installed("jq") || !program_installed("xmllint"))
        GTEST_SKIP() << "jq or xmllint is not installed";
    ASSERT_NO_FATAL_FAILURE(start());
    // A text that the form and query encodings must carry through: blanks, "+", "&", "%".
    const std::string text = "1+1=2 & 100% sure";
    const std::string encoded = "1%2B1%3D2+%26+100%25+sure";

    ProgramRun get = curl({url("/bin/send?" + kCreds + "&DESTADDR=46700001&MESSAGE=" + encoded)});
    ASSERT_EQ(get.code, 0) << get.err << logs();
    auto rows = text_rows(get.out);
    ASSERT_EQ(rows.size(), 1u) << get.out;
    ASSERT_EQ(rows[0].size(), 3u) << get.out;
    EXPECT_EQ(rows[0][1], "0");
    EXPECT_EQ(rows[0][2], "OK");
    std::string get_id = rows[0][0];

    ProgramRun form = curl({"--data-binary", kCreds + "&DESTADDR=46700002&MESSAGE=" + encoded,
                            url("/bin/send.json")});
    ASSERT_EQ(form.code, 0) << form.err;
    EXPECT_EQ(jq(form.out, ".results | length"), "1") << form.out;
    EXPECT_EQ(jq(form.out, ".results[0].status"), "0") << form.out;
    EXPECT_EQ(jq(form.out, ".results[0].statustext"), "OK");
    std::string form_id = jq(form.out, ".results[0].msgid");

    ProgramRun json = curl({"-H", "Content-Type: application/json", "--data-binary",
                            R"({"USERNAME": "app", "PASSWORD": "secret", "DESTADDR": "46700003",
                                "MESSAGE": "1+1=2 & 100% sure"})",
                            url("/bin/send.xml")});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(xpath(json.out, "string(/response/results/result/status)"), "0") << json.out;
    EXPECT_EQ(xpath(json.out, "string(/response/results/result/statustext)"), "OK");
    std::string json_id = xpath(json.out, "string(/response/results/result/msgid)");

    // Three different ids, and each message reached the SMSC with the text as sent.
    for (const std::string &id : {get_id, form_id, json_id})
        EXPECT_FALSE(id.empty());
    EXPECT_NE(get_id, form_id);
    EXPECT_NE(form_id, json_id);
    std::map<std::string, std::string> at_smsc;
    for (int i = 0; i < 3; i++) {
        auto [dst, sm] = smsc_message();
        ASSERT_FALSE(dst.empty()) << "not all messages reached the SMSC\n" << logs();
        at_smsc[dst] = sm;
    }
    for (const char *dst : {"46700001", "46700002", "46700003"})
        EXPECT_EQ(at_smsc[dst], hex_upper(text)) << dst;
    // The outgoing connector's log sent each message under the id its row gave.
    const std::pair<std::string, const char *> sent[] = {
        {get_id, "46700001"}, {form_id, "46700002"}, {json_id, "46700003"}};
    for (const auto &[id, dst] : sent)
        EXPECT_TRUE(wait_until(
            [&] {
                return contains(log("connector.out"),
                                " SEND OK 001:" + id + " 008:" + std::string(dst) + " ");
            },
            20s))
            << log("connector.out");
}

TEST_F(ZovdHttp, ConnectionsStayOpenOrCloseAsTheRequestsSay)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string send = url("/bin/send?" + kCreds + "&DESTADDR=46700001&MESSAGE=x");
    // curl reports per transfer how many connections it opened for it.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *connects;
    } cases[] = {
        {"HTTP/1.1 keep-alive", {}, "1 0 "},
        {"HTTP/1.0", {"--http1.0"}, "1 1 "},
        {"Connection: close", {"-H", "Connection: close"}, "1 1 "},
        {"close among the connection options", {"-H", "Connection: keep-alive, Close"}, "1 1 "},
        // A 404 leaves the connection open for the next request.
        {"an unknown path first", {}, "1 0 "},
    };
    int sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code} %{num_connects} "});
        bool notfound = std::string(c.what) == "an unknown path first";
        args.push_back(notfound ? url("/bin/sendx") : send);
        args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code} %{num_connects} ", send});
        ProgramRun r = curl(args);
        ASSERT_EQ(r.code, 0) << r.err << logs();
        std::string first = notfound ? "404" : "200";
        EXPECT_EQ(r.out, first + " " + std::string(c.connects).substr(0, 2) + "200 " +
                             std::string(c.connects).substr(2));
        sent += notfound ? 1 : 2;
    }
    // A chunked form body is read as the body, not as the next request.
    ProgramRun chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary",
                               kCreds + "&DESTADDR=46700009&MESSAGE=in+chunks",
                               url("/bin/send")});
    ASSERT_EQ(chunked.code, 0) << chunked.err;
    auto rows = text_rows(chunked.out);
    ASSERT_EQ(rows.size(), 1u) << chunked.out;
    EXPECT_EQ(rows[0][2], "OK");
    bool seen = false;
    for (int i = 0; i <= sent && !seen; i++) {
        auto [dst, sm] = smsc_message();
        ASSERT_FALSE(dst.empty()) << logs();
        if (dst == "46700009") {
            EXPECT_EQ(sm, hex_upper("in chunks"));
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(ZovdHttp, LoginsByBasicBearerAndParametersAreAuthorisedAndCharged)
{
    if (!program_installed("jq"))
        GTEST_SKIP() << "jq is not installed";
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_TRUE(UserTable::create_tables());
    ASSERT_TRUE(UserTable::create_oauth_tables());
    ASSERT_TRUE(UserTable::create_system_table(47));
    for (const char *u : {"poor", "rich"})
        ASSERT_TRUE(UserTable::add_user(u, std::string("password='pw', charge_balance=") +
                                               (u[0] == 'p' ? "0" : "5"),
                                        {{"*", ""}}));
    ASSERT_TRUE(UserTable::add_oauth_client("rich", "app1", "s3cret"));
    ASSERT_TRUE(UserTable::add_oauth_client("poor", "app2", "s2"));
    int dbport = free_port();
    ASSERT_GT(dbport, 0);
    ASSERT_NO_FATAL_FAILURE(start("", "CONNECTOR db <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                  std::to_string(dbport) + "\nINSTANCES=2\nUSERDB=users\nXAUTH=BASIC\n>\n",
          "TABLE_PREFIX=zt_\nDEFAULT_CHARGE=0.0001\nDBPROFILE=users\nDB users <\nTYPE=MYSQL\n"
          "HOST=localhost\nUSERNAME=root\nDBNAME=zu\nSOCKET=" + server->socket + "\n>\n",
          "db out\n"));

    auto token_of = [&](const std::string &client, const std::string &scope) {
        ProgramRun token = curl({"--data-binary", "grant_type=client_credentials&client_id=" +
                                                      client + "&scope=" + scope,
                                 url("/oauth/2.0/token", dbport)});
        EXPECT_EQ(token.code, 0) << token.err << logs();
        std::string access = jq(token.out, ".access_token");
        EXPECT_FALSE(access.empty()) << token.out;
        return access;
    };
    const std::string bearer = token_of("app1&client_secret=s3cret", "http");
    const std::string poor_bearer = token_of("app2&client_secret=s2", "http");
    const std::string mail_token = token_of("app1&client_secret=s3cret", "smtp");

    const std::string send = url("/bin/send.json?DESTADDR=46700001&MESSAGE=paid", dbport);
    const struct {
        const char *what;
        std::vector<std::string> auth;
        const char *http, *status, *text;
    } cases[] = {
        // Refused for its destination, with the code in the rows like any other refusal.
        {"a user without credit", {"-u", "poor:pw"}, "402", "16", "Out of credits"},
        {"Basic", {"-u", "rich:pw"}, "200", "0", "OK"},
        {"a Bearer token from the token endpoint", {"-H", "Authorization: Bearer " + bearer},
         "200", "0", "OK"},
        // A token is checked for credit like the password of its owner.
        {"a Bearer token of a user without credit",
         {"-H", "Authorization: Bearer " + poor_bearer}, "402", "16", "Out of credits"},
        // A token of another scope logs nobody in (the Bearer path leaves the status).
        {"a mail token as Bearer", {"-H", "Authorization: Bearer " + mail_token}, "200", "",
         "Login failed"},
        // The login's own code of a refusal is not the server's concern; "" skips it.
        {"a wrong password", {"-u", "rich:wrong"}, "401", "", "Login failed"},
        // Basic replaces the parameters: they alone log in nobody.
        {"parameters only", {}, "401", "", "Login failed"},
    };
    int accepted = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.auth;
        std::string target = send;
        if (c.auth.empty())
            target += "&USERNAME=rich&PASSWORD=pw";
        args.insert(args.end(), {"-w", "\n%{http_code}", target});
        ProgramRun r = curl(args);
        ASSERT_EQ(r.code, 0) << r.err;
        size_t nl = r.out.rfind('\n');
        std::string body = r.out.substr(0, nl);
        EXPECT_EQ(r.out.substr(nl + 1), c.http) << r.out;
        if (*c.status)
            EXPECT_EQ(jq(body, ".results[0].status"), c.status) << body;
        else
            EXPECT_NE(jq(body, ".results[0].status"), "0") << body;
        EXPECT_EQ(jq(body, ".results[0].statustext"), c.text) << body;
        if (std::string(c.status) == "0")
            accepted++;
    }
    // A 401 names the realm of Basic.
    ProgramRun challenge = curl({"-i", "-u", "rich:wrong", send});
    EXPECT_TRUE(contains(challenge.out, "WWW-Authenticate: Basic realm=")) << challenge.out;
    for (int i = 0; i < accepted; i++)
        EXPECT_EQ(smsc_message().second, hex_upper("paid")) << logs();
    std::string poor;
    EXPECT_TRUE(UserTable::sql("SELECT charge_balance FROM zt_zovuser WHERE username='poor'",
                               &poor));
    EXPECT_EQ(poor, "0.0000\n");
    // Basic and Bearer paid alike, once each at the settled price.
    std::string rich;
    EXPECT_TRUE(wait_until(
        [&] {
            rich.clear();
            return UserTable::sql("SELECT charge_balance FROM zt_zovuser WHERE username='rich'",
                                  &rich) &&
                   rich == "4.9998\n";
        },
        20s))
        << rich << logs();
    // Nothing else went out: the refused ones never reached the SMSC.
    EXPECT_TRUE(smsc_.expect("submit_sm", 2s).empty()) << logs();
}

// A balance of one part: a long text is refused for the parts it goes out as, and of six
// requests at once exactly one is taken; the balance ends at nothing, never below.
TEST_F(ZovdHttp, CreditsPayForEveryPartOnceWhateverComesAtOnce)
{
    if (!program_installed("jq"))
        GTEST_SKIP() << "jq is not installed";
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_TRUE(UserTable::create_tables());
    ASSERT_TRUE(UserTable::create_system_table(47));
    ASSERT_TRUE(UserTable::add_user("one", "password='pw', charge_balance=0.0001", {{"*", ""}}));
    int dbport = free_port();
    ASSERT_GT(dbport, 0);
    ASSERT_NO_FATAL_FAILURE(start("", "CONNECTOR db <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                  std::to_string(dbport) + "\nINSTANCES=8\nUSERDB=users\nXAUTH=BASIC\n>\n",
          "TABLE_PREFIX=zt_\nDEFAULT_CHARGE=0.0001\nDBPROFILE=users\nDB users <\nTYPE=MYSQL\n"
          "HOST=localhost\nUSERNAME=root\nDBNAME=zu\nSOCKET=" + server->socket + "\n>\n",
          "db out\n"));
    auto balance = [] {
        std::string v;
        EXPECT_TRUE(UserTable::sql("SELECT charge_balance FROM zt_zovuser WHERE username='one'", &v));
        return v;
    };
    auto send = [&](const std::string &text) {
        ProgramRun r = curl({"-u", "one:pw", "-w", "\n%{http_code}", "-d", "DESTADDR=46700001",
                             "--data-urlencode", "MESSAGE=" + text,
                             url("/bin/send.json", dbport)});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    };

    std::string longtext = send(std::string(3000, 'a'));
    EXPECT_EQ(longtext.substr(longtext.rfind('\n') + 1), "402") << longtext << logs();
    EXPECT_EQ(jq(longtext.substr(0, longtext.rfind('\n')), ".results[0].status"), "16");
    EXPECT_EQ(balance(), "0.0001\n");

    std::vector<std::string> answers(6);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); i++)
        clients.emplace_back([&, i] { answers[i] = send("at once"); });
    for (std::thread &t : clients)
        t.join();
    int taken = 0, refused = 0;
    for (const std::string &a : answers) {
        std::string code = a.substr(a.rfind('\n') + 1);
        taken += code == "200";
        refused += code == "402";
    }
    EXPECT_EQ(taken, 1) << logs();
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(smsc_message().second, hex_upper("at once")) << logs();
    std::string last;
    EXPECT_TRUE(wait_until([&] { return (last = balance()) == "0.0000\n"; }, 20s)) << last;
    EXPECT_TRUE(smsc_.expect("submit_sm", 2s).empty()) << logs();
}

TEST_F(ZovdHttp, HttpsCarriesTheSubmissionApi)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    int tlsport = 0;
    ASSERT_NO_FATAL_FAILURE(start_https(false, &tlsport));
    const std::string target = "https://127.0.0.1:" + std::to_string(tlsport) + "/bin/send?" +
                               kCreds + "&DESTADDR=46700001&MESSAGE=over+tls";
    // Two requests on one TLS connection.
    ProgramRun r = curl({"--cacert", dir_.path() + "/gw.pem", "-k", target, target});
    ASSERT_EQ(r.code, 0) << r.err << logs();
    auto rows = text_rows(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const auto &row : rows)
        EXPECT_EQ(row[2], "OK");
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(smsc_message().second, hex_upper("over tls")) << logs();
    // Plain HTTP on the TLS port gets no reply.
    ProgramRun plain = curl({"http://127.0.0.1:" + std::to_string(tlsport) + "/bin/send"});
    EXPECT_NE(plain.code, 0);
}

// Incoming TLS offers TLS 1.2 and later only, and in TLS 1.2 only forward-secret AEAD
// suites: a client that asks for TLS 1.1, static-RSA key exchange or a CBC suite with SHA-1
// gets no session, even from a server with an RSA key.
TEST_F(ZovdHttp, HttpsRefusesOldVersionsAndWeakSuites)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    int tlsport = 0;
    ASSERT_NO_FATAL_FAILURE(start_https(true, &tlsport));
    const struct {
        const char *what;
        std::vector<std::string> args; // of s_client
        bool ok;
    } cases[] = {
        // The client's own floor lowered, so that only the server can refuse.
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
        {"static RSA, CBC with SHA-1", {"-tls1_2", "-cipher", "AES128-SHA"}, false},
        {"static RSA with GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
        {"ECDHE, CBC with SHA-1", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
        {"ECDHE with GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {"TLS 1.3", {"-tls1_3"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(tlsport)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramRun r = run_program(argv);
        bool ok = r.code == 0 && contains(r.out, ", Cipher is ") &&
                  !contains(r.out, "Cipher is (NONE)");
        EXPECT_EQ(ok, c.ok) << r.out << r.err;
    }
}

// Raw requests: what the server answers to each, and whether the connection then closes
// or reads the next request right.
TEST_F(ZovdHttp, MalformedTooLargeAndUnimplementedRequestsAreAnsweredAndClosed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string good = "GET /bin/send?" + kCreds +
                             "&DESTADDR=46700001&MESSAGE=next HTTP/1.1\r\nHost: gw\r\n\r\n";
    std::string many_headers;
    for (int i = 0; i < 1000; i++)
        many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    const struct {
        const char *what;
        std::string request;
        int status;      // 0: no reply at all
        bool closes;
    } cases[] = {
        {"no Host on HTTP/1.1", "GET /bin/send HTTP/1.1\r\n\r\n", 400, true},
        {"a target that is not a path", "GET bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 400, true},
        {"HEAD", "HEAD /bin/send HTTP/1.1\r\nHost: gw\r\nX-Later: 1\r\n\r\n", 501, true},
        {"an unknown method", "PUT /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 501, true},
        {"a body shorter than its length",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 100\r\n\r\nUSERNAME=app", 400,
         true},
        {"a length that is no number",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 1x\r\n\r\n", 400, true},
        {"a negative length",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: -5\r\n\r\n", 400, true},
        {"a chunk size that is no number",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         true},
        // Refused from its length alone: no byte of the body comes.
        {"a body past the limit",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: " +
             std::to_string(HTTP_MAX_REQUEST_BODY + 1) + "\r\n\r\n",
         413, true},
        {"a header line past the limit",
         "GET /bin/send HTTP/1.1\r\nHost: gw\r\nX-Long: " + std::string(20000, 'a') +
             "\r\n\r\n",
         431, true},
        {"too many headers", "GET /bin/send HTTP/1.1\r\nHost: gw\r\n" + many_headers + "\r\n",
         431, true},
        // Framing read one way here and another way by a proxy in front: the request hidden
        // in what one of them takes for the body is never served.
        {"a length and chunking, a request in the body",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n" + good,
         400, true},
        {"two different lengths, a request in the body",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\nContent-Length: " +
             std::to_string(good.size()) + "\r\n\r\n" + good,
         400, true},
        {"a coding besides chunking, a request in the body",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: identity\r\n\r\n" + good,
         400, true},
        // Header lines that a lenient proxy in front repairs one way and a lenient server
        // another: each is refused, so the request hidden behind them is never served.
        {"a blank before the colon of a length, a request in the body",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length : " +
             std::to_string(good.size()) + "\r\n\r\n" + good,
         400, true},
        {"a blank before the colon of chunking, a request in the body",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" +
             good,
         400, true},
        {"a bare CR inside chunking",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chun\rked\r\n\r\n0\r\n\r\n" +
             good,
         400, true},
        {"a first header line folded",
         "GET /bin/send HTTP/1.1\r\n Content-Length: 5\r\nHost: gw\r\n\r\n", 400, true},
        {"a NUL in a header line",
         std::string("GET /bin/send HTTP/1.1\r\nHost: gw\0evil\r\n\r\n", 41), 400, true},
        {"a second Host", "GET /bin/send HTTP/1.1\r\nHost: gw\r\nHost: other\r\n\r\n", 400,
         true},
        {"a request line that is not three words", "GET /bin/send\r\n\r\n", 0, true},
        {"an unknown path", "GET /bin/sendx HTTP/1.1\r\nHost: gw\r\n\r\n", 404, false},
        {"a query without parameters", "GET /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 200, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawHttp conn;
        ASSERT_TRUE(conn.connect(port_));
        // The server may close before it has read all of a request that it refuses.
        conn.send(c.request);
        RawReply reply;
        if (c.status == 0) {
            EXPECT_TRUE(conn.closed()) << conn.extra();
            continue;
        }
        ASSERT_TRUE(conn.read_reply(&reply)) << logs();
        EXPECT_EQ(reply.status, c.status) << reply.statusline << "\n" << reply.body;
        if (c.status == 501) {
            EXPECT_EQ(reply.statusline, "HTTP/1.1 501 Method not implemented");
        }
        if (c.closes) {
            EXPECT_TRUE(conn.closed()) << "more came: " << conn.extra();
            continue;
        }
        ASSERT_TRUE(conn.send(good));
        ASSERT_TRUE(conn.read_reply(&reply));
        EXPECT_EQ(reply.status, 200);
        auto rows = text_rows(reply.body);
        ASSERT_EQ(rows.size(), 1u) << reply.body;
        EXPECT_EQ(rows[0][2], "OK");
    }
}

// An address with a line break would end its line in MGP and split into options of its own
// in every line protocol it is passed on in: it is refused at once, with the address shown
// escaped in the row, and nothing of it reaches the SMSC.
TEST_F(ZovdHttp, AddressesWithControlBytesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char *what;
        std::string query;
        const char *code;
        std::string text;
    } cases[] = {
        {"a line break in the source", "&SOURCEADDR=a%0a002:hijack%0a008:999&DESTADDR=46700001",
         "9", "Sender (SOURCEADDR) a\\x0A002:hijack\\x0A008:999 not allowed, rejected"},
        {"a control byte in the destination", "&DESTADDR=4670%01", "8",
         "Receiver (DESTADDR) 4670\\x01 not allowed, rejected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun r = curl({"-w", "\n%{http_code}", url("/bin/send?" + kCreds + c.query + "&MESSAGE=x")});
        ASSERT_EQ(r.code, 0) << r.err << logs();
        size_t nl = r.out.rfind('\n');
        EXPECT_EQ(r.out.substr(nl + 1), "500");
        auto rows = text_rows(r.out.substr(0, nl));
        ASSERT_EQ(rows.size(), 1u) << r.out;
        ASSERT_EQ(rows[0].size(), 3u) << r.out;
        EXPECT_EQ(rows[0][1], c.code);
        EXPECT_EQ(rows[0][2], c.text);
    }
    ProgramRun good = curl({url("/bin/send?" + kCreds + "&DESTADDR=46700002&MESSAGE=after")});
    ASSERT_EQ(good.code, 0) << good.err;
    EXPECT_EQ(smsc_message().first, "46700002") << "a refused message went out";
}

// Requests that never end: chunked bodies in big chunks, in one-byte chunks under long
// extensions (small in sum, endless on the wire) or with a size line of CR bytes, and a
// header block of lines that are each within their limits. Each is answered as soon as it
// passes its limit (or breaks the line rules), before the client has sent much more, and
// closed.
TEST_F(ZovdHttp, EndlessRequestsAreRefusedAsSoonAsTheyPassTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string chunked =
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string too_large = "HTTP/1.1 413 Payload Too Large";
    const struct {
        const char *what;
        std::string head, repeat, status;
    } cases[] = {
        {"chunks of 64 KB", chunked, "10000\r\n" + std::string(65536, 'a') + "\r\n", too_large},
        {"one-byte chunks with long extensions", chunked,
         "1;x=" + std::string(4000, 'e') + "\r\na\r\n", too_large},
        // A bare CR is no line end: the size line is malformed at its second byte.
        {"a size line of CR bytes", chunked, "\r", "HTTP/1.1 400 Bad request"},
        {"a header block", "GET /bin/send HTTP/1.1\r\nHost: gw\r\n",
         "X-Fill: " + std::string(1000, 'f') + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    // Room for what the kernel buffers between the two ends on loopback (the server's
    // receive buffer may grow to 32 MB); the server holds no more than the limit.
    const size_t bound = HTTP_MAX_REQUEST_BODY + 40 * 1024 * 1024;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        int fd = flood_connect(port_);
        ASSERT_GE(fd, 0);
        FloodResult r = flood(fd, k.head, k.repeat, 4 * bound);
        close(fd);
        EXPECT_TRUE(r.answered) << "no answer after " << r.sent << " bytes\n" << logs();
        EXPECT_LT(r.sent, bound);
        EXPECT_EQ(r.answer.substr(0, r.answer.find("\r\n")), k.status);
        EXPECT_TRUE(r.closed);
    }
}

TEST_F(ZovdHttp, RequestLineSentByteByByteOverThreeSecondsIsAssembled)
{
    ASSERT_NO_FATAL_FAILURE(start());
    RawHttp conn;
    ASSERT_TRUE(conn.connect(port_));
    const std::string line = "GET /bin/send?" + kCreds + "&DESTADDR=46700001&MESSAGE=slow HTTP/1.1\r\n";
    // Paced so that the line spans three of the server's 1-second waits.
    const auto pace = std::chrono::milliseconds(3000 / (int)line.size());
    for (char ch : line) {
        ASSERT_TRUE(conn.send(std::string(1, ch)));
        std::this_thread::sleep_for(pace);
    }
    ASSERT_TRUE(conn.send("Host: gw\r\n\r\n"));
    RawReply reply;
    ASSERT_TRUE(conn.read_reply(&reply)) << logs();
    EXPECT_EQ(reply.status, 200);
    auto rows = text_rows(reply.body);
    ASSERT_EQ(rows.size(), 1u) << reply.body;
    EXPECT_EQ(rows[0][2], "OK");
    EXPECT_EQ(smsc_message().second, hex_upper("slow")) << logs();
    // The connection stays open for the next request.
    ASSERT_TRUE(conn.send("GET /bin/send?" + kCreds +
                          "&DESTADDR=46700002&MESSAGE=fast HTTP/1.1\r\nHost: gw\r\n\r\n"));
    ASSERT_TRUE(conn.read_reply(&reply));
    EXPECT_EQ(reply.status, 200);
}

TEST_F(ZovdHttp, ConnectionIdleForIdleTimeoutAfterItsLastRequestIsClosed)
{
    ASSERT_NO_FATAL_FAILURE(start("IDLETIMEOUT=2\n"));
    RawHttp conn;
    ASSERT_TRUE(conn.connect(port_));
    ASSERT_TRUE(conn.send("GET /bin/sendx HTTP/1.1\r\nHost: gw\r\n\r\n"));
    RawReply reply;
    ASSERT_TRUE(conn.read_reply(&reply));
    EXPECT_EQ(reply.status, 404);
    auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.closed(30s)) << conn.extra();
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 1500ms);
}

} // namespace
