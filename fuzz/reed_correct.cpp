// Fuzz target: rds_Correct on blocks built from arbitrary bytes. The first byte picks the case:
//  0  the bytes are the block as read from a disk: whatever the correction answers must hold
//     (0 means every column is a valid codeword afterwards);
//  1  a valid block with one row changed in arbitrary places: it must be restored exactly;
//  2  a valid block with one to three rows known to be bad and overwritten: it must be restored
//     exactly from the known rows.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/reed.h"

namespace {

constexpr std::size_t kRows = 32;
constexpr std::size_t kRowLen = 1024;
constexpr std::size_t kBlock = kRows * kRowLen;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Spreads the input over the block, repeating it, so short inputs still fill every row.
void fill(std::vector<UCHAR>& block, const uint8_t* data, size_t size) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = size == 0 ? 0 : static_cast<UCHAR>(data[i % size] + i / size);
    }
}

bool all_columns_valid(const std::vector<UCHAR>& block) {
    for (std::size_t j = 0; j < kRowLen; ++j) {
        UCHAR s1, s2, s3;
        rds_gets1s2s3(block.data() + j, kRows - 1, &s1, &s2, &s3);
        if ((s1 | s2 | s3) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rds_InitReed(kRowLen);
    if (size < 2) return 0;
    const unsigned mode = data[0] % 3;
    const uint8_t* rest = data + 1;
    const size_t restsize = size - 1;
    std::vector<UCHAR> block(kBlock);

    if (mode == 0) {
        // Raw bytes: the input is taken as it is, zero-padded, so that chosen damage patterns
        // reach the decoder unchanged.
        std::memcpy(block.data(), rest, restsize < kBlock ? restsize : kBlock);
        const USHORT result = rds_Correct(block.data(), kRows, 0, 0, 0, 0);
        if (result == 0) {
            require(all_columns_valid(block));
            require(rds_ReadCheck(block.data(), kRows) == 0);
        }
        return 0;
    }

    fill(block, rest, restsize);
    rds_MakeCRC(block.data(), kRows);
    const std::vector<UCHAR> original = block;
    const unsigned rowcount = mode == 1 ? 1 : 1 + rest[0] % 3;
    UCHAR rows[3] = {};
    for (unsigned k = 0; k < 3; ++k) {
        // Distinct rows chosen by the input.
        unsigned row = (k < restsize ? rest[k] : k) % kRows;
        for (unsigned j = 0; j < k; ++j) {
            if (rows[j] == row) {
                row = (row + 1) % kRows;
                j = static_cast<unsigned>(-1);
            }
        }
        rows[k] = static_cast<UCHAR>(row);
    }
    for (unsigned k = 0; k < rowcount; ++k) {
        // The damage inside the row: the input's bytes, exclusive-ored in from a position the
        // input also chooses, so both scattered bytes and whole rows occur.
        const std::size_t start = (restsize > 3 ? rest[3] * 4 : 0) % kRowLen;
        for (std::size_t i = 0; i < restsize && start + i < kRowLen; ++i) {
            block[rows[k] * kRowLen + start + i] ^= rest[i];
        }
    }
    if (mode == 1) {
        require(rds_Correct(block.data(), kRows, 0, 0, 0, 0) == 0);
    } else {
        require(rds_Correct(block.data(), kRows, static_cast<UCHAR>(rowcount), rows[0], rows[1],
                            rows[2]) == 0);
    }
    require(block == original);
    return 0;
}
