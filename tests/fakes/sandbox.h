// A test fixture that keeps the process-wide state a test may change inside that test. Before
// and after each test: the drive table holds its defaults, with the default A: image set inside
// the test's scratch folder (XDG_DATA_HOME) and no CORVANE_DRIVES; the home folder (profile and
// logs) is the scratch folder; A: and B: open through open_floppy_drive and the floppy device
// backend uses the host's system calls; the abort flag is down, the configuration record is
// zero-filled and no floppy failure is pending.
//
// Threads: SetUp and TearDown run on the test's thread while no worker of the test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "fakes/scratch_dir.h"
#include "platform/dosfile.h"
#include "platform/drives.h"
#include "platform/floppy_device.h"
#include "platform/floppydrive.h"

namespace fakes {

class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = scratch_dir();
        reset();
    }
    void TearDown() override { reset(); }

    std::filesystem::path dir;  // the test's scratch folder

  private:
    void reset() const {
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        ::unsetenv(CCINIT_DRIVES_ENV);
        platform::set_home_dir(dir.string());
        platform::DriveTable::instance().reset_defaults();
        platform::set_floppy_opener(nullptr);
        platform::set_floppy_device_system(nullptr);
        set_abort_status(FALSE);
        reset_ccconfg();
        platform::take_floppy_failure();
    }
};

}  // namespace fakes
