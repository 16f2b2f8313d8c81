// The backup engine: the scan of a hard drive into a file set, and the resumable steps that write
// the selection of one scanned drive, with its EAs, to a backup set on floppies through the
// floppy logical layer.
//
// A backup session is driven step by step by the backup operation thread:
//
//   init_ccback(drive, label, &h, tree)             -- opens the set for writing
//   ccback_find_first_selected(h)
//   while the walk hands out an entry:
//       ccback_open_backup(h); ccback_backup_file(h); ccback_close_backup(h, 0)
//       (or skip_ccback_file(h) when the entry is to be skipped)
//       ccback_find_next_selected(h)                -- 0x00000007 when the walk is complete
//   deinit_ccback(h)                                -- last blocks and the index; releases all
//
// Every step returns a result record (core/rsltmgr.h) and may be called again when the result
// asks for it (a disk change, a locked file, a failed disk write): it keeps in the session how
// far it got, continues from there and never repeats what already took effect (an index entry is
// appended once, a disk written once per success, an entry counted once).
//
// What the index records (docs/format.md): an entry's state is 0 only when its data and its EAs
// were written completely; an entry left before that (a cancel, a stop, a skip after its source
// was opened) is recorded with state 3. A file that kept changing while it was read (a file that
// fits the transfer buffer is read again a few times first) is stored as it was read, state 5. Every directory
// recorded as entered (a state other than 2 and 4) is followed by exactly one listing of its
// entries: a skipped last entry of a listing leaves a placeholder that carries the 0x40 mark,
// and everything below a directory that was not recorded as entered is passed over, unopened.
// The index is kept within one disk: a selection whose index cannot fit is refused at the start,
// and an entry that would overflow it ends the walk early (the entries before it keep their
// index).
//
// Lines for the run's message log (entries left out by the scan and why, files that changed
// while they were read, a refused index) go to the sink set with set_ccback_log.
//
// Threads: the scan runs on the tree-building thread, the session on the backup operation
// thread, one at a time; both change the emulated default drive and current directory.
// ccback_get_stats may also be called from the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ccea.h"
#include "core/cvtime.h"
#include "core/rsltmgr.h"
#include "fileset/ccfilset.h"
#include "media/fdlogic.h"
#include "platform/basetypes.h"
#include "platform/dosfile.h"
#include "platform/dosstamp.h"

// Results of the scan calls.
using CCBACK_RET = ULONG;
inline constexpr CCBACK_RET CCBACK_SCAN_OK = 0;
inline constexpr CCBACK_RET CCBACK_SCAN_FAILED = 1;

// File states recorded in an index entry.
inline constexpr ULONG CCBACK_STATE_COMPLETE = 0;
inline constexpr ULONG CCBACK_STATE_SKIPPED = 2;     // holds no data (also a placeholder)
inline constexpr ULONG CCBACK_STATE_INCOMPLETE = 3;  // left after its source was opened
inline constexpr ULONG CCBACK_STATE_EMPTY_DIR = 4;   // a directory without entries: no listing
// A file whose data is all there as it was read, but that kept changing while it was read (its
// size or last-write time). Readers that know only the states above restore it as complete.
inline constexpr ULONG CCBACK_STATE_CHANGED = 5;
// EA states recorded in an EA entry.
inline constexpr ULONG CCBACK_EASTATE_COMPLETE = 1;
inline constexpr ULONG CCBACK_EASTATE_INCOMPLETE = 3;

// Size of the transfer buffer: a file is read in pieces of at most this many bytes.
inline constexpr ULONG CCBACK_BUFFER_SIZE = 524288;

// The EA record of the entry being backed up (module-private layout).
struct EA_DATA_STRUCT;
// What the session gathers for the set's extension records (module-private).
struct CCBACK_META;
using EA_DATA_HANDLE = EA_DATA_STRUCT*;

// A backup session. The fields are the engine's; the operation thread reads none of them except
// IndexRefused.
struct CCBACK_HANDLE_TYPE {
    CCFILSET_HANDLE Tree;              // root of the drive's tree
    CCFILSET_HANDLE CurrentFile;       // entry being processed; NULL before the first
    CCFILSET_HANDLE CurrentDir;        // the root; not used further
    CVTIME_TIMESTAMP BackupTimestamp;  // 0; not used
    FDLOGIC_HVOLUME Volhandle;         // the set open for writing
    FDLOGIC_HFILE Fhandle;             // the entry open on the media
    ULONG Diskseqid;                   // reported when the set was opened
    char Srcdrive;                     // letter of the drive backed up
    PVOID Destvolname;                 // NULL; not used
    ULONG FileDataSize;                // size of the current file when it was opened
    ULONG FileDataWritten;             // 0; not used
    BOOL IsOpenDisk;  // the entry's source is open (a file handle, or a directory entered)
    BOOL IsOpenTape;  // the entry is open on the media
    BOOL MediaBufferBeenFlushed;     // session end: the last blocks have been written
    BOOL IndexBeenFlushed;           // session end: the index has been written
    BOOL FileWriteError;             // the last disk write of file data failed: rewrite it first
    PBYTE CurrentBuffer;             // transfer buffer of CCBACK_BUFFER_SIZE bytes, per file
    BOOL TopOfDir;                   // TRUE at start; not used further
    ULONG Level;                     // not used
    HFILE FileHandle;                // the open source file
    BOOL OnEas;                      // the data is done and the EAs are being written
    ULONG EaNum;                     // not used
    UCHAR Flags;                     // index-entry flags of the current entry
    BOOL IsDir;                      // the current entry is a directory
    ULONG Disknum;                   // disk the media layer is writing, as it last said
    PBYTE StartOfBuffer;             // start of the data in CurrentBuffer not yet written
    ULONG BufferLength;              // bytes of data not yet written
    ULONG BufferState;               // 0 empty, 1 the last read brought nothing, 2 data waits
    ULONG BytesWrittenOk;            // file data bytes the media layer took (saturating)
    BOOL EndOfFile;                  // the source has been read to its end
    EA_DATA_HANDLE CurrentEaHandle;  // EA record of the current entry; NULL without EAs to write
    PVOID sessionhandle;             // not used
    BOOL kludge;                     // the session end has begun

    // Beyond the fields above, what resumability and the index's integrity need:
    ULONG FileDataRead;  // bytes read from the source (never more than FileDataSize)
    platform::FileChangeStamp OpenStamp;  // the source file when it was opened
    BOOL SourceChanged;                   // its size or last-write time differed at its end
    BOOL EasLoaded;                       // the open step has read the entry's EAs
    ULONG EaLoadCode;                     // what that reading answered (CCBACK_RC_OK or _EA_FAILED)
    BOOL DataDone;                        // every data byte has been taken by the media layer
    BOOL EasDone;                         // every EA has been written (or there were none)
    BOOL EntryRecorded;                   // the entry has a record in the index
    ULONG RecordedState;                  // the state it was closed with
    BOOL DiskRequested;             // the last result asked for a disk that has not been given
    BOOL IndexChecked;              // session end: the index has a disk with room for it
    BOOL IndexRefused;              // the walk ended early: the index could not take the next entry
    ULONG IndexSize;                // bytes of the index for the entries recorded so far
    ULONG IndexCapacity;            // bytes one disk of the set holds
    CCFILSET_HANDLE CurrentParent;  // the directory last made current for an entry's open
    // Directories passed over: not recorded as entered, so nothing below them is opened.
    std::unordered_set<CCFILSET_HANDLE> NotEntered;
    CCBACK_META* Meta;  // the facts gathered for the set's extension records
    ULONG ParityAsked;  // session end, a floppy device: the parity disk last asked for
    ULONG ParityDone;   // the parity disks written to the drive
};
using CCBACK_HBACK = CCBACK_HANDLE_TYPE*;
using CCBACK_PHBACK = CCBACK_HBACK*;

// ---- Scan (tree-building thread) ------------------------------------------------------------

// Makes drive `driveid` (an upper-case letter) the default drive. 0, or 1 when refused.
CCBACK_RET ccback_set_default_drive(char driveid);

// Writes the default drive's letter, a colon and the node's path into `name` (CCMAXPATH bytes):
// "C:\" for a root, "C:\DIR\SUB" below. 0, or 1 when the path does not fit (`name` then holds
// the empty text).
CCBACK_RET ccback_full_path_build(PSZ name, CCFILSET_HANDLE handle);

// Scans the directory `dir_node` stands for on the default drive, and everything below it, into
// the tree: every entry the directory search lists, in its (bytewise sorted) order, except ".",
// "..", "EA DATA. SF", "SWAPPER.DAT" and "WP ROOT. SF"; each directory's subdirectories after
// its whole listing, each completely before the next. Entries the search leaves out (links,
// mount points, FIFOs, sockets, devices, files of 4 GiB or more, names with a backslash),
// directories that cannot be entered and paths too long for CCMAXPATH are not inserted and each
// is reported to the log sink with its path and reason. 0; 1 when the directory itself cannot be
// entered or searched, an insertion or queue operation fails, or the abort flag stops the scan.
CCBACK_RET ccback_build(CCFILSET_HANDLE dir_node);

// Limits the scans that follow to `paths` below the root (names joined by "\\", as written,
// case and all): only what lies within one of them, and the folders on the way to it, are read,
// inserted and reported as left out. Empty (the default): the whole drive. Set it while no scan
// runs; it stays until it is set again.
void set_ccback_scan_limit(std::vector<std::string> paths);

// ---- Session (backup operation thread) ------------------------------------------------------

// Starts a session for drive `srcdrive` with its scanned tree `tree` and returns it through
// `handle`; `destlabel` is not used. The set's media type and compression come from the
// configuration; a session left over from an earlier backup that was never ended is released
// first. CCBACK_RC_OK; CCBACK_RC_MEDIA_FULL when the index of the selection cannot fit one disk
// (nothing is written; a log line says why); CCBACK_RC_NO_MEDIA for a tape device; a media
// status mapped by ccback_floppy_error; CCBACK_RC_INTERNAL "10010000" to "10010004". Every
// failing start releases everything it made.
RSLTMGR_HRESULT init_ccback(char srcdrive, PCSZ destlabel, CCBACK_PHBACK handle,
                            CCFILSET_HANDLE tree);

// Ends the session in stages that a repeated call continues: closes an entry left open (as
// incomplete), ends the stream and writes the last disk's blocks, finds the index a disk (the
// next one when the last has no room: CCBACK_RC_INSERT_DISK with its number) and writes it, then
// releases everything. A stage that needs the user returns its result and keeps the session;
// once the abort flag is up this is the last call: it writes the last blocks and the index only
// where that needs no other disk than the one in the drive, and releases everything whatever
// happens. CCBACK_RC_OK, a mapped media status, or CCBACK_RC_INTERNAL ("10010005" to "10010008").
RSLTMGR_HRESULT deinit_ccback(CCBACK_HBACK ccback_handle);

// Whether the index of the selection of `tree` (scanned from drive `srcdrive`) fits one disk of
// the set's kind (the configuration's physical backup device): its entry records and the EA
// records of the EAs its entries have now (their names are read from the drive). False with
// `message` saying how many entries the selection has, how many fit and what to do. Called by
// init_ccback, and by the operation thread before it asks for a disk.
bool ccback_index_fits(char srcdrive, CCFILSET_HANDLE tree, std::string& message);

// What a backup of the selection of `tree` (scanned from drive `srcdrive`) would write, found
// without touching a disk: for a dry run.
struct CCBACK_ESTIMATE {
    ULONG files = 0;                  // selected files
    ULONG folders = 0;                // selected and partly selected folders
    std::uint64_t data_bytes = 0;     // the files' bytes
    std::uint64_t index_bytes = 0;    // the index (entry and EA records)
    // Disks of the set's kind (the configuration's physical backup device) the set takes with
    // its data stored as it is: a compressed set may take fewer, never more. 0 when the
    // configuration names no floppy kind.
    ULONG disks = 0;
};
CCBACK_ESTIMATE ccback_estimate_set(char srcdrive, CCFILSET_HANDLE tree);

// TRUE from a successful init_ccback to the deinit_ccback that released the session. An
// operation thread whose evaluation stopped repeating deinit_ccback (the user cancelled a request
// of the session end) finds the session still active and calls deinit_ccback once more with the
// abort flag up: that call is the last and releases everything.
BOOL ccback_session_active();

// Make the first (building the walk) or next selected entry current. CCBACK_RC_OK;
// CCBACK_RC_NOTHING_SELECTED (first) or CCBACK_RC_NO_MORE_FILES (next) when there is none;
// CCBACK_RC_INTERNAL "10010013" / "10010014" when the walk fails. Entries below a directory that
// was not recorded as entered are passed over. An entry left open is closed as incomplete.
RSLTMGR_HRESULT ccback_find_first_selected(CCBACK_HBACK ccback_handle);
RSLTMGR_HRESULT ccback_find_next_selected(CCBACK_HBACK ccback_handle);

// Opens the current entry on the hard drive (a locked *.EXE, *.DLL or *.INI file is read without
// the deny-write lock) and on the media, and reads its EAs. CCBACK_RC_OK; CCBACK_RC_EA_FAILED
// with the path when its EAs cannot be read (its data is still backed up); a mapped system
// error (a file grown to 4 GiB or more: CCBACK_RC_OPEN_FAILED); CCBACK_RC_NO_MORE_FILES when the
// index cannot take the entry (IndexRefused; the walk ends here).
RSLTMGR_HRESULT ccback_open_backup(CCBACK_HBACK ccback_handle);
// Copies the file's data (at most the size found at the open), then writes its EAs.
// CCBACK_RC_OK when both are done; CCBACK_RC_INSERT_DISK with the next disk's number when a disk
// is complete (also after a failed disk write was recovered); a mapped media status; a read
// error of the source as CCBACK_RC_OPEN_FAILED (access and sharing errors as their own codes)
// with the path, so that it is retried and then skipped.
RSLTMGR_HRESULT ccback_backup_file(CCBACK_HBACK ccback_handle);
// Closes the entry on both sides: an open EA first, then the source, then the media entry with
// `state` (0 only when the data and the EAs are complete, otherwise 3; a directory without any
// entries 4). CCBACK_RC_OK or CCBACK_RC_INTERNAL.
RSLTMGR_HRESULT ccback_close_backup(CCBACK_HBACK ccback_handle, ULONG state);
// Abandons the entry: what was opened is closed (state 3 once the source was opened, else 2);
// a last entry of its listing with no record leaves a placeholder (state 2, flag 0x40).
RSLTMGR_HRESULT skip_ccback_file(CCBACK_HBACK ccback_handle);

// The statistics: selection totals of `Tree` (recomputed after a skip), file data bytes taken by
// the media layer, entries closed after a complete open, and the current entry's path without
// drive letter copied into `current_name` (CCMAXPATH bytes). With `init_flag` 1 everything is
// reset first. Sums saturate at 0xFFFFFFFF. Any thread.
void ccback_get_stats(CCFILSET_HANDLE Tree, PULONG total_num_files, PULONG num_dirs_full,
                      PULONG num_dirs_part, PULONG total_bytes_selected, PULONG total_bytes_written,
                      PULONG total_items_written, PSZ current_name, ULONG init_flag);

// Results for a system error (with the current entry's drive letter and path as information) and
// for a media status (CCBACK_RC_INSERT_DISK with Disknum as decimal text).
RSLTMGR_HRESULT ccback_dos_error(CCBACK_HBACK ccback_handle, APIRET error);
RSLTMGR_HRESULT ccback_floppy_error(CCBACK_HBACK ccback_handle, ULONG error);

// Where the lines for the run's message log go; an empty function drops them.
void set_ccback_log(std::function<void(const std::string& line)> sink);

// What a backup loses, for the run's summary (each also has its line in the log): an entry the
// scan or the backup left out (a folder that cannot be entered or listed, a file of 4 GiB or
// more, a path too long, a name that cannot be written, the entries after a full index), and a
// file stored as it was read while it kept changing. Links, mount points and special files are
// left out by design and are not noted.
enum class CCBACK_NOTE { kLeftOut, kChanged };
// `entry` is the drive-letter path, for kLeftOut followed by ": " and the reason.
using CCBACK_NOTE_SINK = std::function<void(CCBACK_NOTE kind, const std::string& entry)>;
// Where the notes go; an empty function drops them.
void set_ccback_note(CCBACK_NOTE_SINK sink);

// The call that reads source files (DosRead unless a test puts a reader with injected faults
// here); null restores DosRead.
using CCBACK_SOURCE_READER = APIRET (*)(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
void set_ccback_source_reader(CCBACK_SOURCE_READER reader);

// Whether the sessions from now on write the set's extension records (permissions, owners,
// times to the nanosecond, checksums; on at the start). Off, a set is written exactly as the
// original format has it: for tests of readers and of sets written before the extension existed.
void set_ccback_extension(BOOL write);
