/*
 * Provides the arithmetic and on-disk header for the parity disks. It uses ISA-L for CRC-32 and
 * GF(2^8) coding. Header fields are serialized little-endian at fixed offsets, and a trailing CRC
 * covers all bytes before it. Encoder must be start()ed before add(); it folds each data disk's
 * bytes into the parity rows as they arrive and tracks, per disk, how far the bytes reach and
 * their running CRC, which feed Header::diskcrc and paritycrc. rebuild() recovers lost streams by
 * inverting the coefficient submatrix of the lost disks against available parity rows.
 */
#include "media/cvparity.h"

#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

namespace cvparity {

namespace {

// Coefficient of data disk j (0-based) in parity row p (0-based): the Cauchy matrix row of
// gf_gen_cauchy1_matrix for kMaxDataDisks sources, 1 / ((kMaxDataDisks + p) xor j).
unsigned char coefficient(ULONG p, ULONG j) {
    // 253 + p is 253 to 255 and j is at most 252, so the xor is never zero and always has an
    // inverse.
    return gf_inv(static_cast<unsigned char>((kMaxDataDisks + p) ^ j));
}

// Little-endian; put32 writes the low half first.
void put16(std::vector<BYTE>& out, ULONG v) {
    out.push_back(BYTE(v));
    out.push_back(BYTE(v >> 8));
}
void put32(std::vector<BYTE>& out, ULONG v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
ULONG get16(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
ULONG get32(const BYTE* p) { return get16(p) | get16(p + 2) << 16; }

constexpr char kMagic[8] = {'C', 'V', 'P', 'A', 'R', 'I', 'T', 'Y'};

}  // namespace

std::uint32_t crc32(std::span<const BYTE> bytes, std::uint32_t crc) {
    return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

// Disks before the last fill maxblockid whole blocks. The last holds its block files plus index
// and copy: with lastblocks 3, indexsize 5000 and copysize 0 that is 3 x 32768 + 5000 = 103304.
ULONG Header::used(ULONG d) const {
    if (d == 0 || d > disks) return 0;
    if (d < disks) return maxblockid * 32768;
    return lastblocks * 32768 + indexsize + copysize;
}

// Offsets: magic 0, version 8, size 12, fields from 16, label 60 to 75, paritycrc 76, per-disk
// CRCs from 80, then the CRC of everything before. Missing diskcrc values are written as 0.
std::vector<BYTE> write_header(const Header& h) {
    std::vector<BYTE> out(kMagic, kMagic + 8);
    put32(out, kVersion);
    put32(out, header_size(h.disks));
    put32(out, h.mediaid);
    put32(out, h.maxblockid);
    put32(out, h.disks);
    put32(out, h.parity);
    put32(out, h.number);
    put32(out, h.streamsize);
    put32(out, h.lastblocks);
    put32(out, h.indexsize);
    put32(out, h.copysize);
    put32(out, h.setid);
    put16(out, h.fdate);
    put16(out, h.ftime);
    out.insert(out.end(), h.label, h.label + 16);
    put32(out, h.paritycrc);
    for (ULONG d = 0; d < h.disks; ++d) put32(out, d < h.diskcrc.size() ? h.diskcrc[d] : 0);
    put32(out, crc32(out));
    return out;
}

bool read_header(std::span<const BYTE> bytes, Header& h) {
    // At least the fixed part plus the trailing CRC must be present before any field is read.
    if (bytes.size() < kHeaderFixed + 4 || std::memcmp(bytes.data(), kMagic, 8) != 0) return false;
    const BYTE* p = bytes.data();
    if (get32(p + 8) != kVersion) return false;
    Header r;
    const ULONG size = get32(p + 12);
    r.mediaid = get32(p + 16);
    r.maxblockid = get32(p + 20);
    r.disks = get32(p + 24);
    r.parity = get32(p + 28);
    r.number = get32(p + 32);
    r.streamsize = get32(p + 36);
    r.lastblocks = get32(p + 40);
    r.indexsize = get32(p + 44);
    r.copysize = get32(p + 48);
    r.setid = get32(p + 52);
    r.fdate = USHORT(get16(p + 56));
    r.ftime = USHORT(get16(p + 58));
    std::memcpy(r.label, p + 60, 16);
    // The fixed part ends with the parity's CRC at 76; 64 + 16 = 80 bytes precede the disks.
    if (r.disks == 0 || r.disks > kMaxDataDisks || r.parity == 0 || r.parity > kMaxParity ||
        r.number == 0 || r.number > r.parity || size != header_size(r.disks) ||
        bytes.size() < size || r.maxblockid == 0 || r.maxblockid > 64 ||
        r.streamsize != r.maxblockid * 32768 || r.lastblocks > r.maxblockid) {
        return false;
    }
    // Computed in 64 bits, so large index and copy sizes cannot wrap past the check.
    const std::uint64_t last = std::uint64_t(r.lastblocks) * 32768 + r.indexsize + r.copysize;
    if (r.indexsize == 0 || last > r.streamsize) return false;
    // size was already checked against bytes.size(), so first(size - 4) is in range. h is assigned
    // only after every check passes, and stays untouched on false.
    if (crc32(bytes.first(size - 4)) != get32(p + size - 4)) return false;
    r.paritycrc = get32(p + 76);
    r.diskcrc.resize(r.disks);
    for (ULONG d = 0; d < r.disks; ++d) r.diskcrc[d] = get32(p + 80 + 4 * d);
    h = std::move(r);
    return true;
}

// Rows are clamped to kMaxParity, and each one starts as `length` zeros. ec_init_tables takes 32
// bytes of tables per coefficient. Every disk's progress and CRC restart at 0.
void Encoder::start(ULONG parity, ULONG length) {
    length_ = length;
    rows_.assign(std::min(parity, kMaxParity), std::vector<BYTE>(length, 0));
    added_.assign(kMaxDataDisks, 0);
    crc_.assign(kMaxDataDisks, 0);
    std::vector<unsigned char> matrix(std::size_t(kMaxDataDisks) * rows_.size());
    for (ULONG p = 0; p < rows_.size(); ++p) {
        for (ULONG j = 0; j < kMaxDataDisks; ++j) matrix[p * kMaxDataDisks + j] = coefficient(p, j);
    }
    tables_.assign(32 * matrix.size(), 0);
    if (!rows_.empty()) {
        ec_init_tables(int(kMaxDataDisks), int(rows_.size()), matrix.data(), tables_.data());
    }
}

bool Encoder::add(ULONG disk, ULONG offset, std::span<const BYTE> bytes) {
    if (disk == 0 || disk > kMaxDataDisks || offset > length_ ||
        bytes.size() > length_ - offset) {
        return false;
    }
    ULONG& done = added_[disk - 1];
    // Gaps are refused, and overlap with bytes already added is skipped: with done 1000, offset
    // 900 and 300 bytes, 100 are skipped and 200 are added at 1000.
    if (offset > done) return false;
    const ULONG skip = std::min<ULONG>(done - offset, ULONG(bytes.size()));
    bytes = bytes.subspan(skip);
    offset += skip;
    if (bytes.empty()) return true;
    crc_[disk - 1] = crc32(bytes, crc_[disk - 1]);
    if (!rows_.empty()) {
        std::vector<unsigned char*> coding(rows_.size());
        for (std::size_t p = 0; p < rows_.size(); ++p) coding[p] = rows_[p].data() + offset;
        // The update adds this disk's share into the rows at `offset`. The sum is an xor, so each
        // byte must enter exactly once, which the skip above ensures.
        ec_encode_data_update(int(bytes.size()), int(kMaxDataDisks), int(rows_.size()),
                              int(disk - 1), tables_.data(),
                              const_cast<unsigned char*>(bytes.data()), coding.data());
    }
    done = offset + ULONG(bytes.size());
    return true;
}

ULONG Encoder::added(ULONG disk) const {
    return disk != 0 && disk <= kMaxDataDisks ? added_[disk - 1] : 0;
}

ULONG Encoder::disk_crc(ULONG disk) const {
    return disk != 0 && disk <= kMaxDataDisks ? crc_[disk - 1] : 0;
}

bool rebuild(ULONG length, std::span<const BYTE* const> data,
             std::span<const BYTE* const> parity, std::span<BYTE* const> out) {
    std::vector<ULONG> lost, present, rows;
    for (ULONG j = 0; j < data.size(); ++j) (data[j] != nullptr ? present : lost).push_back(j);
    // Takes the first available parity rows, exactly as many as data streams are lost.
    for (ULONG p = 0; p < parity.size() && rows.size() < lost.size(); ++p) {
        if (parity[p] != nullptr) rows.push_back(p);
    }
    // With nothing lost, it succeeds before the size checks.
    if (lost.empty()) return true;
    if (rows.size() < lost.size() || data.size() > kMaxDataDisks || out.size() < data.size()) {
        return false;
    }
    const std::size_t e = lost.size();
    // parity_r = sum_j c(r, j) data_j, so the lost ones solve
    // C[rows][lost] x lost = parity_rows + C[rows][present] x present.
    std::vector<unsigned char> square(e * e), inverse(e * e);
    // e x e coefficients of the chosen rows over the lost disks; if gf_invert_matrix finds no
    // inverse, nothing is written.
    for (std::size_t r = 0; r < e; ++r) {
        for (std::size_t c = 0; c < e; ++c) square[r * e + c] = coefficient(rows[r], lost[c]);
    }
    if (gf_invert_matrix(square.data(), inverse.data(), int(e)) != 0) return false;
    // Sources: the present data streams, then the parity rows used.
    const std::size_t sources = present.size() + e;
    std::vector<unsigned char> matrix(e * sources);
    // Addition is xor in GF(2^8), so lost m = sum over t of inverse[m][t] x (parity_t + sum over s
    // of C[t][s] x present_s). These columns fold the present streams' terms.
    for (std::size_t m = 0; m < e; ++m) {
        for (std::size_t s = 0; s < present.size(); ++s) {
            unsigned char sum = 0;
            for (std::size_t t = 0; t < e; ++t) {
                sum ^= gf_mul(inverse[m * e + t], coefficient(rows[t], present[s]));
            }
            matrix[m * sources + s] = sum;
        }
        for (std::size_t t = 0; t < e; ++t) matrix[m * sources + present.size() + t] = inverse[m * e + t];
    }
    std::vector<unsigned char> tables(32 * matrix.size());
    ec_init_tables(int(sources), int(e), matrix.data(), tables.data());
    std::vector<unsigned char*> src(sources), dst(e);
    for (std::size_t s = 0; s < present.size(); ++s) src[s] = const_cast<BYTE*>(data[present[s]]);
    for (std::size_t t = 0; t < e; ++t) src[present.size() + t] = const_cast<BYTE*>(parity[rows[t]]);
    for (std::size_t m = 0; m < e; ++m) dst[m] = out[lost[m]];
    // One pass writes all e lost streams into their `out` buffers.
    ec_encode_data(int(length), int(sources), int(e), tables.data(), src.data(), dst.data());
    return true;
}

}  // namespace cvparity
