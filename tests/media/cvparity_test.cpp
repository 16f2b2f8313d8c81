// The erasure code of the parity disks: every choice of lost data streams and parity rows up to
// the parity count is rebuilt exactly, one more is refused, the parity gathered disk by disk and
// piece by piece (with pieces repeated) is the parity of the whole, and a header is read back
// only when every byte of it is sound.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "media/cvparity.h"

namespace {

using Streams = std::vector<std::vector<BYTE>>;

Streams random_streams(std::size_t disks, ULONG length, unsigned seed) {
    std::mt19937 random(seed);
    Streams s(disks, std::vector<BYTE>(length));
    for (auto& stream : s) {
        for (BYTE& b : stream) b = BYTE(random());
    }
    return s;
}

cvparity::Encoder encode(const Streams& data, ULONG parity, ULONG length) {
    cvparity::Encoder enc;
    enc.start(parity, length);
    for (ULONG d = 0; d < data.size(); ++d) EXPECT_TRUE(enc.add(d + 1, 0, data[d]));
    return enc;
}

// Rebuilds with the data streams and parity rows whose bit is set in `lost` gone (data first).
bool rebuild_without(const Streams& data, const cvparity::Encoder& enc, unsigned lost,
                     Streams& rebuilt) {
    const ULONG k = ULONG(data.size()), n = enc.parity(), length = enc.length();
    std::vector<const BYTE*> d(k), p(n);
    std::vector<BYTE*> out(k, nullptr);
    rebuilt.assign(k, std::vector<BYTE>(length, 0));
    for (ULONG i = 0; i < k; ++i) {
        d[i] = (lost >> i & 1) ? nullptr : data[i].data();
        if (d[i] == nullptr) out[i] = rebuilt[i].data();
    }
    for (ULONG i = 0; i < n; ++i) p[i] = (lost >> (k + i) & 1) ? nullptr : enc.row(i).data();
    return cvparity::rebuild(length, d, p, out);
}

TEST(CvParity, EveryChoiceOfUpToNLostDisksIsRebuiltAndOneMoreIsRefused) {
    // Lengths below and above the vector widths of the library's kernels.
    for (const ULONG length : {1u, 31u, 100u, 4096u}) {
        for (const ULONG n : {1u, 2u, 3u}) {
            const Streams data = random_streams(5, length, length * 10 + n);
            const cvparity::Encoder enc = encode(data, n, length);
            const ULONG disks = 5 + n;
            for (unsigned lost = 0; lost < (1u << disks); ++lost) {
                const ULONG count = ULONG(__builtin_popcount(lost));
                Streams rebuilt;
                const bool ok = rebuild_without(data, enc, lost, rebuilt);
                const ULONG lost_data = ULONG(__builtin_popcount(lost & 0x1F));
                const ULONG kept_parity = n - (count - lost_data);
                ASSERT_EQ(ok, lost_data <= kept_parity)
                    << "length " << length << " n " << n << " lost " << lost;
                for (ULONG i = 0; ok && i < 5; ++i) {
                    if (lost >> i & 1) {
                        ASSERT_EQ(rebuilt[i], data[i]) << "disk " << i + 1;
                    }
                }
            }
        }
    }
}

TEST(CvParity, ParityGathersInPiecesOnceEachAndAbsentDisksAddNothing) {
    const ULONG length = 3000;
    Streams data = random_streams(3, length, 5);
    data[2].resize(1234);  // a last disk its files fill in part
    const cvparity::Encoder whole = [&] {
        Streams padded = data;
        padded[2].resize(length, 0);
        return encode(padded, 2, length);
    }();
    cvparity::Encoder pieces;
    pieces.start(2, length);
    for (ULONG d = 0; d < 3; ++d) {
        const std::vector<BYTE>& s = data[d];
        for (ULONG at = 0; at < s.size(); at += 700) {
            const ULONG n = std::min<ULONG>(700, ULONG(s.size()) - at);
            ASSERT_TRUE(pieces.add(d + 1, at, {s.data() + at, n}));
            // A write repeated after a failure: the same bytes again, not added twice.
            ASSERT_TRUE(pieces.add(d + 1, at, {s.data() + at, n}));
        }
        EXPECT_EQ(pieces.added(d + 1), s.size());
        EXPECT_EQ(pieces.disk_crc(d + 1), cvparity::crc32(s));
    }
    EXPECT_FALSE(pieces.add(1, length - 10, std::vector<BYTE>(20))) << "past the stream's end";
    EXPECT_FALSE(pieces.add(4, 10, std::vector<BYTE>(5))) << "a gap";
    for (ULONG p = 0; p < 2; ++p) EXPECT_EQ(pieces.row(p), whole.row(p));
}

TEST(CvParity, TheChecksumIsGzipsCrc32) {
    const std::string text = "123456789";
    const std::span<const BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()), text.size());
    EXPECT_EQ(cvparity::crc32(bytes), 0xCBF43926u);
    EXPECT_EQ(cvparity::crc32(bytes.subspan(4), cvparity::crc32(bytes.first(4))), 0xCBF43926u);
}

TEST(CvParity, AHeaderIsReadBackOnlyWhole) {
    cvparity::Header h;
    h.mediaid = 1;
    h.maxblockid = 11;
    h.disks = 3;
    h.parity = 2;
    h.number = 2;
    h.streamsize = 11 * 32768;
    h.lastblocks = 4;
    h.indexsize = 500;
    h.copysize = 32768;
    h.setid = 0x12345678;
    h.fdate = 0x5A2D;
    h.ftime = 0x8C20;
    std::copy_n("CORVANE SET     ", 16, h.label);
    h.paritycrc = 0xCAFEBABE;
    h.diskcrc = {1, 2, 3};
    const std::vector<BYTE> bytes = cvparity::write_header(h);
    ASSERT_EQ(bytes.size(), cvparity::header_size(3));
    cvparity::Header back;
    ASSERT_TRUE(cvparity::read_header(bytes, back));
    EXPECT_EQ(back.diskcrc, h.diskcrc);
    EXPECT_EQ(back.used(3), 4 * 32768 + 500 + 32768u);
    EXPECT_EQ(back.used(1), 11 * 32768u);
    EXPECT_EQ(back.setid, h.setid);
    EXPECT_EQ(back.paritycrc, h.paritycrc);
    // Any byte changed, or the header cut short, and it is not taken.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::vector<BYTE> bad = bytes;
        bad[i] ^= 0x40;
        EXPECT_FALSE(cvparity::read_header(bad, back)) << "byte " << i;
    }
    EXPECT_FALSE(cvparity::read_header(std::span(bytes).first(bytes.size() - 1), back));
}

}  // namespace
