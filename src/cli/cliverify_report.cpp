// The verify report as text for a person or as one JSON document for a script.
#include <cstdio>
#include <ostream>
#include <string_view>

#include "cli/cliport.h"
#include "cli/cliverify.h"
#include "cli/cliverify_private.h"
#include "media/fdlogic.h"

namespace cli::verify {

namespace {

// One index-file object, e.g. {"name": ..., "state": ..., "rows_corrected": 2, "entries": 40},
// where rows_corrected comes from f.rows.
std::string index_file_json(const char* name, const FDLOGIC_INDEXFILESTATE& f) {
    return "{\"name\": " + json_string(name) +
           ", \"state\": " + json_string(opctl::pmverify_index_state_name(f.state)) +
           ", \"rows_corrected\": " + std::to_string(f.rows) +
           ", \"entries\": " + std::to_string(f.entries) + "}";
}

// Turns the exit status into the JSON word. A damaged status with no damaged entries and an intact
// index can only come from --against differences, so it reads "differs". A failed status reads
// "cancelled" when the report says so, otherwise "empty".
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

// Any verdict other than exact or damaged, such as a cancel or a set without entries, maps to
// CLI_EXIT_FAILED.
int exit_status_of(const Report& r) {
    switch (opctl::pmverify_verdict(r)) {
        case opctl::PMVERIFY_VERDICT::kExact:
            return CLI_EXIT_OK;
        case opctl::PMVERIFY_VERDICT::kDamaged:
            return CLI_EXIT_DAMAGED;
        default:
            return CLI_EXIT_FAILED;
    }
}

// Prints the heading, then a disk table, then the damaged entries, the --against differences and
// the summary. The parity lines are appended by run_verify, not here.
void print_text(const Report& r, std::ostream& out) {
    for (const std::string& line : opctl::pmverify_heading(r)) out << line << '\n';
    out << "\nDisk  Block files  Rows corrected  Blocks unreadable  Bytes affected\n";
    for (const opctl::PMVERIFY_DISK& d : r.disk_reports) {
        char line[128];
        const std::string files = opctl::pmverify_block_files(d);
        // The field widths 4, 11, 14, 17 and 14 equal the header's column titles, so values line
        // up right-aligned under them. snprintf cuts an overlong line at 127 characters instead of
        // overrunning.
        std::snprintf(line, sizeof line, "%4lu  %11s  %14lu  %17lu  %14llu\n",
                      static_cast<unsigned long>(d.disk), files.c_str(),
                      static_cast<unsigned long>(d.rows_corrected),
                      static_cast<unsigned long>(d.blocks_unreadable),
                      static_cast<unsigned long long>(d.bytes_affected));
        out << line;
    }
    if (!r.damaged.empty()) {
        out << "\nEntries that cannot be restored exactly:\n";
        for (const opctl::PMVERIFY_DAMAGED& e : r.damaged) {
            out << "  " << printable(e.path) << "  (disk " << e.disk << ")  " << e.why << '\n';
        }
    }
    if (!r.against.empty()) {
        // A drive named alone is its root: "C:\" reads better before the colon than "C:".
        const bool drive_only = r.against.size() == 2 && r.against[1] == ':';
        out << "\nDifferences from " << printable(r.against) << (drive_only ? "\\:" : ":")
            << (r.differences.empty() ? " none" : "") << '\n';
        for (const opctl::PMVERIFY_DIFFERENCE& d : r.differences) {
            out << "  " << printable(d.path) << "  ";
            // The kinds of difference for one path are joined with ", ".
            for (std::size_t i = 0; i < d.what.size(); ++i) out << (i ? ", " : "") << d.what[i];
            out << '\n';
        }
    }
    out << '\n';
    for (const std::string& line : opctl::pmverify_summary(r)) out << line << '\n';
}

void print_json(const Report& r, std::ostream& out) {
    // The sums across disks, used only by the summary member at the end.
    const opctl::PMVERIFY_TOTALS t = opctl::pmverify_totals(r);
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
        const opctl::PMVERIFY_DISK& d = r.disk_reports[i];
        out << (i ? "," : "") << "\n    {\"disk\": " << d.disk
            << ", \"block_files_present\": " << (d.present ? std::to_string(*d.present) : "null")
            << ", \"block_files_expected\": " << d.expected
            << ", \"rows_corrected\": " << d.rows_corrected
            << ", \"blocks_unreadable\": " << d.blocks_unreadable
            << ", \"bytes_affected\": " << d.bytes_affected << "}";
    }
    // An empty array closes as "[]"; a filled one closes on its own line at two spaces, matching
    // the objects above it.
    out << (r.disk_reports.empty() ? "]" : "\n  ]") << ",\n  \"damaged_entries\": [";
    for (std::size_t i = 0; i < r.damaged.size(); ++i) {
        const opctl::PMVERIFY_DAMAGED& e = r.damaged[i];
        out << (i ? "," : "") << "\n    {\"path\": " << json_string(e.path)
            << ", \"disk\": " << e.disk << ", \"why\": " << json_string(e.why) << "}";
    }
    out << (r.damaged.empty() ? "]" : "\n  ]");
    if (!r.against.empty()) {
        out << ",\n  \"against\": " << json_string(r.against) << ",\n  \"differences\": [";
        for (std::size_t i = 0; i < r.differences.size(); ++i) {
            const opctl::PMVERIFY_DIFFERENCE& d = r.differences[i];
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
    // "complete" is false only for a cancelled check. "exit_status" repeats the status run_verify
    // returns, so a script can read it from the document.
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
