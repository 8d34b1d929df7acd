// Hot appenders of the protocol encoders and the web interfaces.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/vbufappend.h"

namespace {

// A buffer over a local array, as the protocol encoders use it: no allocation per run.
template <typename F>
void run(benchmark::State &state, F append)
{
    unsigned char area[1024];
    vbuf_t b;
    for (auto _ : state) {
        vbuf_initbuf(&b, area, sizeof(area));
        append(&b);
        benchmark::DoNotOptimize(b.ptr);
        vbuf_freeptr(&b);
    }
}

void BM_appendint_small(benchmark::State &state)
{
    run(state, [](vbuf_t *b) {
        for (int v = 0; v < 1000; v += 37)
            vbuf_appendint(b, v);
    });
}

void BM_appendint_large(benchmark::State &state)
{
    run(state, [](vbuf_t *b) {
        for (int64_t v = 1000003; v < 28000000; v += 1000003)
            vbuf_appendint(b, v * 1000003);
    });
}

// A 160-byte message text with blanks, punctuation and a few Latin-1 letters.
const std::string &text160()
{
    static const std::string t = [] {
        std::string s;
        const char *piece = "Hello J\xF6rg, your code is 4711 & valid/ok: \"yes\" ";
        while (s.size() < 160)
            s += piece;
        s.resize(160);
        return s;
    }();
    return t;
}

void BM_appendurldata_160(benchmark::State &state)
{
    const std::string &t = text160();
    run(state, [&](vbuf_t *b) { vbuf_appendurldata2(b, t.data(), (int)t.size()); });
}

void BM_append_json_160(benchmark::State &state)
{
    const std::string &t = text160();
    run(state, [&](vbuf_t *b) { vbuf_append_json(b, t.data(), (int)t.size()); });
}

} // namespace

BENCHMARK(BM_appendint_small);
BENCHMARK(BM_appendint_large);
BENCHMARK(BM_appendurldata_160);
BENCHMARK(BM_append_json_160);
