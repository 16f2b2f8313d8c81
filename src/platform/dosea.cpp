/*
 * Maps extended attributes onto host extended attributes in the "user." namespace: an EA named N
 * is stored as the host attribute "user.N", and host attributes without that prefix are ignored. A
 * target is a descriptor plus an optional entry name; an empty name means the descriptor itself,
 * otherwise the entry within that folder, not followed when it is a link. list_eas enumerates and
 * measures the EAs, and parse_gea2 and parse_fea2 check the packed lists that callers pass in.
 * ea_read_list, ea_write_list, ea_list_size and DosEnumAttribute build on these to read, write,
 * size and enumerate the lists.
 */
#include "platform/dosea.h"

#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dosea_private.h"
#include "platform/doserror.h"
#include "platform/hostfs.h"

namespace platform {
namespace {

constexpr std::string_view kPrefix = "user.";
// The prefix plus the longest EA name must fit the host's 255-byte limit on attribute names, which
// makes EA_HOST_MAX_NAME 250.
static_assert(kPrefix.size() + EA_HOST_MAX_NAME == 255);  // a host attribute name
// ea_read_list sizes its value buffer to this, so any value a host attribute can hold fits in one
// read.
constexpr std::size_t kHostValueMax = 65536;  // the largest value a host attribute can have
constexpr int kListAttempts = 4;              // readings of a list that keeps changing
// The header is a 4-byte offset, a 1-byte flag, a 1-byte name length and a 2-byte value length: 8
// bytes before the name.
constexpr ULONG kFea2Head = 8;                // oNextEntryOffset, fEA, cbName, cbValue
constexpr ULONG kGea2Head = 5;                // oNextEntryOffset, cbName

// Rounds up to a multiple of 4 (13 becomes 16, 16 stays 16), which is where every entry after the
// first starts.
ULONG align4(ULONG n) { return (n + 3) & ~ULONG(3); }

// memcpy reads and writes fields at any alignment, in host byte order.
ULONG get32(const BYTE* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
USHORT get16(const BYTE* p) {
    USHORT v;
    std::memcpy(&v, p, 2);
    return v;
}
void put32(BYTE* p, ULONG v) { std::memcpy(p, &v, 4); }
void put16(BYTE* p, USHORT v) { std::memcpy(p, &v, 2); }

// Either error means the file system offers no user attributes; callers treat that as "no EAs"
// when listing.
bool unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

std::string host_name(std::string_view name) {
    std::string n(kPrefix);
    n += name;
    return n;
}

// listxattrat (Linux 6.13) reads a folder entry's list without the /proc lookup that a path
// through the folder's descriptor costs: the directory search asks it of every entry. Its number
// is the same on the architectures that share the generic table; elsewhere the path serves.
#if defined(__NR_listxattrat)
constexpr long kListxattrat = __NR_listxattrat;
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr long kListxattrat = 465;
#else
constexpr long kListxattrat = -1;
#endif
// Starts true where no call number is known, and becomes true once the kernel answers ENOSYS, so
// later calls go straight to the fallback. It is atomic because it is shared by every call.
std::atomic<bool> listxattrat_absent{kListxattrat < 0};

// The path that reaches the target; l... calls do not follow its last component.
std::string path_of(const XattrTarget& t) { return proc_fd_path(t.fd, t.name); }

ssize_t xattr_list(const XattrTarget& t, char* buf, std::size_t size) {
    if (!t.name.empty() && !listxattrat_absent) {
        const long n =
            ::syscall(kListxattrat, t.fd, t.name.c_str(), AT_SYMLINK_NOFOLLOW, buf, size);
        // Only ENOSYS falls back; success or any other error is returned as the kernel gave it.
        if (n >= 0 || errno != ENOSYS) return n;
        listxattrat_absent = true;
    }
    // An open file (not an O_PATH descriptor) is asked directly, without the /proc lookup.
    if (t.name.empty()) {
        const ssize_t n = ::flistxattr(t.fd, buf, size);
        // EBADF (what a descriptor opened only for its path gives here) falls through to the /proc
        // path; other results are final.
        if (n >= 0 || errno != EBADF) return n;
    }
    const std::string path = path_of(t);
    return t.name.empty() ? ::listxattr(path.c_str(), buf, size)
                          : ::llistxattr(path.c_str(), buf, size);
}
ssize_t xattr_get(const XattrTarget& t, const std::string& name, void* buf, std::size_t size) {
    if (t.name.empty()) {
        const ssize_t n = ::fgetxattr(t.fd, name.c_str(), buf, size);
        if (n >= 0 || errno != EBADF) return n;
    }
    const std::string path = path_of(t);
    return t.name.empty() ? ::getxattr(path.c_str(), name.c_str(), buf, size)
                          : ::lgetxattr(path.c_str(), name.c_str(), buf, size);
}
// Setting and removing always go through the /proc path, whatever the descriptor is.
int xattr_set(const XattrTarget& t, const std::string& name, const void* value, std::size_t size) {
    const std::string path = path_of(t);
    return t.name.empty() ? ::setxattr(path.c_str(), name.c_str(), value, size, 0)
                          : ::lsetxattr(path.c_str(), name.c_str(), value, size, 0);
}
int xattr_remove(const XattrTarget& t, const std::string& name) {
    const std::string path = path_of(t);
    return t.name.empty() ? ::removexattr(path.c_str(), name.c_str())
                          : ::lremovexattr(path.c_str(), name.c_str());
}

struct EaName {
    std::string name;  // without the prefix
    ULONG size;        // of the value
};

// The object's EAs and the length of each value, in listing order. A list that changes between
// the listing and the reading of the lengths (a name gone, a list grown past the first count) is
// listed again; after kListAttempts readings it is inconsistent (255). More than 255 EAs or a
// value over 65535 bytes: 275. No user attributes on the file system: no EAs.
APIRET list_eas(const XattrTarget& t, std::vector<EaName>& out) {
    std::vector<char> names;
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        out.clear();
        // The first call, with no buffer, returns the size the list needs; the second reads the
        // list.
        const ssize_t need = xattr_list(t, nullptr, 0);
        if (need < 0) return unsupported(errno) ? NO_ERROR : dos_error_from_errno(errno);
        names.resize(std::size_t(need));
        const ssize_t got = need == 0 ? 0 : xattr_list(t, names.data(), names.size());
        // ERANGE means the list grew between the two calls, so it is read again.
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return unsupported(errno) ? NO_ERROR : dos_error_from_errno(errno);
        bool changed = false;
        for (std::size_t pos = 0; pos < std::size_t(got) && !changed;) {
            // strnlen keeps a name within the bytes actually returned, even when the last name has
            // no terminating zero.
            const std::string_view full(names.data() + pos,
                                        ::strnlen(names.data() + pos, std::size_t(got) - pos));
            pos += full.size() + 1;
            if (full.size() <= kPrefix.size() || full.substr(0, kPrefix.size()) != kPrefix)
                continue;
            // Checked before adding, so the EA one past EA_MAX_COUNT gives 275.
            if (out.size() == EA_MAX_COUNT) return ERROR_EAS_DIDNT_FIT;
            const std::string name(full);
            const ssize_t size = xattr_get(t, name, nullptr, 0);
            // A name that vanished between the listing and this read forces the whole list to be
            // read again.
            if (size < 0 && (errno == ENODATA || unsupported(errno))) {
                changed = true;
            } else if (size < 0) {
                return dos_error_from_errno(errno);
            } else if (std::size_t(size) > EA_MAX_VALUE) {
                return ERROR_EAS_DIDNT_FIT;
            } else {
                out.push_back({name.substr(kPrefix.size()), ULONG(size)});
            }
        }
        if (!changed) return NO_ERROR;
    }
    return ERROR_EA_LIST_INCONSISTENT;
}

// The name entries of a GEA2LIST, checked against its cbList.
APIRET parse_gea2(const GEA2LIST* gea, std::vector<std::string>& names, ULONG& oError) {
    const BYTE* base = reinterpret_cast<const BYTE*>(gea);
    const ULONG total = get32(base);
    // A list whose cbList cannot even cover its own 4-byte field is rejected at offset 0.
    if (total < 4) return oError = 0, ERROR_EA_LIST_INCONSISTENT;
    for (ULONG pos = 4; pos < total;) {
        if (total - pos < kGea2Head) return oError = pos, ERROR_EA_LIST_INCONSISTENT;
        const ULONG next = get32(base + pos);
        const BYTE cb = base[pos + 4];
        // This rejects an empty name, a name running past cbList, or a next offset too short to
        // hold this entry, its name and the zero after it. A name of 1 byte needs a next of at
        // least 7.
        if (cb == 0 || total - pos - kGea2Head < cb || (next != 0 && next < kGea2Head + cb + 1))
            return oError = pos, ERROR_EA_LIST_INCONSISTENT;
        names.emplace_back(reinterpret_cast<const char*>(base + pos + kGea2Head), cb);
        if (next == 0) break;
        // A next offset that reaches cbList or beyond is rejected. Every failure sets oError to
        // the offset of the offending entry.
        if (next >= total - pos) return oError = pos, ERROR_EA_LIST_INCONSISTENT;
        pos += next;
    }
    return NO_ERROR;
}

struct Fea2Entry {
    std::string name;
    // Points into the caller's FEA2LIST, so it is valid only while that list lives.
    const BYTE* value;
    USHORT size;
    ULONG offset;  // in the list, for oError
    BYTE flags;    // fEA
};

// The entries of an FEA2LIST, checked against its cbList.
APIRET parse_fea2(const FEA2LIST* fea, std::vector<Fea2Entry>& entries, ULONG& oError) {
    const BYTE* base = reinterpret_cast<const BYTE*>(fea);
    const ULONG total = get32(base);
    if (total < 4) return oError = 0, ERROR_EA_LIST_INCONSISTENT;
    for (ULONG pos = 4; pos < total;) {
        if (total - pos < kFea2Head) return oError = pos, ERROR_EA_LIST_INCONSISTENT;
        const ULONG next = get32(base + pos);
        const BYTE cb = base[pos + 5];
        const USHORT cv = get16(base + pos + 6);
        // An entry takes 8 header bytes, the name, its terminating zero and the value. A 4-byte
        // name with a 10-byte value needs 23 bytes.
        const ULONG size = kFea2Head + cb + 1 + cv;
        if (total - pos < size || (next != 0 && (next < size || next >= total - pos)))
            return oError = pos, ERROR_EA_LIST_INCONSISTENT;
        entries.push_back({std::string(reinterpret_cast<const char*>(base + pos + kFea2Head), cb),
                           base + pos + kFea2Head + cb + 1, cv, pos, base[pos + 4]});
        if (next == 0) break;
        pos += next;
    }
    return NO_ERROR;
}

// Writes one FEA2 or DENA2 entry at `at` (value only when given) and returns its length.
ULONG put_entry(BYTE* at, std::string_view name, ULONG value_size, const void* value) {
    put32(at, 0);
    at[4] = 0;
    at[5] = BYTE(name.size());
    put16(at + 6, USHORT(value_size));
    std::memcpy(at + kFea2Head, name.data(), name.size());
    at[kFea2Head + name.size()] = 0;
    ULONG len = kFea2Head + ULONG(name.size()) + 1;
    if (value != nullptr) {
        std::memcpy(at + len, value, value_size);
        len += value_size;
    }
    return len;
}

}  // namespace

ULONG ea_list_size(const XattrTarget& target) {
    std::vector<EaName> eas;
    // A list that cannot be read counts as an empty list of 4 bytes.
    if (list_eas(target, eas) != NO_ERROR) return 4;
    std::uint64_t total = 4;
    for (std::size_t i = 0; i < eas.size(); ++i) {
        const ULONG entry = kFea2Head + ULONG(eas[i].name.size()) + 1 + eas[i].size;
        // Padding goes between entries, not after the last. For "A" with a 3-byte value and "BB"
        // with none: 13 is padded to 16, then 11, for a total of 4 + 16 + 11 = 31.
        total += i + 1 < eas.size() ? align4(entry) : entry;
    }
    return ULONG(std::min<std::uint64_t>(total, 0xFFFFFFFF));
}

// The caller's cbList gives the room available, and on success it is rewritten with the length
// actually used. The first entry goes at offset 4 and each later one at the next 4-byte boundary,
// with the previous entry's next offset pointing to it.
APIRET ea_read_list(const XattrTarget& target, const GEA2LIST* gea, FEA2LIST* fea, ULONG& oError) {
    if (gea == nullptr || fea == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (APIRET rc = parse_gea2(gea, names, oError)) return rc;
    BYTE* out = reinterpret_cast<BYTE*>(fea);
    const ULONG room = get32(out);
    if (room < 4) return ERROR_BUFFER_OVERFLOW;
    std::vector<BYTE> value(kHostValueMax);
    ULONG end = 4;   // end of the list written so far
    ULONG last = 0;  // offset of the last entry written
    for (const std::string& name : names) {
        if (name.find('\0') != std::string::npos) return ERROR_INVALID_EA_NAME;
        const ssize_t got = xattr_get(target, host_name(name), value.data(), value.size());
        if (got < 0) {
            // A name gone since the enumeration, or one no host attribute can have.
            if (errno == ENODATA || unsupported(errno)) return ERROR_EA_LIST_INCONSISTENT;
            if (errno == ERANGE) return ERROR_INVALID_EA_NAME;
            return dos_error_from_errno(errno);
        }
        if (std::size_t(got) > EA_MAX_VALUE) return ERROR_EAS_DIDNT_FIT;
        const ULONG at = last == 0 ? 4 : align4(end);
        const std::uint64_t need =
            std::uint64_t(at) + kFea2Head + name.size() + 1 + std::size_t(got);
        if (need > room) return ERROR_BUFFER_OVERFLOW;
        if (last != 0) put32(out + last, at - last);
        end = at + put_entry(out + at, name, ULONG(got), value.data());
        last = at;
    }
    put32(out, end);
    return NO_ERROR;
}

// Every name is checked before anything changes, so a bad name leaves the object untouched. A host
// failure later on leaves the entries before it already applied, and oError gives the failing
// entry's offset.
APIRET ea_write_list(const XattrTarget& target, const FEA2LIST* fea, ULONG& oError) {
    if (fea == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<Fea2Entry> entries;
    if (APIRET rc = parse_fea2(fea, entries, oError)) return rc;
    for (const Fea2Entry& e : entries) {
        if (e.name.empty() || e.name.find('\0') != std::string::npos ||
            e.name.size() > EA_HOST_MAX_NAME) {
            oError = e.offset;
            return ERROR_INVALID_EA_NAME;
        }
    }
    for (const Fea2Entry& e : entries) {
        const std::string name = host_name(e.name);
        // A zero-length value deletes the EA unless FEA_KEEPEMPTY asks to keep it as an empty
        // attribute.
        const bool remove = e.size == 0 && (e.flags & FEA_KEEPEMPTY) == 0;
        // Gives the zero-length set a non-null pointer to pass.
        static const BYTE nothing = 0;
        const int r = remove ? xattr_remove(target, name)
                             : xattr_set(target, name, e.size == 0 ? &nothing : e.value, e.size);
        // Removing an EA that does not exist is not an error.
        if (r == 0 || (remove && errno == ENODATA)) continue;
        oError = e.offset;
        if (unsupported(errno)) return ERROR_EAS_NOT_SUPPORTED;
        if (errno == ERANGE || errno == E2BIG) return ERROR_EAS_DIDNT_FIT;
        return dos_error_from_errno(errno);
    }
    return NO_ERROR;
}

}  // namespace platform

using namespace platform;

// Only the name-and-size level is served. ulEntry counts from 1. A handle is turned into the open
// file's descriptor, while a path is opened for its path only; either way the descriptor itself is
// listed. Entries go into pvBuf from offset 0, with no cbList in front, until *pulCount entries
// are written or the next one's header and name no longer fit.
APIRET DosEnumAttribute(ULONG ulRefType, const void* pvFile, ULONG ulEntry, PVOID pvBuf,
                        ULONG cbBuf, PULONG pulCount, ULONG ulInfoLevel) {
    if (ulInfoLevel != ENUMEA_LEVEL_NO_VALUE) return ERROR_INVALID_LEVEL;
    if (pvFile == nullptr || pvBuf == nullptr || pulCount == nullptr || ulEntry == 0)
        return ERROR_INVALID_PARAMETER;
    UniqueFd fd;
    if (ulRefType == ENUMEA_REFTYPE_FHANDLE) {
        bool writable = false;
        std::string name;
        if (APIRET rc = host_handle(*static_cast<const HFILE*>(pvFile), fd, writable, name))
            return rc;
    } else if (ulRefType == ENUMEA_REFTYPE_PATH) {
        if (APIRET rc = open_object(static_cast<PCSZ>(pvFile), O_PATH, fd)) return rc;
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<EaName> eas;
    if (APIRET rc = list_eas({fd.get(), {}}, eas)) return rc;

    BYTE* out = static_cast<BYTE*>(pvBuf);
    const ULONG wanted = *pulCount;
    ULONG count = 0, end = 0, last = 0;
    for (std::size_t i = ulEntry - 1; i < eas.size() && count < wanted; ++i) {
        const ULONG at = count == 0 ? 0 : align4(end);
        if (std::uint64_t(at) + kFea2Head + eas[i].name.size() + 1 > cbBuf) break;
        if (count > 0) put32(out + last, at - last);
        end = at + put_entry(out + at, eas[i].name, eas[i].size, nullptr);
        last = at;
        ++count;
    }
    // Overflow is reported only when not even the first requested entry fits. Asking past the end,
    // such as entry 4 of 3, returns 0 entries with no error.
    if (count == 0 && wanted > 0 && ulEntry - 1 < eas.size()) return ERROR_BUFFER_OVERFLOW;
    *pulCount = count;
    return NO_ERROR;
}
