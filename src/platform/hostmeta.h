// What Linux keeps about a file or folder beyond the attribute bits of dosinfo.h: the permission
// bits, the owner by number and by name, the last-write and last-access times to the
// nanosecond; read from an object of a hard drive and set on one. Objects are reached as the
// Dos... calls reach them: by an open handle, or by a drive-letter path from the drive's root
// without following a link anywhere (hostfs.h).
//
// Threads: any thread. The name lookups are cached for the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basetypes.h"
#include "platform/dosfile.h"

namespace platform {

struct HostMeta {
    ULONG mode = 0;  // permission bits, 07777
    ULONG uid = 0, gid = 0;
    std::int64_t mtime = 0, atime = 0;  // seconds since the epoch
    ULONG mtime_ns = 0, atime_ns = 0;
    // Which object it is and how many names it has (a file's hard links).
    std::uint64_t dev = 0, ino = 0, nlink = 0;
    bool holes = false;  // a file with holes (read through an open handle only)
};

// The facts of the file open in `handle` (DosOpen on a hard drive), or of the object `dospath`
// names (a link at its end is not followed: its own facts). 0 or a system error number (6 an
// unknown handle, those of open_object for a path).
APIRET query_handle_meta(HFILE handle, HostMeta& out);
APIRET query_path_meta(PCSZ dospath, HostMeta& out);

// The name of a user or group number ("" when it has none); the number of a name (false when no
// such user or group exists here).
std::string user_name(ULONG uid);
std::string group_name(ULONG gid);
bool user_number(const std::string& name, ULONG& uid);
bool group_number(const std::string& name, ULONG& gid);

// What is to be set; a part whose flag is false is left as it is. The owner goes first (a
// change of owner clears the set-id bits), then the mode, then the times.
struct HostMetaChange {
    bool set_owner = false;
    ULONG uid = 0, gid = 0;
    bool set_mode = false;
    ULONG mode = 0;  // 07777
    bool set_times = false;
    std::int64_t mtime = 0, atime = 0;
    ULONG mtime_ns = 0, atime_ns = 0;
};
// On the file open in `handle`, or on the object `dospath` names (never through a link: a link
// at the end of the path is refused with 5). 0 or the system error number of the first part that
// failed (the parts before it are set).
APIRET apply_handle_meta(HFILE handle, const HostMetaChange& change);
APIRET apply_path_meta(PCSZ dospath, const HostMetaChange& change);

// The symbolic link `dospath` names (the folders on the way reached without links): its target
// as it stands, never resolved, and its own facts. 0; 2 missing; 5 no longer a link (or no
// permission); those of open_parent.
APIRET query_link(PCSZ dospath, std::string& target, HostMeta& out);

// Makes `dospath` a symbolic link to `target` (any bytes, pointing anywhere: it is written, not
// followed), with the owner and times of `change` (its mode means nothing for a link). The link
// is made under a new name of its own beside it and renamed into place, so that what stood at
// the name is replaced only with `replace` (and a folder never), and nothing is ever created
// through a link. 0; 110 the name is taken and `replace` is false; 5 a folder stands there;
// those of open_parent and of the system.
APIRET create_link(PCSZ dospath, const std::string& target, const HostMetaChange& change,
                   bool replace);

// Makes the new name `dospath` (which must not exist) a further name (hard link) of the file
// `first` names. Both paths are reached from the drive's root without links; `first` must still
// be the plain file it was when it was restored (device `dev`, inode `ino`), else 5 and nothing
// is made; a link at either name is never followed. Nothing of the file's facts changes (the
// names share them). 0; 110 the name is taken; 5; those of open_parent and of the system (such
// as a file system without hard links, or a file with as many names as it can have).
APIRET create_hardlink(PCSZ dospath, PCSZ first, std::uint64_t dev, std::uint64_t ino);

// A FIFO or device node: its kind and, for a device, its numbers.
struct HostNode {
    static constexpr ULONG kFifo = 1, kCharDevice = 2, kBlockDevice = 3;
    ULONG type = 0;
    ULONG major = 0, minor = 0;
};

// The FIFO or device node `dospath` names (reached as query_link reaches a link) and its facts.
// 5 when it is none (a socket, a file).
APIRET query_node(PCSZ dospath, HostNode& node, HostMeta& out);

// Makes `dospath` the FIFO or device node `node` as create_link makes a link, with the owner,
// mode and times of `change`. Device nodes need root (5 otherwise).
APIRET create_node(PCSZ dospath, const HostNode& node, const HostMetaChange& change,
                   bool replace);

// The process's file-mode creation mask, read without changing it (a file read: once per run).
ULONG process_umask();
// Whether the process may set owners and every mode bit (effective user 0).
bool running_as_root();

}  // namespace platform
