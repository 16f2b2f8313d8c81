// Compares a restored folder tree with its source: the same entries, the same bytes in every
// file, the same write permission (the read-only attribute), the last-write times at the backup
// format's two seconds, and the same user xattrs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/files.h"

namespace fakes {

// The user xattrs of `path` (not following a link), sorted by name.
inline std::vector<std::pair<std::string, std::string>> user_xattrs_of(
    const std::filesystem::path& path) {
    std::vector<char> names(65536);
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::pair<std::string, std::string>> out;
    for (ssize_t i = 0; i < n;) {
        const std::string name(&names[std::size_t(i)]);
        i += ssize_t(name.size()) + 1;
        if (name.rfind("user.", 0) != 0) continue;
        std::string value(70000, '\0');
        const ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(len < 0 ? 0 : std::size_t(len));
        out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// `copy` holds exactly what `source` holds.
inline void expect_same_tree(const std::filesystem::path& source,
                             const std::filesystem::path& copy) {
    namespace fs = std::filesystem;
    std::set<std::string> in_source, in_copy;
    for (const auto& e : fs::recursive_directory_iterator(source))
        in_source.insert(fs::relative(e.path(), source));
    for (const auto& e : fs::recursive_directory_iterator(copy))
        in_copy.insert(fs::relative(e.path(), copy));
    EXPECT_EQ(in_copy, in_source);
    for (const std::string& rel : in_source) {
        SCOPED_TRACE(rel);
        const fs::path a = source / rel, b = copy / rel;
        struct stat sa {
        }, sb{};
        ASSERT_EQ(::lstat(a.c_str(), &sa), 0);
        ASSERT_EQ(::lstat(b.c_str(), &sb), 0);
        ASSERT_EQ(S_ISDIR(sa.st_mode), S_ISDIR(sb.st_mode));
        if (S_ISREG(sa.st_mode)) {
            EXPECT_TRUE(read_file(a) == read_file(b));
            EXPECT_EQ(sa.st_mode & S_IWUSR, sb.st_mode & S_IWUSR);
        }
        EXPECT_EQ(sb.st_mtime, sa.st_mtime - sa.st_mtime % 2);
        EXPECT_EQ(user_xattrs_of(b), user_xattrs_of(a));
    }
}

}  // namespace fakes
