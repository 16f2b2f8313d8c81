// A floppy disk held in memory: the bytes of a whole disk image, sectors in linear order. It
// serves a disk put together by the program (a disk of a set rebuilt from its parity disks, an
// image made before it is written out) to the FAT12 volume and to the readers of a set as if it
// were in a drive.
//
// A disk shared read-only (the constructor from a shared image) is write-protected: writes
// answer 19. A disk of its own (the constructor from a size) is writable. Sectors beyond the
// image answer 27; formatting is not offered (31).
//
// Threads: one object per thread; a shared image is never written.
#pragma once

#include <memory>
#include <vector>

#include "platform/doserror.h"
#include "platform/floppydrive.h"

namespace platform {

class FloppyMemory final : public FloppyDrive {
public:
    // A blank disk of `bytes` bytes, every byte `filler`, writable.
    FloppyMemory(FloppyDriveType type, std::size_t bytes, BYTE filler);
    // The shared image, write-protected.
    FloppyMemory(FloppyDriveType type, std::shared_ptr<const std::vector<BYTE>> image);

    FloppyDriveType drive_type() const override { return type_; }
    void select_disk(ULONG) override {}
    ULONG current_disk() const override { return 0; }
    APIRET check_ready() override { return NO_ERROR; }
    APIRET read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) override;
    APIRET write_sectors(const FloppyGeometry& geo, ULONG first,
                         std::span<const BYTE> data) override;
    APIRET lock() override { return NO_ERROR; }
    APIRET unlock() override { return NO_ERROR; }
    APIRET format_track(const FloppyGeometry&, USHORT, USHORT,
                        std::span<const FloppySectorId>) override {
        return ERROR_GEN_FAILURE;
    }
    APIRET redetermine_media() override { return NO_ERROR; }

    // The bytes of the disk.
    const std::vector<BYTE>& bytes() const { return own_ ? *own_ : *shared_; }
    std::vector<BYTE> take() { return own_ ? std::move(*own_) : *shared_; }

private:
    FloppyDriveType type_;
    std::unique_ptr<std::vector<BYTE>> own_;
    std::shared_ptr<const std::vector<BYTE>> shared_;
};

}  // namespace platform
