// The check of a backup set, as both front ends run it: the set's entries read the way a restore
// reads them (the last disk's index, then every selected entry's data and EAs through the restore
// engine in read-only mode), and a report of what was found: per disk, the rows the check rows
// corrected and the blocks that could not be read; the entries that a restore cannot bring back
// exactly; and, when a folder of a hard drive is named, how the set differs from it. Nothing is
// written anywhere: no disk, no file.
//
// How a front end runs it:
// - the console: check_pmverify_set on a worker thread of its own opens the set in the backup
//   drive, selects every entry and checks them; the console serves the worker's posts meanwhile;
// - the desktop: the restore's tree build (PmifcThreads::create_pmrest_tree) reads the set's
//   index for the user's selection, then PmifcThreads::start_pmverify checks that selection on
//   the operation thread (start_pmverify_thread) and leaves the report in
//   PmifcThreads::pmverify_report.
// Either way the evaluation (eval_pmrslt) answers the engine's results, so a missing disk or an
// unreadable one is asked for as during a restore, in the texts of a verify (pmifc_operation
// PMIFC_OP_VERIFY).
//
// Threads: the check runs on one worker thread, the thread that owns the restore session; the
// report is read by the front end after that thread has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fileset/ccfilset.h"
#include "media/fdlogic.h"
#include "opctl/pmthreads.h"
#include "platform/dosfile.h"
#include "restore/ccrest.h"

namespace opctl {

// One disk of the set.
struct PMVERIFY_DISK {
    ULONG disk = 0;
    std::optional<ULONG> present;  // block files of its slots found on it; none: not known
                                   // (the disk never came)
    ULONG expected = 0;            // block files the set has on it
    ULONG rows_corrected = 0;
    ULONG blocks_unreadable = 0;       // damaged beyond correction or unreadable
    std::uint64_t bytes_affected = 0;  // entry data and EA bytes lost to its damage
};

// An entry that a restore cannot bring back exactly.
struct PMVERIFY_DAMAGED {
    std::string path;  // "\DIR\FILE"
    ULONG disk = 0;    // where the damage is (the entry's first disk when it is not on a disk)
    std::string why;
};

// An entry that differs from the drive compared with, or exists on one side only.
struct PMVERIFY_DIFFERENCE {
    std::string path;               // "\DIR\FILE"
    std::vector<std::string> what;  // "content", "size", "time", "attributes", "EAs", "kind",
                                    // "missing on the drive", "not in the set"
};

struct PMVERIFY_REPORT {
    char drive = 'A';
    ULONG disks = 0;  // from the index header
    ULONG comprid = 0;
    ULONG mediaid = 0;
    ULONG index_entries = 0;  // entry records read from the index
    ULONG items_read = 0;     // entries checked that read whole
    ULONG items = 0;          // entries checked (the selection)
    bool index_damaged = false;
    std::optional<ULONG> bad_disk_count;  // the index header's disk count, when no set has it
                                          // (`disks` is then what the entries name)
    std::optional<FDLOGIC_INDEXSTATE> index_files;  // both index files of the last disk
    bool index_from_copy = false;  // the entries were read from the index's protected copy
    bool checksums = false;        // the set records a checksum of each file's data
    bool cancelled = false;        // the check did not run to its end
    std::vector<PMVERIFY_DISK> disk_reports;
    std::vector<PMVERIFY_DAMAGED> damaged;
    std::string against;  // the drive-letter folder compared with; empty: none
    std::vector<PMVERIFY_DIFFERENCE> differences;
};

// What a report says of the set.
enum class PMVERIFY_VERDICT {
    kExact,       // every entry checked reads exactly (corrected rows are fine)
    kDamaged,     // entries are damaged (or the index is), or differ from the drive
    kIncomplete,  // the check was cancelled, or the set holds no entries
};
PMVERIFY_VERDICT pmverify_verdict(const PMVERIFY_REPORT& report);

// The totals of the disk lines.
struct PMVERIFY_TOTALS {
    ULONG rows = 0, unreadable = 0, missing = 0;
    std::uint64_t bytes = 0;
};
PMVERIFY_TOTALS pmverify_totals(const PMVERIFY_REPORT& report);

// "360K", "720K", "1.2M", "1.44M" for a set's media id; "LZS" or "stored" for its method.
const char* pmverify_media_name(ULONG mediaid);
const char* pmverify_method_name(ULONG comprid);

// The report's words, shared by the console's text and the desktop's report window:
// - the lines before the disk table: the set ("Set in A: 3 disks, 360K, LZS, 6 index
//   entries"), a damaged disk count, the index files, how file data is checked;
// - a disk's block files, "11/11" ("?/11" when the disk never came);
// - the summary ("Summary: 5 of 6 entries read exactly, 1 cannot be restored exactly; ..."),
//   and a line for a set without entries;
// - the name of an index file's state: "clean", "corrected", "unreadable", "absent".
std::vector<std::string> pmverify_heading(const PMVERIFY_REPORT& report);
std::string pmverify_block_files(const PMVERIFY_DISK& disk);
std::vector<std::string> pmverify_summary(const PMVERIFY_REPORT& report);
const char* pmverify_index_state_name(ULONG state);

// The disk lines from what the floppy layer met while the set was read: `maxblockid` blocks per
// disk, `lastblock` the highest block id the set is known to use, `losses` the bytes lost per
// disk.
std::vector<PMVERIFY_DISK> pmverify_disk_reports(
    const FDLOGIC_READCHECK& check, ULONG disks, ULONG maxblockid, ULONG lastblock,
    const std::vector<std::pair<ULONG, std::uint64_t>>& losses);

// The comparison of the set's entries with the folder `base` of a hard drive ("C:" or
// "C:\DIR"), fed by the restore engine while it reads each entry.
class PmverifyComparison final : public CCREST_READER {
  public:
    explicit PmverifyComparison(std::string base);
    ~PmverifyComparison() override;
    PmverifyComparison(const PmverifyComparison&) = delete;
    PmverifyComparison& operator=(const PmverifyComparison&) = delete;

    // The restore session the entries are read by: its extension records are compared too.
    void set_session(CCREST_HREST session) { session_ = session; }
    // The entry `node` at `path` ("\DIR\FILE") is about to be read.
    void begin_item(CCFILSET_HANDLE node, const std::string& path);
    void ccrest_data(const BYTE* data, ULONG length) override;
    void ccrest_ea(PCSZ name, const BYTE* value, ULONG length) override;
    // The entry has been read: `data_whole` its data read to its size, `eas_whole` its EAs too.
    // What differs is added to `out`.
    void end_item(bool data_whole, bool eas_whole, std::vector<PMVERIFY_DIFFERENCE>& out);
    // The entries of the folder that the set does not hold (a folder's contents are not listed
    // again below it).
    void list_added(std::vector<PMVERIFY_DIFFERENCE>& out);

  private:
    void close_host();
    // The recorded mode, owner (compared when this process is root, which alone restores
    // owners), link target, FIFO or device kind and last-write time to the nanosecond against
    // the drive's object.
    void compare_records(const std::string& host, std::vector<std::string>& what) const;

    CCREST_HREST session_ = nullptr;
    std::string base_;
    std::set<std::string> seen_;  // paths of the set's entries
    CCFILSET_HANDLE node_ = nullptr;
    std::string path_;
    HFILE host_ = 0;  // the drive's file, open while the set's data is compared
    bool content_differs_ = false;
    std::uint64_t compared_ = 0;
    std::vector<BYTE> buffer_;
    std::vector<std::pair<std::string, std::vector<BYTE>>> eas_;  // the set's, in order
};

// Checks the selection of `tree`, the tree of the open restore session `h` whose set is in
// floppy drive `letter` (its last disk still in the drive), and fills `report`; `base` is the
// folder to compare with, or empty. Posts 0x1013 (1, tree 0) to `port` when the entries begin
// and 0x1013 (0) at their end; `progress_tree` (when given) holds `tree` meanwhile. The session
// is left open, in read-only mode.
void run_pmverify_check(PmifcPort& port, CCREST_HREST h, CCFILSET_HANDLE tree, char letter,
                        const std::string& base, PMVERIFY_REPORT& report,
                        std::atomic<CCFILSET_HANDLE>* progress_tree = nullptr);

// The console's whole check: opens the set in floppy drive `letter` as a restore does (asking
// for its last disk), selects every entry, checks them all and closes the set. False when the
// set could not be opened. The evaluation's port and settings are the caller's.
bool check_pmverify_set(PmifcPort& port, char letter, const std::string& base,
                        PMVERIFY_REPORT& report, std::atomic<CCFILSET_HANDLE>& progress_tree);

// The desktop's operation thread: checks the selection of run.trees->pmifc_tree[0] with session
// `handle` (read by the tree build) into `report`, closes the session, logs "Verify of floppy
// disk finished." (or canceled) and posts 0x1012 at every end (0x1003 with mp1 1 as well when
// the user confirmed a cancel). The report's `cancelled` says whether it ran to its end.
void start_pmverify_thread(PMIFC_RUN& run, CCREST_HREST& handle, PMVERIFY_REPORT& report);

}  // namespace opctl
