#include "media/reed.h"

#include <cstddef>
#include <cstring>

USHORT cmd_BytesPerSector = 1024;

// The check-row loop is plain byte arithmetic that the compiler vectorises; on x86-64 with
// glibc an AVX2 copy of it is chosen at load time where the processor has AVX2 (twice the
// width of the baseline SSE2). GCC only: clang 14 emits no resolver for a function that its
// own translation unit does not call.
// The thread sanitizer's runtime is not ready when the dynamic loader runs the clones' resolver,
// so sanitized builds take the portable loop.
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define REED_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define REED_VECTOR_CLONES
#endif

namespace {

// Multiplication by alpha: a shift, reduced by 0x187 when the top bit falls out. Written
// without a branch so that loops over many bytes vectorise.
constexpr UCHAR xtime(UCHAR v) {
    return static_cast<UCHAR>(static_cast<UCHAR>(v << 1) ^ (static_cast<UCHAR>(0U - (v >> 7)) & 0x87U));
}

// v * 0xC0 = v * (alpha + 1) * alpha^6, by shifts and exclusive-ors only; the table `rds_xC0`
// holds the same products for the column-at-a-time paths.
constexpr UCHAR times_c0(UCHAR v) {
    UCHAR y = static_cast<UCHAR>(v ^ xtime(v));
    for (int i = 0; i < 6; ++i) y = xtime(y);
    return y;
}

struct FieldTables {
    std::array<UCHAR, 512> exptup{};
    std::array<UCHAR, 256> tupexp{};
    std::array<UCHAR, 256> xc0{};
};

constexpr FieldTables build_tables() {
    FieldTables t;
    UCHAR v = 1;
    for (int i = 0; i < 255; ++i) {
        t.exptup[i] = v;
        t.tupexp[v] = static_cast<UCHAR>(i);
        v = xtime(v);
    }
    for (int i = 0; i < 255; ++i) t.exptup[255 + i] = t.exptup[i];
    t.exptup[510] = t.exptup[0];
    t.exptup[511] = t.exptup[1];
    for (int i = 0; i < 256; ++i) t.xc0[i] = times_c0(static_cast<UCHAR>(i));
    return t;
}

constexpr FieldTables kTables = build_tables();

static_assert(kTables.exptup[255] == 1 && kTables.exptup[510] == 1 && kTables.exptup[511] == 2);
static_assert(kTables.xc0[1] == 0xC0);

constexpr UCHAR kAlphaInv = 0xC3;   // alpha^-1
constexpr UCHAR kAlphaInv2 = 0xA2;  // alpha^-2

// Columns handled together by the block loops; a multiple of every vector width in use.
constexpr std::size_t kChunk = 64;

template <std::size_t W>
inline void make_check_chunk(PUCHAR col, std::size_t bps, unsigned data_rows) {
    UCHAR p0[W] = {}, p1[W] = {}, p2[W] = {};
    for (unsigned r = 0; r < data_rows; ++r) {
        const UCHAR* row = col + r * bps;
        for (std::size_t j = 0; j < W; ++j) {
            const UCHAR k = static_cast<UCHAR>(p2[j] ^ row[j]);
            const UCHAR t = times_c0(k);
            p2[j] = static_cast<UCHAR>(p1[j] ^ t);
            p1[j] = static_cast<UCHAR>(p0[j] ^ t);
            p0[j] = k;
        }
    }
    std::memcpy(col + data_rows * bps, p2, W);
    std::memcpy(col + (data_rows + 1) * bps, p1, W);
    std::memcpy(col + (data_rows + 2) * bps, p0, W);
}

// Division by alpha: a shift, with alpha^-1 = 0xC3 folded in when the low bit falls out.
constexpr UCHAR xtime_inv(UCHAR v) {
    return static_cast<UCHAR>((v >> 1) ^ (static_cast<UCHAR>(0U - (v & 1U)) & kAlphaInv));
}
static_assert(xtime_inv(xtime(0x5A)) == 0x5A && xtime_inv(1) == kAlphaInv);

// True when some column of the chunk is not a codeword: its polynomial (row 0 the highest
// power) is evaluated by Horner's rule at the three roots of g(x) at once.
template <std::size_t W>
inline bool chunk_syndromes_nonzero(const UCHAR* col, std::size_t bps, unsigned rows) {
    UCHAR at_one[W] = {}, at_alpha[W] = {}, at_inverse[W] = {};
    for (unsigned r = 0; r < rows; ++r) {
        const UCHAR* row = col + r * bps;
        for (std::size_t j = 0; j < W; ++j) {
            at_one[j] = static_cast<UCHAR>(at_one[j] ^ row[j]);
            at_alpha[j] = static_cast<UCHAR>(xtime(at_alpha[j]) ^ row[j]);
            at_inverse[j] = static_cast<UCHAR>(xtime_inv(at_inverse[j]) ^ row[j]);
        }
    }
    UCHAR any = 0;
    for (std::size_t j = 0; j < W; ++j) any = static_cast<UCHAR>(any | at_one[j] | at_alpha[j] | at_inverse[j]);
    return any != 0;
}

// Error locator X = alpha^L for an error in row `row` of a column whose last row is n.
inline UCHAR locator(unsigned n, unsigned row) { return kTables.exptup[n - row]; }

// Recomputes the bytes of the known bad rows of one column from its syndromes (m = 1..3 rows).
// Returns false when the syndromes not used for solving contradict the result.
bool correct_known_rows(PUCHAR column, unsigned n, unsigned m, const UCHAR* rows, UCHAR s1,
                        UCHAR s2, UCHAR s3) {
    const std::size_t bps = cmd_BytesPerSector;
    UCHAR e[3] = {};
    UCHAR x[3] = {};
    for (unsigned k = 0; k < m; ++k) x[k] = locator(n, rows[k]);
    if (m == 1) {
        e[0] = s2;
        if (rds_dtup(e[0], x[0]) != s1 || rds_mtup(e[0], x[0]) != s3) return false;
    } else if (m == 2) {
        e[0] = rds_dtup(s3 ^ rds_mtup(s2, x[1]), x[0] ^ x[1]);
        e[1] = s2 ^ e[0];
        if ((rds_dtup(e[0], x[0]) ^ rds_dtup(e[1], x[1])) != s1) return false;
    } else {
        // With y_k = e_k / X_k the syndromes are sum y_k X_k^j for j = 0, 1, 2: a Vandermonde
        // system whose solution for one unknown is
        // y_a = (S3 + S2 (X_b + X_c) + S1 X_b X_c) / ((X_a + X_b)(X_a + X_c)).
        for (unsigned a = 0; a < 3; ++a) {
            const UCHAR xb = x[(a + 1) % 3];
            const UCHAR xc = x[(a + 2) % 3];
            const UCHAR num = s3 ^ rds_mtup(s2, xb ^ xc) ^ rds_mtup(s1, rds_mtup(xb, xc));
            const UCHAR den = rds_mtup(x[a] ^ xb, x[a] ^ xc);
            e[a] = rds_mtup(rds_dtup(num, den), x[a]);
        }
    }
    for (unsigned k = 0; k < m; ++k) column[rows[k] * bps] ^= e[k];
    return true;
}

}  // namespace

const std::array<UCHAR, 512> rds_exptup = kTables.exptup;
const std::array<UCHAR, 256> rds_tupexp = kTables.tupexp;
const std::array<UCHAR, 256> rds_xC0 = kTables.xc0;

void rds_InitReed(USHORT bytes) { cmd_BytesPerSector = bytes; }

UCHAR rds_mtup(UCHAR tup1, UCHAR tup2) {
    if (tup1 == 0 || tup2 == 0) return 0;
    return rds_exptup[rds_tupexp[tup1] + rds_tupexp[tup2]];
}

UCHAR rds_dtup(UCHAR tup1, UCHAR tup2) {
    if (tup1 == 0 || tup2 == 0) return 0;
    return rds_exptup[rds_tupexp[tup1] - rds_tupexp[tup2] + 255];
}

UCHAR rds_etup(UCHAR tup1, ULONG xpnt) {
    if (tup1 == 0) return 0;
    return rds_exptup[(static_cast<std::uint64_t>(xpnt) * rds_tupexp[tup1]) % 255];
}

REED_VECTOR_CLONES void rds_MakeCRC(PUCHAR array, UCHAR count) {
    if (count < 3) return;
    const std::size_t bps = cmd_BytesPerSector;
    const unsigned data_rows = count - 3U;
    std::size_t c = 0;
    for (; c + kChunk <= bps; c += kChunk) make_check_chunk<kChunk>(array + c, bps, data_rows);
    for (; c < bps; ++c) make_check_chunk<1>(array + c, bps, data_rows);
}

REED_VECTOR_CLONES USHORT rds_ReadCheck(const UCHAR* array, UCHAR count) {
    const std::size_t bps = cmd_BytesPerSector;
    std::size_t c = 0;
    for (; c + kChunk <= bps; c += kChunk) {
        if (chunk_syndromes_nonzero<kChunk>(array + c, bps, count)) return 1;
    }
    for (; c < bps; ++c) {
        if (chunk_syndromes_nonzero<1>(array + c, bps, count)) return 1;
    }
    return 0;
}

void rds_gets1s2s3(const UCHAR* array, UCHAR count, PUCHAR ps1, PUCHAR ps2, PUCHAR ps3) {
    // Divide the column's polynomial by g(x); the remainder q x^2 + r x + s takes the same
    // values as the column at the three roots of g.
    const std::size_t bps = cmd_BytesPerSector;
    UCHAR q = 0, r = 0, s = 0;
    for (unsigned i = 0; i <= count; ++i) {
        const UCHAR t = rds_xC0[q];
        const UCHAR nq = t ^ r;
        const UCHAR nr = t ^ s;
        const UCHAR ns = q ^ array[i * bps];
        q = nq;
        r = nr;
        s = ns;
    }
    *ps1 = rds_mtup(kAlphaInv2, q) ^ rds_mtup(kAlphaInv, r) ^ s;
    *ps2 = q ^ r ^ s;
    *ps3 = rds_mtup(4, q) ^ rds_mtup(2, r) ^ s;
}

USHORT rds_failure(PUCHAR array, UCHAR count, UCHAR s1, UCHAR s2, UCHAR s3) {
    // One error of value e at term x^L gives s1 = e alpha^-L, s2 = e, s3 = e alpha^L: all three
    // are non-zero. A zero s2 or s3 beside a non-zero s1 is more than one error; without this
    // test it would pass the locator check below with e = 0 and leave the column invalid.
    if (s1 == 0 || s2 == 0 || s3 == 0) return 1;
    const unsigned L = rds_tupexp[rds_dtup(s2, s1)];
    if (L > count) return 1;
    if (rds_mtup(s2, rds_exptup[L]) != s3) return 1;
    array[(count - L) * static_cast<std::size_t>(cmd_BytesPerSector)] ^= s2;
    return 0;
}

USHORT rds_Correct(PUCHAR array, UCHAR count, UCHAR CRC_errors, UCHAR e1, UCHAR e2, UCHAR e3) {
    if (count < 3) return 1;
    const unsigned n = count - 1U;
    const UCHAR rows[3] = {e1, e2, e3};
    if (CRC_errors > 3) return 1;
    for (unsigned k = 0; k < CRC_errors; ++k) {
        if (rows[k] > n) return 1;
        for (unsigned j = 0; j < k; ++j) {
            if (rows[j] == rows[k]) return 1;
        }
    }
    const std::size_t bps = cmd_BytesPerSector;
    for (std::size_t j = 0; j < bps; ++j) {
        PUCHAR column = array + j;
        UCHAR s1, s2, s3;
        rds_gets1s2s3(column, static_cast<UCHAR>(n), &s1, &s2, &s3);
        if ((s1 | s2 | s3) == 0) continue;
        if (CRC_errors == 0) {
            if (rds_failure(column, static_cast<UCHAR>(n), s1, s2, s3) != 0) return 1;
        } else if (!correct_known_rows(column, n, CRC_errors, rows, s1, s2, s3)) {
            return 1;
        }
    }
    return 0;
}
