/*
 * Runs the verify command: it reads a backup set as a restore would, through the restore engine,
 * and prints a report. declare_cli_verify binds the options into a shared VerifyArgs and returns
 * the runner. run_verify binds SET, checks that the drive is bound, takes a shared floppy lock and
 * checks the --against folder. It then sets up the console port, the Evaluation globals and the
 * engine modules. The check itself runs on a worker thread while the main thread serves the port's
 * questions and progress. After the join the report is printed as text plus parity lines, or as
 * JSON, and its verdict becomes the exit status.
 */
#include "cli/cliverify.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "cli/cliimage.h"
#include "cli/cliinterrupt.h"
#include "cli/cliops.h"
#include "cli/cliport.h"
#include "cli/cliverify_private.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "opctl/pmops.h"
#include "opctl/pmport.h"
#include "opctl/pmrslt.h"
#include "cli/clirepair.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "platform/dosinfo.h"
#include "platform/drives.h"

namespace cli {

const char* const kVerifyUsage =
    "  corvane-cli verify [--against C:[PATH]] [--json] SET\n"
    "  corvane-cli verify [--against C:[PATH]] [--json]\n"
    "\n"
    "Reads the backup set SET (an image-set folder, an image file or a floppy device), or the\n"
    "set in the backup drive, as a restore would - the last disk's index, then every disk in\n"
    "order - and checks every block's check rows, every compressed unit and every entry's data\n"
    "and EAs to their recorded sizes. Nothing is written: no disk, no file.\n"
    "\n"
    "The report has a line per disk (block files present/expected, rows the check rows\n"
    "corrected, blocks that could not be read, bytes of entry data lost to them), the entries\n"
    "that a restore cannot bring back exactly (path, disk, why) and a summary; --json prints\n"
    "the same as one JSON document on standard output.\n"
    "--against C:[PATH] also compares every entry with the drive's folder: content, size,\n"
    "last-write time, attributes and EAs; entries on one side only are listed.\n"
    "The backup drive is the floppy drive that --floppy or CORVANE_DRIVES bound last, else the\n"
    "one of the profile (A: unless it names B:). Disk requests are asked on the terminal;\n"
    "--unattended takes every default and gives up on a disk that does not come.\n"
    "--progress=json writes the progress as in backup.\n"
    "Exit status: 0 every entry reads exactly (corrected rows are fine), 3 some entries are\n"
    "damaged or differ, 1 the set cannot be read, holds no entries (a backup that ended before\n"
    "it recorded any) or the check was cancelled, 2 usage error.\n";

namespace {

using namespace verify;

// Filled by CLI11 through the shared pointer made in declare_cli_verify, and read by run_verify.
struct VerifyArgs {
    std::string against;  // "C:", "C:\DIR"; empty: no comparison
    bool json = false;
    bool unattended = false;
    std::string progress;  // --progress line|json
    std::string set;       // SET: bound as A: for this check
    std::vector<ULONG> lost;  // --lost N,...: disks lost from a floppy device
};

// The cast to unsigned char keeps std::toupper defined for chars with the high bit set.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// "C:", "C:\DIR", "c:/dir/" as the drive-letter folder "C:\DIR"; empty when it names no hard
// drive letter.
std::string against_folder(std::string value) {
    // At least a letter and a colon: "C" and "CC" yield empty, which run_verify turns into a usage
    // error.
    if (value.size() < 2 || value[1] != ':') return {};
    const char letter = upper(value[0]);
    // A: and B: are refused as well as anything that is not a letter.
    if (letter < 'C' || letter > 'Z') return {};
    // Only the drive letter is upper-cased; the path keeps its case. Traces: "c:/dir/" becomes
    // "c:\dir\", then path "\dir\", then "\dir", giving "C:\dir". "C:dir" gains a leading
    // backslash and gives "C:\dir". "C:" and "C:\" both give "C:".
    std::replace(value.begin(), value.end(), '/', '\\');
    std::string path = value.substr(2);
    if (!path.empty() && path.front() != '\\') path.insert(path.begin(), '\\');
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return std::string(1, letter) + ":" + path;
}

// The modules a restore session stands on, for the length of the check.
class EngineModules {
  public:
    // Both inits always run, since init_ccfilset is called before ok_ is tested. ok_ is true only
    // when both succeed. The destructor deinitialises both, in reverse order, whatever ok_ says.
    EngineModules() {
        ok_ = init_rsltmgr(RSLTMGR_HEAP_SIZE) == TRUE;
        ok_ = init_ccfilset(CCFILSET_HEAP_SIZE) == CCFILSET_RC_OK && ok_;
    }
    ~EngineModules() {
        deinit_ccfilset();
        deinit_rsltmgr();
    }
    EngineModules(const EngineModules&) = delete;
    EngineModules& operator=(const EngineModules&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// The port and the evaluation's settings of one check, restored at its end.
class Evaluation {
  public:
    // Sets the process-wide result and text globals for one check. The destructor puts them back
    // to none, null and FALSE, not to the values they had before. Because the ConsolePort is
    // declared before the Evaluation, the port is detached before it is destroyed.
    Evaluation(ConsolePort& port, bool unattended) {
        opctl::reset_pmrslt();
        opctl::set_pmrslt_port(&port);
        // Unattended maps to TRUE here, so the evaluation takes defaults instead of asking.
        opctl::pmifc_delayon.store(unattended ? TRUE : FALSE);
        // The messages speak of a verify ("Verify of floppy disk canceled.").
        opctl::pmifc_operation.store(opctl::PMIFC_OP_VERIFY);
        set_pmtxt_variant_source(&query_pmtxt_variant);
    }
    ~Evaluation() {
        set_pmtxt_variant_source(nullptr);
        opctl::pmifc_operation.store(opctl::PMIFC_OP_NONE);
        opctl::set_pmrslt_port(nullptr);
        opctl::pmifc_delayon.store(FALSE);
    }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;
};

int run_verify(const VerifyArgs& args, CliContext& outer) {
    CliCommon common = outer.common;
    CliContext context{outer.console, common, outer.app, outer.command};
    if (!args.set.empty()) common.floppies.push_back(cli_set_binding(args.set, false));
    CliStart start;
    if (int rc = start_cli_command(context, start); rc != CLI_EXIT_OK) return rc;

    const char letter = cli_floppy_drive(start);
    // Any kind of floppy binding will do here, unlike repair, which needs an image-set folder.
    if (!platform::DriveTable::instance().floppy(letter)) {
        return cli_usage_error(context, std::string(1, letter) +
                                            ": is not bound to a floppy image, image set or "
                                            "device (--floppy " +
                                            letter + "=PATH)");
    }
    set_logical_backup_device(UCHAR(letter));
    platform::FloppyRunLock lock;
    // Shared, because nothing is written. It is held to the end of run_verify, past the report
    // printing.
    if (int rc = lock_cli_floppy(context, letter, platform::FloppyLockKind::kShared, lock);
        rc != CLI_EXIT_OK) {
        return rc;
    }
    // A drive holding no set ends with CLI_EXIT_FAILED.
    if (cli_no_set_in(context, letter)) return CLI_EXIT_FAILED;

    std::string base;
    if (!args.against.empty()) {
        // The folder is checked before the check starts. A bare drive "C:" is queried as its root
        // "C:\". A value with no drive letter, a missing path, or a path that is not a directory
        // is a usage error.
        base = against_folder(args.against);
        platform::EntryKind kind{};
        FILESTATUS3 info{};
        if (base.empty() ||
            platform::query_entry((base.size() == 2 ? base + "\\" : base).c_str(), kind, info) !=
                NO_ERROR ||
            kind != platform::EntryKind::Directory) {
            return cli_usage_error(context, "--against \"" + args.against +
                                                "\" is not a folder of a hard drive (C: to Z:)");
        }
    }

    // With --json standard output holds the document alone: the port's lines go to standard
    // error.
    Console port_console{context.console.in, args.json ? context.console.err : context.console.out,
                         context.console.err, context.console.err_is_terminal};
    InterruptCatcher interrupt;
    ConsolePort port(port_console);
    // Turns on JSON progress output when the --progress value asks for it, tagged "verify".
    if (cli_progress_json(args.progress)) port.set_progress_json("verify");
    Evaluation evaluation(port, args.unattended);
    // Initialised after the Evaluation, and so torn down before it. A failed init returns
    // CLI_EXIT_FAILED before the worker starts.
    EngineModules modules;
    if (!modules.ok()) return CLI_EXIT_FAILED;

    Report report;
    report.drive = letter;
    // The progress line shows the restore engine's figures, as the restore command does (the
    // threads object starts no thread here; it only reads them).
    std::atomic<CCFILSET_HANDLE> progress_tree{nullptr};
    opctl::PmifcThreads figures;
    // Called on the main thread while serve_until runs; the figures are always read as a
    // restore's.
    port.set_progress_source([&](ULONG, opctl::PMIFC_STATS& stats) {
        CCFILSET_HANDLE tree = progress_tree.load();
        return tree != nullptr && figures.get_pmifc_stats(opctl::PMIFC_OP_RESTORE, tree, stats);
    });
    // The check runs on a worker, as a restore does, with SIGINT blocked so that Ctrl-C reaches
    // this thread, which serves the worker's questions and the progress line.
    std::atomic<bool> done{false};
    // Written by the worker and read only after join, which orders the write before the read.
    bool opened = false;
    sigset_t interrupt_signal, before;
    // SIGINT is blocked before the std::thread is made, because a new thread inherits its
    // creator's signal mask. The main thread's mask is restored right after, so only the main
    // thread takes the interrupt.
    InterruptCatcher::stop_signals(interrupt_signal);
    pthread_sigmask(SIG_BLOCK, &interrupt_signal, &before);
    std::thread worker([&] {
        try {
            // A PMRSLT_THREAD_END exception leaves opened false, and the set is then reported as
            // unreadable.
            opened = opctl::check_pmverify_set(port, letter, base, report, progress_tree);
        } catch (const opctl::PMRSLT_THREAD_END&) {
            // The evaluation has reported the internal error; the set could not be checked.
        }
        // done is stored before the wake, so serve_until finds its predicate true when it is woken
        // and returns.
        done = true;
        port.wake();
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    port.serve_until([&done] { return done.load(); });
    worker.join();

    // Written through the port, so with --json it goes to standard error and standard output stays
    // empty.
    if (!opened) {
        port.note("The set in " + std::string(1, letter) + ": cannot be read.");
        return CLI_EXIT_FAILED;
    }
    // The parity lines are added only to the text form; print_json queries parity itself and adds
    // it as a member.
    if (args.json) {
        print_json(report, context.console.out);
    } else {
        print_text(report, context.console.out);
        print_cli_parity(letter, context.console.out);
    }
    context.console.out << std::flush;
    // The exit status comes from the report alone: 0, CLI_EXIT_DAMAGED or CLI_EXIT_FAILED, also
    // after a cancel.
    return exit_status_of(report);
}

}  // namespace

CliRunner declare_cli_verify(CLI::App& sub) {
    auto args = std::make_shared<VerifyArgs>();
    sub.add_option("SET", args->set,
                   "the set: an image-set folder, an image file or a floppy device (default:\n"
                   "the one in the backup drive)")
        ->type_name("");
    sub.add_option("--against", args->against,
                   "also compares every entry with this folder of a hard drive")
        ->type_name("C:[PATH]");
    sub.add_flag("--json", args->json, "prints the report as one JSON document");
    sub.add_flag("--unattended", args->unattended,
                 "asks nothing: every question takes its default, a disk that does not come\n"
                 "ends the check");
    add_cli_progress_option(sub, args->progress);
    add_cli_lost_option(sub, args->lost, kLostHelp);
    return cli_runner_with_lost(args, &VerifyArgs::set, run_verify);
}

}  // namespace cli
