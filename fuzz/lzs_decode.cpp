// Fuzz target: the LZS decoder on arbitrary bytes. It must never read or write out of bounds,
// and it must agree with the reference decoder of the tests: the same bytes and the same end
// when the unit ends, damage where the reference finds an invalid code, and "not ended" only
// where the reference runs out of input or of room. The first two bytes choose the room and a
// point where the source is cut into two calls.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fakes/lzs_reference.h"
#include "media/lzs.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool same_start(const std::vector<UCHAR>& ref, const UCHAR* out, size_t n) {
    return n == 0 || std::memcmp(ref.data(), out, n) == 0;
}

constexpr size_t kGuard = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t room = static_cast<size_t>(data[0]) * 97 % 20000;
    const size_t cut_at = data[1];
    const UCHAR* unit = data + 2;
    const size_t unit_size = size - 2;
    const size_t cut = unit_size == 0 ? 0 : cut_at % (unit_size + 1);

    static std::vector<UCHAR> work(LZS_WORKSIZE);
    LZS_InitHistory(work.data());
    std::vector<UCHAR> out(room + kGuard, 0xA5);
    PUCHAR dst = out.data();
    ULONG dstleft = static_cast<ULONG>(room);
    const UCHAR* src = unit;
    USHORT result = 0;
    for (size_t end : {cut, unit_size}) {
        ULONG srcleft = static_cast<ULONG>(unit + end - src);
        result = LZS_Decompress(&src, &dst, &srcleft, &dstleft, work.data(), 0);
        require(src + srcleft == unit + end);
        if (result != 0) break;
    }
    const size_t produced = static_cast<size_t>(dst - out.data());
    require(produced <= room);
    for (size_t k = room; k < out.size(); ++k) require(out[k] == 0xA5);

    const auto ref = fakes::lzs_reference::decode(unit, unit_size, room);
    using fakes::lzs_reference::Outcome;
    switch (result) {
        case LZS_UNIT_ENDED:
            require(ref.outcome == Outcome::kEnded);
            require(static_cast<size_t>(src - unit) == ref.unit_bytes);
            require(ref.out.size() == produced);
            require(same_start(ref.out, out.data(), produced));
            break;
        case LZS_UNIT_DAMAGED:
            require(ref.outcome == Outcome::kInvalid);
            require(ref.out.size() == produced);
            require(same_start(ref.out, out.data(), produced));
            // It stays stopped.
            require(LZS_Decompress(&src, &dst, &dstleft, &dstleft, work.data(), 0) == LZS_UNIT_DAMAGED);
            break;
        default:
            require(result == 0);
            require(ref.outcome == Outcome::kNoEnd || ref.outcome == Outcome::kTooLong);
            require(produced <= ref.out.size());
            require(same_start(ref.out, out.data(), produced));
            break;
    }
    return 0;
}
