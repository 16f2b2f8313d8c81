// The console port: boxes and prompts on the terminal, and posts from worker threads.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cliport.h"
#include "core/abort.h"
#include "fakes/sandbox.h"
#include "opctl/pmport.h"
#include "opctl/pmtxt.h"

using namespace opctl;

namespace {

// A fatal error and a stop raise the abort flag; the sandbox lowers it after each test.
using ConsolePort = fakes::Sandbox;

struct Terminal {
    explicit Terminal(const std::string& input) : in(input) {}
    std::istringstream in;
    std::ostringstream out, err;
    cli::Console console{in, out, err, false};
};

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
    EXPECT_EQ(port.ask("Question.", MB_YESNO), MBID_NO);
}

TEST_F(ConsolePort, BoxesGoToTheirStreamAndTheirAnswerToTheWorker) {
    Terminal t("n\n");
    cli::ConsolePort port(t.console);
    PmifcReplyWord reply;
    EXPECT_EQ(request_pmifc_answer(port, box_post("Replace it?", MB_YESNO | MB_ICONQUESTION), reply),
              MBID_NO);
    EXPECT_EQ(request_pmifc_answer(port, box_post("Done.", MB_OK | MB_INFORMATION), reply), MBID_OK);
    EXPECT_EQ(t.err.str(), "Replace it?\nYes or No? [Y/n] ");
    EXPECT_EQ(t.out.str(), "Done.\n");
}

TEST_F(ConsolePort, WorkersPostFromTheirThreadsAndEachGetsItsAnswer) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::string input;
    for (int i = 0; i < kThreads; ++i) input += "y\n";
    Terminal t(input);
    cli::ConsolePort port(t.console);
    std::vector<ULONG> answers(kThreads, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            PmifcReplyWord reply;  // each worker waits on its own word
            for (int i = 0; i < kLines; ++i) {
                PMIFC_POST line;
                line.msg = PMIFC_MSG_LOGTEXT;
                line.text = "worker " + std::to_string(w) + " line " + std::to_string(i);
                port.post_pmifc_message(std::move(line));
                if (i == kLines / 2) {
                    answers[w] = request_pmifc_answer(port, box_post("Go on?", MB_YESNO), reply);
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (int w = 0; w < kThreads; ++w) EXPECT_EQ(answers[w], MBID_YES) << "worker " << w;

    // Every line arrived whole, and each worker's lines in its order.
    std::istringstream out(t.out.str());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(out, line)) {
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "worker %d line %d", &w, &i), 2) << line;
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kThreads);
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
    EXPECT_EQ(request_pmifc_answer(port, std::move(dialog), reply), 1u) << "done, not left waiting";

    PMIFC_POST fatal;
    fatal.msg = PMIFC_MSG_FATAL;
    fatal.mp1 = PMTXT_MSG_NOMEMORY;
    fatal.mp2 = 0x20011;
    EXPECT_TRUE(port.post_pmifc_message(std::move(fatal)));
    EXPECT_EQ(t.err.str(),
              "A memory allocation error has occurred.  Internal error code = CV0.8.007 - 20011\n");
    EXPECT_EQ(get_abort_status(), TRUE);
}

}  // namespace
