/*
 * Builds the change stamp from fstat of the descriptor behind a DosOpen handle, combining each
 * time's seconds and nanoseconds into one count.
 */
#include "platform/dosstamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/doserror.h"
#include "platform/hostfs.h"

namespace platform {

APIRET query_change_stamp(HFILE hf, FileChangeStamp& stamp) {
    UniqueFd fd;
    bool writable = false;
    std::string name;
    if (APIRET rc = host_handle(hf, fd, writable, name)) return rc;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return dos_error_from_errno(errno);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds times 10^9 plus the nanoseconds: 12 s and 5 ns give 12000000005.
    stamp.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return NO_ERROR;
}

}  // namespace platform
