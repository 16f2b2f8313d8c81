// Shared inside the floppy logical layer only: the module heap, record allocation, the file
// calls on the disks of a set and the little-endian field helpers. Same thread rules as
// fdlogic.h.
#pragma once

#include <array>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memmgr.h"
#include "media/fdlogic.h"

namespace fdlogic_detail {

// The module heap: records, names, handles, the media buffer and the compression work area of
// the open volume, allocated through the typed helpers of core/memmgr.h.
extern MEMMGR_HEAP moduleheap;

// Bounded copy of a record's name to a caller's buffer: at most size-1 characters, always
// terminated when size > 0.
void copy_name(PSZ dest, ULONG size, const char* name);

// Disk number that holds block `blockid` on a set of M blocks per disk.
inline ULONG disk_of_block(ULONG blockid, ULONG maxblockid) {
    return maxblockid == 0 || blockid == 0 ? 0 : (blockid - 1) / maxblockid + 1;
}

// File names of a set on drive `drive`: "A:\BLK00001.CVB" for writing, "A:BLK00001.CVB" for
// reading, "A:BAKINDEX.CVB".
std::string block_write_name(char drive, ULONG blockid);
std::string block_read_name(char drive, ULONG blockid);
std::string index_name(char drive);
std::string index_copy_name(char drive);  // "A:BAKINDEX.CVR"

// Written after the last byte of a stored stream: the last block of a set stored without
// compression, and the index's copy.
inline constexpr std::string_view kEndText = "this is the end of the data compression buffer";

// The index's protected copy: the index bytes, the end text (as much as fits) and zeros, cut
// into pieces of FDLOGIC_DATA_AREA bytes that each become a block with its check rows.
// Its size for an index of `indexsize` bytes: one block per piece begun, at least one.
std::uint64_t index_copy_size(std::uint64_t indexsize);
// Room the index files take on a disk of `maxblockid` block slots: the index and its copy, or
// the index alone when the two together would be larger than the disk (no copy is written then).
std::uint64_t index_files_size(std::uint64_t indexsize, ULONG maxblockid);
bool index_copy_fits(std::uint64_t indexsize, ULONG maxblockid);
// The copy of the index `index`, check rows made.
std::vector<BYTE> make_index_copy(std::span<const BYTE> index);

// What the copy read from a disk gives.
struct IndexCopy {
    std::vector<BYTE> data;  // the pieces' data areas, up to the first one beyond correction
    ULONG rows = 0;          // rows corrected
    bool cut = false;        // a piece beyond correction, a piece cut short or a read error
};
// Reads the copy `name` of at most `limit` bytes and corrects its pieces. 2, or 9 when the file
// cannot be opened.
ULONG read_index_copy(const std::string& name, std::size_t limit, IndexCopy& copy);
// Whether `tail`, what follows the last record in the copy's data, is what the writer put there:
// less than one piece, as much of the end text as fits, then zeros.
bool index_copy_tail_valid(std::span<const BYTE> tail);

// Asks the floppy device for the media type of the disk in `drive` and compares it with
// `mediaid`: 2, 4 unformatted, 5 not ready, 14 any other failure, 19 another media type.
// Drives that are no floppy drive answer 2.
ULONG check_disk_media(char drive, ULONG mediaid);

// Writing: the id of the last block of the set that holds data so far (0 when none does).
ULONG last_block_written(const FDLOGIC_VOLUME& v);

// Before disk `disknum` of the set is written: the drive is told to load it, and an image-set
// folder makes it (blank and unformatted) if it does not exist yet, so that the media check
// that follows reports it unformatted and the format flow runs. Reading never does this.
void load_disk_for_writing(char drive, ULONG disknum);

// The disks of the set being written, as far as they were written: disk `disknum` whose first
// block `firstblock` had the bytes `block`. Forgotten when a set begins (block 1, or a volume
// opened for writing).
void note_written_disk(ULONG disknum, ULONG firstblock, std::span<const BYTE> block);
void forget_written_disks();
// The number of the earlier disk of the set being written that the disk in `drive` holds (its
// first block file is there with the bytes written), 0 when it holds none: before disk
// `disknum` is written on it.
ULONG earlier_disk_in_drive(char drive, ULONG disknum);

// Makes the disk in `drive` a disk of the set being written before anything of the set lands
// on it: its index goes, and so does every block file whose id lies outside `first`..`last`,
// the blocks of this set that belong on this disk (first > last: none, every block file goes).
// Block files are looked for on floppy drives only. 2; 18 write protected; 14 when a file
// cannot be removed or the disk cannot be listed.
ULONG claim_disk(char drive, ULONG first, ULONG last);

// The disk receiving the first block of a new set on an image-set folder: every other disk of
// the folder loses its index, so that no older set can be opened over blocks of this one (its
// first disk is being overwritten). Disk 1 is loaded again afterwards. 2; 18 or 14 when an
// index that is there cannot be removed. Other drives: 2.
ULONG forget_older_indexes(char drive);

// An image-set folder receives a new set beside its old one (platform/floppy_imageset.h): begun
// when a volume opens for writing, committed once the index is written (2, or 14 when its disks
// cannot all be moved: repeating finishes the move), discarded when the volume closes without.
// Other drives: nothing happens, and the commit answers 2.
void begin_new_set(char drive);
ULONG commit_new_set(char drive);
bool new_set_complete(char drive);
void discard_new_set(char drive);
// Whether the image-set folder behind `drive` holds a set of its own beside the new one.
bool older_set_kept(char drive);

// The index of the set written on disk `lastdisk` of an image-set folder: the folder's disks
// above it (an older set's tail, unusable without its first disks) are removed. 2, or 14 when
// one of them cannot be. Other drives: 2.
ULONG remove_disks_after(char drive, ULONG lastdisk);

// The ids of the block files on the floppy in `drive`; false when it is no floppy drive or the
// disk cannot be read.
bool list_block_files(char drive, std::vector<ULONG>& ids);
// Block files and index files of a set on the disk in the drive; 0 also when it cannot be read.
ULONG count_set_files(char drive);

// Whether the floppy in `drive` is disk `disk` of a set of `disks` disks with `maxblockid`
// blocks per disk: it holds a block file of that disk's slots, or, as the set's last disk, the
// index. False when the disk cannot be read, holds neither, or the drive is no floppy drive.
bool holds_disk(char drive, ULONG disk, ULONG maxblockid, ULONG disks);

// Empties the condition record of query_fdlogic_readcheck (a volume opens).
void reset_readcheck();

// Rows of a block whose sectors the drive could not read: known bad, so the check rows can
// rebuild up to three of them (erasures) where they correct only one row found by its syndromes.
struct LostRows {
    UCHAR count = 0;
    std::array<UCHAR, 3> rows{};
};

// Reads a whole block file: 2, 9 when it cannot be opened, 15 when the file is not exactly
// FDLOGIC_BLOCK_SIZE bytes long or more than three of its rows cannot be read. When the whole
// read fails, the file is read again sector by sector: the rows of the sectors that fail are
// zeroed and named in `lost` (2 is then returned with lost.count of 1 to 3).
ULONG read_block_file(const std::string& name, std::span<BYTE, FDLOGIC_BLOCK_SIZE> block,
                      LostRows& lost);

// Writes one block file (created or replaced with its size preallocated). 2; 14 when it cannot
// be created or the write fails; 18 when the disk is write protected; 17 short write. A file
// whose write failed is deleted.
ULONG write_block_file(const std::string& name, std::span<const BYTE> block);

// Reads a whole file of at most `limit` bytes into `out`; what lies beyond the limit or beyond a
// failing read is left out and marked by `truncated`. 2, or 9 when the file cannot be opened.
ULONG read_whole_file(const std::string& name, std::size_t limit, std::vector<BYTE>& out,
                      bool& truncated);

// The index file on the disk: created (replacing any) with `size` bytes preallocated, written
// in pieces, closed, deleted after a failure. All return 2 or 14.
ULONG create_index_file(const std::string& name, ULONG size, ULONG& hfile);
ULONG write_index_bytes(ULONG hfile, const BYTE* data, ULONG size);
ULONG close_index_file(ULONG hfile);
void delete_file(const std::string& name);

// Parity disks (fdlogic_parity.cpp, media/cvparity.h). Writing: the parity of the set begins
// with the volume (when parity disks are asked for and the drive is an image-set folder), takes
// in every block file as it is written, and is written as the parity disks once the index and
// its copy are on disk `disk` (whose last block is `lastblock`): 2, or 14 when a parity disk
// cannot be written.
void start_parity(char drive, ULONG mediaid, ULONG maxblockid);
void add_parity_block(ULONG blockid, std::span<const BYTE> block);
ULONG write_parity_disks(char drive, ULONG disk, ULONG lastblock, std::span<const BYTE> index,
                         std::span<const BYTE> copy);
// Reading: the last disk of the set the parity disks of the image-set folder name, 0 when it has
// none that can be read.
ULONG parity_last_disk(char drive);
// Serves disk `disk` of the image-set folder rebuilt from the other disks and the parity disks
// (platform/floppy_imageset.h, stand-ins) when its image is missing, or when `damaged` (a block
// of it that cannot be read or corrected) whatever it holds; a line in the log says so. True
// when it is served so now, false when it is there, already rebuilt, or cannot be rebuilt.
bool stand_in_for_disk(char drive, ULONG disk, bool damaged);
// Selects disk `disknum` (or the last disk) for reading: a disk that the parity disks can stand
// in for is rebuilt first.
void select_disk_for_reading(char drive, ULONG disknum);

// What checking, correcting and decoding a block read whole gives: 2, 11 (corrected) or 10
// (beyond correction, or a unit that does not decode whole), the rows corrected and the bytes
// decoded into the media buffer.
struct DecodedBlock {
    ULONG rc = FDLOGIC_RC_OK;
    ULONG rows = 0;
    ULONG count = 0;
};
// Checks and corrects `block` (whose unreadable rows `lost` names) and decodes its data area
// into `out` (`outsize` bytes) with the work area `work`. Any thread, each with its own work
// area.
DecodedBlock decode_block(std::array<BYTE, FDLOGIC_BLOCK_SIZE>& block, const LostRows& lost,
                          ULONG comprid, PBYTE out, ULONG outsize, PVOID work);

// Blocks read ahead (fdlogic_ahead.cpp): while a restore uses one block, the next blocks of
// the same entry on the same disk are decoded on threads of their own. The reader reads them
// (block files are read on its thread only) and hands them in; the one who takes a block
// waits for it, decoding blocks handed in meanwhile itself rather than idling. At most
// kReadAheadBlocks blocks are held, each with a media buffer of its own.
inline constexpr ULONG kReadAheadBlocks = 4;
// Reads block `blockid` with `read` into a free place (on the caller's thread) and hands it in
// to be decoded into `outsize` bytes when `read` says it was read whole (without lost rows);
// false when every place is taken or the read failed.
using BlockReader = std::function<bool(std::array<BYTE, FDLOGIC_BLOCK_SIZE>&)>;
bool read_ahead_submit(char drive, ULONG blockid, ULONG comprid, ULONG outsize,
                       const BlockReader& read);
// The highest block id held, 0 when none is.
ULONG read_ahead_last();
// Takes block `blockid` of `drive` when it is held (decoded that way): waits for it and copies
// its bytes to `out`. Nothing when it is not held.
std::optional<DecodedBlock> read_ahead_take(char drive, ULONG blockid, ULONG comprid,
                                            ULONG outsize, PBYTE out);
// Drops every block held (waiting for those being decoded).
void read_ahead_forget();
// Drops them and ends the threads (a volume closes).
void read_ahead_stop();

// Little-endian fields.
inline void put32(std::vector<BYTE>& out, ULONG value) {
    const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    out.insert(out.end(), bytes, bytes + 4);
}
inline ULONG get32(const BYTE* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

}  // namespace fdlogic_detail
