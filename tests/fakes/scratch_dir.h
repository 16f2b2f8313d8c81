// A fresh scratch folder per test (under CORVANE_TEST_TMP, or in the system's temporary folder
// when that lies out of nobody's reach), named after the running test so that tests run in
// parallel never share one. Emptied when the test asks for it, kept afterwards for
// a look at what a failed test left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fakes/nobody.h"

namespace fakes {

inline std::filesystem::path scratch_dir() {
    const char* given = std::getenv("CORVANE_TEST_TMP");
    std::filesystem::path base = given != nullptr ? given : "/tmp";
    // Tests that run as nobody need their folder within nobody's reach: a clone inside a folder
    // nobody cannot enter (root's home, mode 0700) has its scratch folders in the system's
    // temporary folder instead, under a name of its own.
    if (!reachable_by_everyone(base / "x")) {
        base = std::filesystem::temp_directory_path() /
               ("corvane-test-" +
                std::to_string(std::hash<std::string>{}(std::filesystem::absolute(base).string())));
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        ::chmod(base.c_str(), 0755);
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::filesystem::path dir = base / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace fakes
