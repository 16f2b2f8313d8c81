// Fuzz target: an LZS round trip of arbitrary bytes with arbitrary call splits. The first four
// bytes choose the source piece size, the room per call, the mode (units ended only by the
// flush, or block-sized units ended at every full destination), the parse and a bound on a
// unit's bytes. Every unit must decode alone, by the module and by the reference decoder, and
// the units together must give back the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fakes/lzs_reference.h"
#include "media/lzs.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

using Bytes = std::vector<UCHAR>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
    const ULONG room = 17 + data[1] % 128 * (data[1] >= 128 ? 53 : 1);
    const bool blocks = (data[2] & 1) != 0;
    const bool greedy = (data[2] & 2) != 0;
    const USHORT first_candidate = (data[2] & 4) != 0 ? LZS_FIRST_CANDIDATE : 0;
    const ULONG bound = (data[2] & 8) != 0 ? 1 + data[3] * 13 : 0;
    const UCHAR* input = data + 4;
    const size_t input_size = size - 4;

    static Bytes work(LZS_WORKSIZE);
    LZS_InitHistory(work.data());
    LZS_SetGreedy(work.data(), greedy ? TRUE : FALSE);
    LZS_SetUnitBound(work.data(), bound);
    const USHORT flags = static_cast<USHORT>((blocks || bound != 0 ? LZS_END_AT_DEST_END : 0) | first_candidate);

    // Destinations of `room` bytes are filled the way the block writer fills blocks: a call
    // continues where the last one stopped until the destination is used up. A unit that is
    // not ended there goes on in the next destination, so its pieces are joined.
    std::vector<Bytes> units(1);
    std::vector<size_t> taken(1, 0);
    Bytes dest(room);
    PUCHAR dst = dest.data();
    ULONG avail = room;
    const auto next_destination = [&](bool unit_ended) {
        units.back().insert(units.back().end(), dest.data(), dst);
        if (unit_ended) {
            require(dst - dest.data() <= static_cast<long>(room));
            units.emplace_back();
            taken.push_back(0);
        }
        dst = dest.data();
        avail = room;
    };
    for (size_t from = 0; from < input_size; from += piece) {
        const UCHAR* src = input + from;
        ULONG left = static_cast<ULONG>(std::min(piece, input_size - from));
        while (left > 0) {
            const ULONG before = left;
            const PUCHAR dst_before = dst;
            const USHORT r = LZS_Compress(&src, &dst, &left, &avail, work.data(), flags);
            taken.back() += before - left;
            // Room left: more than the reserve while the destination is not used up; the
            // reserve untouched when it is used up but the unit goes on.
            if ((r & LZS_DEST_USED_UP) == 0) {
                require(left == 0);
                require(avail > LZS_DEST_RESERVE);
            } else {
                if ((flags & LZS_END_AT_DEST_END) == 0) require(avail >= LZS_DEST_RESERVE);
                // A fresh destination of at least 17 bytes always takes something.
                if (dst_before == dest.data() && avail + (dst - dest.data()) == room) {
                    require(left < before || dst != dest.data());
                }
                next_destination((flags & LZS_END_AT_DEST_END) != 0);
            }
        }
    }
    {
        ULONG zero = 0;
        const UCHAR* none = input;
        require((LZS_Compress(&none, &dst, &zero, &avail, work.data(),
                              LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END) & LZS_SOURCE_USED_UP) != 0);
        units.back().insert(units.back().end(), dest.data(), dst);
    }

    Bytes joined;
    Bytes out;
    for (size_t i = 0; i < units.size(); ++i) {
        const Bytes& unit = units[i];
        if (blocks || bound != 0) require(unit.size() <= room);
        if (bound != 0) require(taken[i] <= bound);
        size_t unit_bytes = 0;
        const auto ref = fakes::lzs_reference::reference_decode(unit, &unit_bytes);
        require(ref.has_value());
        require(unit_bytes == unit.size());
        require(ref->size() == taken[i]);
        out.assign(taken[i] + 8, 0);
        LZS_InitHistory(work.data());
        const UCHAR* src = unit.data();
        PUCHAR dst = out.data();
        ULONG sn = static_cast<ULONG>(unit.size());
        ULONG dn = static_cast<ULONG>(out.size());
        require(LZS_Decompress(&src, &dst, &sn, &dn, work.data(), 0) == LZS_UNIT_ENDED);
        require(sn == 0);
        require(static_cast<size_t>(dst - out.data()) == taken[i]);
        require(std::equal(ref->begin(), ref->end(), out.begin()));
        joined.insert(joined.end(), ref->begin(), ref->end());
    }
    require(joined.size() == input_size);
    require(input_size == 0 || std::memcmp(joined.data(), input, input_size) == 0);
    return 0;
}
