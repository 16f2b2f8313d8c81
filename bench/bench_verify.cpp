// corvane-cli verify of the compression corpus's set (bench/make_corpus.sh) on an image set of
// 1.44 MB floppies with LZS, run in-process as the command line runs it (unattended, report to a
// string), against the floppy logical layer alone reading the same entries in the same pieces.
// The set is written once beforehand with the layer's write calls.
//
// Reported: MB/s of entry data for both, by the clock and by the process's CPU time (the figure
// that a machine shared with other work still gives), and the disks of the set. The goal: verify
// at 300 MB/s or more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_disks.h"
#include "cli/climain.h"
#include "restore/ccrest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Bench {
    fs::path dir, set;
    std::vector<std::vector<BYTE>> corpus;
    double bytes = 0;

    Bench() {
        dir = benchdisks::bench_folder("corvane_bench_verify");
        const fs::path formatted = dir / "formatted.img";
        benchdisks::format_image(formatted);
        corpus = benchdisks::load_corpus(
            benchdisks::corpus_folder(CORVANE_CORPUS_SCRIPT, CORVANE_CORPUS_DEFAULT));
        for (const auto& f : corpus) bytes += double(f.size());
        set = dir / "set";
        benchdisks::write_set(set, formatted, benchdisks::corpus_entries(corpus));
    }
    ~Bench() { fs::remove_all(dir); }

    // The whole command; its exit status, 0 when the set reads exactly.
    int verify() const {
        std::istringstream in;
        std::ostringstream out, err;
        cli::Console console{in, out, err, false};
        return cli::cli_main(
            {"verify", "--home", dir.string(), "--floppy", "A=" + set.string(), "--unattended"},
            console);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_verify(benchmark::State& state) {
    Bench& b = bench();
    double layer = 0, command = 0, layer_cpu = 0, command_cpu = 0;
    const auto cpu_since = [](std::clock_t start) {
        return double(std::clock() - start) / CLOCKS_PER_SEC;
    };
    std::vector<BYTE> buf(CCREST_BUFFER_SIZE);
    for (auto _ : state) {
        benchdisks::bind_image_set(b.set);
        auto start = Clock::now();
        std::clock_t cpu = std::clock();
        if (!benchdisks::read_set('A', benchdisks::kMedia144, buf)) {
            state.SkipWithError("the layer could not read the set");
            break;
        }
        layer += seconds_since(start);
        layer_cpu += cpu_since(cpu);
        start = Clock::now();
        cpu = std::clock();
        if (b.verify() != 0) {
            state.SkipWithError("verify did not find the set exact");
            break;
        }
        const double t = seconds_since(start);
        command += t;
        command_cpu += cpu_since(cpu);
        state.SetIterationTime(t);
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.counters["disks"] = double(
        platform::FloppyImageSet(b.set.string(), platform::FloppyDriveType::k1_44M).last_disk());
    state.counters["layer_MB/s"] = b.bytes * n / layer / 1e6;
    state.counters["verify_MB/s"] = b.bytes * n / command / 1e6;
    state.counters["layer_MB/cpu_s"] = b.bytes * n / layer_cpu / 1e6;
    state.counters["verify_MB/cpu_s"] = b.bytes * n / command_cpu / 1e6;
    state.counters["goal_met"] = b.bytes * n / command / 1e6 >= 300 ? 1 : 0;
}
BENCHMARK(BM_verify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
