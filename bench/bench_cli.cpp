// The whole console program: `corvane-cli backup` of the compression corpus (bench/make_corpus.sh)
// to an image set of 1.44 MB floppies, unattended, and `corvane-cli restore` of that set into an
// empty folder, each as one process from start to exit (start-up, scan, operation threads,
// evaluation, engines, floppy layer). The set's disks are formatted beforehand for the backup,
// as a user's would be. Compare with BM_backup/small:0/engine:0 of bench_ccback and
// BM_restore/small:0 of bench_ccrest: the floppy logical layer alone for the same bytes.
//
// Reported: MB/s of the corpus bytes over the wall-clock time, and the disks of the set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_disks.h"
#include "platform/floppy_imageset.h"

namespace {

namespace fs = std::filesystem;

const char* const kCorpusNames[] = {"text.txt", "source.txt", "elf.bin",
                                    "doc.tar",  "zeros.bin",  "random.bin"};
constexpr ULONG kDisks = 40;  // more than the corpus needs compressed

struct Bench {
    fs::path dir, source, set, target, formatted;
    std::uint64_t bytes = 0;

    Bench() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "corvane_bench_cli";
        fs::remove_all(dir);
        source = dir / "source";
        set = dir / "set";
        target = dir / "target";
        formatted = dir / "formatted.img";
        fs::create_directories(source);
        const fs::path corpus =
            benchdisks::corpus_folder(CORVANE_CORPUS_SCRIPT, CORVANE_CORPUS_DEFAULT);
        for (const char* name : kCorpusNames) {
            if (!fs::exists(corpus / name)) continue;
            fs::copy_file(corpus / name, source / name);
            bytes += fs::file_size(source / name);
        }
        benchdisks::format_image(formatted);
    }
    ~Bench() { fs::remove_all(dir); }

    // Runs corvane-cli with `args` in the bench folder; true when it exited with status 0.
    bool cli(const std::string& args) const {
        const std::string command =
            "env -u CORVANE_DRIVES CORVANE_HOME='" + dir.string() + "' XDG_DATA_HOME='" +
            dir.string() + "' '" CORVANE_CLI_PATH "' " + args + " --floppy 'A=" + set.string() +
            "/' --drive-type A=1.44M --unattended --quiet </dev/null >/dev/null";
        return std::system(command.c_str()) == 0;
    }

    ULONG disks() const {
        ULONG n = 0;
        while (fs::exists(set / platform::floppy_imageset_name(n + 1))) ++n;
        return n;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void report(benchmark::State& state, const Bench& b) {
    state.counters["MB/s"] = benchmark::Counter(double(b.bytes) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["MB"] = double(b.bytes) / 1e6;
    state.counters["disks"] = double(b.disks());
}

void BM_cli_backup(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        benchdisks::fill_image_set(b.set, b.formatted, kDisks);
        state.ResumeTiming();
        if (!b.cli("backup C: --drive 'C=" + b.source.string() + "'")) {
            state.SkipWithError("corvane-cli backup failed");
            break;
        }
    }
    report(state, b);
}

void BM_cli_restore(benchmark::State& state) {
    Bench& b = bench();
    benchdisks::fill_image_set(b.set, b.formatted, kDisks);
    if (!b.cli("backup C: --drive 'C=" + b.source.string() + "'")) {
        state.SkipWithError("corvane-cli backup failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.target);
        fs::create_directories(b.target);
        state.ResumeTiming();
        if (!b.cli("restore D: --drive 'D=" + b.target.string() + "'")) {
            state.SkipWithError("corvane-cli restore failed");
            break;
        }
    }
    report(state, b);
}

BENCHMARK(BM_cli_backup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_cli_restore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
