// The console front end's repair command, and the parity part of verify's report: what the
// parity disks of a set in an image-set folder can rebuild, and the rebuilding of its missing or
// damaged disk images in place.
//
// Threads: the main thread only.
#pragma once

#include <ostream>

#include "cli/climain.h"

namespace cli {

extern const char* const kRepairUsage;
CliRunner declare_cli_repair(CLI::App& sub);

// Verify's lines on the parity disks of the set in `letter` (nothing when it has none): a line
// per disk, whether it is sound and whether the parity disks could rebuild it.
void print_cli_parity(char letter, std::ostream& out);

}  // namespace cli
