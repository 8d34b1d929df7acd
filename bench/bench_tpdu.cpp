// The SMSC codecs under the modem and OIS drivers. The GSM TPDU codec on the path of every
// modem message: a 160-character 7-bit part and a 70-character UCS-2 part encoded as
// SMS-SUBMITs, and SMS-DELIVERs of the same size decoded into new messages. The OIS codec on
// the path of every delivered message: a DELIVERSM with a 160-character text escaped, packed
// and encoded into a frame, and the same frame read back from memory with its text unpacked
// and unescaped.
#include <benchmark/benchmark.h>

#include <string>

#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/vbuftype.h"
#include "smsc/gsmtpdu.h"
#include "smsc/oiscodec.h"
#include "support/ccfixture.h"

namespace {

struct Part {
    int charcode;
    std::string text;
};

Part part(bool ucs2)
{
    Part p{ucs2 ? CHARCODE_UCS2 : CHARCODE_GSM7, {}};
    for (int i = 0; i < (ucs2 ? 70 : 160); i++) {
        if (ucs2) {
            p.text.push_back((char)0x04);
            p.text.push_back((char)(0x10 + i % 32));
        } else {
            p.text.push_back((char)('a' + i % 26));
        }
    }
    return p;
}

void BM_TpduEncodeSubmit(benchmark::State &state)
{
    TestConnector tc(PROTOCOL_GSM, "gsm");
    connectorthread_t *ct = connectorthread_create(tc.cc, 0);
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_DESTADDR, "46701234567");
    Part p = part(state.range(0) != 0);
    char buf[1024];
    vbuf_t out;
    vbuf_initbuf(&out, buf, sizeof buf);
    for (auto _ : state) {
        out.len = 0;
        int n = gsm_encodepdu(ct, &out, qe, "46701234567", p.charcode, p.text.data(),
                              (int)p.text.size(), nullptr);
        benchmark::DoNotOptimize(n);
    }
    vbuf_freeptr(&out);
    qe_free(qe);
    connectorthread_free(ct);
}
BENCHMARK(BM_TpduEncodeSubmit)->Arg(0)->Arg(1)->ArgName("ucs2");

void BM_TpduDecodeDeliver(benchmark::State &state)
{
    TestConnector tc(PROTOCOL_GSM, "gsm");
    connectorthread_t *ct = connectorthread_create(tc.cc, 0);
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_DESTADDR, "46701234567");
    Part p = part(state.range(0) != 0);
    vbuf_t out;
    vbuf_init0(&out);
    gsm_encodepdu(ct, &out, qe, "46701234567", p.charcode, p.text.data(), (int)p.text.size(),
                  nullptr);
    // The same user data as an SMS-DELIVER behind a service-centre field: first octet 04,
    // the originator, PID, DCS and a time stamp instead of MR, VP.
    std::string submit((const char *)out.ptr, out.len);
    std::string deliver = "04916407F7" "04" + submit.substr(4, 16) + submit.substr(20, 4) +
                          "62211231001200" + submit.substr(26);
    QE *check = gsm_unpack_tpdu(tc.cc, deliver.data(), (int)deliver.size());
    if (check == nullptr)
        state.SkipWithError("the SMS-DELIVER does not decode");
    qe_free(check);
    for (auto _ : state) {
        QE *in = gsm_unpack_tpdu(tc.cc, deliver.data(), (int)deliver.size());
        benchmark::DoNotOptimize(in);
        qe_free(in);
    }
    vbuf_freeptr(&out);
    qe_free(qe);
    connectorthread_free(ct);
}
BENCHMARK(BM_TpduDecodeDeliver)->Arg(0)->Arg(1)->ArgName("ucs2");


// 160 characters, a few of which need escaping.
std::string text160()
{
    std::string text;
    for (int i = 0; i < 160; i++)
        text += i % 40 == 0 ? '~' : (char)('a' + i % 26);
    return text;
}

// op as the driver builds it: the text escaped and packed; 0, or -1 when it does not fit.
int fill_deliver(ois_op_t *op, const std::string &text, vbuf_t *escaped)
{
    op->header.trn = 121;
    op->header.operation = OIS_OP_DELIVERSM;
    op->header.zov_op = OIS_OP_DELIVERSM;
    vbuf_init(&op->msisdn);
    vbuf_append(&op->msisdn, "491701234567");
    vbuf_init(&op->orig_addr);
    vbuf_append(&op->orig_addr, "4930123456");
    op->dest_addr_ton = op->orig_addr_ton = 1;
    op->dest_addr_npi = op->orig_addr_npi = 1;
    op->smsc_ref_no = 123456789;
    op->additional_info = 1;
    op->protocol_id = 0;
    vbuf_init(escaped);
    op->sm_text_size_c = ois_encode_message(escaped, text.data(), (int)text.size());
    if (op->sm_text_size_c > OIS_MAX_TEXT)
        return -1;
    ois_pack_text((const char *)escaped->ptr, op->sm_text_size_c, &op->sm_text);
    vbuf_init(&op->accept_time);
    vbuf_append(&op->accept_time, "00000000000000");
    vbuf_init(&op->invoke_time);
    vbuf_append(&op->invoke_time, "00000000000000");
    return 0;
}

void BM_OisEncodeDeliver(benchmark::State &state)
{
    const std::string text = text160();
    unsigned char databuf[256], outbuf[512], escbuf[512];
    ois_op_t op;
    ois_op_init(&op, databuf, sizeof databuf);
    vbuf_t out, escaped;
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    vbuf_initbuf(&escaped, escbuf, sizeof escbuf);
    for (auto _ : state) {
        int rc = fill_deliver(&op, text, &escaped);
        rc |= ois_encode_pdu(&op, &out);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.len);
    }
    if (out.len == 0)
        state.SkipWithError("not encoded");
    vbuf_freeptr(&out);
    vbuf_freeptr(&escaped);
    ois_op_clear(&op);
}
BENCHMARK(BM_OisEncodeDeliver);

void BM_OisReadDeliver(benchmark::State &state)
{
    const std::string text = text160();
    unsigned char databuf[256], outbuf[512], escbuf[512];
    ois_op_t op;
    ois_op_init(&op, databuf, sizeof databuf);
    vbuf_t out, escaped;
    vbuf_initbuf(&out, outbuf, sizeof outbuf);
    vbuf_initbuf(&escaped, escbuf, sizeof escbuf);
    fill_deliver(&op, text, &escaped);
    ois_encode_pdu(&op, &out);
    std::string frame((const char *)out.ptr, out.len);
    vbuf_freeptr(&out);
    vbuf_freeptr(&escaped);
    ois_op_clear(&op);
    const unsigned char *wire = (const unsigned char *)frame.data();
    unsigned char plainbuf[512];
    vbuf_t plain;
    vbuf_initbuf(&plain, plainbuf, sizeof plainbuf);
    for (auto _ : state) {
        ois_op_t in;
        unsigned char buf[4096];
        ois_op_init(&in, buf, sizeof buf);
        int rc = ois_parse_header(wire, &in);
        rc |= ois_parse_body(nullptr, &in, wire + OIS_HEADER_LEN, (int)frame.size() - OIS_HEADER_LEN);
        int n = ois_unpack_text(in.sm_text.ptr, (int)in.sm_text.len, in.sm_text_size_c, &plain);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(n);
        ois_op_clear(&in);
    }
    if (std::string((const char *)plain.ptr, plain.len) != text)
        state.SkipWithError("read back differs");
    vbuf_freeptr(&plain);
}
BENCHMARK(BM_OisReadDeliver);

} // namespace
