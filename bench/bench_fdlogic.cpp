// Writing and reading a 100 MB stream to and from an image set of 1.44 MB floppies, stored and
// with LZS, in MB/s (10^6 bytes per second of stream). The stream is a hundred 1 MB entries of
// mixed content - text, repetitive records, random bytes - written in 512 KB pieces as the backup
// engine hands them in and read with a 500 000-byte buffer as the restore engine does. Writing
// includes ending the stream, the index and closing; the disks are formatted beforehand, as a
// user's would be.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_disks.h"
#include "media/fdlogic.h"
#include "platform/drives.h"
#include "platform/floppy_imageset.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEntrySize = 1000 * 1000;
constexpr int kEntries = 100;
constexpr ULONG kMedia = 3;   // 1.44 MB
constexpr ULONG kDisks = 85;  // enough for the stored stream (44 x 29 696 bytes a disk)

// One entry's bytes: a third text, a third records that repeat with small changes, a third
// random bytes, interleaved in 16 KB runs.
std::vector<BYTE> make_entry(unsigned seed) {
    static const char* const words[] = {"backup ", "floppy ", "index ", "block ", "stream ",
                                        "the ",    "of ",     "and ",   "disk ",  "restore\n"};
    std::vector<BYTE> out;
    out.reserve(kEntrySize);
    std::uint32_t x = seed * 2654435761u + 7;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int run = 0; out.size() < kEntrySize; ++run) {
        const std::size_t end = std::min(kEntrySize, out.size() + 16384);
        switch (run % 3) {
            case 0:
                while (out.size() < end) {
                    for (const char* w = words[next() % 10]; *w && out.size() < end; ++w)
                        out.push_back(BYTE(*w));
                }
                break;
            case 1: {
                char record[64];
                while (out.size() < end) {
                    const int n = std::snprintf(record, sizeof record, "%08u;CUSTOMER;%05u;OK;\r\n",
                                                unsigned(out.size()), unsigned(next() % 100));
                    for (int i = 0; i < n && out.size() < end; ++i) out.push_back(BYTE(record[i]));
                }
                break;
            }
            default:
                while (out.size() < end) out.push_back(BYTE(next()));
                break;
        }
    }
    return out;
}

struct Bench {
    fs::path dir;
    fs::path set;
    fs::path formatted;
    std::vector<std::vector<BYTE>> entries;
    ULONG last_disk = 0;

    Bench() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "corvane_bench_fdlogic";
        fs::remove_all(dir);
        fs::create_directories(dir);
        set = dir / "set";
        formatted = dir / "formatted.img";
        benchdisks::format_image(formatted);
        benchdisks::bind_image_set(set);
        for (int i = 0; i < kEntries; ++i) entries.push_back(make_entry(unsigned(i)));
    }
    ~Bench() { fs::remove_all(dir); }

    void blank_disks() { benchdisks::fill_image_set(set, formatted, kDisks); }

    // Repeats a step after formatting a disk that arrived blank.
    template <class Step>
    bool until_written(Step step) {
        ULONG rc;
        while ((rc = step()) == FDLOGIC_RC_UNFORMATTED || rc == FDLOGIC_RC_DISK_FULL) {
            if (rc == FDLOGIC_RC_DISK_FULL) continue;
            benchdisks::format_loaded_disk(formatted);
        }
        return rc == FDLOGIC_RC_OK;
    }

    bool write(ULONG method) {
        FDLOGIC_HVOLUME vol = nullptr;
        ULONG disks = 0;
        if (init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, method, kMedia, &disks) != FDLOGIC_RC_OK)
            return false;
        bool ok = true;
        for (int i = 0; i < kEntries && ok; ++i) {
            const std::string name = "F" + std::to_string(i);
            FDLOGIC_HFILE fh = nullptr;
            openwrite_fdlogic_file(vol, &fh, name.c_str(), ULONG(name.size()), 7, 0x20, 0, 0, 0,
                                   ULONG(kEntrySize));
            const BYTE* p = entries[i].data();
            ULONG left = ULONG(kEntrySize);
            while (left != 0 && ok) {
                ULONG disk = 0, taken = 0;
                ULONG rc = write_fdlogic_file(fh, p, std::min<ULONG>(left, 524288), &disk, &taken);
                p += taken;
                left -= taken;
                if (rc != FDLOGIC_RC_OK && rc != FDLOGIC_RC_DISK_FULL) {
                    ok = until_written([&] { return rewrite_fdlogic_file(fh, &disk); });
                }
            }
            close_fdlogic_file(vol, fh, 0);
        }
        ok = ok && until_written([&] { return flush_fdlogic_mediabuffer(vol); });
        while (ok && querry_fdlogic_indexusage(vol) == FDLOGIC_RC_DISK_FULL) {
        }
        ok = ok && until_written([&] { return write_fdlogic_indexfile(vol); });
        last_disk = vol->diskseqid;
        deinit_fdlogic(vol);
        return ok;
    }

    bool read() {
        static std::vector<BYTE> buf(512000);
        return benchdisks::read_set('A', kMedia, buf);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void report(benchmark::State& state) {
    const double bytes = double(kEntrySize) * kEntries * double(state.iterations());
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_fdlogic_write(benchmark::State& state) {
    const ULONG method = ULONG(state.range(0));
    Bench& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        b.blank_disks();
        state.ResumeTiming();
        if (!b.write(method)) {
            state.SkipWithError("writing failed");
            break;
        }
    }
    report(state);
}

void BM_fdlogic_read(benchmark::State& state) {
    const ULONG method = ULONG(state.range(0));
    Bench& b = bench();
    b.blank_disks();
    if (!b.write(method)) state.SkipWithError("writing failed");
    // The set's last disk must be the last one present: the reader starts from it.
    for (ULONG n = b.last_disk + 1; n <= kDisks; ++n) {
        fs::remove(b.set / platform::floppy_imageset_name(n));
    }
    for (auto _ : state) {
        if (!b.read()) {
            state.SkipWithError("reading failed");
            break;
        }
    }
    report(state);
}

BENCHMARK(BM_fdlogic_write)
    ->Arg(FDLOGIC_COMPR_NONE)
    ->Arg(FDLOGIC_COMPR_LZS)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_fdlogic_read)
    ->Arg(FDLOGIC_COMPR_NONE)
    ->Arg(FDLOGIC_COMPR_LZS)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
