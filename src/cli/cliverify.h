// The console front end's verify command: reads the backup set in the backup drive the way a
// restore does (the last disk's index, then every entry's data and EAs through the restore
// engine in read-only mode), and reports per disk what the check rows corrected and what could
// not be read, the entries that could not be restored exactly, and with --against how the set
// differs from a drive. Nothing is written anywhere: no disk, no file, no log.
//
// Exit statuses: 0 every entry reads exactly (corrected rows are fine), 3 some entries are
// damaged or differ, 1 the set cannot be read, holds no entries or the check was cancelled, 2
// usage error.
//
// Threads: the main thread only; it drives the engine steps itself and answers their disk
// requests on the terminal through the console port. An interrupt stops the check after the
// step in hand.
#pragma once

#include "cli/climain.h"

namespace cli {

inline constexpr int CLI_EXIT_DAMAGED = 3;

// What the command does, for its help.
extern const char* const kVerifyUsage;

// Declares the verify command's options on `sub` (see CliCommand::declare).
CliRunner declare_cli_verify(CLI::App& sub);

}  // namespace cli
