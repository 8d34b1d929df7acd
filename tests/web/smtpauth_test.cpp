// The parts of SMTP AUTH that need no user store: the mechanism names, the PLAIN response
// and the OAuth responses as the server reads them. The exchanges themselves run against
// swaks, smtplib and raw SASL lines in the process tests.
#include <string>

#include <gtest/gtest.h>

#include "routing/connectoraddress.h"
#include "support/ccfixture.h"
#include "support/testutil.h"
#include "web/smtp.h"

namespace {

// Takes a std::string so that the length travels with the bytes: the PLAIN responses encoded here
// contain NULs, at which a C string would end.
std::string b64(const std::string &raw)
{
    vbuf_t out;
    vbuf_init0(&out);
    smtp_base64_line(raw.data(), (int)raw.size(), &out);
    // The text is copied out before the buffer that holds it is freed.
    std::string s = buf_text(&out);
    vbuf_freeptr(&out);
    return s;
}

// A name matches in either case and ends at a blank, so "plain AGEAYg==" gives XAUTH_PLAIN while
// "PLAINX" gives 0, as do an empty text and an unlisted mechanism.
TEST(SmtpAuthServer, MechanismNames)
{
    struct Row {
        const char *text;
        int mech;
    };
    const Row rows[] = {{"PLAIN", XAUTH_PLAIN},         {"plain AGEAYg==", XAUTH_PLAIN},
                        {"LOGIN", XAUTH_LOGIN},         {"CRAM-MD5", XAUTH_CRAM_MD5},
                        {"XOAUTH2 abc", XAUTH_XOAUTH2}, {"OAUTHBEARER", XAUTH_OAUTHBEARER},
                        {"PLAINX", 0},                  {"", 0},
                        {"GSSAPI", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(smtp_parse_auth(r.text), r.mech) << r.text;
}

TEST(SmtpAuthServer, PlainResponse)
{
    struct Row {
        std::string line;
        int rc;
        const char *user;
        std::string password;
    };
    // The explicit lengths keep the NULs in the literals: "\0user\0secret" is 1 + 4 + 1 + 6 = 12
    // bytes, where a plain conversion would yield an empty string. A count must change with its
    // literal. The last row has a well-formed response, so its 2 comes from the word LOGIN alone.
    const std::vector<Row> rows = {
        {"AUTH PLAIN " + b64(std::string("\0user\0secret", 12)), 0, "user", "secret"},
        // The authorisation identity is ignored; the password is the rest, NUL and all.
        {"auth plain " + b64(std::string("admin\0user\0se\0cret", 18)), 0, "user",
         std::string("se\0cret", 7)},
        // The response must stand on the line; one NUL is not enough.
        {"AUTH PLAIN", 2, "", ""},
        {"AUTH PLAIN ", 2, "", ""},
        {"AUTH PLAIN " + b64(std::string("user\0secret", 11)), 2, "", ""},
        {"AUTH LOGIN " + b64(std::string("\0user\0secret", 12)), 2, "", ""},
    };
    for (const auto &r : rows) {
        vbuf_t user, password;
        vbuf_init0(&user);
        vbuf_init0(&password);
        EXPECT_EQ(smtp_parse_auth_plain(r.line.c_str(), &user, &password), r.rc) << r.line;
        if (r.rc == 0) {
            EXPECT_EQ(buf_text(&user), r.user);
            // Compared by pointer and length, since the second row's password has 7 bytes and
            // would read as "se" if cut at its NUL.
            EXPECT_EQ(std::string((const char *)password.ptr, password.len), r.password);
        }
        vbuf_freeptr(&user);
        vbuf_freeptr(&password);
    }
}

TEST(SmtpAuthServer, OAuthResponses)
{
    struct Row {
        const char *what;
        int mech;
        std::string resp;
        bool ok;
        const char *user, *token;
    };
    // The literals are split after \x01 because a hex escape takes every hex digit that follows:
    // "\x01auth" would begin with the single byte 0x1A. The user comes from "user=" for XOAUTH2
    // and from "a=" in the header for OAUTHBEARER, whose host and port fields are passed over.
    const std::vector<Row> rows = {
        {"XOAUTH2", XAUTH_XOAUTH2, "user=ann\x01" "auth=Bearer tok123\x01\x01", true, "ann",
         "tok123"},
        {"OAUTHBEARER", XAUTH_OAUTHBEARER,
         "n,a=ann,\x01host=127.0.0.1\x01port=25\x01" "auth=Bearer tok123\x01\x01", true, "ann",
         "tok123"},
        {"GS2 header without a=", XAUTH_OAUTHBEARER,
         "n,,\x01" "auth=Bearer tok123\x01\x01", false, "", ""},
        {"no n,", XAUTH_OAUTHBEARER, "y,a=ann,\x01" "auth=Bearer tok123\x01\x01", false, "", ""},
        {"ends in one 0x01", XAUTH_XOAUTH2, "user=ann\x01" "auth=Bearer tok123\x01", false, "",
         ""},
        {"field without 0x01", XAUTH_XOAUTH2, "user=ann\x01" "auth=Bearer tok123", false, "", ""},
        {"no token", XAUTH_XOAUTH2, "user=ann\x01" "host=x\x01\x01", false, "", ""},
        {"bytes after the end", XAUTH_XOAUTH2, "user=ann\x01" "auth=Bearer t\x01\x01" "x", false,
         "", ""},
    };
    TestConnector tc(PROTOCOL_SMTP, "mailin");
    for (const auto &r : rows) {
        vbuf_t user, token;
        vbuf_init0(&user);
        vbuf_init0(&token);
        EXPECT_EQ(smtp_parse_oauth_response(tc.cc, r.mech, r.resp.data(), (int)r.resp.size(),
                                            &user, &token),
                  r.ok)
            << r.what;
        // On a refusal only the result is checked; the empty user and token in those rows are
        // fillers.
        if (r.ok) {
            EXPECT_EQ(buf_text(&user), r.user) << r.what;
            EXPECT_EQ(buf_text(&token), r.token) << r.what;
        }
        vbuf_freeptr(&user);
        vbuf_freeptr(&token);
    }
}

} // namespace
