// The console front end's manual page and shell completions, written from the same command table
// as its help (cli/climain.h), so that the three never disagree: every command with its
// operands, summary, usage text and options, and every option's value name.
//
// The build runs corvane-cli-docs, which writes them into the build tree for installation.
// Threads: any; nothing is shared.
#pragma once

#include <string>
#include <string_view>

#include "cli/climain.h"

namespace cli {

// The manual page corvane-cli(1) in roff (man macros): `page` is the hand-written page with a
// line "@COMMANDS@" where the commands section goes and "@VERSION@" for the program's version.
std::string cli_manual_page(const CliApp& cli, std::string_view page, std::string_view version);

// A bash completion script for corvane-cli (sourced by bash-completion): commands, options,
// drive letters, the values of --media, --overwrite and --drive-type, folders for --drive X=,
// image files and folders for --floppy X=.
std::string cli_bash_completion(const CliApp& cli);

// The same for zsh (an #compdef file).
std::string cli_zsh_completion(const CliApp& cli);

}  // namespace cli
