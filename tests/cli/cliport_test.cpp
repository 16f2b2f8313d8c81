// The console port: boxes and prompts on the terminal, and posts from worker threads.
#include "cli/cliport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cliinterrupt.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "fakes/files.h"
#include "fakes/sandbox.h"
#include "opctl/pmport.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"

using namespace opctl;

namespace {

// A fatal error and a stop raise the abort flag; the sandbox lowers it after each test.
using ConsolePort = fakes::Sandbox;

// Members are initialised in declaration order, so the three streams exist before `console` is
// built from them. The last argument false means the console is not a terminal, which keeps
// progress lines off, as AnOperationsProgressIsOneLineRewrittenOnATerminalOnly shows.
struct Terminal {
    explicit Terminal(const std::string& input) : in(input) {}
    std::istringstream in;
    std::ostringstream out, err;
    cli::Console console{in, out, err, false};
};

std::size_t count_of_prompts(const std::string& text) {
    std::size_t n = 0;
    // Each prompt ends in "? [...] ". The search restarts one character past the last match, so
    // each prompt is counted once.
    for (auto at = text.find("? ["); at != std::string::npos; at = text.find("? [", at + 1)) ++n;
    return n;
}

std::size_t count_of_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Builds a message-box post in the main title. MB_MOVEABLE is added to whatever style the caller
// passes.
PMIFC_POST box_post(const std::string& text, ULONG style) {
    PMIFC_POST post;
    post.msg = PMIFC_MSG_SHOWMESSAGE;
    post.request = std::make_unique<PMIFC_MESSAGE>();
    post.request->title_string = PMTXT_TITLE_MAIN;
    post.request->psz_message = text;
    post.request->buttons = style | MB_MOVEABLE;
    return post;
}

TEST_F(ConsolePort, EnterTakesTheDefaultAndTheEndOfInputTheCautiousAnswer) {
    // The capital letter in the prompt marks the default, which Enter takes. End of input takes
    // the cautious answer (No, or Cancel when it is offered) and ends the prompt line with a
    // newline. A single-button box prints no prompt at all. Input that is not understood, such as
    // "ok" to Yes/No, asks again. A nonzero preset moves the default, so {MB_YESNO, MBID_NO, "\n"}
    // shows [y/N] and answers No.
    struct Case {
        ULONG style;
        USHORT preset;
        const char* input;
        USHORT answer;
        const char* prompt;  // what standard error shows after the text
    } cases[] = {
        {MB_OK, 0, "", MBID_OK, ""},
        {MB_CANCEL, 0, "", MBID_CANCEL, ""},
        {MB_OKCANCEL, 0, "\n", MBID_OK, "Ok or Cancel? [O/c] "},
        {MB_OKCANCEL, 0, "", MBID_CANCEL, "Ok or Cancel? [O/c] \n"},
        {MB_OKCANCEL, 0, " cancel \n", MBID_CANCEL, "Ok or Cancel? [O/c] "},
        {MB_YESNO, 0, "\n", MBID_YES, "Yes or No? [Y/n] "},
        {MB_YESNO, 0, "", MBID_NO, "Yes or No? [Y/n] \n"},
        {MB_YESNO, MBID_NO, "\n", MBID_NO, "Yes or No? [y/N] "},
        {MB_YESNO, MBID_NO, "Y\n", MBID_YES, "Yes or No? [y/N] "},
        {MB_YESNO, 0, "ok\nn\n", MBID_NO, "Yes or No? [Y/n] Yes or No? [Y/n] "},
        {MB_YESNOCANCEL, 0, "\n", MBID_YES, "Yes, No or Cancel? [Y/n/c] "},
        {MB_YESNOCANCEL, MBID_CANCEL, "no\n", MBID_NO, "Yes, No or Cancel? [y/n/C] "},
        {MB_YESNOCANCEL, 0, "", MBID_CANCEL, "Yes, No or Cancel? [Y/n/c] \n"},
        {MB_YESNOCANCEL | MB_ICONQUESTION, 0, "c\n", MBID_CANCEL, "Yes, No or Cancel? [Y/n/c] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prompt) + " <- \"" + c.input + "\"");
        Terminal t(c.input);
        cli::ConsolePort port(t.console);
        EXPECT_EQ(port.ask("Question.", c.style, c.preset), c.answer);
        EXPECT_EQ(t.err.str(), std::string("Question.\n") + c.prompt);
    }

    // A stop asks nobody.
    Terminal t("y\n");
    cli::ConsolePort port(t.console);
    set_abort_status(TRUE);
    // With the abort flag raised, the "y" waiting in the input is never read and the cautious No
    // comes back.
    EXPECT_EQ(port.ask("Question.", MB_YESNO), MBID_NO);
}

TEST_F(ConsolePort, BoxesGoToStandardErrorAndTheirAnswerToTheWorker) {
    Terminal t("n\n");
    cli::ConsolePort port(t.console);
    PmifcReplyWord reply;
    // Both requests are made from the test's own thread and still return their answers.
    EXPECT_EQ(
        request_pmifc_answer(port, box_post("Replace it?", MB_YESNO | MB_ICONQUESTION), reply),
        MBID_NO);
    EXPECT_EQ(request_pmifc_answer(port, box_post("Done.", MB_OK | MB_INFORMATION), reply),
              MBID_OK);
    // Only the prompt goes to standard error, never the typed answer. The OK box shows its text
    // with no prompt.
    EXPECT_EQ(t.err.str(), "Replace it?\nYes or No? [Y/n] Done.\n");
    EXPECT_EQ(t.out.str(), "") << "standard output is the log's";
}

TEST_F(ConsolePort, WorkersPostFromTheirThreadsAndEachGetsItsAnswer) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::string input;
    // One "y" line per worker, so each of the four boxes takes exactly one line of input,
    // whichever worker asks first.
    for (int i = 0; i < kThreads; ++i) input += "y\n";
    Terminal t(input);
    cli::ConsolePort port(t.console);
    std::vector<ULONG> answers(kThreads, 0);
    std::vector<std::thread> workers;
    std::atomic<int> finished{0};
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            PmifcReplyWord reply;  // each worker waits on its own word
            for (int i = 0; i < kLines; ++i) {
                PMIFC_POST line;
                line.msg = PMIFC_MSG_LOGTEXT;
                line.text = "worker " + std::to_string(w) + " line " + std::to_string(i);
                port.post_pmifc_message(std::move(line));
                if (i == kLines / 2) {
                    // Each worker asks halfway through, at i == 100, so its boxes and its log
                    // lines are interleaved with the other workers'.
                    answers[w] = request_pmifc_answer(port, box_post("Go on?", MB_YESNO), reply);
                }
            }
            ++finished;
        });
    }
    // The workers' posts wait for the main thread, which serves them all.
    port.serve_until([&] { return finished.load() == kThreads; });
    for (std::thread& worker : workers) worker.join();
    for (int w = 0; w < kThreads; ++w) EXPECT_EQ(answers[w], MBID_YES) << "worker " << w;

    // Every line arrived whole, and each worker's lines in its order.
    std::istringstream out(t.out.str());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(out, line)) {
        int w = -1, i = -1;
        // A line made from pieces of two posts fails to parse or gives a worker number out of
        // range.
        ASSERT_EQ(std::sscanf(line.c_str(), "worker %d line %d", &w, &i), 2) << line;
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kThreads);
        // `next` holds each worker's expected line number, so lines out of order within one worker
        // fail here.
        EXPECT_EQ(i, next[w]++);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(t.err.str(), std::string("Go on?\nYes or No? [Y/n] ") + "Go on?\nYes or No? [Y/n] " +
                               "Go on?\nYes or No? [Y/n] " + "Go on?\nYes or No? [Y/n] ");
}

TEST_F(ConsolePort, RequestsWithoutAConsoleFormAreAnsweredAndAFatalErrorStopsAll) {
    Terminal t("");
    cli::ConsolePort port(t.console);
    PmifcReplyWord reply;
    PMIFC_POST dialog;
    dialog.msg = PMIFC_MSG_DIALOG;
    // A dialog that the console has no form for is answered 1 at once, so the worker is not left
    // waiting.
    EXPECT_EQ(request_pmifc_answer(port, std::move(dialog), reply), 1u) << "done, not left waiting";

    PMIFC_POST fatal;
    fatal.msg = PMIFC_MSG_FATAL;
    fatal.mp1 = PMTXT_MSG_NOMEMORY;
    // The output shows this code as the hex digits "20011".
    fatal.mp2 = 0x20011;
    EXPECT_TRUE(port.post_pmifc_message(std::move(fatal)));
    EXPECT_EQ(t.err.str(),
              "A memory allocation error has occurred.  Internal error code = CV0.8.007 - 20011\n");
    // The fatal post leaves the abort flag raised, and the sandbox lowers it after the test.
    EXPECT_EQ(get_abort_status(), TRUE);
}

// Standard input that notes which thread read it, and may act as the user pressing Ctrl-C. It
// hands out one character per read, so that every read is seen.
class TerminalInput : public std::streambuf {
  public:
    explicit TerminalInput(std::string text, bool interrupt = false)
        : text_(std::move(text)), interrupt_(interrupt) {}
    std::thread::id reader;

  protected:
    // Each call records the thread that is reading, which the tests compare with the main thread.
    int_type underflow() override {
        reader = std::this_thread::get_id();
        // In interrupt mode every read raises SIGINT and returns end of input, without handing out
        // any text.
        if (interrupt_) {
            ::raise(SIGINT);  // the read returns without an answer, as an interrupted read does
            return traits_type::eof();
        }
        if (at_ == text_.size()) return traits_type::eof();
        char* c = &text_[at_++];
        // The get area holds only the one character, so the next character again comes through
        // underflow and is recorded.
        setg(c, c, c + 1);
        return traits_type::to_int_type(*c);
    }

  private:
    std::string text_;
    std::size_t at_ = 0;
    bool interrupt_;
};

// An overwrite dialog, with the existing file's path in `text`.
PMIFC_POST overwrite_post(const std::string& path) {
    PMIFC_POST post;
    post.msg = PMIFC_MSG_DIALOG;
    post.mp1 = PMRSLT_DLG_OVERWRITE;
    post.text = path;
    return post;
}

// Runs `work` on a worker thread while the port serves on this thread, as the commands do.
void serve_worker(cli::ConsolePort& port, const std::function<void()>& work) {
    std::atomic<bool> ended{false};
    // The worker sets `ended` before calling wake(), so that when serve_until looks again it sees
    // the predicate true and returns.
    std::thread worker([&] {
        work();
        ended = true;
        port.wake();
    });
    port.serve_until([&] { return ended.load(); });
    worker.join();
}

TEST_F(ConsolePort, WhileServingTheMainThreadAnswersForTheWorkersAndKeepsTheLog) {
    TerminalInput input("\n");
    std::istream in(&input);
    std::ostringstream out, err;
    cli::Console console{in, out, err, false};
    cli::ConsolePort port(console);
    ULONG answer = 0;
    serve_worker(port, [&] {
        PMIFC_POST line;
        line.msg = PMIFC_MSG_LOGTEXT;
        // The file name carries an ESC and a BEL, to show how control characters reach the
        // terminal and the log.
        line.text = "Processing file:  C:\\a\x1b]0;title\x07";
        port.post_pmifc_message(std::move(line));
        PmifcReplyWord reply;
        answer = request_pmifc_answer(
            port, box_post("Insert disk 2.", MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2),
            reply);
    });
    // MB_DEFBUTTON2 makes No the default, which shows as [y/N/c], and the lone "\n" takes it.
    EXPECT_EQ(answer, MBID_NO) << "Enter takes the box's default button";
    EXPECT_EQ(input.reader, std::this_thread::get_id())
        << "an interrupt reaches this thread's read";
    // On standard output each control character is written as text: ESC becomes the four
    // characters "\x1B" and BEL becomes "\x07".
    EXPECT_EQ(out.str(), "Processing file:  C:\\a\\x1B]0;title\\x07\n");
    EXPECT_EQ(err.str(), "Insert disk 2.\nYes, No or Cancel? [y/N/c] ");
    EXPECT_EQ(port.log(), std::vector<std::string>{"Processing file:  C:\\a\x1b]0;title\x07"})
        << "the message log keeps the name as it is";
}

TEST_F(ConsolePort, UnattendedAnswersAreShownWithTheAnswerTakenAndQuietKeepsOnlyWarnings) {
    // mp1 carries the answer already taken. It is shown as "(unattended: …)" after the text, and
    // an OK-only box shows just its text. Quiet mode drops information boxes but keeps warnings.
    // Standard output stays empty in every case.
    struct Case {
        ULONG style;
        USHORT taken;
        bool quiet;
        const char* err;
    } cases[] = {
        {MB_OKCANCEL | MB_INFORMATION, MBID_OK, false, "Box.\n(unattended: Ok)\n"},
        {MB_OKCANCEL | MB_INFORMATION, MBID_OK, true, ""},
        {MB_YESNOCANCEL | MB_WARNING, MBID_CANCEL, true, "Box.\n(unattended: Cancel)\n"},
        {MB_OK | MB_INFORMATION, MBID_OK, false, "Box.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Terminal t("");
        cli::ConsolePort port(t.console, c.quiet);
        PMIFC_POST notice = box_post("Box.", c.style);
        notice.mp1 = c.taken;
        EXPECT_TRUE(port.post_pmifc_message(std::move(notice)));
        EXPECT_EQ(t.err.str(), c.err);
        EXPECT_EQ(t.out.str(), "");
    }
}

TEST_F(ConsolePort, TheOverwriteQuestionKeepsTheFileOnEnterAndAtTheEndOfInput) {
    struct Case {
        const char* input;
        bool interrupt;
        ULONG answer;
    } cases[] = {
        {"\n", false, PMRSLT_DID_NO},     {"", false, PMRSLT_DID_NO},  // Enter, end of input
        {"yes\n", false, PMRSLT_DID_YES}, {"c\n", false, PMRSLT_DID_CANCEL},
        {"", true, MBID_ERROR},  // the worker gives up at the interrupt and the run stops
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.interrupt ? " (Ctrl-C)" : ""));
        // The catcher stays in scope for the whole case, so the SIGINT raised by the interrupt
        // case stays inside it.
        cli::InterruptCatcher interrupt;
        TerminalInput input(c.input, c.interrupt);
        std::istream in(&input);
        std::ostringstream out, err;
        cli::Console console{in, out, err, false};
        cli::ConsolePort port(console);
        PmifcReplyWord reply;
        // Enter and end of input both keep the file (PMRSLT_DID_NO). The interrupt case returns
        // MBID_ERROR and raises the abort flag.
        EXPECT_EQ(request_pmifc_answer(port, overwrite_post("C:\\DOCS\\A.TXT"), reply), c.answer);
        EXPECT_EQ(get_abort_status(), c.interrupt ? TRUE : FALSE);
        // rfind(..., 0) == 0 checks that standard error starts with the question, whatever follows
        // it.
        EXPECT_EQ(err.str().rfind("C:\\DOCS\\A.TXT already exists.  Do you want to overwrite?\n"
                                  "Yes, No or Cancel? [y/N/c] ",
                                  0),
                  0u)
            << err.str();
        // The flag is lowered by hand because the sandbox only lowers it after the whole test, not
        // between cases.
        set_abort_status(FALSE);
    }
}

TEST_F(ConsolePort, CtrlCAtADiskRequestAnswersCancelAndAsksNoMore) {
    cli::InterruptCatcher interrupt;
    TerminalInput input("\n\n", true);
    std::istream in(&input);
    std::ostringstream out, err;
    cli::Console console{in, out, err, false};
    cli::ConsolePort port(console);
    ULONG first = 0, second = 0;
    serve_worker(port, [&] {
        PmifcReplyWord reply;
        first = request_pmifc_answer(port, box_post("Insert disk 2.", MB_OKCANCEL | MB_INFORMATION),
                                     reply);
        second = request_pmifc_answer(
            port, box_post("Insert disk 2.", MB_OKCANCEL | MB_INFORMATION), reply);
    });
    // The interrupt at the first read ends both requests with MBID_ERROR and prints only the first
    // prompt.
    EXPECT_EQ(get_abort_status(), TRUE);
    EXPECT_EQ(first, MBID_ERROR) << "the worker's wait ends at the interrupt";
    EXPECT_EQ(second, MBID_ERROR) << "nothing is asked once the flag is up";
    EXPECT_EQ(count_of_prompts(err.str()), 1u) << err.str();
}

TEST_F(ConsolePort, AnOperationsProgressIsOneLineRewrittenOnATerminalOnly) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        std::istringstream in;
        std::ostringstream out, err;
        cli::Console console{in, out, err, terminal};
        cli::ConsolePort port(console);
        // The source fills in stats only when it is asked for tree 1: 3 of 10 items, and 500000 of
        // 1000000 bytes, which is 50 %. A 1 ms interval lets the line be redrawn many times during
        // the worker's 30 ms sleep.
        port.set_progress_source(
            [](ULONG tree, PMIFC_STATS& stats) {
                if (tree != 1) return false;
                stats.total_num_files = 10;
                stats.total_items_written = 3;
                stats.total_bytes_selected = 1000000;
                stats.total_bytes_written = 500000;
                std::snprintf(stats.sz_current_name.data(), stats.sz_current_name.size(),
                              "\\DIR\\FILE");
                return true;
            },
            std::chrono::milliseconds(1));
        serve_worker(port, [&] {
            PMIFC_POST open;
            open.msg = PMIFC_MSG_PROGRESS;
            open.mp1 = 1;
            open.mp2 = 1;
            port.post_pmifc_message(std::move(open));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            PMIFC_POST close;
            close.msg = PMIFC_MSG_PROGRESS;
            port.post_pmifc_message(std::move(close));
        });
        // On a terminal every redraw starts with "\r" on the same line, and the one newline comes
        // when the progress window closes. When the output is not a terminal, nothing is written.
        if (terminal) {
            EXPECT_EQ(err.str().rfind("\r3/10 items  0.5/1.0 MB  50 %  \\DIR\\FILE", 0), 0u)
                << err.str();
            EXPECT_EQ(count_of_lines(err.str()), 1u) << "ended when the window closed";
        } else {
            EXPECT_EQ(err.str(), "");
        }
    }
}

TEST_F(ConsolePort, TheFormatOfAnOperationTakesTheKindOfTheSet) {
    // A 720 KB set in a 1.44 MB drive: the new disk must be a 720 KB one, not the drive's own.
    const std::filesystem::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    // Drive A is bound to the image file and made the backup device, so the format is written into
    // this file.
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', image.string()));
    set_logical_backup_device('A');
    Terminal t("");
    cli::ConsolePort port(t.console);
    ULONG answer = 0;
    serve_worker(port, [&] {
        PMIFC_POST format;
        format.msg = PMIFC_MSG_FORMAT;
        format.mp1 = 5;  // the physical device code of a 720 KB floppy
        format.mp2 = PMIFC_FORMAT_AT_ONCE;
        PmifcReplyWord reply;
        answer = request_pmifc_answer(port, std::move(format), reply);
    });
    EXPECT_EQ(answer, 1u);
    // 737280 bytes is 720 × 1024, the size of a 720 KB disk.
    EXPECT_EQ(std::filesystem::file_size(image), 737280u) << t.err.str();
    EXPECT_NE(t.err.str().find("Media format is complete."), std::string::npos) << t.err.str();
}

}  // namespace
