/*
 * Times the SMPP codec on one submit_sm: encoding it into a PDU, and parsing that PDU back. Both
 * benchmarks start from the same field values. The build loop fills a fresh operation on each
 * pass, so its time includes the filling and clearing; the parse loop reads one PDU encoded before
 * timing starts.
 */
#include <benchmark/benchmark.h>

#include <cstring>

#include "smsc/smpppdu.h"

// Addresses and text are appended, so op must come fresh from smpp_op_init: a second call would
// lengthen them.
static void fill_submit(smpp_op_t *op)
{
    op->header.command_id = SMPP_SUBMIT_SM;
    op->header.trn = 1;
    op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
    op->esm_class = op->protocol_id = op->priority_flag = 0;
    op->registered_delivery = 1;
    op->replace_if_present = op->data_coding = 0;
    vbuf_append(&op->sourceaddr, "491701234567");
    vbuf_append(&op->destaddr, "491707654321");
    vbuf_append(&op->shortmessage, "Hello, this is an ordinary short message of some length.");
    op->sar_msg_ref_num = 7;
    op->sar_total_segments = 2;
    op->sar_segment_seqnum = 1;
}

static void BM_SmppBuildSubmit(benchmark::State &state)
{
    unsigned char buf[1024], out[1024];
    for (auto _ : state) {
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof(buf));
        fill_submit(&op);
        vbuf_t v;
        vbuf_initbuf(&v, out, sizeof(out));
        smpp_op_encode(&op, &v, 34);
        benchmark::DoNotOptimize(v.len);
        smpp_op_clear(&op);
    }
}
BENCHMARK(BM_SmppBuildSubmit);

static void BM_SmppParseSubmit(benchmark::State &state)
{
    unsigned char buf[1024], out[1024], rbuf[4096];
    smpp_op_t src;
    smpp_op_init(&src, buf, sizeof(buf));
    fill_submit(&src);
    vbuf_t v;
    vbuf_initbuf(&v, out, sizeof(out));
    smpp_op_encode(&src, &v, 34);
    for (auto _ : state) {
        smpp_op_t op;
        smpp_op_init(&op, rbuf, sizeof(rbuf));
        // The header must be parsed first: its datalen sets how many bytes past SMPP_HEADER_LEN
        // are put in op.data for smpp_parse_data.
        smpp_parse_header(v.ptr, &op.header);
        vbuf_append2(&op.data, v.ptr + SMPP_HEADER_LEN, op.header.datalen);
        int rc = smpp_parse_data(nullptr, &op);
        benchmark::DoNotOptimize(rc);
        smpp_op_clear(&op);
    }
    smpp_op_clear(&src);
    vbuf_freeptr(&v);
}
BENCHMARK(BM_SmppParseSubmit);
