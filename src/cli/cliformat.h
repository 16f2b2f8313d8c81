// The console front end's format command: formats the floppy of one drive, showing the drive's
// messages and the progress on the terminal. A disk that holds files is formatted without a
// question only when the drive was named (A: or B:).
//
// Threads: the main thread only; an interrupt during the format asks it to stop after the
// cylinder in hand, releasing the drive.
#pragma once

#include "cli/climain.h"

namespace cli {

// What the command does, for its help.
extern const char* const kFormatUsage;

// The check of a floppy drive operand: A:, B:, A or B, either case.
CLI::Validator floppy_letter_check();

// Declares the format command's operand and options on `sub` (see CliCommand::declare).
CliRunner declare_cli_format(CLI::App& sub);

}  // namespace cli
