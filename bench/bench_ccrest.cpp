// The restore engine: restores from an image set of 1.44 MB floppies through the engine steps
// (for every entry open, restore, close and the walk's next; every file written to a temporary
// file, given its times and put in place with a rename) against the floppy logical layer alone
// reading the same entries in the same pieces: the compression corpus (bench/make_corpus.sh)
// and 20 000 small files in 200 folders, with LZS. Each set is written once beforehand with the
// layer's write calls, laid out as the backup writes it. Each is restored into an empty target
// and over the tree restored before, which every file replaces (the cost of making replaced
// files durable before they take the old ones' places: a sync of the file system per batch).
//
// Reported per case: both times, the engine's time beyond the layer per entry, and whether the
// restore keeps within the layer's time + 10 % + 30 µs per entry.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_disks.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "device/fdphys.h"
#include "fileset/ccfilset.h"
#include "media/fdlogic.h"
#include "platform/drives.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"
#include "restore/ccrest.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

constexpr ULONG kMedia = benchdisks::kMedia144;

using Entry = benchdisks::SetEntry;

struct Bench {
    fs::path dir, formatted, target;
    std::vector<Bytes> corpus, small;
    std::vector<Entry> corpus_entries, small_entries;

    Bench() {
        dir = benchdisks::bench_folder("corvane_bench_ccrest");
        init_rsltmgr(RSLTMGR_HEAP_SIZE);
        init_ccfilset(CCFILSET_HEAP_SIZE);
        set_logical_backup_device('A');
        set_physical_backup_device(6);
        target = dir / "target";
        auto& table = platform::DriveTable::instance();
        table.bind_drive('C', target.string());

        formatted = dir / "formatted.img";
        benchdisks::format_image(formatted);

        corpus = benchdisks::load_corpus(
            benchdisks::corpus_folder(CORVANE_CORPUS_SCRIPT, CORVANE_CORPUS_DEFAULT));
        corpus_entries = benchdisks::corpus_entries(corpus);
        // Small files of a few hundred bytes to a few kilobytes of text-like content.
        std::uint32_t x = 12345;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        for (int f = 0; f < 20000; ++f) {
            Bytes b(200 + next() % 3000);
            for (BYTE& c : b) c = BYTE("abcdefgh ijklmnop\n"[next() % 18]);
            small.push_back(std::move(b));
        }
        for (int d = 0; d < 200; ++d) {
            small_entries.push_back(
                {"DIR" + std::to_string(d), UCHAR(d == 199 ? 0x67 : 0x27), nullptr});
        }
        for (int d = 0; d < 200; ++d) {
            for (int f = 0; f < 100; ++f) {
                small_entries.push_back({"FILE" + std::to_string(f) + ".TXT",
                                         UCHAR(f == 99 ? 0x47 : 0x07),
                                         &small[std::size_t(d * 100 + f)]});
            }
        }
        write_set(dir / "corpus", corpus_entries);
        write_set(dir / "small", small_entries);
    }
    ~Bench() { fs::remove_all(dir); }

    void use_set(const fs::path& set) { benchdisks::bind_image_set(set); }

    void write_set(const fs::path& set, const std::vector<Entry>& entries) {
        benchdisks::write_set(set, formatted, entries);
    }

    // The layer alone: every entry opened and read in pieces of the engine's transfer buffer.
    bool layer_read() {
        static Bytes buf(CCREST_BUFFER_SIZE);
        return benchdisks::read_set('A', kMedia, buf);
    }

    static ULONG code_of(RSLTMGR_HRESULT r) {
        const ULONG code = get_rsltmgr_code(r);
        destroy_rsltmgr_result(r);
        return code;
    }

    // The engine steps as the restore thread calls them, everything selected.
    bool restore(ULONG& entries) {
        CCFILSET_HANDLE tree = nullptr;
        create_ccfilset_dirtree(&tree);
        CCREST_HREST h = nullptr;
        bool ok = code_of(init_ccrest('C', "", &h, tree)) == CCREST_RC_OK;
        FDLOGIC_HVOLENTRY position = nullptr;
        ok = ok && ccrest_build(tree, h, FALSE, &position) == CCREST_BUILD_OK;
        ok = ok && select_ccfilset_dir(tree, nullptr, 0, 1) == CCFILSET_RC_OK;
        entries = 0;
        ULONG code = ok ? code_of(ccrest_find_first_selected(h)) : 0;
        while (ok && code == CCREST_RC_OK) {
            ok = code_of(ccrest_open_restore(h, CCREST_OVERWRITE_YES)) == CCREST_RC_OK &&
                 code_of(ccrest_restore_file(h)) == CCREST_RC_OK &&
                 code_of(ccrest_close_restore(h)) == CCREST_RC_OK;
            ++entries;
            code = code_of(ccrest_find_next_selected(h));
        }
        ok = ok && code == CCREST_RC_NO_MORE_FILES;
        if (h != nullptr) code_of(deinit_ccrest(h));
        destroy_ccfilset_dirtree(tree);
        return ok;
    }

    // An empty target, and nothing of the last run still waiting to be written back, so that
    // every run starts alike.
    void clear_target() {
        fs::remove_all(target);
        fs::create_directories(target);
        ::sync();
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// range(0): 0 the corpus, 1 the small files. range(1): 0 into an empty target (new files, the
// file system synced once when the session ends), 1 over the same tree restored before (every
// file replaced: a batch's files synced before they take the old ones' places, synced after).
void BM_restore(benchmark::State& state) {
    Bench& b = bench();
    const bool small = state.range(0) == 1;
    const bool replace = state.range(1) == 1;
    b.use_set(b.dir / (small ? "small" : "corpus"));
    double layer = 0, engine = 0, bytes = 0;
    ULONG entries = 0;
    for (auto _ : state) {
        b.clear_target();
        if (replace && !b.restore(entries)) {
            state.SkipWithError("the restore failed");
            break;
        }
        ::sync();
        auto start = Clock::now();
        if (!b.layer_read()) {
            state.SkipWithError("the layer could not read the set");
            break;
        }
        layer += seconds_since(start);
        start = Clock::now();
        if (!b.restore(entries)) {
            state.SkipWithError("the restore failed");
            break;
        }
        const double t = seconds_since(start);
        engine += t;
        state.SetIterationTime(t);
        for (const Bytes& f : small ? b.small : b.corpus) bytes += double(f.size());
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.counters["entries"] = entries;
    state.counters["layer_ms"] = 1e3 * layer / n;
    state.counters["restore_ms"] = 1e3 * engine / n;
    state.counters["MB/s"] = bytes / engine / 1e6;
    state.counters["us_beyond_per_entry"] = 1e6 * (engine - layer) / n / entries;
    // The time allowed: the layer's, 10 % more, and 30 µs per entry.
    const double budget = 1.10 * layer / n + 30e-6 * entries;
    state.counters["budget_ms"] = 1e3 * budget;
    state.counters["within"] = engine / n <= budget ? 1 : 0;
}
BENCHMARK(BM_restore)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
