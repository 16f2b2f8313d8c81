// The files of a set on its disks: block files and the index through the drive-letter file calls
// (the FAT12 volume of a floppy), the media check through the floppy device layer, and what a
// reused disk or image set gives up to the set written on it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <memory>
#include <string_view>

#include "device/fdphys.h"
#include "media/fdlogic.h"
#include "media/fdlogic_private.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"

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

// Block id of a block file name "BLKnnnnn.CVB" (any case), 0 for any other name.
ULONG block_id_of(std::string_view name) {
    constexpr std::string_view kHead = "BLK", kTail = ".CVB";
    if (name.size() != kHead.size() + 5 + kTail.size()) return 0;
    auto same = [](std::string_view a, std::string_view b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
        }
        return true;
    };
    if (!same(name.substr(0, 3), kHead) || !same(name.substr(8), kTail)) return 0;
    ULONG id = 0;
    for (char c : name.substr(3, 5)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        id = id * 10 + ULONG(c - '0');
    }
    return id;
}

// A file of an older set removed from the disk in the drive: 2 also when it is not there.
ULONG remove_file(const std::string& name) {
    switch (DosForceDelete(name.c_str())) {
        case NO_ERROR:
        case ERROR_FILE_NOT_FOUND:
            return FDLOGIC_RC_OK;
        case ERROR_WRITE_PROTECT:
            return FDLOGIC_RC_WRITE_PROTECTED;
        default:
            return FDLOGIC_RC_WRITE_ERROR;
    }
}

// A fingerprint of a block's bytes (64-bit FNV-1a): two blocks with the same one are taken for
// the same block. Only this run's blocks are compared, against what lies on one disk.
std::uint64_t fingerprint(std::span<const BYTE> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const BYTE b : bytes) hash = (hash ^ b) * 0x100000001b3ULL;
    return hash;
}

struct WrittenDisk {
    ULONG disknum;
    ULONG firstblock;
    std::uint64_t print;
};
// Module-wide like the rest of the writing state: one volume at a time, one thread.
std::vector<WrittenDisk> written_disks;

}  // namespace

void note_written_disk(ULONG disknum, ULONG firstblock, std::span<const BYTE> block) {
    std::erase_if(written_disks, [&](const WrittenDisk& d) { return d.disknum == disknum; });
    written_disks.push_back({disknum, firstblock, fingerprint(block)});
}

void forget_written_disks() { written_disks.clear(); }

ULONG earlier_disk_in_drive(char drive, ULONG disknum) {
    if (std::none_of(written_disks.begin(), written_disks.end(),
                     [&](const WrittenDisk& d) { return d.disknum < disknum; })) {
        return 0;
    }
    std::vector<ULONG> ids;
    if (!list_block_files(drive, ids)) return 0;
    for (const WrittenDisk& d : written_disks) {
        if (d.disknum >= disknum || std::find(ids.begin(), ids.end(), d.firstblock) == ids.end()) {
            continue;
        }
        std::vector<BYTE> block(FDLOGIC_BLOCK_SIZE);
        LostRows lost;
        if (read_block_file(block_read_name(drive, d.firstblock),
                            std::span<BYTE, FDLOGIC_BLOCK_SIZE>(block.data(), FDLOGIC_BLOCK_SIZE),
                            lost) == FDLOGIC_RC_OK &&
            lost.count == 0 && fingerprint(block) == d.print) {
            return d.disknum;
        }
    }
    return 0;
}

bool list_block_files(char drive, std::vector<ULONG>& ids) {
    ids.clear();
    std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive);
    if (!floppy) return false;
    platform::Fat12Volume volume(*floppy);
    if (volume.mount() != NO_ERROR) return false;
    for (const platform::Fat12Entry& entry : volume.list()) {
        if (const ULONG id = block_id_of(entry.name); id != 0) ids.push_back(id);
    }
    return true;
}

ULONG count_set_files(char drive) {
    std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive);
    if (!floppy) return 0;
    platform::Fat12Volume volume(*floppy);
    if (volume.mount() != NO_ERROR) return 0;
    ULONG count = 0;
    for (const platform::Fat12Entry& entry : volume.list()) {
        if (block_id_of(entry.name) != 0 || entry.name == FDLOGIC_INDEX_NAME ||
            entry.name == FDLOGIC_INDEX_COPY_NAME) {
            ++count;
        }
    }
    return count;
}

bool holds_disk(char drive, ULONG disk, ULONG maxblockid, ULONG disks) {
    std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive);
    if (!floppy || disk == 0) return false;
    platform::Fat12Volume volume(*floppy);
    if (volume.mount() != NO_ERROR) return false;
    const ULONG first = (disk - 1) * maxblockid + 1, last = disk * maxblockid;
    for (const platform::Fat12Entry& entry : volume.list()) {
        const ULONG id = block_id_of(entry.name);
        if (id >= first && id <= last && id != 0) return true;
        if (disk == disks && entry.name == FDLOGIC_INDEX_NAME) return true;
    }
    return false;
}

void load_disk_for_writing(char drive, ULONG disknum) {
    select_fdlogic_disk(drive, disknum);
    // A disk that cannot be made stays missing; the media check reports the drive not ready.
    if (std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive)) {
        set->provide_disk();
    }
}

ULONG claim_disk(char drive, ULONG first, ULONG last) {
    // The index first (its copy before it, which is never read without it): once it is gone no
    // reader takes this disk for the last one of an older set, whatever happens to the rest.
    for (const std::string& name : {index_copy_name(drive), index_name(drive)}) {
        if (const ULONG rc = remove_file(name); rc != FDLOGIC_RC_OK) return rc;
    }
    if (!platform::DriveTable::instance().is_floppy(drive)) return FDLOGIC_RC_OK;
    // Before any block is written: an older set's blocks would take this set's room.
    std::vector<ULONG> ids;
    if (!list_block_files(drive, ids)) return FDLOGIC_RC_WRITE_ERROR;
    for (const ULONG id : ids) {
        if (id >= first && id <= last) continue;  // replaced by this set's own block
        if (const ULONG rc = remove_file(block_write_name(drive, id)); rc != FDLOGIC_RC_OK) {
            return rc;
        }
    }
    return FDLOGIC_RC_OK;
}

ULONG forget_older_indexes(char drive) {
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    if (!set) return FDLOGIC_RC_OK;
    ULONG rc = FDLOGIC_RC_OK;
    const ULONG last = set->last_disk();
    const std::string names[] = {index_copy_name(drive), index_name(drive)};
    for (ULONG disk = 2; disk <= last && rc == FDLOGIC_RC_OK; ++disk) {
        set->select_disk(disk);
        for (const std::string& name : names) {
            switch (const APIRET removed = DosForceDelete(name.c_str())) {
                // No index there, or none that anyone could read.
                case NO_ERROR:
                case ERROR_FILE_NOT_FOUND:
                case ERROR_PATH_NOT_FOUND:
                case ERROR_NOT_READY:
                case ERROR_NOT_DOS_DISK:
                case ERROR_SECTOR_NOT_FOUND:
                    break;
                default:
                    rc = removed == ERROR_WRITE_PROTECT ? FDLOGIC_RC_WRITE_PROTECTED
                                                        : FDLOGIC_RC_WRITE_ERROR;
            }
            if (rc != FDLOGIC_RC_OK) break;
        }
    }
    set->select_disk(1);
    return rc;
}

void begin_new_set(char drive) {
    // A folder where no working folder can be made is written in place, as before.
    if (auto set = platform::open_floppy_imageset(drive)) set->begin_new_set();
}

ULONG commit_new_set(char drive) {
    auto set = platform::open_floppy_imageset(drive);
    if (!set) return FDLOGIC_RC_OK;
    return set->commit_new_set() == NO_ERROR ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
}

bool new_set_complete(char drive) {
    auto set = platform::open_floppy_imageset(drive);
    return set && set->new_set_complete();
}

bool older_set_kept(char drive) {
    auto set = platform::open_floppy_imageset(drive);
    if (!set || !set->writing_new_set()) return false;
    const std::string last = set->folder_last_disk();
    if (last.empty()) return false;
    platform::FloppyImage disk(last, set->drive_type());
    platform::Fat12Volume volume(disk);
    platform::Fat12Volume::Slot slot{};
    return volume.mount() == NO_ERROR && volume.lookup(FDLOGIC_INDEX_NAME, slot) == NO_ERROR;
}

void discard_new_set(char drive) {
    if (auto set = platform::open_floppy_imageset(drive)) set->discard_new_set();
}

ULONG remove_disks_after(char drive, ULONG lastdisk) {
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    if (!set) return FDLOGIC_RC_OK;
    return set->remove_disks_above(lastdisk) == NO_ERROR ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
}

ULONG check_disk_media(char drive, ULONG mediaid) {
    if (!platform::DriveTable::instance().is_floppy(drive)) return FDLOGIC_RC_OK;
    USHORT found = FDPHYS_MEDIA_UNKNOWN;
    switch (query_fdphys_media(drive, &found)) {
        case FDPHYS_RC_OK:
            break;
        case FDPHYS_RC_NOT_READY:
            return FDLOGIC_RC_NOT_READY;
        case FDPHYS_RC_NOT_DOS_DISK:
            return FDLOGIC_RC_UNFORMATTED;
        default:
            return FDLOGIC_RC_WRITE_ERROR;
    }
    return found == mediaid ? FDLOGIC_RC_OK : FDLOGIC_RC_WRONG_MEDIA;
}

namespace {

// Reads what is left of a block file whose whole read failed, one sector at a time. Sectors that
// fail are zeroed and their rows noted; a file cut short is no block of ours.
ULONG read_block_by_sectors(HFILE hf, std::span<BYTE, FDLOGIC_BLOCK_SIZE> block, LostRows& lost) {
    constexpr ULONG kSector = 512;
    ULONG last_row = FDLOGIC_BLOCK_ROWS;
    for (ULONG at = 0; at < FDLOGIC_BLOCK_SIZE; at += kSector) {
        ULONG pos = 0;
        ULONG got = 0;
        APIRET rc = DosSetFilePtr(hf, LONG(at), FILE_BEGIN, &pos);
        if (rc == NO_ERROR) rc = DosRead(hf, block.data() + at, kSector, &got);
        if (rc == NO_ERROR && got == kSector) continue;
        if (rc == NO_ERROR) return FDLOGIC_RC_READ_ERROR;
        std::fill_n(block.data() + at, kSector, BYTE(0));
        const ULONG row = at / FDLOGIC_ROW_SIZE;
        if (row == last_row) continue;
        if (lost.count == lost.rows.size()) return FDLOGIC_RC_READ_ERROR;
        lost.rows[lost.count++] = UCHAR(row);
        last_row = row;
    }
    return FDLOGIC_RC_OK;
}

}  // namespace

ULONG read_block_file(const std::string& name, std::span<BYTE, FDLOGIC_BLOCK_SIZE> block,
                      LostRows& lost) {
    lost = LostRows{};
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
    if (rc != NO_ERROR && read_block_by_sectors(hf, block, lost) == FDLOGIC_RC_OK) {
        // The sector reads left the file pointer anywhere: back to the end of the block.
        ULONG pos = 0;
        rc = DosSetFilePtr(hf, LONG(FDLOGIC_BLOCK_SIZE), FILE_BEGIN, &pos);
        total = FDLOGIC_BLOCK_SIZE;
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
    if (const APIRET rc = create_for_writing(name, FDLOGIC_BLOCK_SIZE, hf)) {
        return rc == ERROR_WRITE_PROTECT ? FDLOGIC_RC_WRITE_PROTECTED : FDLOGIC_RC_WRITE_ERROR;
    }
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
    if (const APIRET rc = create_for_writing(name, size, hf)) {
        return rc == ERROR_WRITE_PROTECT ? FDLOGIC_RC_WRITE_PROTECTED : FDLOGIC_RC_WRITE_ERROR;
    }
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

ULONG query_fdlogic_set_files(char driveid, ULONG disknum) {
    // An earlier disk of the set being written is the writer's own refusal, not a question.
    if (fdlogic_detail::earlier_disk_in_drive(driveid, disknum) != 0) return 0;
    return fdlogic_detail::count_set_files(driveid);
}
