// What a test run as the user nobody needs from any clone, also from one inside a folder nobody
// cannot enter (a clone in root's home folder, mode 0700): scratch folders and programs nobody
// can reach. A place nobody cannot reach is replaced by one in the system's temporary folder, and
// a program by a copy there; the child then runs as nobody (child_process.h).
//
//   fakes::run_as_nobody([&]() -> std::string {
//       ... checks on fakes::ChildChecks, or run fakes::nobody_program(CORVANE_CLI_PATH) ...
//   });
//
// Threads: the test's thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fakes/child_process.h"

namespace fakes {

// Whether every user may go down to `path`: each folder on the way lets others search it.
inline bool reachable_by_everyone(const std::filesystem::path& path) {
    std::filesystem::path at = std::filesystem::absolute(path).parent_path();
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (at == at.root_path()) return true;
        at = at.parent_path();
    }
}

// A folder for files nobody works on: `wanted` when everyone can reach it, else a folder of the
// same name in the system's temporary folder (told apart by this process's id). Both are made
// and opened to everyone (mode 0777).
inline std::filesystem::path nobody_reachable(const std::filesystem::path& wanted) {
    std::filesystem::path place = wanted;
    if (!reachable_by_everyone(wanted / "x")) {
        place = std::filesystem::temp_directory_path() /
                ("corvane-nobody-" + std::to_string(::getpid())) / wanted.filename();
    }
    std::error_code ec;
    std::filesystem::create_directories(place, ec);
    for (std::filesystem::path p = place; p != std::filesystem::temp_directory_path() &&
                                          p != p.root_path() && place != wanted;
         p = p.parent_path()) {
        ::chmod(p.c_str(), 0777);
    }
    ::chmod(place.c_str(), 0777);
    return place;
}

// `program` itself when everyone can reach it, else a copy in a folder everyone can reach.
inline std::string nobody_program(const std::string& program) {
    if (reachable_by_everyone(program)) return program;
    const std::filesystem::path folder =
        nobody_reachable(std::filesystem::path(program).parent_path() / "nobody-bin");
    const std::filesystem::path copy = folder / std::filesystem::path(program).filename();
    std::error_code ec;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                               ec);
    ::chmod(copy.c_str(), 0755);
    return copy.string();
}

// Runs `body` in a child process as nobody; a body that returns "SKIP: why" skips the test.
inline void run_as_nobody(const std::function<std::string()>& body) {
    run_in_child([&]() -> std::string {
        if (std::string skip = become_nobody(); !skip.empty()) return skip;
        return body();
    });
}

}  // namespace fakes
