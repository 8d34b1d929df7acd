// The CIMD2 frame codec on the path of every message: a SUBMIT_MESSAGE with a
// 160-character text encoded into a frame, and the same frame parsed back from memory.
#include <benchmark/benchmark.h>

#include <string>

#include "connector/connector.h"
#include "smsc/cimd2codec.h"

namespace {

// Measures one CIMD2 submit in both directions, each benchmark filling its operation through the
// same helper. The encode loop writes that operation repeatedly into one stack buffer. The parse
// benchmark encodes once up front, keeps the bytes, and in each iteration reads the header and
// then the body into a new operation.
void fill_submit(cimd2_op_t *op)
{
    op->header.trn = 121;
    op->header.operation = CIMD2_OP_SUBMIT_MESSAGE;
    vbuf_append(&op->field_destaddr, "491701234567");
    vbuf_append(&op->field_origaddr, "4930123456");
    std::string text;
    // The letters start over after z: six full rounds give 156 characters, so the last four are a,
    // b, c and d.
    for (int i = 0; i < 160; i++)
        text += (char)('a' + i % 26);
    vbuf_append(&op->field_userdata, text.c_str());
    op->field_vprel = 167;
    op->field_status_report_req = 62;
}

void BM_Cimd2EncodeSubmit(benchmark::State &state)
{
    unsigned char databuf[256], outbuf[1024];
    cimd2_op_t op;
    cimd2_op_init(&op, databuf, sizeof(databuf));
    fill_submit(&op);
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof(outbuf));
    for (auto _ : state) {
        // Resetting the length makes each encoding start from an empty buffer, so the frame cannot
        // grow from one iteration to the next.
        out.len = 0;
        int rc = cimd2_encode_pdu(&op, &out, SUBPROTOCOL_DEFAULT);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.len);
    }
    vbuf_freeptr(&out);
    cimd2_op_clear(&op);
}
BENCHMARK(BM_Cimd2EncodeSubmit);

void BM_Cimd2ParseSubmit(benchmark::State &state)
{
    unsigned char databuf[256], outbuf[1024];
    cimd2_op_t op;
    cimd2_op_init(&op, databuf, sizeof(databuf));
    fill_submit(&op);
    vbuf_t out;
    vbuf_initbuf(&out, outbuf, sizeof(outbuf));
    cimd2_encode_pdu(&op, &out, SUBPROTOCOL_DEFAULT);
    // The string holds its own copy, so the buffer and the operation can be released before timing
    // starts. It must outlive the loop because body points into it.
    std::string frame((const char *)out.ptr, out.len);
    vbuf_freeptr(&out);
    cimd2_op_clear(&op);
    const char *body = frame.data() + 1 + CIMD2_HEADER_LEN;
    const int bodylen = (int)frame.size() - 2 - CIMD2_HEADER_LEN; // without STX and ETX
    for (auto _ : state) {
        unsigned char buf[4096];
        cimd2_op_t in;
        cimd2_op_init(&in, buf, sizeof(buf));
        int rc = cimd2_parse_header(nullptr, SUBPROTOCOL_DEFAULT, frame.data() + 1,
                                    CIMD2_HEADER_LEN, &in);
        // The body goes into the operation that the header call has just filled, so the order
        // matters. The OR keeps a nonzero result from either call.
        rc |= cimd2_parse_body(nullptr, SUBPROTOCOL_DEFAULT, &in, body, bodylen);
        benchmark::DoNotOptimize(rc);
        cimd2_op_clear(&in);
    }
}
BENCHMARK(BM_Cimd2ParseSubmit);

} // namespace
