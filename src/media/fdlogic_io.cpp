// The files of a set on its disks: block files and the index through the drive-letter file calls
// (the FAT12 volume of a floppy), and the media check through the floppy device layer.
#include <array>

#include "device/fdphys.h"
#include "media/fdlogic.h"
#include "media/fdlogic_private.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "platform/drives.h"

namespace fdlogic_detail {

namespace {

APIRET open_for_reading(const std::string& name, HFILE& hf) {
    ULONG action = 0;
    return DosOpen(name.c_str(), &hf, &action, 0, FILE_NORMAL,
                   OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr);
}

APIRET create_for_writing(const std::string& name, ULONG size, HFILE& hf) {
    ULONG action = 0;
    return DosOpen(name.c_str(), &hf, &action, size, FILE_NORMAL,
                   OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                   OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE, nullptr);
}

}  // namespace

ULONG check_disk_media(char drive, ULONG mediaid) {
    if (!platform::DriveTable::instance().is_floppy(drive)) return FDLOGIC_RC_OK;
    USHORT found = FDPHYS_MEDIA_UNKNOWN;
    switch (query_fdphys_media(drive, &found)) {
        case FDPHYS_RC_OK: break;
        case FDPHYS_RC_NOT_READY: return FDLOGIC_RC_NOT_READY;
        case FDPHYS_RC_NOT_DOS_DISK: return FDLOGIC_RC_UNFORMATTED;
        default: return FDLOGIC_RC_WRITE_ERROR;
    }
    return found == mediaid ? FDLOGIC_RC_OK : FDLOGIC_RC_WRONG_MEDIA;
}

ULONG read_block_file(const std::string& name, std::span<BYTE, FDLOGIC_BLOCK_SIZE> block) {
    HFILE hf = 0;
    if (open_for_reading(name, hf) != NO_ERROR) return FDLOGIC_RC_NOT_FOUND;
    ULONG total = 0;
    APIRET rc = NO_ERROR;
    while (total < FDLOGIC_BLOCK_SIZE) {
        ULONG got = 0;
        rc = DosRead(hf, block.data() + total, FDLOGIC_BLOCK_SIZE - total, &got);
        if (rc != NO_ERROR || got == 0) break;
        total += got;
    }
    // A block file is exactly one block: one byte more means it is not one of ours.
    BYTE extra = 0;
    ULONG more = 0;
    if (rc == NO_ERROR && total == FDLOGIC_BLOCK_SIZE) rc = DosRead(hf, &extra, 1, &more);
    DosClose(hf);
    return rc == NO_ERROR && total == FDLOGIC_BLOCK_SIZE && more == 0 ? FDLOGIC_RC_OK
                                                                       : FDLOGIC_RC_READ_ERROR;
}

ULONG write_block_file(const std::string& name, std::span<const BYTE> block) {
    HFILE hf = 0;
    if (create_for_writing(name, FDLOGIC_BLOCK_SIZE, hf) != NO_ERROR) return FDLOGIC_RC_WRITE_ERROR;
    ULONG written = 0;
    const APIRET rc = DosWrite(hf, block.data(), static_cast<ULONG>(block.size()), &written);
    if (rc != NO_ERROR) {
        DosClose(hf);
        DosForceDelete(name.c_str());
        return rc == ERROR_WRITE_PROTECT ? FDLOGIC_RC_WRITE_PROTECTED : FDLOGIC_RC_WRITE_ERROR;
    }
    if (written != block.size()) {
        // A short block is no block: it goes too, the rewrite makes it whole.
        DosClose(hf);
        DosForceDelete(name.c_str());
        return FDLOGIC_RC_SHORT_WRITE;
    }
    return DosClose(hf) == NO_ERROR ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
}

ULONG read_whole_file(const std::string& name, std::size_t limit, std::vector<BYTE>& out,
                      bool& truncated) {
    out.clear();
    truncated = false;
    HFILE hf = 0;
    if (open_for_reading(name, hf) != NO_ERROR) return FDLOGIC_RC_NOT_FOUND;
    constexpr ULONG kChunk = 64 * 1024;
    for (;;) {
        const std::size_t at = out.size();
        if (at >= limit) {
            truncated = true;
            break;
        }
        const ULONG want = static_cast<ULONG>(std::min<std::size_t>(kChunk, limit - at));
        out.resize(at + want);
        ULONG got = 0;
        if (DosRead(hf, out.data() + at, want, &got) != NO_ERROR) {
            // What was read stands; the rest counts as cut off.
            out.resize(at);
            truncated = true;
            break;
        }
        out.resize(at + got);
        if (got == 0) break;
    }
    DosClose(hf);
    return FDLOGIC_RC_OK;
}

ULONG create_index_file(const std::string& name, ULONG size, ULONG& hfile) {
    HFILE hf = 0;
    if (create_for_writing(name, size, hf) != NO_ERROR) return FDLOGIC_RC_WRITE_ERROR;
    hfile = hf;
    return FDLOGIC_RC_OK;
}

ULONG write_index_bytes(ULONG hfile, const BYTE* data, ULONG size) {
    ULONG written = 0;
    if (DosWrite(hfile, data, size, &written) != NO_ERROR || written != size) {
        return FDLOGIC_RC_WRITE_ERROR;
    }
    return FDLOGIC_RC_OK;
}

ULONG close_index_file(ULONG hfile) {
    return DosClose(hfile) == NO_ERROR ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
}

void delete_file(const std::string& name) { DosForceDelete(name.c_str()); }

}  // namespace fdlogic_detail
