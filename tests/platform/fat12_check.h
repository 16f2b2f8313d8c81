// Helpers shared by the FAT12 tests: an independent consistency check of a FAT12 image (written
// apart from the volume's own code, so that both cannot share a mistake), and running the
// mtools/dosfstools commands against image files.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/basetypes.h"

namespace fat12check {

inline bool fats_equal(const std::vector<BYTE>& img) {
    const std::size_t fat = std::size_t(img[14] | img[15] << 8) * 512;
    const std::size_t bytes = std::size_t(img[22] | img[23] << 8) * 512;
    return img[16] != 2 || std::equal(img.begin() + fat, img.begin() + fat + bytes, img.begin() + fat + bytes);
}

// The faults that a half-done write must never leave: a file whose chain runs into a free,
// foreign or out-of-range cluster or is too short for the file's size. `strict` also asks for
// equal FAT copies and chains exactly as long as the size needs, as a finished change leaves
// them. Clusters that no file owns are allowed (they only waste space). Empty = sound.
inline std::vector<std::string> problems(const std::vector<BYTE>& img, bool strict = true) {
    std::vector<std::string> out;
    auto u16 = [&](std::size_t at) { return ULONG(img[at] | img[at + 1] << 8); };
    const ULONG spc = img[13], reserved = u16(14), fats = img[16], root = u16(17);
    const ULONG total = u16(19), spf = u16(22);
    const ULONG root_first = reserved + fats * spf;
    const ULONG data_first = root_first + (root * 32 + 511) / 512;
    const ULONG clusters = (total - data_first) / spc;
    const std::size_t fat = reserved * 512;
    auto next = [&](ULONG c) {
        ULONG v = u16(fat + c + c / 2);
        return (c & 1) ? v >> 4 : v & 0xFFF;
    };
    if (strict && !fats_equal(img)) out.push_back("FAT copies differ");
    std::set<ULONG> owned;
    for (ULONG s = 0; s < root; ++s) {
        const BYTE* e = &img[root_first * 512 + s * 32];
        if (e[0] == 0) break;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;
        const std::string name(reinterpret_cast<const char*>(e), 11);
        const ULONG size = ULONG(e[28] | e[29] << 8 | e[30] << 16) | ULONG(e[31]) << 24;
        const ULONG want = (size + spc * 512 - 1) / (spc * 512);
        ULONG c = u16(root_first * 512 + s * 32 + 26), n = 0;
        while (c != 0 && c < 0xFF8) {
            if (c < 2 || c > clusters + 1) {
                out.push_back(name + ": cluster out of range");
                break;
            }
            if (!owned.insert(c).second) {
                out.push_back(name + ": cluster owned twice");
                break;
            }
            ++n;
            c = next(c);
            if (c == 0) out.push_back(name + ": chain runs into a free cluster");
        }
        if (n < want || (strict && n > want)) out.push_back(name + ": chain of " + std::to_string(n) + " clusters");
    }
    return out;
}

struct Run {
    int status;
    std::string output;
};

// Runs a shell command, stdout and stderr together.
inline Run run(const std::string& command) {
    Run r{-1, {}};
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A fresh scratch folder under the test run's temporary directory.
inline std::filesystem::path scratch(const std::string& name) {
    const char* base = std::getenv("CORVANE_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") / ("fat12-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::vector<BYTE> load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void save(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Contents of block file n: distinct per file and per position, so that swapped or shifted
// clusters show.
inline std::vector<BYTE> block_bytes(ULONG n, std::size_t size = 32768) {
    std::vector<BYTE> b(size);
    ULONG x = n * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = BYTE(x);
    }
    return b;
}

inline std::string block_name(ULONG n) {
    char name[16];
    std::snprintf(name, sizeof name, "BLK%05u.CVB", unsigned(n));
    return name;
}

}  // namespace fat12check
