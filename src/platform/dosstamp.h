// The change stamp of a file open through DosOpen on a hard drive: its size and its last-write
// and last-change times to the nanosecond. A reader takes it when it opens a file and again when
// it has read it; any difference means the file changed while it was read (the packed times of
// dosinfo.h, two seconds apart, cannot tell).
//
// Threads: any thread; one handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/basetypes.h"
#include "platform/dosfile.h"

namespace platform {

struct FileChangeStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // last write
    std::int64_t ctime_ns = 0;  // last change of the data or the inode
    bool operator==(const FileChangeStamp&) const = default;
};

// The stamp of the file behind `hf`. 0; 6 an unknown handle; 50 a file on a floppy drive; an
// errno-mapped error when the host cannot say.
APIRET query_change_stamp(HFILE hf, FileChangeStamp& stamp);

}  // namespace platform
