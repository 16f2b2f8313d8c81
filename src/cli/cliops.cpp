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

#include "cli/clifilter.h"
#include "cli/cliinterrupt.h"
#include "cli/clilist.h"
#include "cli/cliport.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "opctl/pmrslt.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "restore/ccrest.h"
#include "platform/drives.h"
#include "platform/floppy_format.h"

namespace cli {

using namespace opctl;

const char* const kBackupUsage =
    "Backs up drive DRIVE (C: to Z:), or only the named folders and files below its root, to a\n"
    "set of floppy disks in the backup drive: the floppy drive that --floppy or CORVANE_DRIVES\n"
    "bound last, else the profile's (A: unless it names B:). With an image-set folder every disk\n"
    "is put in without a question (DISK001.IMG, DISK002.IMG, ...); a new disk is formatted with\n"
    "the set's kind (--media, else the kind the drive takes).\n"
    "\n"
    "--include selects the names matching one of its patterns (* and ?, \"*.*\" when none is\n"
    "given), --since only those last written on or after the date, --exclude leaves out files\n"
    "and folders whose names match. Every question is asked on the terminal (Enter takes the\n"
    "answer in capitals; the end of input or Ctrl-C cancels); --unattended takes every default,\n"
    "and a disk asked for again and again is answered Cancel after a few tries.\n"
    "The log goes to standard output and to Corvane.log in the home folder; questions, messages\n"
    "and the progress line to standard error.\n"
    "Exit status: 0 done, 1 cancelled or failed (also SIGTERM, SIGHUP, an index that cannot\n"
    "hold the selection), 2 usage error, 3 done but entries were skipped, left out by the scan,\n"
    "lost EAs or kept changing while they were read (they are listed at the end).\n";

const char* const kRestoreUsage =
    "Reads the index from the last disk of the set in the backup drive and restores everything,\n"
    "or the named folders and files, to drive DRIVE (C: to Z:), in the places they were backed\n"
    "up from. An existing file is replaced as --overwrite says: yes, no, newer (only by a newer\n"
    "copy) or ask (the question Yes, No or Cancel; Enter and the end of input keep the file);\n"
    "without it as the profile says. Unattended a question keeps the file.\n"
    "--include, --exclude and --since select as in backup. Log, questions and exit status as in\n"
    "backup.\n";

const char* const kListUsage =
    "Prints the index of the set in the backup drive as a tree: per entry the disk its data\n"
    "begins on, its size, last-write time, attributes (D directory, R read-only, H hidden,\n"
    "S system, A archived), number of extended attributes and name. Writes nothing anywhere.\n"
    "Exit status: 0 listed, 1 the index could not be read, 2 usage error.\n";

namespace {

// The file-set heap of a run: large trees of many small entries.
constexpr ULONG kFilesetReserve = 0x40000000;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The media ids --media names.
constexpr struct {
    const char* name;
    USHORT mediaid;
} kMedia[] = {{"360k", platform::FLOPPY_MEDIA_360K},
              {"720k", platform::FLOPPY_MEDIA_720K},
              {"1.2m", platform::FLOPPY_MEDIA_12M},
              {"1.44m", platform::FLOPPY_MEDIA_144M}};

// Overwrite policies of the configuration record, by --overwrite's words.
constexpr struct {
    const char* name;
    UCHAR policy;
} kOverwrite[] = {{"yes", 0}, {"no", 1}, {"ask", 2}, {"newer", 3}};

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

CLI::Validator hard_drive_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const char letter =
                value.empty() ? 0 : char(std::toupper(static_cast<unsigned char>(value[0])));
            const bool ok = (value.size() == 1 || (value.size() == 2 && value[1] == ':')) &&
                            letter >= 'C' && letter <= 'Z';
            return ok ? std::string() : "\"" + value + "\" is not a hard drive (C: to Z:)";
        },
        "");
}

void add_run_options(CLI::App& sub, CliOperationArgs& args) {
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
    sub.add_option("drive", args.drive, what)
        ->type_name("DRIVE")
        ->required()
        ->check(hard_drive_validator());
    sub.add_option("path", args.paths,
                   "folders and files below the drive's root (DIR/FILE or DIR\\FILE)")
        ->type_name("PATH");
    sub.add_option("--include", args.include, "selects the names matching PATTERN (* and ?)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    sub.add_option("--exclude", args.exclude,
                   "leaves out files and folders whose names match PATTERN")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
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
        trees_.pmifc_tree_num = 1;
        port_.set_progress_source([this, operation](ULONG tree, PMIFC_STATS& stats) {
            return tree < ULONG(trees_.pmifc_tree_num) &&
                   threads_.get_pmifc_stats(operation, trees_.pmifc_tree[tree], stats);
        });
    }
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
        if (ready_ && fileset_) return true;
        context_.console.err
            << "corvane-cli: the result and file-set heaps could not be reserved\n";
        return false;
    }

    // Starts a thread with `start` (which returns why it could not start, or an empty string)
    // and serves its posts until it has ended. The thread starts with the stop signals blocked, so that
    // Ctrl-C reaches this thread and ends a prompt's read. False when it did not start.
    bool serve(const std::function<std::string()>& start) {
        sigset_t interrupt, before;
        InterruptCatcher::stop_signals(interrupt);
        pthread_sigmask(SIG_BLOCK, &interrupt, &before);
        const std::string why = start();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (!why.empty()) {
            port_.note(why);
            return false;
        }
        port_.serve_until([] { return pmifc_thread_active.load() == FALSE; });
        threads_.wait_pmifc_thread(std::chrono::hours(1));
        return true;
    }

    // The end of an operation: the summary of what went wrong (on standard error, also when
    // quiet), the message log, the exit status.
    int finish() {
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
        if (outcome.end != PMIFC_END::kFinished) {
            // The box that said so is an information box, which a quiet run does not show.
            if (quiet_) port_.note(load_pmifc_text(PMTXT_MSG_CANCELED));
            return finish_log(CLI_EXIT_FAILED);
        }
        const bool lost = outcome.error_skips > 0 || !outcome.left_out.empty() ||
                          outcome.ea_failures > 0 || !outcome.incomplete.empty() ||
                          (backup && !outcome.changed.empty()) || outcome.set_damaged;
        return finish_log(lost ? CLI_EXIT_SKIPPED : CLI_EXIT_OK);
    }

    // Writes the message log and returns `status`.
    int finish_log(int status) {
        if (!write_cli_logfile(port_.log())) {
            context_.console.err << "corvane-cli: " << platform::home_dir()
                                 << "/Corvane.log could not be written\n";
        }
        return status;
    }

    ConsolePort& port() { return port_; }
    PMIFC_TREES& trees() { return trees_; }
    PmifcThreads& threads() { return threads_; }
    CCFILSET_HANDLE tree() const { return trees_.pmifc_tree[0]; }

  private:
    // "N entries were ...:" and the entries, one a line; nothing when there are none.
    void summarize(const std::vector<std::string>& entries, ULONG count, const char* one,
                   const char* many) {
        count = std::max<ULONG>(count, ULONG(entries.size()));
        if (count == 0) return;
        port_.note(std::to_string(count) + " " + (count == 1 ? one : many));
        for (const std::string& entry : entries) port_.note("  " + printable(entry));
    }

    static PMIFC_SETTINGS settings(ConsolePort& port) {
        PMIFC_SETTINGS settings;
        settings.end_pause = false;  // the pause shows the desktop's progress window; none here
        settings.on_thread_end = [&port] { port.wake(); };
        return settings;
    }

    CliContext& context_;
    const SHORT operation_;
    const bool quiet_;
    bool ready_ = false;
    bool fileset_ = false;
    InterruptCatcher interrupt_;
    PMIFC_TREES trees_;
    ConsolePort port_;
    PmifcThreads threads_;
};

UCHAR drive_letter_of(const CliOperationArgs& args) {
    return UCHAR(std::toupper(static_cast<unsigned char>(args.drive[0])));
}

int run_backup(const CliOperationArgs& args, CliContext& context) {
    CliFilter filter;
    if (int rc = start_run(args, PMIFC_OP_BACKUP, context, filter); rc != CLI_EXIT_OK) return rc;
    CliRun run(context, PMIFC_OP_BACKUP, args.quiet);
    if (!run.ready()) return CLI_EXIT_FAILED;
    run.trees().pmifc_drive[0] = drive_letter_of(args);
    if (!run.serve([&] { return run.threads().create_pmback_tree(run.port(), run.trees()); }))
        return CLI_EXIT_FAILED;
    if (run.tree() == nullptr) return run.finish_log(CLI_EXIT_FAILED);
    if (const std::string error = apply_cli_filter(run.tree(), filter); !error.empty()) {
        return cli_usage_error(context, error);
    }
    if (!run.serve([&] { return run.threads().start_pmback(run.port(), run.trees()); }))
        return CLI_EXIT_FAILED;
    return run.finish();
}

int run_restore(const CliOperationArgs& args, CliContext& context) {
    CliFilter filter;
    if (int rc = start_run(args, PMIFC_OP_RESTORE, context, filter); rc != CLI_EXIT_OK) return rc;
    CliRun run(context, PMIFC_OP_RESTORE, args.quiet);
    if (!run.ready()) return CLI_EXIT_FAILED;
    const UCHAR target = drive_letter_of(args);
    run.trees().pmifc_drive[0] = target;
    if (!run.serve(
            [&] { return run.threads().create_pmrest_tree(run.port(), run.trees(), target); })) {
        return CLI_EXIT_FAILED;
    }
    if (run.tree() == nullptr) return run.finish_log(CLI_EXIT_FAILED);
    if (const std::string error = apply_cli_filter(run.tree(), filter); !error.empty()) {
        run.serve([&] {
            run.threads().end_pmrest();
            return std::string();
        });
        return cli_usage_error(context, error);
    }
    if (!run.serve([&] { return run.threads().start_pmrest(run.port(), run.trees()); }))
        return CLI_EXIT_FAILED;
    return run.finish();
}

int run_list(const CliOperationArgs& args, CliContext& context) {
    CliFilter none;
    if (int rc = start_run(args, PMIFC_OP_RESTORE, context, none); rc != CLI_EXIT_OK) return rc;
    CliRun run(context, PMIFC_OP_RESTORE, true);  // standard output carries the list only
    if (!run.ready()) return CLI_EXIT_FAILED;
    run.trees().pmifc_drive[0] = 'C';  // the set is only read; nothing is restored
    if (!run.serve(
            [&] { return run.threads().create_pmrest_tree(run.port(), run.trees(), 'C'); })) {
        return CLI_EXIT_FAILED;
    }
    if (run.tree() == nullptr) return CLI_EXIT_FAILED;
    print_cli_list(run.tree(), run.threads().restore_session(), context.console.out);
    context.console.out << std::flush;
    run.serve([&] {
        run.threads().end_pmrest();
        return std::string();
    });
    return CLI_EXIT_OK;
}

}  // namespace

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

    pmifc_delayon = args.unattended ? TRUE : FALSE;
    if (operation == PMIFC_OP_RESTORE) {
        ccrest_set_meta_options(args.same_permissions ? TRUE : FALSE,
                                args.keep_damaged ? TRUE : FALSE);
    }
    if (operation == PMIFC_OP_RESTORE && !args.overwrite.empty()) {
        for (const auto& o : kOverwrite) {
            if (lower(args.overwrite) == o.name) set_ccconfg_overwrite(o.policy);
        }
    }
    if (operation == PMIFC_OP_BACKUP) {
        UCHAR compression = 0;
        get_ccconfg_compression(&compression);
        if (args.store) {
            set_ccconfg_compression(0);
        } else if (compression == 0) {
            set_ccconfg_compression(1);
        }
        USHORT mediaid =
            platform::floppy_drive_mediaid(platform::DriveTable::instance().drive_type(letter));
        for (const auto& m : kMedia) {
            if (lower(args.media) == m.name) mediaid = m.mediaid;
        }
        set_physical_backup_device(map_ccconfg_mediaid_to_device(mediaid));
    }
    return {};
}

bool write_cli_logfile(const std::vector<std::string>& log) {
    return log.empty() || write_pmrslt_logfile(log);
}

CliRunner declare_cli_backup(CLI::App& sub) {
    auto args = std::make_shared<CliOperationArgs>();
    add_selection_options(sub, *args, "the drive to back up (C: to Z:)");
    sub.add_flag("--store", args->store, "stores the data as it is (no compression)");
    sub.add_option("--media", args->media,
                   "the kind of the set's disks: 360K, 720K, 1.2M or 1.44M\n(default: the kind the "
                   "backup drive takes)")
        ->type_name("TYPE")
        ->check(one_of_validator({"360k", "720k", "1.2m", "1.44m"}, "disk kind"));
    add_run_options(sub, *args);
    return [args](CliContext& context) { return run_backup(*args, context); };
}

CliRunner declare_cli_restore(CLI::App& sub) {
    auto args = std::make_shared<CliOperationArgs>();
    add_selection_options(sub, *args, "the drive to restore to (C: to Z:)");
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
    add_run_options(sub, *args);
    return [args](CliContext& context) { return run_restore(*args, context); };
}

CliRunner declare_cli_list(CLI::App& sub) {
    auto args = std::make_shared<CliOperationArgs>();
    sub.add_flag("--unattended", args->unattended, "puts the last disk in without asking");
    return [args](CliContext& context) { return run_list(*args, context); };
}

}  // namespace cli
