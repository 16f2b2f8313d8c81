// Small helpers shared by the floppy tests: the plain track layout and image files of a size.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/floppydrive.h"

namespace fakes {

// Sectors 1 to `sectors` of 512 bytes on one track, in order.
inline std::vector<platform::FloppySectorId> plain_layout(USHORT cylinder, USHORT head,
                                                          USHORT sectors) {
    std::vector<platform::FloppySectorId> layout;
    for (USHORT s = 1; s <= sectors; ++s) {
        layout.push_back({UCHAR(cylinder), UCHAR(head), UCHAR(s), 2});
    }
    return layout;
}

inline void write_file(const std::filesystem::path& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

inline std::vector<BYTE> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace fakes
