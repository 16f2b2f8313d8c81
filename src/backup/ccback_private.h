// Shared inside the backup engine only: the module state, the EA record, the internal steps and
// the helpers the session, entry and EA files have in common. Same thread rules as ccback.h.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "backup/ccback.h"
#include "core/memmgr.h"
#include "media/cvext.h"
#include "platform/hostmeta.h"

// What the session gathers for the set's extension (ccback_meta.cpp).
struct CCBACK_META {
    CVEXT_WRITER writer;
    CVEXT_HASHER hasher;  // the checksum of the current file's data as it is read
    ULONG recorded = 0;   // index entries recorded so far: the current one's number
    ULONG current = 0;    // number of the current entry (the extension entry will be 0)
    platform::HostMeta facts;  // the current entry's, when facts_valid
    bool facts_valid = false;
    std::string link;  // the current entry's target when it is a symbolic link
    platform::HostNode node;  // the current entry's kind when it is a FIFO or device (type 0 not)
    // Files of several names recorded complete: (device, inode) -> the entry of the first name.
    std::map<std::pair<std::uint64_t, std::uint64_t>, ULONG> first_links;
    // The session's end: the extension's bytes written as the data of its entry.
    std::vector<BYTE> bytes;
    std::size_t pos = 0;
    bool open = false;
    bool written = false;
};

// The EA record of the entry being backed up, in the engine heap while the entry is open.
struct EA_DATA_STRUCT {
    ULONG ulNameLength;           // name length of the EA being written
    ULONG ulDataLength;           // value length of the EA being written
    UCHAR bfEA;                   // not set
    char cbName[CCEA_MAXNAME];    // name of the EA being written
    ULONG ulCurrDataPos;          // not used
    BYTE Data[EA_MAX_VALUE + 1];  // value of the EA being written
    UCHAR EaState;           // 0 none taken yet, 1 the current one is done, 2 one is being written
    ULONG ulEaBuffPos;       // cleared; not used further
    ULONG ulEaBytesWritten;  // bytes of the current value the media layer took
    FDLOGIC_HEA hea;         // the EA open on the media
    BOOL EaOpen;             // hea is open
    BOOL EaError;            // the last disk write of EA data failed: rewrite it first
    CCEA_HANDLE Ea;          // the entry's EAs as read
    ULONG IndexBytes;        // bytes the entry's EA records take in the index
};

// Values of EaState.
inline constexpr UCHAR CCBACK_EA_NONE_TAKEN = 0;
inline constexpr UCHAR CCBACK_EA_DONE = 1;
inline constexpr UCHAR CCBACK_EA_LOADED = 2;

// Values of BufferState.
inline constexpr ULONG CCBACK_BUFFER_EMPTY = 0;
inline constexpr ULONG CCBACK_BUFFER_RETRY = 1;
inline constexpr ULONG CCBACK_BUFFER_FULL = 2;

namespace ccback_detail {

// The engine heap: the session handle, the transfer buffer, the EA record.
extern MEMMGR_HEAP CCBACK_HEAP;
// The open session, for the start of a next one to release it when it was never ended.
extern CCBACK_HBACK CcbackSession;
extern std::atomic<BOOL> CcbackRecalcStats;
extern std::atomic<ULONG> CcbackNumBytesWritten;
extern std::atomic<ULONG> CcbackNumItemsWritten;

// Adds with saturation at 0xFFFFFFFF.
void add_saturating(std::atomic<ULONG>& sum, ULONG amount);
ULONG add_saturating(ULONG sum, ULONG amount);

// The current entry's path without drive letter, for the statistics.
void set_current_name(PCSZ path);

// A line for the run's message log.
void log_line(const std::string& line);

// An entry left out: the line "PATH: REASON, left out" in the log, and a note for the summary.
void left_out(const std::string& path, const std::string& reason);
// A note for the summary only (its log line is written by the caller).
void note(CCBACK_NOTE kind, const std::string& entry);

// A result without information; CCBACK_RC_INTERNAL with an 8-digit location text.
RSLTMGR_HRESULT ccback_result(ULONG code);
RSLTMGR_HRESULT ccback_internal(const char* location);

// `drive`, a colon and the node's path ("C:\DIR\FILE"; "C:\" for the root) in `out` of CCMAXPATH
// bytes. False when it does not fit (`out` then holds the empty text).
bool node_path(char drive, CCFILSET_HANDLE node, PSZ out);

// Index-entry flags of a node (0x01 and 0x04 always; 0x02 not read-only; 0x08 hidden; 0x10
// system; 0x20 directory; 0x40 last of its listing; 0x80 the node's LastEntryFlag).
UCHAR entry_flags(ULONG attrib, BOOL isdir, CCFILSET_HANDLE node);

// Bytes an entry record with the name `name` takes in the index.
ULONG entry_index_bytes(PCSZ name);

// Closes what is open of the current entry (an open EA first) and records it with `state` (or 3
// when it is not complete, 4 for an entered directory without any entries). Frees the transfer
// buffer and the EA record. `incomplete_reason` is logged when the entry is recorded as 3.
RSLTMGR_HRESULT close_entry(CCBACK_HBACK h, ULONG state);

// After a failed disk write (`failed` set): writes the disk again through `rewrite` on the
// handle. 0 when nothing was pending; the failure status; or 3 when the disk is now written, so
// that the next disk is asked for before anything else is written (it would go onto the disk
// just written).
template <class H>
ULONG rewrite_failed_disk(CCBACK_HBACK h, BOOL& failed, H handle, ULONG (*rewrite)(H, PULONG)) {
    if (!failed) return 0;
    const ULONG before = h->Disknum;
    const ULONG st = rewrite(handle, &h->Disknum);
    if (st != FDLOGIC_RC_OK) return st;
    failed = FALSE;
    return h->Disknum != before ? FDLOGIC_RC_DISK_FULL : 0;
}

// ---- Internal steps (each answers a system error number or a media status) --------------------

APIRET ccback_open_backup_file(CCBACK_HBACK h, PCSZ path);
APIRET ccback_open_backup_dir(CCBACK_HBACK h, PCSZ path);
BOOL ccback_check_name(PCSZ name);
APIRET ccback_update_info(CCBACK_HBACK h, PCSZ path);
APIRET ccback_logical_read_from_disk(CCBACK_HBACK h);
ULONG ccback_logical_write_to_floppy(CCBACK_HBACK h);

// ---- EA steps -------------------------------------------------------------------------------

RSLTMGR_HRESULT ccback_load_eas(CCBACK_HBACK h, PCSZ path);

// ---- The extension records (ccback_meta.cpp) ---------------------------------------------------

// The session's gathering starts (null) or fails (CCBACK_RC_INTERNAL); ends with the session.
RSLTMGR_HRESULT ccback_meta_start(CCBACK_HBACK h);
void ccback_meta_end(CCBACK_HBACK h);
// The current entry has just been recorded in the index, its source open (`path` its
// drive-letter path): its number is taken and its facts read.
void ccback_meta_recorded(CCBACK_HBACK h, PCSZ path);
// The session records the extension (a set written without it has no room for links).
bool ccback_meta_active(CCBACK_HBACK h);
// A symbolic link (`target` not empty) or a FIFO or device node (`node`), with its own facts,
// was just recorded in the index.
void ccback_meta_special(CCBACK_HBACK h, const platform::HostMeta& facts, const std::string& target,
                         const platform::HostNode& node);
// A placeholder was recorded: it takes a number and has no facts.
void ccback_meta_placeholder(CCBACK_HBACK h);
// Bytes of the current file's data as they are read.
void ccback_meta_data(CCBACK_HBACK h, const BYTE* data, ULONG length);
// The current entry was closed with `state`: its records are added.
void ccback_meta_closed(CCBACK_HBACK h, ULONG state);
// Bytes the extension entry takes in the index.
ULONG ccback_meta_index_bytes();
// The session end's stage that writes the extension entry (repeated after a disk change or a
// failed disk write until it answers null). With `aborted` it is written only when it surely
// fits on the disk in the drive.
RSLTMGR_HRESULT ccback_write_extension(CCBACK_HBACK h, BOOL aborted);
// CCBACK_RC_EA_FAILED with the current entry's drive letter and path.
RSLTMGR_HRESULT ea_failed_result(CCBACK_HBACK h);
RSLTMGR_HRESULT ccback_backup_eas(CCBACK_HBACK h);
CCEA_RET ccback_read_eas_from_buffer(CCBACK_HBACK h);
ULONG ccback_write_eas_to_tape(CCBACK_HBACK h);
ULONG ccback_destroy_ea_handle(CCBACK_HBACK h);

}  // namespace ccback_detail
