// The MGP line codec on the submit path: encoding a typical submit operation
// (addresses, a short hexadecimal body, a few numbers and a custom option) and
// parsing it back from memory as a batch does.
#include <benchmark/benchmark.h>

#include "message/mgp.h"
#include "message/mgpio.h"

namespace {

void fill_submit(mgp_oh_t *oh)
{
    mgp_oh_init(oh, 16);
    mgp_option_add(oh, 22, "customer1");
    mgp_option_add(oh, 2, "Shop");
    mgp_option_addint(oh, 3, 5);
    mgp_option_add(oh, 8, "4915112345678");
    mgp_option_addint(oh, 9, 1);
    mgp_option_add(oh, 16, "Your order 12345 has been shipped and arrives tomorrow.");
    mgp_option_addint(oh, 19, 31);
    mgp_option_addint(oh, 28, 0);
    mgp_option_add(oh, 199, "campaign=spring sale");
}

void BM_EncodeSubmit(benchmark::State &state)
{
    mgp_init_options();
    mgp_oh_t oh;
    fill_submit(&oh);
    vbuf_t buf;
    vbuf_init0(&buf);
    for (auto _ : state) {
        vbuf_truncateat(&buf, buf.ptr);
        mgp_encode(2, &oh, &buf);
        benchmark::DoNotOptimize(buf.ptr);
    }
    vbuf_freeptr(&buf);
    mgp_oh_destroy(&oh);
}
BENCHMARK(BM_EncodeSubmit);

void BM_DecodeSubmit(benchmark::State &state)
{
    mgp_init_options();
    mgp_oh_t oh;
    fill_submit(&oh);
    vbuf_t wire;
    vbuf_init0(&wire);
    mgp_encode(2, &oh, &wire);
    vbuf_t chunk;  // the bytes after STX
    vbuf_init0(&chunk);
    vbuf_append2(&chunk, wire.ptr + 1, (int)wire.len - 1);
    mgp_oh_t out;
    mgp_oh_init(&out, 16);
    for (auto _ : state) {
        mgp_oh_clear(&out);
        benchmark::DoNotOptimize(mgp_process_chunk(&chunk, &out, 1));
    }
    mgp_oh_destroy(&out);
    vbuf_freeptr(&chunk);
    vbuf_freeptr(&wire);
    mgp_oh_destroy(&oh);
}
BENCHMARK(BM_DecodeSubmit);

}  // namespace
