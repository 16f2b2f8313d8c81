// Fuzz target: any bytes as the file "PARITY.CVP" of a parity disk. The header is read; when it
// is taken, every number a reader sizes or places things by lies within the parity stream, and a
// rebuild over streams of its stream length (one data stream lost, its parity row these bytes'
// tail) ends without a read or write outside the buffers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/cvparity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const BYTE> bytes(data, size);
    cvparity::Header h;
    if (!cvparity::read_header(bytes, h)) return 0;
    if (h.disks == 0 || h.disks > cvparity::kMaxDataDisks || h.number == 0 || h.number > h.parity ||
        h.diskcrc.size() != h.disks) {
        std::abort();
    }
    for (ULONG d = 1; d <= h.disks; ++d) {
        if (h.used(d) > h.streamsize) std::abort();
    }
    // A small rebuild: two data disks, the first lost, the parity row the bytes after the header
    // (zeros beyond them), over at most 4 KB of the stream.
    const ULONG length = std::min<ULONG>(h.streamsize, 4096);
    std::vector<BYTE> row(length, 0), kept(length, 0x5A), lost(length, 0);
    const std::size_t start = cvparity::header_size(h.disks);
    for (std::size_t i = 0; i < length && start + i < size; ++i) row[i] = data[start + i];
    const BYTE* streams[2] = {nullptr, kept.data()};
    const BYTE* parity[1] = {row.data()};
    BYTE* out[2] = {lost.data(), nullptr};
    if (!cvparity::rebuild(length, streams, parity, out)) std::abort();
    return 0;
}
