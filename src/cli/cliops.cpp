/*
 * Implements the backup, restore and list commands. Each declare_* function registers options into
 * a CliOperationArgs that it shares with the runner it returns. A runner copies those values and
 * the common options (OwnOptions), turns the path forms into drive bindings, and calls start_run
 * for the selection, the start-up, the configuration and the drive checks. It then takes the
 * floppy run lock, and a CliRun sets up the modules and the console port and serves the worker
 * thread through building the tree, an optional filter or dry run, and the operation itself.
 * configure_cli_operation writes the options into the configuration record before any thread
 * starts.
 */
#include "cli/cliops.h"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include "backup/ccback.h"
#include "cli/clidryrun.h"
#include "cli/clifilter.h"
#include "cli/cliimage.h"
#include "cli/cliinterrupt.h"
#include "cli/clilist.h"
#include "cli/cliport.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "media/fdlogic.h"
#include "opctl/pmrslt.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "restore/ccrest.h"
#include "platform/drives.h"
#include "platform/floppy_format.h"

namespace cli {

using namespace opctl;

// Shown after the options in `corvane-cli backup --help` and `help backup`.
const char* const kBackupUsage =
    "  corvane-cli backup PATH... --to SET\n"
    "  corvane-cli backup DRIVE [PATH...]\n"
    "\n"
    "Backs up the folders and files named to the set SET: an image-set folder (a new one where\n"
    "nothing is at SET yet), an image file (*.img) or a floppy device. Their common parent\n"
    "folder is bound as drive C: and each is recorded by its path below it: 'backup ~/work\n"
    "~/notes --to ~/sets/work/' records work\\... and notes\\..., which a restore --to DIR puts\n"
    "into DIR/work and DIR/notes.\n"
    "The drive-letter form backs up drive DRIVE (C: to Z:), or only the named folders and files\n"
    "below its root, to a set of floppy disks in the backup drive: the floppy drive that\n"
    "--floppy or CORVANE_DRIVES bound last, else the profile's (A: unless it names B:). With an\n"
    "image-set folder every disk is put in without a question (DISK001.IMG, DISK002.IMG, ...);\n"
    "a new disk is formatted with the set's kind (--media, else the kind the drive takes).\n"
    "--parity N (0 to 3; the profile's PMIFCparity, else 0) writes N parity disks after the\n"
    "last disk of an image-set folder's set (PARITY1.IMG ...), or asks for them after the\n"
    "last disk of a floppy drive (\"parity disk 1 of N\"): restore, list and verify then read\n"
    "the set with any N of its disks missing or unreadable, and repair rebuilds them.\n"
    "\n"
    "--include selects the names matching one of its patterns (* and ?, \"*.*\" when none is\n"
    "given), --since only those last written on or after the date, --exclude leaves out files\n"
    "and folders whose names match. --dry-run scans and selects, then prints each entry that\n"
    "would be backed up, the sums and the disks the set would take (with its data stored as it\n"
    "is: compression may need fewer), or why its index cannot fit one disk; it asks for no\n"
    "disk and writes nothing. Every question is asked on the terminal (Enter takes the\n"
    "answer in capitals; the end of input or Ctrl-C cancels); --unattended takes every default,\n"
    "and a disk asked for again and again is answered Cancel after a few tries.\n"
    "The log goes to standard output and to Corvane.log (in ~/.local/state/corvane); questions,\n"
    "messages and the progress line to standard error (--progress=json: one JSON object a line,\n"
    "{\"progress\": \"backup\", \"bytes_done\": N, \"bytes_total\": N, \"disk\": N, \"file\": PATH},\n"
    "every second and once more at the end).\n"
    "Exit status: 0 done, 1 cancelled or failed (also SIGTERM, SIGHUP, an index that cannot\n"
    "hold the selection), 2 usage error, 3 done but entries were skipped, left out by the scan,\n"
    "lost EAs or kept changing while they were read (they are listed at the end).\n";

// Restore's footer. It refers to backup's text for the selection, log, progress and exit status.
const char* const kRestoreUsage =
    "  corvane-cli restore --from SET --to DIR [PATH...]\n"
    "  corvane-cli restore DRIVE [PATH...]\n"
    "\n"
    "Reads the index from the last disk of the set SET (an image-set folder, an image file or a\n"
    "floppy device) and restores everything, or the named folders and files of the set, into\n"
    "the folder DIR, each in the place below it that it was backed up from.\n"
    "The drive-letter form reads the set in the backup drive and restores to drive DRIVE\n"
    "(C: to Z:). An existing file is replaced as --overwrite says: yes, no, newer (only by a\n"
    "newer copy) or ask (the question Yes, No or Cancel; Enter and the end of input keep the\n"
    "file); without it as the profile says. Unattended a question keeps the file.\n"
    "--dry-run reads the index and prints per file what the restore would do with it: new,\n"
    "replace, keep, ask (the policy asks) or refused (a folder or device is in its place),\n"
    "then the sums; it writes nothing.\n"
    "--include, --exclude and --since select as in backup. Log, questions, --progress and exit\n"
    "status as in backup.\n";

// The help of the option for lost disks, shared by restore and list.
const char* const kLostHelp =
    "data disks of a set on floppies that are lost or unreadable (N,N...): the\n"
    "others and the parity disks are read into a private folder first, which\n"
    "rebuilds them (not the last disk; a floppy device only)";

// List's footer. The JSON field names here match the ones print_cli_list_json writes.
const char* const kListUsage =
    "  corvane-cli list [--json] SET\n"
    "  corvane-cli list [--json]\n"
    "\n"
    "Prints the index of the set SET (an image-set folder, an image file or a floppy device),\n"
    "or of the set in the backup drive, as a tree: per entry the disk its data begins on, its\n"
    "size, last-write time, attributes (D directory, R read-only, H hidden, S system, A\n"
    "archived), number of extended attributes and name. --json prints one JSON document\n"
    "instead: {\"label\", \"drive\", \"place\", \"disks\", \"media\", \"compression\", \"entries\":\n"
    "[{\"path\", \"name\", \"folder\", \"disk\", \"size\", \"written\", \"attributes\", \"eas\"}]}\n"
    "in the order of the tree (the label is the name of the set's folder, file or device).\n"
    "Writes nothing anywhere.\n"
    "Exit status: 0 listed, 1 the index could not be read, 2 usage error.\n";

namespace {

// The file-set heap of a run: large trees of many small entries.
constexpr ULONG kFilesetReserve = 0x40000000;

// Converts through unsigned char, because tolower on a negative char value is undefined.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The media ids --media names.
constexpr struct {
    const char* name;
    // Looked up by the lowercased --media value; a value with no entry leaves the drive's own kind
    // in place.
    USHORT mediaid;
} kMedia[] = {{"360k", platform::FLOPPY_MEDIA_360K},
              {"720k", platform::FLOPPY_MEDIA_720K},
              {"1.2m", platform::FLOPPY_MEDIA_12M},
              {"1.44m", platform::FLOPPY_MEDIA_144M}};

// Overwrite policies of the configuration record, by --overwrite's words.
constexpr struct {
    const char* name;
    // The value that set_ccconfg_overwrite stores for each word of --overwrite.
    UCHAR policy;
} kOverwrite[] = {{"yes", 0}, {"no", 1}, {"ask", 2}, {"newer", 3}};

// Compares the value lowercased, so "JSON" or "1.44M" passes; the value itself is not changed. A
// miss names every choice, for example unknown disk kind "2.88m" (360k, 720k, 1.2m, 1.44m). The
// empty description keeps the validator's text out of the help.
CLI::Validator one_of_validator(std::vector<std::string> names, std::string what) {
    return CLI::Validator(
        [names, what](std::string& value) -> std::string {
            if (std::find(names.begin(), names.end(), lower(value)) != names.end()) return {};
            std::string all;
            for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
            return "unknown " + what + " \"" + value + "\" (" + all + ")";
        },
        "");
}

// Whether `value` names a hard drive: "C:" to "Z:", or the letter alone.
bool is_hard_drive(const std::string& value) {
    // An empty value gets letter 0, which fails the range test below.
    const char letter =
        value.empty() ? 0 : char(std::toupper(static_cast<unsigned char>(value[0])));
    // "d" and "D:" pass. "B:" fails because it is below C, and "C:\" fails on its length.
    return (value.size() == 1 || (value.size() == 2 && value[1] == ':')) && letter >= 'C' &&
           letter <= 'Z';
}

// The drive-letter form: DRIVE [PATH...]. An empty string, or the usage error.
std::string take_drive_operands(CliOperationArgs& args, const char* path_form) {
    // path_form names the other form in the error, so a missing or wrong drive points the user at
    // the path form.
    if (args.operands.empty()) {
        return std::string("a drive (C: to Z:) is required, or ") + path_form;
    }
    if (!is_hard_drive(args.operands[0])) {
        return "\"" + args.operands[0] + "\" is not a hard drive (C: to Z:); " + path_form;
    }
    // The first operand is the drive; every later operand is a path below its root.
    args.drive = args.operands[0];
    args.paths.assign(args.operands.begin() + 1, args.operands.end());
    return {};
}

// The drive letter the path forms bind their folder to.
constexpr char kPathFormDrive = 'C';

// The path form of a backup: the folders and files named (PATH... --to SET) are backed up
// from their common parent, bound as C:, each by its path below it; the set is bound as A:.
std::string take_backup_paths(CliOperationArgs& args, CliCommon& common) {
    // Without --to the operands are read as the drive-letter form.
    if (args.to.empty()) return take_drive_operands(args, "folders and files with --to SET");
    if (args.operands.empty()) return "no folder or file to back up is named";
    std::vector<std::filesystem::path> named;
    for (const std::string& operand : args.operands) {
        std::error_code ec;
        // weakly_canonical resolves "..", "." and symbolic links in the part of the path that
        // exists. An error, or a path that is not there, stops with a usage error naming the
        // operand as typed.
        auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(operand), ec);
        if (ec || !std::filesystem::exists(path, ec)) return "\"" + operand + "\" does not exist";
        // A trailing slash leaves the filename empty, so "dir/" becomes "dir". has_relative_path
        // keeps "/" itself as it is.
        if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "dir/"
        named.push_back(path);
    }
    // The deepest folder that holds every one of them.
    std::filesystem::path parent = named[0].parent_path();
    for (const auto& path : named) {
        const std::filesystem::path up = path.parent_path();
        std::filesystem::path shared;
        auto a = parent.begin();
        for (auto b = up.begin(); a != parent.end() && b != up.end() && *a == *b; ++a, ++b) {
            shared /= *a;
        }
        parent = shared;
    }
    args.paths.clear();
    for (const auto& path : named) {
        // Gives "work" or "a/f" below the parent; ScanLimit later turns the slashes into
        // backslashes. Only "/" itself, whose parent is "/", gives "." and drops the limit.
        const std::string below = path.lexically_relative(parent).generic_string();
        if (below.empty() || below == ".") {  // the root itself: everything
            args.paths.clear();
            break;
        }
        args.paths.push_back(below);
    }
    // The parent is bound as C: and the set as A: through the run's own copy of the common
    // options, so start_cli_command binds them like --drive and --floppy.
    args.drive = std::string(1, kPathFormDrive) + ":";
    common.drives.push_back(std::string(1, kPathFormDrive) + "=" + parent.string());
    common.floppies.push_back(cli_set_binding(args.to, true));
    return {};
}

// The path form of a restore: --from SET --to DIR [PATH...], the set bound as A:, the folder as
// C:, the operands the set's folders and files to restore.
std::string take_restore_paths(CliOperationArgs& args, CliCommon& common) {
    // Neither option means the drive-letter form; giving only one of them is a usage error.
    if (args.to.empty() && args.from.empty()) {
        return take_drive_operands(args, "a set and a folder with --from SET --to DIR");
    }
    if (args.to.empty() || args.from.empty()) return "--from SET and --to DIR go together";
    std::error_code ec;
    if (!std::filesystem::exists(args.from, ec)) return "the set " + args.from + " does not exist";
    if (!std::filesystem::is_directory(args.to, ec))
        return "--to " + args.to + " is not an existing folder";
    // The operands are the set's own paths, passed on as given. The target folder is bound by its
    // absolute path, so a relative --to does not depend on a later change of folder.
    args.drive = std::string(1, kPathFormDrive) + ":";
    args.paths = args.operands;
    common.drives.push_back(std::string(1, kPathFormDrive) + "=" +
                            std::filesystem::absolute(args.to).string());
    common.floppies.push_back(cli_set_binding(args.from, false));
    return {};
}

// The two Range checks refuse a retry count outside 0 to 999 while the command line is parsed.
void add_run_options(CLI::App& sub, CliOperationArgs& args, const char* dry_run) {
    sub.add_flag("-n,--dry-run", args.dry_run, dry_run);
    add_cli_progress_option(sub, args.progress);
    sub.add_flag("--unattended", args.unattended,
                 "takes the default answer of every question (a disk that never comes is\n"
                 "answered Cancel after a few tries; an existing file is kept)");
    sub.add_flag("-q,--quiet", args.quiet, "no log lines, no progress line");
    sub.add_option("--retry-locked", args.retry_locked,
                   "retries of a file another program holds locked, 5 seconds apart\n(0 to 999, "
                   "default 3; 0: none)")
        ->type_name("N")
        ->check(CLI::Range(0, 999).description(""));
    sub.add_option("--retry-errors", args.retry_errors,
                   "retries of a file after an error that may pass (0 to 999, default 1)")
        ->type_name("N")
        ->check(CLI::Range(0, 999).description(""));
}

void add_selection_options(CLI::App& sub, CliOperationArgs& args, const char* what) {
    // The positional collects every operand. The empty type name keeps "PATH" out of the option's
    // column in the help.
    sub.add_option("PATH", args.operands, what)->type_name("");
    sub.add_option("--include", args.include, "selects the names matching PATTERN (* and ?)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    sub.add_option("--exclude", args.exclude,
                   "leaves out files and folders whose names match PATTERN")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    // The date is checked at parse time into a stamp that is then thrown away; start_run parses it
    // again into the filter.
    sub.add_option("--since", args.since, "only entries last written on or after DATE (YYYY-MM-DD)")
        ->type_name("DATE")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                CVTIME_TIMESTAMP stamp = 0;
                return parse_cli_date(value, stamp);
            },
            ""));
}

// Starts a run: the profile, the drives, the configuration, and the selection the options ask
// for into `filter`. CLI_EXIT_OK, or CLI_EXIT_USAGE after telling the usage error.
int start_run(const CliOperationArgs& args, SHORT operation, CliContext& context,
              CliFilter& filter) {
    filter.include = args.include;
    filter.exclude = args.exclude;
    filter.paths = args.paths;
    if (!args.since.empty()) {
        if (const std::string error = parse_cli_date(args.since, filter.since); !error.empty()) {
            return cli_usage_error(context, error);
        }
    }
    CliStart start;
    if (int rc = start_cli_command(context, start); rc != CLI_EXIT_OK) return rc;
    if (const std::string error = configure_cli_operation(args, operation, start.floppy_named);
        !error.empty()) {
        return cli_usage_error(context, error);
    }
    // list sets no drive, so this check is skipped for it.
    if (!args.drive.empty()) {
        const char letter = char(std::toupper(static_cast<unsigned char>(args.drive[0])));
        const auto folder = platform::DriveTable::instance().host_dir(letter);
        if (!folder) {
            return cli_usage_error(
                context,
                std::string(1, letter) + ": is not bound to a folder (--drive " + letter + "=DIR)");
        }
        // Named before any disk is asked for: a folder that is not there cannot be backed up or
        // restored to.
        std::error_code ec;
        if (!std::filesystem::is_directory(*folder, ec)) {
            return cli_usage_error(context, std::string(1, letter) + ": is bound to " + *folder +
                                                ", which is not an existing folder");
        }
    }
    if (operation == PMIFC_OP_RESTORE) {
        // A set is only read: an image file that is not there is no empty drive waiting for a
        // disk but a wrong name.
        UCHAR device = 'A';
        get_logical_backup_device(&device);
        const auto floppy = platform::DriveTable::instance().floppy(char(device));
        std::error_code ec;
        if (floppy && floppy->kind == platform::FloppyKind::ImageFile &&
            !std::filesystem::exists(floppy->path, ec)) {
            return cli_usage_error(context, std::string(1, char(device)) + ": the image file " +
                                                floppy->path + " does not exist");
        }
    }
    return CLI_EXIT_OK;
}

// One run of the threads: the modules they need, the console port, the trees and the threads,
// torn down in the reverse order (a thread that still runs is stopped and joined first).
class CliRun {
  public:
    // Members are built in the order they are declared. The interrupt catcher comes before the
    // port and the threads, and port_ before threads_, since settings(port_) captures it. ready_
    // and fileset_ record which heaps were set up, so the destructor frees only those.
    CliRun(CliContext& context, SHORT operation, bool quiet)
        : context_(context),
          operation_(operation),
          quiet_(quiet),
          port_(context.console, quiet),
          threads_(settings(port_)) {
        ready_ = init_rsltmgr(RSLTMGR_HEAP_SIZE) == TRUE;
        fileset_ = init_ccfilset(kFilesetReserve) == CCFILSET_RC_OK;
        set_pmtxt_variant_source(&query_pmtxt_variant);
        pmifc_operation = operation;
        reset_pmrslt();
        // A run uses one tree. The progress source answers only for tree indexes below this count.
        trees_.pmifc_tree_num = 1;
        // The lambda captures this, so it is valid only while the run lives.
        port_.set_progress_source([this, operation](ULONG tree, PMIFC_STATS& stats) {
            return tree < ULONG(trees_.pmifc_tree_num) &&
                   threads_.get_pmifc_stats(operation, trees_.pmifc_tree[tree], stats);
        });
    }
    // The worker is awaited before the trees it may still use are destroyed. The port and the text
    // source are then unhooked, and the global operation state is reset so that a later run in the
    // same process starts clean.
    ~CliRun() {
        threads_.wait_pmifc_thread(std::chrono::hours(1));
        for (CCFILSET_HANDLE& tree : trees_.pmifc_tree) {
            if (tree != nullptr) destroy_ccfilset_dirtree(tree);
            tree = nullptr;
        }
        set_pmrslt_port(nullptr);
        set_pmtxt_variant_source(nullptr);
        pmifc_operation = PMIFC_OP_NONE;
        pmifc_delayon = FALSE;
        if (fileset_) deinit_ccfilset();
        if (ready_) deinit_rsltmgr();
    }
    CliRun(const CliRun&) = delete;
    CliRun& operator=(const CliRun&) = delete;

    // False (after saying so) when the modules could not be set up.
    bool ready() {
        // Either heap failing makes the whole run unusable, and the user is told so once.
        if (ready_ && fileset_) return true;
        context_.console.err
            << "corvane-cli: the result and file-set heaps could not be reserved\n";
        return false;
    }

    // Starts a thread with `start` (which returns why it could not start, or an empty string)
    // and serves its posts until it has ended. The thread starts with the stop signals blocked, so that
    // Ctrl-C reaches this thread and ends a prompt's read. False when it did not start.
    bool serve(const std::function<std::string()>& start) {
        // Threads inherit the creator's signal mask, so the worker starts with the stop signals
        // blocked. The old mask is put back on this thread at once, so Ctrl-C still reaches the
        // main thread and ends a prompt's read.
        sigset_t interrupt, before;
        InterruptCatcher::stop_signals(interrupt);
        pthread_sigmask(SIG_BLOCK, &interrupt, &before);
        const std::string why = start();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (!why.empty()) {
            port_.note(why);
            return false;
        }
        // The port serves the worker's requests until the shared flag says the thread is no longer
        // active; on_thread_end wakes the port so it notices. The thread is then joined.
        port_.serve_until([] { return pmifc_thread_active.load() == FALSE; });
        threads_.wait_pmifc_thread(std::chrono::hours(1));
        return true;
    }

    // The end of an operation: the summary of what went wrong (on standard error, also when
    // quiet), the message log, the exit status.
    int finish() {
        // Each summary is printed only when its count is non-zero.
        const PMIFC_OUTCOME& outcome = threads_.pmifc_outcome();
        const bool backup = operation_ == PMIFC_OP_BACKUP;
        summarize(outcome.skipped, outcome.error_skips, "entry was skipped after errors:",
                  "entries were skipped after errors:");
        summarize(outcome.left_out, ULONG(outcome.left_out.size()), "entry was left out:",
                  "entries were left out:");
        summarize(outcome.ea_lost, outcome.ea_failures,
                  backup ? "entry lost its extended attributes (its data was backed up):"
                         : "entry lost its extended attributes (its data was restored):",
                  backup ? "entries lost their extended attributes (their data was backed up):"
                         : "entries lost their extended attributes (their data was restored):");
        summarize(outcome.changed, ULONG(outcome.changed.size()),
                  backup ? "file kept changing while it was read and was backed up as it was "
                           "read:"
                         : "file was restored as it was read while it changed at the backup:",
                  backup ? "files kept changing while they were read and were backed up as "
                           "they were read:"
                         : "files were restored as they were read while they changed at the "
                           "backup:");
        summarize(outcome.incomplete, ULONG(outcome.incomplete.size()),
                  "file was restored incomplete, as far as the backup wrote it:",
                  "files were restored incomplete, as far as the backup wrote them:");
        if (outcome.set_damaged) {
            port_.note(
                "The index of the set is damaged: the entries after the damage are missing.");
        }
        // Any end other than kFinished, whether cancelled or failed, gives exit status 1 after the
        // log is written.
        if (outcome.end != PMIFC_END::kFinished) {
            // The box that said so is an information box, which a quiet run does not show.
            if (quiet_) port_.note(load_pmifc_text(PMTXT_MSG_CANCELED));
            return finish_log(CLI_EXIT_FAILED);
        }
        // A file that changed while it was read counts as a loss only in a backup; a restore just
        // reports it. Any loss gives CLI_EXIT_SKIPPED, which is 3.
        const bool lost = outcome.error_skips > 0 || !outcome.left_out.empty() ||
                          outcome.ea_failures > 0 || !outcome.incomplete.empty() ||
                          (backup && !outcome.changed.empty()) || outcome.set_damaged;
        return finish_log(lost ? CLI_EXIT_SKIPPED : CLI_EXIT_OK);
    }

    // Writes the message log and returns `status`.
    int finish_log(int status) {
        // A log that cannot be written is reported, but the returned status stays the same.
        if (!write_cli_logfile(port_.log())) {
            context_.console.err << "corvane-cli: " << platform::state_dir()
                                 << "/Corvane.log could not be written\n";
        }
        return status;
    }

    ConsolePort& port() { return port_; }
    PMIFC_TREES& trees() { return trees_; }
    PmifcThreads& threads() { return threads_; }
    // Null when building the tree produced none.
    CCFILSET_HANDLE tree() const { return trees_.pmifc_tree[0]; }

  private:
    // "N entries were ...:" and the entries, one a line; nothing when there are none.
    void summarize(const std::vector<std::string>& entries, ULONG count, const char* one,
                   const char* many) {
        // The count can be larger than the list. With 5 error skips and 3 names, the note reads "5
        // entries were skipped after errors:" followed by 3 indented names.
        count = std::max<ULONG>(count, ULONG(entries.size()));
        if (count == 0) return;
        port_.note(std::to_string(count) + " " + (count == 1 ? one : many));
        // Names go through printable, so control characters in them are not sent to the terminal
        // raw.
        for (const std::string& entry : entries) port_.note("  " + printable(entry));
    }

    static PMIFC_SETTINGS settings(ConsolePort& port) {
        PMIFC_SETTINGS settings;
        settings.end_pause = false;  // the pause shows the desktop's progress window; none here
        // The port's serve loop waits; the wake makes it check the thread's flag again.
        settings.on_thread_end = [&port] { port.wake(); };
        return settings;
    }

    CliContext& context_;
    const SHORT operation_;
    const bool quiet_;
    bool ready_ = false;
    bool fileset_ = false;
    // Declared before trees_, port_ and threads_, so the handler is installed before any worker
    // starts and is removed only after threads_ has been destroyed.
    InterruptCatcher interrupt_;
    PMIFC_TREES trees_;
    // Declared before threads_, which is built from settings(port_) and keeps a reference to it.
    ConsolePort port_;
    PmifcThreads threads_;
};

// The backup drive the run's configuration names.
char backup_drive() { return cli_floppy_drive(CliStart{}); }

UCHAR drive_letter_of(const CliOperationArgs& args) {
    // Requires a non-empty args.drive. The path forms and the drive form always set it before this
    // is called.
    return UCHAR(std::toupper(static_cast<unsigned char>(args.drive[0])));
}

// The backup scan limited to the named paths (DIR/FILE, C:\DIR\FILE) while it lives.
class ScanLimit {
  public:
    explicit ScanLimit(const std::vector<std::string>& paths) {
        std::vector<std::string> limit;
        for (std::string path : paths) {
            // "C:\work\" and "/work/" both become "work". The drive prefix goes, slashes become
            // backslashes, and leading and trailing separators are trimmed.
            if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
            std::replace(path.begin(), path.end(), '/', '\\');
            while (!path.empty() && path.front() == '\\') path.erase(0, 1);
            while (!path.empty() && path.back() == '\\') path.pop_back();
            // If any named path is the root, no limit is set and the whole drive is scanned.
            if (path.empty()) return;  // the root itself: the whole drive
            limit.push_back(path);
        }
        set_ccback_scan_limit(std::move(limit));
    }
    // Clears the limit, including when none was set, so the next scan is not limited.
    ~ScanLimit() { set_ccback_scan_limit({}); }
    ScanLimit(const ScanLimit&) = delete;
    ScanLimit& operator=(const ScanLimit&) = delete;
};

// A run's own copy of the options and of the command line's common options, to which the path
// forms add their bindings.
struct OwnOptions {
    // The context is rebuilt around the copy of the common options. That copy is declared before
    // the context, so it exists when the context binds to it. The path forms append their bindings
    // here without touching the parsed values held by the command's runner.
    OwnOptions(const CliOperationArgs& parsed, CliContext& outer)
        : args(parsed), common(outer.common), context{outer.console, common, outer.app, outer.command} {}
    CliOperationArgs args;
    CliCommon common;
    CliContext context;
};

int run_backup(const CliOperationArgs& parsed, CliContext& outer) {
    OwnOptions own(parsed, outer);
    CliOperationArgs& args = own.args;
    CliContext& context = own.context;
    if (const std::string error = take_backup_paths(args, own.common); !error.empty())
        return cli_usage_error(context, error);
    CliFilter filter;
    if (int rc = start_run(args, PMIFC_OP_BACKUP, context, filter); rc != CLI_EXIT_OK) return rc;
    // A dry run reads the drive only, never the set: it needs no hold on the set's drive.
    platform::FloppyRunLock lock;
    // Only a real backup takes the set's drive, and it takes it exclusively.
    if (!args.dry_run) {
        if (int rc = lock_cli_floppy(context, backup_drive(), platform::FloppyLockKind::kExclusive,
                                     lock);
            rc != CLI_EXIT_OK) {
            return rc;
        }
    }
    // A dry run is quiet as well, so standard output carries only the plan.
    CliRun run(context, PMIFC_OP_BACKUP, args.quiet || args.dry_run);
    if (!run.ready()) return CLI_EXIT_FAILED;
    if (cli_progress_json(args.progress)) run.port().set_progress_json("backup");
    run.trees().pmifc_drive[0] = drive_letter_of(args);
    // The scan reads only the named paths and the folders on the way to them: nothing else
    // could be selected, and what it would leave out elsewhere is no loss of this backup.
    const ScanLimit limit(args.paths);
    // The first serve only scans the drive into the tree; no disk is touched yet.
    if (!run.serve([&] { return run.threads().create_pmback_tree(run.port(), run.trees()); }))
        return CLI_EXIT_FAILED;
    // Without a tree the run still writes the log and fails.
    if (run.tree() == nullptr) return run.finish_log(CLI_EXIT_FAILED);
    // A set (or any floppy drive's disks) inside the drive is never backed up into itself.
    filter.leave_out =
        platform::DriveTable::instance().floppy_places_on(char(drive_letter_of(args)));
    for (const std::string& place : filter.leave_out) {
        if (CCFILSET_HANDLE node = find_cli_path(run.tree(), place); node && node != run.tree())
            run.port().note(printable(place) + " is left out: a floppy drive's disks are there.");
    }
    // A selection the filter refuses is a usage error, told after the scan.
    if (const std::string error = apply_cli_filter(run.tree(), filter); !error.empty()) {
        return cli_usage_error(context, error);
    }
    if (args.dry_run) {
        // No disk is asked for and no log written; what the scan left out is named as the
        // backup would name it.
        for (const std::string& entry : run.threads().pmifc_outcome().left_out)
            run.port().note("Left out: " + printable(entry));
        return print_cli_backup_plan(char(drive_letter_of(args)), run.tree(),
                                     context.console.out, context.console.err)
                   ? CLI_EXIT_OK
                   : CLI_EXIT_FAILED;
    }
    // The second serve writes the set.
    if (!run.serve([&] { return run.threads().start_pmback(run.port(), run.trees()); }))
        return CLI_EXIT_FAILED;
    return run.finish();
}

int run_restore(const CliOperationArgs& parsed, CliContext& outer) {
    OwnOptions own(parsed, outer);
    CliOperationArgs& args = own.args;
    CliContext& context = own.context;
    if (const std::string error = take_restore_paths(args, own.common); !error.empty())
        return cli_usage_error(context, error);
    CliFilter filter;
    if (int rc = start_run(args, PMIFC_OP_RESTORE, context, filter); rc != CLI_EXIT_OK) return rc;
    platform::FloppyRunLock lock;
    // A restore only reads the set, so a shared lock lets other readers run at the same time.
    if (int rc = lock_cli_floppy(context, backup_drive(), platform::FloppyLockKind::kShared, lock);
        rc != CLI_EXIT_OK) {
        return rc;
    }
    CliRun run(context, PMIFC_OP_RESTORE, args.quiet || args.dry_run);
    if (!run.ready()) return CLI_EXIT_FAILED;
    if (cli_progress_json(args.progress)) run.port().set_progress_json("restore");
    const UCHAR target = drive_letter_of(args);
    run.trees().pmifc_drive[0] = target;
    // Reads the set's index into a tree for the target drive; the restore session stays open after
    // this.
    if (!run.serve(
            [&] { return run.threads().create_pmrest_tree(run.port(), run.trees(), target); })) {
        return CLI_EXIT_FAILED;
    }
    if (run.tree() == nullptr) return run.finish_log(CLI_EXIT_FAILED);
    if (const std::string error = apply_cli_filter(run.tree(), filter); !error.empty()) {
        // The session opened for the tree is ended through the worker before the usage error is
        // returned.
        run.serve([&] {
            run.threads().end_pmrest();
            return std::string();
        });
        return cli_usage_error(context, error);
    }
    if (args.dry_run) {
        // A profile without a policy leaves the prompt policy, so the plan shows "ask" for
        // existing files.
        UCHAR policy = CCREST_OVERWRITE_PROMPT;
        get_ccconfg_overwrite(&policy);
        print_cli_restore_plan(char(target), run.tree(), policy, context.console.out);
        // A dry run ends the session in the same way and writes nothing.
        run.serve([&] {
            run.threads().end_pmrest();
            return std::string();
        });
        return CLI_EXIT_OK;
    }
    if (!run.serve([&] { return run.threads().start_pmrest(run.port(), run.trees()); }))
        return CLI_EXIT_FAILED;
    return run.finish();
}

// What list --json says of the set open in `h`.
CliSetInfo set_info(CCREST_HREST h) {
    CliSetInfo info;
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    info.drive = std::string(1, char(device)) + ":";
    // The label is the last component of the drive's path. "/sets/work/" has no filename and gives
    // "work"; "/sets/a.img" gives "a.img".
    if (const auto floppy = platform::DriveTable::instance().floppy(char(device))) {
        info.place = floppy->path;
        std::filesystem::path place(floppy->path);
        if (!place.has_filename()) place = place.parent_path();
        info.label = place.filename().string();
    }
    // Without an open volume, disks stays 0 and media and compression stay empty.
    if (h != nullptr && h->Volhandle != nullptr) {
        info.disks = h->Diskseqid;
        info.media = media_name(h->Volhandle->mediaid);
        info.compression = method_name(h->Volhandle->comprid);
    }
    return info;
}

int run_list(const CliOperationArgs& parsed, CliContext& outer) {
    OwnOptions own(parsed, outer);
    const CliOperationArgs& args = own.args;
    CliContext& context = own.context;
    // An optional SET operand is bound as A:; otherwise the set already bound to the backup drive
    // is listed.
    if (!args.from.empty()) own.common.floppies.push_back(cli_set_binding(args.from, false));
    CliFilter none;
    // Set up as a restore, since listing reads the index the same way.
    if (int rc = start_run(args, PMIFC_OP_RESTORE, context, none); rc != CLI_EXIT_OK) return rc;
    platform::FloppyRunLock lock;
    if (int rc = lock_cli_floppy(context, backup_drive(), platform::FloppyLockKind::kShared, lock);
        rc != CLI_EXIT_OK) {
        return rc;
    }
    // This is checked under the lock and before any thread starts, so an image set with no index
    // fails at once instead of asking for a disk.
    if (cli_no_set_in(context, backup_drive())) return CLI_EXIT_FAILED;
    CliRun run(context, PMIFC_OP_RESTORE, true);  // standard output carries the list only
    if (!run.ready()) return CLI_EXIT_FAILED;
    // 'C' only gives the read a target; nothing is written to it.
    run.trees().pmifc_drive[0] = 'C';  // the set is only read; nothing is restored
    if (!run.serve(
            [&] { return run.threads().create_pmrest_tree(run.port(), run.trees(), 'C'); })) {
        return CLI_EXIT_FAILED;
    }
    if (run.tree() == nullptr) return CLI_EXIT_FAILED;
    if (args.json) {
        print_cli_list_json(run.tree(), set_info(run.threads().pmrest_handle()),
                            context.console.out);
    } else {
        print_cli_list(run.tree(), run.threads().restore_session(), context.console.out);
    }
    // Flushed before the session is ended, so the whole listing is out even if ending the session
    // takes time.
    context.console.out << std::flush;
    run.serve([&] {
        run.threads().end_pmrest();
        return std::string();
    });
    return CLI_EXIT_OK;
}

}  // namespace

// Negative retry counts mean the option was not given, and the CLI defaults are used. The
// profile's other locked-file and error settings are written back as they were read.
std::string configure_cli_operation(const CliOperationArgs& args, SHORT operation,
                                    char floppy_named) {
    // The profile's counts are the desktop's (up to 999 tries 5 seconds apart); a console run
    // that nobody watches must not wait on a file for over an hour.
    ULONG retries = 0;
    BOOL add = FALSE, prompt = FALSE, to_log = FALSE;
    get_ccconfg_locked_files(&retries, &add, &prompt);
    set_ccconfg_locked_files(
        args.retry_locked >= 0 ? ULONG(args.retry_locked) : CLI_RETRY_LOCKED, add, prompt);
    get_ccconfg_errors(&retries, &prompt, &to_log);
    set_ccconfg_errors(args.retry_errors >= 0 ? ULONG(args.retry_errors) : CLI_RETRY_ERRORS,
                       prompt, to_log);

    // A drive named by the options or CORVANE_DRIVES becomes the backup device; any device other
    // than B counts as A.
    if (floppy_named != 0) set_logical_backup_device(UCHAR(floppy_named));
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    const char letter = device == 'B' ? 'B' : 'A';
    if (!platform::DriveTable::instance().floppy(letter)) {
        return std::string(1, letter) +
               ": (the backup drive) is not bound to a floppy image, image set or device "
               "(--floppy " +
               letter + "=PATH)";
    }

    // Unattended runs take the default answer to every question.
    pmifc_delayon = args.unattended ? TRUE : FALSE;
    if (operation == PMIFC_OP_RESTORE) {
        ccrest_set_meta_options(args.same_permissions ? TRUE : FALSE,
                                args.keep_damaged ? TRUE : FALSE);
    }
    if (operation == PMIFC_OP_RESTORE && !args.overwrite.empty()) {
        // Matched case-insensitively; a word with no entry leaves the profile's policy in place.
        for (const auto& o : kOverwrite) {
            if (lower(args.overwrite) == o.name) set_ccconfg_overwrite(o.policy);
        }
    }
    if (operation == PMIFC_OP_BACKUP) {
        // --store forces stored data. Otherwise a profile set to no compression is raised to
        // method 1, and a profile naming another method keeps it.
        UCHAR compression = 0;
        get_ccconfg_compression(&compression);
        set_fdlogic_threads(args.threads);
        if (args.store) {
            set_ccconfg_compression(0);
        } else if (compression == 0) {
            set_ccconfg_compression(1);
        }
        // The disk kind defaults to what the drive type takes, and --media overrides it.
        USHORT mediaid =
            platform::floppy_drive_mediaid(platform::DriveTable::instance().drive_type(letter));
        for (const auto& m : kMedia) {
            if (lower(args.media) == m.name) mediaid = m.mediaid;
        }
        set_physical_backup_device(map_ccconfg_mediaid_to_device(mediaid));
        // Parity needs room for further disks, so a single image file is refused. A parity of 0 or
        // more, once given, replaces the profile's count.
        if (args.parity > 0 && platform::DriveTable::instance().floppy(letter)->kind ==
                                   platform::FloppyKind::ImageFile) {
            return "--parity: parity disks are written to an image-set folder or a floppy "
                   "drive; " +
                   std::string(1, letter) + ": is a single image file, which holds one disk";
        }
        if (args.parity >= 0) set_ccconfg_parity(UCHAR(args.parity));
    }
    return {};
}

std::string cli_set_binding(const std::string& set, bool new_set) {
    std::error_code ec;
    // If absolute() fails, the path is kept as typed.
    std::string path = std::filesystem::absolute(set, ec).string();
    if (ec) path = set;
    // A trailing slash that was typed is kept, because it marks an image-set folder.
    if (!set.empty() && set.back() == '/' && (path.empty() || path.back() != '/')) path += '/';
    // A new set at a path that does not exist and does not end in ".img" (in any case) becomes a
    // folder: "~/sets/work" turns into "A=/home/u/sets/work/", while "x.IMG" stays a file.
    if (new_set && !path.empty() && path.back() != '/' && !std::filesystem::exists(path, ec) &&
        lower(std::filesystem::path(path).extension().string()) != ".img") {
        path += '/';
    }
    return "A=" + path;
}

bool write_cli_logfile(const std::vector<std::string>& log) {
    // An empty log counts as written, and no file is touched.
    return log.empty() || write_pmrslt_logfile(log);
}

void add_cli_progress_option(CLI::App& sub, std::string& style) {
    sub.add_option("--progress", style,
                   "line (default): a progress line on a terminal; json: one JSON object a\n"
                   "line on standard error (bytes done and total, disk, file)")
        ->type_name("STYLE")
        ->check(one_of_validator({"line", "json"}, "progress style"));
}

// "JSON" counts as well. Any other style, or none, gives the progress line.
bool cli_progress_json(const std::string& style) { return lower(style) == "json"; }

CliRunner declare_cli_backup(CLI::App& sub) {
    // The arguments live in a shared_ptr held by the runner, so the values CLI11 parses into
    // outlive this declaration.
    auto args = std::make_shared<CliOperationArgs>();
    add_selection_options(sub, *args,
                          "with --to: the folders and files to back up; else DRIVE (C: to Z:)\n"
                          "and the folders and files below its root to back up");
    sub.add_option("--to", args->to,
                   "the set to write: an image-set folder (a new one where PATH is not there),\n"
                   "an image file (*.img) or a floppy device; binds it as A:")
        ->type_name("SET");
    sub.add_flag("--store", args->store, "stores the data as it is (no compression)");
    // Thread counts outside 1 to 64 are refused while parsing.
    sub.add_option("--threads", args->threads,
                   "threads that compress the data (default: one per core); the set written\n"
                   "is the same for every number")
        ->type_name("N")
        ->check(CLI::Range(1, 64).description(""));
    sub.add_option("--media", args->media,
                   "the kind of the set's disks: 360K, 720K, 1.2M or 1.44M\n(default: the kind the "
                   "backup drive takes)")
        ->type_name("TYPE")
        ->check(one_of_validator({"360k", "720k", "1.2m", "1.44m"}, "disk kind"));
    sub.add_option("--parity", args->parity,
                   "writes N parity disks (0 to 3) after the set's last disk, PARITY1.IMG ...\n"
                   "in an image-set folder, further disks in a floppy drive: any N disks may\n"
                   "then be lost (default: the profile's, 0 unless set)")
        ->type_name("N")
        ->check(CLI::Range(0, 3).description(""));
    add_run_options(sub, *args,
                    "prints what would be backed up and the disks it would take; no disk is\n"
                    "asked for or written, no log");
    return [args](CliContext& context) { return run_backup(*args, context); };
}

CliRunner declare_cli_restore(CLI::App& sub) {
    auto args = std::make_shared<CliOperationArgs>();
    add_selection_options(sub, *args,
                          "with --from and --to: the folders and files of the set to restore;\n"
                          "else DRIVE (C: to Z:) to restore to and the folders and files");
    sub.add_option("--from", args->from,
                   "the set to read: an image-set folder, an image file or a floppy device")
        ->type_name("SET");
    sub.add_option("--to", args->to, "the folder to restore into (the set's paths below it)")
        ->type_name("DIR");
    sub.add_option("--overwrite", args->overwrite,
                   "an existing file: yes (replace), no (keep), newer (replace by a newer\n"
                   "copy), ask (default: the profile's setting)")
        ->type_name("POLICY")
        ->check(one_of_validator({"yes", "no", "newer", "ask"}, "policy"));
    sub.add_flag("-p,--same-permissions", args->same_permissions,
                 "gives files and folders their recorded permission bits without taking the\n"
                 "umask off (root always gets them; set-uid and set-gid only root)");
    sub.add_flag("--keep-damaged", args->keep_damaged,
                 "keeps a file whose data does not match its checksum beside its target as\n"
                 "NAME.damaged (the target is never replaced by it)");
    add_run_options(sub, *args,
                    "prints what would be restored, replaced or kept under the overwrite\n"
                    "policy; reads the set's index, writes nothing");
    add_cli_lost_option(sub, args->lost, kLostHelp);
    // The runner is built by cli_runner_with_lost from the shared arguments, their --from member
    // and run_restore.
    return cli_runner_with_lost(args, &CliOperationArgs::from, run_restore);
}

CliRunner declare_cli_list(CLI::App& sub) {
    auto args = std::make_shared<CliOperationArgs>();
    // The set is the single optional operand. list takes no paths and no --to.
    sub.add_option("SET", args->from,
                   "the set: an image-set folder, an image file or a floppy device (default:\n"
                   "the one in the backup drive)")
        ->type_name("");
    sub.add_flag("--unattended", args->unattended, "puts the last disk in without asking");
    sub.add_flag("--json", args->json,
                 "prints the index as one JSON document: the set's label, disks, media and\n"
                 "compression, and the entries with the fields of the text");
    add_cli_lost_option(sub, args->lost, kLostHelp);
    // Built the same way as restore's runner, with run_list.
    return cli_runner_with_lost(args, &CliOperationArgs::from, run_list);
}

}  // namespace cli
