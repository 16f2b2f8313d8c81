// The floppy drives this system has: drives on the floppy controller (/dev/fdN) and removable
// block devices whose size is a floppy's, which is how USB floppy drives show themselves
// (/dev/sdX). Found in sysfs (/sys/block: the removable flag, the size, the vendor and model of
// the device); CORVANE_SYSFS_ROOT names another tree in its place (tests describe drives there).
// And what disk a drive holds: none, one formatted as a kind, or an unformatted one.
//
// Threads: any; nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/drives.h"

namespace platform {

struct FoundFloppyDrive {
    std::string device;       // "/dev/fd0", "/dev/sdb"
    std::string description;  // "floppy controller", "USB: TEAC FD-05PUB"
};

// The drives, controller drives first, each group in name order.
std::vector<FoundFloppyDrive> find_floppy_drives();

// The drives of find_floppy_drives and, after them, the devices bound to A: and B: that it did
// not find (a loop device, say: "block device"), each with the letters bound to it ("A:",
// "A: B:"; empty for none).
struct ListedFloppyDrive {
    FoundFloppyDrive drive;
    std::string letters;
};
std::vector<ListedFloppyDrive> list_floppy_drives();

// The kind of a disk of `bytes` bytes: 360K, 720K, 1.2M, 1.44M, 2.88M; nothing for other sizes.
std::optional<FloppyDriveType> floppy_type_of_size(std::uint64_t bytes);

// For a device the user may not open: " (members of the group disk may use it)" naming the
// device's group, or nothing when no group gives access.
std::string floppy_device_access_hint(const std::string& device);

// What the drive at `device` holds, in words: "no disk", "formatted as 1.44M", "unformatted",
// or the system's reason it cannot be read ("Permission denied: the group disk may use it").
std::string describe_floppy_medium(const std::string& device);

}  // namespace platform
