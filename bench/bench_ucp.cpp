// The UCP record codec on the path of every message: a 51 with a 160-character text and
// XSER encoded into a framed record, and the same record parsed back from a buffer.
#include <benchmark/benchmark.h>

#include <string>

#include "smsc/ucpcodec.h"

namespace {

void fill_submit(ucp_op_t *op)
{
    op->header.trn = 12;
    op->header.operation = UCP_SUBMIT_SHORT_MESSAGE;
    vbuf_append(&op->field_adc, "491701234567");
    vbuf_append(&op->field_oadc, "4930123456");
    op->field_nrq = 1;
    op->field_nt = 3;
    op->field_mt = 3;
    op->field_mcls = 1;
    std::string text;
    for (int i = 0; i < 160; i++)
        text += i % 2 ? "42" : "41"; // 160 characters, each as two hex digits
    vbuf_append(&op->field_msg, text.c_str());
    vbuf_append(&op->field_xser, "0201000D0101");
}

void BM_UcpEncodeSubmit(benchmark::State &state)
{
    unsigned char databuf[4096], outbuf[4096];
    ucp_op_t op;
    ucp_op_init(&op, databuf, sizeof(databuf));
    fill_submit(&op);
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof(outbuf));
    for (auto _ : state) {
        ucp_op_encode(&op, &out, 0);
        benchmark::DoNotOptimize(out.len);
    }
    vbuf_freeptr(&out);
    ucp_op_clear(&op);
}
BENCHMARK(BM_UcpEncodeSubmit);

void BM_UcpParseSubmit(benchmark::State &state)
{
    unsigned char databuf[4096], outbuf[4096];
    ucp_op_t op;
    ucp_op_init(&op, databuf, sizeof(databuf));
    fill_submit(&op);
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof(outbuf));
    ucp_op_encode(&op, &out, 0);
    std::string rec((const char *)out.ptr, out.len);
    vbuf_freeptr(&out);
    ucp_op_clear(&op);
    for (auto _ : state) {
        unsigned char buf[4096];
        ucp_op_t in;
        ucp_op_init(&in, buf, sizeof(buf));
        int rc = ucp_parse_header(nullptr, rec.data() + 1, &in);
        rc |= ucp_parse_data(nullptr, &in, rec.data() + 1 + UCP_HEADER_LEN,
                             (int)rec.size() - 1 - UCP_HEADER_LEN);
        benchmark::DoNotOptimize(rc);
        ucp_op_clear(&in);
    }
}
BENCHMARK(BM_UcpParseSubmit);

} // namespace
