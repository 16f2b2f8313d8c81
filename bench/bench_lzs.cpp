// LZS over a corpus of about 30 MB (bench/make_corpus.sh: text, source code, ELF executables,
// a tar of documentation, zeros, random bytes), side by side in one run:
//   - one unit per corpus file, and the block writer's way: the files streamed in 512 KiB
//     pieces into 29 696-byte data areas, each block one unit bounded to a 1.44 MB set's media
//     buffer, read back block by block as the block loader does;
//   - the encoder's lazy parse and the greedy longest-match parse as the baseline;
//   - compressed bytes, compress MB/s and decompress MB/s (uncompressed bytes per second).
// Before the timed runs a table gives the compressed size per corpus file.
//
// The corpus is read from $CORVANE_CORPUS, else from the build directory's corpus/, which is
// built with make_corpus.sh when it is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/cvcompr.h"
#include "media/lzs.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Compressed data areas of 29,696 bytes; a block's decoded content is bounded to 1,474,560 bytes,
// the 1.44 MB media buffer; input is handed in 524,288-byte (512 KiB) pieces.
constexpr ULONG kDataArea = 29696;
constexpr ULONG kMediaBuffer = 1474560;
constexpr ULONG kPiece = 524288;

struct CorpusFile {
    std::string name;
    Bytes data;
};

const char* const kCorpusNames[] = {"text.txt",  "source.txt", "elf.bin",
                                    "doc.tar",   "zeros.bin",  "random.bin"};

// A non-empty CORVANE_CORPUS is used as given and is never built. Otherwise the default folder is
// built by the script when random.bin, the last listed file, is missing. Missing files are
// skipped, so all later figures cover only the files present; with none present the program exits.
std::vector<CorpusFile> load_corpus() {
    std::filesystem::path dir;
    if (const char* env = std::getenv("CORVANE_CORPUS"); env != nullptr && *env != '\0') {
        dir = env;
    } else {
        dir = CORVANE_CORPUS_DEFAULT;
        if (!std::filesystem::exists(dir / "random.bin")) {
            const std::string cmd = std::string(CORVANE_CORPUS_SCRIPT) + " '" + dir.string() + "'";
            std::fprintf(stderr, "building the corpus: %s\n", cmd.c_str());
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "corpus script failed\n");
        }
    }
    std::vector<CorpusFile> files;
    for (const char* name : kCorpusNames) {
        std::ifstream in(dir / name, std::ios::binary);
        if (!in) continue;
        files.push_back({name, Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    if (files.empty()) {
        std::fprintf(stderr, "no corpus in %s\n", dir.c_str());
        std::exit(1);
    }
    return files;
}

// Loaded on first use and shared by the size table and every benchmark; main prints the table
// first, so the loading happens before any timed run.
const std::vector<CorpusFile>& corpus() {
    static const std::vector<CorpusFile> files = load_corpus();
    return files;
}

size_t corpus_bytes() {
    size_t n = 0;
    for (const auto& f : corpus()) n += f.data.size();
    return n;
}

// One scratch area of CVCOMPR_WORKSIZE bytes serves both the LZS and cvcompr calls; every compress
// or decompress helper reinitialises it before use, so it can be reused across calls.
struct WorkArea {
    Bytes mem = Bytes(CVCOMPR_WORKSIZE);
    PVOID get() { return mem.data(); }
};

// ---- one unit per file ------------------------------------------------------------------

Bytes compress_file(WorkArea& w, const Bytes& data, bool greedy) {
    // Resetting the history makes each file an independent unit.
    LZS_InitHistory(w.get());
    LZS_SetGreedy(w.get(), greedy ? TRUE : FALSE);
    // Capacity is the input plus an eighth plus 64 bytes (1,000,000 bytes gives 1,125,064), and
    // the vector is trimmed afterwards to the bytes actually written.
    Bytes out(data.size() + data.size() / 8 + 64);
    const UCHAR* src = data.data();
    PUCHAR dst = out.data();
    ULONG left = static_cast<ULONG>(data.size());
    ULONG room = static_cast<ULONG>(out.size());
    // The call advances `src` and `dst` and counts down `left` and `room`, so the output length is
    // read from how far `dst` moved.
    LZS_Compress(&src, &dst, &left, &room, w.get(), LZS_END_AT_SOURCE_END);
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

// `out` must hold the whole decoded unit; the byte count returned is the capacity minus the room
// left.
size_t decompress_file(WorkArea& w, const Bytes& unit, Bytes& out) {
    LZS_InitHistory(w.get());
    const UCHAR* src = unit.data();
    PUCHAR dst = out.data();
    ULONG left = static_cast<ULONG>(unit.size());
    ULONG room = static_cast<ULONG>(out.size());
    LZS_Decompress(&src, &dst, &left, &room, w.get(), 0);
    return out.size() - room;
}

// ---- the block writer's way -------------------------------------------------------------

struct Blocks {
    // Every area is allocated at full kDataArea size; `used` adds only the bytes written in each
    // one, excluding unused tails.
    std::vector<Bytes> areas;
    size_t used = 0;  // compressed bytes in all data areas
};

// All files form one cvcompr stream: it is initialised once, with the unit bound set to the media
// buffer. Each piece is fed until it is consumed, and whenever the call reports the destination
// full, the current area's bytes are counted and a fresh area is started.
Blocks compress_blocks(WorkArea& w, const std::vector<const Bytes*>& files, bool greedy) {
    init_cvcompr(CVCOMPR_METHOD_LZS, w.get());
    set_cvcompr_unitbound(CVCOMPR_METHOD_LZS, kMediaBuffer, w.get());
    LZS_SetGreedy(w.get(), greedy ? TRUE : FALSE);
    Blocks b;
    b.areas.emplace_back(kDataArea);
    PUCHAR pos = b.areas.back().data();
    ULONG room = kDataArea;
    for (const Bytes* file : files) {
        // A 1,200,000-byte file is fed as pieces of 524,288, 524,288 and 151,424 bytes.
        for (size_t from = 0; from < file->size(); from += kPiece) {
            const UCHAR* src = file->data() + from;
            ULONG left = static_cast<ULONG>(std::min<size_t>(kPiece, file->size() - from));
            while (left > 0) {
                if ((compress_cvcompr(CVCOMPR_METHOD_LZS, &src, &pos, &left, &room, w.get()) &
                     CVCOMPR_DEST_FULL) != 0) {
                    b.used += kDataArea - room;
                    b.areas.emplace_back(kDataArea);
                    pos = b.areas.back().data();
                    room = kDataArea;
                }
            }
        }
    }
    // A flush with no source ends the stream in the current area. If the last DEST_FULL left a
    // fresh area that is still untouched, that area is dropped instead.
    if (pos != b.areas.back().data()) {
        ULONG zero = 0;
        const UCHAR* none = nullptr;
        flush_cvcompr(CVCOMPR_METHOD_LZS, &none, &pos, &zero, &room, w.get());
        b.used += kDataArea - room;
    } else {
        b.areas.pop_back();
    }
    return b;
}

// Decodes every block into the media buffer; `sink` (if any) receives the content.
size_t decompress_blocks(WorkArea& w, const Blocks& b, Bytes& media, Bytes* sink) {
    size_t total = 0;
    for (const Bytes& area : b.areas) {
        init_cvcompr(CVCOMPR_METHOD_LZS, w.get());
        const UCHAR* src = area.data();
        PUCHAR dst = media.data();
        ULONG left = kDataArea;
        ULONG room = kMediaBuffer;
        decompress_cvcompr(CVCOMPR_METHOD_LZS, &src, &dst, &left, &room, w.get());
        total += kMediaBuffer - room;
        if (sink != nullptr) sink->insert(sink->end(), media.data(), dst);
    }
    return total;
}

// The pointers refer into the static corpus, so they stay valid for the whole run.
std::vector<const Bytes*> all_files() {
    std::vector<const Bytes*> files;
    for (const auto& f : corpus()) files.push_back(&f.data);
    return files;
}

// Bytes processed counts uncompressed input per iteration, so compress and decompress rates are
// both in input bytes per second; out_pct with 30,000,000 bytes in and 12,000,000 out is 40.
void set_counters(benchmark::State& state, size_t in, size_t out, size_t blocks) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
    state.counters["in_bytes"] = static_cast<double>(in);
    state.counters["out_bytes"] = static_cast<double>(out);
    state.counters["out_pct"] = 100.0 * static_cast<double>(out) / static_cast<double>(in);
    state.counters["blocks"] = static_cast<double>(blocks);
}

// ---- benchmarks -------------------------------------------------------------------------

void BM_CompressFiles(benchmark::State& state) {
    // Argument 0 selects the lazy parse and 1 the greedy one.
    const bool greedy = state.range(0) != 0;
    WorkArea w;
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (const auto& f : corpus()) out += compress_file(w, f.data, greedy).size();
    }
    set_counters(state, corpus_bytes(), out, 0);
}

void BM_DecompressFiles(benchmark::State& state) {
    const bool greedy = state.range(0) != 0;
    WorkArea w;
    std::vector<Bytes> units;
    size_t out = 0;
    for (const auto& f : corpus()) {
        units.push_back(compress_file(w, f.data, greedy));
        out += units.back().size();
    }
    // One buffer the size of the whole corpus fits any single file; each decode overwrites it from
    // the start.
    Bytes buffer(corpus_bytes());
    for (size_t i = 0; i < units.size(); ++i) {
        const size_t n = decompress_file(w, units[i], buffer);
        if (n != corpus()[i].data.size() ||
            !std::equal(buffer.begin(), buffer.begin() + static_cast<long>(n), corpus()[i].data.begin())) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    // Units are compressed and checked once before this loop, so only decoding is timed.
    for (auto _ : state) {
        for (const Bytes& unit : units) benchmark::DoNotOptimize(decompress_file(w, unit, buffer));
    }
    set_counters(state, corpus_bytes(), out, 0);
}

void BM_CompressBlocks(benchmark::State& state) {
    const bool greedy = state.range(0) != 0;
    WorkArea w;
    Blocks b;
    for (auto _ : state) b = compress_blocks(w, all_files(), greedy);
    set_counters(state, corpus_bytes(), b.used, b.areas.size());
}

void BM_DecompressBlocks(benchmark::State& state) {
    const bool greedy = state.range(0) != 0;
    WorkArea w;
    // Compressed once and decoded once into `joined` to check the round trip; the timed runs pass
    // no sink, so copying out is not timed.
    const Blocks b = compress_blocks(w, all_files(), greedy);
    Bytes media(kMediaBuffer);
    Bytes joined;
    decompress_blocks(w, b, media, &joined);
    Bytes expect;
    for (const auto& f : corpus()) expect.insert(expect.end(), f.data.begin(), f.data.end());
    if (joined != expect) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(decompress_blocks(w, b, media, nullptr));
    set_counters(state, corpus_bytes(), b.used, b.areas.size());
}

// Compressed size per corpus file in both parses and both ways, and the lazy parse's saving.
void print_size_table() {
    WorkArea w;
    std::printf("%-12s %10s | %10s %10s %6s | %10s %10s %6s\n", "corpus", "bytes", "file:lazy",
                "greedy", "saved", "block:lazy", "greedy", "saved");
    size_t t_in = 0, t_fl = 0, t_fg = 0, t_bl = 0, t_bg = 0;
    for (const auto& f : corpus()) {
        const size_t fl = compress_file(w, f.data, false).size();
        const size_t fg = compress_file(w, f.data, true).size();
        const size_t bl = compress_blocks(w, {&f.data}, false).used;
        const size_t bg = compress_blocks(w, {&f.data}, true).used;
        std::printf("%-12s %10zu | %10zu %10zu %5.1f%% | %10zu %10zu %5.1f%%\n", f.name.c_str(),
                    f.data.size(), fl, fg, 100.0 * (1.0 - double(fl) / double(fg)), bl, bg,
                    100.0 * (1.0 - double(bl) / double(bg)));
        t_in += f.data.size();
        t_fl += fl;
        t_fg += fg;
        t_bl += bl;
        t_bg += bg;
    }
    std::printf("%-12s %10zu | %10zu %10zu %5.1f%% | %10zu %10zu %5.1f%%\n\n", "total", t_in, t_fl,
                t_fg, 100.0 * (1.0 - double(t_fl) / double(t_fg)), t_bl, t_bg,
                100.0 * (1.0 - double(t_bl) / double(t_bg)));
    // Flushing puts the table on stdout before the benchmark output starts.
    std::fflush(stdout);
}

}  // namespace

BENCHMARK(BM_CompressFiles)->ArgName("greedy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressFiles)->ArgName("greedy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressBlocks)->ArgName("greedy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressBlocks)->ArgName("greedy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A custom main parses the benchmark flags first, rejecting unknown ones with exit code 1, and
// then prints the untimed size table before the runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_size_table();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
