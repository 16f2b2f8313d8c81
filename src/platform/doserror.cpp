/*
 * Turns host errno values into system error numbers, and keeps on each thread the last non-zero
 * errno it turned, so that a failure message can add the host's reason text. dos_error_from_errno
 * notes the errno and maps it; take_dos_error_reason reads the noted errno and clears it.
 */
#include "platform/doserror.h"

#include <cerrno>
#include <cstring>

namespace {

// The host's last error turned into a system error number on this thread, for the reason text.
thread_local int last_host_errno = 0;

// Several errnos share one number: EISDIR and ELOOP answer 5 like EACCES, and EFBIG answers 112
// like ENOSPC.
APIRET map_errno(int error) {
    switch (error) {
        case 0: return NO_ERROR;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EEXIST: return ERROR_OPEN_FAILED;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EILSEQ: return ERROR_INVALID_NAME;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EAGAIN:
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM: return ERROR_NOT_READY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EOVERFLOW: return ERROR_FILE_TOO_LARGE;
        case EIO: return ERROR_GEN_FAILURE;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

APIRET dos_error_from_errno(int error) {
    // An errno of 0 leaves the noted reason in place, so a later success does not erase it.
    if (error != 0) last_host_errno = error;
    return map_errno(error);
}

std::string take_dos_error_reason() {
    const int error = last_host_errno;
    // Cleared before the text is built: a second call answers empty until another errno is noted.
    last_host_errno = 0;
    return error == 0 ? std::string() : std::string(std::strerror(error));
}
