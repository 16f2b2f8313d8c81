// The console front end: one table of commands, from which the command line is parsed (CLI11)
// and `corvane-cli --help`, `corvane-cli help COMMAND` and `corvane-cli COMMAND --help` are
// made; usage errors; and the start-up every command that works on drives shares (home folder,
// configuration record, drive bindings). Each command answers the operation's requests on the
// terminal through the console port (cli/cliport.h).
//
// Exit statuses: 0 done, 1 failed or cancelled, 2 usage error (backup and restore add 3: done,
// but entries were skipped after errors).
//
// Threads: the main thread only (the console port it hands to workers is thread-safe).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "platform/floppylock.h"

namespace cli {

inline constexpr int CLI_EXIT_OK = 0;
inline constexpr int CLI_EXIT_FAILED = 1;  // failed or cancelled
inline constexpr int CLI_EXIT_USAGE = 2;

// The terminal the front end talks to.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool err_is_terminal;  // progress is rewritten in place rather than written line by line
};

// The options every command takes.
struct CliCommon {
    std::string home;                      // --home DIR; empty: CORVANE_HOME, else the start directory
    std::vector<std::string> drives;       // --drive X=DIR, in the order given
    std::vector<std::string> floppies;     // --floppy X=PATH
    std::vector<std::string> drive_types;  // --drive-type X=TYPE
    bool wait_lock = false;                // --wait-lock: wait for a run that holds the drive
};

// What a command runs with.
struct CliContext {
    Console& console;
    const CliCommon& common;
    const CLI::App& app;         // the whole command line (help lists its commands)
    const CLI::App& command;     // the command's own part of it
};

// Runs a parsed command; returns the exit status.
using CliRunner = std::function<int(CliContext&)>;

// One command of the console front end.
struct CliCommand {
    const char* name;
    const char* summary;  // one line in the list of commands
    const char* usage;    // what the command does and how to use it, after its options in help
    // Declares the command's own operands and options on `sub` and returns the runner that reads
    // the values parsed into them.
    CliRunner (*declare)(CLI::App& sub);
};

// The commands in the order help lists them.
std::span<const CliCommand> cli_commands();

// The whole command line as the table declares it: the program's options, a part per command
// with its operands and options, and the runner of each. Built anew for every parse; the
// manual and the shell completions are written from it too (cli/clidocs.h).
struct CliApp {
    CliApp();
    ~CliApp();
    CliApp(const CliApp&) = delete;
    CliApp& operator=(const CliApp&) = delete;

    CLI::App app;
    CliCommon common;                // what the common options are parsed into
    std::vector<CliRunner> runners;  // in the order of cli_commands()
    std::vector<CLI::App*> subs;     // each command's part of `app`, in the same order
};

// What a command's start-up found.
struct CliStart {
    char floppy_named = 0;  // the floppy drive CORVANE_DRIVES or the options bound last, else 0
};

// The start-up of every command that works on drives: the home folder from --home, then from the
// profile there the configuration record and the drive list, then CORVANE_DRIVES and the drive
// options (core/ccinit.h). What the profile held that could not be used is told on standard
// error, one line each. CLI_EXIT_OK, or CLI_EXIT_USAGE after telling a refused binding. The
// profile is read, never written.
int start_cli_command(CliContext& context, CliStart& start);

// The floppy drive a command works on: the one its start-up found named, else the
// configuration's backup drive (A: unless it names B:).
char cli_floppy_drive(const CliStart& start);

// Takes the run lock of floppy drive `letter` for the whole of a command's run into `lock`
// (platform/floppylock.h): shared for one that only reads the set, exclusive for one that writes.
// When another run holds it the command stops at once, naming that run's process, or with
// --wait-lock waits for it (saying so; Ctrl-C stops the wait). CLI_EXIT_OK when taken, else
// CLI_EXIT_FAILED after telling why on standard error.
int lock_cli_floppy(CliContext& context, char letter, platform::FloppyLockKind kind,
                    platform::FloppyRunLock& lock);

// Whether floppy drive `letter` is an image file or image-set folder whose last disk holds no
// index (nor its copy): then no one can put the set's last disk in, and standard error is told
// that there is no backup set there. A device is never judged here: its disk can be changed.
bool cli_no_set_in(CliContext& context, char letter);

// Tells a usage error of the running command and how to get its help; CLI_EXIT_USAGE.
int cli_usage_error(CliContext& context, const std::string& message);

// Runs the console front end with the arguments after the program name; the exit status.
int cli_main(const std::vector<std::string>& args, Console& console);

}  // namespace cli
