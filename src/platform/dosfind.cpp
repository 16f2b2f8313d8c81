/*
 * Runs directory searches over a drive's host folder. DosFindFirst resolves the spec, opens its
 * folder and collects the matching names (all of them sorted when the pattern has wildcards, else
 * the one literal name), then packs records into the caller's buffer. DosFindNext goes on from the
 * stored position, and DosFindClose drops the search. Searches live in a table keyed by handle and
 * guarded by table_mutex, held as shared_ptr so that one found can be used outside the lock.
 * Entries passed over for a reason are gathered per search until find_left_out hands them out.
 */
#include "platform/dosfind.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dosea_private.h"
#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/hostfs.h"

namespace platform {
namespace {

// Largest size a record's ULONG cbFile can hold; a larger regular file is left out as TooLarge.
constexpr std::uint64_t kLargestSize = 0xFFFFFFFF;
// Counts every table entry, HDIR_SYSTEM's included; HDIR_CREATE beyond it gives
// ERROR_NO_MORE_SEARCH_HANDLES.
constexpr std::size_t kMaxSearches = 4096;
// Bits an entry may carry only when the mask grants them; read-only and archived never exclude an
// entry.
constexpr ULONG kMayHave = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;

// One search: the folder, the matching names in order, and where the next entry comes from.
struct Search {
    // Reset to invalid when a search is kept only for its left-out entries, which makes
    // DosFindNext report no more files.
    UniqueFd dir;
    std::uint64_t mount = 0;  // the folder's file system: entries elsewhere are mount points
    std::vector<std::string> names;
    // Moves past skipped and written entries but not past one that did not fit, so a NoRoom entry
    // is tried again on the next call.
    std::size_t next = 0;
    ULONG attributes = 0;
    ULONG level = 0;
    // Grows across DosFindNext calls until find_left_out swaps it out.
    std::vector<LeftOutEntry> left_out;
};

std::mutex table_mutex;
std::map<HDIR, std::shared_ptr<Search>> searches;  // HDIR_SYSTEM included while it has one
// Starts at 2; allocation skips numbers in use and the HDIR_SYSTEM and HDIR_CREATE values.
HDIR next_handle = 2;

bool has_wildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Bytewise "*" and "?" matching, backtracking to the last "*" only.
bool glob(std::string_view pattern, std::string_view name) {
    // Case-sensitive. Example "a*c" against "abc": 'a' matches, '*' sets star=1 and resume=1, 'c'
    // fails on 'b', so p=2 and n=2, then 'c' matches and p reaches 3, the pattern's end: true.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A trailing ".*" also matches a name without an extension: "*.*" matches every name.
bool matches(std::string_view pattern, std::string_view name) {
    // Example "*.*" against "README": the first glob fails for lack of a dot, then "*" matches.
    if (glob(pattern, name)) return true;
    return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
           glob(pattern.substr(0, pattern.size() - 2), name);
}

bool attributes_match(ULONG attr, ULONG mask) {
    // The mask's second byte holds must-have bits: 0x1010 lists only directories, while 0x0010
    // merely lets directories in beside files.
    const ULONG must = (mask >> 8) & 0xFF;
    return (attr & kMayHave & ~mask) == 0 && (attr & must) == must;
}

ULONG fixed_size(ULONG level) {
    // The byte just before achName holds the name's length, written by put_record.
    return level == FIL_STANDARD ? ULONG(offsetof(FILEFINDBUF3, achName))
                                 : ULONG(offsetof(FILEFINDBUF4, achName));
}

// Writes one record at `at`: the fixed part as the level has it, the name and its zero byte.
ULONG put_record(BYTE* at, ULONG level, const FILESTATUS3& info, ULONG cbList,
                 const std::string& name) {
    // Zero-initialised, so oNextEntryOffset stays 0 unless fill later links a following record.
    FILEFINDBUF4 rec{};
    rec.fdateCreation = info.fdateCreation;
    rec.ftimeCreation = info.ftimeCreation;
    rec.fdateLastAccess = info.fdateLastAccess;
    rec.ftimeLastAccess = info.ftimeLastAccess;
    rec.fdateLastWrite = info.fdateLastWrite;
    rec.ftimeLastWrite = info.ftimeLastWrite;
    rec.cbFile = info.cbFile;
    rec.cbFileAlloc = info.cbFileAlloc;
    rec.attrFile = info.attrFile;
    rec.cbList = cbList;
    const ULONG fixed = fixed_size(level);
    // Level 1 has no cbList: its name length follows attrFile directly.
    std::memcpy(at, &rec, offsetof(FILEFINDBUF4, cbList));
    if (level == FIL_QUERYEASIZE) std::memcpy(at + offsetof(FILEFINDBUF4, cbList), &rec.cbList, 4);
    at[fixed - 1] = UCHAR(name.size());
    std::memcpy(at + fixed, name.data(), name.size());
    at[fixed + name.size()] = 0;
    // Bytes taken by the record, its terminating zero included.
    return fixed + ULONG(name.size()) + 1;
}

enum class Next { Written, End, NoRoom };

// Hands out the next entry of `s` that is listed into `at` (`room` bytes), passing over and
// noting what is left out.
Next next_entry(Search& s, BYTE* at, ULONG room, ULONG& length) {
    for (; s.next < s.names.size(); ++s.next) {
        const std::string& name = s.names[s.next];
        HostStat st;
        // A name that vanished since the listing is skipped silently; any other stat failure is
        // noted as Unreadable.
        if (int e = stat_at(s.dir.get(), name.c_str(), st)) {
            if (e != ENOENT) s.left_out.push_back({name, LeftOutReason::Unreadable});
            continue;  // gone since the listing
        }
        if (S_ISLNK(st.mode)) {
            s.left_out.push_back({name, LeftOutReason::SymbolicLink});
            continue;
        }
        if (!S_ISREG(st.mode) && !S_ISDIR(st.mode)) {
            s.left_out.push_back({name, LeftOutReason::SpecialFile});
            continue;
        }
        // An attribute mismatch is skipped without being noted as left out.
        if (!attributes_match(host_attributes(st, name), s.attributes)) continue;
        // An entry whose device differs from the folder's is a mount point of another file system.
        if (st.mount != s.mount) {
            s.left_out.push_back({name, LeftOutReason::OtherFileSystem});
            continue;
        }
        if (S_ISREG(st.mode) && st.size > kLargestSize) {
            s.left_out.push_back({name, LeftOutReason::TooLarge});
            continue;
        }
        if (!host_name_representable(name)) {
            s.left_out.push_back({name, LeftOutReason::NameNotRepresentable});
            continue;
        }
        // Checked after every filter, so only a listable entry can stop the fill for want of room.
        if (fixed_size(s.level) + name.size() + 1 > room) return Next::NoRoom;
        FILESTATUS3 info{};
        host_file_status(st, name, info);
        const ULONG cbList = s.level == FIL_QUERYEASIZE ? ea_list_size({s.dir.get(), name}) : 0;
        length = put_record(at, s.level, info, cbList, name);
        ++s.next;
        return Next::Written;
    }
    return Next::End;
}

// Fills a buffer with up to *count entries; *count receives the number written.
APIRET fill(Search& s, PVOID buf, ULONG cb, PULONG count) {
    BYTE* out = static_cast<BYTE*>(buf);
    const ULONG wanted = *count;
    ULONG written = 0, end = 0, last = 0;
    while (written < wanted) {
        // Records after the first start on 4-byte boundaries. Example: a first record of 27 bytes
        // ends at 27, so the second goes at 28.
        const ULONG at = written == 0 ? 0 : (end + 3) & ~ULONG(3);
        ULONG length = 0;
        // Clamping keeps the pointer inside the buffer; room 0 past its end makes next_entry
        // answer NoRoom.
        const Next r = next_entry(s, out + std::min(at, cb), at < cb ? cb - at : 0, length);
        if (r == Next::End) break;
        if (r == Next::NoRoom) {
            // Not even one record fits: the count is 0 and the entry stays for a retry with a
            // larger buffer.
            if (written == 0) return *count = 0, ERROR_BUFFER_OVERFLOW;
            break;
        }
        if (written > 0) {
            const ULONG offset = at - last;
            // Links the previous record to this one through its first four bytes, the distance
            // between their starts.
            std::memcpy(out + last, &offset, 4);
        }
        last = at;
        end = at + length;
        ++written;
    }
    *count = written;
    return written == 0 ? ERROR_NO_MORE_FILES : NO_ERROR;
}

// Opens the folder of a file spec and collects the names that match its pattern, sorted.
APIRET start(PCSZ spec, Search& s) {
    char letter = 0;
    std::string rel;
    if (APIRET rc = resolve_host(spec, letter, rel)) return rc;
    const auto slash = rel.rfind('/');
    const std::string pattern = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    // A spec naming a drive's root or ending in a slash has nothing to match.
    if (pattern.empty()) return ERROR_NO_MORE_FILES;  // the root has no name to match
    const bool listing = has_wildcards(pattern);
    // Without wildcards the folder is opened only as a path and the name is taken literally;
    // next_entry's stat decides whether it exists.
    if (APIRET rc = open_host(letter, folder,
                              listing ? O_RDONLY | O_DIRECTORY : O_PATH | O_DIRECTORY, s.dir)) {
        // The folder of the search pattern: not finding it is "path not found".
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
    }
    // Looking up "." asks for search permission, which every entry will need.
    HostStat st;
    // Fails here with a permission error instead of leaving every entry out as unreadable.
    if (int e = stat_at(s.dir.get(), ".", st)) return dos_error_from_errno(e);
    s.mount = st.mount;
    if (!listing) {
        s.names.push_back(pattern);
        return NO_ERROR;
    }
    // fdopendir takes a duplicate so that closedir leaves s.dir open for the later stat calls.
    DIR* d = ::fdopendir(::fcntl(s.dir.get(), F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return dos_error_from_errno(errno);
    // Cleared so that readdir's null at the end can be told from a failure.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name != "." && name != ".." && matches(pattern, name)) s.names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) return dos_error_from_errno(error);
    // Bytewise order, the same on every run whatever order the host lists in.
    std::sort(s.names.begin(), s.names.end());
    return NO_ERROR;
}

std::shared_ptr<Search> find_search(HDIR h) {
    // The returned copy keeps the search alive even if another thread closes its handle meanwhile.
    std::lock_guard lock(table_mutex);
    auto it = searches.find(h);
    return it == searches.end() ? nullptr : it->second;
}

}  // namespace

APIRET find_left_out(HDIR hdir, std::vector<LeftOutEntry>& out) {
    out.clear();
    auto s = find_search(hdir);
    // HDIR_SYSTEM without a search is not an error: the list is just empty.
    if (!s) return hdir == HDIR_SYSTEM ? NO_ERROR : ERROR_INVALID_HANDLE;
    // Swapping hands the entries over and leaves the search's list empty, so each is reported
    // once.
    out.swap(s->left_out);
    return NO_ERROR;
}

std::string_view left_out_reason_text(LeftOutReason reason) {
    switch (reason) {
        case LeftOutReason::SymbolicLink:
            return "symbolic link";
        case LeftOutReason::OtherFileSystem:
            return "mount point of another file system";
        case LeftOutReason::SpecialFile:
            return "FIFO, socket or device";
        case LeftOutReason::TooLarge:
            return "4 GiB or larger";
        case LeftOutReason::NameNotRepresentable:
            return "backslash in the name";
        case LeftOutReason::Unreadable:
            return "cannot be read";
    }
    // Reached only by a value outside the enumerators.
    return "cannot be read";
}

}  // namespace platform

using namespace platform;

APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf, ULONG cbBuf,
                    PULONG pcFileNames, ULONG ulInfoLevel) {
    if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr ||
        pcFileNames == nullptr || *pcFileNames == 0)
        return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYEASIZE) return ERROR_INVALID_LEVEL;
    const HDIR requested = *phdir;
    {
        // A handle given again ends its search first; the system handle always may be.
        std::lock_guard lock(table_mutex);
        // A reused handle's old search is erased before the new one starts, so it stays closed
        // even if the new search fails.
        if (requested != HDIR_CREATE) {
            if (requested != HDIR_SYSTEM && !searches.count(requested)) return ERROR_INVALID_HANDLE;
            searches.erase(requested);
        } else if (searches.size() >= kMaxSearches) {
            return ERROR_NO_MORE_SEARCH_HANDLES;
        }
    }
    auto s = std::make_shared<Search>();
    s->attributes = flAttribute;
    s->level = ulInfoLevel;
    APIRET rc = start(pszFileSpec, *s);
    if (rc == NO_ERROR) {
        rc = fill(*s, pfindbuf, cbBuf, pcFileNames);
    } else {
        *pcFileNames = 0;
    }
    // A search that found nothing keeps a handle only for the entries it left out.
    const bool keep = rc == NO_ERROR || (rc == ERROR_NO_MORE_FILES && !s->left_out.empty());
    if (!keep) return rc;
    // Closes the folder of a search that is kept but finished.
    if (rc != NO_ERROR) s->dir = UniqueFd();
    std::lock_guard lock(table_mutex);
    HDIR h = requested;
    if (h == HDIR_CREATE) {
        while (searches.count(next_handle) || next_handle == HDIR_SYSTEM ||
               next_handle == HDIR_CREATE)
            ++next_handle;
        h = next_handle++;
    }
    // A handle given by the caller is filled again under the same number.
    searches[h] = std::move(s);
    *phdir = h;
    return rc;
}

APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    if (pfindbuf == nullptr || pcFilenames == nullptr || *pcFilenames == 0)
        return ERROR_INVALID_PARAMETER;
    auto s = find_search(hDir);
    if (!s) {
        if (hDir != HDIR_SYSTEM) return ERROR_INVALID_HANDLE;
        *pcFilenames = 0;
        return ERROR_NO_MORE_FILES;
    }
    // The search kept only for its left-out entries has nothing more to list.
    if (!s->dir.valid()) return *pcFilenames = 0, ERROR_NO_MORE_FILES;
    return fill(*s, pfindbuf, cbfindbuf, pcFilenames);
}

APIRET DosFindClose(HDIR hDir) {
    std::lock_guard lock(table_mutex);
    // Closing HDIR_SYSTEM always succeeds, even when it has no search.
    if (searches.erase(hDir) == 0 && hDir != HDIR_SYSTEM) return ERROR_INVALID_HANDLE;
    return NO_ERROR;
}
