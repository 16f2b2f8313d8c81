// Cost of an alloc/free pair on a module heap beside malloc/free, for a single block and for a
// batch of live blocks (the file-set tree's pattern: many allocated, freed later).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/memmgr.h"

namespace {

// Times one alloc/free pair per iteration; the heap is set up once before the loop, so its setup
// and teardown stay out of the figure.
void BM_memmgr_pair(benchmark::State& state) {
    const auto size = static_cast<ULONG>(state.range(0));
    MEMMGR_HEAP heap;
    init_memmgr(CCFILSET_HEAP_SIZE, &heap);
    for (auto _ : state) {
        void* block = nullptr;
        alloc_memmgr(&block, size, &heap);
        benchmark::DoNotOptimize(block);
        // Free gets back the same size that alloc was given, since free_memmgr takes the block's
        // size as well as its address.
        free_memmgr(block, size, &heap);
    }
    deinit_memmgr(&heap);
}

// The baseline for BM_memmgr_pair: the same pair of calls through the C runtime's allocator, at
// the same sizes.
void BM_malloc_pair(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}

// The number of blocks that each batch iteration keeps live at once.
constexpr int kBatch = 10000;

void BM_memmgr_batch(benchmark::State& state) {
    const auto size = static_cast<ULONG>(state.range(0));
    MEMMGR_HEAP heap;
    init_memmgr(CCFILSET_HEAP_SIZE, &heap);
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        // Every block is allocated before any is freed, so 10000 blocks are live together; at size
        // 256 that is 2,560,000 bytes requested.
        for (auto& b : blocks) alloc_memmgr(&b, size, &heap);
        benchmark::DoNotOptimize(blocks.data());
        for (auto* b : blocks) free_memmgr(b, size, &heap);
    }
    // Items count single blocks, so the rate reads per alloc/free pair rather than per batch.
    state.SetItemsProcessed(state.iterations() * kBatch);
    deinit_memmgr(&heap);
}

void BM_malloc_batch(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (auto& b : blocks) b = std::malloc(size);
        benchmark::DoNotOptimize(blocks.data());
        for (auto* b : blocks) std::free(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_memmgr_pair)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_malloc_pair)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(65536);
// The batch runs use only the small sizes.
BENCHMARK(BM_memmgr_batch)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_malloc_batch)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK_MAIN();
