#include "cli/cliformat.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <istream>
#include <optional>
#include <ostream>
#include <utility>

#include "core/abort.h"
#include "core/ccinit.h"
#include "opctl/fmtflow.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"

namespace cli {

using opctl::MBID_CANCEL;
using opctl::MBID_OK;
using opctl::PMIFC_POST;
using opctl::run_format_flow;

const char* const kFormatUsage =
    "usage: corvane-cli format [A:|B:] [--floppy X=PATH] [--media FORMAT] [--drive-type X=TYPE]\n"
    "                          [--drive X=DIR]\n"
    "\n"
    "Formats the floppy disk in drive A: or B: completely: every cylinder, then the boot\n"
    "sector, two empty FATs and an empty root directory.\n"
    "\n"
    "  --floppy X=PATH      binds floppy drive X (A or B) to a disk image file, an image-set\n"
    "                       folder (disk n is DISKnnn.IMG in it) or a floppy device (/dev/fdN);\n"
    "                       without A: or B: the drive formatted is the one bound last\n"
    "  --media FORMAT       default (the drive's own format), 360K, 720K, 1.2M or 1.44M\n"
    "  --drive-type X=TYPE  the kind of floppy drive X is: 360K, 720K, 1.2M, 1.44M (the default)\n"
    "                       or 2.88M\n"
    "  --drive X=DIR        binds hard drive X (C to Z) to a folder\n"
    "  -h, --help           shows this text\n"
    "\n"
    "An image file that does not exist is an empty drive; an empty file is a blank disk, so\n"
    "create one first (touch disk.img). An image set formats the disk it holds (its last disk).\n"
    "Bindings in CORVANE_DRIVES (\"A=PATH;A:type=720K;D=DIR\") apply before the options.\n"
    "Ctrl-C stops after the cylinder in hand. Exit status: 0 formatted, 1 failed or cancelled,\n"
    "2 usage error.\n";

namespace {

extern "C" void on_interrupt(int) { raise_abort_status_from_signal(); }

// Catches the interrupt signal for its lifetime, without restarting a pending read, so that a
// prompt waiting for an answer gives up as well.
class InterruptCatcher {
public:
    InterruptCatcher() {
        set_abort_status(FALSE);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptCatcher() { ::sigaction(SIGINT, &previous_, nullptr); }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    struct sigaction previous_ {};
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

class ConsolePort final : public opctl::PmifcPort {
public:
    explicit ConsolePort(Console& console) : console_(console) {}
    ~ConsolePort() override { end_progress_line(); }
    ConsolePort(const ConsolePort&) = delete;
    ConsolePort& operator=(const ConsolePort&) = delete;

    bool post_pmifc_message(PMIFC_POST post) override {
        if (post.msg == opctl::PMFORMAT_MSG_SHOWBOX && post.request) {
            opctl::answer_pmifc_post(post, show_box(post.request->psz_message, post.request->buttons));
        } else if (post.msg == opctl::PMFORMAT_MSG_PROGRESS) {
            show_progress(post.mp1, post.mp2);
        }
        return true;
    }

    bool stop_requested() const { return get_abort_status() != FALSE; }

private:
    USHORT show_box(const std::string& text, ULONG style) {
        end_progress_line();
        const bool information = (style & opctl::MB_ICON_MASK) == opctl::MB_INFORMATION;
        std::ostream& os = information ? console_.out : console_.err;
        os << text << '\n' << std::flush;
        switch (style & opctl::MB_BUTTON_MASK) {
            case opctl::MB_OK: return MBID_OK;
            case opctl::MB_OKCANCEL: return ask_ok_cancel();
            default: return MBID_CANCEL;
        }
    }

    void show_progress(ULONG done, ULONG count) {
        const ULONG percent = count == 0 ? 100 : std::min<ULONG>(done * 100 / count, 100);
        std::string line = "Progress: " + std::to_string(percent) + " %";
        if (done < count) {
            line += "  (cylinder " + std::to_string(done + 1) + " of " + std::to_string(count) + ")";
        }
        if (console_.err_is_terminal) {
            // One line, rewritten in place; the padding wipes a longer previous text.
            console_.err << '\r' << line << std::string(line_width_ > line.size() ? line_width_ - line.size() : 0, ' ')
                         << std::flush;
            line_width_ = line.size();
            line_open_ = true;
        } else {
            console_.err << line << '\n' << std::flush;
        }
    }

    USHORT ask_ok_cancel() {
        for (;;) {
            console_.err << "Ok or Cancel? [O/c] " << std::flush;
            std::string answer;
            if (stop_requested() || !std::getline(console_.in, answer)) {
                // No one to answer (end of input, or an interrupt): give up rather than retry.
                console_.err << '\n' << std::flush;
                return MBID_CANCEL;
            }
            answer = lower(trimmed(answer));
            if (answer.empty() || answer == "o" || answer == "ok") return MBID_OK;
            if (answer == "c" || answer == "cancel") return MBID_CANCEL;
        }
    }

    void end_progress_line() {
        if (line_open_) console_.err << '\n' << std::flush;
        line_open_ = false;
        line_width_ = 0;
    }

    Console& console_;
    bool line_open_ = false;
    std::size_t line_width_ = 0;
};

std::optional<USHORT> parse_media(const std::string& value) {
    const std::string v = lower(value);
    if (v == "default" || v == "(default)") return 0;
    if (v == "360k") return 1;
    if (v == "720k") return 2;
    if (v == "1.2m") return 3;
    if (v == "1.44m") return 4;
    return std::nullopt;
}

std::optional<char> parse_drive_letter(const std::string& arg) {
    if (arg.empty() || arg.size() > 2 || (arg.size() == 2 && arg[1] != ':')) return std::nullopt;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
    if (letter != 'A' && letter != 'B') return std::nullopt;
    return letter;
}

int usage_error(Console& console, const std::string& message) {
    console.err << "corvane-cli format: " << message << "\n"
                << "Try 'corvane-cli format --help'.\n";
    return CLI_EXIT_USAGE;
}

}  // namespace

int cli_format(const std::vector<std::string>& args, Console& console) {
    std::optional<char> drive;
    char last_floppy = 0;
    USHORT uformat = 0;
    std::vector<std::pair<std::string, std::string>> bindings;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            console.out << kFormatUsage;
            return CLI_EXIT_OK;
        }
        if (arg.rfind("--", 0) != 0) {
            drive = parse_drive_letter(arg);
            if (!drive) return usage_error(console, "\"" + arg + "\" is not a floppy drive (A: or B:)");
            continue;
        }
        std::string name = arg, value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (name == "--floppy" || name == "--drive" || name == "--drive-type" ||
                   name == "--media") {
            if (i + 1 >= args.size()) return usage_error(console, name + " needs a value");
            value = args[++i];
        } else {
            return usage_error(console, "unknown option " + arg);
        }
        if (name == "--media") {
            const auto choice = parse_media(value);
            if (!choice) {
                return usage_error(console, "unknown format \"" + value +
                                                "\" (default, 360K, 720K, 1.2M, 1.44M)");
            }
            uformat = *choice;
        } else if (name == "--floppy" || name == "--drive" || name == "--drive-type") {
            if (name == "--floppy" && !value.empty()) {
                last_floppy = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
            }
            bindings.emplace_back(name, value);
        } else {
            return usage_error(console, "unknown option " + name);
        }
    }

    platform::DriveTable& table = platform::DriveTable::instance();
    // The bindings kept in the profile come first; the environment and the options override
    // them. The console front end reads the profile but leaves it as it is.
    if (open_ccinit_file(0)) {
        load_ccinit_drives();
        close_ccinit_file();
    }
    if (const char* env = std::getenv("CORVANE_DRIVES"); env != nullptr) {
        if (std::string error = table.apply_list(env); !error.empty()) {
            return usage_error(console, "CORVANE_DRIVES: " + error);
        }
    }
    for (const auto& [name, value] : bindings) {
        if (std::string error = table.apply_option(name, value); !error.empty()) {
            return usage_error(console, error);
        }
    }
    const char letter = drive ? *drive : (last_floppy == 'B' ? 'B' : 'A');
    if (!table.floppy(letter)) {
        return usage_error(console, std::string(1, letter) +
                                        ": is not bound to a floppy image, image set or device "
                                        "(--floppy " + letter + "=PATH)");
    }

    InterruptCatcher interrupt;
    ConsolePort port(console);
    const std::atomic<BOOL> quit_flag{FALSE};
    const bool formatted = run_format_flow(letter, uformat, port, quit_flag);
    if (!formatted && port.stop_requested()) {
        char text[256];
        load_pmtxt_string(0, PMTXT_MSG_CANCELED, text, sizeof text);
        console.err << '\n' << text << '\n';
    }
    return formatted ? CLI_EXIT_OK : CLI_EXIT_FAILED;
}

}  // namespace cli
