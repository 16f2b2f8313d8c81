// A scratch folder on a file system that holds large user extended attributes (tmpfs keeps 300
// attributes and values of 64 KiB where ext4 keeps about 4 KiB per file), named after the running
// test and removed by the caller's TearDown through remove(). Empty when no such folder can be
// made; the test then skips with the reason.
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fakes {

inline std::filesystem::path xattr_scratch_dir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps apart the runs of the same test from two clones at once.
    std::string name = std::string("corvane-") + std::to_string(::getpid()) + "-" +
                       test->test_suite_name() + "." + test->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::filesystem::path dir = std::filesystem::path("/dev/shm") / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::create_directories(dir, ec)) return {};
    const std::filesystem::path probe = dir / "probe";
    std::ofstream(probe).flush();
    const std::vector<char> big(65535, 'x');
    const bool ok = ::setxattr(probe.c_str(), "user.probe", big.data(), big.size(), 0) == 0;
    std::filesystem::remove(probe, ec);
    if (!ok) {
        std::filesystem::remove_all(dir, ec);
        return {};
    }
    return dir;
}

// Sets user attribute `name` (without "user.") of `path` to `value`; false on failure.
inline bool set_user_xattr(const std::filesystem::path& path, const std::string& name,
                           const std::vector<unsigned char>& value) {
    const std::string full = "user." + name;
    return ::lsetxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) == 0;
}

}  // namespace fakes
