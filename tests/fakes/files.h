// Whole host files for tests: read one into bytes or text, write bytes, text or a size of one
// fill byte as one, and the names a backup set gives its block files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basetypes.h"

namespace fakes {

// The file's bytes; empty when it cannot be read.
inline std::vector<BYTE> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's bytes as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    const std::vector<BYTE> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Creates or replaces the file with `bytes`.
inline void write_file(const std::filesystem::path& path, std::span<const BYTE> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Creates or replaces the file with the bytes of `text`.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

// Creates or replaces the file with `size` bytes of `fill` (an empty file for size 0).
inline void write_file(const std::filesystem::path& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, fill);
}

// "BLK00007.CVB" for block 7.
inline std::string block_name(ULONG id) {
    char name[16];
    std::snprintf(name, sizeof name, "BLK%05u.CVB", unsigned(id));
    return name;
}

}  // namespace fakes
