// File-set tree costs on a drive-sized tree: insertion (spread over many directories and into
// one directory), selecting the whole tree, walking the selection, and heap bytes per file
// node. Each figure is reported as a counter per node; the timed region holds only the
// operation measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fileset/ccfilset.h"

namespace {

// The program's 50,000,000-byte heap holds about half a million entries; a tree of a million
// needs a larger reservation (address space only, committed as used).
constexpr ULONG kBenchHeap = 400000000;
// A thousand directories of a thousand files each make the drive-sized tree of 1,000,000 files;
// the single-directory case puts 100,000 files straight under the root.
constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 1000;
constexpr int kOneDirFiles = 100000;

using Clock = std::chrono::steady_clock;

// Per-iteration times are summed in nanoseconds as doubles, so that the totals can be divided by
// node counts for the per-node counters.
double nanoseconds(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

// Eight-character names, as the heap figure is quoted for.
void make_name(char (&name)[16], char kind, int number) {
    // Kind letter plus seven zero-padded digits: kind 'f' and number 42 give "f0000042", eight
    // characters and a terminator in the 16-byte buffer; the numbers used here stay below
    // 1,000,000.
    std::snprintf(name, sizeof name, "%c%07d", kind, number);
}

// Each Module brackets one init/deinit pair of the file-set module, so a benchmark that builds one
// per iteration starts from an empty heap; copying is deleted so the pair cannot run twice, and a
// failed init aborts the run.
struct Module {
    Module() {
        if (init_ccfilset(kBenchHeap) != CCFILSET_RC_OK) std::abort();
    }
    ~Module() { deinit_ccfilset(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

CCFILSET_HANDLE new_root() {
    CCFILSET_HANDLE root = nullptr;
    if (create_ccfilset_dirtree(&root) != CCFILSET_RC_OK) std::abort();
    return root;
}

// Directories are named d0000000 to d0000999 and inserted directly under the root; their handles
// are returned in insertion order so that files can be placed below each one.
std::vector<CCFILSET_HANDLE> insert_dirs(CCFILSET_HANDLE root) {
    std::vector<CCFILSET_HANDLE> dirs(kDirs);
    char name[16];
    for (int i = 0; i < kDirs; ++i) {
        make_name(name, 'd', i);
        if (insert_ccfilset_dir(root, name, 0x10, 0, 0, 0, 0, 0, 0, nullptr, 0, &dirs[i]) !=
            CCFILSET_RC_OK) {
            std::abort();
        }
    }
    return dirs;
}

// File numbers start at `first_number`, so callers that advance it by the count per directory get
// names that are unique across the whole tree; the returned file handle is not kept.
void insert_files(CCFILSET_HANDLE dir, int count, int first_number) {
    char name[16];
    for (int i = 0; i < count; ++i) {
        make_name(name, 'f', first_number + i);
        CCFILSET_HANDLE file = nullptr;
        if (insert_ccfilset_file(dir, name, 0x20, 1, 2, 3, 4096, 4096, 0, nullptr, 0, &file) !=
            CCFILSET_RC_OK) {
            std::abort();
        }
    }
}

// A million files spread over a thousand directories below the root.
CCFILSET_HANDLE build_drive_tree() {
    // Numbering runs across directories: directory k gets f(k*1000) to f(k*1000+999), 1,000,000
    // files in all.
    CCFILSET_HANDLE root = new_root();
    int number = 0;
    for (CCFILSET_HANDLE dir : insert_dirs(root)) {
        insert_files(dir, kFilesPerDir, number);
        number += kFilesPerDir;
    }
    return root;
}

// 1,000 × 1,000 files plus 1,000 directories gives 1,001,000 nodes; the root is not counted.
constexpr double kDriveNodes = double(kDirs) * kFilesPerDir + kDirs;

// Module start-up and root creation happen before `start` and teardown after `elapsed`, so only
// the insertions are timed. The same span is fed both to the manual iteration time and to the
// per-node sum.
void BM_InsertSpread(benchmark::State& state) {
    double total_ns = 0;
    for (auto _ : state) {
        Module module;
        CCFILSET_HANDLE root = new_root();
        const auto start = Clock::now();
        int number = 0;
        for (CCFILSET_HANDLE dir : insert_dirs(root)) {
            insert_files(dir, kFilesPerDir, number);
            number += kFilesPerDir;
        }
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total_ns += nanoseconds(elapsed);
        benchmark::DoNotOptimize(root);
    }
    state.counters["ns_per_node"] = total_ns / (kDriveNodes * double(state.iterations()));
}
BENCHMARK(BM_InsertSpread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same insertion cost when all 100,000 files share one parent directory.
void BM_InsertOneDirectory(benchmark::State& state) {
    double total_ns = 0;
    for (auto _ : state) {
        Module module;
        CCFILSET_HANDLE root = new_root();
        const auto start = Clock::now();
        insert_files(root, kOneDirFiles, 0);
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total_ns += nanoseconds(elapsed);
    }
    state.counters["ns_per_node"] = total_ns / (double(kOneDirFiles) * double(state.iterations()));
}
BENCHMARK(BM_InsertOneDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The tree is built once, outside timing. Each iteration selects and then deselects it, so every
// select starts from an unselected tree; only the select counts as iteration time, and the
// deselect is timed separately for its own counter.
void BM_SelectWholeTree(benchmark::State& state) {
    Module module;
    CCFILSET_HANDLE root = build_drive_tree();
    double select_ns = 0;
    double deselect_ns = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (select_ccfilset_dir(root, nullptr, 0, 1) != CCFILSET_RC_OK) std::abort();
        const auto selected = Clock::now() - start;
        start = Clock::now();
        if (deselect_ccfilset_dir(root) != CCFILSET_RC_OK) std::abort();
        deselect_ns += nanoseconds(Clock::now() - start);
        state.SetIterationTime(std::chrono::duration<double>(selected).count());
        select_ns += nanoseconds(selected);
    }
    const double nodes = kDriveNodes * double(state.iterations());
    state.counters["ns_per_node"] = select_ns / nodes;
    state.counters["deselect_ns_per_node"] = deselect_ns / nodes;
}
BENCHMARK(BM_SelectWholeTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WalkSelection(benchmark::State& state) {
    Module module;
    CCFILSET_HANDLE root = build_drive_tree();
    // The tree is selected once before the loop, and each iteration walks that selection.
    if (select_ccfilset_dir(root, nullptr, 0, 1) != CCFILSET_RC_OK) std::abort();
    double total_ns = 0;
    double handed_out = 0;
    ULONG walk_bytes = 0;
    for (auto _ : state) {
        ULONG allocated = 0, freed = 0;
        // Live heap bytes are sampled just before and just after the first find call, so
        // `walk_bytes` is what the walk holds once started; the last iteration's figure is
        // reported.
        get_ccfilset_heap_stats(&allocated, &freed);
        const ULONG before = allocated - freed;
        const auto start = Clock::now();
        CCFILSET_HANDLE node = nullptr;
        if (find_ccfilset_first_selected_preorder(root, &node) != CCFILSET_RC_OK) std::abort();
        get_ccfilset_heap_stats(&allocated, &freed);
        walk_bytes = allocated - freed - before;
        // `handed_out` counts the nodes actually returned over all iterations, so ns_per_node
        // divides by the real count rather than by kDriveNodes.
        while (node != nullptr) {
            handed_out += 1;
            // Reading a field of each node handed out keeps the walk's result in use.
            benchmark::DoNotOptimize(node->LastNodeFlag);
            if (find_ccfilset_next_selected_preorder(root, &node) != CCFILSET_RC_OK) std::abort();
        }
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total_ns += nanoseconds(elapsed);
    }
    state.counters["ns_per_node"] = total_ns / handed_out;
    state.counters["walk_bytes_per_node"] = double(walk_bytes) / kDriveNodes;
}
BENCHMARK(BM_WalkSelection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The directories are inserted before the heap baseline is taken, so the growth measured covers
// file nodes only, divided over 1,000,000 files. node_record_bytes gives the size of the node
// record for comparison.
void BM_HeapBytesPerFileNode(benchmark::State& state) {
    double bytes_per_file = 0;
    for (auto _ : state) {
        Module module;
        CCFILSET_HANDLE root = new_root();
        std::vector<CCFILSET_HANDLE> dirs = insert_dirs(root);
        ULONG allocated = 0, freed = 0;
        get_ccfilset_heap_stats(&allocated, &freed);
        const ULONG before = allocated - freed;
        int number = 0;
        for (CCFILSET_HANDLE dir : dirs) {
            insert_files(dir, kFilesPerDir, number);
            number += kFilesPerDir;
        }
        get_ccfilset_heap_stats(&allocated, &freed);
        bytes_per_file = double(allocated - freed - before) / (double(kDirs) * kFilesPerDir);
    }
    state.counters["heap_bytes_per_file"] = bytes_per_file;
    state.counters["node_record_bytes"] = double(sizeof(CCFILSET_HANDLE_TYPE));
}
BENCHMARK(BM_HeapBytesPerFileNode)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
