// The documents an MMS connector writes for a relay or a push gateway and reads from one:
// a record over a queue entry (id 42) to write from, what was written as one text, the
// lines python3 and xmllint make of it, and a document read back by our own reader.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/qe.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/mms.h"
#include "web/mmstype.h"

// The lines of text, without their line ends.
std::vector<std::string> text_lines(const std::string &text);
// What python3 prints running script with input on its standard input, as lines; a failed
// run is reported.
std::vector<std::string> python_lines(const char *script, const std::string &input);
// True when xmllint reads doc as well-formed XML; a failure is reported.
bool xmllint_ok(const std::string &doc);

// Skips a test when python3 or xmllint is not installed.
class MmsDocumentTest : public testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // What encode writes as one text: the header lines, an empty line, the body.
    static std::string written(const std::function<void(vbuf_t *headers, vbuf_t *body)> &encode);

    QE *qe = nullptr;
    mms_t *mms = nullptr; // over qe
};

// A document read by mms_parse_xml into a fresh state over a fresh entry, both freed at the
// end with the record the reading made.
struct MmsReading {
    parseinfo_t st;
    QE *qe;
    int rc = 0;

    MmsReading();
    explicit MmsReading(const std::string &doc);
    ~MmsReading();
    MmsReading(const MmsReading &) = delete;
    MmsReading &operator=(const MmsReading &) = delete;

    int read(const std::string &doc);
    // The strings of a list the reading filled.
    std::vector<std::string> list(const pbuf_t *l) const;
};
