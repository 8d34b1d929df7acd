// Connector sections read from a server.cfg written to a temporary directory, with
// connectors and reading contexts made by hand as the section reading has them when the
// step under test runs.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "routing/connectorsetup.h"
#include "support/testutil.h"

struct conf_section_t;
struct connector_t;
struct dynconf3_t;

class ConnectorSectionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes server.cfg and reads it; the sections are then found with section().
    void read(const std::string &text);
    conf_section_t *section(const char *name);
    // A connector with its protocol, direction and instances set, and a reading context
    // (ctx()) on the configuration read last, with the global SSL_KEYFILE and SSL_PASSWORD.
    connector_t *make(const char *name, int protocol, int type, int test = 0,
                      int instances = 1);
    creation_t &ctx() { return ctxs_.back(); }
    // Whether any of the lines contains what.
    static bool logged(const std::vector<std::string> &lines, const std::string &what);

    TempLogServer logs_{"log"};
    dynconf3_t *conf_ = nullptr;
    std::vector<connector_t *> made_;
    std::deque<creation_t> ctxs_;
};
