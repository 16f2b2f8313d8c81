/*
 * Dispatches each operation on the method id. Method 0 moves bytes directly through copy_bytes,
 * method 2 hands the work area to the LZS routines and maps their result bits onto the CVCOMPR
 * bits, and any other id returns CVCOMPR_BAD_METHOD without touching the pointers or counts.
 */
#include "media/cvcompr.h"

#include <algorithm>
#include <cstring>

namespace {

// Moves the smaller of the two counts, so with source 10 and room 4 it copies 4, leaves source 6
// and room 0, and answers CVCOMPR_DEST_FULL alone; equal counts answer both bits, and so does a
// call with both counts 0, which copies nothing.
ULONG copy_bytes(const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount, PULONG destcount) {
    const ULONG n = std::min(*srccount, *destcount);
    if (n > 0) std::memcpy(*destbuf, *srcbuf, n);
    *srcbuf += n;
    *destbuf += n;
    *srccount -= n;
    *destcount -= n;
    return (*destcount == 0 ? CVCOMPR_DEST_FULL : 0) | (*srccount == 0 ? CVCOMPR_SOURCE_DONE : 0);
}

}  // namespace

ULONG init_cvcompr(ULONG comprid, PVOID scratch) {
    switch (comprid) {
        case CVCOMPR_METHOD_NONE:
            return 0;
        case CVCOMPR_METHOD_LZS:
            LZS_InitHistory(scratch);
            return 0;
        default:
            return CVCOMPR_BAD_METHOD;
    }
}

ULONG set_cvcompr_unitbound(ULONG comprid, ULONG bound, PVOID scratch) {
    switch (comprid) {
        case CVCOMPR_METHOD_NONE:
            return 0;
        case CVCOMPR_METHOD_LZS:
            LZS_SetUnitBound(scratch, bound);
            return 0;
        default:
            return CVCOMPR_BAD_METHOD;
    }
}

ULONG compress_cvcompr(ULONG comprid, const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount,
                       PULONG destcount, PVOID scratch) {
    switch (comprid) {
        case CVCOMPR_METHOD_NONE:
            return copy_bytes(srcbuf, destbuf, srccount, destcount);
        case CVCOMPR_METHOD_LZS: {
            const USHORT r = LZS_Compress(srcbuf, destbuf, srccount, destcount, scratch,
                                          LZS_END_AT_DEST_END);
            // Only the destination bit is mapped, so a caller learns that the source was taken in
            // from its count reaching 0, not from the result.
            return (r & LZS_DEST_USED_UP) != 0 ? CVCOMPR_DEST_FULL : 0;
        }
        default:
            return CVCOMPR_BAD_METHOD;
    }
}

ULONG decompress_cvcompr(ULONG comprid, const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount,
                         PULONG destcount, PVOID scratch) {
    switch (comprid) {
        case CVCOMPR_METHOD_NONE:
            return copy_bytes(srcbuf, destbuf, srccount, destcount);
        case CVCOMPR_METHOD_LZS: {
            const USHORT r = LZS_Decompress(srcbuf, destbuf, srccount, destcount, scratch, 0);
            // The two LZS bits are tested separately, so both result bits can come back together.
            return ((r & LZS_UNIT_ENDED) != 0 ? CVCOMPR_SOURCE_DONE : 0) |
                   ((r & LZS_UNIT_DAMAGED) != 0 ? CVCOMPR_DAMAGED : 0);
        }
        default:
            return CVCOMPR_BAD_METHOD;
    }
}

void flush_cvcompr(ULONG comprid, const UCHAR** srcbuf, PUCHAR* destbuf, PULONG srccount,
                   PULONG destcount, PVOID scratch) {
    switch (comprid) {
        case CVCOMPR_METHOD_NONE:
            copy_bytes(srcbuf, destbuf, srccount, destcount);
            return;
        case CVCOMPR_METHOD_LZS: {
            *srccount = 0;
            LZS_Compress(srcbuf, destbuf, srccount, destcount, scratch,
                         LZS_END_AT_SOURCE_END | LZS_END_AT_DEST_END);
            return;
        }
        default:
            // An unknown method has no result to report here, so nothing is written.
            return;
    }
}
