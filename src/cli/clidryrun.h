// The dry runs of backup and restore: what a run would do with the selection made in a tree,
// printed on standard output, found without touching a disk or writing a file.
//
// Threads: the main thread, while no operation thread walks the tree.
#pragma once

#include <iosfwd>
#include <string>

#include "fileset/ccfilset.h"
#include "platform/basetypes.h"

namespace cli {

// The path of `node` of a tree on drive `drive`: "C:\DIR\NAME" ("C:\" for the root).
std::string cli_node_path(char drive, CCFILSET_HANDLE node);

// A backup's dry run over the selection of `tree`, scanned from drive `drive`: a line per
// selected entry (size, or <DIR>, and path; a folder's with a trailing "\"), then the sums and
// the disks of the configured kind the set would take. When the index of the selection cannot
// fit one disk, says so on `err` (as the backup would refuse it) and returns false.
bool print_cli_backup_plan(char drive, CCFILSET_HANDLE tree, std::ostream& out,
                           std::ostream& err);

// A restore's dry run over the selection of a set's `tree` to drive `drive` under overwrite
// policy `policy` (CCREST_OVERWRITE_...): a line per selected file, what the restore would do
// with it ("new", "replace", "keep", "ask", "refused") and its target path, then the sums.
void print_cli_restore_plan(char drive, CCFILSET_HANDLE tree, ULONG policy, std::ostream& out);

}  // namespace cli
