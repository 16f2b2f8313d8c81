// Parity disks of a backup set: an erasure code across the disks, so that any N disks of a set
// with N parity disks (data disks, the last disk with the index, or parity disks) may be lost
// and rebuilt from the others.
//
// Each data disk d contributes its stream: the set's files on it, concatenated in a fixed order
// (its block files by id, then on the last disk the index and its copy), zeros after them up to
// the stream length L = M x 32 768, which every data disk's files fit (the index only goes where
// the free block slots hold it). Parity disk p holds, byte for byte, the sum over the data disks
// of coefficient(p, d) x stream(d) in GF(2^8): a Cauchy code built for kMaxDataDisks sources, so
// a set's parity grows disk by disk as the backup writes (a disk that is not there adds zeros),
// and every choice of N lost disks can be solved for. The field arithmetic is ISA-L's.
//
// The parity disk's file is its header (names the set and every disk, docs/format.md) followed
// by the L parity bytes. This module does the mathematics and the header's bytes; the disks are
// read and written by the floppy logical layer (fdlogic_parity.cpp).
//
// Threads: pure functions and objects owned by one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/basetypes.h"

namespace cvparity {

inline constexpr ULONG kMaxDataDisks = 253;  // sources of the code; with 3 parity rows, 256
inline constexpr ULONG kMaxParity = 3;
inline constexpr char kFileName[] = "PARITY.CVP";
inline constexpr ULONG kVersion = 1;
inline constexpr ULONG kHeaderFixed = 80;  // bytes before the disks' checksums

// CRC-32 as gzip and zlib compute it (reflected 0xEDB88320), continued from `crc`.
std::uint32_t crc32(std::span<const BYTE> bytes, std::uint32_t crc = 0);

struct Header {
    ULONG mediaid = 0;
    ULONG maxblockid = 0;   // M
    ULONG disks = 0;        // data disks k, the last one holding the index
    ULONG parity = 0;       // parity disks N
    ULONG number = 0;       // which parity disk this is, 1 to N
    ULONG streamsize = 0;   // L
    ULONG lastblocks = 0;   // block files on disk k
    ULONG indexsize = 0;    // BAKINDEX.CVB on disk k
    ULONG copysize = 0;     // BAKINDEX.CVR on disk k, 0 when there is none
    ULONG setid = 0;        // the same on every parity disk of one set
    USHORT fdate = 0, ftime = 0;  // when the set was written, the time its rebuilt disks carry
    char label[16] = {};    // "CORVANE SET" padded with blanks
    ULONG paritycrc = 0;    // CRC-32 of this disk's L parity bytes
    std::vector<ULONG> diskcrc;  // per data disk: CRC-32 of its files' bytes in stream order

    // Bytes of the stream of data disk d (1..k) that its files fill.
    ULONG used(ULONG d) const;
};

// Size of the header of a set of `disks` data disks: the fixed part, 4 bytes per disk and the
// header's own CRC-32.
inline ULONG header_size(ULONG disks) { return kHeaderFixed + 4 * disks + 4; }

std::vector<BYTE> write_header(const Header& h);
// Reads and checks a header (untrusted bytes): false when it is short, its CRC or any field is
// out of range.
bool read_header(std::span<const BYTE> bytes, Header& h);

// The parity of a set, gathered disk by disk as its files are written.
class Encoder {
public:
    // Starts the parity of `parity` disks of `length` bytes each (all zero).
    void start(ULONG parity, ULONG length);
    ULONG parity() const { return ULONG(rows_.size()); }
    ULONG length() const { return length_; }
    // Adds bytes of data disk `disk` (1..kMaxDataDisks) at stream offset `offset`. The bytes of a
    // disk come in stream order: bytes added before (a write repeated after a failure) are not
    // added twice. False for a gap, a disk out of range or bytes past the stream's end.
    bool add(ULONG disk, ULONG offset, std::span<const BYTE> bytes);
    // The bytes of data disk `disk` added so far, and their CRC-32.
    ULONG added(ULONG disk) const;
    ULONG disk_crc(ULONG disk) const;
    const std::vector<BYTE>& row(ULONG p) const { return rows_[p]; }

private:
    ULONG length_ = 0;
    std::vector<std::vector<BYTE>> rows_;
    std::vector<BYTE> tables_;
    std::vector<ULONG> added_, crc_;
};

// Rebuilds lost data streams. `data` holds the k streams of `length` bytes (null: lost),
// `parity` the N parity rows (null: lost). Every lost data stream is written to the buffer of
// `out` at its place (out[d] for a lost data[d], `length` bytes). False, with nothing written,
// when more data streams are lost than parity rows are there.
bool rebuild(ULONG length, std::span<const BYTE* const> data,
             std::span<const BYTE* const> parity, std::span<BYTE* const> out);

}  // namespace cvparity
