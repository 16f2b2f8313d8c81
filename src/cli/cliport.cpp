#include "cli/cliport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <span>

#include "core/abort.h"
#include "opctl/fmtflow.h"
#include "opctl/pmtxt.h"
#include "platform/floppydrive.h"

namespace cli {

using namespace opctl;

namespace {

struct Button {
    USHORT id;
    const char* name;  // typed in full or by its first letter
};

constexpr std::array<Button, 4> kButtons = {{
    {MBID_OK, "Ok"},
    {MBID_CANCEL, "Cancel"},
    {MBID_YES, "Yes"},
    {MBID_NO, "No"},
}};

const char* name_of(USHORT id) {
    for (const Button& button : kButtons) {
        if (button.id == id) return button.name;
    }
    return "?";
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string text_of(ULONG id) {
    char buffer[256];
    load_pmtxt_string(0, id, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

ConsolePort::ConsolePort(Console& console) : console_(console) {}

ConsolePort::~ConsolePort() {
    std::lock_guard guard(mutex_);
    end_progress_line();
}

bool ConsolePort::post_pmifc_message(PMIFC_POST post) {
    std::lock_guard guard(mutex_);
    // A failure noted before this post belongs to this post's box, if it shows one; any other
    // post means the worker went on past it.
    const std::optional<platform::FloppyFailure> failure = platform::take_floppy_failure();
    switch (post.msg) {
        case PMIFC_MSG_SHOWMESSAGE:  // also the format steps' box
            if (post.request) {
                const bool information = (post.request->buttons & MB_ICON_MASK) == MB_INFORMATION;
                end_progress_line();
                (information ? console_.out : console_.err) << post.request->psz_message << '\n';
                if (failure && !information) {
                    console_.err << "Cause: " << failure->path << ": " << failure->reason << '\n';
                }
                answer_pmifc_post(post, prompt(post.request->buttons, 0));
                return true;
            }
            break;
        case PMFORMAT_MSG_PROGRESS:
            show_progress(post.mp1, post.mp2);
            break;
        case PMIFC_MSG_PROGRESS:
            if (post.mp1 != 1) end_progress_line();
            break;
        case PMIFC_MSG_LOGTEXT:
            end_progress_line();
            console_.out << post.text << '\n' << std::flush;
            break;
        case PMIFC_MSG_FATAL: {
            end_progress_line();
            char number[16];
            std::snprintf(number, sizeof number, "%X", static_cast<unsigned>(post.mp2));
            console_.err << text_of(post.mp1) << "  " << text_of(PMTXT_MSG_INTERNALCODE) << number
                         << '\n'
                         << std::flush;
            set_abort_status(TRUE);
            break;
        }
        default:
            break;
    }
    answer_pmifc_post(post, 1);
    return true;
}

USHORT ConsolePort::ask(const std::string& text, ULONG style, USHORT preset) {
    std::lock_guard guard(mutex_);
    end_progress_line();
    console_.err << text << '\n';
    return prompt(style, preset);
}

void ConsolePort::note(const std::string& line) {
    std::lock_guard guard(mutex_);
    end_progress_line();
    console_.err << line << '\n' << std::flush;
}

USHORT ConsolePort::prompt(ULONG style, USHORT preset) {
    const PMIFC_BUTTONS& choice = pmifc_buttons_of(style);
    const auto buttons = std::span(choice.ids).first(choice.count);
    if (std::find(buttons.begin(), buttons.end(), preset) == buttons.end()) preset = buttons[0];
    if (buttons.size() == 1) {
        console_.err << std::flush;
        return buttons[0];
    }
    std::string question, keys;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const std::string name = name_of(buttons[i]);
        if (i > 0) {
            question += i + 1 == buttons.size() ? " or " : ", ";
            keys += '/';
        }
        question += name;
        const char key = name[0];
        keys += buttons[i] == preset ? char(std::toupper(key)) : char(std::tolower(key));
    }
    for (;;) {
        console_.err << question << "? [" << keys << "] " << std::flush;
        std::string answer;
        if (get_abort_status() != FALSE || !std::getline(console_.in, answer) ||
            get_abort_status() != FALSE) {
            // No one to answer (end of input, or an interrupt): give up rather than retry.
            console_.err << '\n' << std::flush;
            return choice.cautious;
        }
        answer = lower(trimmed(answer));
        if (answer.empty()) return preset;
        for (USHORT id : buttons) {
            const std::string name = lower(name_of(id));
            if (answer == name || answer == name.substr(0, 1)) return id;
        }
    }
}

void ConsolePort::show_progress(ULONG done, ULONG count) {
    const ULONG percent = count == 0 ? 100 : std::min<ULONG>(ULONG(std::uint64_t(done) * 100 / count), 100);
    std::string line = "Progress: " + std::to_string(percent) + " %";
    if (done < count) {
        line += "  (cylinder " + std::to_string(done + 1) + " of " + std::to_string(count) + ")";
    }
    if (console_.err_is_terminal) {
        // One line, rewritten in place; the padding wipes a longer previous text.
        console_.err << '\r' << line
                     << std::string(line_width_ > line.size() ? line_width_ - line.size() : 0, ' ')
                     << std::flush;
        line_width_ = line.size();
        line_open_ = true;
        return;
    }
    // A log or a pipe gets a line per tenth, not one per cylinder.
    const int decile = static_cast<int>(percent / 10);
    if (decile == last_decile_) return;
    last_decile_ = decile;
    console_.err << line << '\n' << std::flush;
}

void ConsolePort::end_progress_line() {
    if (line_open_) console_.err << '\n' << std::flush;
    line_open_ = false;
    line_width_ = 0;
    last_decile_ = -1;
}

}  // namespace cli
