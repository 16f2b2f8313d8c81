// Runs the console front end in-process with string streams for its terminal, in the sandbox of
// the test: its scratch folder is also the home and the parent of the default A: image set, and
// every process-wide setting a run touches is reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <streambuf>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/climain.h"
#include "core/ccinit.h"
#include "fakes/sandbox.h"
#include "platform/profile.h"

namespace clitest {

struct CliRun {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs corvane-cli in-process with `args`, `input` as standard input and standard error a
// terminal or not.
inline CliRun run_cli(const std::vector<std::string>& args, const std::string& input = "",
                      bool terminal = false) {
    std::istringstream in(input);
    std::ostringstream out, err;
    cli::Console console{in, out, err, terminal};
    const int status = cli::cli_main(args, console);
    return {status, out.str(), err.str()};
}

class CliTest : public fakes::Sandbox {
protected:
    CliRun run(const std::vector<std::string>& args, const std::string& input = "",
               bool terminal = false) const {
        return run_cli(args, input, terminal);
    }

    // Same, with standard error going to `err` (a stream that acts on what it is shown).
    CliRun run_with(const std::vector<std::string>& args, std::ostream& err,
                    const std::string& input = "") const {
        std::istringstream in(input);
        std::ostringstream out;
        cli::Console console{in, out, err, false};
        const int status = cli::cli_main(args, console);
        return {status, out.str(), {}};
    }

    // The folder the default A: image set lives in.
    std::filesystem::path default_set() const { return dir / "corvane" / "A"; }
};

// The arguments of command `name` ("backup", "restore") on drive `drive` bound to `folder`, with
// the image set `set` as A:, the home folder `home` and `extra` options.
inline std::vector<std::string> operation_args(const char* name, const char* drive,
                                               const std::filesystem::path& folder,
                                               const std::filesystem::path& set,
                                               const std::filesystem::path& home,
                                               const std::vector<std::string>& extra) {
    std::vector<std::string> args = {name,     drive,
                                     "--drive", std::string(1, drive[0]) + "=" + folder.string(),
                                     "--floppy", "A=" + set.string() + "/",
                                     "--home",   home.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The folders of a round trip below `root`: the source, the image set, the restore target and
// the home folder, all made open to every user (the runs as nobody use them too; the set is made
// by the backup).
struct RoundTripFolders {
    std::filesystem::path root, src, set, dst, home;

    void make(const std::filesystem::path& at) {
        root = at;
        src = root / "src";
        set = root / "set";
        dst = root / "dst";
        home = root / "home";
        for (const std::filesystem::path& p : {root, src, dst, home}) {
            std::filesystem::create_directories(p);
            std::filesystem::permissions(p, std::filesystem::perms::all);
        }
    }
};

// Standard error that shows a test everything written so far after each write, so that the test
// can act when a prompt appears (put a disk in, say) before the answer is read.
class WatchedErr : public std::streambuf {
  public:
    std::string text;
    std::function<void(const std::string&)> on_text;

  protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) append(std::string(1, char(c)));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(std::string(s, std::size_t(n)));
        return n;
    }

  private:
    void append(const std::string& more) {
        text += more;
        if (on_text) on_text(text);
    }
};

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Writes a profile "Corvane.ini" in `folder` holding `values` (key, the value's bytes).
inline void write_profile(const std::filesystem::path& folder,
                          const std::vector<std::pair<const char*, std::string>>& values) {
    HINI ini = PrfOpenProfile(0, (folder / CCINIT_PROFILE_NAME).c_str());
    ASSERT_NE(ini, nullptr);
    for (const auto& [key, value] : values) {
        EXPECT_TRUE(PrfWriteProfileData(ini, CCINIT_PROFILE_NAME, key, value.data(),
                                        static_cast<ULONG>(value.size())));
    }
    EXPECT_TRUE(PrfCloseProfile(ini));
}

}  // namespace clitest
