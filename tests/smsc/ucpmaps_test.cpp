/*
 * Checks how SMPP statuses and internal error numbers become UCP error codes, reasons and texts.
 * The connector starts with zeroed fields and ucp_load_maps gives it the built-in rows; a test
 * then writes a small map file, reads it over them and looks the same number up again. A row from
 * a file wins over the built-in one, while numbers the file leaves out keep their old answer. The
 * maps hang on the connector, so ucp_cleanup_connector ends each test, and the second also frees
 * the global ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "connector/connector.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "smsc/ucpmaps.h"
#include "store/numbermap.h"
#include "support/testutil.h"

namespace {

std::string mers(connectorchild_t *cc, int merr)
{
    vbuf_t v;
    vbuf_init0(&v);
    append_mers(cc, &v, merr);
    std::string s(vbuf_notnull(&v));
    vbuf_freeptr(&v);
    return s;
}

TEST(UcpMaps, SmppStatusToEcWithFileRowsAndTexts)
{
    TempDir dir;
    std::string file = dir.path() + "/esme2ec";
    write_file(file, "88 5 Throttled here\n");
    connector_t conn = {};
    ASSERT_EQ(ucp_load_maps(&conn, nullptr, nullptr), 0);
    struct Case {
        int status, ec;
        const char *sm;
    } builtin[] = {{88, 104, ""}, {1, 2, ""}, {100, 240, ""}, {194, 2, ""}, {9999, 27, ""}};
    for (const Case &c : builtin) {
        vbuf_t sm;
        vbuf_init0(&sm);
        // 27 is the caller's fallback: status 9999 has no row and returns it, while 88 finds its
        // row and returns 104.
        EXPECT_EQ(smpp_to_ucp_error(&conn, c.status, 27, &sm), c.ec) << c.status;
        EXPECT_STREQ(vbuf_notnull(&sm), c.sm);
        vbuf_freeptr(&sm);
    }
    ASSERT_EQ(ucp_read_esme_to_ec_map(&conn, file.c_str()), 0);
    vbuf_t sm;
    vbuf_init0(&sm);
    EXPECT_EQ(smpp_to_ucp_error(&conn, 88, 27, &sm), 5);
    EXPECT_STREQ(vbuf_notnull(&sm), "Throttled here");
    vbuf_freeptr(&sm);
    EXPECT_EQ(ucp_read_esme_to_ec_map(&conn, (dir.path() + "/missing").c_str()), -1);
    ucp_cleanup_connector(&conn);
    EXPECT_EQ(conn.smpp_to_ucp_ec_map, nullptr);
}

TEST(UcpMaps, ErrorsToRsnAndMerrAndTheirTexts)
{
    TempDir dir;
    std::string nec = dir.path() + "/nec", merr = dir.path() + "/merr";
    write_file(nec, "1 7 77\n");
    write_file(merr, "133 Busy, try later\n");
    connector_t conn = {};
    connectorchild_t cc = {};
    cc.connector = &conn;
    ASSERT_EQ(ucp_load_maps(&conn, nullptr, nullptr), 0);

    int rsn = 1, m = 1;
    ucp_from_message_error(6, &rsn, &m);
    EXPECT_EQ(rsn, 106);
    EXPECT_EQ(m, 12);
    rsn = 1, m = 1;
    ucp_from_message_error(9, &rsn, &m); // no row: unchanged
    EXPECT_EQ(rsn, 1);
    EXPECT_EQ(m, 1);
    // Without a connector map and (no proxies configured) no built-in network rows.
    ucp_populate_network_tree();
    // The odd starting values 2 and 3 show that a lookup without a row leaves both outputs alone.
    rsn = 2, m = 3;
    ucp_from_network_error(&cc, 1, &rsn, &m);
    EXPECT_EQ(rsn, 2);
    EXPECT_EQ(m, 3);
    ASSERT_EQ(ucp_read_smpp_nec_to_ucp_map(&conn, nec.c_str()), 0);
    ucp_from_network_error(&cc, 1, &rsn, &m);
    EXPECT_EQ(rsn, 7);
    EXPECT_EQ(m, 77);

    EXPECT_EQ(mers(&cc, 133), "sub busy for MT-SMS");
    EXPECT_EQ(mers(&cc, 170), "");
    EXPECT_EQ(mers(&cc, 65283), "VP exceeded");
    ASSERT_EQ(ucp_read_merr_to_mers_map(&conn, merr.c_str()), 0);
    EXPECT_EQ(mers(&cc, 133), "Busy, try later");
    // The file names only 133, so 2 still has its built-in text.
    EXPECT_EQ(mers(&cc, 2), "Syntax error");
    EXPECT_EQ(ucp_read_merr_to_mers_map(&conn, ""), 0);
    ucp_cleanup_connector(&conn);
    ucp_free_global_maps();
}

} // namespace
