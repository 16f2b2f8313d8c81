// The backup engine: the scan of 100 000 files in 1 000 directories (per entry, warm), and
// backups to an image set of 1.44 MB floppies through the engine steps against the floppy
// logical layer alone writing the same bytes (taken from memory) for the same entries: the
// compression corpus (bench/make_corpus.sh), 5 000 and 20 000 small files, with LZS. The disks
// are formatted beforehand, as a user's would be. Reported besides the times: the engine's time
// per entry, the engine heap's peak during the backup, the bytes written to the disks' data
// areas (the same for both when the engine writes every block file once, as the layer does), and
// the sizes of the index and of its copy on the last disk (the copy is written when the two fit
// on one disk together: not for the 20 000 files, whose index takes most of a disk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/ccback.h"
#include "backup/ccback_private.h"
#include "bench_disks.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "fakes/forwarding_drive.h"
#include "fileset/ccfilset.h"
#include "media/fdlogic.h"
#include "platform/dosfile.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppydrive.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

constexpr ULONG kMedia = benchdisks::kMedia144;
constexpr ULONG kDisks = 40;       // enough for the corpus stored plainly
constexpr ULONG kDataSector = 33;  // first data sector of a 1.44 MB disk
constexpr ULONG kPiece = CCBACK_BUFFER_SIZE;

const char* const kCorpusNames[] = {"text.txt", "source.txt", "elf.bin",
                                    "doc.tar",  "zeros.bin",  "random.bin"};

// Bytes written to the data areas of the disks of A: in the run measured last.
std::uint64_t data_bytes_written = 0;

class CountingDrive : public fakes::ForwardingDrive {
  public:
    using ForwardingDrive::ForwardingDrive;
    APIRET write_sectors(const platform::FloppyGeometry& g, ULONG f,
                         std::span<const BYTE> d) override {
        if (f >= kDataSector) data_bytes_written += d.size();
        return ForwardingDrive::write_sectors(g, f, d);
    }
};

struct Run {
    bool ok = true;
    ULONG entries = 0;
    ULONG peak_heap = 0;  // engine heap in use at its highest
};

struct Bench {
    fs::path dir, set, formatted, scan_root, corpus_root, small_root, mid_root;

    Bench() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "corvane_bench_ccback";
        fs::remove_all(dir);
        fs::create_directories(dir);
        init_rsltmgr(RSLTMGR_HEAP_SIZE);
        init_ccfilset(CCFILSET_HEAP_SIZE);
        set_logical_backup_device('A');
        set_physical_backup_device(6);
        set_ccconfg_compression(1);
        set = dir / "set";
        formatted = dir / "formatted.img";
        benchdisks::format_image(formatted);
        benchdisks::bind_image_set(set);
        platform::set_floppy_opener([](char letter) -> std::unique_ptr<platform::FloppyDrive> {
            auto inner = platform::open_floppy_drive(letter);
            if (!inner) return nullptr;
            return std::make_unique<CountingDrive>(std::move(inner));
        });

        scan_root = dir / "scan";
        for (int d = 0; d < 1000; ++d) {
            const fs::path sub = scan_root / ("DIR" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 100; ++f)
                std::ofstream(sub / ("FILE" + std::to_string(f) + ".TXT"));
        }
        corpus_root = dir / "corpus";
        fs::create_directories(corpus_root);
        const fs::path corpus =
            benchdisks::corpus_folder(CORVANE_CORPUS_SCRIPT, CORVANE_CORPUS_DEFAULT);
        for (const char* name : kCorpusNames) {
            if (fs::exists(corpus / name)) fs::copy_file(corpus / name, corpus_root / name);
        }
        small_root = dir / "small";
        small_files(small_root, 20);
        mid_root = dir / "mid";
        small_files(mid_root, 5);
    }
    // `dirs` folders of 1 000 small text files each.
    static void small_files(const fs::path& root, int dirs) {
        char line[64];
        for (int d = 0; d < dirs; ++d) {
            const fs::path sub = root / ("D" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 1000; ++f) {
                std::ofstream out(sub / ("F" + std::to_string(f) + ".TXT"));
                for (int i = 0; i < 4; ++i) {
                    std::snprintf(line, sizeof line, "%05d;%04d;record %d of a small file\n", d, f,
                                  i);
                    out << line;
                }
            }
        }
    }

    // Sizes of the index files on the last disk of the set in A: (0 for a file that is absent).
    static void index_files(ULONG& index, ULONG& copy) {
        index = copy = 0;
        select_fdlogic_disk('A', platform::FLOPPY_LAST_DISK);
        std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive('A');
        platform::Fat12Volume volume(*drive);
        if (volume.mount() != 0) return;
        for (const platform::Fat12Entry& e : volume.list()) {
            if (e.name == "BAKINDEX.CVB") index = e.size;
            if (e.name == "BAKINDEX.CVR") copy = e.size;
        }
    }
    ~Bench() {
        platform::set_floppy_opener(nullptr);
        fs::remove_all(dir);
    }

    void blank_disks() {
        benchdisks::fill_image_set(set, formatted, kDisks);
        data_bytes_written = 0;
    }

    // A selected tree of the folder `root`, as drive C:.
    static CCFILSET_HANDLE tree_of(const fs::path& root) {
        platform::DriveTable::instance().bind_drive('C', root.string());
        CCFILSET_HANDLE tree = nullptr;
        create_ccfilset_dirtree(&tree);
        ccback_set_default_drive('C');
        ccback_build(tree);
        select_ccfilset_dir(tree, nullptr, 0, 1);
        return tree;
    }

    // One step repeated as an image-set run answers it; false when it failed.
    static bool step(RSLTMGR_HRESULT r, bool& repeat) {
        const ULONG code = get_rsltmgr_code(r);
        destroy_rsltmgr_result(r);
        repeat = code == CCBACK_RC_INSERT_DISK;
        return code == CCBACK_RC_OK || code == CCBACK_RC_INSERT_DISK ||
               code == CCBACK_RC_NO_MORE_FILES || code == CCBACK_RC_EA_FAILED;
    }
    template <class F>
    static bool steps(F call) {
        bool repeat = false;
        do {
            if (!step(call(), repeat)) return false;
        } while (repeat);
        return true;
    }

    Run engine(CCFILSET_HANDLE tree) {
        Run run;
        CCBACK_HBACK h = nullptr;
        const auto in_use = [] {
            return ccback_detail::CCBACK_HEAP.AllocCount - ccback_detail::CCBACK_HEAP.FreeCount;
        };
        run.ok = steps([&] { return init_ccback('C', "", &h, tree); });
        RSLTMGR_HRESULT r = ccback_find_first_selected(h);
        ULONG code = get_rsltmgr_code(r);
        destroy_rsltmgr_result(r);
        while (run.ok && code == CCBACK_RC_OK) {
            run.ok = steps([&] { return ccback_open_backup(h); }) &&
                     steps([&] { return ccback_backup_file(h); });
            run.peak_heap = std::max(run.peak_heap, ULONG(in_use()));
            run.ok = run.ok && steps([&] { return ccback_close_backup(h, 0); });
            ++run.entries;
            r = ccback_find_next_selected(h);
            code = get_rsltmgr_code(r);
            destroy_rsltmgr_result(r);
        }
        run.ok = steps([&] { return deinit_ccback(h); }) && run.ok;
        return run;
    }

    // The layer alone: the same entries, names, flags and bytes (read into memory beforehand).
    struct Item {
        std::string name;
        bool dir;
        Bytes data;
    };
    static std::vector<Item> items_of(CCFILSET_HANDLE tree, const fs::path& root) {
        std::vector<Item> items;
        char path[CCMAXPATH];
        CCFILSET_HANDLE n = nullptr;
        for (find_ccfilset_first_selected_preorder(tree, &n); n != nullptr;
             find_ccfilset_next_selected_preorder(tree, &n)) {
            Item item{n->Name, n->DirInfo != nullptr, {}};
            if (!item.dir) {
                ccfilset_build_complete_path(n, path, sizeof path, 0);
                std::string rel(path + 1);
                std::replace(rel.begin(), rel.end(), '\\', '/');
                std::ifstream in(root / rel, std::ios::binary);
                item.data.assign(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    static bool layer(const std::vector<Item>& items) {
        FDLOGIC_HVOLUME vol = nullptr;
        ULONG disks = 0;
        if (init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_LZS, kMedia, &disks) !=
            FDLOGIC_RC_OK) {
            return false;
        }
        for (const Item& item : items) {
            FDLOGIC_HFILE fh = nullptr;
            openwrite_fdlogic_file(vol, &fh, item.name.c_str(), ULONG(item.name.size()),
                                   item.dir ? 0x27 : 0x07, item.dir ? 0x10 : 0x20, 0, 0, 0,
                                   ULONG(item.data.size()));
            const BYTE* p = item.data.data();
            ULONG left = ULONG(item.data.size());
            while (left != 0) {
                ULONG disk = 0, taken = 0;
                const ULONG rc = write_fdlogic_file(fh, p, std::min(left, kPiece), &disk, &taken);
                p += taken;
                left -= taken;
                if (rc != FDLOGIC_RC_OK && rc != FDLOGIC_RC_DISK_FULL) {
                    std::fprintf(stderr, "layer write: %u\n", unsigned(rc));
                    return false;
                }
            }
            close_fdlogic_file(vol, fh, 0);
        }
        ULONG rc = FDLOGIC_RC_DISK_FULL;
        while (rc == FDLOGIC_RC_DISK_FULL) rc = flush_fdlogic_mediabuffer(vol);
        // The index moves to a disk of its own: the repeated check answers for that disk.
        while (rc == FDLOGIC_RC_OK || rc == FDLOGIC_RC_DISK_FULL) {
            rc = querry_fdlogic_indexusage(vol);
            if (rc == FDLOGIC_RC_OK) break;
        }
        if (rc == FDLOGIC_RC_OK) rc = write_fdlogic_indexfile(vol);
        if (rc != FDLOGIC_RC_OK) std::fprintf(stderr, "layer end: %u\n", unsigned(rc));
        deinit_fdlogic(vol);
        return rc == FDLOGIC_RC_OK;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_scan_100000_files(benchmark::State& state) {
    Bench& b = bench();
    platform::DriveTable::instance().bind_drive('C', b.scan_root.string());
    ULONG entries = 0;
    for (auto _ : state) {
        CCFILSET_HANDLE tree = nullptr;
        create_ccfilset_dirtree(&tree);
        ccback_set_default_drive('C');
        if (ccback_build(tree) != CCBACK_SCAN_OK) state.SkipWithError("scan failed");
        state.PauseTiming();
        ULONG files = 0, full = 0, part = 0, bytes = 0;
        select_ccfilset_dir(tree, nullptr, 0, 1);
        ccfilset_get_select_stats(tree, &files, &full, &part, &bytes);
        entries = files + full + part - 1;
        destroy_ccfilset_dirtree(tree);
        state.ResumeTiming();
    }
    state.counters["entries"] = entries;
    state.counters["us/entry"] =
        benchmark::Counter(double(entries) * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// range(0): 0 the corpus, 1 the 20 000 small files, 2 the 5 000 small files; range(1): 0 the
// layer alone, 1 the engine.
void BM_backup(benchmark::State& state) {
    Bench& b = bench();
    const fs::path roots[] = {b.corpus_root, b.small_root, b.mid_root};
    const fs::path root = roots[state.range(0)];
    CCFILSET_HANDLE tree = Bench::tree_of(root);
    const std::vector<Bench::Item> items = Bench::items_of(tree, root);
    std::uint64_t bytes = 0;
    for (const Bench::Item& i : items) bytes += i.data.size();
    Run last;
    for (auto _ : state) {
        state.PauseTiming();
        b.blank_disks();
        state.ResumeTiming();
        if (state.range(1) == 0) {
            last.ok = Bench::layer(items);
            last.entries = ULONG(items.size());
        } else {
            last = b.engine(tree);
        }
        if (!last.ok) {
            state.SkipWithError("backup failed");
            break;
        }
    }
    destroy_ccfilset_dirtree(tree);
    state.counters["entries"] = double(items.size());
    state.counters["MB/s"] = benchmark::Counter(double(bytes) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["us/entry"] =
        benchmark::Counter(double(items.size()) * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (state.range(1) == 1) state.counters["heap_KB"] = double(last.peak_heap) / 1024;
    state.counters["disk_MB"] = double(data_bytes_written) / 1e6;
    ULONG index = 0, copy = 0;
    Bench::index_files(index, copy);
    state.counters["index_KB"] = double(index) / 1024;
    state.counters["copy_KB"] = double(copy) / 1024;
}

// Rates and times per entry are of the wall-clock time.
BENCHMARK(BM_scan_100000_files)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_backup)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"tree", "engine"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
