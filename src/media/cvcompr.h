// The compression layer of a backup set: turns the stream of file data and EA values into the
// self-contained units that fill the data areas of the blocks, and back. A set uses one method
// for all its blocks: 0 stores the bytes as they are, 2 compresses them with LZS (media/lzs.h).
// Every other method value is refused: data operations answer CVCOMPR_BAD_METHOD and move
// nothing.
//
// The data operations advance the caller's byte pointers and decrease its counts by what they
// consumed and produced. Threads: one call at a time per work area (the volume's), from the
// operation's worker thread.
//
// The block writer's loop for one piece of the stream:
//
//   while (srccount > 0) {
//     ULONG r = compress_cvcompr(comprid, &src, &blockpos, &srccount, &room, work);
//     if (r & CVCOMPR_DEST_FULL) { /* check rows, next block: blockpos, room = 29 696 */ }
//   }
//
// and at the end of the stream flush_cvcompr into the current block when it holds data.
#pragma once

#include "media/lzs.h"
#include "platform/basetypes.h"

inline constexpr ULONG CVCOMPR_METHOD_NONE = 0;
inline constexpr ULONG CVCOMPR_METHOD_LZS = 2;

// Bytes of a work area for every method.
inline constexpr ULONG CVCOMPR_WORKSIZE = LZS_WORKSIZE;

// Result bits.
inline constexpr ULONG CVCOMPR_BAD_METHOD = 1;   // the method is neither 0 nor 2
inline constexpr ULONG CVCOMPR_SOURCE_DONE = 2;  // copying: source used up; decompressing with
                                                 // method 2: the unit's end marker was reached
inline constexpr ULONG CVCOMPR_DEST_FULL = 4;    // copying: room used up; compressing with
                                                 // method 2: the unit is ended, next block
inline constexpr ULONG CVCOMPR_DAMAGED = 8;      // decompressing with method 2: the unit holds a
                                                 // code no encoder produces; nothing follows

// Resets the work area for method 2 (empty history, encoder and decoder at the start of a
// unit, no unit bound); nothing to do for method 0. Returns 0, or CVCOMPR_BAD_METHOD.
ULONG init_cvcompr(ULONG comprid, PVOID scratch);

// Bounds the uncompressed bytes of every method-2 unit (0 = no bound): the block writer passes
// the media buffer size, so a block never decodes to more than the reader's buffer holds. Call
// after init_cvcompr, which clears it. Method 0 needs no bound (a block holds at most its data
// area). Returns 0, or CVCOMPR_BAD_METHOD.
ULONG set_cvcompr_unitbound(ULONG comprid, ULONG bound, PVOID scratch);

// Method 0: copies min(source, room) bytes; CVCOMPR_DEST_FULL when the room is used up,
// CVCOMPR_SOURCE_DONE when the source is (both possible).
// Method 2: compresses; 0 when the whole source was taken in (the unit goes on, and more than
// the LZS reserve of room is left), CVCOMPR_DEST_FULL when the unit was ended in the
// destination (room down to the reserve or the unit bound reached) and the history reset - the
// unconsumed source then belongs in the next block. With LZS_DEST_RESERVE bytes of room or less
// nothing happens and the result is 0.
ULONG compress_cvcompr(ULONG comprid, const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount,
                       PULONG destcount, PVOID scratch);

// Method 0: copies as compress_cvcompr does, with the same result bits.
// Method 2: decodes; CVCOMPR_SOURCE_DONE when the unit's end marker was reached (the decoder is
// then ready for a new unit), CVCOMPR_DAMAGED at an invalid code, else 0 (the unit did not end:
// source used up or destination full).
ULONG decompress_cvcompr(ULONG comprid, const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount,
                         PULONG destcount, PVOID scratch);

// Ends the current unit. Method 0 copies the given source as far as the room allows (the
// block writer passes its end-of-data text). Method 2 ignores the source (its count becomes 0)
// and writes what the encoder still holds and the end marker, then resets the history.
void flush_cvcompr(ULONG comprid, const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount,
                   PULONG destcount, PVOID scratch);
