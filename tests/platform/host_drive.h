// Tests of the hard-drive calls: drive D: bound to a fresh scratch folder, file helpers with
// xattrs, and a child process for what a test must not do in the test process itself (mounts in
// a private mount namespace, running as an unprivileged user).
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fakes/scratch_dir.h"
#include "platform/drives.h"
#include "platform/hostfs.h"

namespace hostdrive {

namespace fs = std::filesystem;

// D: = <scratch>/d, default drive D:, openat2 allowed or not as the parameter says.
class HostDrive : public testing::Test {
protected:
    void SetUp() override {
        dir = fakes::scratch_dir();
        root = dir / "d";
        fs::create_directories(root);
        auto& t = platform::DriveTable::instance();
        t.reset_defaults();
        ASSERT_TRUE(t.bind_drive('D', root.string()));
        ASSERT_EQ(t.set_default_drive(4), 0u);
    }
    void TearDown() override {
        platform::DriveTable::instance().reset_defaults();
        platform::set_openat2_allowed(true);
    }

    static void write_file(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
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

    fs::path dir;   // the test's scratch folder
    fs::path root;  // D:
};

// Failures collected in a child process.
struct ChildChecks {
    std::string text;
    void check(bool ok, const std::string& what) {
        if (!ok) text += what + "\n";
    }
    template <typename A, typename B>
    void eq(const A& got, const B& want, const std::string& what) {
        if (!(got == want))
            text += what + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "\n";
    }
};

// Runs `body` in a child process and reports its failures in the test. A body that returns
// text starting with "SKIP: " skips the test with the rest as the reason.
inline void run_in_child(const std::function<std::string()>& body) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        const std::string text = body();
        (void)!::write(pipefd[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended abnormally: " << text;
    if (text.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << text.substr(6);
    EXPECT_EQ(text, "");
}

// In a child: a private mount namespace, so that mounts made here vanish with the child.
// Returns an empty string, or the "SKIP: " reason when the system does not allow it.
inline std::string private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("SKIP: no private mount namespace (") + std::strerror(errno) + ")";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("SKIP: mounts cannot be made private (") + std::strerror(errno) + ")";
    return {};
}

// In a child: run as the unprivileged user "nobody" (root ignores permission bits).
inline std::string become_nobody() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
        return std::string("SKIP: cannot run as nobody (") + std::strerror(errno) + ")";
    return {};
}

}  // namespace hostdrive
