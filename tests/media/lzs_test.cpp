// Tests of the LZS encoder and decoder. Besides round trips through the module itself, every
// compressed unit is also decoded by a small reference decoder written here bit by bit from
// the format (literal 0+8 bits; string 1, offset 1+7 or 0+11 bits, length code 00/01/10,
// 1100..1110, 1111 nibbles; end marker 1 1 0000000), so that an encoder and a decoder that
// agree on a wrong format cannot pass.
#include "media/lzs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/lzs_reference.h"
#include "fakes/patterns.h"

namespace {

using Bytes = std::vector<UCHAR>;
using fakes::lzs_reference::reference_decode;
using fakes::sample_data;

// Each test builds its own WorkArea, so the encoder or decoder it drives starts from an empty
// history. The vector holds LZS_WORKSIZE + 1 bytes so that get() can hand out the address one byte
// past its start and still cover LZS_WORKSIZE bytes. The constructor runs LZS_InitHistory on that
// same address before any compress or decompress call uses it.
struct WorkArea {
    Bytes mem = Bytes(LZS_WORKSIZE + 1);
    // One byte in, so that the module has to cope with an unaligned area.
    PVOID get() { return mem.data() + 1; }
    WorkArea() { LZS_InitHistory(get()); }
};

// Builds a bit stream by hand, most significant bit first.
class BitBuilder {
public:
    // Writes the low n bits of value, the highest first. A zero byte is appended whenever the bit
    // count reaches a byte boundary, so bits after the last one written stay 0. For example, end()
    // on an empty builder gives 1 1 0000000, which is stored as 0xC0 0x00.
    BitBuilder& put(unsigned value, unsigned n) {
        // Counts i from n - 1 down to 0, so n = 0 writes nothing and leaves the builder unchanged.
        for (unsigned i = n; i-- > 0;) {
            if (nbits_ % 8 == 0) bytes_.push_back(0);
            // Bit nbits_ % 8 of the current byte sits at position 7 - nbits_ % 8, which keeps the
            // stream most significant bit first, matching the reference decoder's reading order.
            bytes_.back() |= static_cast<UCHAR>(((value >> i) & 1) << (7 - nbits_ % 8));
            ++nbits_;
        }
        return *this;
    }
    // A literal is a 0 flag followed by the byte's 8 bits, 9 bits in all.
    BitBuilder& literal(UCHAR b) { return put(0, 1).put(b, 8); }
    // 0x180 written in 9 bits is 1 1 0000000, the end marker given by the format above.
    BitBuilder& end() { return put(0x180, 9); }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    // Counts every bit put so far; bytes_ always holds (nbits_ + 7) / 8 bytes.
    size_t nbits_ = 0;
};

// ---- drivers ----------------------------------------------------------------------------

// Compresses `data` as one unit: the source in the given pieces, each call given at most
// `room` bytes of destination, then the flush.
Bytes compress_unit(const Bytes& data, const std::vector<size_t>& cuts, ULONG room,
                    USHORT extra_flags = 0, BOOL greedy = FALSE) {
    // A fresh work area per unit, so the unit never refers to data from an earlier one; greedy is
    // set before the first compress call.
    WorkArea w;
    LZS_SetGreedy(w.get(), greedy);
    // Twice the input plus 64 bytes is the whole output buffer; each call's room is further
    // clamped to what is left of it.
    Bytes out(data.size() * 2 + 64);
    PUCHAR dst = out.data();
    size_t from = 0;
    // Cuts must ascend and not pass data.size(). A cut at 0, or one equal to the previous cut,
    // gives an empty piece, for which the inner loop does not run.
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (size_t to : ends) {
        const UCHAR* src = data.data() + from;
        ULONG left = static_cast<ULONG>(to - from);
        while (left > 0) {
            // The room offered is `room` or what is left of `out`, whichever is smaller, so 1U <<
            // 30 simply means the rest of the buffer.
            ULONG avail = std::min<ULONG>(room, static_cast<ULONG>(out.data() + out.size() - dst));
            const ULONG left_before = left;
            const PUCHAR dst_before = dst;
            const USHORT r = LZS_Compress(&src, &dst, &left, &avail, w.get(), extra_flags);
            // No extra flag asks to end the unit here, so LZS_DEST_USED_UP only means this call
            // stopped at the reserve and the next call carries on the same unit. Without it, the
            // whole piece must be taken and more than the reserve must remain.
            if ((r & LZS_DEST_USED_UP) == 0) {
                EXPECT_EQ(left, 0U);
                EXPECT_GT(avail, LZS_DEST_RESERVE) << "reported room left that is not there";
            } else {
                EXPECT_GE(avail, LZS_DEST_RESERVE) << "wrote into the reserve";
            }
            // A call that neither took source nor wrote output would repeat forever with the same
            // arguments, so the loop is cut short and an empty result is returned.
            if (left_before == left && dst_before == dst) {
                ADD_FAILURE() << "no progress with " << room << " bytes of room";
                return {};
            }
        }
        from = to;
    }
    // The flush passes zero source bytes with both end flags; src only needs to be a valid
    // pointer. It must return exactly LZS_SOURCE_USED_UP. At least 40 bytes of room are offered so
    // that held bits and the end marker fit even when `room` is small.
    ULONG zero = 0;
    ULONG avail = std::max<ULONG>(room, 40);
    const UCHAR* src = data.data();
    EXPECT_EQ(LZS_Compress(&src, &dst, &zero, &avail, w.get(),
                           LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END),
              LZS_SOURCE_USED_UP);
    // Trims to the bytes actually written, so the result is the unit alone.
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
}

// One piece and practically unlimited room, clamped per call to the output buffer.
Bytes compress_unit(const Bytes& data) { return compress_unit(data, {}, 1U << 30); }

// out holds what the module's decoder wrote. last is the result of its final call: 0 if it stopped
// without ending. source_left counts compressed bytes it did not consume.
struct Decoded {
    Bytes out;
    USHORT last = 0;
    ULONG source_left = 0;
};

// Decodes with the source cut at `src_cut` and the destination at `dst_cut`.
Decoded decompress_unit(const Bytes& comp, size_t expect_len, size_t src_cut, size_t dst_cut) {
    WorkArea w;
    Decoded d;
    // The 16 spare bytes are never offered as room, because the last destination stage stops at
    // expect_len.
    d.out.assign(expect_len + 16, 0xEE);
    PUCHAR dst = d.out.data();
    const UCHAR* src = comp.data();
    // Each side has two stages: first up to its cut, then up to its full size. src_cut must not
    // exceed comp.size() and dst_cut must not exceed expect_len.
    const size_t src_cuts[] = {src_cut, comp.size()};
    const size_t dst_cuts[] = {dst_cut, expect_len};
    size_t si = 0, di = 0;
    // At most 8 calls. The loop ends on a non-zero result, or when a call stops with nothing left
    // to widen: both stages already full-size, or it stopped with source and room both remaining.
    for (int guard = 0; guard < 8; ++guard) {
        ULONG sleft = static_cast<ULONG>(comp.data() + src_cuts[si] - src);
        ULONG dleft = static_cast<ULONG>(d.out.data() + dst_cuts[di] - dst);
        d.last = LZS_Decompress(&src, &dst, &sleft, &dleft, w.get(), 0);
        if (d.last != 0) break;
        // Only the side that ran out at its first-stage cut is widened. Source is tested first, so
        // if both ran out at once the destination is widened on a later call.
        if (sleft == 0 && si == 0) {
            si = 1;
        } else if (dleft == 0 && di == 0) {
            di = 1;
        } else {
            break;
        }
    }
    d.source_left = static_cast<ULONG>(comp.data() + comp.size() - src);
    d.out.resize(static_cast<size_t>(dst - d.out.data()));
    return d;
}

// reference_decode reports in unit_bytes where the unit's end marker finished; it must equal
// comp.size() so nothing trails the unit.
void expect_valid_unit(const Bytes& comp, const Bytes& data) {
    size_t unit_bytes = 0;
    const auto ref = reference_decode(comp, &unit_bytes);
    ASSERT_TRUE(ref.has_value()) << "not a valid unit";
    EXPECT_EQ(unit_bytes, comp.size()) << "bytes after the end marker";
    EXPECT_TRUE(*ref == data) << "reference decoder disagrees";
}

// Names handed to sample_data; every round-trip test draws its inputs from these.
const char* const kKinds[] = {"empty", "one",  "abc",     "text",     "binary",
                              "zeros", "random", "period3", "period2047", "period2049"};

// ---- known answers ----------------------------------------------------------------------

TEST(LzsFormat, ThreeLiteralsAndTheEndMarker) {
    // 0 01100001 | 0 01100010 | 0 01100011 | 1 1 0000000 | 0000
    const Bytes expect{0x30, 0x98, 0x8C, 0x78, 0x00};
    // Three literals of 9 bits and the 9-bit end marker make 36 bits, padded to 5 bytes. The same
    // bytes are then fed to the module's decoder with exactly 3 bytes of room.
    EXPECT_EQ(compress_unit(Bytes{'a', 'b', 'c'}), expect);
    const Decoded d = decompress_unit(expect, 3, expect.size(), 3);
    EXPECT_EQ(d.last, LZS_UNIT_ENDED);
    EXPECT_EQ(d.out, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(d.source_left, 0U);
}

TEST(LzsFormat, RunOfOneByteIsALiteralAndAString) {
    // 'a', then a string at offset 1 of length 9 (short form, 1111 0001), then the end.
    const Bytes ten(10, 'a');
    BitBuilder b;
    // Bits: literal 'a' (9), string flag 1, short-form flag 1, offset 1 in 7 bits, then length 9
    // as 1111 and nibble 0001 (8 + 1), then the end. That is 35 bits, 5 bytes. Offset 1 with
    // length 9 copies each new byte from the one before it, giving ten 'a' in all.
    b.literal('a').put(1, 1).put(1, 1).put(1, 7).put(0xF, 4).put(1, 4).end();
    EXPECT_EQ(compress_unit(ten), b.bytes());
}

// Streams built by hand decode as the format says, including forms this encoder never
// writes (a long-form offset below 128).
TEST(LzsFormat, DecoderReadsEveryLengthForm) {
    // len is the string length. code and bits are its first length code and that code's width.
    // more lists the 4-bit nibbles after 1111: each adds its value to 8, and a nibble of 15 means
    // another nibble follows.
    struct Case {
        size_t len;
        unsigned code, bits;
        std::vector<unsigned> more;  // nibbles after 1111
    };
    // Traced through the nibble rule: 22 = 8 + 14; 23 = 8 + 15 + 0; 52 = 8 + 15 + 15 + 14; 53 = 8
    // + 15 + 15 + 15 + 0. Each length form is also checked one step either side of where the next
    // nibble starts.
    const Case cases[] = {{2, 0, 2, {}},         {3, 1, 2, {}},     {4, 2, 2, {}},
                          {5, 0xC, 4, {}},       {6, 0xD, 4, {}},   {7, 0xE, 4, {}},
                          {8, 0xF, 4, {0}},      {22, 0xF, 4, {14}}, {23, 0xF, 4, {15, 0}},
                          {52, 0xF, 4, {15, 15, 14}}, {53, 0xF, 4, {15, 15, 15, 0}}};
    for (const Case& c : cases) {
        for (bool long_form : {false, true}) {
            BitBuilder b;
            // Two literals and then a string at offset 2, written either in short form (1 + 7
            // bits) or long form (0 + 11 bits). Both encode the same offset, so both must decode
            // alike.
            b.literal('x').literal('y').put(1, 1);
            if (long_form) {
                b.put(0, 1).put(2, 11);
            } else {
                b.put(1, 1).put(2, 7);
            }
            b.put(c.code, c.bits);
            for (unsigned nib : c.more) b.put(nib, 4);
            b.end();
            Bytes expect{'x', 'y'};
            // With offset 2, each output byte copies the one two places back. Lengths above 2
            // therefore read bytes written by the same string, and the output alternates x and y.
            for (size_t k = 0; k < c.len; ++k) expect.push_back(expect[expect.size() - 2]);
            const Decoded d = decompress_unit(b.bytes(), expect.size(), b.bytes().size(), expect.size());
            EXPECT_EQ(d.last, LZS_UNIT_ENDED) << "length " << c.len;
            EXPECT_EQ(d.out, expect) << "length " << c.len << (long_form ? " long" : " short");
            // The reference decoder must read the same streams the same way, so both decoders
            // agree with the format.
            EXPECT_EQ(reference_decode(b.bytes()), expect);
        }
    }
}

// ---- round trips ------------------------------------------------------------------------

TEST(LzsRoundTrip, EveryKindInOneCall) {
    for (const char* kind : kKinds) {
        // Sizes from empty up to 200000, so long inputs exercise offsets across the whole window.
        for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{5000}, size_t{200000}}) {
            const Bytes data = sample_data(kind, size);
            const Bytes comp = compress_unit(data);
            expect_valid_unit(comp, data);
            const Decoded d = decompress_unit(comp, data.size(), comp.size(), data.size());
            EXPECT_EQ(d.last, LZS_UNIT_ENDED) << kind << " " << data.size();
            EXPECT_TRUE(d.out == data) << kind << " " << data.size();
        }
    }
}

// At 4 bits per 15 bytes, 100000 bytes take about 26667 bits, about 3334 bytes, which is under the
// bound of 100000 / 28 = 3571.
TEST(LzsRoundTrip, CompressesWhatRepeats) {
    // A run costs 4 bits per 15 bytes.
    EXPECT_LT(compress_unit(sample_data("zeros", 100000)).size(), 100000 / 28);
    // For the random case, 8000 bytes at 9 bits each is 72000 bits, or 9000 bytes. The extra 3
    // bytes cover the 9-bit end marker and padding.
    EXPECT_LT(compress_unit(sample_data("text", 100000)).size(), 100000 * 6 / 10);
    // Incompressible bytes cost 9 bits each, plus the end marker.
    EXPECT_LE(compress_unit(sample_data("random", 8000)).size(), 9000U + 3);
}

// The encoder with its source cut at every point: held literals, held strings and open long
// strings carried across the call.
TEST(LzsRoundTrip, EverySplitOfTheSource) {
    // Each kind is 700 bytes, cut at every point from 0 to 700. The ends give one empty piece, and
    // every other cut splits the source across two calls.
    for (const char* kind : {"text", "binary", "zeros", "period3", "random"}) {
        const Bytes data = sample_data(kind, 700);
        for (size_t cut = 0; cut <= data.size(); ++cut) {
            // Only the reference decoder checks these, so a split that changes the codes but not
            // their meaning still passes.
            const Bytes comp = compress_unit(data, {cut}, 1U << 30);
            const auto ref = reference_decode(comp);
            ASSERT_TRUE(ref.has_value() && *ref == data) << kind << " cut at " << cut;
        }
    }
}

// A cut before every byte but the first gives each call exactly one source byte.
TEST(LzsRoundTrip, OneSourceByteAtATime) {
    for (const char* kind : kKinds) {
        const Bytes data = sample_data(kind, 3000);
        std::vector<size_t> cuts;
        for (size_t i = 1; i < data.size(); ++i) cuts.push_back(i);
        // Room 17 makes the destination stop many times as well as the source. 1U << 30 isolates
        // the source splits.
        for (ULONG room : {ULONG{17}, ULONG{1} << 30}) {
            const Bytes comp = compress_unit(data, cuts, room);
            expect_valid_unit(comp, data);
        }
    }
}

// Every destination size per call, down to the smallest that always lets a code through.
TEST(LzsRoundTrip, EverySplitOfTheDestination) {
    for (const char* kind : {"text", "binary", "zeros", "random"}) {
        const Bytes data = sample_data(kind, 1500);
        // Every room from 17 up to 399 bytes per call, starting at the size the test's comment
        // names as the smallest that always lets a code through.
        for (ULONG room = 17; room < 400; ++room) {
            const Bytes comp = compress_unit(data, {}, room);
            const auto ref = reference_decode(comp);
            ASSERT_TRUE(ref.has_value() && *ref == data) << kind << " room " << room;
        }
    }
}

TEST(LzsRoundTrip, DecoderAcrossEverySplit) {
    for (const char* kind : {"text", "binary", "zeros", "period2047"}) {
        const Bytes data = sample_data(kind, 2500);
        const Bytes comp = compress_unit(data);
        // Cuts the compressed source at every byte, 0 and comp.size() included, while the
        // destination stays whole.
        for (size_t cut = 0; cut <= comp.size(); ++cut) {
            const Decoded d = decompress_unit(comp, data.size(), cut, data.size());
            ASSERT_EQ(d.last, LZS_UNIT_ENDED) << kind << " source cut " << cut;
            ASSERT_TRUE(d.out == data) << kind << " source cut " << cut;
            // Zero means the decoder consumed exactly the unit, end marker included.
            ASSERT_EQ(d.source_left, 0U);
        }
        // Then the destination alone is cut at every byte with the whole source, so output may
        // stop inside a string.
        for (size_t cut = 0; cut <= data.size(); ++cut) {
            const Decoded d = decompress_unit(comp, data.size(), comp.size(), cut);
            ASSERT_EQ(d.last, LZS_UNIT_ENDED) << kind << " destination cut " << cut;
            ASSERT_TRUE(d.out == data) << kind << " destination cut " << cut;
        }
    }
}

TEST(LzsRoundTrip, DecoderOneByteAtATime) {
    for (const char* kind : {"text", "zeros", "random", "period2049"}) {
        const Bytes data = sample_data(kind, 6000);
        const Bytes comp = compress_unit(data);
        WorkArea w;
        Bytes out(data.size());
        PUCHAR dst = out.data();
        const UCHAR* src = comp.data();
        USHORT r = 0;
        // One more source byte and one more byte of room per call.
        for (size_t guard = 0; r == 0 && guard < 2 * (comp.size() + data.size()) + 2; ++guard) {
            // Once the source is fully handed over, 0 is offered. Likewise the room drops to 0
            // once out is full, which still lets the end marker be read.
            ULONG sn = src < comp.data() + comp.size() ? 1 : 0;
            ULONG dn = dst < out.data() + out.size() ? 1 : 0;
            r = LZS_Decompress(&src, &dst, &sn, &dn, w.get(), 0);
        }
        EXPECT_EQ(r, LZS_UNIT_ENDED) << kind;
        EXPECT_TRUE(out == data) << kind;
    }
}

// Three encoder settings on the same inputs: the default, greedy through LZS_SetGreedy, and
// LZS_FIRST_CANDIDATE as a per-call flag. Both other settings must give valid units, and the sizes
// must not rise in the order default, greedy, first candidate.
TEST(LzsRoundTrip, GreedyAndFirstCandidateModes) {
    for (const char* kind : {"text", "binary", "period3"}) {
        const Bytes data = sample_data(kind, 20000);
        const Bytes lazy = compress_unit(data);
        const Bytes greedy = compress_unit(data, {}, 1U << 30, 0, TRUE);
        const Bytes first = compress_unit(data, {}, 1U << 30, LZS_FIRST_CANDIDATE);
        expect_valid_unit(greedy, data);
        expect_valid_unit(first, data);
        EXPECT_LE(lazy.size(), greedy.size()) << kind;
        EXPECT_LE(greedy.size(), first.size()) << kind;
    }
}

// ---- units ended at full destinations ---------------------------------------------------

// Fills destinations of `room` bytes the way the block writer fills blocks: flag 2 on every
// call, a new destination after each ended unit, the flush at the end. Every unit must fit its
// destination, decode alone from an empty history, and the units must add up to the input.
void fill_blocks(const Bytes& data, ULONG room, size_t piece, ULONG bound) {
    // The bound goes in before the first call. A bound of 0 turns off this test's checks on unit
    // size, and sizes are then checked against the fill rule only.
    WorkArea w;
    LZS_SetUnitBound(w.get(), bound);
    // Source bytes taken while a block is current are counted in the parallel consumed_per_block
    // entry, so each unit can be matched to its slice of the input.
    std::vector<Bytes> blocks(1, Bytes(room));
    PUCHAR pos = blocks.back().data();
    ULONG avail = room;
    std::vector<size_t> consumed_per_block(1, 0);
    for (size_t from = 0; from < data.size(); from += piece) {
        const UCHAR* src = data.data() + from;
        ULONG left = static_cast<ULONG>(std::min(piece, data.size() - from));
        while (left > 0) {
            const ULONG before = left;
            // LZS_END_AT_DEST_END on every call: when the destination fills, the unit is ended in
            // this block.
            const USHORT r = LZS_Compress(&src, &pos, &left, &avail, w.get(), LZS_END_AT_DEST_END);
            // Bytes taken on the call that ends a block belong to that block's unit, so they are
            // counted before the block changes.
            consumed_per_block.back() += before - left;
            if ((r & LZS_DEST_USED_UP) != 0) {
                // room - avail is the number of bytes written; the block is cut to its unit.
                blocks.back().resize(room - avail);
                // A unit cut short by the bound may leave its block far from full. So the fill
                // check applies only when fewer than bound bytes went in, or when no bound is set.
                if (bound == 0 || consumed_per_block.back() < bound) {
                    // Only the reserve, the last code that did not fit and the end are unused.
                    EXPECT_GE(blocks.back().size() + 15 + 4, room) << "block " << blocks.size();
                }
                blocks.emplace_back(room);
                pos = blocks.back().data();
                avail = room;
                consumed_per_block.push_back(0);
            } else {
                ASSERT_EQ(left, 0U);
            }
        }
    }
    ULONG zero = 0;
    const UCHAR* none = data.data();
    // The flush runs only if the last block has bytes. Otherwise that block was opened after a
    // unit ended exactly at the end of input, and it is dropped with its zero count.
    if (pos != blocks.back().data()) {
        LZS_Compress(&none, &pos, &zero, &avail, w.get(), LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END);
        blocks.back().resize(room - avail);
    } else {
        blocks.pop_back();
        consumed_per_block.pop_back();
    }
    // One reader area serves every block. LZS_RESET_DECODER on each call means no block depends on
    // the ones before it.
    WorkArea reader;
    size_t at = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_LE(blocks[i].size(), room);
        size_t unit_bytes = 0;
        // Each block decoded by itself must be one whole unit, of exactly the source bytes counted
        // for it.
        const auto unit = reference_decode(blocks[i], &unit_bytes);
        ASSERT_TRUE(unit.has_value()) << "block " << i;
        EXPECT_EQ(unit->size(), consumed_per_block[i]) << "block " << i;
        if (bound != 0) {
            EXPECT_LE(unit->size(), bound);
        }
        // The units, taken in order, must rebuild the input from offset `at`.
        EXPECT_TRUE(std::equal(unit->begin(), unit->end(), data.begin() + at)) << "block " << i;
        at += unit->size();
        // The module's decoder, reset before every block as the block loader does.
        Bytes out(unit->size() + 8);
        PUCHAR dst = out.data();
        const UCHAR* src = blocks[i].data();
        ULONG sn = static_cast<ULONG>(blocks[i].size());
        ULONG dn = static_cast<ULONG>(out.size());
        EXPECT_EQ(LZS_Decompress(&src, &dst, &sn, &dn, reader.get(), LZS_RESET_DECODER), LZS_UNIT_ENDED);
        EXPECT_EQ(static_cast<size_t>(dst - out.data()), unit->size());
        // sn reaching 0 means the end marker is the block's last code, with nothing after it.
        EXPECT_EQ(sn, 0U);
    }
    EXPECT_EQ(at, data.size());
}

TEST(LzsUnits, BlocksEndInsideTheReserve) {
    for (const char* kind : {"text", "binary", "zeros", "random", "period3"}) {
        // Rooms range from 17, the smallest tested per call, up to 29696. Each is crossed with
        // several piece sizes so that unit ends fall both mid-piece and at piece ends.
        for (ULONG room : {ULONG{17}, ULONG{18}, ULONG{31}, ULONG{100}, ULONG{1000}, ULONG{29696}}) {
            // Small rooms make thousands of units; fewer bytes show the same there.
            const Bytes data = sample_data(kind, room < 100 ? 5000 : 60000);
            for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{60000}}) {
                SCOPED_TRACE(std::string(kind) + " room " + std::to_string(room) + " piece " +
                             std::to_string(piece));
                fill_blocks(data, room, piece, 0);
            }
        }
    }
}

TEST(LzsUnits, BoundOnUncompressedBytes) {
    for (const char* kind : {"zeros", "period3", "text"}) {
        // With bounds of 1 and 2 bytes each unit is tiny, so only 100 bytes are used; larger
        // bounds get 300000 bytes, cut into pieces of 100000.
        for (ULONG bound : {ULONG{1}, ULONG{2}, ULONG{1000}, ULONG{65537}}) {
            SCOPED_TRACE(std::string(kind) + " bound " + std::to_string(bound));
            fill_blocks(sample_data(kind, bound < 10 ? 100 : 300000), 29696, 100000, bound);
        }
    }
}

// A bound set below what the current unit already holds ends that unit at the next call.
TEST(LzsUnits, BoundLoweredBelowTheCurrentUnit) {
    // The first call takes 200 bytes with no bound set. Lowering the bound to 50 then makes the
    // next call end the unit at once: it takes none of the 100 bytes offered and reports
    // LZS_DEST_USED_UP.
    const Bytes data = sample_data("text", 300);
    WorkArea w;
    Bytes out(1000);
    PUCHAR p = out.data();
    const UCHAR* src = data.data();
    ULONG left = 200, room = 1000;
    EXPECT_EQ(LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END), LZS_SOURCE_USED_UP);
    LZS_SetUnitBound(w.get(), 50);
    left = 100;
    EXPECT_EQ(LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END), LZS_DEST_USED_UP);
    EXPECT_EQ(left, 100U);
    out.resize(static_cast<size_t>(p - out.data()));
    const auto unit = reference_decode(out);
    ASSERT_TRUE(unit.has_value());
    // The ended unit holds exactly the first 200 bytes, so the lowered bound cut nothing already
    // taken.
    EXPECT_TRUE(*unit == Bytes(data.begin(), data.begin() + 200));
}

TEST(LzsUnits, TwoUnitsDecodeIndependently) {
    // The second unit refers to nothing of the first.
    const Bytes a = sample_data("text", 3000);
    WorkArea w;
    // 500 bytes cannot hold 3000 bytes of this input, so the first call ends unit one at a full
    // destination. Everything left goes to block2, which is then flushed.
    Bytes block1(500), block2(4000);
    PUCHAR p = block1.data();
    const UCHAR* src = a.data();
    ULONG left = static_cast<ULONG>(a.size());
    ULONG room = static_cast<ULONG>(block1.size());
    ASSERT_NE(LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END) & LZS_DEST_USED_UP, 0);
    block1.resize(block1.size() - room);
    const size_t first = a.size() - left;
    p = block2.data();
    room = static_cast<ULONG>(block2.size());
    ASSERT_EQ(LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END), LZS_SOURCE_USED_UP);
    ULONG zero = 0;
    LZS_Compress(&src, &p, &zero, &room, w.get(), LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END);
    block2.resize(block2.size() - room);
    // The second unit is decoded in a fresh work area from its own bytes only, so any reference
    // back into unit one would fail here.
    const Decoded second = decompress_unit(block2, a.size() - first, block2.size(), a.size() - first);
    EXPECT_EQ(second.last, LZS_UNIT_ENDED);
    EXPECT_TRUE(std::equal(second.out.begin(), second.out.end(), a.begin() + first));
    EXPECT_TRUE(reference_decode(block1).has_value());
}

// ---- flags and results ------------------------------------------------------------------

TEST(LzsFlags, HeldBitsComeOutWithTheFlush) {
    WorkArea w;
    const Bytes abc{'a', 'b', 'c'};
    Bytes out(64);
    PUCHAR p = out.data();
    const UCHAR* src = abc.data();
    ULONG left = 3, room = 64;
    // Three literals are 27 bits. Fewer than 5 bytes come out here, because bits short of a byte,
    // and possibly whole codes, are held until more input or the flush.
    EXPECT_EQ(LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END), LZS_SOURCE_USED_UP);
    EXPECT_EQ(left, 0U);
    EXPECT_LT(p - out.data(), 5) << "a complete unit needs 5 bytes; some must still be held";
    ULONG zero = 0;
    EXPECT_EQ(LZS_Compress(&src, &p, &zero, &room, w.get(), LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END),
              LZS_SOURCE_USED_UP);
    out.resize(static_cast<size_t>(p - out.data()));
    // After the flush the bytes equal the known-answer unit for "abc".
    EXPECT_EQ(out, (Bytes{0x30, 0x98, 0x8C, 0x78, 0x00}));
}

// The block writer ends the last block only when its write position has moved, so a unit
// that has taken in bytes must have written at least one.
TEST(LzsFlags, AUnitThatTookInBytesHasWrittenSome) {
    // Each kind at sizes 1, 2, 3 and 30 gets a single call with 64 bytes of room and no flush.
    // Every byte must be taken, and the write position must move.
    for (const char* kind : {"one", "abc", "zeros", "text"}) {
        for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{30}}) {
            const Bytes data = sample_data(kind, size);
            WorkArea w;
            Bytes out(64);
            PUCHAR p = out.data();
            const UCHAR* src = data.data();
            ULONG left = static_cast<ULONG>(data.size()), room = 64;
            LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END);
            EXPECT_EQ(left, 0U);
            EXPECT_GT(p - out.data(), 0) << kind << " " << data.size();
        }
    }
    // Also for the first bytes of a unit that follows one ended at a full destination.
    const Bytes data = sample_data("random", 100);
    WorkArea w;
    Bytes out(200);
    PUCHAR p = out.data();
    const UCHAR* src = data.data();
    // 40 bytes of room cannot hold 100 such bytes, so the first call ends a unit at a full
    // destination. The single byte after it starts a new unit in fresh room.
    ULONG left = 100, room = 40;
    ASSERT_NE(LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END) & LZS_DEST_USED_UP, 0);
    const PUCHAR second = p;
    left = 1;
    room = 40;
    LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_DEST_END);
    EXPECT_EQ(left, 0U);
    EXPECT_GT(p - second, 0);
}

TEST(LzsFlags, FifteenBytesOfRoomOrLessDoNothing) {
    // Rooms of 0, 1 and 15 are each tried with three flag values. For flags 3 no source is
    // offered, as in a flush.
    for (ULONG room : {ULONG{0}, ULONG{1}, ULONG{15}}) {
        for (USHORT flags : {USHORT{0}, USHORT{2}, USHORT{3}}) {
            WorkArea w;
            const Bytes data = sample_data("text", 100);
            // Filled with 0xAB so that any write, even one not reported through p, shows up.
            Bytes out(16, 0xAB);
            PUCHAR p = out.data();
            const UCHAR* src = data.data();
            ULONG left = flags == 3 ? 0 : 100;
            ULONG avail = room;
            // The result is 0 and source pointer, destination pointer, room and buffer are all as
            // before, so the caller can retry with more room.
            EXPECT_EQ(LZS_Compress(&src, &p, &left, &avail, w.get(), flags), 0);
            EXPECT_EQ(p, out.data());
            EXPECT_EQ(src, data.data());
            EXPECT_EQ(avail, room);
            EXPECT_EQ(out, Bytes(16, 0xAB));
        }
    }
}

TEST(LzsFlags, FlushOfAnEmptyUnitIsTheEndMarkerAlone) {
    WorkArea w;
    Bytes out(16);
    PUCHAR p = out.data();
    const UCHAR* src = out.data();
    ULONG zero = 0, room = 16;
    // With no source and only LZS_END_AT_SOURCE_END, the unit has no codes. The output is the
    // 9-bit end marker padded to 2 bytes, 0xC0 0x00.
    EXPECT_EQ(LZS_Compress(&src, &p, &zero, &room, w.get(), LZS_END_AT_SOURCE_END), LZS_SOURCE_USED_UP);
    out.resize(static_cast<size_t>(p - out.data()));
    EXPECT_EQ(out, (Bytes{0xC0, 0x00}));
}

TEST(LzsFlags, KeptHistoryLetsTheNextUnitReferBack) {
    const Bytes text = sample_data("text", 200);
    Bytes both(text);
    both.insert(both.end(), text.begin(), text.end());
    Bytes out(1000);
    PUCHAR p = out.data();
    WorkArea w;
    const UCHAR* src = both.data();
    ULONG left = 200, room = 1000;
    // Two units of the same 200 bytes, each ended at its source end with LZS_KEEP_HISTORY, so the
    // second may refer back into the first.
    LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_SOURCE_END | LZS_KEEP_HISTORY);
    const size_t first = static_cast<size_t>(p - out.data());
    left = 200;
    LZS_Compress(&src, &p, &left, &room, w.get(), LZS_END_AT_SOURCE_END | LZS_KEEP_HISTORY);
    const size_t second = static_cast<size_t>(p - out.data()) - first;
    EXPECT_LE(second, 10U) << "one string back into the first unit, then the end";

    for (bool keep : {true, false}) {
        WorkArea r;
        Bytes dec(400);
        PUCHAR d = dec.data();
        const UCHAR* s = out.data();
        ULONG sn = static_cast<ULONG>(first + second), dn = 400;
        const USHORT f = keep ? LZS_KEEP_HISTORY : 0;
        // The first call stops at the first unit's end marker and leaves exactly the second unit
        // in the source.
        EXPECT_EQ(LZS_Decompress(&s, &d, &sn, &dn, r.get(), f), LZS_UNIT_ENDED);
        EXPECT_EQ(sn, second);
        const USHORT second_result = LZS_Decompress(&s, &d, &sn, &dn, r.get(), f);
        if (keep) {
            EXPECT_EQ(second_result, LZS_UNIT_ENDED);
            dec.resize(static_cast<size_t>(d - dec.data()));
            EXPECT_EQ(dec, both);
        } else {
            // Without LZS_KEEP_HISTORY the second unit's string reaches before its own start and
            // is reported as damage. The output stays at the first unit's 200 bytes, so the second
            // unit produced no byte before its string.
            EXPECT_EQ(second_result, LZS_UNIT_DAMAGED);
            EXPECT_EQ(static_cast<size_t>(d - dec.data()), 200U);
        }
    }
}

// ---- bit copies of the segment joins ------------------------------------------------------

TEST(LzsBits, CopyAndAppendAtEveryBitOffset) {
    // A fixed seed gives the same 64 source bytes on every run. bit() reads bit i most significant
    // first, the order the stream uses.
    std::mt19937 rng(5);
    Bytes src(64);
    for (UCHAR& b : src) b = static_cast<UCHAR>(rng());
    const auto bit = [](const Bytes& v, size_t i) { return (v[i / 8] >> (7 - i % 8)) & 1; };
    // Start offsets 0 to 15 cover every position inside a byte, with and without a whole byte
    // skipped. The lengths cover 0, within-byte, byte-boundary and multi-byte cases up to 300
    // bits.
    for (ULONG from = 0; from < 16; ++from) {
        for (ULONG n : {0U, 1U, 7U, 8U, 9U, 63U, 64U, 65U, 130U, 300U}) {
            SCOPED_TRACE("from bit " + std::to_string(from) + ", " + std::to_string(n) + " bits");
            Bytes copy(48, 0xEE);
            LZS_CopyBits(copy.data(), src.data(), from, n);
            bool same = true;
            for (size_t i = 0; i < n; ++i) same = same && bit(copy, i) == bit(src, from + i);
            // Bits after the n copied, up to the end of the last byte written, must be 0 rather
            // than the 0xEE fill.
            for (size_t i = n; i < (n + 7) / 8 * 8; ++i) same = same && bit(copy, i) == 0;
            EXPECT_TRUE(same) << "copy";
            // Appended behind `from` bits already there, which stay.
            Bytes dest(src.begin(), src.begin() + 48);
            const Bytes before = dest;
            LZS_AppendBits(dest.data(), from, copy.data(), n);
            same = true;
            for (size_t i = 0; i < from; ++i) same = same && bit(dest, i) == bit(before, i);
            for (size_t i = 0; i < n; ++i) same = same && bit(dest, from + i) == bit(src, from + i);
            // Nothing appended changes nothing; else the last byte's bits after them are 0.
            for (size_t i = from + n; n != 0 && i < (from + n + 7) / 8 * 8; ++i) {
                same = same && bit(dest, i) == 0;
            }
            EXPECT_TRUE(same) << "append";
            // Bytes from index (from + n + 7) / 8 + 1 onward must be unchanged. For example, from
            // 3 with 9 bits ends in byte 1, so bytes from 3 on are compared. The largest case,
            // from 15 with 300 bits, touches up to byte 40, inside the 48 bytes.
            const size_t touched = (from + n + 7) / 8 + 1;
            EXPECT_TRUE(std::equal(dest.begin() + std::ptrdiff_t(std::max<size_t>(touched, 1)), dest.end(),
                                   before.begin() + std::ptrdiff_t(std::max<size_t>(touched, 1))))
                << "wrote past the byte after the last";
        }
    }
}

// ---- untrusted input --------------------------------------------------------------------

TEST(LzsDecoder, StringReachingBeforeTheUnitIsDamage) {
    BitBuilder b;
    b.literal('q').put(1, 1).put(1, 1).put(2, 7).put(0, 2).end();  // offset 2 after one byte
    WorkArea w;
    Bytes out(16, 0);
    PUCHAR p = out.data();
    const UCHAR* s = b.bytes().data();
    ULONG sn = static_cast<ULONG>(b.bytes().size()), dn = 16;
    // After one byte of output, an offset of 2 reaches before the unit, so the decoder returns
    // LZS_UNIT_DAMAGED.
    EXPECT_EQ(LZS_Decompress(&s, &p, &sn, &dn, w.get(), 0), LZS_UNIT_DAMAGED);
    // The literal before the bad string is written, and nothing of the string is: out[1] keeps its
    // 0.
    EXPECT_EQ(p - out.data(), 1);
    EXPECT_EQ(out[0], 'q');
    EXPECT_EQ(out[1], 0);
    // It stays stopped until it is reset.
    EXPECT_EQ(LZS_Decompress(&s, &p, &sn, &dn, w.get(), 0), LZS_UNIT_DAMAGED);
    EXPECT_EQ(p - out.data(), 1);
    // These are the known-answer bytes for "abc". With LZS_RESET_DECODER the damaged state is
    // cleared and the same work area decodes a good unit.
    const Bytes good{0x30, 0x98, 0x8C, 0x78, 0x00};
    s = good.data();
    sn = 5;
    EXPECT_EQ(LZS_Decompress(&s, &p, &sn, &dn, w.get(), LZS_RESET_DECODER), LZS_UNIT_ENDED);
}

TEST(LzsDecoder, LongFormOffsetZeroIsDamage) {
    BitBuilder b;
    // Literal 'q', then a string with long-form offset 0 and length code 00. Both decoders must
    // reject it.
    b.literal('q').put(1, 1).put(0, 1).put(0, 11).put(0, 2).end();
    EXPECT_FALSE(reference_decode(b.bytes()).has_value());
    const Decoded d = decompress_unit(b.bytes(), 16, b.bytes().size(), 16);
    EXPECT_EQ(d.last, LZS_UNIT_DAMAGED);
    // Only the literal before the bad string comes out.
    EXPECT_EQ(d.out, Bytes{'q'});
}

// Damage met after hundreds of bytes, where the decoder runs its quick loop, is found as it is
// at the start: the bytes before it come out, nothing after.
TEST(LzsDecoder, DamageAfterALongRunIsFoundToo) {
    const Bytes before = sample_data("random", 600);
    struct Case {
        const char* what;
        unsigned flag_and_offset;  // the string's offset form: 1 + 7 bits or 0 + 11 bits
        unsigned bits;
    };
    // The first two cases follow 600 literals with a long-form string of length 3. 1000 fits in 11
    // bits, so 12 bits of 1000 are the 0 flag and the offset. 1000 reaches before the 600-byte
    // unit. The third case uses a one-byte unit with short-form offset 5.
    const Case cases[] = {
        {"long-form offset reaching before the unit", 1000, 12},  // 0 + 11 bits
        {"long-form offset 0", 0, 12},
        {"short-form offset past a one-byte unit", 0, 0},  // built below on a fresh unit
    };
    for (const Case& c : cases) {
        BitBuilder b;
        Bytes want;
        if (c.bits != 0) {
            for (UCHAR x : before) b.literal(x);
            want = before;
            b.put(1, 1).put(c.flag_and_offset, c.bits).put(1, 2);  // length 3
        } else {
            b.literal('q').put(1, 1).put(1, 1).put(5, 7).put(0, 2);
            want = Bytes{'q'};
        }
        // 300 literals after the bad string make sure the decoder stops at the damage rather than
        // at the end of input.
        for (int k = 0; k < 300; ++k) b.literal('z');
        b.end();
        EXPECT_FALSE(reference_decode(b.bytes()).has_value()) << c.what;
        // 2000 bytes of room exceed any output these streams could give, so only damage can stop
        // the decoder.
        const Decoded d = decompress_unit(b.bytes(), 2000, b.bytes().size(), 2000);
        EXPECT_EQ(d.last, LZS_UNIT_DAMAGED) << c.what;
        EXPECT_TRUE(d.out == want) << c.what;
    }
}

TEST(LzsDecoder, UnitWithoutEndMarkerIsReportedAsNotEnded) {
    const Bytes data = sample_data("text", 4000);
    Bytes comp = compress_unit(data);
    // The end marker is 9 bits and padding at most 7, so the last 2 bytes hold at least 9 bits.
    // Dropping them therefore removes the whole end marker and possibly part of the last code.
    comp.resize(comp.size() - 2);
    const Decoded d = decompress_unit(comp, data.size(), comp.size(), data.size());
    // With source exhausted and no end marker, the result is 0 and everything is consumed. The
    // output is some prefix of the input, perhaps shorter than all of it.
    EXPECT_EQ(d.last, 0);
    EXPECT_EQ(d.source_left, 0U);
    EXPECT_LE(d.out.size(), data.size());
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), data.begin()));
}

TEST(LzsDecoder, UnitLargerThanTheDestinationStopsAtItsEnd) {
    const Bytes data = sample_data("zeros", 100000);
    const Bytes comp = compress_unit(data);
    WorkArea w;
    Bytes out(5000 + 64, 0x77);
    PUCHAR p = out.data();
    const UCHAR* s = comp.data();
    ULONG sn = static_cast<ULONG>(comp.size()), dn = 5000;
    // The unit holds 100000 bytes but only 5000 bytes of room are offered. The call returns 0 with
    // the room used up, leaving the rest for later calls.
    EXPECT_EQ(LZS_Decompress(&s, &p, &sn, &dn, w.get(), 0), 0);
    EXPECT_EQ(dn, 0U);
    EXPECT_EQ(p - out.data(), 5000);
    // The 64 bytes after the room keep their 0x77, so no write went past dn.
    EXPECT_EQ(Bytes(out.begin() + 5000, out.end()), Bytes(64, 0x77)) << "wrote past the room";
}

TEST(LzsDecoder, UnitThatFillsTheDestinationExactlyStillEnds) {
    for (const char* kind : {"text", "zeros", "random"}) {
        const Bytes data = sample_data(kind, 3000);
        const Bytes comp = compress_unit(data);
        // The room is exactly the data size, so the end marker arrives with zero room left and
        // must still be read.
        const Decoded d = decompress_unit(comp, data.size(), comp.size(), data.size());
        EXPECT_EQ(d.last, LZS_UNIT_ENDED) << kind;
        EXPECT_EQ(d.source_left, 0U) << kind;
    }
}

TEST(LzsDecoder, TheEndMarkerLeavesTheNextUnitInTheSource) {
    const Bytes data = sample_data("binary", 1000);
    const Bytes unit = compress_unit(data);
    // The same unit twice, back to back in one buffer.
    Bytes two(unit);
    two.insert(two.end(), unit.begin(), unit.end());
    WorkArea w;
    Bytes out(2 * data.size());
    PUCHAR p = out.data();
    const UCHAR* s = two.data();
    ULONG sn = static_cast<ULONG>(two.size()), dn = static_cast<ULONG>(out.size());
    // The first call stops right after the first end marker and leaves the second unit's bytes in
    // the source.
    EXPECT_EQ(LZS_Decompress(&s, &p, &sn, &dn, w.get(), 0), LZS_UNIT_ENDED);
    EXPECT_EQ(sn, unit.size());
    // The same work area, with no reset, decodes the next unit. An ended unit does not block later
    // calls the way damage does.
    EXPECT_EQ(LZS_Decompress(&s, &p, &sn, &dn, w.get(), 0), LZS_UNIT_ENDED);
    EXPECT_EQ(sn, 0U);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + data.size()));
}

}  // namespace
