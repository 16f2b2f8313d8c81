// A reference LZS decoder for tests and fuzz targets, written bit by bit from the format
// (literal 0+8 bits; string 1, offset 1+7 or 0+11 bits, length code 00/01/10, 1100..1110,
// 1111 nibbles; end marker 1 1 0000000), independent of the module's own decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/basetypes.h"

namespace fakes::lzs_reference {

enum class Outcome {
    kEnded,    // end marker met
    kInvalid,  // a string reaching before the unit, or a long-form offset of 0
    kNoEnd,    // the input ended inside the unit
    kTooLong,  // the unit produces more than the limit
};

struct Decoded {
    Outcome outcome = Outcome::kNoEnd;
    std::vector<UCHAR> out;  // bytes up to the point where decoding stopped
    size_t unit_bytes = 0;   // kEnded: input bytes of the unit, up to the padded end marker
};

class BitReader {
public:
    BitReader(const UCHAR* in, size_t size) : in_(in), size_(size) {}
    bool has(size_t n) const { return pos_ + n <= size_ * 8; }
    unsigned bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((in_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        return v;
    }
    size_t pos() const { return pos_; }

private:
    const UCHAR* in_;
    size_t size_;
    size_t pos_ = 0;
};

// Decodes the unit at the start of `in`, producing at most `limit` bytes.
inline Decoded decode(const UCHAR* in, size_t size, size_t limit = SIZE_MAX) {
    BitReader br(in, size);
    Decoded d;
    for (;;) {
        if (!br.has(9)) return d;
        if (br.bits(1) == 0) {
            if (d.out.size() == limit) {
                d.outcome = Outcome::kTooLong;
                return d;
            }
            d.out.push_back(static_cast<UCHAR>(br.bits(8)));
            continue;
        }
        const bool short_form = br.bits(1) == 1;
        if (!short_form && !br.has(11)) return d;
        const unsigned off = br.bits(short_form ? 7 : 11);
        if (off == 0) {
            if (short_form) {
                d.outcome = Outcome::kEnded;
                d.unit_bytes = (br.pos() + 7) / 8;
            } else {
                d.outcome = Outcome::kInvalid;
            }
            return d;
        }
        if (off > d.out.size()) {
            d.outcome = Outcome::kInvalid;
            return d;
        }
        // Strings longer than 22 bytes are written as their length nibbles are read, so the
        // bytes before a cut inside a long length code are known.
        const auto copy = [&](size_t len) {
            for (size_t k = 0; k < len; ++k) {
                if (d.out.size() == limit) {
                    d.outcome = Outcome::kTooLong;
                    return false;
                }
                d.out.push_back(d.out[d.out.size() - off]);
            }
            return true;
        };
        if (!br.has(2)) return d;
        const unsigned two = br.bits(2);
        if (two < 3) {
            if (!copy(two + 2)) return d;
            continue;
        }
        if (!br.has(2)) return d;
        const unsigned low = br.bits(2);
        if (low < 3) {
            if (!copy(5 + low)) return d;
            continue;
        }
        if (!br.has(4)) return d;
        unsigned nib = br.bits(4);
        if (!copy(8 + nib)) return d;
        while (nib == 15) {
            if (!br.has(4)) return d;
            nib = br.bits(4);
            if (!copy(nib)) return d;
        }
    }
}

// The unit's bytes when `in` starts with a complete, valid unit; nullopt otherwise.
inline std::optional<std::vector<UCHAR>> reference_decode(const std::vector<UCHAR>& in,
                                                          size_t* unit_bytes = nullptr) {
    Decoded d = decode(in.data(), in.size());
    if (d.outcome != Outcome::kEnded) return std::nullopt;
    if (unit_bytes != nullptr) *unit_bytes = d.unit_bytes;
    return std::move(d.out);
}

}  // namespace fakes::lzs_reference
