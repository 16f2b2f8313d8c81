// The list command's printer: the index of a backup set, read into a file-set tree, as a tree of
// lines on the terminal.
//
// Threads: any thread that owns the tree for the time of the call.
#pragma once

#include <iosfwd>

#include "fileset/ccfilset.h"
#include "restore/ccrest.h"

namespace cli {

// Writes a heading and one line per entry below `root` in the tree's order, each folder followed
// by what it holds: the disk on which the entry's data begins, the size (<DIR> for a folder), the
// last-write time, the attributes (D directory, R read-only, H hidden, S system, A archived, "-"
// for each one not set), the number of EAs and the name, indented two blanks per level, a folder's
// with a trailing "\". Between the EAs and the name, what `session` (the restore session the
// tree was read by; may be null) records of the entry: its mode as `ls -l` writes it and its
// owner as "user/group" (by number where the set has no name), "-" for each it does not record;
// a symbolic link's line ends in " -> TARGET". Control characters in names and targets are
// written as \xNN. Returns the entries written.
unsigned long print_cli_list(CCFILSET_HANDLE root, CCREST_HREST session, std::ostream& out);

}  // namespace cli
