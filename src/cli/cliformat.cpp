/*
 * Formats one floppy for the format command. declare_cli_format binds the optional drive operand
 * and --media into a shared FormatArgs, which the returned runner reads after parsing. The run
 * starts the command, picks the letter, checks that it is bound to a floppy, and takes the drive's
 * exclusive run lock. Unless the disk holds files and the user declines, it hands the letter and
 * the media index to the format flow, with a console port for prompts and progress. Any outcome
 * other than success prints the cancelled message and exits as failed.
 */
#include "cli/cliformat.h"

#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <memory>

#include "cli/cliinterrupt.h"
#include "cli/cliport.h"
#include "opctl/fmtflow.h"
#include "opctl/pmtxt.h"
#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppydrive.h"

namespace cli {

const char* const kFormatUsage =
    "Formats the floppy disk in drive A: or B: completely: every cylinder, then the boot\n"
    "sector, two empty FATs and an empty root directory.\n"
    "\n"
    "Without A: or B: the drive is the floppy drive that --floppy or CORVANE_DRIVES bound\n"
    "last, else the backup drive of the profile (A: unless it names B:), and a disk there that\n"
    "holds files is formatted only when you answer Yes.\n"
    "An image file that does not exist is an empty drive; an empty file is a blank disk, so\n"
    "create one first (touch disk.img). An image set formats the disk it holds (its last disk);\n"
    "name a set folder that does not exist yet with a trailing / (--floppy A=DIR/).\n"
    "360K and 1.2M need a drive that takes them: --drive-type A=360K or --drive-type A=1.2M.\n"
    "Bindings in CORVANE_DRIVES (\"A=PATH;A:type=720K;D=DIR\") apply after those kept in the\n"
    "profile and before the options.\n"
    "Ctrl-C stops after the cylinder in hand. Exit status: 0 formatted, 1 failed or cancelled,\n"
    "2 usage error.\n";

namespace {

// The media choices of the format steps, by their index.
constexpr std::array<const char*, opctl::FORMAT_CHOICE_COUNT> kMediaNames = {
    "default", "360K", "720K", "1.2M", "1.44M"};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Index of a media choice, or FORMAT_CHOICE_COUNT for none.
USHORT media_choice(const std::string& value) {
    const std::string v = lower(value);
    // "(default)" with parentheses is also accepted. The comparison ignores case, so "1.44m" gives
    // index 4.
    if (v == "(default)") return 0;
    for (USHORT i = 0; i < kMediaNames.size(); ++i) {
        if (v == lower(kMediaNames[i])) return i;
    }
    // FORMAT_CHOICE_COUNT is one past the last index, which is how the --media check recognises an
    // unknown value.
    return opctl::FORMAT_CHOICE_COUNT;
}

std::string text_of(ULONG id) {
    char buffer[256];
    // The message is loaded into a 256-byte buffer, and the returned string ends at the buffer's
    // first NUL.
    load_pmtxt_string(0, id, buffer, sizeof buffer);
    return buffer;
}

struct FormatArgs {
    std::string drive;            // "A:", "B" ...; empty when none was named
    std::string media = "default";
};

// Whether the disk in `letter` may be formatted: it holds no files, or the user says so.
bool may_format(char letter, ConsolePort& port) {
    const std::string question = opctl::describe_pmformat_files(letter);
    return question.empty() || port.ask(question, opctl::MB_YESNO, opctl::MBID_NO) == opctl::MBID_YES;
}

int run_format(const FormatArgs& args, CliContext& context) {
    CliStart start;
    if (int rc = start_cli_command(context, start); rc != CLI_EXIT_OK) return rc;

    // Without an operand the letter comes from the bindings found at the start. With one, only its
    // first character counts, uppercased; the operand check has already limited it to A or B with
    // an optional colon.
    const char letter =
        args.drive.empty() ? cli_floppy_drive(start)
                           : static_cast<char>(std::toupper(static_cast<unsigned char>(args.drive[0])));
    if (!platform::DriveTable::instance().floppy(letter)) {
        return cli_usage_error(context, std::string(1, letter) +
                                            ": is not bound to a floppy image, image set or "
                                            "device (--floppy " + letter + "=PATH)");
    }
    // The exclusive run lock keeps other runs off the drive during the format; it is released when
    // `lock` leaves scope at any return.
    platform::FloppyRunLock lock;
    if (int rc = lock_cli_floppy(context, letter, platform::FloppyLockKind::kExclusive, lock);
        rc != CLI_EXIT_OK) {
        return rc;
    }

    InterruptCatcher interrupt;
    ConsolePort port(context.console);
    bool formatted = false;
    // Naming the drive skips may_format entirely; only a drive chosen by default leads to the
    // question about files on the disk.
    if (!args.drive.empty() || may_format(letter, port)) {
        platform::take_floppy_failure();  // what the look at the disk met is not the format's
        // This flag is never set here, so the flow is not stopped through it; interrupts reach the
        // flow through the InterruptCatcher held for this scope.
        const std::atomic<BOOL> quit_flag{FALSE};
        formatted = opctl::run_format_flow(letter, media_choice(args.media), port, quit_flag);
    }
    // A declined question, a cancel and a failed format all end here with the same cancelled
    // message and a failure status.
    if (!formatted) port.note(text_of(PMTXT_MSG_CANCELED));
    return formatted ? CLI_EXIT_OK : CLI_EXIT_FAILED;
}

}  // namespace

CLI::Validator floppy_letter_check() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // One or two characters are accepted: A or B in either case, optionally followed by a
            // colon. "a:" and "B" pass; "C:" and "A:x" fail.
            const bool letter = !value.empty() && value.size() <= 2 &&
                                (value.size() == 1 || value[1] == ':') &&
                                (std::toupper(static_cast<unsigned char>(value[0])) == 'A' ||
                                 std::toupper(static_cast<unsigned char>(value[0])) == 'B');
            return letter ? std::string() : "\"" + value + "\" is not a floppy drive (A: or B:)";
        },
        "");
}

CliRunner declare_cli_format(CLI::App& sub) {
    // The arguments are held by a shared pointer so the strings the options write into outlive
    // this call and stay reachable from the runner after parsing.
    auto args = std::make_shared<FormatArgs>();
    sub.add_option("drive", args->drive, "the floppy drive to format")
        ->type_name("A:|B:")
        ->check(floppy_letter_check());
    sub.add_option("--media", args->media,
                   "default (the drive's own format), 360K, 720K, 1.2M or 1.44M")
        ->type_name("FORMAT")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // The same media_choice lookup is used at run time, so any value that passes this
                // check always maps to a valid index there.
                if (media_choice(value) < opctl::FORMAT_CHOICE_COUNT) return {};
                return "unknown format \"" + value + "\" (default, 360K, 720K, 1.2M, 1.44M)";
            },
            ""));
    return [args](CliContext& context) { return run_format(*args, context); };
}

}  // namespace cli
