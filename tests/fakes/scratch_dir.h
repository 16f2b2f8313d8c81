// A fresh scratch folder per test (under CORVANE_TEST_TMP), named after the running test so that
// tests run in parallel never share one. Emptied when the test asks for it, kept afterwards for
// a look at what a failed test left.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fakes {

inline std::filesystem::path scratch_dir() {
    const char* base = std::getenv("CORVANE_TEST_TMP");
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::filesystem::path dir =
        std::filesystem::path(base != nullptr ? base : "/tmp") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace fakes
