// A started report engine with a receiving connector "in" and a sending connector "out",
// for the tests of report records and matching.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/dlr.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

struct QE;
struct dynconf3_t;

// The report engine started beside another fixture: a spool of its own, its settings read
// from an empty server.cfg in dir (that fixture's configuration directory).
struct ReportEngine {
    TempDir spool{"zovdlrspool"};
    char *saved_spooldir = nullptr;
    void start(const std::string &dir);
    void stop();
    // Receipts that wait for the submit response of their message.
    static size_t parked();
};

struct DlrFixture : ::testing::Test {
    TempLogServer logs;
    // The report store's files: each test its own, since tests run side by side.
    TempDir spool{"zovdlrspool"};
    char *saved_spooldir = nullptr;
    TestConnector in{PROTOCOL_SMPP, "in"};
    TestConnector out{PROTOCOL_SMPP, "out"};

    void SetUp() override;
    void TearDown() override;

    // A message with an id, a destination and (when given) a source.
    static QE *message(const char *id, const char *dest, const char *source);
    // Reads the text as server.cfg and refreshes the engine with it.
    void configure(const std::string &text);
    // Records in the engine; entries of one SMSC id.
    static int records();
    static int kw_count(const char *kw);
    // The keyword search without addresses, as a report would run it: a held record.
    static dlr_t *find_by_keyword(const char *kw);
};
