// An independent consistency check of a FAT12 image, written apart from the volume's own code so
// that both cannot share a mistake.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/basetypes.h"

namespace fakes {

// Whether the two FAT copies of the image are equal (an image of one FAT has nothing to compare).
inline bool fat12_fats_equal(const std::vector<BYTE>& img) {
    const std::size_t fat = std::size_t(img[14] | img[15] << 8) * 512;
    const std::size_t bytes = std::size_t(img[22] | img[23] << 8) * 512;
    return img[16] != 2 ||
           std::equal(img.begin() + fat, img.begin() + fat + bytes, img.begin() + fat + bytes);
}

// The faults that a half-done write must never leave: a file whose chain runs into a free,
// foreign or out-of-range cluster or is too short for the file's size. `strict` also asks for
// equal FAT copies and chains exactly as long as the size needs, as a finished change leaves
// them. Clusters that no file owns are allowed (they only waste space). Empty = sound.
inline std::vector<std::string> fat12_problems(const std::vector<BYTE>& img, bool strict = true) {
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
    if (strict && !fat12_fats_equal(img)) out.push_back("FAT copies differ");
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
        if (n < want || (strict && n > want))
            out.push_back(name + ": chain of " + std::to_string(n) + " clusters");
    }
    return out;
}

}  // namespace fakes
