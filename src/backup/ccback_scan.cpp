// The source scan: one drive's directories read into a file-set tree.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backup/ccback_private.h"
#include "core/abort.h"
#include "core/ccqueue.h"
#include "platform/doscurdir.h"
#include "platform/doserror.h"
#include "platform/dosfind.h"
#include "platform/drives.h"
#include "platform/hostfs.h"
#include "platform/hostmeta.h"

using namespace ccback_detail;

namespace {

// The file systems' own bookkeeping files, compared exactly at every level.
constexpr std::string_view kExcluded[] = {".", "..", "EA DATA. SF", "SWAPPER.DAT", "WP ROOT. SF"};

std::vector<std::string> scan_limit;  // set_ccback_scan_limit

// Whether the entry at `path` below the root is scanned: within a path of the limit, or on the
// way to one.
bool within_limit(const std::string& path) {
    if (scan_limit.empty()) return true;
    const auto below = [](const std::string& inner, const std::string& outer) {
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
               inner[outer.size()] == '\\';
    };
    for (const std::string& limit : scan_limit) {
        if (path == limit || below(path, limit) || below(limit, path)) return true;
    }
    return false;
}

bool excluded(std::string_view name) {
    for (std::string_view x : kExcluded) {
        if (name == x) return true;
    }
    return false;
}

std::string error_text(APIRET rc) {
    switch (rc) {
        case ERROR_ACCESS_DENIED:
            return "cannot be entered (no permission, or a link on the way)";
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return "vanished during the scan";
        case ERROR_NOT_SAME_DEVICE:
            return "mount point of another file system";
        default:
            return "cannot be entered (system error " + std::to_string(rc) + ")";
    }
}

// Mount points and sockets are no files of the drive's own: leaving them out loses nothing
// (symbolic links, FIFOs and device nodes are recorded as what they are). Everything else left
// out is a file the user may miss.
bool is_loss(platform::LeftOutReason reason) {
    switch (reason) {
        case platform::LeftOutReason::SymbolicLink:
        case platform::LeftOutReason::OtherFileSystem:
        case platform::LeftOutReason::SpecialFile:
            return false;
        default:
            return true;
    }
}

// One directory of the scan: its drive-letter path is `path` (a CCMAXPATH buffer shared by the
// whole scan; each level appends its own part and cuts it off again).
class Scan {
  public:
    explicit Scan(char drive) : drive_(drive), path_(CCMAXPATH, '\0') {}

    CCBACK_RET run(CCFILSET_HANDLE root) {
        if (!node_path(drive_, root, path_.data())) return CCBACK_SCAN_FAILED;
        root_length_ = std::strlen(path_.data());
        return directory(root, root_length_, true);
    }

  private:
    // Makes the path of the directory in path_[0, length) current, lists it into `dir` and scans
    // its subdirectories. A subdirectory that cannot be entered is reported and left out; the
    // directory the scan began with must be entered.
    CCBACK_RET directory(CCFILSET_HANDLE dir, std::size_t length, bool top) {
        path_[length] = 0;
        if (APIRET rc = DosSetCurrentDir(path_.data())) {
            if (top) return CCBACK_SCAN_FAILED;
            left_out(path_.data(), error_text(rc));
            return CCBACK_SCAN_OK;
        }
        if (list(dir, length) != CCBACK_SCAN_OK) return CCBACK_SCAN_FAILED;
        // The subdirectories, first in first out, each completely before the next.
        CCQUEUE_HANDLE queue = dir->DirInfo->Queue;
        for (;;) {
            CCFILSET_HANDLE sub = nullptr;
            const CCQUEUE_RET q = ccqueue_dequeue(queue, &sub, sizeof sub);
            if (q == CCQUEUE_EMPTY) return CCBACK_SCAN_OK;
            if (q != CCQUEUE_OK) return CCBACK_SCAN_FAILED;
            const std::size_t sublength = append(length, sub->Name);
            if (directory(sub, sublength, false) != CCBACK_SCAN_OK) return CCBACK_SCAN_FAILED;
        }
    }

    // path_ + "\" + name (no second backslash after the root's); the new length.
    std::size_t append(std::size_t length, PCSZ name) {
        std::size_t at = length;
        if (path_[at - 1] != '\\') path_[at++] = '\\';
        const std::size_t n = std::strlen(name);
        std::memcpy(path_.data() + at, name, n);
        path_[at + n] = 0;
        return at + n;
    }

    CCBACK_RET list(CCFILSET_HANDLE dir, std::size_t length) {
        FILEFINDBUF4 buf{};
        HDIR hdir = HDIR_SYSTEM;
        ULONG count = 1;
        APIRET rc =
            DosFindFirst("*.*", &hdir,
                         FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED,
                         &buf, sizeof buf, &count, FIL_QUERYEASIZE);
        while (rc == NO_ERROR && !get_abort_status()) {
            if (insert(dir, length, buf) != CCBACK_SCAN_OK) {
                DosFindClose(hdir);
                return CCBACK_SCAN_FAILED;
            }
            count = 1;
            rc = DosFindNext(hdir, &buf, sizeof buf, &count);
        }
        if (report_left_out(dir, hdir, length) != CCBACK_SCAN_OK) {
            DosFindClose(hdir);
            return CCBACK_SCAN_FAILED;
        }
        path_[length] = 0;
        // An abort leaves the last answer at success: the scan fails either way.
        if (rc != ERROR_NO_MORE_FILES) {
            DosFindClose(hdir);
            return CCBACK_SCAN_FAILED;
        }
        return DosFindClose(hdir) == NO_ERROR ? CCBACK_SCAN_OK : CCBACK_SCAN_FAILED;
    }

    // The path below the root of entry `name` of the directory in path_[0, length).
    std::string below_root(std::size_t length, std::string_view name) const {
        std::string path(path_.data() + root_length_, length - std::min(length, root_length_));
        if (!path.empty() && path.front() == '\\') path.erase(0, 1);
        if (!path.empty()) path += '\\';
        return path.append(name);
    }

    CCBACK_RET insert(CCFILSET_HANDLE dir, std::size_t length, const FILEFINDBUF4& e) {
        const std::string_view name(e.achName, e.cchName);
        if (excluded(name) || !within_limit(below_root(length, name))) return CCBACK_SCAN_OK;
        // Room for the drive letter path of the entry and, below a directory, a name or more.
        if (length + 1 + name.size() + 1 > CCMAXPATH) {
            path_[length] = 0;
            left_out(std::string(path_.data()) + "\\" + std::string(name), "path too long");
            return CCBACK_SCAN_OK;
        }
        const bool isdir = (e.attrFile & FILE_DIRECTORY) != 0;
        if (isdir) {
            // A directory that cannot be entered has no place in the tree: it would be backed up
            // as an empty one. The search keeps its own handle on the listed folder.
            append(length, e.achName);
            APIRET rc = DosSetCurrentDir(path_.data());
            std::string why = rc != NO_ERROR ? error_text(rc) : std::string();
            if (rc == NO_ERROR) {
                // A folder that may be entered but not read (mode 0711, a home folder) cannot be
                // listed: it is left out, never backed up as an empty folder.
                platform::UniqueFd listing;
                rc = platform::open_object(path_.data(), O_RDONLY | O_DIRECTORY, listing);
                const std::string reason = take_dos_error_reason();
                if (rc != NO_ERROR) {
                    why = "cannot be listed (" + (reason.empty() ? error_text(rc) : reason) + ")";
                }
            }
            if (rc != NO_ERROR) {
                left_out(path_.data(), why);
                path_[length] = 0;
                return CCBACK_SCAN_OK;
            }
            path_[length] = 0;
        }
        const CVTIME_TIMESTAMP created = cvtime_from_fdatetime(e.fdateCreation, e.ftimeCreation);
        const CVTIME_TIMESTAMP accessed =
            cvtime_from_fdatetime(e.fdateLastAccess, e.ftimeLastAccess);
        const CVTIME_TIMESTAMP written = cvtime_from_fdatetime(e.fdateLastWrite, e.ftimeLastWrite);
        CCFILSET_HANDLE node = nullptr;
        const CCFILSET_RET rc =
            isdir ? insert_ccfilset_dir(dir, e.achName, e.attrFile, created, accessed, written,
                                        e.cbFile, e.cbFileAlloc, e.cbList, nullptr, 0, &node)
                  : insert_ccfilset_file(dir, e.achName, e.attrFile, created, accessed, written,
                                         e.cbFile, e.cbFileAlloc, e.cbList, nullptr, 0, &node);
        if (rc != CCFILSET_RC_OK) return CCBACK_SCAN_FAILED;
        if (isdir && ccqueue_enqueue(dir->DirInfo->Queue, &node, sizeof node) != CCQUEUE_OK) {
            return CCBACK_SCAN_FAILED;
        }
        return CCBACK_SCAN_OK;
    }

    // The entries the search passed over: symbolic links go into the tree as links (recorded
    // with their targets, never followed); the rest are reported.
    CCBACK_RET report_left_out(CCFILSET_HANDLE dir, HDIR hdir, std::size_t length) {
        if (platform::find_left_out(hdir, left_out_) != NO_ERROR) return CCBACK_SCAN_OK;
        for (const platform::LeftOutEntry& e : left_out_) {
            if (!within_limit(below_root(length, e.name))) continue;
            path_[length] = 0;
            std::string path(path_.data());
            if (path.back() != '\\') path += '\\';
            path += e.name;
            if (e.reason == platform::LeftOutReason::SymbolicLink ||
                e.reason == platform::LeftOutReason::SpecialFile) {
                bool inserted = false;
                if (insert_special(dir, path, e.name, e.reason, inserted) != CCBACK_SCAN_OK)
                    return CCBACK_SCAN_FAILED;
                if (inserted) continue;  // else a socket: left out below
            }
            const std::string reason(platform::left_out_reason_text(e.reason));
            if (is_loss(e.reason)) {
                left_out(path, reason);
            } else {
                log_line(path + ": " + reason + ", left out");
            }
        }
        path_[length] = 0;
        return CCBACK_SCAN_OK;
    }

    // A file node for the link, FIFO or device node `name` of `dir` (drive-letter path `path`),
    // with its own times; `inserted` false for a socket, which has nothing to record. One that
    // cannot be recorded is reported.
    CCBACK_RET insert_special(CCFILSET_HANDLE dir, const std::string& path, const std::string& name,
                              platform::LeftOutReason reason, bool& inserted) {
        inserted = true;
        if (name.find('\\') != std::string::npos) {
            left_out(path, "backslash in the name");
            return CCBACK_SCAN_OK;
        }
        if (path.size() + 1 > CCMAXPATH) {
            left_out(path, "path too long");
            return CCBACK_SCAN_OK;
        }
        const bool link = reason == platform::LeftOutReason::SymbolicLink;
        std::string target;
        platform::HostNode special;
        platform::HostMeta facts;
        const APIRET rc = link ? platform::query_link(path.c_str(), target, facts)
                               : platform::query_node(path.c_str(), special, facts);
        if (rc == ERROR_FILE_NOT_FOUND) return CCBACK_SCAN_OK;  // gone since the listing
        if (rc != NO_ERROR) {
            if (link) left_out(path, "symbolic link that cannot be read");
            inserted = link;
            return CCBACK_SCAN_OK;
        }
        const auto stamp = [](std::int64_t seconds) {
            FDATE date{};
            FTIME time{};
            platform::fdatetime_from_host(seconds, date, time);
            return cvtime_from_fdatetime(date, time);
        };
        const ULONG attrib = FILE_ARCHIVED | (name.front() == '.' ? FILE_HIDDEN : 0);
        CCFILSET_HANDLE node = nullptr;
        if (insert_ccfilset_file(dir, name.c_str(), attrib, stamp(facts.mtime), stamp(facts.atime),
                                 stamp(facts.mtime), 0, 0, 0, nullptr, 0,
                                 &node) != CCFILSET_RC_OK) {
            return CCBACK_SCAN_FAILED;
        }
        node->IsLink = link ? TRUE : FALSE;
        node->IsNode = link ? FALSE : TRUE;
        return CCBACK_SCAN_OK;
    }

    char drive_;
    std::string path_;
    std::size_t root_length_ = 0;  // of the root's path ("C:\\")
    std::vector<platform::LeftOutEntry> left_out_;
};

}  // namespace

CCBACK_RET ccback_set_default_drive(char driveid) {
    return DosSetDefaultDisk(ULONG(static_cast<unsigned char>(driveid)) - 64) == NO_ERROR
               ? CCBACK_SCAN_OK
               : CCBACK_SCAN_FAILED;
}

CCBACK_RET ccback_full_path_build(PSZ name, CCFILSET_HANDLE handle) {
    ULONG disk = 0, logical = 0;
    if (DosQueryCurrentDisk(&disk, &logical) != NO_ERROR) {
        name[0] = 0;
        return CCBACK_SCAN_FAILED;
    }
    return node_path(platform::drive_letter(disk), handle, name) ? CCBACK_SCAN_OK
                                                                 : CCBACK_SCAN_FAILED;
}

void set_ccback_scan_limit(std::vector<std::string> paths) { scan_limit = std::move(paths); }

CCBACK_RET ccback_build(CCFILSET_HANDLE dir_node) {
    if (dir_node == nullptr || dir_node->DirInfo == nullptr) return CCBACK_SCAN_FAILED;
    ULONG disk = 0, logical = 0;
    if (DosQueryCurrentDisk(&disk, &logical) != NO_ERROR) return CCBACK_SCAN_FAILED;
    Scan scan(platform::drive_letter(disk));
    return scan.run(dir_node);
}
