// The list command's printer: the index of a backup set, read into a file-set tree, as a tree of
// lines on the terminal.
//
// Threads: any thread that owns the tree for the time of the call.
#pragma once

#include <iosfwd>
#include <string>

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

// What list --json says of the set beside its entries.
struct CliSetInfo {
    std::string label;  // the set's name: its image-set folder's, image file's or device's
    std::string drive;  // the backup drive it was read in, "A:"
    std::string place;  // what the drive is bound to
    unsigned long disks = 0;
    const char* media = "";
    const char* compression = "";
};

// Writes the index below `root` as one JSON document: the set's fields, then "entries", an array
// in the order of the text with per entry its path below the set's root (names joined by ""),
// name, whether it is a folder, and the fields of the text's columns (disk, size, written,
// attributes, eas). Names that are no UTF-8 have U+FFFD for the bytes. Returns the entries
// written.
unsigned long print_cli_list_json(CCFILSET_HANDLE root, const CliSetInfo& set, std::ostream& out);

}  // namespace cli
