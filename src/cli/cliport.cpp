/*
 * Serves the worker threads' posts on the console. Each post goes through post_pmifc_message,
 * which either serves it at once on the posting thread or queues it for the thread running
 * serve_until. Serving always holds the recursive mutex_, so a box, its prompt and its answer stay
 * together, and serve may post again from within. Log lines build the run's log. Progress is
 * either one rewritten terminal line or JSON objects. Both are fed by a ProgressSource read at
 * each tick of serve_until, and end_progress_line closes an open line before any other text is
 * written.
 */
#include "cli/cliport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "media/fdlogic.h"
#include "opctl/fmtflow.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"
#include "opctl/pmverify.h"
#include "platform/floppydrive.h"

namespace cli {

using namespace opctl;

namespace {

// Pairs a box button's id with the word the prompt shows; the word's first letter is the one-key
// answer, and the four first letters differ, so one letter names one button.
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

// Gives "?" for an id that is not in kButtons.
const char* name_of(USHORT id) {
    for (const Button& button : kButtons) {
        if (button.id == id) return button.name;
    }
    return "?";
}

// The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined negative range.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips spaces, tabs and the CR of CRLF input, so " y\r" reads as "y"; an all-blank line gives
// "", which the prompt takes as the default.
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

// "12.3" for a byte count in MB.
std::string megabytes(std::uint64_t bytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", double(bytes) / 1e6);
    return buffer;
}

// The longest wait in serve_until before done() and the progress tick are looked at again.
constexpr std::chrono::milliseconds kServePoll{10};
constexpr std::size_t kProgressWidth = 100;  // a longer line is cut in the path's middle

// Length of the UTF-8 sequence that starts `text` at `at`, 0 when none does.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Lead bytes 0x80-0xC1 and 0xF5-0xFF give 0, as does a sequence cut off by the end of the
    // text; "é" (C3 A9) gives 2.
    std::size_t n = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (n == 0 || at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return n;
}

std::string hex_byte(const char* format, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(c));
    return buffer;
}

}  // namespace

std::string printable(const std::string& text) { return opctl::printable_pmrslt_text(text); }

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t n = utf8_length(text, at);
        if (n == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += hex_byte("\\u%04x", c);
        } else {
            out.append(text.substr(at, n));
        }
        at += n;
    }
    return out + "\"";
}

const char* method_name(ULONG comprid) { return opctl::pmverify_method_name(comprid); }

const char* media_name(ULONG mediaid) { return opctl::pmverify_media_name(mediaid); }

// owner_ is set by its member initialiser to the constructing thread, so the port must be made on
// the thread that will call serve_until.
ConsolePort::ConsolePort(Console& console, bool quiet) : console_(console), quiet_(quiet) {}

ConsolePort::~ConsolePort() {
    std::lock_guard guard(mutex_);
    end_progress_line();
}

// Always returns true; whether the post is served now or later depends on which thread posts and
// who is serving.
bool ConsolePort::post_pmifc_message(PMIFC_POST post) {
    std::optional<platform::FloppyFailure> failure = failure_for(post);
    // A closing progress post in JSON mode takes the figures here, on the worker's thread, while
    // its tree still exists; serve writes them later.
    if (post.msg == PMIFC_MSG_PROGRESS && post.mp1 != 1 && !progress_json_.empty() && progress_) {
        PMIFC_STATS stats;
        if (progress_(progress_tree_.load(), stats)) {
            std::lock_guard figures_guard(figures_mutex_);
            closing_figures_ = stats;
        }
    }
    {
        std::lock_guard queue_guard(queue_mutex_);
        const std::thread::id self = std::this_thread::get_id();
        // Queued when another thread is serving, or when nobody serves and the poster is not the
        // owner. Served inline when the poster is the serving thread, or the owner while nobody
        // serves.
        if (serving_ != self && (serving_ != std::thread::id{} || self != owner_)) {
            queue_.push_back({std::move(post), std::move(failure)});
            queue_ready_.notify_one();
            return true;
        }
    }
    // Serving inline takes mutex_, so it waits for any box another thread is showing.
    std::lock_guard guard(mutex_);
    serve(std::move(post), std::move(failure));
    return true;
}

std::optional<platform::FloppyFailure> ConsolePort::failure_for(const PMIFC_POST& post) {
    // Taken as the worker posts, not as the post is served: the worker may have gone on and
    // met the next failure meanwhile. A failure belongs to the next box: the evaluation logs a
    // message before it shows it, so log lines pass it on; any other post means the worker went
    // on past it.
    std::lock_guard guard(failure_mutex_);
    std::optional<platform::FloppyFailure> failure = platform::take_floppy_failure();
    if (post.msg == PMIFC_MSG_LOGTEXT) {
        if (failure) pending_failure_ = std::move(failure);
        return std::nullopt;
    }
    // A failure held back over log lines goes to the first later post that is not a log line, and
    // is dropped afterwards either way.
    if (!failure) failure = std::move(pending_failure_);
    pending_failure_.reset();
    return failure;
}

// Setting serving_ makes every other thread's post queue here; this thread's own posts, such as a
// format's, are still served inline.
void ConsolePort::serve_until(const std::function<bool()>& done) {
    {
        std::lock_guard queue_guard(queue_mutex_);
        serving_ = std::this_thread::get_id();
    }
    auto next_tick = std::chrono::steady_clock::now() + progress_interval_;
    for (;;) {
        std::optional<QueuedPost> post;
        {
            std::unique_lock queue_lock(queue_mutex_);
            // The end is looked at before waiting too: a worker that ended while a post was
            // being served has already sent its wake-up.
            queue_ready_.wait_for(queue_lock, kServePoll,
                                  [&] { return !queue_.empty() || done(); });
            if (!queue_.empty()) {
                post.emplace(std::move(queue_.front()));
                queue_.pop_front();
            } else if (done()) {
                // serving_ is cleared in the same locked step that found the queue empty, so a
                // worker's later post waits in the queue for the next serve_until.
                serving_ = {};
                break;
            }
        }
        std::lock_guard guard(mutex_);
        if (post) serve(std::move(post->post), std::move(post->failure));
        // The tick is checked after every pass, even one that served nothing, so the progress line
        // keeps moving while posts keep coming.
        if (const auto now = std::chrono::steady_clock::now(); now >= next_tick) {
            next_tick = now + progress_interval_;
            show_operation_progress();
        }
    }
    // A run whose progress is still open when its thread has ended: its last figures for a
    // script.
    std::lock_guard guard(mutex_);
    // Gives a script a last JSON line when no closing progress post arrived.
    if (progress_open_ && !progress_json_.empty()) {
        write_progress_json();
        progress_open_ = false;
    }
}

// Taken under mutex_ because serve and the tick call progress_.
void ConsolePort::set_progress_source(ProgressSource source, std::chrono::milliseconds interval) {
    std::lock_guard guard(mutex_);
    progress_ = std::move(source);
    progress_interval_ = interval;
}

void ConsolePort::wake() {
    std::lock_guard queue_guard(queue_mutex_);
    queue_ready_.notify_one();
}

std::vector<std::string> ConsolePort::log() {
    std::lock_guard guard(mutex_);
    return log_;
}

// answer starts at 1 and is sent at the end; the branches that return early either send their own
// answer or have a post that expects none.
void ConsolePort::serve(PMIFC_POST post, std::optional<platform::FloppyFailure> failure) {
    ULONG answer = 1;
    switch (post.msg) {
        case PMIFC_MSG_SHOWMESSAGE:  // also the format steps' box
            if (post.request) {
                // The box's kind is read from its icon bits.
                const bool information = (post.request->buttons & MB_ICON_MASK) == MB_INFORMATION;
                const bool one_button = pmifc_buttons_of(post.request->buttons).count == 1;
                // With quiet, an information box is skipped when nobody waits for it or it has one
                // button; it is still answered 1 at the end.
                if (quiet_ && information && (post.reply == nullptr || one_button)) break;
                end_progress_line();
                console_.err << printable(post.request->psz_message) << '\n';
                if (failure && !information) {
                    console_.err << "Cause: " << failure->path << ": " << failure->reason << '\n';
                }
                // The evaluation has already answered; mp1 carries its choice, and nothing is sent
                // back.
                if (post.reply == nullptr) {
                    // Answered unattended: say what was taken, if there was a choice.
                    if (pmifc_buttons_of(post.request->buttons).count > 1) {
                        console_.err << "(unattended: " << name_of(USHORT(post.mp1)) << ")\n";
                    }
                    console_.err << std::flush;
                    return;
                }
                // Preset 0 makes prompt take the box's own default button.
                answer = prompt(post.request->buttons, 0);
                // Nobody is left to answer the next request either: the operation stops here
                // rather than asking again and again.
                if (!one_button && !console_.in) set_abort_status(TRUE);
            }
            break;
        case PMIFC_MSG_DIALOG:
            if (post.mp1 == PMRSLT_DLG_OVERWRITE) {
                show_overwrite(post);
                return;
            }
            break;
        case PMIFC_MSG_FORMAT:
            run_format(post);
            break;
        case PMFORMAT_MSG_PROGRESS:
            if (!quiet_) show_format_progress(post.mp1, post.mp2);
            break;
        case PMIFC_MSG_PROGRESS:
            // The last figures of a run for a script, as its progress closes.
            if (post.mp1 != 1 && !progress_json_.empty()) {
                std::optional<PMIFC_STATS> figures;
                {
                    std::lock_guard figures_guard(figures_mutex_);
                    figures = std::exchange(closing_figures_, std::nullopt);
                }
                if (progress_open_) write_progress_json(figures);
            }
            // mp1 1 opens the window for tree mp2; any other value closes it.
            progress_open_ = post.mp1 == 1;
            progress_tree_ = post.mp2;
            if (!progress_open_) end_progress_line();
            break;
        case PMIFC_MSG_LOGTEXT:
            take_log_line(post.text);
            break;
        case PMIFC_MSG_FATAL: {
            end_progress_line();
            char number[16];
            std::snprintf(number, sizeof number, "%X", static_cast<unsigned>(post.mp2));
            const std::string message =
                text_of(post.mp1) + "  " + text_of(PMTXT_MSG_INTERNALCODE) + number;
            console_.err << message << '\n' << std::flush;
            log_.push_back(message);
            set_abort_status(TRUE);
            break;
        }
        default:
            break;
    }
    answer_pmifc_post(post, answer);
}

// Enter takes No, because MB_DEFBUTTON2 makes No the default, and a typed "c" cancels. At end of
// input prompt returns its cautious answer, but console_.in has failed, so the file is kept. An
// interrupt with input still readable cancels.
void ConsolePort::show_overwrite(const PMIFC_POST& post) {
    end_progress_line();
    console_.err << printable(post.text) << ' ' << text_of(PMTXT_MSG_OVERWRITE) << '\n';
    // The dialog's default is No, and no answer at all keeps the file too. An interrupt stops
    // the run whatever the answer.
    const USHORT choice = prompt(MB_YESNOCANCEL | MB_DEFBUTTON2, 0);
    ULONG answer = PMRSLT_DID_NO;
    if (choice == MBID_YES) answer = PMRSLT_DID_YES;
    // Cancel typed; the cautious answer of an input that ended keeps the file instead.
    if (choice == MBID_CANCEL && console_.in) answer = PMRSLT_DID_CANCEL;
    answer_pmifc_post(post, answer);
}

// Any backup device but B is formatted as A.
void ConsolePort::run_format(const PMIFC_POST& post) {
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    // quit_flag is const and stays FALSE; the flow is passed this port, so its posts come back
    // here, re-entering the recursive mutex_.
    const std::atomic<BOOL> quit_flag{FALSE};
    // Drops a failure noted earlier, so it is not shown as the cause on a format box.
    platform::take_floppy_failure();
    run_format_flow(device == 'B' ? 'B' : 'A', format_choice_of_device(post.mp1), *this, quit_flag);
    end_progress_line();
}

// The line joins the log even with quiet; only the terminal echo is skipped.
void ConsolePort::take_log_line(const std::string& line) {
    log_.push_back(line);
    if (quiet_) return;
    end_progress_line();
    console_.out << printable(line) << '\n' << std::flush;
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

// When preset is not one of the box's buttons, the default comes from the style's default-button
// bits. MB_YESNOCANCEL|MB_DEFBUTTON2 gives index 1, No, and an index past the end is clamped to
// the last button.
USHORT ConsolePort::prompt(ULONG style, USHORT preset) {
    const PMIFC_BUTTONS& choice = pmifc_buttons_of(style);
    const auto buttons = std::span(choice.ids).first(choice.count);
    if (std::find(buttons.begin(), buttons.end(), preset) == buttons.end()) {
        const std::size_t index = (style & MB_DEFBUTTON_MASK) >> 8;
        preset = buttons[std::min(index, buttons.size() - 1)];
    }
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
        // The default's key is capitalised: "Yes, No or Cancel? [y/N/c]".
        keys += buttons[i] == preset ? char(std::toupper(key)) : char(std::tolower(key));
    }
    for (;;) {
        console_.err << question << "? [" << keys << "] " << std::flush;
        std::string answer;
        // The abort flag is checked again after getline, because an interrupt may arrive while the
        // read blocks.
        if (get_abort_status() != FALSE || !std::getline(console_.in, answer) ||
            get_abort_status() != FALSE) {
            // No one to answer (end of input, or an interrupt): give up rather than retry.
            console_.err << '\n' << std::flush;
            return choice.cautious;
        }
        answer = lower(trimmed(answer));
        // An answer that matches no button is asked again by the loop.
        if (answer.empty()) return preset;
        for (USHORT id : buttons) {
            const std::string name = lower(name_of(id));
            if (answer == name || answer == name.substr(0, 1)) return id;
        }
    }
}

// count 0 counts as 100 %. With 40 of 80 cylinders done the line reads "Progress: 50 %  (cylinder
// 41 of 80)".
void ConsolePort::show_format_progress(ULONG done, ULONG count) {
    const ULONG percent =
        count == 0 ? 100 : std::min<ULONG>(ULONG(std::uint64_t(done) * 100 / count), 100);
    std::string line = "Progress: " + std::to_string(percent) + " %";
    if (done < count) {
        line += "  (cylinder " + std::to_string(done + 1) + " of " + std::to_string(count) + ")";
    }
    if (console_.err_is_terminal) {
        write_progress_line(line);
        return;
    }
    // A log or a pipe gets a line per tenth, not one per cylinder.
    const int decile = static_cast<int>(percent / 10);
    // end_progress_line resets last_decile_, so after other text the same tenth may be written
    // again.
    if (decile == last_decile_) return;
    last_decile_ = decile;
    console_.err << line << '\n' << std::flush;
}

void ConsolePort::set_progress_json(std::string operation) {
    std::lock_guard guard(mutex_);
    progress_json_ = std::move(operation);
}

// Without figures or a progress source that gives some, nothing is written.
void ConsolePort::write_progress_json(std::optional<PMIFC_STATS> figures) {
    PMIFC_STATS stats;
    if (figures) {
        stats = *figures;
    } else if (!progress_ || !progress_(progress_tree_.load(), stats)) {
        return;
    }
    // strnlen keeps the read inside the array even if the name fills it without a terminator.
    const std::string file(stats.sz_current_name.data(),
                           strnlen(stats.sz_current_name.data(), stats.sz_current_name.size()));
    end_progress_line();
    console_.err << "{\"progress\": " << json_string(progress_json_)
                 << ", \"bytes_done\": " << stats.total_bytes_written
                 << ", \"bytes_total\": " << stats.total_bytes_selected
                 << ", \"disk\": " << query_fdlogic_selected_disk()
                 << ", \"file\": " << json_string(file) << "}\n"
                 << std::flush;
}

void ConsolePort::show_operation_progress() {
    // JSON progress is written whether or not the output is a terminal and whatever quiet says.
    if (progress_open_ && !progress_json_.empty()) return write_progress_json();
    if (!progress_open_ || !progress_ || quiet_ || !console_.err_is_terminal) return;
    PMIFC_STATS stats;
    if (!progress_(progress_tree_, stats)) return;
    const std::uint64_t total = stats.total_bytes_selected;
    // Nothing selected shows 0 %, not a division by zero.
    const ULONG percent =
        total == 0 ? 0
                   : ULONG(std::min<std::uint64_t>(stats.total_bytes_written * 100 / total, 100));
    std::string line = std::to_string(stats.total_items_written) + "/" +
                       std::to_string(stats.total_num_files) + " items  " +
                       megabytes(stats.total_bytes_written) + "/" + megabytes(total) + " MB  " +
                       std::to_string(percent) + " %  ";
    std::string path =
        printable(std::string(stats.sz_current_name.data(),
                              strnlen(stats.sz_current_name.data(), stats.sz_current_name.size())));
    if (line.size() + path.size() > kProgressWidth) {
        // Keeps the path's two ends. For a 40-character line and a 90-byte path, keep is 57, so 28
        // bytes, "..." and the last 29 bytes fill exactly 100 characters.
        const std::size_t keep =
            kProgressWidth > line.size() + 3 ? kProgressWidth - line.size() - 3 : 0;
        path = path.substr(0, keep / 2) + "..." + path.substr(path.size() - (keep - keep / 2));
    }
    write_progress_line(line + path);
}

// A 50-character line over a 60-character one gets 10 spaces after it.
void ConsolePort::write_progress_line(const std::string& line) {
    // One line, rewritten in place; the padding wipes a longer previous text.
    console_.err << '\r' << line
                 << std::string(line_width_ > line.size() ? line_width_ - line.size() : 0, ' ')
                 << std::flush;
    line_width_ = line.size();
    line_open_ = true;
}

// Also clears the width and the tenth, so the next progress line starts afresh.
void ConsolePort::end_progress_line() {
    if (line_open_) console_.err << '\n' << std::flush;
    line_open_ = false;
    line_width_ = 0;
    last_decile_ = -1;
}

}  // namespace cli
