// The console front end's drives command: lists the floppy drives this system has (drives on the
// floppy controller and USB floppy drives, found in sysfs) and the devices bound to A: and B:,
// with the disk each holds and the letter it is bound to.
//
// Threads: the main thread only.
#pragma once

#include "cli/climain.h"

namespace cli {

// What the command does, for its help.
extern const char* const kDrivesUsage;

// Declares the drives command's options on `sub` (see CliCommand::declare).
CliRunner declare_cli_drives(CLI::App& sub);

}  // namespace cli
