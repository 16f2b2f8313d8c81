/*
 * Runs the repair command and prints the parity part of verify's report. declare_cli_repair binds
 * SET, --parity and --unattended into a shared RepairArgs that the returned runner hands to
 * run_repair. run_repair binds SET as a floppy drive, starts the command and requires that drive
 * to be bound to an image-set folder. It then takes an exclusive floppy lock and leaves the
 * rebuilding to repair_fdlogic_set. That call's report lines are printed first, and its return
 * code then picks the message and exit status. print_cli_parity prints what query_fdlogic_parity
 * finds, and verify calls it after its text report.
 */
#include "cli/clirepair.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <memory>

#include "cli/cliops.h"
#include "media/fdlogic.h"
#include "platform/drives.h"
#include "platform/floppylock.h"

namespace cli {

const char* const kRepairUsage =
    "  corvane-cli repair SET\n"
    "  corvane-cli repair --floppy A=SETDIR/\n"
    "\n"
    "Rebuilds in place the disk images of the backup set in an image-set folder that are\n"
    "missing or damaged - data disks (DISKnnn.IMG), the last disk with the index, and parity\n"
    "disks (PARITYn.IMG) - from the other disks and the set's parity disks (backup --parity).\n"
    "Each rebuilt image is a freshly formatted disk holding the same files, byte for byte, as\n"
    "the disk it replaces. A set with N parity disks can lose any N of its disks.\n"
    "A set that has lost all its parity disks gets new ones with --parity N, made from its\n"
    "data disks (every one of them must be sound): the same disks the backup wrote.\n"
    "Exit status: 0 every disk is sound (now), 1 the set has no parity disks, or more disks are\n"
    "lost than its parity disks can rebuild (nothing is written), or an image could not be\n"
    "written, 2 usage error.\n";

namespace {

// Filled by CLI11 through the shared pointer made in declare_cli_repair, and read by run_repair
// only when the command runs.
struct RepairArgs {
    std::string set;
    int parity = 0;  // --parity N: new parity disks when none of the set's is left
    bool unattended = false;  // the repair asks nothing; taken for the other commands' sake
};

int run_repair(const RepairArgs& args, CliContext& outer) {
    // A copy, so the SET binding pushed below changes only this command's options and leaves
    // outer.common as it was.
    CliCommon common = outer.common;
    CliContext context{outer.console, common, outer.app, outer.command};
    // SET given: it is added as one more floppy binding. Left empty: the drive comes from the
    // existing bindings, as cli_floppy_drive picks it.
    if (!args.set.empty()) common.floppies.push_back(cli_set_binding(args.set, false));
    CliStart start;
    if (int rc = start_cli_command(context, start); rc != CLI_EXIT_OK) return rc;
    const char letter = cli_floppy_drive(start);
    const auto binding = platform::DriveTable::instance().floppy(letter);
    // A missing binding and a binding of another kind get the same usage error, e.g. "A: is not
    // bound to an image-set folder (--floppy A=SETDIR/)".
    if (!binding || binding->kind != platform::FloppyKind::ImageSet) {
        return cli_usage_error(context, std::string(1, letter) +
                                            ": is not bound to an image-set folder (--floppy " +
                                            letter + "=SETDIR/)");
    }
    // The lock lives until run_repair returns, so it covers the repair and the messages. It is
    // exclusive because images are rewritten in place, while verify only takes a shared lock.
    platform::FloppyRunLock lock;
    if (int rc = lock_cli_floppy(context, letter, platform::FloppyLockKind::kExclusive, lock);
        rc != CLI_EXIT_OK) {
        return rc;
    }
    std::vector<std::string> done;
    // args.parity is 0 unless --parity was given, and the option's check keeps it in 1 to 3. done
    // collects one line per disk the call reports on.
    const ULONG rc = repair_fdlogic_set(letter, ULONG(args.parity), done);
    // Each line is taken by value, so done stays as it was. The first letter is raised and a
    // period added: a line "x" prints as "X.".
    for (std::string line : done) {
        line[0] = char(std::toupper(static_cast<unsigned char>(line[0])));
        context.console.out << line << ".\n";
    }
    switch (rc) {
        case FDLOGIC_RC_OK:
            // OK with no report lines means nothing needed rebuilding, so the set's soundness is
            // stated instead of printing nothing.
            if (done.empty()) context.console.out << "Every disk of the set is sound.\n";
            return CLI_EXIT_OK;
        // The same code means different things depending on --parity. With --parity N it means the
        // index on the last disk could not be read. Without it, no parity disk could be read.
        case FDLOGIC_RC_NOT_FOUND:
            context.console.err << "corvane-cli" << ": the set in " << binding->path
                                << (args.parity != 0
                                        ? " has no last disk with an index that can be read: no "
                                          "parity disk can be made.\n"
                                        : " has no parity disk that can be read: nothing can be "
                                          "rebuilt (--parity N makes N new ones from its "
                                          "disks).\n");
            return CLI_EXIT_FAILED;
        case FDLOGIC_RC_UNCORRECTABLE:
            context.console.err << "corvane-cli" << ": more disks of the set in " << binding->path
                                << " are missing or damaged than its parity disks can rebuild; "
                                   "nothing was written.\n";
            // The per-disk parity lines follow the error on standard error, showing which disks
            // the parity could and could not rebuild.
            print_cli_parity(letter, context.console.err);
            return CLI_EXIT_FAILED;
        // Every other return code is reported as a failed write of a rebuilt image.
        default:
            context.console.err << "corvane-cli" << ": a rebuilt disk image could not be written in "
                                << binding->path << ".\n";
            return CLI_EXIT_FAILED;
    }
}

}  // namespace

// Prints nothing unless the query returns FDLOGIC_RC_OK. With parity 1 and disks 3 the heading
// reads "Parity: 1 parity disk for 3 disks", then comes one indented line per entry of state.list.
void print_cli_parity(char letter, std::ostream& out) {
    FDLOGIC_PARITYSTATE state;
    if (query_fdlogic_parity(letter, &state) != FDLOGIC_RC_OK) return;
    out << "Parity: " << state.parity << " parity disk" << (state.parity == 1 ? "" : "s")
        << " for " << state.disks << " disk" << (state.disks == 1 ? "" : "s") << "\n";
    for (const FDLOGIC_PARITYDISK& disk : state.list) {
        // A sound disk is told whether the parity could stand in for it should it be lost too.
        const bool sound = disk.problem.empty();
        // There are four endings, one for each pair of (sound, rebuildable). A damaged disk shows
        // its problem text in place of "sound".
        out << "  " << disk.name << ": " << (sound ? "sound" : disk.problem)
            << (sound ? (disk.rebuildable ? "; parity could rebuild it if it were lost"
                                          : "; parity could not rebuild it if it were lost too")
                      : (disk.rebuildable ? "; parity can rebuild it" : "; parity cannot rebuild it"))
            << "\n";
    }
}

// The lambda holds the shared_ptr, so the RepairArgs that CLI11 writes into stays alive until the
// runner is called after parsing.
CliRunner declare_cli_repair(CLI::App& sub) {
    auto args = std::make_shared<RepairArgs>();
    sub.add_option("SET", args->set,
                   "the set: an image-set folder (default: the one bound to the backup drive)")
        ->type_name("");
    sub.add_option("--parity", args->parity,
                   "where no parity disk of the set is left: makes N new ones (1 to 3) from\n"
                   "its data disks, the same as the backup wrote")
        ->type_name("N")
        ->check(CLI::Range(1, 3).description(""));
    // Parsed but never read by run_repair.
    sub.add_flag("--unattended", args->unattended, "asks nothing (the repair never asks)");
    return [args](CliContext& context) { return run_repair(*args, context); };
}

}  // namespace cli
