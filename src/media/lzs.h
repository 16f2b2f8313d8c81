// LZS compression (the format of ANSI X3.241-1994): a bit stream of literals and strings over a
// 2 048-byte history, cut into self-contained units that each end with an end marker.
//
//   literal   0 bbbbbbbb
//   string    1, offset, length
//     offset  1 ooooooo (1..127)  or  0 ooooooooooo (1..2047)
//     length  00 01 10 = 2 3 4;  1100 1101 1110 = 5 6 7;  1111 nnnn = 8 + n for n = 0..14;
//             a nibble 1111 adds 15 and another nibble follows, without limit
//   end       1 1 0000000, then zero bits up to the next byte boundary
// Bits fill each byte from the most significant end.
//
// All state of the encoder and the decoder (histories, match-search tables, pending bits, a
// string still growing at the end of the source) lives in a caller-owned work area of
// LZS_WORKSIZE bytes, so a unit can be produced or read across any number of calls.
// Threads: any thread, but one call at a time per work area; separate work areas are
// independent.
//
// How a caller fills fixed-size destinations from a stream (the block writer's loop):
//
//   LZS_InitHistory(work);
//   for each piece of the stream:
//     while (srccount > 0) {
//       r = LZS_Compress(&src, &dst, &srccount, &dstcount, work, LZS_END_AT_DEST_END);
//       if (r & LZS_DEST_USED_UP) { /* unit ended inside dst: start the next destination */ }
//     }
//   LZS_Compress(&src, &dst, &zero, &dstcount, work, LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END);
#pragma once

#include "platform/basetypes.h"

// Bytes of a work area. Any alignment will do.
inline constexpr ULONG LZS_WORKSIZE = 384 * 1024;

// Room the encoder keeps free at the end of every destination: when no more than this is left,
// the destination counts as used up, and ending the unit always fits into it.
inline constexpr ULONG LZS_DEST_RESERVE = 15;

// LZS_Compress flags.
inline constexpr USHORT LZS_END_AT_SOURCE_END = 1;  // end the unit when the source is used up
inline constexpr USHORT LZS_END_AT_DEST_END = 2;    // end the unit when the destination is
inline constexpr USHORT LZS_KEEP_HISTORY = 4;       // next unit may refer to this one's bytes
inline constexpr USHORT LZS_FIRST_CANDIDATE = 0x80; // take the first match candidate only

// LZS_Compress results.
inline constexpr USHORT LZS_SOURCE_USED_UP = 1;
inline constexpr USHORT LZS_DEST_USED_UP = 2;

// LZS_Decompress flags (LZS_KEEP_HISTORY above also applies: units made with it).
inline constexpr USHORT LZS_RESET_DECODER = 1;

// LZS_Decompress results.
inline constexpr USHORT LZS_UNIT_ENDED = 1;    // the end marker was met
inline constexpr USHORT LZS_UNIT_DAMAGED = 2;  // a code that no encoder produces was met

// Prepares a work area: empty histories, the encoder and the decoder at the start of a unit,
// default settings (lazy parsing, no bound on a unit's uncompressed bytes). Must be the first
// call on a new work area.
void LZS_InitHistory(PVOID scratch);

// Compresses from *sourceHandle (*sourceCount bytes) to *destHandle (*destCount bytes of room),
// advancing both handles and decreasing both counts by the bytes consumed and produced.
// Returns LZS_SOURCE_USED_UP when the whole source was taken in, LZS_DEST_USED_UP when the
// destination is used up (no more than LZS_DEST_RESERVE bytes of room left, or the unit bound
// reached) - both bits when both happened. Returns 0 without doing anything when *destCount is
// LZS_DEST_RESERVE or less on entry.
// A unit is ended (pending bits and the end marker written, history reset unless
// LZS_KEEP_HISTORY) only when the destination is used up under LZS_END_AT_DEST_END or the
// source under LZS_END_AT_SOURCE_END; a *sourceCount of 0 with LZS_END_AT_SOURCE_END ends the
// unit at once and returns LZS_SOURCE_USED_UP. Otherwise the encoder may keep the last few
// consumed bytes (a literal or a string whose end it has not seen yet) and up to 7 bits for
// the next call; a call that returns without LZS_DEST_USED_UP always leaves more than
// LZS_DEST_RESERVE bytes of room. A destination of LZS_DEST_RESERVE + 2 bytes or more always
// takes at least one code. A unit that has taken in bytes has always written at least one
// byte, so a writer can tell from its write position whether a destination holds data.
USHORT LZS_Compress(const UCHAR** sourceHandle, PUCHAR* destHandle, PULONG sourceCount,
                    PULONG destCount, PVOID scratch, USHORT flags);

// Decodes from *sourceHandle into *destHandle until the source is used up, the destination is
// full or the end marker is met, advancing handles and counts as LZS_Compress does. After an end
// marker the source handle points at the byte after the unit and the decoder is ready for the
// next unit (with LZS_KEEP_HISTORY it keeps the history for it).
// Returns LZS_UNIT_ENDED at the end marker. Returns LZS_UNIT_DAMAGED, having produced only the
// bytes decoded before it, at a string reaching before the start of the unit or a long-form
// offset of 0; the decoder then stays stopped (every call returns LZS_UNIT_DAMAGED and moves
// nothing) until it is reset. 0 means the unit goes on: a caller that passed the whole unit
// and enough room knows it did not end properly.
// Strings are copied a word at a time: bytes of the room after those produced may be changed
// (never a byte past the room).
// Flag LZS_RESET_DECODER resets the decoder to the start of a unit before decoding.
USHORT LZS_Decompress(const UCHAR** sourceHandle, PUCHAR* destHandle, PULONG sourceCount,
                      PULONG destCount, PVOID scratch, USHORT flags);

// Bounds the uncompressed bytes of every unit from now on (0 = no bound): when a unit has taken
// in `bound` bytes, the destination counts as used up, so with LZS_END_AT_DEST_END the unit
// ends there. A bound changes where units end, never the format. LZS_InitHistory clears it.
void LZS_SetUnitBound(PVOID scratch, ULONG bound);

// Chooses the parse: lazy (the default: a match is deferred by one byte when the next
// position offers a better one) or greedy longest match, kept as a baseline for measurements.
// LZS_InitHistory sets lazy.
void LZS_SetGreedy(PVOID scratch, BOOL greedy);

// Segments: a stream coded in pieces on several threads. A segment is a run of codes for up to
// LZS_MAX_SEGMENT bytes made with an empty history (no string reaches before its first byte)
// and without an end marker, so that it can be appended to a unit at any bit position: the
// decoder never learns where one segment ended and the next began. The codes of a segment are
// a function of its bytes alone (never of what the work area coded before).
inline constexpr ULONG LZS_MAX_SEGMENT = 64 * 1024;
// Bytes a segment of `count` source bytes may take (9 bits per byte, rounded up, and a margin).
constexpr ULONG LZS_SegmentRoom(ULONG count) { return count + count / 8 + 64; }

// Codes `count` bytes (at most LZS_MAX_SEGMENT) as a segment into `out` (LZS_SegmentRoom(count)
// bytes); returns the bits written, from the most significant bit of out[0] on, the bits after
// them in the last byte 0. The work area's encoder is used (after LZS_InitHistory once), so a
// unit being compressed in it is lost; its decoder is untouched.
ULONG LZS_EncodeSegment(const UCHAR* source, ULONG count, PUCHAR out, PVOID scratch);

// The longest run of whole codes at the start of a segment's `nbits` bits that takes no more
// than `maxbits` bits and stands for no more than `maxsource` bytes: its bits and its bytes.
void LZS_SegmentPrefix(const UCHAR* bits, ULONG nbits, ULONG maxbits, ULONG maxsource,
                       PULONG prefixbits, PULONG prefixsource);

// The first boundary between codes of a segment's `nbits` bits at or after its byte
// `minsource`: the bits and the bytes before it. FALSE when there is none before the end.
BOOL LZS_SegmentBoundary(const UCHAR* bits, ULONG nbits, ULONG minsource, PULONG atbits,
                         PULONG atsource);

// Copies `nbits` bits of `bits` from bit `frombit` on to the start of `dest`, the bits after
// them in their last byte 0.
void LZS_CopyBits(PUCHAR dest, const UCHAR* bits, ULONG frombit, ULONG nbits);

// Copies `nbits` bits (from the most significant bit of bits[0]) to `dest` at bit `bitpos`,
// keeping the bits before it; the bits after them in their last byte become 0. May write the
// byte after that one.
void LZS_AppendBits(PUCHAR dest, ULONG bitpos, const UCHAR* bits, ULONG nbits);

// Ends a unit whose codes take `bitpos` bits of `dest`: the end marker and zero bits to the
// next byte boundary. Returns the unit's bytes.
ULONG LZS_EndUnitAt(PUCHAR dest, ULONG bitpos);
