// A loop device over an image file, standing in for a floppy drive that is a block device (a USB
// floppy drive), detached again at the end. Attaching one needs root and losetup: path() is empty
// where it could not be attached.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/host_tools.h"
#include "platform/basetypes.h"

namespace fakes {

// A loop device over `image`, detached again at the end.
class LoopDevice {
public:
    LoopDevice(const std::filesystem::path& image, bool read_only) {
        const ToolRun r = run_tool(std::string("losetup -f --show ") +
                                          (read_only ? "-r " : "") + "'" + image.string() + "'");
        if (r.status == 0) path_ = r.output.substr(0, r.output.find('\n'));
    }
    ~LoopDevice() {
        if (!path_.empty()) run_tool("losetup -d '" + path_ + "'");
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }

    // Changes the disk in the drive: `bytes` become the contents of the file behind the device,
    // written in place (the device keeps the file it was attached to).
    static void put_disk(const std::filesystem::path& image, const std::vector<BYTE>& bytes) {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

private:
    std::string path_;
};

}  // namespace fakes
