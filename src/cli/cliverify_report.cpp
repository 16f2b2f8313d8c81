// The verify report: the disk lines from what the floppy layer met, and the report as text for a
// person or as one JSON document for a script.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "cli/cliport.h"
#include "cli/cliverify.h"
#include "cli/cliverify_private.h"
#include "media/fdlogic.h"

namespace cli::verify {

namespace {

const char* index_state_name(ULONG state) {
    switch (state) {
        case FDLOGIC_INDEX_CLEAN:
            return "clean";
        case FDLOGIC_INDEX_CORRECTED:
            return "corrected";
        case FDLOGIC_INDEX_UNREADABLE:
            return "unreadable";
        default:
            return "absent";
    }
}

// "BAKINDEX.CVR corrected (3 rows, 120 entries)".
std::string index_file_text(const char* name, const FDLOGIC_INDEXFILESTATE& f) {
    std::string text = std::string(name) + " " + index_state_name(f.state);
    if (f.state == FDLOGIC_INDEX_ABSENT) return text;
    text += " (";
    if (f.rows != 0) text += std::to_string(f.rows) + " rows corrected, ";
    return text + std::to_string(f.entries) + " entries)";
}

std::string index_file_json(const char* name, const FDLOGIC_INDEXFILESTATE& f) {
    return "{\"name\": " + json_string(name) +
           ", \"state\": " + json_string(index_state_name(f.state)) +
           ", \"rows_corrected\": " + std::to_string(f.rows) +
           ", \"entries\": " + std::to_string(f.entries) + "}";
}

struct Totals {
    ULONG rows = 0, unreadable = 0, missing = 0;
    std::uint64_t bytes = 0;
};

Totals totals_of(const Report& r) {
    Totals t;
    for (const DiskReport& d : r.disk_reports) {
        t.rows += d.rows_corrected;
        t.unreadable += d.blocks_unreadable;
        t.bytes += d.bytes_affected;
        if (d.present && *d.present < d.expected) t.missing += d.expected - *d.present;
    }
    return t;
}

const char* verdict(const Report& r) {
    switch (exit_status_of(r)) {
        case CLI_EXIT_OK:
            return "exact";
        case CLI_EXIT_DAMAGED:
            return r.damaged.empty() && !r.index_damaged ? "differs" : "damaged";
        default:
            return r.cancelled ? "cancelled" : "empty";
    }
}

}  // namespace

int exit_status_of(const Report& r) {
    // A set without an entry is what a backup leaves that ended before it recorded any: there is
    // nothing in it to restore, which is no clean set.
    if (r.cancelled || r.index_entries == 0) return CLI_EXIT_FAILED;
    if (r.index_damaged || !r.damaged.empty() || !r.differences.empty()) return CLI_EXIT_DAMAGED;
    return CLI_EXIT_OK;
}

std::vector<DiskReport> disk_reports(const FDLOGIC_READCHECK& check, ULONG disks, ULONG maxblockid,
                                     ULONG lastblock,
                                     const std::vector<std::pair<ULONG, std::uint64_t>>& losses) {
    std::vector<DiskReport> out;
    for (ULONG disk = 1; disk <= disks; ++disk) {
        DiskReport d;
        d.disk = disk;
        const ULONG first = (disk - 1) * maxblockid + 1;
        const ULONG last = std::min(disk * maxblockid, lastblock);
        d.expected = last >= first ? last - first + 1 : 0;
        ULONG found = 0;
        for (auto it = check.blocks.lower_bound(first);
             it != check.blocks.end() && it->first <= last; ++it) {
            const ULONG status = it->second.status;
            d.rows_corrected += it->second.rowscorrected;
            if (status == FDLOGIC_RC_UNCORRECTABLE || status == FDLOGIC_RC_READ_ERROR) {
                ++d.blocks_unreadable;
            }
            if (status != FDLOGIC_RC_NOT_FOUND) ++found;
        }
        if (const auto listed = check.diskfiles.find(disk); listed != check.diskfiles.end()) {
            d.present = ULONG(std::count_if(listed->second.begin(), listed->second.end(),
                                            [&](ULONG id) { return id >= first && id <= last; }));
        } else if (found != 0 || d.expected == 0) {
            // Not listed (no floppy drive, or the disk never came): what the loads found.
            d.present = found;
        }
        for (const auto& [where, bytes] : losses) {
            if (where == disk) d.bytes_affected += bytes;
        }
        out.push_back(d);
    }
    return out;
}

void print_text(const Report& r, std::ostream& out) {
    out << "Set in " << r.drive << ": " << r.disks << (r.disks == 1 ? " disk" : " disks") << ", "
        << media_name(r.mediaid) << ", " << method_name(r.comprid) << ", " << r.index_entries
        << " index entries"
        << (r.index_damaged ? " (the index is damaged: entries after the damage "
                              "are not known)"
                            : "")
        << "\n";
    if (r.bad_disk_count) {
        out << "The index gives the set's number of disks as " << *r.bad_disk_count
            << ", which no set of this kind has: it is damaged.\n";
    }
    if (r.index_files) {
        out << "Index files: " << index_file_text(FDLOGIC_INDEX_NAME, r.index_files->index) << ", "
            << index_file_text(FDLOGIC_INDEX_COPY_NAME, r.index_files->copy)
            << (r.index_from_copy ? "; the entries were read from the copy" : "") << '\n';
    }
    out << (r.checksums ? "File data: checked by the check rows and each file's checksum\n"
                        : "File data: checked by the check rows only (the set records no "
                          "checksums)\n");
    out << "\nDisk  Block files  Rows corrected  Blocks unreadable  Bytes affected\n";
    for (const DiskReport& d : r.disk_reports) {
        char line[128];
        const std::string files = (d.present ? std::to_string(*d.present) : std::string("?")) +
                                  "/" + std::to_string(d.expected);
        std::snprintf(line, sizeof line, "%4lu  %11s  %14lu  %17lu  %14llu\n",
                      static_cast<unsigned long>(d.disk), files.c_str(),
                      static_cast<unsigned long>(d.rows_corrected),
                      static_cast<unsigned long>(d.blocks_unreadable),
                      static_cast<unsigned long long>(d.bytes_affected));
        out << line;
    }
    if (!r.damaged.empty()) {
        out << "\nEntries that cannot be restored exactly:\n";
        for (const DamagedEntry& e : r.damaged) {
            out << "  " << printable(e.path) << "  (disk " << e.disk << ")  " << e.why << '\n';
        }
    }
    if (!r.against.empty()) {
        // A drive named alone is its root: "C:\" reads better before the colon than "C:".
        const bool drive_only = r.against.size() == 2 && r.against[1] == ':';
        out << "\nDifferences from " << printable(r.against) << (drive_only ? "\\:" : ":")
            << (r.differences.empty() ? " none" : "") << '\n';
        for (const Difference& d : r.differences) {
            out << "  " << printable(d.path) << "  ";
            for (std::size_t i = 0; i < d.what.size(); ++i) out << (i ? ", " : "") << d.what[i];
            out << '\n';
        }
    }
    const Totals t = totals_of(r);
    out << "\nSummary: " << r.items_read << " of " << r.items << " entries read exactly, "
        << r.damaged.size() << " cannot be restored exactly; " << t.rows << " rows corrected, "
        << t.unreadable << " blocks unreadable, " << t.missing << " block files missing, "
        << t.bytes << " bytes affected";
    if (!r.against.empty()) out << "; " << r.differences.size() << " differences";
    out << (r.cancelled ? ". The check was cancelled before its end.\n" : ".\n");
    if (r.index_entries == 0) {
        out << "The set holds no entries: the backup that wrote it ended before it recorded any, "
               "and nothing can be restored from it.\n";
    }
}

void print_json(const Report& r, std::ostream& out) {
    const Totals t = totals_of(r);
    out << "{\n  \"drive\": " << json_string(std::string(1, r.drive) + ":")
        << ",\n  \"disks\": " << r.disks << ",\n  \"media\": " << json_string(media_name(r.mediaid))
        << ",\n  \"compression\": " << json_string(method_name(r.comprid))
        << ",\n  \"index_entries\": " << r.index_entries
        << ",\n  \"index_damaged\": " << (r.index_damaged ? "true" : "false")
        << ",\n  \"index_read_from_copy\": " << (r.index_from_copy ? "true" : "false")
        << ",\n  \"checksums\": " << (r.checksums ? "true" : "false")
        << ",\n  \"index_disk_count\": "
        << (r.bad_disk_count ? std::to_string(*r.bad_disk_count) : std::to_string(r.disks))
        << ",\n  \"index_disk_count_damaged\": " << (r.bad_disk_count ? "true" : "false");
    if (r.index_files) {
        out << ",\n  \"index_files\": ["
            << index_file_json(FDLOGIC_INDEX_NAME, r.index_files->index) << ", "
            << index_file_json(FDLOGIC_INDEX_COPY_NAME, r.index_files->copy) << "]";
    }
    out << ",\n  \"disk_reports\": [";
    for (std::size_t i = 0; i < r.disk_reports.size(); ++i) {
        const DiskReport& d = r.disk_reports[i];
        out << (i ? "," : "") << "\n    {\"disk\": " << d.disk
            << ", \"block_files_present\": " << (d.present ? std::to_string(*d.present) : "null")
            << ", \"block_files_expected\": " << d.expected
            << ", \"rows_corrected\": " << d.rows_corrected
            << ", \"blocks_unreadable\": " << d.blocks_unreadable
            << ", \"bytes_affected\": " << d.bytes_affected << "}";
    }
    out << (r.disk_reports.empty() ? "]" : "\n  ]") << ",\n  \"damaged_entries\": [";
    for (std::size_t i = 0; i < r.damaged.size(); ++i) {
        const DamagedEntry& e = r.damaged[i];
        out << (i ? "," : "") << "\n    {\"path\": " << json_string(e.path)
            << ", \"disk\": " << e.disk << ", \"why\": " << json_string(e.why) << "}";
    }
    out << (r.damaged.empty() ? "]" : "\n  ]");
    if (!r.against.empty()) {
        out << ",\n  \"against\": " << json_string(r.against) << ",\n  \"differences\": [";
        for (std::size_t i = 0; i < r.differences.size(); ++i) {
            const Difference& d = r.differences[i];
            out << (i ? "," : "") << "\n    {\"path\": " << json_string(d.path) << ", \"what\": [";
            for (std::size_t k = 0; k < d.what.size(); ++k) {
                out << (k ? ", " : "") << json_string(d.what[k]);
            }
            out << "]}";
        }
        out << (r.differences.empty() ? "]" : "\n  ]");
    }
    // The parity disks of the set, where it has any: a member per disk.
    if (FDLOGIC_PARITYSTATE parity; query_fdlogic_parity(r.drive, &parity) == FDLOGIC_RC_OK) {
        out << ",\n  \"parity\": {\"parity_disks\": " << parity.parity << ", \"disks\": [";
        for (std::size_t i = 0; i < parity.list.size(); ++i) {
            const FDLOGIC_PARITYDISK& d = parity.list[i];
            out << (i == 0 ? "\n" : ",\n") << "    {\"disk\": " << json_string(d.name)
                << ", \"problem\": " << json_string(d.problem)
                << ", \"rebuildable\": " << (d.rebuildable ? "true" : "false") << "}";
        }
        out << "\n  ]}";
    }
    out << ",\n  \"summary\": {\"entries\": " << r.items
        << ", \"entries_read_exactly\": " << r.items_read
        << ", \"entries_damaged\": " << r.damaged.size() << ", \"rows_corrected\": " << t.rows
        << ", \"blocks_unreadable\": " << t.unreadable << ", \"block_files_missing\": " << t.missing
        << ", \"bytes_affected\": " << t.bytes << ", \"differences\": " << r.differences.size()
        << ", \"complete\": " << (r.cancelled ? "false" : "true")
        << ", \"verdict\": " << json_string(verdict(r))
        << ", \"exit_status\": " << exit_status_of(r) << "}\n}\n";
}

}  // namespace cli::verify
