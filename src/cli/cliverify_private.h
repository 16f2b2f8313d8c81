// Shared inside the verify command only: the report it builds, its text and JSON forms, and the
// comparison with a drive (--against). Same thread rules as cli/cliverify.h.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fileset/ccfilset.h"
#include "media/fdlogic.h"
#include "platform/dosfile.h"
#include "restore/ccrest.h"

namespace cli::verify {

// One disk of the set.
struct DiskReport {
    ULONG disk = 0;
    std::optional<ULONG> present;  // block files of its slots found on it; none: not known
                                   // (the disk never came)
    ULONG expected = 0;            // block files the set has on it
    ULONG rows_corrected = 0;
    ULONG blocks_unreadable = 0;       // damaged beyond correction or unreadable
    std::uint64_t bytes_affected = 0;  // entry data and EA bytes lost to its damage
};

// An entry that a restore cannot bring back exactly.
struct DamagedEntry {
    std::string path;  // "\DIR\FILE"
    ULONG disk = 0;    // where the damage is (the entry's first disk when it is not on a disk)
    std::string why;
};

// An entry that differs from the drive compared with, or exists on one side only.
struct Difference {
    std::string path;               // "\DIR\FILE"
    std::vector<std::string> what;  // "content", "size", "time", "attributes", "EAs", "kind",
                                    // "missing on the drive", "not in the set"
};

struct Report {
    char drive = 'A';
    ULONG disks = 0;  // from the index header
    ULONG comprid = 0;
    ULONG mediaid = 0;
    ULONG index_entries = 0;  // entry records read from the index
    ULONG items_read = 0;     // entries of the tree read whole
    ULONG items = 0;          // entries of the tree
    bool index_damaged = false;
    std::optional<ULONG> bad_disk_count;  // the index header's disk count, when no set has it
                                          // (`disks` is then what the entries name)
    std::optional<FDLOGIC_INDEXSTATE> index_files;  // both index files of the last disk
    bool index_from_copy = false;  // the entries were read from the index's protected copy
    bool checksums = false;  // the set records a checksum of each file's data
    bool cancelled = false;        // the check did not run to its end
    std::vector<DiskReport> disk_reports;
    std::vector<DamagedEntry> damaged;
    std::string against;  // the drive-letter folder compared with; empty: none
    std::vector<Difference> differences;
};

// The report's verdict: CLI_EXIT_OK, CLI_EXIT_DAMAGED or CLI_EXIT_FAILED (cancelled, or a set
// without entries).
int exit_status_of(const Report& report);

// The disk lines from what the floppy layer met while the set was read: `maxblockid` blocks per
// disk, `lastblock` the highest block id the set is known to use.
std::vector<DiskReport> disk_reports(const FDLOGIC_READCHECK& check, ULONG disks, ULONG maxblockid,
                                     ULONG lastblock,
                                     const std::vector<std::pair<ULONG, std::uint64_t>>& losses);

void print_text(const Report& report, std::ostream& out);
void print_json(const Report& report, std::ostream& out);

// The comparison of the set's entries with the folder `base` of a hard drive ("C:" or
// "C:\DIR"), fed by the restore engine while it reads each entry.
class Comparison final : public CCREST_READER {
  public:
    explicit Comparison(std::string base);
    ~Comparison() override;
    Comparison(const Comparison&) = delete;
    Comparison& operator=(const Comparison&) = delete;

    // The restore session the entries are read by: its extension records are compared too.
    void set_session(CCREST_HREST session) { session_ = session; }
    // The entry `node` at `path` ("\DIR\FILE") is about to be read.
    void begin_item(CCFILSET_HANDLE node, const std::string& path);
    void ccrest_data(const BYTE* data, ULONG length) override;
    void ccrest_ea(PCSZ name, const BYTE* value, ULONG length) override;
    // The entry has been read: `data_whole` its data read to its size, `eas_whole` its EAs too.
    // What differs is added to `out`.
    void end_item(bool data_whole, bool eas_whole, std::vector<Difference>& out);
    // The entries of the folder that the set does not hold (a folder's contents are not listed
    // again below it).
    void list_added(std::vector<Difference>& out);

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

}  // namespace cli::verify
