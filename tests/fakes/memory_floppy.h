// A floppy drive held in memory, for the FAT12 volume's tests and its fuzz target: the disk is a
// byte vector addressed linearly, and switches inject the faults of real disks (no disk, a
// write-protect tab, a write that fails on the n-th call). Also the four standard floppy
// layouts and a formatter that lays one of them out as a blank disk.
#pragma once

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "platform/doserror.h"
#include "platform/floppydrive.h"

namespace fakes {

class MemoryFloppy : public platform::FloppyDrive {
public:
    std::vector<BYTE> image;
    platform::FloppyDriveType type = platform::FloppyDriveType::k1_44M;
    bool present = true;
    bool write_protected = false;
    ULONG fail_write = 0;  // the write call with this number (from 1) fails; 0 = none fails
    APIRET fail_error = ERROR_WRITE_FAULT;
    ULONG writes = 0;  // write calls so far, failed ones included

    explicit MemoryFloppy(std::vector<BYTE> disk = {}) : image(std::move(disk)) {}

    platform::FloppyDriveType drive_type() const override { return type; }
    void select_disk(ULONG) override {}
    ULONG current_disk() const override { return 0; }
    APIRET check_ready() override { return present ? NO_ERROR : ERROR_NOT_READY; }

    APIRET read_sectors(const platform::FloppyGeometry&, ULONG first, std::span<BYTE> out) override {
        if (!present) return ERROR_NOT_READY;
        if (!fits(first, out.size())) return ERROR_SECTOR_NOT_FOUND;
        std::memcpy(out.data(), image.data() + offset(first), out.size());
        return NO_ERROR;
    }
    APIRET write_sectors(const platform::FloppyGeometry&, ULONG first,
                         std::span<const BYTE> data) override {
        if (!present) return ERROR_NOT_READY;
        ++writes;
        if (write_protected) return ERROR_WRITE_PROTECT;
        if (writes == fail_write) return fail_error;
        if (!fits(first, data.size())) return ERROR_SECTOR_NOT_FOUND;
        std::memcpy(image.data() + offset(first), data.data(), data.size());
        return NO_ERROR;
    }
    APIRET lock() override { return NO_ERROR; }
    APIRET unlock() override { return NO_ERROR; }
    APIRET format_track(const platform::FloppyGeometry&, USHORT, USHORT,
                        std::span<const platform::FloppySectorId>) override {
        return ERROR_GEN_FAILURE;  // the volume never formats
    }
    APIRET redetermine_media() override { return NO_ERROR; }

private:
    static std::size_t offset(ULONG sector) { return std::size_t(sector) * platform::FLOPPY_SECTOR_SIZE; }
    bool fits(ULONG first, std::size_t bytes) const {
        return bytes % platform::FLOPPY_SECTOR_SIZE == 0 && offset(first) + bytes <= image.size();
    }
};

// The standard floppy layouts: geometry, BPB values and how many 32 768-byte block files a disk
// of the kind holds.
struct FloppyMedia {
    const char* name;
    platform::FloppyDriveType type;
    USHORT cylinders, heads, sectors;
    UCHAR sectors_per_cluster;
    USHORT root_entries;
    UCHAR descriptor;
    USHORT sectors_per_fat;
    ULONG blocks;
    ULONG kilobytes() const { return ULONG(cylinders) * heads * sectors / 2; }
};

inline constexpr FloppyMedia kMedia[] = {
    {"360K", platform::FloppyDriveType::k360K, 40, 2, 9, 2, 112, 0xFD, 2, 11},
    {"720K", platform::FloppyDriveType::k720K, 80, 2, 9, 2, 112, 0xF9, 3, 22},
    {"1.2M", platform::FloppyDriveType::k1_2M, 80, 2, 15, 1, 224, 0xF9, 7, 37},
    {"1.44M", platform::FloppyDriveType::k1_44M, 80, 2, 18, 1, 224, 0xF0, 9, 44},
};

inline void PrintTo(const FloppyMedia& m, std::ostream* os) { *os << m.name; }

// A blank disk of the layout: boot sector with the BPB, two empty FATs, empty root directory.
inline std::vector<BYTE> format_image(const FloppyMedia& m) {
    const std::size_t total = std::size_t(m.cylinders) * m.heads * m.sectors;
    std::vector<BYTE> img(total * platform::FLOPPY_SECTOR_SIZE, 0);
    auto put16 = [&](std::size_t at, ULONG v) {
        img[at] = BYTE(v);
        img[at + 1] = BYTE(v >> 8);
    };
    img[0] = 0xEB;
    img[1] = 0x3C;
    img[2] = 0x90;
    std::memcpy(&img[3], "TESTDISK", 8);
    put16(11, 512);
    img[13] = m.sectors_per_cluster;
    put16(14, 1);
    img[16] = 2;
    put16(17, m.root_entries);
    put16(19, ULONG(total));
    img[21] = m.descriptor;
    put16(22, m.sectors_per_fat);
    put16(24, m.sectors);
    put16(26, m.heads);
    img[38] = 0x29;
    std::memcpy(&img[43], "NO NAME    FAT12   ", 19);
    img[510] = 0x55;
    img[511] = 0xAA;
    for (int copy = 0; copy < 2; ++copy) {
        std::size_t fat = (1 + std::size_t(copy) * m.sectors_per_fat) * platform::FLOPPY_SECTOR_SIZE;
        img[fat] = m.descriptor;
        img[fat + 1] = 0xFF;
        img[fat + 2] = 0xFF;
    }
    return img;
}

}  // namespace fakes
