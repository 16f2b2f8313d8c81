// Tests of the Reed-Solomon block protection. Known answers come from a reference
// implementation of the field written here from its definition (GF(2^8) modulo
// x^8 + x^7 + x^2 + x + 1, generator 2), not from the module's tables.
#include "media/reed.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr unsigned kRows = 32;
constexpr unsigned kRowLen = 1024;
constexpr unsigned kBlock = kRows * kRowLen;

// Multiplication bit by bit: shift-and-add with reduction by 0x187.
UCHAR ref_mul(UCHAR a, UCHAR b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1U << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x187;
    }
    return static_cast<UCHAR>(r);
}

UCHAR ref_inv(UCHAR a) {
    for (unsigned b = 1; b < 256; ++b) {
        if (ref_mul(a, static_cast<UCHAR>(b)) == 1) return static_cast<UCHAR>(b);
    }
    return 0;
}

UCHAR ref_pow(UCHAR a, unsigned e) {
    UCHAR r = 1;
    for (unsigned i = 0; i < e; ++i) r = ref_mul(r, a);
    return r;
}

// Coefficients of g(x) = (x + alpha^-1)(x + 1)(x + alpha), highest power first.
std::array<UCHAR, 4> ref_generator() {
    std::vector<UCHAR> g{1};
    for (UCHAR root : {ref_inv(2), UCHAR{1}, UCHAR{2}}) {
        std::vector<UCHAR> next(g.size() + 1, 0);
        for (size_t i = 0; i < g.size(); ++i) {
            next[i] ^= g[i];
            next[i + 1] ^= ref_mul(g[i], root);
        }
        g = next;
    }
    return {g[0], g[1], g[2], g[3]};
}

// Check symbols of one column: remainder of D(x) x^3 divided by g(x) by long division.
std::array<UCHAR, 3> ref_check(const std::vector<UCHAR>& data) {
    const auto g = ref_generator();
    std::vector<UCHAR> work(data);
    work.resize(data.size() + 3, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        const UCHAR lead = work[i];
        for (int k = 0; k < 4; ++k) work[i + k] ^= ref_mul(lead, g[k]);
    }
    return {work[data.size()], work[data.size() + 1], work[data.size() + 2]};
}

// Value of a column's polynomial (row 0 the highest power) at x, by Horner's rule.
UCHAR ref_eval(const UCHAR* column, unsigned stride, unsigned rows, UCHAR x) {
    UCHAR v = 0;
    for (unsigned r = 0; r < rows; ++r) v = ref_mul(v, x) ^ column[r * stride];
    return v;
}

std::vector<UCHAR> random_block(unsigned seed, unsigned rows = kRows, unsigned rowlen = kRowLen) {
    std::mt19937 rng(seed);
    std::vector<UCHAR> block(rows * rowlen);
    for (auto& b : block) b = static_cast<UCHAR>(rng());
    return block;
}

class ReedTest : public ::testing::Test {
protected:
    void SetUp() override { rds_InitReed(kRowLen); }
    void TearDown() override { rds_InitReed(kRowLen); }
};

TEST_F(ReedTest, TablesMatchTheFieldDefinition) {
    EXPECT_EQ(rds_exptup[255], 1);
    EXPECT_EQ(rds_exptup[510], 1);
    EXPECT_EQ(rds_exptup[511], 2);
    EXPECT_EQ(rds_tupexp[0], 0);
    EXPECT_EQ(rds_tupexp[1], 0);
    EXPECT_EQ(rds_tupexp[2], 1);
    EXPECT_EQ(ref_inv(2), 0xC3);
    EXPECT_EQ(ref_mul(0xC3, 0xC3), 0xA2);
    EXPECT_EQ(rds_dtup(1, 2), 0xC3);
    EXPECT_EQ(rds_etup(0xC3, 2), 0xA2);
    const auto g = ref_generator();
    EXPECT_EQ(g, (std::array<UCHAR, 4>{1, 0xC0, 0xC0, 1}));
    for (unsigned i = 0; i < 255; ++i) {
        EXPECT_EQ(rds_exptup[i], ref_pow(2, i)) << i;
        EXPECT_EQ(rds_exptup[i + 255], rds_exptup[i]) << i;
        EXPECT_EQ(rds_tupexp[rds_exptup[i]], i) << i;
    }
    for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(rds_xC0[v], ref_mul(v, 0xC0)) << v;
}

TEST_F(ReedTest, FieldOperationsAgreeWithReference) {
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const UCHAR p = ref_mul(a, b);
            ASSERT_EQ(rds_mtup(a, b), p) << a << "*" << b;
            if (b != 0) {
                ASSERT_EQ(rds_dtup(p, b), a) << a << "*" << b << "/" << b;
            }
        }
        EXPECT_EQ(rds_dtup(a, 0), 0);
    }
    for (unsigned a : {0u, 1u, 2u, 3u, 0x53u, 0xC3u, 0xFFu}) {
        for (unsigned e : {0u, 1u, 2u, 7u, 254u, 255u, 256u, 1000u}) {
            const UCHAR expect = a == 0 ? 0 : ref_pow(a, e);
            EXPECT_EQ(rds_etup(a, e), expect) << a << "^" << e;
        }
    }
}

TEST_F(ReedTest, ZeroDataGivesZeroCheckRows) {
    std::vector<UCHAR> block(kBlock, 0xEE);
    std::fill(block.begin(), block.begin() + 29 * kRowLen, 0);
    rds_MakeCRC(block.data(), kRows);
    EXPECT_EQ(std::vector<UCHAR>(kBlock, 0), block);
    EXPECT_EQ(rds_ReadCheck(block.data(), kRows), 0);
}

// Known answers for several row lengths, including ones that are not a multiple of the
// module's column chunk, and a block with fewer rows.
TEST_F(ReedTest, CheckRowsMatchLongDivision) {
    struct Case {
        unsigned rowlen, rows;
    };
    for (Case c : {Case{1024, 32}, Case{16, 32}, Case{100, 32}, Case{1, 32}, Case{200, 7}}) {
        rds_InitReed(c.rowlen);
        auto block = random_block(c.rowlen * 131 + c.rows, c.rows, c.rowlen);
        rds_MakeCRC(block.data(), c.rows);
        for (unsigned j = 0; j < c.rowlen; ++j) {
            std::vector<UCHAR> data;
            for (unsigned r = 0; r + 3 < c.rows; ++r) data.push_back(block[r * c.rowlen + j]);
            const auto check = ref_check(data);
            for (unsigned k = 0; k < 3; ++k) {
                ASSERT_EQ(block[(c.rows - 3 + k) * c.rowlen + j], check[k])
                    << "row length " << c.rowlen << " column " << j << " check row " << k;
            }
            for (UCHAR root : {UCHAR{0xC3}, UCHAR{1}, UCHAR{2}}) {
                ASSERT_EQ(ref_eval(block.data() + j, c.rowlen, c.rows, root), 0);
            }
            UCHAR s1 = 9, s2 = 9, s3 = 9;
            rds_gets1s2s3(block.data() + j, c.rows - 1, &s1, &s2, &s3);
            ASSERT_EQ(s1 | s2 | s3, 0);
        }
        EXPECT_EQ(rds_ReadCheck(block.data(), c.rows), 0);
    }
}

TEST_F(ReedTest, SyndromesAreTheColumnValuesAtTheRoots) {
    auto block = random_block(7);
    rds_MakeCRC(block.data(), kRows);
    block[5 * kRowLen + 3] ^= 0x5A;
    block[20 * kRowLen + 3] ^= 0x11;
    UCHAR s1, s2, s3;
    rds_gets1s2s3(block.data() + 3, kRows - 1, &s1, &s2, &s3);
    EXPECT_EQ(s1, ref_eval(block.data() + 3, kRowLen, kRows, 0xC3));
    EXPECT_EQ(s2, ref_eval(block.data() + 3, kRowLen, kRows, 1));
    EXPECT_EQ(s3, ref_eval(block.data() + 3, kRowLen, kRows, 2));
    EXPECT_EQ(s2, 0x5A ^ 0x11);
}

TEST_F(ReedTest, EverySingleRowCorruptionIsCorrected) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        auto original = random_block(seed);
        rds_MakeCRC(original.data(), kRows);
        std::mt19937 rng(seed * 977);
        for (unsigned row = 0; row < kRows; ++row) {
            auto block = original;
            // The whole row replaced by other bytes, plus a variant touching only a few.
            for (unsigned j = 0; j < kRowLen; ++j) {
                block[row * kRowLen + j] = static_cast<UCHAR>(rng());
            }
            block[row * kRowLen] = original[row * kRowLen] ^ 0x80;
            ASSERT_EQ(rds_ReadCheck(block.data(), kRows), 1) << "row " << row;
            ASSERT_EQ(rds_Correct(block.data(), kRows, 0, 0, 0, 0), 0) << "row " << row;
            ASSERT_EQ(block, original) << "row " << row;

            block[row * kRowLen + 1000] ^= 0xFF;
            block[row * kRowLen + 1023] ^= 0x01;
            ASSERT_EQ(rds_Correct(block.data(), kRows, 0, 0, 0, 0), 0) << "row " << row;
            ASSERT_EQ(block, original) << "row " << row;
        }
    }
}

TEST_F(ReedTest, TwoErrorsInOneColumnAreNotCorrected) {
    auto block = random_block(11);
    rds_MakeCRC(block.data(), kRows);
    block[2 * kRowLen + 40] ^= 0x01;
    block[9 * kRowLen + 40] ^= 0x07;
    EXPECT_EQ(rds_ReadCheck(block.data(), kRows), 1);
    EXPECT_EQ(rds_Correct(block.data(), kRows, 0, 0, 0, 0), 1);
}

// Equal errors cancel in a column's sum; the syndromes at alpha and alpha^-1 still see them,
// wherever the rows lie (data or check rows) and however many equal errors there are.
TEST_F(ReedTest, EqualErrorsInOneColumnAreSeenByTheReadCheck) {
    struct Case { unsigned rows[4]; unsigned count; unsigned column; UCHAR pattern; };
    const Case cases[] = {
        {{4, 30}, 2, 100, 0x3C}, {{0, 31}, 2, 0, 0x01}, {{29, 30}, 2, 1023, 0xFF},
        {{1, 2, 3, 4}, 4, 512, 0x80}, {{7, 8, 9}, 3, 63, 0x5A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << " rows " << c.count);
        auto block = random_block(12);
        rds_MakeCRC(block.data(), kRows);
        for (unsigned k = 0; k < c.count; ++k) block[c.rows[k] * kRowLen + c.column] ^= c.pattern;
        EXPECT_EQ(rds_ReadCheck(block.data(), kRows), 1);
    }
}

// Correction goes column by column and stops at the first one it cannot correct.
TEST_F(ReedTest, CorrectionStopsAtTheFirstUncorrectableColumn) {
    auto original = random_block(13);
    rds_MakeCRC(original.data(), kRows);
    auto block = original;
    block[1 * kRowLen + 5] ^= 0x21;    // column 5: one error
    block[3 * kRowLen + 10] ^= 0x01;   // column 10: two errors
    block[17 * kRowLen + 10] ^= 0x02;
    block[8 * kRowLen + 20] ^= 0x44;   // column 20: one error, after the failing column
    EXPECT_EQ(rds_Correct(block.data(), kRows, 0, 0, 0, 0), 1);
    EXPECT_EQ(block[1 * kRowLen + 5], original[1 * kRowLen + 5]);
    EXPECT_EQ(block[8 * kRowLen + 20], original[8 * kRowLen + 20] ^ 0x44);
}

// Three errors chosen so that the syndromes at 1 and at alpha vanish while the one at
// alpha^-1 does not: no single error explains that, and the column must be reported.
TEST_F(ReedTest, SyndromesThatFitNoSingleErrorAreRejected) {
    auto block = random_block(14);
    rds_MakeCRC(block.data(), kRows);
    const unsigned n = kRows - 1;
    const unsigned ra = 3, rb = 12, rc = 25;
    const UCHAR xa = ref_pow(2, n - ra), xb = ref_pow(2, n - rb), xc = ref_pow(2, n - rc);
    const UCHAR ea = 0x01;
    const UCHAR eb = ref_mul(ref_mul(ea, xa ^ xc), ref_inv(xb ^ xc));
    const UCHAR ec = ea ^ eb;
    block[ra * kRowLen + 7] ^= ea;
    block[rb * kRowLen + 7] ^= eb;
    block[rc * kRowLen + 7] ^= ec;
    UCHAR s1, s2, s3;
    rds_gets1s2s3(block.data() + 7, n, &s1, &s2, &s3);
    ASSERT_NE(s1, 0);
    ASSERT_EQ(s2, 0);
    ASSERT_EQ(s3, 0);
    EXPECT_EQ(rds_failure(block.data() + 7, n, s1, s2, s3), 1);
    EXPECT_EQ(rds_Correct(block.data(), kRows, 0, 0, 0, 0), 1);
}

TEST_F(ReedTest, KnownBadRowsAreRecomputed) {
    auto original = random_block(15);
    rds_MakeCRC(original.data(), kRows);
    struct Case {
        UCHAR count, e1, e2, e3;
    };
    for (Case c : {Case{1, 0, 0, 0}, Case{1, 31, 0, 0}, Case{2, 4, 29, 0}, Case{3, 0, 15, 30},
                   Case{3, 28, 29, 31}}) {
        auto block = original;
        std::mt19937 rng(c.e1 + c.e2 * 7 + c.e3 * 31);
        const UCHAR rows[3] = {c.e1, c.e2, c.e3};
        for (unsigned k = 0; k < c.count; ++k) {
            for (unsigned j = 0; j < kRowLen; ++j) block[rows[k] * kRowLen + j] = rng();
        }
        EXPECT_EQ(rds_Correct(block.data(), kRows, c.count, c.e1, c.e2, c.e3), 0)
            << int(c.count) << " rows";
        EXPECT_EQ(block, original) << int(c.count) << " rows";
    }
    // A damaged row that is not among the known ones contradicts the spare syndromes.
    auto block = original;
    block[6 * kRowLen + 9] ^= 0x10;
    EXPECT_EQ(rds_Correct(block.data(), kRows, 1, 20, 0, 0), 1);
    // Bad arguments change nothing.
    block = original;
    block[6 * kRowLen + 9] ^= 0x10;
    const auto damaged = block;
    EXPECT_EQ(rds_Correct(block.data(), kRows, 4, 1, 2, 3), 1);
    EXPECT_EQ(rds_Correct(block.data(), kRows, 1, 32, 0, 0), 1);
    EXPECT_EQ(rds_Correct(block.data(), kRows, 2, 6, 6, 0), 1);
    EXPECT_EQ(block, damaged);
}

}  // namespace
