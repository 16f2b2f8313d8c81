// Test data that repeats from a seed, so failures repeat: bytes that do not compress, distinct
// per seed and per position (so swapped or shifted clusters and blocks show), and samples of the
// kinds of data a compressor meets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/basetypes.h"

namespace fakes {

// `size` pseudo-random bytes (xorshift) from `seed`.
inline std::vector<BYTE> pattern(std::size_t size, unsigned seed) {
    std::vector<BYTE> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x);
    }
    return out;
}

// Data of a kind that exercises a different part of an LZ77 encoder: "empty", "one" (a single
// byte), "abc", "text" (words with punctuation and lines), "binary" (records with counters),
// "zeros", "random", "periodN" (N random bytes repeated). The size is ignored by the first three
// kinds; `seed` varies the data of one kind and size.
inline std::vector<UCHAR> sample_data(const std::string& kind, size_t size, unsigned seed = 0) {
    std::vector<UCHAR> out;
    std::mt19937 rng(static_cast<unsigned>(size * 31 + kind.size() + seed * 977u));
    if (kind == "empty") return out;
    if (kind == "one") return {0x5A};
    if (kind == "abc") return {'a', 'b', 'c'};
    if (kind == "text") {
        static const char* const words[] = {
            "the",    "backup", "of",     "a",          "floppy",  "disk",    "is",     "written",
            "in",     "blocks", "and",    "every",      "block",   "carries", "check",  "rows",
            "so",     "that",   "damage", "within",     "one",     "row",     "can",    "be",
            "undone", "when",   "files",  "are",        "read",    "back",    "from",   "set",
            "index",  "lists",  "each",   "entry",      "with",    "its",     "name",   "size",
            "time",   "data",   "stream", "compressed", "history", "window",  "string", "literal"};
        size_t line = 0;
        while (out.size() < size) {
            const std::string w = words[rng() % (sizeof words / sizeof words[0])];
            out.insert(out.end(), w.begin(), w.end());
            line += w.size() + 1;
            const unsigned r = rng() % 16;
            if (r == 0) out.push_back(',');
            if (r == 1) out.push_back('.');
            if (line > 70) {
                out.push_back('\n');
                line = 0;
            } else {
                out.push_back(' ');
            }
        }
    } else if (kind == "binary") {
        for (uint32_t i = 0; out.size() < size; ++i) {
            const uint32_t fields[4] = {i, i * 3 + 0x1000, static_cast<uint32_t>(rng() % 7),
                                        0xDEAD0000U | (i & 0xFF)};
            for (uint32_t f : fields) {
                for (int b = 0; b < 4; ++b) out.push_back(static_cast<UCHAR>(f >> (8 * b)));
            }
        }
    } else if (kind == "zeros") {
        out.assign(size, 0);
    } else if (kind == "random") {
        for (size_t i = 0; i < size; ++i) out.push_back(static_cast<UCHAR>(rng()));
    } else if (kind.rfind("period", 0) == 0) {
        const size_t period = std::stoul(kind.substr(6));
        std::vector<UCHAR> unit(period);
        for (auto& b : unit) b = static_cast<UCHAR>(rng());
        for (size_t i = 0; i < size; ++i) out.push_back(unit[i % period]);
    }
    out.resize(std::min(out.size(), size));
    return out;
}

}  // namespace fakes
