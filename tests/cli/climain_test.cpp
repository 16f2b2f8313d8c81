// The console front end's command table, help, usage errors and the start-up every command
// shares, run in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.h"

#include "cli_fixture.h"

namespace fs = std::filesystem;
using clitest::CliRun;

namespace {

// Adds nothing to clitest::CliTest, whose run executes the front end in-process and returns its
// exit status with the text it wrote to out and err.
class CliMain : public clitest::CliTest {};

TEST_F(CliMain, HelpComesFromTheCommandTable) {
    const CliRun all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    // rfind with a start of 0 can only match at position 0, so this checks that the help text
    // begins with the sentence.
    EXPECT_EQ(all.out.rfind("The console front end of Corvane", 0), 0u) << all.out;
    EXPECT_NE(all.out.find("usage: corvane-cli [OPTIONS] COMMAND"), std::string::npos);
    // The help command, -h and --help must print byte-for-byte the same text.
    EXPECT_EQ(run({"help"}).out, all.out);
    EXPECT_EQ(run({"-h"}).out, all.out);

    // Every command in the table must appear in the overall help, indented two spaces, with its
    // summary; a command added to the table is checked here without editing the test.
    for (const cli::CliCommand& command : cli::cli_commands()) {
        SCOPED_TRACE(command.name);
        EXPECT_NE(all.out.find(std::string("  ") + command.name), std::string::npos);
        EXPECT_NE(all.out.find(command.summary), std::string::npos);

        // Per-command help opens with the summary and carries the usage line and usage text; help
        // NAME, NAME --help and NAME -h must all agree.
        const CliRun one = run({"help", command.name});
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(one.err, "");
        EXPECT_EQ(one.out.rfind(command.summary, 0), 0u) << one.out;
        EXPECT_NE(one.out.find(std::string("usage: corvane-cli ") + command.name), std::string::npos);
        EXPECT_NE(one.out.find(command.usage), std::string::npos);
        EXPECT_EQ(run({command.name, "--help"}).out, one.out);
        EXPECT_EQ(run({command.name, "-h"}).out, one.out);
    }

    // Each of format's options must be named in its help; renaming an option means changing this
    // list with it.
    const CliRun format = run({"help", "format"});
    for (const char* option : {"--home DIR", "--floppy X=PATH", "--drive-type X=TYPE",
                               "--drive X=DIR", "--media FORMAT", "A:|B:"}) {
        EXPECT_NE(format.out.find(option), std::string::npos) << option << "\n" << format.out;
    }
}

// Each case is a bad command line, or a bad CORVANE_DRIVES value, together with a fragment that
// its stderr must contain.
TEST_F(CliMain, UsageErrorsExitWithTwoAndTouchNothing) {
    const std::string image = (dir / "disk.img").string();
    struct Case {
        std::vector<std::string> args;
        const char* env;
        const char* says;
    } cases[] = {
        {{}, nullptr, "usage: corvane-cli"},
        {{"frobnicate"}, nullptr, "corvane-cli: unknown command \"frobnicate\""},
        {{"help", "frobnicate"}, nullptr, "corvane-cli help: unknown command \"frobnicate\""},
        {{"--verbose"}, nullptr, "Try 'corvane-cli help'."},
        {{"format", "--floppy", "A=" + image, "--media", "2.88M"}, nullptr,
         "corvane-cli format: --media: unknown format \"2.88M\" (default, 360K, 720K, 1.2M, 1.44M)\n"
         "Try 'corvane-cli help format'.\n"},
        {{"format", "--floppy", "C=" + image}, nullptr,
         "corvane-cli format: --floppy binds A: or B: only\nTry 'corvane-cli help format'.\n"},
        {{"format", "--floppy"}, nullptr, "--floppy"},
        {{"format", "--floppy", "A=" + image, "--verbose"}, nullptr, "--verbose"},
        {{"format", "--floppy", "A=" + image, "C:"}, nullptr,
         "\"C:\" is not a floppy drive (A: or B:)"},
        {{"format", "A:", "B:"}, nullptr, "B:"},
        {{"format", "B:", "--floppy", "A=" + image}, nullptr, "B: is not bound"},
        {{"format", "--floppy", "A=" + image, "--drive-type", "A=3M"}, nullptr,
         "unknown drive type \"3M\""},
        {{"format", "--drive", "A=" + dir.string()}, nullptr, "bind them with --floppy"},
        {{"format", "--floppy", "A=" + image}, "A:type=5M",
         "corvane-cli format: CORVANE_DRIVES: unknown drive type \"5M\""},
        {{"format", "--home", (dir / "absent").string()}, nullptr, "--home"},
    };
    for (const Case& c : cases) {
        // The trace names the last argument, or "(none)" for the empty command line.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        // The environment variable is set or cleared for each case, and the drive table is reset
        // so that a binding from an earlier case cannot leak into the next one.
        if (c.env != nullptr) {
            ::setenv(CCINIT_DRIVES_ENV, c.env, 1);
        } else {
            ::unsetenv(CCINIT_DRIVES_ENV);
        }
        platform::DriveTable::instance().reset_defaults();
        const CliRun r = run(c.args);
        // A usage error exits with 2, leaves stdout empty and reports only on stderr.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Checked once after every case: no image, default folder or profile was created by any of
    // them.
    EXPECT_FALSE(fs::exists(dir / "disk.img"));
    EXPECT_FALSE(fs::exists(default_set())) << "no default folder was made";
    EXPECT_FALSE(fs::exists(dir / "Corvane.ini")) << "the profile is only read";
}

TEST_F(CliMain, HomeNamesTheFolderOfTheProfile) {
    const fs::path home = dir / "elsewhere";
    fs::create_directories(home);
    const fs::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    // The profile under home binds B: to the empty image through PMIFCdrives.
    clitest::write_profile(home, {{"PMIFCdrives", "B=" + image.string()}});

    // Without --home the profile of the start folder (here: none) applies: B: is unbound.
    CliRun r = run({"format", "B:"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("B: is not bound"), std::string::npos) << r.err;

    r = run({"format", "B:", "--home", home.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // 1474560 bytes is 80 × 2 × 18 × 512, the 1.44M layout, because nothing set a drive type for
    // B:.
    EXPECT_EQ(fs::file_size(image), 1474560u);
    // --home also sets platform::home_dir for the rest of the process.
    EXPECT_EQ(platform::home_dir(), home.string());
}

TEST_F(CliMain, WhatTheProfileHeldThatCannotBeUsedIsTold) {
    const fs::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    // The expected message reads these four bytes as 1000, one past the 0 to 999 range.
    clitest::write_profile(dir, {{"PMIFClocked_retry", std::string("\xe8\x03\0\0", 4)},
                                 {"PMIFCdrives", "A:type=9M;A=" + image.string() + ";A:type=720K"}});
    // The 9M item is dropped with a warning; A= then binds the image, and the later A:type=720K
    // gives 1440 × 512 = 737280 bytes.
    const CliRun r = run({"format"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(image), 737280u) << "the items after the damaged one apply";
    // The warnings open stderr in profile order, while the run still ends with status 0.
    EXPECT_EQ(r.err.rfind("corvane-cli: Corvane.ini: PMIFClocked_retry is 1000, out of range (0 to "
                          "999); 999 is used\n"
                          "corvane-cli: Corvane.ini: the drive item \"A:type=9M\" of PMIFCdrives is "
                          "ignored: unknown drive type \"9M\" (360K, 720K, 1.2M, 1.44M, 2.88M)\n",
                          0),
              0u)
        << r.err;
    // The settings the run left in force hold the clamped 999, and prompt is expected to be 1 even
    // though the profile does not name it.
    ULONG retry = 0;
    BOOL add = 0, prompt = 0;
    get_ccconfg_locked_files(&retry, &add, &prompt);
    EXPECT_EQ(retry, 999u);
    EXPECT_EQ(prompt, 1u);
}

}  // namespace
