// A floppy drive that forwards every call to another drive, so that a fault injector derives
// from it and overrides only the calls it changes. The inner drive is owned (one opened for the
// test) or borrowed (a disk the test keeps, which then outlives every drive object handed out).
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "platform/floppydrive.h"

namespace fakes {

class ForwardingDrive : public platform::FloppyDrive {
  public:
    explicit ForwardingDrive(std::unique_ptr<platform::FloppyDrive> inner)
        : owned_(std::move(inner)), inner_(*owned_) {}
    explicit ForwardingDrive(platform::FloppyDrive& inner) : inner_(inner) {}

    platform::FloppyDriveType drive_type() const override { return inner_.drive_type(); }
    void select_disk(ULONG disknum) override { inner_.select_disk(disknum); }
    ULONG current_disk() const override { return inner_.current_disk(); }
    APIRET check_ready() override { return inner_.check_ready(); }
    APIRET read_sectors(const platform::FloppyGeometry& geo, ULONG first,
                        std::span<BYTE> out) override {
        return inner_.read_sectors(geo, first, out);
    }
    APIRET write_sectors(const platform::FloppyGeometry& geo, ULONG first,
                         std::span<const BYTE> data) override {
        return inner_.write_sectors(geo, first, data);
    }
    APIRET lock() override { return inner_.lock(); }
    APIRET unlock() override { return inner_.unlock(); }
    APIRET format_track(const platform::FloppyGeometry& geo, USHORT cylinder, USHORT head,
                        std::span<const platform::FloppySectorId> layout) override {
        return inner_.format_track(geo, cylinder, head, layout);
    }
    APIRET redetermine_media() override { return inner_.redetermine_media(); }

  private:
    std::unique_ptr<platform::FloppyDrive> owned_;
    platform::FloppyDrive& inner_;
};

}  // namespace fakes
