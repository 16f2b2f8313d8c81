// The list command's printer: the index of a backup set, read into a file-set tree, as a tree of
// lines on the terminal.
//
// Threads: any thread that owns the tree for the time of the call.
#pragma once

#include <iosfwd>

#include "fileset/ccfilset.h"

namespace cli {

// Writes a heading and one line per entry below `root` in the tree's order, each folder followed
// by what it holds: the disk on which the entry's data begins, the size (<DIR> for a folder), the
// last-write time, the attributes (D directory, R read-only, H hidden, S system, A archived, "-"
// for each one not set), the number of EAs and the name, indented two blanks per level, a folder's
// with a trailing "\". Control characters in names are written as \xNN. Returns the entries
// written.
unsigned long print_cli_list(CCFILSET_HANDLE root, std::ostream& out);

}  // namespace cli
