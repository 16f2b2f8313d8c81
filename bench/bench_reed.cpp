// Reed-Solomon block protection: check-row computation, the quick check after reading and the
// correction of a damaged block, over the blocks of one 1.44 MB disk (45 blocks of 32 768
// bytes), each beside memcpy of the same blocks so the figures can be read against memory
// speed. Bytes per second count whole blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/reed.h"

namespace {

constexpr std::size_t kBlock = 32768;
constexpr std::size_t kRowLen = 1024;
constexpr std::size_t kBlocks = 45;

std::vector<UCHAR> random_blocks() {
    std::vector<UCHAR> blocks(kBlock * kBlocks);
    std::mt19937_64 rng(42);
    for (auto& b : blocks) b = static_cast<UCHAR>(rng());
    return blocks;
}

void BM_MakeCRC(benchmark::State& state) {
    rds_InitReed(kRowLen);
    auto blocks = random_blocks();
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBlocks; ++b) rds_MakeCRC(blocks.data() + b * kBlock, 32);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlock));
}

void BM_ReadCheck(benchmark::State& state) {
    rds_InitReed(kRowLen);
    auto blocks = random_blocks();
    for (std::size_t b = 0; b < kBlocks; ++b) rds_MakeCRC(blocks.data() + b * kBlock, 32);
    for (auto _ : state) {
        USHORT damaged = 0;
        for (std::size_t b = 0; b < kBlocks; ++b) damaged |= rds_ReadCheck(blocks.data() + b * kBlock, 32);
        benchmark::DoNotOptimize(damaged);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlock));
}

void BM_Memcpy(benchmark::State& state) {
    auto blocks = random_blocks();
    std::vector<UCHAR> copy(blocks.size());
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBlocks; ++b) {
            std::memcpy(copy.data() + b * kBlock, blocks.data() + b * kBlock, kBlock);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlock));
}

// One whole row of every block overwritten, then the check and the correction the block loader
// runs on such a block.
void BM_CheckAndCorrectDamagedRow(benchmark::State& state) {
    rds_InitReed(kRowLen);
    auto good = random_blocks();
    for (std::size_t b = 0; b < kBlocks; ++b) rds_MakeCRC(good.data() + b * kBlock, 32);
    auto damaged = good;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        std::memset(damaged.data() + b * kBlock + (b % 32) * kRowLen, 0x5A, kRowLen);
    }
    auto work = damaged;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), damaged.data(), work.size());
        state.ResumeTiming();
        USHORT failed = 0;
        for (std::size_t b = 0; b < kBlocks; ++b) {
            PUCHAR block = work.data() + b * kBlock;
            if (rds_ReadCheck(block, 32) != 0) failed |= rds_Correct(block, 32, 0, 0, 0, 0);
        }
        benchmark::DoNotOptimize(failed);
    }
    if (work != good) state.SkipWithError("correction did not restore the blocks");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlock));
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_MakeCRC);
BENCHMARK(BM_ReadCheck);
BENCHMARK(BM_CheckAndCorrectDamagedRow);

BENCHMARK_MAIN();
