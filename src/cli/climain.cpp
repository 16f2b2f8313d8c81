/*
 * Builds the console front end from one table of commands. CliApp adds a CLI11 subcommand for each
 * row of kCommands, gives every row except help the common drive options, and keeps each row's
 * runner and subcommand at the same index in `runners` and `subs`. cli_main rejects an unknown
 * first word before CLI11 sees it, then parses. It turns version, help and parse errors into
 * output and an exit status, and calls the runner whose index matches the one parsed subcommand.
 * The remaining functions are shared by the commands' runners: usage errors, the floppy run lock,
 * the check for a drive without a set, and the start-up that binds the drives.
 */
#include "cli/climain.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <ostream>

#include "cli/clidrives.h"
#include "cli/cliformat.h"
#include "cli/cliimage.h"
#include "cli/clirepair.h"
#include "cli/cliinterrupt.h"
#include "cli/cliops.h"
#include "cli/cliverify.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "media/fdlogic.h"
#include "platform/drives.h"

namespace cli {

namespace {

// The name that opens every message and the version line, and the CLI11 application's name.
constexpr const char* kProgram = "corvane-cli";

// The footer of the help command's own help text.
constexpr const char* kHelpUsage =
    "Without a command, lists the commands; with one, shows its operands and options.\n";

// Formats the whole program's help, with the application's name as the usage name, so the usage
// line reads "corvane-cli ...".
std::string main_help(const CLI::App& app) {
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// Formats one command's help with "corvane-cli COMMAND" as its usage name, because CLI11 would
// otherwise name only the subcommand.
std::string command_help(const CLI::App& command) {
    return command.get_formatter()->make_help(&command, std::string(kProgram) + " " + command.get_name(),
                                              CLI::AppFormatMode::Normal);
}

// The filter that accepts every subcommand makes get_subcommands return all declared commands, not
// only the parsed one. Names are compared exactly; an unmatched name gives null.
const CLI::App* find_command(const CLI::App& app, const std::string& name) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

// The topic string lives in a shared_ptr so that the storage CLI11 parses into outlives this
// declaration and is the same string the returned runner reads.
CliRunner declare_help(CLI::App& sub) {
    auto topic = std::make_shared<std::string>();
    sub.add_option("command", *topic, "the command to show")->type_name("COMMAND");
    return [topic](CliContext& context) {
        // No operand gives the full list of commands on standard output; a name that is not a
        // command is a usage error; any other name gives that command's help.
        if (topic->empty()) {
            context.console.out << main_help(context.app);
            return CLI_EXIT_OK;
        }
        const CLI::App* command = find_command(context.app, *topic);
        if (command == nullptr) return cli_usage_error(context, "unknown command \"" + *topic + "\"");
        context.console.out << command_help(*command);
        return CLI_EXIT_OK;
    };
}

// The order here is the order help lists the commands in, and also the index that pairs each
// runner in CliApp::runners with its subcommand in CliApp::subs.
const CliCommand kCommands[] = {
    {"backup", "backs up folders and files, or a drive, to a set of floppy disks", kBackupUsage,
     declare_cli_backup},
    {"restore", "restores a backup set, or part of it, into a folder or to a drive",
     kRestoreUsage, declare_cli_restore},
    {"list", "prints the index of a backup set as a tree", kListUsage, declare_cli_list},
    {"verify", "checks the backup set: damage per disk, entries lost, a compare with a drive",
     kVerifyUsage, declare_cli_verify},
    {"repair", "rebuilds the missing or damaged disk images of a set from its parity disks",
     kRepairUsage, declare_cli_repair},
    {"format", "formats a floppy disk (an image file, an image-set folder or a device)",
     kFormatUsage, declare_cli_format},
    {"drives", "lists the floppy drives of this system and the disks they hold", kDrivesUsage,
     declare_cli_drives},
    {"image", "reads every disk of a set from a floppy drive into an image-set folder",
     kImageUsage, declare_cli_image},
    {"write", "writes the disks of an image-set folder onto floppies, each read back", kWriteUsage,
     declare_cli_write},
    {"help", "lists the commands, or shows the options of one", kHelpUsage, declare_help},
};

// The options of every command: where the profile lives, and the drive bindings.
void add_common_options(CLI::App& sub, CliCommon& common) {
    // The empty description keeps the validator's own text out of the help; a folder that does not
    // exist fails the parse.
    sub.add_option("--home", common.home, "folder of the profile Corvane.ini and the logs")
        ->type_name("DIR")
        ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
    // allow_extra_args(false) makes each --floppy take exactly one value, so an operand after it
    // is not taken in as a second binding. A repeated option appends to the vector in the order
    // given.
    sub.add_option("--floppy", common.floppies,
                   "binds floppy drive X (A or B) to an image file, an image-set folder (one\n"
                   "that exists, or PATH ending in /) or a floppy device (/dev/fdN)")
        ->type_name("X=PATH")
        ->allow_extra_args(false);
    sub.add_option("--drive-type", common.drive_types,
                   "the kind of floppy drive X: 360K, 720K, 1.2M, 1.44M (default), 2.88M")
        ->type_name("X=TYPE")
        ->allow_extra_args(false);
    sub.add_option("--drive", common.drives, "binds hard drive X (C to Z) to a folder")
        ->type_name("X=DIR")
        ->allow_extra_args(false);
    sub.add_flag("--wait-lock", common.wait_lock,
                 "waits for another run that uses the floppy drive, instead of stopping");
}

}  // namespace

// A view over the static table, so it stays valid for the whole program.
std::span<const CliCommand> cli_commands() { return kCommands; }

// With the list command, for example, this prints "corvane-cli list: MESSAGE" and then "Try
// 'corvane-cli help list'." on standard error.
int cli_usage_error(CliContext& context, const std::string& message) {
    const std::string& name = context.command.get_name();
    context.console.err << kProgram << " " << name << ": " << message << "\n"
                        << "Try '" << kProgram << " help " << name << "'.\n";
    return CLI_EXIT_USAGE;
}

// A holder of 0 means the lock was taken. Any other holder identifies the run that holds it and is
// turned into a sentence naming that run.
int lock_cli_floppy(CliContext& context, char letter, platform::FloppyLockKind kind,
                    platform::FloppyRunLock& lock) {
    const auto other = [&](long holder) {
        return std::string(kProgram) + ": " + platform::describe_floppy_lock_holder(letter, holder);
    };
    // Without --wait-lock there is one try: success gives CLI_EXIT_OK, a busy drive gives a
    // message and CLI_EXIT_FAILED.
    if (!context.common.wait_lock) {
        const long holder = platform::take_floppy_run_lock(letter, kind, lock);
        if (holder == 0) return CLI_EXIT_OK;
        context.console.err << other(holder)
                            << "; it must end first, or give --wait-lock to wait for it.\n";
        return CLI_EXIT_FAILED;
    }
    // The catcher lives only for the wait. It lowers the abort flag on entry, so an earlier cancel
    // does not end this wait, and it restores the previous handlers when the function returns.
    InterruptCatcher interrupt;
    // The first callback reports the holder while waiting. The second makes the wait give up once
    // Ctrl-C, SIGTERM or SIGHUP has raised the abort flag.
    const bool taken = platform::wait_floppy_run_lock(
        letter, kind, lock,
        [&](long holder) {
            context.console.err << other(holder) << "; waiting for it to end (Ctrl-C stops).\n"
                                << std::flush;
        },
        [] { return get_abort_status() != FALSE; });
    if (taken) return CLI_EXIT_OK;
    context.console.err << kProgram << ": stopped waiting for " << letter << ":.\n";
    return CLI_EXIT_FAILED;
}

bool cli_no_set_in(CliContext& context, char letter) {
    const auto binding = platform::DriveTable::instance().floppy(letter);
    // A drive that is not bound, or is a device, is never judged here: the answer is false and
    // nothing is printed.
    if (!binding || binding->kind == platform::FloppyKind::Device) return false;
    FDLOGIC_INDEXSTATE state;
    // A failed query also answers false. Only when both the index and its copy are reported absent
    // is the drive said to hold no set.
    if (query_fdlogic_indexstate(letter, &state) != FDLOGIC_RC_OK ||
        state.index.state != FDLOGIC_INDEX_ABSENT || state.copy.state != FDLOGIC_INDEX_ABSENT) {
        return false;
    }
    context.console.err << kProgram << ": there is no backup set in " << letter << ": ("
                        << platform::floppy_lock_place(letter) << "): no disk there holds an index "
                        << FDLOGIC_INDEX_NAME << ".\n";
    return true;
}

char cli_floppy_drive(const CliStart& start) {
    // A drive named by CORVANE_DRIVES or the options wins. Otherwise any configured device other
    // than B falls back to A.
    if (start.floppy_named != 0) return start.floppy_named;
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    return device == 'B' ? 'B' : 'A';
}

int start_cli_command(CliContext& context, CliStart& start) {
    const CliCommon& common = context.common;
    // The home folder is set first, because the profile opened next is read from it.
    if (!common.home.empty()) platform::set_home_dir(common.home);

    std::vector<CCINIT_DRIVE_OPTION> options;
    // The bindings are passed in this order: hard drives, then drive types, then floppies, each
    // group in the order given on the command line.
    for (const std::string& value : common.drives) options.emplace_back("--drive", value);
    for (const std::string& value : common.drive_types) options.emplace_back("--drive-type", value);
    for (const std::string& value : common.floppies) options.emplace_back("--floppy", value);

    std::vector<std::string> notes;
    // The profile is closed only if this call opened it. Notes from both loading and binding are
    // printed even when the binding was refused.
    const BOOL opened = open_ccinit_file(0);
    load_ccinit_config(&notes);
    const std::string error = bind_ccinit_drives(options, &notes, &start.floppy_named);
    if (opened) close_ccinit_file();
    for (const std::string& note : notes) context.console.err << kProgram << ": " << note << '\n';
    if (!error.empty()) return cli_usage_error(context, error);
    return CLI_EXIT_OK;
}

// The label calls rename CLI11's headings to this program's words. require_subcommand(1, 1) makes
// exactly one command mandatory.
CliApp::CliApp() : app("The console front end of Corvane, the floppy-set backup tool.", kProgram) {
    app.set_help_flag("-h,--help", "shows this text");
    app.set_version_flag("--version", std::string(kProgram) + " " + CORVANE_VERSION,
                         "shows the program's version");
    app.get_formatter()->label("Usage", "usage");
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("Subcommands", "Commands");
    app.get_formatter()->label("Positionals", "Operands");
    app.get_formatter()->column_width(24);
    app.footer(std::string("'") + kProgram + " help COMMAND' shows the options of a command.");
    app.require_subcommand(1, 1);
    for (const CliCommand& command : kCommands) {
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        sub->footer(command.usage);
        sub->group("Commands");
        // help alone takes no drive options, since it never touches a drive.
        if (std::string(command.name) != "help") add_common_options(*sub, common);
        // runners and subs are pushed together, so index i in both refers to row i of kCommands.
        runners.push_back(command.declare(*sub));
        subs.push_back(sub);
    }
}

CliApp::~CliApp() = default;

int cli_main(const std::vector<std::string>& args, Console& console) {
    CliApp cli;
    CLI::App& app = cli.app;
    const std::vector<CLI::App*>& subs = cli.subs;

    // No arguments at all prints the main help on standard error and returns a usage error.
    if (args.empty()) {
        console.err << main_help(app);
        return CLI_EXIT_USAGE;
    }
    // A first word that is not an option and not a command is reported here, with the main help,
    // before CLI11 would give its own, less direct error.
    if (args[0].rfind('-', 0) != 0 && find_command(app, args[0]) == nullptr) {
        console.err << kProgram << ": unknown command \"" << args[0] << "\"\n\n" << main_help(app);
        return CLI_EXIT_USAGE;
    }

    // CLI11's vector overload of parse takes the arguments in reverse order, consuming them from
    // the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForVersion& e) {
        console.out << e.what() << "\n";
        return CLI_EXIT_OK;
    } catch (const CLI::CallForHelp&) {
        // The help flag of the main program or of a command; help() shows the command's.
        console.out << (app.get_subcommands().empty() ? main_help(app)
                                                      : command_help(*app.get_subcommands()[0]));
        return CLI_EXIT_OK;
    } catch (const CLI::ParseError& e) {
        // When a command was already selected, the message and the help hint name it; otherwise
        // they name the program only.
        const auto selected = app.get_subcommands();
        const std::string where = selected.empty() ? std::string(kProgram)
                                                   : std::string(kProgram) + " " + selected[0]->get_name();
        console.err << where << ": " << e.what() << "\n"
                    << "Try '" << kProgram << " help"
                    << (selected.empty() ? "" : " " + selected[0]->get_name()) << "'.\n";
        return CLI_EXIT_USAGE;
    }

    // The runner at the same index as the parsed subcommand runs with a context that points at
    // both the whole application and that command.
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (subs[i]->parsed()) {
            CliContext context{console, cli.common, app, *subs[i]};
            return cli.runners[i](context);
        }
    }
    // If no subcommand is marked parsed, the main help is printed and the exit status is a usage
    // error.
    console.err << main_help(app);
    return CLI_EXIT_USAGE;
}

}  // namespace cli
