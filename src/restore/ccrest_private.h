// Shared inside the restore engine only: the engine heap, the statistics, the result helpers and
// the parts of the steps that live in different files. Same thread rules as ccrest.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/memmgr.h"
#include "restore/ccrest.h"

namespace ccrest_detail {

// The engine heap: the session record, the transfer buffer and the EA work record.
extern MEMMGR_HEAP CCREST_HEAP;

// A session exists.
extern std::atomic<BOOL> CcrestInitCalled;

// Statistics (read by the user-interface thread as well).
extern std::atomic<ULONG> CcrestNumItemsWritten;
extern std::atomic<ULONG> CcrestNumBytesWritten;

// The current item's path for the statistics.
void set_current_name(const char* name);

// A result with `code` and no information.
RSLTMGR_HRESULT make_result(ULONG code);
// An internal failure at `location` ("10000000" to "10000014").
RSLTMGR_HRESULT internal_error(const char* location);
// A result with the current target's path as information, with or without its terminating zero.
RSLTMGR_HRESULT path_result(CCREST_HREST handle, ULONG code, bool with_zero);
// The code of `result`, which is destroyed.
ULONG take_code(RSLTMGR_HRESULT result);

// Per-item state is reset when an item becomes current, never by a repeated step.
void reset_item(CCREST_HREST handle);
// Returns the item's transfer buffers (either may be NULL) to the engine heap; false when a
// release failed. The handle holds none afterwards.
bool free_transfer_buffers(CCREST_HREST handle);

// ---- Target side (ccrest_entry.cpp) ----------------------------------------------------------

// Every name on the current item's path is a usable name, and the target lies outside the floppy
// drives' bindings: 0x20000003 (TargetName filled), else 0x2033000e with the path.
RSLTMGR_HRESULT check_target(CCREST_HREST handle);
// Opens (enters or creates) the current directory on the target; decides DirAlreadyExists once.
RSLTMGR_HRESULT open_target_dir(CCREST_HREST handle);
// Runs the data pump of the current file until its data is written or a side fails.
RSLTMGR_HRESULT pump_data(CCREST_HREST handle);
// Puts the finished file in place (times, close, attribute, replace), step by step; a file that
// replaces an existing one joins the batch instead of the rename (h->Replacing tells which).
RSLTMGR_HRESULT finish_file(CCREST_HREST handle);
// Closes and removes the temporary file, lets go of the target and takes the item's bytes back
// out of the statistics. Nothing of the item remains; the target is as it was.
void discard_file(CCREST_HREST handle);
// Puts the current file's temporary file, complete but damaged, beside its target as
// NAME.damaged (its owner's alone, as it was written); the target stays as it was.
void keep_damaged_file(CCREST_HREST handle);
// Sets the node's times on the current item: 1 through the open file, 0 by path `path`.
RSLTMGR_HRESULT ccrest_update_date(CCREST_HREST handle, ULONG file_or_dir, PCSZ path);
// Sets again the times of the directories this restore created, deepest first (best effort).
void apply_created_dir_times(CCREST_HREST handle);
// The result of a failed read of the current item's data or EAs (floppy status `status`):
// a disk the set does not have, or an entry whose data lies outside its blocks, is damage of
// the entry; a damaged block is damage of the entry unless the disk cannot be read at all.
RSLTMGR_HRESULT read_failure(CCREST_HREST handle, ULONG status);

// ---- Writing behind the reads (ccrest_write.cpp) -------------------------------------------

// Writes `length` bytes at `data` to `file`, going on after a short write; *written is what was
// written, also when a write then failed. A write that wrote nothing is ERROR_DISK_FULL.
APIRET write_whole(HFILE file, const BYTE* data, ULONG length, ULONG* written);
// Hands `length` bytes at `data` to the session's writer thread (started on first use), which
// writes them all to the current temporary file; the bytes belong to the writer until
// wait_background_write. false when no thread could be started: nothing was handed over.
bool start_background_write(CCREST_HREST handle, const BYTE* data, ULONG length);
// Waits until the piece handed over last is written or failed: write_whole's result and the
// bytes written.
APIRET wait_background_write(CCREST_HREST handle, ULONG* written);
// Ends the writer thread, if there is one. No piece may be outstanding.
void release_writer(CCREST_HREST handle);

// A line for the run's message log.
void ccrest_log_line(const std::string& line);

// ---- Extension records (ccrest_meta.cpp) -----------------------------------------------------

// A file this restore put in place that later links of it are made to: its target path and the
// object it is (a later link is made only while that object is still at the path).
struct CCREST_FIRST_LINK {
    std::string path;
    std::uint64_t dev = 0, ino = 0;
};

// Reads the set's extension records into the session (a set without them, or whose records
// cannot be read, has none: a log line says why). false when memory ran out.
bool meta_open(CCREST_HREST handle);
void meta_close(CCREST_HREST handle);
// The current item changed: its records are looked up, its checksum starts afresh.
void meta_item(CCREST_HREST handle);
// The records of an entry that is a symbolic link (LINK) or a FIFO or device node (NODE);
// null when it is neither (or the set's records cannot be read).
const CVEXT_META* meta_entry_special(CCREST_HREST handle, FDLOGIC_HVOLENTRY entry);
// The current item's link target; null when it is no link (the tree took its entry for one).
const std::string* meta_link(CCREST_HREST handle);
// The current item's records when it is a FIFO or device node (the tree took it for one).
const CVEXT_META* meta_node(CCREST_HREST handle);
// The file the current item is made a hard link to, decided once per item: its first link,
// restored as a file by this run and still in place (a waiting batch is put in place first);
// null when the item is to be restored with its own data.
const CCREST_FIRST_LINK* meta_hardlink(CCREST_HREST handle);
// The further name of the current item could not be made: it is restored with its own data.
void meta_hardlink_failed(CCREST_HREST handle);
// The current file, finished and open, is the first link of later entries: it is kept as
// their CCREST_FIRST_LINK.
void meta_first_link(CCREST_HREST handle);
// The current file had holes: its temporary file leaves blocks of zeros as holes.
bool meta_sparse(CCREST_HREST handle);
// The current item has a record of a critical kind this reader does not know.
bool meta_refused(CCREST_HREST handle);
// Bytes of the current file's data as they are read from the set.
void meta_data(CCREST_HREST handle, const BYTE* data, ULONG length);
// After the last byte: whether the data matches its checksum (true without one).
bool meta_checksum_ok(CCREST_HREST handle);
// The current item has its times to the nanosecond.
bool meta_has_times(CCREST_HREST handle);
// What the current item (a folder with `dir`) gets at its end: mode (umask and set-id rules
// applied), owner (root only), times.
platform::HostMetaChange meta_change(CCREST_HREST handle, bool dir);
// The current file failed its checksum and is to be kept as NAME.damaged.
bool meta_keep_damaged(CCREST_HREST handle);

// ---- EAs (ccrest_ea.cpp) -------------------------------------------------------------------

// Reads (or goes on reading) the current item's EAs into the work record. 0x20000003 with all
// read; 0x20330010 none; 0x20330012 unreadable EAs (nothing is written then); floppy results.
RSLTMGR_HRESULT ccrest_read_eas(CCREST_HREST handle);
// Writes the EAs read to the open file, or to the directory by path; releases the work record.
RSLTMGR_HRESULT ccrest_update_eas(CCREST_HREST handle);
// Releases the EA work record (an EA still open on the media is closed first). FALSE when a
// release failed.
bool release_ea_record(CCREST_HREST handle);

// A file restored only as the backup had it: its line in the log and a note for the summary.
// kNotPlaced: the note only (the caller writes the line, which says why).
void note_restored(CCREST_NOTE kind, const std::string& path);
// A file now in place at `path` counts as restored; an entry in `state` 3 or 5 gets its note.
void count_restored(const std::string& path, ULONG state);

// ---- The batch of replacing files (ccrest_batch.cpp; the head of ccrest.h says why) ----------

// The current file, finished and closed, joins the batch with its hold on the existing target:
// the handle keeps neither its temporary file nor its lock.
void join_batch(CCREST_HREST handle);
// The batch holds its number of files or of bytes.
bool batch_full(CCREST_HREST handle);
// Puts every file of the batch in place: sync, renames, sync. Each file in place is counted; one
// that is not is removed, its target kept, and noted (kNotPlaced). The batch is empty after.
void put_batch(CCREST_HREST handle);

}  // namespace ccrest_detail
