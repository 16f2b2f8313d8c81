// The index's protected copy "BAKINDEX.CVR": the index bytes laid out as stored blocks with
// check rows, so that damage confined to one row of each piece is corrected when it is read.
#include <algorithm>
#include <array>
#include <cstring>

#include "media/fdlogic.h"
#include "media/fdlogic_private.h"
#include "media/reed.h"

namespace fdlogic_detail {

std::uint64_t index_copy_size(std::uint64_t indexsize) {
    const std::uint64_t pieces =
        std::max<std::uint64_t>(1, (indexsize + FDLOGIC_DATA_AREA - 1) / FDLOGIC_DATA_AREA);
    return pieces * FDLOGIC_BLOCK_SIZE;
}

bool index_copy_fits(std::uint64_t indexsize, ULONG maxblockid) {
    return indexsize + index_copy_size(indexsize) <= std::uint64_t(maxblockid) * FDLOGIC_BLOCK_SIZE;
}

std::uint64_t index_files_size(std::uint64_t indexsize, ULONG maxblockid) {
    return index_copy_fits(indexsize, maxblockid) ? indexsize + index_copy_size(indexsize)
                                                  : indexsize;
}

std::vector<BYTE> make_index_copy(std::span<const BYTE> index) {
    std::vector<BYTE> copy(index_copy_size(index.size()), 0);
    const std::size_t pieces = copy.size() / FDLOGIC_BLOCK_SIZE;
    // The stream the pieces' data areas hold: the index, then as much of the end text as fits.
    std::vector<BYTE> stream(pieces * FDLOGIC_DATA_AREA, 0);
    std::copy(index.begin(), index.end(), stream.begin());
    const std::size_t text = std::min(kEndText.size(), stream.size() - index.size());
    std::memcpy(stream.data() + index.size(), kEndText.data(), text);
    for (std::size_t i = 0; i < pieces; ++i) {
        BYTE* piece = copy.data() + i * FDLOGIC_BLOCK_SIZE;
        std::memcpy(piece, stream.data() + i * FDLOGIC_DATA_AREA, FDLOGIC_DATA_AREA);
        rds_MakeCRC(piece, FDLOGIC_BLOCK_ROWS);
    }
    return copy;
}

ULONG read_index_copy(const std::string& name, std::size_t limit, IndexCopy& copy) {
    std::vector<BYTE> bytes;
    bool truncated = false;
    if (read_whole_file(name, limit, bytes, truncated) != FDLOGIC_RC_OK) {
        return FDLOGIC_RC_NOT_FOUND;
    }
    copy = IndexCopy{};
    // A piece cut short cannot be checked: it and what follows are lost.
    copy.cut = truncated || bytes.size() % FDLOGIC_BLOCK_SIZE != 0 || bytes.empty();
    const std::size_t pieces = bytes.size() / FDLOGIC_BLOCK_SIZE;
    copy.data.reserve(pieces * FDLOGIC_DATA_AREA);
    alignas(64) std::array<BYTE, FDLOGIC_BLOCK_SIZE> before;
    for (std::size_t i = 0; i < pieces; ++i) {
        BYTE* piece = bytes.data() + i * FDLOGIC_BLOCK_SIZE;
        if (rds_ReadCheck(piece, FDLOGIC_BLOCK_ROWS) != 0) {
            std::memcpy(before.data(), piece, FDLOGIC_BLOCK_SIZE);
            if (rds_Correct(piece, FDLOGIC_BLOCK_ROWS, 0, 0, 0, 0) != 0) {
                copy.cut = true;
                break;
            }
            for (ULONG row = 0; row < FDLOGIC_BLOCK_ROWS; ++row) {
                const std::size_t at = std::size_t(row) * FDLOGIC_ROW_SIZE;
                if (std::memcmp(before.data() + at, piece + at, FDLOGIC_ROW_SIZE) != 0) ++copy.rows;
            }
        }
        copy.data.insert(copy.data.end(), piece, piece + FDLOGIC_DATA_AREA);
    }
    return FDLOGIC_RC_OK;
}

bool index_copy_tail_valid(std::span<const BYTE> tail) {
    if (tail.size() >= FDLOGIC_DATA_AREA) return false;
    const std::size_t text = std::min(tail.size(), kEndText.size());
    if (std::memcmp(tail.data(), kEndText.data(), text) != 0) return false;
    return std::all_of(tail.begin() + text, tail.end(), [](BYTE b) { return b == 0; });
}

}  // namespace fdlogic_detail
