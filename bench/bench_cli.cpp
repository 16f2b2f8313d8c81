// The whole console program: `corvane-cli backup` of the compression corpus (bench/make_corpus.sh)
// to an image set of 1.44 MB floppies, unattended, and `corvane-cli restore` of that set into an
// empty folder, each as one process from start to exit (start-up, scan, operation threads,
// evaluation, engines, floppy layer). The set's disks are formatted beforehand for the backup,
// as a user's would be. Compare with BM_backup/small:0/engine:0 of bench_ccback: the floppy
// logical layer alone writing the same bytes.
//
// Reported: MB/s of the corpus bytes over the wall-clock time, and the disks of the set. The
// restore also reads the set through the floppy logical layer alone in this process before
// each run of the program: layer_ms, the median of those, and overhead_pct, the median over the
// runs of what the whole program took beyond the layer's own time just before, in per cent of
// it (pair by pair, so that a change of the machine's speed between runs counts little). Every
// run starts with nothing of the last one still waiting to be written back.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_disks.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "device/fdphys.h"
#include "fileset/ccfilset.h"
#include "platform/floppy_imageset.h"
#include "restore/ccrest.h"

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

    // Runs corvane-cli itself (no shell) with `args` and the set on A:, its profile and logs in
    // the bench folder, input and output on /dev/null; true when it exited with status 0.
    bool cli(std::vector<std::string> args) const {
        args.insert(args.end(), {"--floppy", "A=" + set.string() + "/", "--drive-type",
                                 "A=1.44M", "--unattended", "--quiet"});
        std::vector<char*> argv{const_cast<char*>(CORVANE_CLI_PATH)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home = "CORVANE_HOME=" + dir.string(), data = "XDG_DATA_HOME=" + dir.string();
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "CORVANE_", 8) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0)
                env.push_back(*e);
        }
        env.push_back(home.data());
        env.push_back(data.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, CORVANE_CLI_PATH, &io, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&io);
        int status = 0;
        return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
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

// Processor time, user and system, of the children that ended so far.
double children_cpu_seconds() {
    struct rusage use {};
    ::getrusage(RUSAGE_CHILDREN, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Runs the program as Bench::cli does and adds its processor time (user and system) to `cpu`:
// a loaded machine stretches the wall-clock time of a run much more than the work it does.
bool cli_counted(const Bench& b, std::vector<std::string> args, double& cpu) {
    const double before = children_cpu_seconds();
    const bool ok = b.cli(std::move(args));
    cpu += children_cpu_seconds() - before;
    return ok;
}

// Argument: the parity disks written after the set (--parity).
void BM_cli_backup(benchmark::State& state) {
    Bench& b = bench();
    const std::string parity = std::to_string(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        benchdisks::fill_image_set(b.set, b.formatted, kDisks);
        ::sync();
        state.ResumeTiming();
        if (!cli_counted(b, {"backup", "C:", "--drive", "C=" + b.source.string(), "--parity", parity},
                         cpu)) {
            state.SkipWithError("corvane-cli backup failed");
            break;
        }
    }
    report(state, b);
    state.counters["cpu_ms"] = 1e3 * cpu / double(state.iterations());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_cli_restore(benchmark::State& state) {
    Bench& b = bench();
    benchdisks::fill_image_set(b.set, b.formatted, kDisks);
    if (!b.cli({"backup", "C:", "--drive", "C=" + b.source.string()})) {
        state.SkipWithError("corvane-cli backup failed");
        return;
    }
    // The layer of this process reads the same set from A:.
    init_rsltmgr(RSLTMGR_HEAP_SIZE);
    init_ccfilset(CCFILSET_HEAP_SIZE);
    set_logical_backup_device('A');
    set_physical_backup_device(6);
    benchdisks::bind_image_set(b.set);
    std::vector<BYTE> buf(CCREST_BUFFER_SIZE);
    std::vector<double> layer, overhead;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.target);
        fs::create_directories(b.target);
        ::sync();
        auto start = std::chrono::steady_clock::now();
        if (!benchdisks::read_set('A', benchdisks::kMedia144, buf)) {
            state.SkipWithError("the layer could not read the set");
            break;
        }
        layer.push_back(seconds_since(start));
        start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        if (!cli_counted(b, {"restore", "D:", "--drive", "D=" + b.target.string()}, cpu)) {
            state.SkipWithError("corvane-cli restore failed");
            break;
        }
        overhead.push_back(100.0 * (seconds_since(start) - layer.back()) / layer.back());
    }
    report(state, b);
    state.counters["cpu_ms"] = 1e3 * cpu / double(state.iterations());
    if (overhead.empty()) return;
    state.counters["layer_ms"] = 1e3 * median(layer);
    state.counters["overhead_pct"] = median(overhead);
}

// A home-like tree: 5 000 small files in 50 folders, most 0644, every tenth 0755 (a script),
// one owner, as the per-entry records of modes, owners and times find most trees.
const fs::path& home_tree() {
    static const fs::path root = [] {
        const fs::path at = bench().dir / "home";
        for (int d = 0; d < 50; ++d) {
            const fs::path folder = at / ("project" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f) {
                const fs::path file = folder / ("notes-" + std::to_string(f) + ".txt");
                std::FILE* out = std::fopen(file.c_str(), "w");
                if (out == nullptr) continue;
                std::fprintf(out, "%d;%d;a line of a small file of a home folder\n", d, f);
                std::fclose(out);
                fs::permissions(file, f % 10 == 0 ? fs::perms(0755) : fs::perms(0644));
            }
        }
        return at;
    }();
    return root;
}
constexpr double kHomeFiles = 5000;


// Per file of the home-like tree: the whole program's backup, and its restore into an empty
// folder; the backup also reports the index's bytes per entry and how many such entries the
// index of a 1.44 MB set holds (its capacity for such trees).
void BM_cli_home(benchmark::State& state) {
    Bench& b = bench();
    const fs::path& home = home_tree();
    const bool restore = state.range(0) == 1;
    if (restore) {
        benchdisks::fill_image_set(b.set, b.formatted, kDisks);
        if (!b.cli({"backup", "C:", "--drive", "C=" + home.string()})) {
            state.SkipWithError("corvane-cli backup failed");
            return;
        }
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (restore) {
            fs::remove_all(b.target);
            fs::create_directories(b.target);
        } else {
            benchdisks::fill_image_set(b.set, b.formatted, kDisks);
        }
        ::sync();
        state.ResumeTiming();
        const bool ok =
            restore ? cli_counted(b, {"restore", "D:", "--drive", "D=" + b.target.string()}, cpu)
                    : cli_counted(b, {"backup", "C:", "--drive", "C=" + home.string()}, cpu);
        if (!ok) {
            state.SkipWithError("corvane-cli failed");
            break;
        }
    }
    state.counters["us/file"] =
        benchmark::Counter(kHomeFiles * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_us/file"] = 1e6 * cpu / (kHomeFiles * double(state.iterations()));
    if (restore) return;
    // The index: a 16-byte header, 5 050 entries (files and folders) and the extension's entry.
    const ULONG index = benchdisks::file_size_on_image(
        b.set / platform::floppy_imageset_name(b.disks()), "BAKINDEX.CVB");
    const double per_entry = (double(index) - 16) / (kHomeFiles + 50);
    state.counters["index_B/entry"] = per_entry;
    // The index of a 1.44 MB set: 44 blocks of 32 768 bytes.
    state.counters["capacity"] = std::floor((44.0 * 32768 - 16) / per_entry);
}

// A set with one parity disk restored whole (argument 0) and with its disk 2 missing (1), which
// the restore rebuilds in memory from the other disks and the parity disk.
void BM_cli_restore_parity(benchmark::State& state) {
    Bench& b = bench();
    benchdisks::fill_image_set(b.set, b.formatted, kDisks);
    if (!b.cli({"backup", "C:", "--drive", "C=" + b.source.string(), "--parity", "1"})) {
        state.SkipWithError("corvane-cli backup failed");
        return;
    }
    const fs::path lost = b.set / platform::floppy_imageset_name(2);
    if (state.range(0) != 0) fs::rename(lost, b.dir / "lost.img");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.target);
        fs::create_directories(b.target);
        ::sync();
        state.ResumeTiming();
        if (!b.cli({"restore", "D:", "--drive", "D=" + b.target.string()})) {
            state.SkipWithError("corvane-cli restore failed");
            break;
        }
    }
    if (state.range(0) != 0) fs::rename(b.dir / "lost.img", lost);  // the set's disks counted
    report(state, b);
}

BENCHMARK(BM_cli_backup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_cli_restore_parity)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_cli_restore)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
BENCHMARK(BM_cli_home)->Arg(0)->Arg(1)->ArgName("restore")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
