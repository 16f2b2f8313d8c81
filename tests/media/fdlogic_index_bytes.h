// An index file built by hand from its byte tables (docs/format.md): every field is placed at
// its documented offset, independently of how the layer writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/basetypes.h"

namespace fdltest {

// One EA record's fields; build_index writes them as a 37-byte record of type 8, followed by the
// name bytes with no terminator.
struct IndexEa {
    std::string name;
    ULONG eadatalen = 0;
    ULONG eastate = 0;
    ULONG diskseqid = 0, bytecount = 0, comprcount = 0, blockid = 0, blockoffset = 0,
          uncompressedblockoffset = 0;
};

// One entry record: 52 fixed bytes of type 7, the name, then one record per EA in `eas`. Only the
// low byte of `osflags` and of the EA count is stored, so more than 255 EAs wrap.
struct IndexEntry {
    std::string name;
    UCHAR flags = 0;
    ULONG osflags = 0;
    ULONG create_time = 0, read_time = 0, write_time = 0;
    ULONG filedatalen = 0;
    ULONG filestate = 0;
    std::vector<IndexEa> eas;
    ULONG diskseqid = 0, bytecount = 0, comprcount = 0, blockid = 0, blockoffset = 0,
          uncompressedblockoffset = 0;
};

// Stores `v` little-endian in four bytes, so 0x3A000001 becomes 01 00 00 3A. There is no bounds
// check: `at + 4` must not exceed `out.size()`.
inline void put_at(std::vector<BYTE>& out, std::size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// Lays out a 16-byte header (version, method, disk, entry count), then each entry with its EA
// records right behind it. For example, "FIRST" with EAs "E1" and "E2" takes 52 + 5 + 2 × (37 + 2)
// = 135 bytes.
inline std::vector<BYTE> build_index(ULONG version, ULONG method, ULONG disk,
                                     const std::vector<IndexEntry>& entries) {
    std::vector<BYTE> out(16);
    put_at(out, 0, version);
    put_at(out, 4, method);
    put_at(out, 8, disk);
    put_at(out, 12, static_cast<ULONG>(entries.size()));
    for (const IndexEntry& e : entries) {
        std::vector<BYTE> r(52);
        r[0] = 7;
        put_at(r, 1, e.diskseqid);
        // Flags are copied as given: a last-entry bit must already be set in `e.flags`.
        r[5] = e.flags;
        r[6] = static_cast<BYTE>(e.osflags);
        put_at(r, 7, e.create_time);
        put_at(r, 11, e.read_time);
        put_at(r, 15, e.write_time);
        put_at(r, 19, e.bytecount);
        put_at(r, 23, e.comprcount);
        r[27] = static_cast<BYTE>(e.eas.size());
        put_at(r, 28, e.blockid);
        put_at(r, 32, e.blockoffset);
        put_at(r, 36, e.uncompressedblockoffset);
        put_at(r, 40, e.filedatalen);
        put_at(r, 44, e.filestate);
        put_at(r, 48, static_cast<ULONG>(e.name.size()));
        r.insert(r.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), r.begin(), r.end());
        for (const IndexEa& a : e.eas) {
            std::vector<BYTE> q(37);
            q[0] = 8;
            put_at(q, 1, a.diskseqid);
            put_at(q, 5, a.bytecount);
            put_at(q, 9, a.comprcount);
            put_at(q, 13, a.blockid);
            put_at(q, 17, a.blockoffset);
            put_at(q, 21, a.uncompressedblockoffset);
            put_at(q, 25, a.eadatalen);
            put_at(q, 29, a.eastate);
            put_at(q, 33, static_cast<ULONG>(a.name.size()));
            q.insert(q.end(), a.name.begin(), a.name.end());
            out.insert(out.end(), q.begin(), q.end());
        }
    }
    return out;
}

}  // namespace fdltest
