// Reed-Solomon protection of block files. A block is seen as `count` rows of
// `cmd_BytesPerSector` bytes (32 rows of 1 024 for every block file); column j is byte j of
// every row. Each column is a codeword over GF(256) (primitive polynomial 0x187, generator
// alpha = 2) with three check symbols in its last three rows, generator polynomial
// g(x) = (x + alpha^-1)(x + 1)(x + alpha) = x^3 + 0xC0 x^2 + 0xC0 x + 1, row 0 being the highest
// power. One wrong byte per column is corrected, so damage confined to one row of a block,
// whatever its extent inside the row, is repaired completely.
//
// Threads: the field tables are constant and may be read from any thread. `cmd_BytesPerSector`
// is one module-wide word set by `rds_InitReed` when a volume opens; the block functions read
// it, so blocks of different row lengths must not be processed on two threads at once.
#pragma once

#include <array>

#include "platform/basetypes.h"

// Row length in bytes used by the block functions below. Starts at 1 024.
extern USHORT cmd_BytesPerSector;

// alpha^i for i = 0..254, the same 255 values again at 255..509, then 1 at 510 and 2 at 511,
// so that sums and differences of two logarithms index it without reduction.
extern const std::array<UCHAR, 512> rds_exptup;
// Logarithm to base alpha of every non-zero byte; entry 0 holds 0.
extern const std::array<UCHAR, 256> rds_tupexp;
// v * 0xC0 for every byte v (the generator's middle coefficients).
extern const std::array<UCHAR, 256> rds_xC0;

// Sets the row length of the block functions. The field tables are built at compile time, so
// nothing else needs preparing.
void rds_InitReed(USHORT bytes);

// Field arithmetic. A zero operand gives 0 (also for a zero divisor, which has no quotient).
UCHAR rds_mtup(UCHAR tup1, UCHAR tup2);
UCHAR rds_dtup(UCHAR tup1, UCHAR tup2);
// tup1 raised to xpnt; 0 when tup1 is 0, 1 when xpnt is 0 and tup1 is not.
UCHAR rds_etup(UCHAR tup1, ULONG xpnt);

// Computes the check rows count-3..count-1 of every column from data rows 0..count-4 and
// stores them. Requires count >= 3; with fewer rows nothing is written.
void rds_MakeCRC(PUCHAR array, UCHAR count);

// Check of a block as read: 1 when some column is not a codeword (one of its three syndromes,
// at alpha^-1, 1 and alpha, is not zero), else 0. Two equal errors in one column, which cancel
// in the column's sum, are caught by the other two.
USHORT rds_ReadCheck(const UCHAR* array, UCHAR count);

// Corrects the block in place, column by column. Returns 0 when every column is a valid
// codeword afterwards, 1 at the first column that cannot be corrected (columns before it stay
// corrected, columns after it are untouched).
// CRC_errors = 0: one wrong byte per column is found and corrected.
// CRC_errors = 1..3: rows e1..e3 (the first CRC_errors of them) are known to be bad; their
// bytes are recomputed in every column, and the remaining syndromes must confirm the result.
// More than 3 known rows, a known row outside 0..count-1 or a row named twice answer 1 without
// changing anything. Requires 3 <= count.
USHORT rds_Correct(PUCHAR array, UCHAR count, UCHAR CRC_errors, UCHAR e1, UCHAR e2, UCHAR e3);

// The three syndromes of one column: `array` points at its row-0 byte, rows follow at a
// distance of `cmd_BytesPerSector`, `count` is the index of the last row. ps1 receives the
// value of the column's polynomial at alpha^-1, ps2 at 1, ps3 at alpha.
void rds_gets1s2s3(const UCHAR* array, UCHAR count, PUCHAR ps1, PUCHAR ps2, PUCHAR ps3);

// Corrects one wrong byte in one column (laid out as for rds_gets1s2s3, `count` = index of the
// last row) from its non-zero syndromes. Returns 0 when the syndromes fit a single error, which
// is then repaired, else 1 with the column unchanged.
USHORT rds_failure(PUCHAR array, UCHAR count, UCHAR s1, UCHAR s2, UCHAR s3);
