// The written stream of a compressed set, coded on several threads: the stream is cut into
// segments at fixed positions (every kSegment bytes from its start), each segment is coded on
// its own (media/lzs.h: LZS_EncodeSegment) by a pool of worker threads, and the operation thread
// lays the coded segments into the blocks in stream order. A segment whose codes do not fit the
// room left in a block gives the block the longest run of its whole codes that fits; the block's
// unit is ended there, and the rest of the segment is coded afresh as the start of the next
// block. What lands in the blocks is thus a function of the stream's bytes alone: the same set,
// byte for byte, for every number of threads, and every reader of the format reads it.
//
// Entry and EA records are resolved when the layout reaches their stream position (marks): their
// block, offsets and disk are known once the bytes before them are laid out, at the latest when
// the stream is drained at the end of the backup.
//
// Threads: every call comes from the operation thread; the workers only code segments.
#pragma once

#include <cstdint>

#include "media/fdlogic.h"

namespace fdlogic_detail {

// Bytes of a segment.
inline constexpr ULONG kSegment = 16 * 1024;
// Segments handed in and not yet laid out, per thread: 1 MiB of the stream, so that the workers
// go on coding while the operation thread writes a full disk and waits for the next one (their
// codes take about as much again).
inline constexpr ULONG kSegmentsPerThread = 64;

// Whether the volume being written goes through the pipeline (a compressed set opened by
// init_fdlogic).
bool pipe_active();
// Starts the pipeline for `v`, just opened for writing, with the configured thread count.
void pipe_open(const FDLOGIC_VOLUME& v);
// Stops the workers and frees everything; the pipeline is inactive after it.
void pipe_close();

// An entry or EA record begins or ends at the current end of the stream.
void pipe_mark_start(FDLOGIC_VOLENTRY* e);
void pipe_mark_start(FDLOGIC_EAENTRY* e);
void pipe_mark_end(FDLOGIC_VOLENTRY* e);
void pipe_mark_end(FDLOGIC_EAENTRY* e);

// The block writer's calls with the statuses of write_fdlogic_file and rewrite_fdlogic_file:
// bytes taken into the stream (all of them unless a disk was completed or failed on the way).
ULONG pipe_write(const BYTE* buf, ULONG buflen, PULONG disknum, PULONG writecount);
ULONG pipe_rewrite(PULONG disknum);
// Lays out every byte of the stream and resolves every record: 2, or the status of a disk that
// was completed (3) or failed on the way (the call is then repeated).
ULONG pipe_drain();
// The layout position into the volume's position fields (the block being filled, the disk).
void pipe_position(FDLOGIC_VOLUME& v);
// Ends the unit of the block being filled (after pipe_drain, when it holds data).
void pipe_end_unit(FDLOGIC_VOLUME& v);

// Largest number of bytes held for segments in flight at once since pipe_open (input and codes).
std::uint64_t pipe_peak_bytes();

}  // namespace fdlogic_detail
