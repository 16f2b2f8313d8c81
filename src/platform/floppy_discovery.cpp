/*
 * Finds floppy drives by scanning the sysfs block directory: entries named fd… are controller
 * drives, and removable devices whose size is a standard floppy's, or whose size is 0 and whose
 * model mentions floppy or fd, are USB drives. list_floppy_drives adds the devices bound to A: and
 * B: in the drive table, appending any the scan missed. describe_floppy_medium opens a device
 * through a FloppyDevice on the shared device system, reads sector 0, and words the result from
 * the error code or the FAT12 parameter block.
 */
#include "platform/floppy_discovery.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/doserror.h"
#include "platform/fat12volume.h"
#include "platform/floppy_device.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// An unset or empty variable falls back to /sys, so tests can point the whole scan at a prepared
// tree.
std::string sysfs_root() {
    const char* root = std::getenv("CORVANE_SYSFS_ROOT");
    return root != nullptr && root[0] != '\0' ? root : "/sys";
}

// The first line of a sysfs attribute, without the spaces the kernel pads it with.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // Example: "  TEAC    " becomes "TEAC". A missing file or a line of only spaces leaves first
    // at npos and gives an empty string.
    const auto first = line.find_first_not_of(' ');
    const auto last = line.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

std::uint64_t number(const std::string& text) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // Text with no leading digits, such as an empty attribute, counts as 0. Trailing text after
    // the digits is ignored.
    return end != text.c_str() ? std::uint64_t(v) : 0;
}

}  // namespace

std::optional<FloppyDriveType> floppy_type_of_size(std::uint64_t bytes) {
    for (const FloppyDriveType type : {FloppyDriveType::k360K, FloppyDriveType::k720K,
                                       FloppyDriveType::k1_2M, FloppyDriveType::k1_44M,
                                       FloppyDriveType::k2_88M}) {
        // Only an exact byte count matches, and the first kind in the list wins.
        if (floppy_drive_geometry(type).bytes() == bytes) return type;
    }
    return std::nullopt;
}

std::vector<FoundFloppyDrive> find_floppy_drives() {
    std::vector<FoundFloppyDrive> controller, usb;
    std::error_code ec;
    // The error_code overload means a missing block directory yields no entries instead of
    // throwing.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(sysfs_root()) / "block", ec)) {
        const std::string name = e.path().filename().string();
        // rfind at position 0 is a prefix test: "fd0" matches, "sdb" does not.
        if (name.rfind("fd", 0) == 0) {
            controller.push_back({"/dev/" + name, "floppy controller"});
            continue;
        }
        // A removable disk of floppy size (the size is counted in 512-byte sectors); a drive
        // without a medium has the size 0 and is taken for a floppy drive by its model name
        // ("FD-05PUB", "USB-FDU", "USB Floppy"), as the system tells no more.
        if (attribute(e.path() / "removable") != "1") continue;
        const std::uint64_t bytes = number(attribute(e.path() / "size")) * 512;
        const std::string vendor = attribute(e.path() / "device" / "vendor");
        const std::string model = attribute(e.path() / "device" / "model");
        std::string lower = model;
        // The model is lowercased first, so "USB-FDU" and "USB Floppy" both match.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        const bool named_floppy = lower.find("floppy") != std::string::npos || lower.find("fd") != std::string::npos;
        if (!floppy_type_of_size(bytes) && !(bytes == 0 && named_floppy)) continue;
        std::string what = "USB";
        // Example: vendor "TEAC" and model "FD-05PUB" give "USB: TEAC FD-05PUB"; with neither,
        // just "USB".
        if (!vendor.empty() || !model.empty()) what += ": " + vendor + (vendor.empty() ? "" : " ") + model;
        usb.push_back({"/dev/" + name, what});
    }
    auto by_name = [](const FoundFloppyDrive& a, const FoundFloppyDrive& b) { return a.device < b.device; };
    std::sort(controller.begin(), controller.end(), by_name);
    std::sort(usb.begin(), usb.end(), by_name);
    // Controller drives come before USB drives, and each group stays sorted by device path.
    controller.insert(controller.end(), usb.begin(), usb.end());
    return controller;
}

std::vector<ListedFloppyDrive> list_floppy_drives() {
    std::vector<ListedFloppyDrive> listed;
    for (FoundFloppyDrive& d : find_floppy_drives()) listed.push_back({std::move(d), {}});
    const DriveTable& table = DriveTable::instance();
    for (char letter : {'A', 'B'}) {
        const auto binding = table.floppy(letter);
        if (!binding || binding->kind != FloppyKind::Device) continue;
        auto at = std::find_if(listed.begin(), listed.end(), [&](const ListedFloppyDrive& l) {
            return l.drive.device == binding->path;
        });
        // A bound device that the scan did not find, such as a loop device, is appended here with
        // the description "block device".
        if (at == listed.end()) {
            at = listed.insert(listed.end(),
                               ListedFloppyDrive{FoundFloppyDrive{binding->path, "block device"}, ""});
        }
        // Example: when A: and B: are bound to one device, its letters become "A: B:".
        at->letters += std::string(at->letters.empty() ? "" : " ") + letter + ":";
    }
    return listed;
}

std::string floppy_device_access_hint(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return {};
    const group* g = ::getgrgid(st.st_gid);
    // No hint is given when the group is unknown, when it is gid 0, or when the group lacks read
    // permission.
    if (g == nullptr || st.st_gid == 0 || (st.st_mode & S_IRGRP) == 0) return {};
    return std::string(" (members of the group ") + g->gr_name + " may use it)";
}

std::string describe_floppy_medium(const std::string& device) {
    // k1_44M is only the fallback type, used when the driver does not name one.
    FloppyDevice drive(device, FloppyDriveType::k1_44M, floppy_device_system());
    std::array<BYTE, FLOPPY_SECTOR_SIZE> boot{};
    errno = 0;
    APIRET rc = drive.check_ready();
    if (rc == NO_ERROR) rc = drive.read_sectors(floppy_drive_geometry(drive.drive_type()), 0, boot);
    if (rc == ERROR_NOT_READY) return "no disk";
    if (rc == ERROR_ACCESS_DENIED) return "Permission denied" + floppy_device_access_hint(device);
    if (rc != NO_ERROR) return "unformatted";
    Fat12Layout layout;
    if (parse_fat12_boot_sector(boot, layout) != NO_ERROR) return "unformatted";
    // The kind comes from the boot sector's total sector count times 512; any other count reads as
    // plain FAT12.
    const auto type = floppy_type_of_size(std::uint64_t(layout.total_sectors) * FLOPPY_SECTOR_SIZE);
    return type ? "formatted as " + std::string(floppy_drive_type_name(*type)) : "formatted (FAT12)";
}

}  // namespace platform
