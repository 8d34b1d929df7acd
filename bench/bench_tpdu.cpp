// The GSM TPDU codec on the path of every modem message: a 160-character 7-bit part and a
// 70-character UCS-2 part encoded as SMS-SUBMITs, and SMS-DELIVERs of the same size decoded
// into new messages.
#include <benchmark/benchmark.h>

#include <string>

#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/vbuftype.h"
#include "smsc/gsmtpdu.h"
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

} // namespace
