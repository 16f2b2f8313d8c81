// What a test must not do in the test process itself, done in a child process: mounts in a
// private mount namespace, running as the unprivileged user "nobody" (root ignores permission
// bits). The child reports its failures as text, which the test turns into a failure or a skip.
//
// Threads: call run_in_child from the test's thread; the body runs alone in the child.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace fakes {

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

}  // namespace fakes
