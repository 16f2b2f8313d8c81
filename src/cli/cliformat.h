// The console front end's format command: binds the drives from CORVANE_DRIVES and the command
// line, then formats the floppy of one drive, showing the drive's messages and the progress on
// the terminal.
//
// Threads: the main thread only; an interrupt signal during the format asks it to stop after the
// cylinder in hand, releasing the drive.
#pragma once

#include <string>
#include <vector>

#include "cli/climain.h"

namespace cli {

// Usage text of the command.
extern const char* const kFormatUsage;

// Runs "format" with the arguments that follow it; returns the exit status.
int cli_format(const std::vector<std::string>& args, Console& console);

}  // namespace cli
