#include "connector/ccstate.h"
#include "connector/connectorlog.h"

#include <gtest/gtest.h>

#include "runtime/log.h"

namespace {

// The PDU log file follows the connector's own level: only a level above INFO turns it on,
// and there is no PDU log table yet.
TEST(ConnectorLogPdu, FollowsTheConnectorLevel)
{
    connector_t conn{};
    connectorchild_t cc{};
    cc.connector = &conn;
    struct Case {
        int level;
        int want;
    };
    for (const Case &c : {Case{0, 0}, Case{XLOG_CRITICAL, 0}, Case{XLOG_ERROR, 0},
                          Case{XLOG_WARNING, 0}, Case{XLOG_INFO, 0}, Case{XLOG_DEBUG, 1},
                          Case{XLOG_DEBUG2, 1}, Case{9, 1}}) {
        conn.loglevel = c.level;
        EXPECT_EQ(connector_logpdu(&cc), c.want) << "level " << c.level;
    }
    // An instance without its connector, or no instance, logs nothing.
    cc.connector = nullptr;
    EXPECT_EQ(connector_logpdu(&cc), 0);
    EXPECT_EQ(connector_logpdu(nullptr), 0);
}

} // namespace
