// The restore engine: opens a backup set on its last disk, rebuilds the set's file-set tree from
// the index, and restores the selected entries to a hard drive with their data, EAs, times and
// attributes.
//
// The restore operation thread drives the steps; each returns a result record (core/rsltmgr.h)
// and is called again for as long as the evaluation asks (another disk, a locked file, a retry):
//
//   init_ccrest(drive, label, &h, tree)           -- until it opens (0x20000003, or 0x20330023:
//                                                    a damaged index, see below)
//   ccrest_build(tree, h, FALSE, &position)       -- once; the user then selects in the tree
//   ccrest_find_first_selected(h)
//   while an item is current:
//       ccrest_open_restore(h, policy)            -- target and media side
//       ccrest_restore_file(h)                    -- unless the item was skipped
//       ccrest_close_restore(h)
//       ccrest_find_next_selected(h)              -- 0x20000007 when the walk is complete
//   deinit_ccrest(h)
//
// A step that failed keeps in the session how far it got (which side is open, the bytes in the
// transfer buffer, the position on the media, the EA being read) and continues from there.
//
// A backup set is untrusted input. Nothing read from it makes the restore write outside the
// target drive's folder, through a symbolic link, into a floppy drive's own binding, or over a
// file before its replacement is complete:
// - every name on an item's path must be a usable name (not empty, ".", "..", no "/", "\" or
//   NUL, at most 255 bytes, not cut short by the index reader): an item with a bad name, and
//   everything below a directory with one, is refused as an invalid name;
// - a file is written to a new temporary file in its target folder and put in the place of the
//   target only when its data, EAs and times are complete; a skipped, failed or cancelled item
//   leaves the target as it was and no temporary file behind, and counts nothing;
// - an entry whose state says its data may be incomplete, or whose data is damaged, is reported
//   as corrupted and creates or replaces nothing; only a disk that cannot be read at all stops
//   the restore;
// - EA records over the format's limits are reported as unreadable EAs of their item.
//
// What a restore reports as restored is on the disk, and a power cut never leaves an empty or
// partial file where the user's file was:
// - a new file (nothing of its name was there) is put in place as soon as it is finished; the
//   file system is synced once, when the session ends (deinit_ccrest);
// - a file that replaces an existing one waits, closed and complete under its temporary name
//   (the existing file still held), in a batch of such files (CCREST_BATCH_FILES files or
//   CCREST_BATCH_BYTES bytes of data, whichever comes first). When the batch is full, the walk
//   ends or the session ends (a cancel too), the file system is synced (their data is then on
//   the disk) and each file of the batch takes its target's place; their new entries reach the
//   disk with the next batch's sync or the session's last one, before the restore reports its
//   end. A power cut in between leaves the old file (and the complete new one beside it under
//   its temporary name) or the new one. One sync a batch costs about what one flush a file
//   would: the replacing of many small files costs little more than writing them.
// - a file of the batch counts as restored (statistics, notes) only when it is in place; one
//   whose sync or rename failed is removed, its target stays, and it is named in a log line
//   and a CCREST_NOTE::kNotPlaced note (the thread counts it among the entries skipped after
//   errors): no step answers for it, as it is no longer the current item. A later item cannot
//   have its target (a listing names a name once: ccrest_build leaves the second out).
// An index that is damaged (cut short, a bad record, listings that do not add up) still opens:
// init_ccrest answers 0x20330023 (CCREST_RC_SET_DAMAGED) instead of 0x20000003, the tree holds
// the complete entries before the damage, and ccrest_set_damaged tells the thread at the end.
// An index read through its protected copy (the index itself was damaged) opens as usual, or as
// damaged when the copy was damaged too, and a line for the message log says so.
//
// Threads: every step runs on the restore thread that opened the session (the tree build on the
// tree-building thread before); one session at a time. ccrest_get_stats may also be called from
// the user-interface thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/ccea.h"
#include "core/cvtime.h"
#include "core/rsltmgr.h"
#include "fileset/ccfilset.h"
#include "media/cvext.h"
#include "media/fdlogic.h"
#include "platform/basetypes.h"
#include "platform/dosfile.h"
#include "platform/hostmeta.h"

// Results of the tree build.
using CCREST_RET = ULONG;
inline constexpr CCREST_RET CCREST_BUILD_OK = 0;
inline constexpr CCREST_RET CCREST_BUILD_FAILED = 1;

// Overwrite policies (the configuration's OverWrite).
inline constexpr ULONG CCREST_OVERWRITE_YES = 0;
inline constexpr ULONG CCREST_OVERWRITE_NO = 1;
inline constexpr ULONG CCREST_OVERWRITE_PROMPT = 2;
inline constexpr ULONG CCREST_OVERWRITE_IFNEWER = 3;

// Entry flags of an index entry that the restore reads.
inline constexpr UCHAR CCREST_FLAG_WRITABLE = 0x02;
inline constexpr UCHAR CCREST_FLAG_HIDDEN = 0x08;
inline constexpr UCHAR CCREST_FLAG_SYSTEM = 0x10;
inline constexpr UCHAR CCREST_FLAG_DIRECTORY = 0x20;
inline constexpr UCHAR CCREST_FLAG_LAST_IN_DIR = 0x40;

// Entry states of an index entry.
inline constexpr ULONG CCREST_STATE_COMPLETE = 0;
inline constexpr ULONG CCREST_STATE_SKIPPED = 2;     // holds no data; not in the tree
inline constexpr ULONG CCREST_STATE_INCOMPLETE = 3;  // its data may be incomplete: restored
                                                     // as far as it was written, with a note
inline constexpr ULONG CCREST_STATE_EMPTY_DIR = 4;   // a directory without a listing
inline constexpr ULONG CCREST_STATE_CHANGED = 5;     // all data as read; it changed meanwhile
// The state of an EA recorded as complete.
inline constexpr ULONG CCREST_EASTATE_COMPLETE = 1;

// The transfer buffer: data moves in pieces of up to this many bytes.
inline constexpr ULONG CCREST_BUFFER_SIZE = 512000;
// Room for a name handed out by the floppy layer (the index reader's copy).
inline constexpr ULONG CCREST_NAMESIZE = 300;
// Room for a path: the current item's name of the statistics, target paths.
inline constexpr ULONG CCREST_PATHSIZE = CCMAXPATH;

// The EA work record of the item whose EAs are being read (module-private helpers fill it).
struct R_EA_DATA_STRUCT {
    ULONG ulNameLength;             // not used
    ULONG ulDataLength;             // length of the current EA's value
    BYTE bfEA;                      // not used
    char cbName[CCREST_NAMESIZE];   // name of the current EA
    ULONG ulCurrDataPos;            // not used
    BYTE Data[CCEA_BUFFER_SIZE];    // value of the current EA
    BYTE EaState;                   // 1 while the current value is being read, else 0
    ULONG ulEaBuffPos;              // bytes of the current value read so far
    ULONG ulEaBytesWritten;         // not used
    FDLOGIC_HEA hea;                // the EA open for reading; kept open across a disk change
    FDLOGIC_HEAENTRY FirstEaEntry;  // the EA entry being read; NULL when all are done
    BOOL EaOpen;                    // `hea` is open
    CCEA_HANDLE Ea;                 // the list being assembled
};
using R_EA_DATA_HANDLE = R_EA_DATA_STRUCT*;

// What a session in read-only mode (ccrest_set_readonly) hands out of the current item while
// ccrest_restore_file reads it: its data in order, piece by piece, and each EA once its value has
// been read whole (an item whose EA list then proves unusable still answers 0x20330012).
class CCREST_READER {
  public:
    virtual ~CCREST_READER() = default;
    virtual void ccrest_data(const BYTE* data, ULONG length) = 0;
    virtual void ccrest_ea(PCSZ name, const BYTE* value, ULONG length) = 0;
};

// A directory this restore created, whose times are set again once its contents are done.
struct CCREST_CREATED_DIR {
    std::string path;  // drive-letter path
    ULONG depth;       // names on the path
    CVTIME_TIMESTAMP create_time, read_time, write_time;
    platform::HostMetaChange meta;  // its final mode, owner and times to the nanosecond
};

// A finished file that replaces an existing one, waiting in the batch under its temporary name.
struct CCREST_WAITING_FILE {
    std::string temp;    // drive-letter path of the temporary file, complete and closed
    std::string target;  // drive-letter path of the existing file it replaces
    HFILE lock;          // the existing file, held (deny read-write) until it is replaced
    ULONG bytes;         // its data bytes, counted as written
    ULONG state;         // the entry's state (a note when it is in place: 3 and 5)
};

// A batch of replacing files is put in place when it holds this many files or data bytes.
inline constexpr std::size_t CCREST_BATCH_FILES = 256;
inline constexpr unsigned long long CCREST_BATCH_BYTES = 32ull << 20;

struct CCREST_WRITER;  // the thread that writes behind the reads (ccrest_write.cpp)
struct CCREST_META;    // the set's extension records in use (ccrest_meta.cpp)

// A restore session. The thread reads none of its fields; the engine keeps here how far each
// step got.
struct CCREST_HANDLE_TYPE {
    CCFILSET_HANDLE Tree;              // root of the tree built from the index
    CCFILSET_HANDLE CurrentFile;       // item being restored; NULL after opening
    CCFILSET_HANDLE CurrentDir;        // the root; not used further
    CVTIME_TIMESTAMP BackupTimestamp;  // 0; not used
    FDLOGIC_HVOLUME Volhandle;         // the set open for reading
    FDLOGIC_HFILE Fhandle;             // the item's entry open for reading
    FDLOGIC_HVOLENTRY CurrentEntry;    // index entry of CurrentFile
    ULONG Diskseqid;                   // number of disks of the set, from the index header
    UCHAR Srcdrive;                    // letter of the drive restored to
    PSZ SourceVolName;                 // NULL; not used
    ULONG FileDataSize;                // size of the current item
    ULONG FileDataWritten;             // 0; not used
    BOOL IsOpenDisk;                   // the target side is open
    BOOL IsOpenTape;                   // the media side is open
    PBYTE CurrentBuffer;               // transfer buffer (CCREST_BUFFER_SIZE) while media is open
    BOOL TopOfDir;                     // TRUE after opening; not used
    ULONG Level;                       // not used
    HFILE FileHandle;                  // the temporary file being written; 0 when none
    BOOL OnEas;                        // the current item's EAs are being read
    ULONG EaNum;                       // not used
    UCHAR Flags;                       // not used
    BOOL IsDir;                        // the current item is a directory
    ULONG Disknum;                     // disk the floppy layer needs next; 0 while none is named
    ULONG BytesToGo;                   // data bytes of the current item still to be read
    BOOL DirAlreadyExists;             // the current directory existed on the target before
    PBYTE StartOfBuffer;               // start of the buffered bytes still to be written
    ULONG BufferLength;                // number of such bytes
    ULONG BufferState;                 // 0 empty, 1 a read brought nothing, 2 data waiting
    ULONG BytesWrittenOk;              // data bytes of the current item written so far
    BOOL EndOfFile;                    // the media side of the current item is exhausted
    R_EA_DATA_HANDLE CurrentEaHandle;  // EA work record; NULL when none
    // Beyond the record as first laid out:
    BOOL SetDamaged;    // the index was damaged: the tree holds the entries before the damage
    BOOL DirDecided;    // DirAlreadyExists has been decided for the current item
    BOOL DataComplete;  // the current item's data and EAs are done: its file may be put in place
    BOOL TimesSet;      // close: the temporary file has its times
    BOOL AttribSet;     // close: the temporary file has its read-only attribute (when due)
    BOOL EaFailed;      // the current item's EAs were reported unreadable; none are written
    HFILE TargetLock;   // the existing target held open (deny read-write) until it is replaced
    char TargetName[CCREST_PATHSIZE];  // drive-letter path of the current item's target
    char TempName[CCREST_PATHSIZE];    // the temporary file beside it; empty when none exists
    std::vector<CCREST_CREATED_DIR> CreatedDirs;  // directories created, times still to set
    std::vector<std::string> FloppyPlaces;        // the floppy drives' media on the target drive
    std::string LastParent;  // the folder made current last (it is not made current again)
    BOOL ReadOnly;           // a check of the set: nothing is created or changed on any drive
    CCREST_READER* Reader;   // read-only: receives what is read; may be NULL
    // A file larger than the transfer buffer is written behind the reads: one buffer is being
    // written while the next piece is read into the other.
    PBYTE SpareBuffer;      // the other transfer buffer; NULL when the item has none
    PBYTE PendingStart;     // bytes of the piece before the buffer's that are not written yet
    ULONG PendingLength;    // (after a failed write; they go to the file first)
    CCREST_WRITER* Writer;  // the writer thread of the session; NULL until one is needed
    CCREST_META* Meta;      // the set's extension records (none for a set without them)
    // Entries the tree build left out because their listing names them a second time ("\DIR\X",
    // in index order): the first entry of a name is the one restored.
    std::vector<std::string> Duplicates;
    BOOL Replacing;  // the current file's target existed: its replacement joins the batch
    BOOL Wrote;      // something was created on the target drive (synced when the session ends)
    // Finished files that replace existing ones, waiting to be put in place together (see the
    // head of this file), and the data bytes they hold.
    std::vector<CCREST_WAITING_FILE> Batch;
    unsigned long long BatchBytes;
};
using CCREST_HREST = CCREST_HANDLE_TYPE*;

// ---- Session and tree ----------------------------------------------------------------------

// Opens a restore session on the set whose last disk is in the logical backup device, to restore
// to drive `srcdrive`; the session goes to *handle and `tree` (an empty root) is kept for the
// build. `destlabel` is not used. 0x20000003; 0x20330023 opened, but the index is damaged (the
// complete entries before the damage are offered); 0x2033000c with "0" when the disk holds no
// index (the last disk is wanted); 0x20330008 for a tape device; 0x20330022 an index of another
// version or a set that cannot be read; the other floppy results; 0x20010002 "10000004" to
// "10000007" on internal failures.
RSLTMGR_HRESULT init_ccrest(UCHAR srcdrive, PCSZ destlabel, CCREST_HREST* handle,
                            CCFILSET_HANDLE tree);

// Builds the tree below `dir_node` from the index: with `called` FALSE from the first entry, else
// from the entry after *PCurrentEntry, which follows the build. A directory's listing is its
// entries up to the one flagged 0x40; the listings of its subdirectories follow in the order
// they were listed, each followed by its own subdirectories' listings. Entries in state 2 are
// left out (their 0x40 still ends a listing); a directory in state 4 gets no listing. No
// recursion: the nesting of an index costs no stack. A name that a listing holds twice keeps its
// first entry; the later ones go to ccrest_duplicates. The abort flag stops the build between
// entries, keeping what was built. 0, or 1 when the tree could not grow.
CCREST_RET ccrest_build(CCFILSET_HANDLE dir_node, CCREST_HREST handle, BOOL called,
                        FDLOGIC_HVOLENTRY* PCurrentEntry);

// The attribute of an entry from its flags: read-only when 0x02 is clear, hidden for 0x08,
// system for 0x10; never archived.
void ccrest_build_attrib(PULONG Attrib, UCHAR flags);

// Ends the session whatever state it is in: an open temporary file is closed and removed (the
// target is left as it was), the times of the directories this restore created are set again,
// the volume is closed, the EA module and the engine's heap released. 0x20000003, or 0x20010002
// "10000000" (no session) to "10000003" naming the release that failed.
RSLTMGR_HRESULT deinit_ccrest(CCREST_HREST handle);

// Whether the session's index was damaged (init_ccrest answered 0x20330023): the run ends with
// the set reported incomplete.
BOOL ccrest_set_damaged(CCREST_HREST handle);

// The entries ccrest_build left out because a listing of the index names them twice (damage of
// the index, reported as such): their paths "\DIR\NAME", the drive letter not included. A
// directory named twice is left out with everything its second listing holds.
const std::vector<std::string>& ccrest_duplicates(CCREST_HREST handle);

// Where the lines for the run's message log go (init_ccrest: the index was read through its
// copy); an empty function drops them. Any thread; the sink is called on the restore thread.
void set_ccrest_log(std::function<void(const std::string& line)> sink);

// What a restore brings back only as the backup had it, for the run's summary (each also has its
// line in the log): a file the backup recorded incomplete (state 3: restored as far as it was
// written) and a file that kept changing while it was backed up (state 5: restored as it was
// read). `path` is the target's drive-letter path. An empty function drops them.
// kNotPlaced: a finished file that was to replace an existing one could not be put in place
// when its batch was (see the head of this file); it is removed, the existing file stays, and
// it counts as an entry skipped after an error (its log line says why).
enum class CCREST_NOTE { kIncomplete, kChanged, kNotPlaced };
void set_ccrest_note(std::function<void(CCREST_NOTE kind, const std::string& path)> sink);

// Puts the session in read-only mode, for a check of the set before the steps of the first item:
// the steps read every selected item's data and EAs from the media to their recorded sizes
// exactly as a restore does and hand them to `reader` (NULL: to nobody), but nothing is
// created, replaced or changed on any drive and the overwrite policy is not used.
// ccrest_open_restore opens the media side only; its answers for the item stay those of a
// restore: 0x2033000e for a name on the item's path that could not be created, 0x20330020 for an
// entry recorded as possibly incomplete. ccrest_restore_file answers as for a restore (another
// disk, damaged data, unreadable EAs) and counts the bytes read as written; ccrest_close_restore
// counts a directory, and a file whose data and EAs were read.
void ccrest_set_readonly(CCREST_HREST handle, CCREST_READER* reader);

// How the restores from now on treat permissions and damaged files: with `same_permissions`
// a user who is not root gets the recorded permission bits without the umask taken off (set-id
// bits still never); with `keep_damaged` a file whose data does not match its checksum is kept
// beside its target as NAME.damaged (readable by its owner only) instead of being removed. Both
// off at the start. Any thread; read when an item is finished.
void ccrest_set_meta_options(BOOL same_permissions, BOOL keep_damaged);
// Whether the sessions opened from now on read the set's extension records (on at the start).
// Off, a set is read as a reader that knows only the original format reads it.
void ccrest_set_extension(BOOL read);

// The extension records of the entry behind `node` of the session's tree (mode, owner, times,
// checksum), or NULL when the set records none for it.
const CVEXT_META* ccrest_entry_meta(CCREST_HREST handle, CCFILSET_HANDLE node);
// The owner recorded for the entry behind `node`: its own, else the set's default owner. FALSE
// when the set records no facts of the entry.
BOOL ccrest_entry_owner(CCREST_HREST handle, CCFILSET_HANDLE node, CVEXT_OWNER& owner);
// Whether the session's set carries extension records (checksums, modes, owners, times).
BOOL ccrest_has_extension(CCREST_HREST handle);
// Whether the current item's data was found not to match its checksum (the step answered
// 0x20330020 for that reason).
BOOL ccrest_checksum_failed(CCREST_HREST handle);

// ---- Walking the selection -------------------------------------------------------------------

// Starts the walk of the selection (statistics reset) and makes its first item current.
// 0x20000003; 0x2034000e nothing selected; 0x20010002 "10000011".
RSLTMGR_HRESULT ccrest_find_first_selected(CCREST_HREST handle);
// The next item of the walk. 0x20000003; 0x20000007 none left (the times of the directories
// created are set again then); 0x20010002 "10000012".
RSLTMGR_HRESULT ccrest_find_next_selected(CCREST_HREST handle);

// What a restore of the file `node` of a set's tree to `target` (its path on the target drive,
// "D:\DIR\NAME") would do under `overwrite_flag`, found without writing anything: kNew when
// nothing is there, kReplace, kKeep (No, or If Newer with a target not older), kAsk (Prompt),
// kRefused when what is there cannot be replaced (a folder, a device) or cannot be looked at.
// For a dry run; the restore itself decides in ccrest_open_restore.
enum class CCREST_PLAN { kNew, kReplace, kKeep, kAsk, kRefused };
CCREST_PLAN ccrest_plan_file(PCSZ target, CCFILSET_HANDLE node, ULONG overwrite_flag);

// ---- The steps of one item -----------------------------------------------------------------

// Opens the current item on the target drive (policy `overwrite_flag`, CCREST_OVERWRITE_...) and
// on the media; each side is opened once, however often the step is repeated. 0x20000003 when
// both are open; otherwise the answer of the side that failed or asked:
// 0x2033000e a bad name on the item's path, a path too long, or a target in a floppy binding;
// 0x20330020 an entry recorded as possibly incomplete; 0x2020001f (Prompt) the target exists,
// with its path; 0x20200021 the existing target is kept (No, If Newer with a target not older);
// 0x20330004 the target drive is full; system errors as ccrest_dos_error.
RSLTMGR_HRESULT ccrest_open_restore(CCREST_HREST handle, ULONG overwrite_flag);
// The target side of a file under `overwrite_flag` (part of ccrest_open_restore).
RSLTMGR_HRESULT ccrest_open_restore_file(CCREST_HREST handle, ULONG overwrite_flag);

// Moves the current item's data, then its EAs. 0x20000003 when done; 0x2033000c with a disk
// number (the step continues where it stopped); 0x20330020 the item's data is damaged (skip
// it); 0x20330022 the disk cannot be read at all; 0x20330012 (with the path) its EAs cannot be
// restored (the item is still complete); 0x20330004 the target drive is full; system errors.
RSLTMGR_HRESULT ccrest_restore_file(CCREST_HREST handle);

// Finishes the current item: a file whose restore completed gets its times, is closed, gets its
// read-only attribute and is put in the place of its target; any other open file is removed and
// the target left untouched. The media side is closed. 0x20000003 when both sides are closed
// (a completed item counted once), else the failure's result (the step continues from there).
RSLTMGR_HRESULT ccrest_close_restore(CCREST_HREST handle);

// ---- Statistics, paths and result mapping ---------------------------------------------------

// The statistics for the progress display: the selection totals of `Tree` (recounted when a
// recount was asked for), data bytes written, items restored, and the current item's path into
// `current_name` (CCREST_PATHSIZE bytes). `init_flag` TRUE first clears every counter and the
// name and asks for a recount. Outputs that are NULL are skipped. Any thread.
void ccrest_get_stats(CCFILSET_HANDLE Tree, PULONG total_num_files, PULONG num_dirs_full,
                      PULONG num_dirs_part, PULONG total_bytes_selected, PULONG total_bytes_written,
                      PULONG total_items_written, PSZ current_name, BOOL init_flag);

// The current item's target: the drive letter, ":" and its path from the root ("X:\DIR\FILE");
// ccrest_full_path_parent the same for its folder ("X:\" for an item at the root). `name` holds
// CCREST_PATHSIZE bytes. FALSE (and "") when the path does not fit.
BOOL ccrest_full_path(PSZ name, CCREST_HREST handle);
BOOL ccrest_full_path_parent(PSZ name, CCREST_HREST handle);

// Results for a system error (with the current target's path) and for a floppy-layer status.
RSLTMGR_HRESULT ccrest_dos_error(CCREST_HREST handle, APIRET error);
RSLTMGR_HRESULT ccrest_floppy_error(CCREST_HREST handle, ULONG error);
