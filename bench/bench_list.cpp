// Queue throughput of the list facade (linked list as a FIFO through list_insertx, AVL tree
// ordered by sequence number) against a std::deque guarded by a std::mutex: one insert
// and one extraction per iteration over a standing backlog of range(0) items.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <vector>

#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"

namespace {

struct item_t {
    long seq;
};

int by_seq(const void *a, const void *b)
{
    long x = static_cast<const item_t *>(a)->seq;
    long y = static_cast<const item_t *>(b)->seq;
    return x < y ? -1 : x > y;
}

// The items live in the benchmark, not in the list.
void keep(void *) {}

void register_lists()
{
    static const bool done = [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        return true;
    }();
    (void)done;
}

void BM_List(benchmark::State &state, listtype_t type)
{
    register_lists();
    const bool tree = type == LISTTYPE_AVL_KELTO;
    list_t *list = list_create(type, tree ? by_seq : nullptr, keep);
    std::vector<item_t> items(state.range(0) + 1);
    long seq = 0;
    for (long i = 0; i < state.range(0); i++) {
        items[i].seq = seq++;
        list_insertx(list, &items[i]);
    }
    auto *spare = &items.back();
    for (auto _ : state) {
        spare->seq = seq++;
        if (tree)
            list_insert(list, spare);
        else
            list_insertx(list, spare);
        spare = static_cast<item_t *>(list_extractfirst(list));
        benchmark::DoNotOptimize(spare);
    }
    state.SetItemsProcessed(state.iterations());
    list_destroy(list);
}

void BM_DequeMutex(benchmark::State &state)
{
    std::deque<item_t *> queue;
    std::mutex lock;
    std::vector<item_t> items(state.range(0) + 1);
    for (long i = 0; i < state.range(0); i++)
        queue.push_back(&items[i]);
    auto *spare = &items.back();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(spare);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            spare = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(spare);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(BM_List, LL, LISTTYPE_LL)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_List, AVL, LISTTYPE_AVL_KELTO)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DequeMutex)->Arg(0)->Arg(1000)->Arg(100000);
