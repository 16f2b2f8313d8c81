// Runs the console front end in-process with string streams for its terminal, in a scratch
// folder that is also its home and the parent of the default A: image set; every process-wide
// setting a run touches (drive table, home, configuration, abort flag, CORVANE_DRIVES) is reset
// around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/climain.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "fakes/scratch_dir.h"
#include "platform/drives.h"
#include "platform/floppydrive.h"
#include "platform/profile.h"

namespace clitest {

struct CliRun {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fakes::scratch_dir();
        reset();
    }
    void TearDown() override { reset(); }

    // Runs corvane-cli with `args`, `input` as standard input and standard error a terminal or
    // not.
    CliRun run(const std::vector<std::string>& args, const std::string& input = "",
               bool terminal = false) const {
        std::istringstream in(input);
        std::ostringstream out, err;
        cli::Console console{in, out, err, terminal};
        const int status = cli::cli_main(args, console);
        return {status, out.str(), err.str()};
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

    std::filesystem::path dir;

private:
    void reset() const {
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        ::unsetenv(CCINIT_DRIVES_ENV);
        platform::set_home_dir(dir.string());
        platform::DriveTable::instance().reset_defaults();
        reset_ccconfg();
        set_abort_status(FALSE);
        platform::take_floppy_failure();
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
