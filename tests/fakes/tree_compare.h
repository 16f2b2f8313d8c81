// Compares a restored folder tree with its source: the same entries, the same bytes in every
// file, the same permission bits and last-write times to the nanosecond (what a set with its
// extension records carries; with `original_format` only the write permission, the read-only
// attribute, and the last-write time at the index's two seconds), and the same user xattrs. tree_differences is free of any test
// framework, so that the QTest programs use it too; GoogleTest programs (which include
// <gtest/gtest.h> first) also get expect_same_tree.
#pragma once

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

// What differs between `source` and `copy`, one line per difference ("dir/file: bytes"); empty
// when the copy holds exactly what the source holds.
inline std::vector<std::string> tree_differences(const std::filesystem::path& source,
                                                 const std::filesystem::path& copy,
                                                 bool original_format = false) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::set<std::string> in_source, in_copy;
    for (const auto& e : fs::recursive_directory_iterator(source))
        in_source.insert(e.path().lexically_relative(source));
    for (const auto& e : fs::recursive_directory_iterator(copy))
        in_copy.insert(e.path().lexically_relative(copy));
    for (const std::string& rel : in_copy) {
        if (in_source.count(rel) == 0) out.push_back(rel + ": not in the source");
    }
    for (const std::string& rel : in_source) {
        const fs::path a = source / rel, b = copy / rel;
        struct stat sa {
        }, sb{};
        if (::lstat(b.c_str(), &sb) != 0) {
            out.push_back(rel + ": missing");
            continue;
        }
        if (::lstat(a.c_str(), &sa) != 0 || S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) {
            out.push_back(rel + ": kind");
            continue;
        }
        if (S_ISREG(sa.st_mode)) {
            if (read_file(a) != read_file(b)) out.push_back(rel + ": bytes");
            if ((sa.st_mode & S_IWUSR) != (sb.st_mode & S_IWUSR))
                out.push_back(rel + ": read-only");
        }
        if (original_format) {
            if (sb.st_mtime != sa.st_mtime - sa.st_mtime % 2)
                out.push_back(rel + ": last-write time");
        } else {
            if ((sa.st_mode & 07777) != (sb.st_mode & 07777)) out.push_back(rel + ": mode");
            if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec)
                out.push_back(rel + ": last-write time");
        }
        if (user_xattrs_of(b) != user_xattrs_of(a)) out.push_back(rel + ": xattrs");
    }
    return out;
}

#ifdef GOOGLETEST_INCLUDE_GTEST_GTEST_H_
// `copy` holds exactly what `source` holds; each difference fails the test.
inline void expect_same_tree(const std::filesystem::path& source,
                             const std::filesystem::path& copy, bool original_format = false) {
    EXPECT_EQ(tree_differences(source, copy, original_format), std::vector<std::string>{});
}
#endif

}  // namespace fakes
