// MM1 PDUs as MGP intake and the MMS connectors handle them: an m-send-req of about 1 KiB
// (a text and a SMIL part) and one with a 30 KiB image, decoded into a record and its
// entry, encoded from the entry, and its body split into parts. Items are PDUs; bytes are
// the PDU's. The aim is under 5 us per 1 KiB PDU each way.
#include <benchmark/benchmark.h>

#include <string>

#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/vbuftype.h"
#include "web/mms.h"

namespace {

// The multipart body: a text, a SMIL part and, when image_bytes > 0, a JPEG.
std::string body(int text_bytes, int image_bytes)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_appendbyte(&b, image_bytes > 0 ? 3 : 2);
    std::string text(text_bytes, 'x');
    for (int i = 0; i < text_bytes; i += 64)
        text[i] = ' ';
    mms_append_part(&b, text.data(), (int)text.size(), "t.txt", "text/plain");
    const std::string smil = "<smil><body><par><img src=\"i.jpg\"/><text src=\"t.txt\"/></par>"
                             "</body></smil>";
    mms_append_part(&b, smil.data(), (int)smil.size(), "s.smil", "application/smil");
    if (image_bytes > 0) {
        std::string image(image_bytes, '\0');
        for (int i = 0; i < image_bytes; i++)
            image[i] = (char)(i * 131);
        mms_append_part(&b, image.data(), image_bytes, "i.jpg", "image/jpeg");
    }
    std::string r(vbuf_notnull(&b), (size_t)vbuf_length(&b));
    vbuf_freeptr(&b);
    return r;
}

// An entry as intake leaves it, ready for the encoder.
QE *entry(const std::string &b)
{
    QE *qe = qe_create();
    qe_option_replace(qe, MGP_KEY_ID, "1234567");
    qe_option_replace(qe, MGP_KEY_SUBJECT, "Holiday pictures");
    qe_option_replaceint(qe, MGP_KEY_PRIORITY, 1);
    qe_option_replaceint(qe, MGP_KEY_VP, 86400);
    qe_option_add2(qe, MGP_KEY_HEADER, "\x98tx-0001\0", 9);
    vbuf_t ct;
    vbuf_init0(&ct);
    mms_append_contenttype(&ct, "application/vnd.wap.multipart.related", "application/smil",
                           "s.smil");
    qe_option_add2(qe, MGP_KEY_HEADER, vbuf_notnull(&ct), vbuf_length(&ct));
    vbuf_freeptr(&ct);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, b.data(), (int)b.size());
    return qe;
}

std::string pdu_for(int text_bytes, int image_bytes)
{
    static bool ready = [] {
        mgp_init_options();
        qe_set_free_functions(mms_destroy, proxyentryinfo_free);
        return true;
    }();
    (void)ready;
    QE *qe = entry(body(text_bytes, image_bytes));
    vbuf_t out, source, dest;
    vbuf_init0(&out);
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, "+46700000000");
    vbuf_append(&dest, "46700000001");
    mms_encode(&out, nullptr, qe, nullptr, &source, &dest);
    std::string r(vbuf_notnull(&out), (size_t)vbuf_length(&out));
    vbuf_freeptr(&out);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    qe_free0(qe);
    return r;
}

// Sizes: about 1 KiB in all, or a 30 KiB image with a short text.
int text_of(int64_t kind) { return kind == 0 ? 800 : 100; }
int image_of(int64_t kind) { return kind == 0 ? 0 : 30 * 1024; }

void BM_Mm1Decode(benchmark::State &state)
{
    const std::string pdu = pdu_for(text_of(state.range(0)), image_of(state.range(0)));
    for (auto _ : state) {
        QE *qe = qe_create();
        int status = 0;
        mms_t *mms = mms_decode(qe, (const unsigned char *)pdu.data(), (int)pdu.size(), &status,
                                nullptr);
        qe_rare_get(qe)->mms = mms;
        benchmark::DoNotOptimize(mms);
        qe_free0(qe);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)pdu.size());
    state.SetLabel(std::to_string(pdu.size()) + " bytes");
}

void BM_Mm1Encode(benchmark::State &state)
{
    QE *qe = entry(body(text_of(state.range(0)), image_of(state.range(0))));
    vbuf_t out, source, dest;
    vbuf_init0(&out);
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, "+46700000000");
    vbuf_append(&dest, "46700000001");
    int64_t bytes = 0;
    for (auto _ : state) {
        vbuf_init(&out);
        mms_encode(&out, nullptr, qe, nullptr, &source, &dest);
        bytes += vbuf_length(&out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
    state.SetLabel(std::to_string(vbuf_length(&out)) + " bytes");
    vbuf_freeptr(&out);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    qe_free0(qe);
}

void BM_Mm1SplitBody(benchmark::State &state)
{
    const std::string b = body(text_of(state.range(0)), image_of(state.range(0)));
    for (auto _ : state) {
        mms_t *mms = mms_create();
        mms->body.body = vbuf_createbuf2(b.data(), (int)b.size());
        mms_parse_binarybody(mms);
        benchmark::DoNotOptimize(mms->body.parts);
        mms_destroy(mms);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)b.size());
}

} // namespace

BENCHMARK(BM_Mm1Decode)->Arg(0)->Arg(1)->ArgName("image");
BENCHMARK(BM_Mm1Encode)->Arg(0)->Arg(1)->ArgName("image");
BENCHMARK(BM_Mm1SplitBody)->Arg(0)->Arg(1)->ArgName("image");
BENCHMARK_MAIN();
