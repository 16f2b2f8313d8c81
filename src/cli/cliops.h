// The console's backup, restore and list commands. Each runs the operation threads of
// opctl/pmthreads.h exactly as the desktop program's main window does: it has the trees read
// (create_pmback_tree / create_pmrest_tree), makes the selection from the operands and the filter
// options (cli/clifilter.h), starts the operation and serves the threads' posts on the main
// thread through the console port until the thread has ended. Before a run the options are put
// into the configuration record (the profile's settings stay as they were): unattended, retry
// counts (the console's own defaults, not the desktop's), overwrite policy, compression, the
// floppy kind of the set. A drive folder that does not exist, and for a restore or list an image
// file that does not exist, are usage errors named before any disk is asked for. After it, entries skipped
// after errors are summed up on standard error, and the run's message log is written to
// "Corvane.log" in the home folder (list writes nothing anywhere).
// Beside the drive-letter operands each command has a path form (backup PATH... --to SET,
// restore --from SET --to DIR [PATH...], list SET): the folders and the set are named as paths
// and bound to drive letters for the run (the folder as C:, the set as A:). A set or any floppy
// drive's disks inside the drive backed up are left out of the backup. --dry-run (cli/clidryrun.h)
// stops a backup after the selection and a restore after reading the index and says what the run
// would do; nothing is written, no log either.
//
// Exit statuses: 0 everything selected was done; 1 cancelled or failed (also a backup whose index
// was full before the selection was done); 2 usage error; 3 the run finished but something was
// left out or lost, named in the summary on standard error: entries skipped after errors, entries
// the scan left out, EAs lost, files backed up while they kept changing, files restored
// incomplete (skips by the overwrite policy are not errors).
//
// Threads: the main thread only.
#pragma once

#include <string>
#include <vector>

#include "cli/climain.h"
#include "platform/basetypes.h"

namespace cli {

inline constexpr int CLI_EXIT_SKIPPED = 3;

// The retry counts of a console run when no option names them: a file another program holds
// locked is tried again 3 times (5 seconds apart), a file after an error that may pass once. An
// error that waiting cannot cure (no permission, a folder where a file goes) is not retried.
inline constexpr ULONG CLI_RETRY_LOCKED = 3;
inline constexpr ULONG CLI_RETRY_ERRORS = 1;

// What the commands' help says after their options.
extern const char* const kBackupUsage;
extern const char* const kRestoreUsage;
extern const char* const kListUsage;
// What --lost of restore, list and verify does (cli/cliimage.h).
extern const char* const kLostHelp;

// The options of the three commands, as parsed.
struct CliOperationArgs {
    std::vector<std::string> operands;  // as given: DRIVE [PATH...], or the path form's PATHs
    std::string to;                     // backup: --to SET; restore: --to DIR
    std::string from;                   // restore: --from SET
    // From the operands:
    std::string drive;                 // backup: the drive to back up; restore: the target
    std::vector<std::string> paths;    // folders and files below the drive's root
    std::vector<std::string> include;  // --include PATTERN
    std::vector<std::string> exclude;  // --exclude PATTERN
    std::string since;                 // --since DATE
    bool store = false;                // --store: no compression
    unsigned threads = 0;              // --threads N: compressing threads (0: one per core)
    std::string media;                 // --media TYPE; empty: the drive's type
    int parity = -1;                   // --parity N: parity disks; -1: the profile's
    std::string overwrite;             // --overwrite yes|no|newer|ask; empty: the profile's
    bool unattended = false;
    bool quiet = false;
    long retry_locked = -1;  // --retry-locked N; -1: CLI_RETRY_LOCKED
    long retry_errors = -1;  // --retry-errors N; -1: CLI_RETRY_ERRORS
    bool same_permissions = false;  // restore: --same-permissions (the umask is not applied)
    bool keep_damaged = false;      // restore: --keep-damaged (NAME.damaged beside its target)
    bool dry_run = false;           // --dry-run: says what the run would do, does nothing
    bool json = false;              // list: --json
    std::string progress;           // --progress line|json; empty: the line
    std::vector<ULONG> lost;        // restore, list: --lost N,...: disks lost from a floppy device
};

// Puts the options of a `operation` run (opctl::PMIFC_OP_BACKUP or _RESTORE) into the
// configuration record and the shared words: unattended (pmifc_delayon), the retry counts, the
// overwrite policy (restore), compression and the physical device of the set's floppy kind
// (backup: --media, else the kind the backup drive takes). `floppy_named` is the floppy drive the
// options bound last (it becomes the backup drive), 0 for the profile's. An empty string, or the
// usage error found.
std::string configure_cli_operation(const CliOperationArgs& args, SHORT operation,
                                    char floppy_named);

// Declares --progress=STYLE on `sub` into `style`: "line" (the terminal's progress line) or
// "json" (one JSON object a line on standard error, cli/cliport.h).
void add_cli_progress_option(CLI::App& sub, std::string& style);
// Whether --progress asked for JSON.
bool cli_progress_json(const std::string& style);

// The --floppy value that binds A: to the set at `set` (an image-set folder, an image file or a
// floppy device) for the path forms: its absolute path; with `new_set` (a backup's --to) a path
// that is not there and does not end in ".img" becomes a new image-set folder.
std::string cli_set_binding(const std::string& set, bool new_set);

// Writes `log` to "Corvane.log" in the home folder: per line its text, CR, LF and a zero byte;
// nothing (and no file) for an empty log. False when the file could not be written whole.
bool write_cli_logfile(const std::vector<std::string>& log);

// Declare the commands' operands and options on `sub` (see CliCommand::declare).
CliRunner declare_cli_backup(CLI::App& sub);
CliRunner declare_cli_restore(CLI::App& sub);
CliRunner declare_cli_list(CLI::App& sub);

}  // namespace cli
