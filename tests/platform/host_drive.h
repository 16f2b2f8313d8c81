// The fixture of the hard-drive tests: in the sandbox of the test, D: is bound to the folder "d"
// of its scratch folder and is the default drive; xattrs of host files are set and read without
// the platform's own calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "fakes/sandbox.h"
#include "platform/drives.h"
#include "platform/hostfs.h"

namespace hostdrive {

namespace fs = std::filesystem;

// D: = <scratch>/d, default drive D:; openat2 allowed again after each test.
class HostDrive : public fakes::Sandbox {
  protected:
    void SetUp() override {
        fakes::Sandbox::SetUp();
        root = dir / "d";
        fs::create_directories(root);
        auto& t = platform::DriveTable::instance();
        ASSERT_TRUE(t.bind_drive('D', root.string()));
        ASSERT_EQ(t.set_default_drive(4), 0u);
    }
    void TearDown() override {
        platform::set_openat2_allowed(true);
        fakes::Sandbox::TearDown();
    }

    static void set_xattr(const fs::path& p, const std::string& name, const std::string& value) {
        ASSERT_EQ(::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
            << name << ": " << std::strerror(errno);
    }
    static std::string get_xattr(const fs::path& p, const std::string& name) {
        std::string v(70000, '\0');
        const ssize_t n = ::lgetxattr(p.c_str(), name.c_str(), v.data(), v.size());
        return n < 0 ? std::string("<none>") : v.substr(0, std::size_t(n));
    }

    fs::path root;  // D:
};

}  // namespace hostdrive
