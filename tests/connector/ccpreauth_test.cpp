// Sessions not logged in, counted per client address: which addresses share a count, and the
// bound against enter and leave.
#include "connector/ccpreauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connector/connector.h"

namespace {

sockaddr_storage addr_of(const char *text)
{
    sockaddr_storage ss = {};
    if (strchr(text, ':') != nullptr) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    }
    return ss;
}

TEST(Preauth, AddressesShareACountByIpv4AddressOrIpv6Slash64)
{
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.3", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"::ffff:192.0.2.7", "192.0.2.8", false},
    };
    for (const Case &c : cases) {
        sockaddr_storage a = addr_of(c.a), b = addr_of(c.b);
        std::string ka = preauth_address_key(&a), kb = preauth_address_key(&b);
        EXPECT_FALSE(ka.empty()) << c.a;
        EXPECT_EQ(ka == kb, c.same) << c.a << " " << c.b;
    }
    sockaddr_storage unix_addr = {};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_TRUE(preauth_address_key(&unix_addr).empty());
}

// Two connectors, bound 2: an address's third session is refused until one of the first
// two leaves (logged in or ended); another address and another connector count apart; a
// leave counts once.
TEST(Preauth, TheBoundHoldsPerAddressAndConnector)
{
    connector_t conn1 = {}, conn2 = {};
    connectorchild_t cc[6] = {};
    for (int i = 0; i < 6; i++)
        cc[i].connector = i < 5 ? &conn1 : &conn2;
    sockaddr_storage bad = addr_of("2001:db8::1"), bad2 = addr_of("2001:db8::2"),
                     good = addr_of("192.0.2.1");
    EXPECT_EQ(cc_preauth_enter(&cc[0], &bad, 2), 0);
    EXPECT_EQ(cc_preauth_enter(&cc[1], &bad2, 2), 0);
    EXPECT_EQ(cc_preauth_enter(&cc[2], &bad, 2), -1);
    EXPECT_EQ(cc_preauth_enter(&cc[3], &good, 2), 0);
    EXPECT_EQ(cc_preauth_enter(&cc[5], &bad, 2), 0); // another connector
    cc_preauth_leave(&cc[0]);
    cc_preauth_leave(&cc[0]);
    EXPECT_EQ(cc_preauth_enter(&cc[2], &bad, 2), 0);
    EXPECT_EQ(cc_preauth_enter(&cc[4], &bad, 2), -1);
    // Without a bound nothing is counted or refused.
    EXPECT_EQ(cc_preauth_enter(&cc[4], &bad, 0), 0);
    for (connectorchild_t &c : cc)
        cc_preauth_leave(&c);
    EXPECT_EQ(cc_preauth_enter(&cc[0], &bad, 1), 0);
    cc_preauth_leave(&cc[0]);
}

} // namespace
