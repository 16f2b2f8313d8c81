// The selection the console's backup and restore make in a file-set tree, as the desktop
// program's file filter and selection windows make it: name patterns with a modified-since date
// over the whole tree or over the named paths only, then the names to leave out.
//
// Threads: the main thread, while no operation thread walks the tree.
#pragma once

#include <string>
#include <vector>

#include "core/cvtime.h"
#include "fileset/ccfilset.h"

namespace cli {

struct CliFilter {
    std::vector<std::string> include;  // name patterns (ccfilset_compare_names); none: "*.*"
    std::vector<std::string> exclude;  // files and folders (with all they hold) left out
    CVTIME_TIMESTAMP since = 0;        // entries last written before it are left out
    std::vector<std::string> paths;    // folders and files below the root; none: the whole tree
    // Entries (paths as find_cli_path takes them) left out whole whatever else selects them; one
    // that is not in the tree, or the root, is passed over.
    std::vector<std::string> leave_out;
};

// The timestamp of 00:00:00 on `text`, a date YYYY-MM-DD from 1970 to 2097, into `stamp`; an
// empty string, or why the text is not such a date.
std::string parse_cli_date(const std::string& text, CVTIME_TIMESTAMP& stamp);

// The node at `path` below `root`: its names separated by "\" or "/", optionally after a drive
// letter and colon ("C:\DOCS\A.TXT", "docs/a.txt" are looked up as written, case and all).
// `root` itself for an empty path or a lone separator; null when no such entry is in the tree.
CCFILSET_HANDLE find_cli_path(CCFILSET_HANDLE root, const std::string& path);

// Makes the selection of `root` what `filter` says: everything deselected, then every pattern
// with the date selected over the whole tree or each named path (a named file is tested itself),
// then every entry whose name matches an exclusion deselected, and the entries to leave out. Returns an empty string, or why
// the selection could not be made (a named path that is not in the tree, a failing file-set call).
std::string apply_cli_filter(CCFILSET_HANDLE root, const CliFilter& filter);

}  // namespace cli
