// Text conversion of one short message: the GSM choice the connectors make for every
// outgoing text, and the UTF-8 / UCS-2 conversions of the protocol drivers.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/charset.h"
#include "runtime/vbuftype.h"

namespace {

// 160 characters in UTF-8: mostly ASCII with a few Latin-1 letters, an extension
// character and the euro sign, all of which fit the GSM alphabet.
const std::string &text_utf8()
{
    static const std::string s = [] {
        std::string base = "Hej! Din kod \xC3\xA4r 4711, giltig i 10 min. Pris: 5 \xE2\x82\xAC "
                           "[moms ing\xC3\xA5r]. Svara STOP f\xC3\xB6r att avsluta. ";
        std::string out;
        int chars = 0;
        for (size_t k = 0;; k = (k + 1) % base.size()) {
            bool lead = ((unsigned char)base[k] & 0xC0) != 0x80;
            if (lead && chars++ == 160)
                break;
            out.push_back(base[k]);
        }
        return out;
    }();
    return s;
}

const std::string &text_ucs2()
{
    static const std::string s = [] {
        vbuf_t b;
        vbuf_init0(&b);
        conv_utf8_to_ucs2(text_utf8().data(), (int)text_utf8().size(), &b);
        std::string out((const char *)b.ptr, b.len);
        vbuf_freeptr(&b);
        return out;
    }();
    return s;
}

// The output buffer lies over a local array, as in the protocol encoders.
template <typename F>
void run(benchmark::State &state, F convert)
{
    unsigned char area[1024];
    vbuf_t b;
    for (auto _ : state) {
        vbuf_initbuf(&b, area, sizeof(area));
        convert(&b);
        benchmark::DoNotOptimize(b.ptr);
        vbuf_freeptr(&b);
    }
}

void BM_recode_utf8_to_gsm(benchmark::State &state)
{
    const std::string &in = text_utf8();
    run(state, [&](vbuf_t *b) {
        recode(in.data(), (int)in.size(), CHARCODE_UTF8, b, MGP_ENCODING_GSM_DEFAULT);
    });
}

void BM_recode_ucs2_to_gsm(benchmark::State &state)
{
    const std::string &in = text_ucs2();
    run(state, [&](vbuf_t *b) {
        recode(in.data(), (int)in.size(), CHARCODE_UCS2, b, MGP_ENCODING_GSM_DEFAULT);
    });
}

void BM_conv_utf8_to_ucs2(benchmark::State &state)
{
    const std::string &in = text_utf8();
    run(state, [&](vbuf_t *b) { conv_utf8_to_ucs2(in.data(), (int)in.size(), b); });
}

void BM_conv_ucs2_to_utf8(benchmark::State &state)
{
    const std::string &in = text_ucs2();
    run(state, [&](vbuf_t *b) { conv_ucs2_to_utf8(in.data(), (int)in.size(), b); });
}

} // namespace

BENCHMARK(BM_recode_utf8_to_gsm);
BENCHMARK(BM_recode_ucs2_to_gsm);
BENCHMARK(BM_conv_utf8_to_ucs2);
BENCHMARK(BM_conv_ucs2_to_utf8);
