/*
 * Gives a test a queue entry with an MMS record over it, has python3 or xmllint judge what was
 * written, and reads documents back through MmsReading. The entry is made before the record that
 * points to it, and the record is freed first.
 */
#include "support/mmsdocfixture.h"

#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "runtime/memory.h"
#include "support/httpclient.h"
#include "support/testutil.h"
#include "web/mm7.h"

std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": empty lines stay, the last line end adds none.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> python_lines(const char *script, const std::string &input)
{
    ProgramRun r = run_program({"python3", "-c", script}, input);
    // EXPECT does not stop the test: what a failed run printed is still returned.
    EXPECT_EQ(r.code, 0) << r.err << input;
    return text_lines(r.out);
}

bool xmllint_ok(const std::string &doc)
{
    ProgramRun r = run_program({"xmllint", "--noout", "--nonet", "-"}, doc);
    EXPECT_EQ(r.code, 0) << r.err << doc;
    return r.code == 0;
}

void MmsDocumentTest::SetUpTestSuite()
{
    ASSERT_EQ(mgp_init_options(), 0);
    qe_set_free_functions(mms_destroy, proxyentryinfo_free);
}

void MmsDocumentTest::SetUp()
{
    if (!program_installed("python3") || !program_installed("xmllint"))
        GTEST_SKIP() << "python3 and xmllint needed";
    qe = qe_create();
    qe_option_replaceint64(qe, MGP_KEY_ID, 42);
    mms = mms_create();
    mms->qe = qe;
}

void MmsDocumentTest::TearDown()
{
    // Also reached after the skip in SetUp, with both pointers still null.
    mms_destroy(mms);
    qe_free0(qe);
}

std::string MmsDocumentTest::written(const std::function<void(vbuf_t *, vbuf_t *)> &encode)
{
    TestBuf h, b;
    encode(&h.b, &b.b);
    // The empty line is added here, so "A: b\r\n" and "x" give "A: b\r\n\r\nx".
    return h.str() + "\r\n" + b.str();
}

MmsReading::MmsReading()
{
    qe = qe_create();
    parseinfo_init(&st, qe);
}

MmsReading::MmsReading(const std::string &doc) : MmsReading()
{
    // The delegated constructor has already set up st, which the parser fills.
    rc = read(doc);
}

MmsReading::~MmsReading()
{
    mms_destroy(st.mms);
    kax_free(st.href);
    kax_free(st.messageid);
    kax_free(st.mm7version);
    parseinfo_cleanup(&st);
    qe_free0(qe);
}

int MmsReading::read(const std::string &doc)
{
    return mms_parse_xml(doc.data(), (int)doc.size(), &st);
}

std::vector<std::string> MmsReading::list(const pbuf_t *l) const
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(l); i++)
        out.push_back((const char *)pbuf_getat(l, i));
    return out;
}
