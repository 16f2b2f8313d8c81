// The FAT12 file system of a floppy disk, as far as the backup set needs it: files in the root
// directory under 8.3 names, created or replaced with a preallocated size, written, read and
// deleted, and the free space of the disk. Disks written here are ordinary FAT12 floppies that
// any FAT reader takes, and disks formatted by other tools are used as they are.
//
// The volume reads the boot sector, the FAT and the root directory when it is mounted and keeps
// them in memory; every call that changes the disk writes its changes before it returns (the
// FAT to every copy, so the copies stay equal), ordered so that a write that fails half-way can
// at worst leave clusters that no file owns, never a file that points at free or foreign
// clusters. After a failed metadata write the in-memory picture may no longer match the disk:
// the volume then refuses further work until it is mounted again.
//
// Everything read from the disk is untrusted: the BPB is checked field by field, cluster chains
// are followed at most as far as the disk has clusters, and a broken chain reads as "sector not
// found" where it breaks.
//
// Errors are system error numbers: those of the floppy drive (19 write protected, 21 not ready,
// 27 sector not found, ...), 26 not a DOS disk (no usable FAT12 boot sector), 2 file not found,
// 123 invalid name, 206 name too long, 112 disk full (no free cluster or directory entry left).
//
// Threads: a volume and its drive are used by one thread at a time.
#pragma once

#include <array>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basetypes.h"
#include "platform/floppydrive.h"

namespace platform {

// File attribute bits as a FAT directory entry stores them.
inline constexpr UCHAR FAT_ATTR_READONLY = 0x01;
inline constexpr UCHAR FAT_ATTR_HIDDEN = 0x02;
inline constexpr UCHAR FAT_ATTR_SYSTEM = 0x04;
inline constexpr UCHAR FAT_ATTR_VOLUME = 0x08;
inline constexpr UCHAR FAT_ATTR_DIRECTORY = 0x10;
inline constexpr UCHAR FAT_ATTR_ARCHIVE = 0x20;

// Local time `t` as a FAT date (bits 9-15 year − 1980, 5-8 month, 0-4 day) and time (bits 11-15
// hours, 5-10 minutes, 0-4 seconds / 2). Times before 1980 become 1 January 1980 00:00:00, times
// after 2107 become 31 December 2107 23:59:58: clamped, never wrapped.
void fat_date_time(std::time_t t, USHORT& fdate, USHORT& ftime);

// The file-system parameters of a mounted disk, from its BPB and derived from it.
struct Fat12Layout {
    ULONG sectors_per_cluster = 0;
    ULONG reserved_sectors = 0;
    ULONG fat_count = 0;
    ULONG sectors_per_fat = 0;
    ULONG root_entries = 0;
    ULONG total_sectors = 0;
    UCHAR media = 0;
    FloppyGeometry geometry;  // cylinders rounded up so that every sector of the volume is on it
    ULONG root_first_sector = 0;
    ULONG root_sectors = 0;
    ULONG data_first_sector = 0;
    ULONG cluster_count = 0;  // data clusters, numbered 2 to cluster_count + 1
    ULONG cluster_bytes() const { return sectors_per_cluster * FLOPPY_SECTOR_SIZE; }
    ULONG data_bytes() const { return cluster_count * cluster_bytes(); }
};

// Checks a boot sector and derives the layout. 0, or 26 when any field is out of range for a
// FAT12 floppy (sector size other than 512, cluster size not a power of two, FAT too small for
// the clusters, more than 4084 clusters, areas that overlap or run past the end, ...). This is
// the one check of a boot sector: the volume mounts with it, the media query recognises a disk
// with it, and the standard formats derive their layout from it.
APIRET parse_fat12_boot_sector(std::span<const BYTE, FLOPPY_SECTOR_SIZE> sector,
                               Fat12Layout& layout);

// One file of the root directory.
struct Fat12Entry {
    std::string name;  // "NAME.EXT" as stored, without padding; "NAME" when there is no extension
    UCHAR attr = 0;
    ULONG size = 0;
    USHORT first_cluster = 0;
    USHORT create_date = 0, create_time = 0;
    USHORT access_date = 0;
    USHORT write_date = 0, write_time = 0;
};

// The 11-byte directory form of an 8.3 name ("blk00001.cvb" → "BLK00001CVB"): ASCII letters upper
// case, a trailing dot ignored. 0, 123 for an empty name, a second dot, a leading dot, or a
// character a FAT name cannot hold; 206 for more than 8 characters before the dot or 3 after.
APIRET fat_short_name(std::string_view name, std::array<char, 11>& out);

class Fat12Volume {
public:
    // Files are addressed by the index of their slot in the root directory.
    using Slot = ULONG;

    // The drive must outlive the volume. `clock` gives the time stamped into directory entries.
    explicit Fat12Volume(FloppyDrive& drive, std::time_t (*clock)() = nullptr);

    // Reads boot sector, FAT and root directory of the disk in the drive. 0, the drive's error
    // (21 no disk, 27 unreadable), or 26 when the disk carries no usable FAT12 file system.
    // A FAT copy that differs from the first one is rewritten with the next change.
    APIRET mount();
    bool mounted() const { return mounted_; }
    const Fat12Layout& layout() const { return layout_; }

    // The files of the root directory (no volume label, no subdirectories, no long-name parts).
    std::vector<Fat12Entry> list() const;

    // Finds a file or subdirectory by its 8.3 name, case-insensitively. 0, 2 when absent,
    // 123/206 for a name that cannot exist on the disk.
    APIRET lookup(std::string_view name, Slot& slot) const;
    Fat12Entry entry(Slot slot) const;

    // Creates a file that does not exist yet, `size` bytes long (contents undefined), clusters
    // contiguous when the disk has such a run. 0, 110 when the name exists already, 112 when the
    // clusters or a directory entry are missing (nothing changed), or a write error.
    APIRET create(std::string_view name, UCHAR attr, ULONG size, Slot& slot);

    // Gives an existing file a new size, attribute and times of now, keeping its clusters where
    // they suffice (the replace of a file of the same size writes only its directory entry).
    // 0, 112 (nothing changed), 27 when the file must grow but its cluster chain is damaged
    // (nothing changed), or a write error. A damaged chain cut to a size it still covers ends
    // sound again.
    APIRET replace(Slot slot, UCHAR attr, ULONG size);

    // Writes `data` at `offset`, growing the file (and its clusters) as needed; a gap between
    // the old end and `offset` reads as zeros. `written` receives the bytes written: all of them,
    // or on a full disk those that fit (112 when none fits). 27 when the file's cluster chain is
    // damaged (it breaks before its end mark), with nothing written: a damaged FAT cannot say
    // which clusters are free. Other errors: the drive's.
    APIRET write(Slot slot, ULONG offset, std::span<const BYTE> data, ULONG& written);

    // Reads up to out.size() bytes at `offset`; `got` receives the count (short at the end of the
    // file). 27 when the file's cluster chain breaks before the bytes asked for, with `got`
    // the bytes before the break.
    APIRET read(Slot slot, ULONG offset, std::span<BYTE> out, ULONG& got);

    // Deletes the file (also a read-only one) and the long-name parts written before its entry.
    APIRET remove(Slot slot);

    // Stamps the last-write time (and the access date) with now, as a close after writing does.
    APIRET touch(Slot slot);

    // Free data clusters.
    ULONG free_clusters() const;

private:
    // The clusters of a file's chain, at most as many as the disk has; `intact` false when the
    // chain breaks (a free, reserved or out-of-range link, or a loop) before its end mark.
    struct Chain {
        std::vector<USHORT> clusters;
        bool intact = true;
    };

    APIRET usable() const;
    BYTE* dir_entry(Slot slot) { return root_.data() + std::size_t(slot) * 32; }
    const BYTE* dir_entry(Slot slot) const { return root_.data() + std::size_t(slot) * 32; }
    ULONG dir_end() const;
    bool in_use(Slot slot) const;
    void mark_dir(Slot slot);
    ULONG fat_get(ULONG cluster) const;
    void fat_set(ULONG cluster, ULONG value);
    // Follows a chain from `first`; stops after `limit` clusters, or at the end of the chain.
    static constexpr ULONG kWholeChain = 0xFFFFFFFF;
    Chain chain_of(ULONG first, ULONG limit = kWholeChain) const;
    ULONG clusters_for(ULONG size) const;
    bool allocate(ULONG count, ULONG hint, std::vector<USHORT>& out) const;
    void link(const std::vector<USHORT>& clusters, ULONG after);
    void stamp(Slot slot, bool creation);
    APIRET resize(Slot slot, ULONG size);
    APIRET write_marked(const std::vector<BYTE>& buf, const std::vector<bool>& dirty, ULONG base);
    APIRET write_fat();
    APIRET write_dir();
    APIRET fail(APIRET rc);
    APIRET transfer(const Chain& chain, ULONG offset, std::span<BYTE> in_out, bool writing);
    APIRET zero_fill(Slot slot, ULONG from, ULONG to);

    FloppyDrive& drive_;
    std::time_t (*clock_)();
    bool mounted_ = false;
    APIRET broken_ = 0;  // error of a failed metadata write; the volume must be mounted again
    Fat12Layout layout_;
    std::vector<BYTE> fat_;        // first FAT copy as it should be on the disk
    std::vector<bool> fat_dirty_;  // per FAT sector: to be written to every copy
    std::vector<BYTE> root_;       // root directory sectors
    std::vector<bool> root_dirty_; // per root directory sector: to be written
};

}  // namespace platform
