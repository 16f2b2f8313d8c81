// A folder of its own for a process or a test, created with a unique name and removed with
// everything in it when the object goes. Fuzz targets keep theirs in a static object, so a run
// that ends normally (a replay, or a fuzzing run that reaches its limit) leaves nothing behind.
//
// Threads: one object per owner; the removal must not race with files still being written.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fakes {

class TempFolder {
  public:
    // A new folder "<base>/<prefix>XXXXXX"; the base defaults to the system's temporary folder.
    // A folder that cannot be made ends the process: nothing that needs one can run without it.
    explicit TempFolder(std::string_view prefix, const std::filesystem::path& base =
                                                     std::filesystem::temp_directory_path()) {
        std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror(pattern.c_str());
            std::abort();
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace fakes
