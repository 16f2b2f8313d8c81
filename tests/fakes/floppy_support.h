// The plain track layout the floppy backends format with, for the floppy tests.
#pragma once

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

}  // namespace fakes
