// Tests of the compression layer: the copy method's result bits, refused methods, and method 2
// filling blocks the way the block writer does and reading them back the way the block loader
// does.
#include "media/cvcompr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/patterns.h"

namespace {

using Bytes = std::vector<UCHAR>;
using fakes::sample_data;

// Size of a block's data area; write_blocks starts each block with this much room and read_block
// hands all of it to one decompression.
constexpr ULONG kDataArea = 29696;

// Owns the CVCOMPR_WORKSIZE bytes each call receives as its work pointer. Every test and helper
// makes its own, so no state carries over from one to another.
struct WorkArea {
    Bytes mem = Bytes(CVCOMPR_WORKSIZE);
    PVOID get() { return mem.data(); }
};

using DataOp = ULONG (*)(ULONG, const UCHAR**, PUCHAR*, PULONG, PULONG, PVOID);

// Each row gives the source length, the room, the bytes expected to move and the result bits. For
// example, 10 bytes into 4 of room moves 4 and sets only CVCOMPR_DEST_FULL. A source of 0 sets
// only CVCOMPR_SOURCE_DONE. The last row, with one byte more than the room, leaves one source byte
// behind.
TEST(CvcomprCopy, ResultBitsTellWhichSideIsUsedUp) {
    struct Case {
        ULONG source, room, moved, result;
    };
    const Case cases[] = {{10, 4, 4, CVCOMPR_DEST_FULL},
                          {4, 10, 4, CVCOMPR_SOURCE_DONE},
                          {4, 4, 4, CVCOMPR_DEST_FULL | CVCOMPR_SOURCE_DONE},
                          {0, 4, 0, CVCOMPR_SOURCE_DONE},
                          {kDataArea, kDataArea, kDataArea, CVCOMPR_DEST_FULL | CVCOMPR_SOURCE_DONE},
                          {kDataArea + 1, kDataArea, kDataArea, CVCOMPR_DEST_FULL}};
    WorkArea w;
    // Method none is expected to copy in both directions, so compress and decompress must give the
    // same bits, counts and pointer moves.
    for (DataOp op : {DataOp{compress_cvcompr}, DataOp{decompress_cvcompr}}) {
        for (const Case& c : cases) {
            const Bytes src = sample_data("random", c.source);
            // One byte more than the room, left 0, so the check below catches a write past dn.
            Bytes dst(c.room + 1, 0);
            const UCHAR* s = src.data();
            PUCHAR d = dst.data();
            ULONG sn = c.source, dn = c.room;
            EXPECT_EQ(op(CVCOMPR_METHOD_NONE, &s, &d, &sn, &dn, w.get()), c.result) << c.source << "->" << c.room;
            EXPECT_EQ(s - src.data(), static_cast<long>(c.moved));
            EXPECT_EQ(d - dst.data(), static_cast<long>(c.moved));
            EXPECT_EQ(sn, c.source - c.moved);
            EXPECT_EQ(dn, c.room - c.moved);
            EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + c.moved, src.begin()));
            EXPECT_EQ(dst[c.room], 0) << "wrote past the room";
        }
    }
}

// Flushing with method none copies min(room, 46) bytes of the text. With room 10, dst[0..9] gets
// "this is th" and dst[10] stays 0. With room 0 nothing is written.
TEST(CvcomprCopy, FlushCopiesTheMarkerTextAsFarAsItFits) {
    static const char kText[] = "this is the end of the data compression buffer";
    const ULONG len = sizeof kText - 1;
    // write_blocks and BlocksHoldTheStreamAsItIs count on this length of 46.
    ASSERT_EQ(len, 46U);
    WorkArea w;
    for (ULONG room : {ULONG{100}, ULONG{46}, ULONG{10}, ULONG{0}}) {
        Bytes dst(100, 0);
        const UCHAR* s = reinterpret_cast<const UCHAR*>(kText);
        PUCHAR d = dst.data();
        ULONG sn = len, dn = room;
        flush_cvcompr(CVCOMPR_METHOD_NONE, &s, &d, &sn, &dn, w.get());
        const ULONG moved = std::min(room, len);
        EXPECT_EQ(d - dst.data(), static_cast<long>(moved));
        EXPECT_EQ(std::string(dst.begin(), dst.begin() + moved), std::string(kText, moved));
        EXPECT_EQ(dst[moved], 0);
    }
}

// The LZS init answering 0 shows the work area itself is usable, so the later refusals come from
// the method number alone. The bad methods must leave both pointers and both counts as they were,
// and the flush must leave dst still all 0xCD.
TEST(CvcomprMethods, UnknownMethodAnswersOneAndMovesNothing) {
    WorkArea w;
    ASSERT_EQ(init_cvcompr(CVCOMPR_METHOD_LZS, w.get()), 0U);
    for (ULONG method : {ULONG{1}, ULONG{3}, ULONG{255}, ULONG{0xFFFFFFFF}}) {
        EXPECT_EQ(init_cvcompr(method, w.get()), CVCOMPR_BAD_METHOD);
        EXPECT_EQ(set_cvcompr_unitbound(method, 100, w.get()), CVCOMPR_BAD_METHOD);
        const Bytes src = sample_data("text", 64);
        Bytes dst(64, 0xCD);
        for (DataOp op : {DataOp{compress_cvcompr}, DataOp{decompress_cvcompr}}) {
            const UCHAR* s = src.data();
            PUCHAR d = dst.data();
            ULONG sn = 64, dn = 64;
            EXPECT_EQ(op(method, &s, &d, &sn, &dn, w.get()), CVCOMPR_BAD_METHOD) << method;
            EXPECT_EQ(s, src.data());
            EXPECT_EQ(d, dst.data());
            EXPECT_EQ(sn, 64U);
            EXPECT_EQ(dn, 64U);
        }
        const UCHAR* s = src.data();
        PUCHAR d = dst.data();
        ULONG sn = 64, dn = 64;
        flush_cvcompr(method, &s, &d, &sn, &dn, w.get());
        EXPECT_EQ(s, src.data());
        EXPECT_EQ(sn, 64U);
        EXPECT_EQ(dn, 64U);
        EXPECT_EQ(dst, Bytes(64, 0xCD));
    }
}

// With 15 bytes of room the result carries neither bit and both counts stay as given, so a caller
// sees no progress and no full block.
TEST(CvcomprLzs, FifteenBytesOfRoomOrLessGiveZeroAndMoveNothing) {
    WorkArea w;
    init_cvcompr(CVCOMPR_METHOD_LZS, w.get());
    const Bytes src = sample_data("text", 64);
    Bytes dst(15);
    const UCHAR* s = src.data();
    PUCHAR d = dst.data();
    ULONG sn = 64, dn = 15;
    EXPECT_EQ(compress_cvcompr(CVCOMPR_METHOD_LZS, &s, &d, &sn, &dn, w.get()), 0U);
    EXPECT_EQ(sn, 64U);
    EXPECT_EQ(dn, 15U);
}

// Three bytes go in with result 0 and nothing left over. The flush then ends the unit, and 5 bytes
// are written in all.
TEST(CvcomprLzs, ThreeBytesMakeAUnitThatEndsWithTheMarker) {
    WorkArea w;
    init_cvcompr(CVCOMPR_METHOD_LZS, w.get());
    const Bytes abc{'a', 'b', 'c'};
    Bytes block(kDataArea);
    const UCHAR* s = abc.data();
    PUCHAR d = block.data();
    ULONG sn = 3, dn = kDataArea;
    EXPECT_EQ(compress_cvcompr(CVCOMPR_METHOD_LZS, &s, &d, &sn, &dn, w.get()), 0U);
    EXPECT_EQ(sn, 0U);
    // A zero-length source makes the flush only close the unit. No marker text is passed here.
    ULONG zero = 0;
    flush_cvcompr(CVCOMPR_METHOD_LZS, &s, &d, &zero, &dn, w.get());
    EXPECT_EQ(d - block.data(), 5);

    // Re-initialised as read_block does, and given the whole area rather than the 5 bytes written.
    // CVCOMPR_SOURCE_DONE and exactly "abc" show that decoding stops at the unit's end and ignores
    // the zeros after it.
    init_cvcompr(CVCOMPR_METHOD_LZS, w.get());
    Bytes out(100);
    const UCHAR* r = block.data();
    PUCHAR o = out.data();
    ULONG rn = kDataArea, on = 100;
    EXPECT_EQ(decompress_cvcompr(CVCOMPR_METHOD_LZS, &r, &o, &rn, &on, w.get()), CVCOMPR_SOURCE_DONE);
    EXPECT_EQ(Bytes(out.data(), o), abc);
}

TEST(CvcomprLzs, DamagedUnitIsReported) {
    WorkArea w;
    init_cvcompr(CVCOMPR_METHOD_LZS, w.get());
    // One literal, then a string reaching 5 bytes back.
    const Bytes bad{0x30, 0xC2, 0x80};
    Bytes out(100);
    const UCHAR* r = bad.data();
    PUCHAR o = out.data();
    ULONG rn = 3, on = 100;
    // With only one byte decoded, a reach of 5 bytes back points before the start of the output.
    // The literal stays written and the result is CVCOMPR_DAMAGED.
    EXPECT_EQ(decompress_cvcompr(CVCOMPR_METHOD_LZS, &r, &o, &rn, &on, w.get()), CVCOMPR_DAMAGED);
    EXPECT_EQ(o - out.data(), 1);
}

// area holds the compressed bytes; used is how much of it was written; holds counts the stream
// bytes consumed while this block was the target.
struct Block {
    Bytes area = Bytes(kDataArea);
    ULONG used = 0;
    size_t holds = 0;  // stream bytes
};

// The block writer's loop over a stream handed over in pieces, then the flush.
std::vector<Block> write_blocks(ULONG method, const std::vector<Bytes>& pieces, ULONG bound) {
    WorkArea w;
    // The bound goes in after init. A bound of 0 leaves units unbounded, as
    // UnitBoundKeepsBlocksWithinTheMediaBuffer shows.
    init_cvcompr(method, w.get());
    set_cvcompr_unitbound(method, bound, w.get());
    std::vector<Block> blocks(1);
    PUCHAR pos = blocks.back().area.data();
    ULONG room = kDataArea;
    for (const Bytes& piece : pieces) {
        const UCHAR* src = piece.data();
        ULONG left = static_cast<ULONG>(piece.size());
        // A piece can span several blocks. Each call's consumption is credited to the block it
        // wrote into, and only CVCOMPR_DEST_FULL opens a fresh block with full room.
        while (left > 0) {
            const ULONG before = left;
            const ULONG r = compress_cvcompr(method, &src, &pos, &left, &room, w.get());
            blocks.back().holds += before - left;
            if ((r & CVCOMPR_DEST_FULL) != 0) {
                blocks.back().used = kDataArea - room;
                blocks.emplace_back();
                pos = blocks.back().area.data();
                room = kDataArea;
            }
        }
    }
    // A block with output is closed by the flush, which adds the marker text as far as room
    // allows. An empty trailing block was opened by a call that ended exactly at a full block, and
    // it is dropped.
    if (pos != blocks.back().area.data()) {
        static const char kText[] = "this is the end of the data compression buffer";
        const UCHAR* text = reinterpret_cast<const UCHAR*>(kText);
        ULONG textlen = sizeof kText - 1;
        flush_cvcompr(method, &text, &pos, &textlen, &room, w.get());
        blocks.back().used = kDataArea - room;
    } else {
        blocks.pop_back();
    }
    return blocks;
}

// The block loader: reset, then one decompression of the whole data area into the media buffer.
ULONG read_block(ULONG method, const Block& block, ULONG buffsize, Bytes& out) {
    // A fresh work area per block, so each block must decode without help from earlier blocks.
    WorkArea w;
    init_cvcompr(method, w.get());
    out.assign(buffsize, 0);
    const UCHAR* src = block.area.data();
    PUCHAR dst = out.data();
    // The source is the whole area, not just `used`, so the decode relies on the unit's own end to
    // stop.
    ULONG sn = kDataArea, dn = buffsize;
    const ULONG r = decompress_cvcompr(method, &src, &dst, &sn, &dn, w.get());
    // dn counts the room left, so buffsize - dn is the number of bytes produced.
    out.resize(buffsize - dn);
    return r;
}

TEST(CvcomprLzs, BlocksOfAMixedStreamReadBackAlone) {
    std::vector<Bytes> pieces;
    Bytes stream;
    // Seven 100000-byte pieces of unlike kinds force blocks to be closed in the middle of pieces.
    for (const char* kind : {"text", "zeros", "binary", "random", "abc", "period3", "text"}) {
        pieces.push_back(sample_data(kind, 100000));
        stream.insert(stream.end(), pieces.back().begin(), pieces.back().end());
    }
    const ULONG buffsize = 1474560;
    const auto blocks = write_blocks(CVCOMPR_METHOD_LZS, pieces, buffsize);
    ASSERT_GT(blocks.size(), 3U);
    size_t at = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        Bytes out;
        EXPECT_EQ(read_block(CVCOMPR_METHOD_LZS, blocks[i], buffsize, out), CVCOMPR_SOURCE_DONE) << i;
        ASSERT_EQ(out.size(), blocks[i].holds) << i;
        // at walks through the stream; block i must give back exactly the next holds bytes.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin() + at)) << i;
        at += out.size();
    }
    EXPECT_EQ(at, stream.size());
}

// Without a bound a block of zeros holds far more than a 360 KB set's media buffer; with the
// buffer size as bound every block reads back whole.
TEST(CvcomprLzs, UnitBoundKeepsBlocksWithinTheMediaBuffer) {
    const ULONG buffsize = 368640;
    const std::vector<Bytes> zeros{sample_data("zeros", 3000000)};
    const auto unbounded = write_blocks(CVCOMPR_METHOD_LZS, zeros, 0);
    // Zeros compress so far that the first unbounded block holds more than the 368640-byte buffer.
    // The decode then fills dn and returns neither bit.
    ASSERT_GT(unbounded.front().holds, buffsize);
    Bytes out;
    EXPECT_EQ(read_block(CVCOMPR_METHOD_LZS, unbounded.front(), buffsize, out), 0U)
        << "the surplus does not fit and the unit does not end";

    const auto bounded = write_blocks(CVCOMPR_METHOD_LZS, zeros, buffsize);
    size_t total = 0;
    for (const Block& b : bounded) {
        EXPECT_LE(b.holds, buffsize);
        EXPECT_EQ(read_block(CVCOMPR_METHOD_LZS, b, buffsize, out), CVCOMPR_SOURCE_DONE);
        EXPECT_EQ(out.size(), b.holds);
        EXPECT_EQ(out, Bytes(b.holds, 0));
        total += b.holds;
    }
    EXPECT_EQ(total, zeros.front().size());
    // The count is ceil(3000000 / 368640): (3000000 + 368639) / 368640 = 9 blocks.
    EXPECT_EQ(bounded.size(), (zeros.front().size() + buffsize - 1) / buffsize);
}

// 20000 + 9697 = 29697 bytes, one more than kDataArea. The second piece meets a block with 9696
// bytes of room, fills it and sets CVCOMPR_DEST_FULL. Its last byte goes alone into block 2, and
// the flush then copies the full 46-byte text after it.
TEST(CvcomprCopy, BlocksHoldTheStreamAsItIs) {
    const std::vector<Bytes> pieces{sample_data("text", 20000), sample_data("random", 9697)};
    const auto blocks = write_blocks(CVCOMPR_METHOD_NONE, pieces, 0);
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(blocks[0].holds, kDataArea);
    EXPECT_EQ(blocks[1].holds, 1U);
    EXPECT_EQ(blocks[1].used, 1U + 46U) << "the byte and the marker text";
    EXPECT_TRUE(std::equal(pieces[0].begin(), pieces[0].end(), blocks[0].area.begin()));
}

}  // namespace
