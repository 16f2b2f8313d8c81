/*
 * Gives file access to a FAT12 floppy's root directory through a FloppyDrive. mount() parses the
 * boot sector into a Fat12Layout, then keeps the whole FAT and the whole root directory in memory.
 * Changes edit those buffers and mark the touched sectors dirty; write_fat() and write_dir() then
 * send only the marked sectors, the FAT to every copy. Each change orders its writes so that a
 * failure leaves clusters without an owner rather than an entry that points at free clusters. A
 * failed disk write is remembered in broken_, and usable() refuses later changes until the next
 * mount().
 */
#include "platform/fat12volume.h"

#include <algorithm>
#include <cstring>

#include "platform/doserror.h"

namespace platform {

namespace {

constexpr ULONG kEntrySize = 32;
// Maps a directory slot to the root sector that holds it, so a change marks only that sector
// dirty.
constexpr ULONG kEntriesPerSector = FLOPPY_SECTOR_SIZE / kEntrySize;
constexpr ULONG kMaxClusters = 4084;    // beyond this a volume is FAT16 by definition
constexpr ULONG kMaxSectorsPerFat = 32;  // 12 hold every FAT12; room for generous formatters
constexpr ULONG kMaxRootEntries = 4096;
// Written into a file's last cluster; chain_of() accepts any value from 0xFF8 up as the end.
constexpr ULONG kEndOfChain = 0xFFF;
constexpr BYTE kDeleted = 0xE5;
// Compared with the attribute masked to its low six bits, as in_use() and remove() do.
constexpr UCHAR kLongNameAttr = 0x0F;

USHORT get16(const BYTE* p) { return USHORT(p[0] | p[1] << 8); }
ULONG get32(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
void put16(BYTE* p, ULONG v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
void put32(BYTE* p, ULONG v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// ASCII only: bytes from 0x80 up are unchanged, so names match case-insensitively only in a-z.
UCHAR upper(UCHAR c) { return (c >= 'a' && c <= 'z') ? UCHAR(c - 'a' + 'A') : c; }

// The checksum of a short name that its long-name parts carry, so that a reader can tell that
// they still belong to it.
UCHAR long_name_checksum(const BYTE* name11) {
    UCHAR sum = 0;
    // Rotates the 8-bit sum right by one, then adds the next name byte, wrapping modulo 256.
    for (int i = 0; i < 11; ++i) sum = UCHAR(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

std::time_t system_clock() { return std::time(nullptr); }

}  // namespace

// Packs local time into FAT fields: the date holds year-1980 in bits 9-15, month in 5-8 and day in
// 0-4; the time holds hour in 11-15, minute in 5-10 and seconds/2 in 0-4. Example: 2024-03-15
// 14:30:45 gives date (44<<9)|(3<<5)|15 = 22639 and time (14<<11)|(30<<5)|22 = 29654. Years
// outside 1980-2107 are clamped to the first or last instant the fields can hold.
void fat_date_time(std::time_t t, USHORT& fdate, USHORT& ftime) {
    std::tm tm{};
    bool ok = localtime_r(&t, &tm) != nullptr;
    // When localtime_r fails, a negative time counts as before 1980 and any other as after 2107,
    // so each case lands on one of the clamps below.
    int year = ok ? tm.tm_year + 1900 : (t < 0 ? 1979 : 2108);
    if (year < 1980) {
        tm = std::tm{};
        tm.tm_mday = 1;
        year = 1980;
    } else if (year > 2107) {
        tm = std::tm{};
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
        year = 2107;
    }
    fdate = USHORT((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    // tm_sec may read 60 on a leap second; the cap keeps the two-second field at 29.
    ftime = USHORT(tm.tm_hour << 11 | tm.tm_min << 5 | std::min(tm.tm_sec, 59) / 2);
}

// Checks the boot sector's parameter block and derives where the root directory and the data area
// start. The layout is stored only on success; any bad field gives ERROR_NOT_DOS_DISK.
APIRET parse_fat12_boot_sector(std::span<const BYTE, FLOPPY_SECTOR_SIZE> sector,
                               Fat12Layout& layout) {
    const BYTE* b = sector.data();
    Fat12Layout l;
    if (get16(b + 11) != FLOPPY_SECTOR_SIZE) return ERROR_NOT_DOS_DISK;
    l.sectors_per_cluster = b[13];
    // x & (x - 1) is zero only for a power of two, so sector counts per cluster such as 3 are
    // refused.
    if (l.sectors_per_cluster == 0 || (l.sectors_per_cluster & (l.sectors_per_cluster - 1)) != 0)
        return ERROR_NOT_DOS_DISK;
    l.reserved_sectors = get16(b + 14);
    l.fat_count = b[16];
    l.root_entries = get16(b + 17);
    l.total_sectors = get16(b + 19);
    // A 16-bit total of 0 means the 32-bit total at offset 32 holds the count.
    if (l.total_sectors == 0) l.total_sectors = get32(b + 32);
    l.media = b[21];
    l.sectors_per_fat = get16(b + 22);
    ULONG spt = get16(b + 24);
    ULONG heads = get16(b + 26);
    if (l.reserved_sectors < 1 || l.fat_count < 1 || l.fat_count > 2) return ERROR_NOT_DOS_DISK;
    if (l.root_entries < 1 || l.root_entries > kMaxRootEntries) return ERROR_NOT_DOS_DISK;
    if (l.sectors_per_fat < 1 || l.sectors_per_fat > kMaxSectorsPerFat) return ERROR_NOT_DOS_DISK;
    // Accepts media byte 0xF0 and 0xF8 to 0xFF.
    if (l.media != 0xF0 && l.media < 0xF8) return ERROR_NOT_DOS_DISK;
    if (spt < 1 || spt > 63 || heads < 1 || heads > 255) return ERROR_NOT_DOS_DISK;
    if (l.total_sectors > 0xFFFF) return ERROR_NOT_DOS_DISK;

    // Example: 1 reserved sector and 2 FATs of 9 sectors put the root at sector 19; the data area
    // starts after the root's sectors, rounded up to whole sectors.
    l.root_first_sector = l.reserved_sectors + l.fat_count * l.sectors_per_fat;
    l.root_sectors = (l.root_entries * kEntrySize + FLOPPY_SECTOR_SIZE - 1) / FLOPPY_SECTOR_SIZE;
    l.data_first_sector = l.root_first_sector + l.root_sectors;
    if (l.data_first_sector >= l.total_sectors) return ERROR_NOT_DOS_DISK;
    l.cluster_count = (l.total_sectors - l.data_first_sector) / l.sectors_per_cluster;
    // The cluster count is what tells FAT12 from FAT16, so a larger count is not this format.
    if (l.cluster_count < 1 || l.cluster_count > kMaxClusters) return ERROR_NOT_DOS_DISK;
    // Every cluster needs its 12 bits in the FAT, the two reserved entries included.
    if (((l.cluster_count + 2) * 3 + 1) / 2 > l.sectors_per_fat * FLOPPY_SECTOR_SIZE)
        return ERROR_NOT_DOS_DISK;

    ULONG per_cylinder = spt * heads;
    l.geometry.sectors = USHORT(spt);
    l.geometry.heads = USHORT(heads);
    // Rounded up so that a partial last cylinder is counted; 2880 sectors at 18 per track and 2
    // heads give 80.
    l.geometry.cylinders = USHORT((l.total_sectors + per_cylinder - 1) / per_cylinder);
    layout = l;
    return 0;
}

// Turns a name into the 11-byte, space-padded, upper-case 8.3 form; for example "readme.txt" gives
// "README  TXT". Trailing dots are dropped ("FILE." matches "FILE"). A leading dot, a second dot,
// a control or forbidden character gives ERROR_INVALID_NAME. A base over 8 or an extension over 3
// gives ERROR_FILENAME_EXCED_RANGE. `out` is written only on success.
APIRET fat_short_name(std::string_view name, std::array<char, 11>& out) {
    while (name.size() > 1 && name.back() == '.' && name != "..") name.remove_suffix(1);
    if (name.empty() || name.front() == '.') return ERROR_INVALID_NAME;
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // Two dots such as "A.B.C" are refused rather than truncated.
    if (ext.find('.') != std::string_view::npos) return ERROR_INVALID_NAME;
    static constexpr std::string_view kForbidden = "\"*+,/:;<=>?[\\]| ";
    for (char c : name) {
        if (c == '.') continue;
        if (UCHAR(c) < 0x20 || UCHAR(c) == 0x7F || kForbidden.find(c) != std::string_view::npos)
            return ERROR_INVALID_NAME;
    }
    // Checked after the characters, so a name that is both bad and too long reports the invalid
    // name.
    if (base.size() > 8 || ext.size() > 3) return ERROR_FILENAME_EXCED_RANGE;
    out.fill(' ');
    for (std::size_t i = 0; i < base.size(); ++i) out[i] = char(upper(UCHAR(base[i])));
    for (std::size_t i = 0; i < ext.size(); ++i) out[8 + i] = char(upper(UCHAR(ext[i])));
    // A name that really starts with 0xE5 would read as deleted; the directory stores it as 0x05.
    if (UCHAR(out[0]) == kDeleted) out[0] = 0x05;
    return 0;
}

// A null clock falls back to the system time; the clock feeds only the directory timestamps.
Fat12Volume::Fat12Volume(FloppyDrive& drive, std::time_t (*clock)())
    : drive_(drive), clock_(clock ? clock : &system_clock) {}

APIRET Fat12Volume::mount() {
    // Cleared first so that a failed mount leaves the volume unusable: usable() then answers
    // ERROR_NOT_READY.
    mounted_ = false;
    broken_ = 0;
    if (APIRET rc = drive_.check_ready()) return rc;

    // The boot sector is the first sector whatever the disk's format, so the drive's own
    // geometry serves to reach it.
    std::array<BYTE, FLOPPY_SECTOR_SIZE> boot{};
    if (APIRET rc = drive_.read_sectors(floppy_drive_geometry(drive_.drive_type()), 0, boot))
        return rc;
    Fat12Layout l;
    if (APIRET rc = parse_fat12_boot_sector(boot, l)) return rc;
    layout_ = l;

    const ULONG fat_bytes = l.sectors_per_fat * FLOPPY_SECTOR_SIZE;
    fat_.assign(fat_bytes, 0);
    fat_dirty_.assign(l.sectors_per_fat, false);
    // The first FAT copy is preferred; the second, when there is one, is read to stand in for it
    // and to compare.
    APIRET rc1 = drive_.read_sectors(l.geometry, l.reserved_sectors, fat_);
    if (l.fat_count > 1) {
        std::vector<BYTE> second(fat_bytes);
        APIRET rc2 = drive_.read_sectors(l.geometry, l.reserved_sectors + l.sectors_per_fat, second);
        // Fails only when no copy of the FAT could be read.
        if (rc1 && rc2) return rc1;
        if (rc1) fat_ = std::move(second);
        // Copies that disagree (one unreadable, or a writer stopped between them) are made equal
        // again by the next change.
        if (rc1 || rc2 || second != fat_) fat_dirty_.assign(l.sectors_per_fat, true);
    } else if (rc1) {
        return rc1;
    }

    // The whole root directory is held in memory, with one dirty flag per sector.
    root_.assign(l.root_sectors * FLOPPY_SECTOR_SIZE, 0);
    root_dirty_.assign(l.root_sectors, false);
    if (APIRET rc = drive_.read_sectors(l.geometry, l.root_first_sector, root_)) return rc;
    mounted_ = true;
    return 0;
}

// Before a successful mount this is ERROR_NOT_READY; after one, it is the error of the last failed
// disk write, or 0.
APIRET Fat12Volume::usable() const {
    if (!mounted_) return ERROR_NOT_READY;
    return broken_;
}

// Only write_marked() calls this, so only a failed disk write makes the volume refuse further
// changes.
APIRET Fat12Volume::fail(APIRET rc) {
    broken_ = rc;
    return rc;
}

// Slots from the first one whose name starts with 0 on are unused: readers stop there.
ULONG Fat12Volume::dir_end() const {
    // Returns root_entries when no slot holds the end mark, so callers scan the whole directory.
    for (ULONG s = 0; s < layout_.root_entries; ++s)
        if (dir_entry(s)[0] == 0) return s;
    return layout_.root_entries;
}

// A live file or directory entry: excludes the end mark, deleted slots, long-name parts and the
// volume label.
bool Fat12Volume::in_use(Slot slot) const {
    const BYTE* e = dir_entry(slot);
    return e[0] != 0 && e[0] != kDeleted && (e[11] & 0x3F) != kLongNameAttr &&
           (e[11] & FAT_ATTR_VOLUME) == 0;
}

void Fat12Volume::mark_dir(Slot slot) { root_dirty_[slot / kEntriesPerSector] = true; }

// Two 12-bit entries share three bytes, and cluster n starts at byte n + n/2. An even cluster
// takes the low 12 bits of that 16-bit word and an odd one the high 12: cluster 2 reads bytes 3-4
// low, cluster 3 reads bytes 4-5 high. The boot-sector check on FAT size keeps both bytes inside
// fat_ for clusters up to cluster_count + 1.
ULONG Fat12Volume::fat_get(ULONG cluster) const {
    ULONG off = cluster + cluster / 2;
    ULONG v = get16(&fat_[off]);
    return (cluster & 1) ? v >> 4 : v & 0xFFF;
}

void Fat12Volume::fat_set(ULONG cluster, ULONG value) {
    ULONG off = cluster + cluster / 2;
    ULONG v = get16(&fat_[off]);
    // Keeps the four bits that belong to the neighbouring entry.
    v = (cluster & 1) ? (v & 0x000F) | (value << 4) : (v & 0xF000) | (value & 0xFFF);
    put16(&fat_[off], v);
    // Both bytes are marked, since an entry can straddle a sector boundary of the FAT.
    fat_dirty_[off / FLOPPY_SECTOR_SIZE] = true;
    fat_dirty_[(off + 1) / FLOPPY_SECTOR_SIZE] = true;
}

// Follows a file's links from `first`, collecting at most `limit` clusters. intact becomes false
// when a link leaves the range 2..cluster_count+1, repeats a cluster, or reaches a free, reserved
// or bad mark. Reaching `limit` stops the walk without marking the chain broken. A first cluster
// of 0 gives no clusters, as the file owns none.
Fat12Volume::Chain Fat12Volume::chain_of(ULONG first, ULONG limit) const {
    Chain chain;
    if (first == 0) return chain;
    const ULONG last = layout_.cluster_count + 1;
    // One flag per cluster number up to the last, so that a loop in the FAT is caught on its first
    // repeat.
    std::vector<bool> seen(last + 1, false);
    ULONG c = first;
    // A chain holds each cluster once, so following the whole of it ends at an end mark, a
    // broken link or a cluster seen before, within cluster_count + 1 steps.
    while (chain.clusters.size() < limit) {
        if (c < 2 || c > last || seen[c]) {
            chain.intact = false;
            break;
        }
        seen[c] = true;
        chain.clusters.push_back(USHORT(c));
        ULONG next = fat_get(c);
        if (next >= 0xFF8) break;
        c = next;  // a free, reserved or bad mark ends the chain broken; 1 fails the range test
        if (c == 0 || c >= 0xFF0) {
            chain.intact = false;
            break;
        }
    }
    return chain;
}

ULONG Fat12Volume::clusters_for(ULONG size) const {
    // Rounds up in 64 bits so that a size near 4 GiB cannot overflow; size 0 needs 0 clusters.
    return ULONG((std::uint64_t(size) + layout_.cluster_bytes() - 1) / layout_.cluster_bytes());
}

ULONG Fat12Volume::free_clusters() const {
    if (!mounted_) return 0;
    ULONG n = 0;
    for (ULONG c = 2; c <= layout_.cluster_count + 1; ++c)
        if (fat_get(c) == 0) ++n;
    return n;
}

// Prefers a run of `count` free clusters starting at `hint` (the cluster after a file's last
// one), then the first such run anywhere, then whatever clusters are free, lowest first.
bool Fat12Volume::allocate(ULONG count, ULONG hint, std::vector<USHORT>& out) const {
    // Reads the FAT only, so a refusal changes nothing; the caller links the result.
    out.clear();
    if (count == 0) return true;
    const ULONG last = layout_.cluster_count + 1;
    auto run_at = [&](ULONG start) {
        // A hint of 0 or 1, or a run reaching past the last cluster, is not usable, which sends
        // the search to the first fit.
        if (start < 2 || start + count - 1 > last) return false;
        for (ULONG c = start; c < start + count; ++c)
            if (fat_get(c) != 0) return false;
        return true;
    };
    ULONG start = 0;
    if (run_at(hint)) {
        start = hint;
    } else {
        ULONG len = 0;
        for (ULONG c = 2; c <= last && start == 0; ++c) {
            len = fat_get(c) == 0 ? len + 1 : 0;
            // Example: count 3 with clusters 5, 6 and 7 free: at c = 7 len reaches 3 and start
            // becomes 5.
            if (len == count) start = c - count + 1;
        }
    }
    if (start != 0) {
        for (ULONG c = start; c < start + count; ++c) out.push_back(USHORT(c));
        return true;
    }
    // No run is free, so the file is spread over the lowest free clusters.
    for (ULONG c = 2; c <= last && out.size() < count; ++c)
        if (fat_get(c) == 0) out.push_back(USHORT(c));
    if (out.size() == count) return true;
    out.clear();
    return false;
}

// Links `clusters` in order and ends the last one with the end mark. A nonzero `after` is an
// existing last cluster, which is pointed at the first new one to lengthen that chain.
void Fat12Volume::link(const std::vector<USHORT>& clusters, ULONG after) {
    if (clusters.empty()) return;
    if (after != 0) fat_set(after, clusters.front());
    for (std::size_t i = 0; i < clusters.size(); ++i)
        fat_set(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : kEndOfChain);
}

// Sets the last-write date and time and the access date. For a new entry it also sets the creation
// date and time and zeroes the creation time's fine-resolution byte.
void Fat12Volume::stamp(Slot slot, bool creation) {
    BYTE* e = dir_entry(slot);
    USHORT date = 0, time = 0;
    fat_date_time(clock_(), date, time);
    if (creation) {
        e[13] = 0;
        put16(e + 14, time);
        put16(e + 16, date);
    }
    put16(e + 18, date);
    put16(e + 22, time);
    put16(e + 24, date);
    mark_dir(slot);
}

// Writes the sectors of `buf` marked in `dirty`, one drive call per run of marked sectors, to
// the disk from sector `base` on.
APIRET Fat12Volume::write_marked(const std::vector<BYTE>& buf, const std::vector<bool>& dirty,
                                 ULONG base) {
    const ULONG n = ULONG(dirty.size());
    for (ULONG s = 0; s < n;) {
        if (!dirty[s]) {
            ++s;
            continue;
        }
        ULONG e = s;
        while (e < n && dirty[e]) ++e;
        std::span<const BYTE> run(&buf[s * FLOPPY_SECTOR_SIZE], (e - s) * FLOPPY_SECTOR_SIZE);
        // The dirty flags stay set on failure; only the callers clear them, and only after
        // success.
        if (APIRET rc = drive_.write_sectors(layout_.geometry, base + s, run)) return fail(rc);
        s = e;
    }
    return 0;
}

APIRET Fat12Volume::write_fat() {
    // Every FAT copy gets the same marked sectors, so the copies match again after the write.
    for (ULONG copy = 0; copy < layout_.fat_count; ++copy) {
        ULONG base = layout_.reserved_sectors + copy * layout_.sectors_per_fat;
        if (APIRET rc = write_marked(fat_, fat_dirty_, base)) return rc;
    }
    fat_dirty_.assign(layout_.sectors_per_fat, false);
    return 0;
}

APIRET Fat12Volume::write_dir() {
    if (APIRET rc = write_marked(root_, root_dirty_, layout_.root_first_sector)) return rc;
    root_dirty_.assign(layout_.root_sectors, false);
    return 0;
}

// Empty before a mount; the volume label is left out by in_use(), directories by the attribute
// test.
std::vector<Fat12Entry> Fat12Volume::list() const {
    std::vector<Fat12Entry> out;
    if (!mounted_) return out;
    for (Slot s = 0, end = dir_end(); s < end; ++s)
        if (in_use(s) && (dir_entry(s)[11] & FAT_ATTR_DIRECTORY) == 0) out.push_back(entry(s));
    return out;
}

// Rebuilds "NAME.EXT" from the padded fields; "README  TXT" gives "README.TXT", and a name with no
// extension gets no dot.
Fat12Entry Fat12Volume::entry(Slot slot) const {
    const BYTE* e = dir_entry(slot);
    auto trimmed = [](const BYTE* p, std::size_t n) {
        std::string s(reinterpret_cast<const char*>(p), n);
        // For an all-space field find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // string is erased.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    Fat12Entry out;
    out.name = trimmed(e, 8);
    if (!out.name.empty() && UCHAR(out.name[0]) == 0x05) out.name[0] = char(kDeleted);
    std::string ext = trimmed(e + 8, 3);
    if (!ext.empty()) out.name += "." + ext;
    out.attr = e[11];
    out.create_time = get16(e + 14);
    out.create_date = get16(e + 16);
    out.access_date = get16(e + 18);
    out.write_time = get16(e + 22);
    out.write_date = get16(e + 24);
    out.first_cluster = get16(e + 26);
    out.size = get32(e + 28);
    return out;
}

// The name is converted first, so a bad name is reported even when nothing is mounted. Stored
// bytes are upper-cased before comparing, and the first match wins.
APIRET Fat12Volume::lookup(std::string_view name, Slot& slot) const {
    std::array<char, 11> want{};
    if (APIRET rc = fat_short_name(name, want)) return rc;
    if (!mounted_) return ERROR_NOT_READY;
    for (Slot s = 0, end = dir_end(); s < end; ++s) {
        if (!in_use(s)) continue;
        const BYTE* e = dir_entry(s);
        bool same = true;
        for (int i = 0; i < 11 && same; ++i) same = upper(e[i]) == UCHAR(want[i]);
        if (same) {
            slot = s;
            return 0;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Adds a root entry for a new file and reserves clusters for `size` bytes, without writing their
// contents. An existing name gives ERROR_OPEN_FAILED. No free slot and no room for the clusters
// both give ERROR_DISK_FULL.
APIRET Fat12Volume::create(std::string_view name, UCHAR attr, ULONG size, Slot& slot) {
    std::array<char, 11> short_name{};
    if (APIRET rc = fat_short_name(name, short_name)) return rc;
    if (APIRET rc = usable()) return rc;
    Slot existing = 0;
    if (lookup(name, existing) == 0) return ERROR_OPEN_FAILED;

    const ULONG end = dir_end();
    Slot free_slot = layout_.root_entries;
    // Takes the first deleted slot, or the first slot at or past the end mark, whichever comes
    // first.
    for (Slot s = 0; s < layout_.root_entries && free_slot == layout_.root_entries; ++s)
        if (s >= end || dir_entry(s)[0] == kDeleted) free_slot = s;
    if (free_slot == layout_.root_entries) return ERROR_DISK_FULL;
    std::vector<USHORT> clusters;
    // Hint 2 starts the search for a contiguous run at the first data cluster.
    if (!allocate(clusters_for(size), 2, clusters)) return ERROR_DISK_FULL;

    // Clusters first: should the directory write fail, the disk keeps clusters without an
    // owner, never an entry that points at free clusters.
    link(clusters, 0);
    if (APIRET rc = write_fat()) return rc;

    BYTE* e = dir_entry(free_slot);
    std::memset(e, 0, kEntrySize);
    std::memcpy(e, short_name.data(), 11);
    // The volume and directory bits are dropped, so the entry is always a plain file.
    e[11] = attr & ~(FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY);
    put16(e + 26, clusters.empty() ? 0 : clusters.front());
    put32(e + 28, size);
    stamp(free_slot, true);
    // Slots past the old end were never read by anyone and may hold leftovers: the one after a
    // new last entry must say "end" again.
    if (free_slot >= end && free_slot + 1 < layout_.root_entries && dir_entry(free_slot + 1)[0]) {
        dir_entry(free_slot + 1)[0] = 0;
        mark_dir(free_slot + 1);
    }
    if (APIRET rc = write_dir()) return rc;
    slot = free_slot;
    return 0;
}

// Sets a file's size to `size` and its chain to exactly the clusters that size needs. It does not
// check usable(); replace() does that first.
APIRET Fat12Volume::resize(Slot slot, ULONG size) {
    BYTE* e = dir_entry(slot);
    Chain chain = chain_of(get16(e + 26));
    const ULONG need = clusters_for(size);
    const ULONG have = ULONG(chain.clusters.size());
    if (need <= have) {
        // Shrinking: the entry first, so that a failure leaves clusters without owner only.
        if (need == 0) put16(e + 26, 0);
        put32(e + 28, size);
        mark_dir(slot);
        if (APIRET rc = write_dir()) return rc;
        if (need == have && chain.intact) return 0;
        // Example: chain 5-6-7 cut to one cluster gives 5 the end mark and frees 6 and 7. With
        // need == have on a broken chain, this rewrites the end mark after the clusters that were
        // found.
        if (need > 0) fat_set(chain.clusters[need - 1], kEndOfChain);
        for (ULONG i = need; i < have; ++i) fat_set(chain.clusters[i], 0);
        return write_fat();
    }
    // The last cluster of a broken chain may read as free: growing from it would hand it out
    // again and leave a file shorter than its size.
    if (!chain.intact) return ERROR_SECTOR_NOT_FOUND;
    std::vector<USHORT> extra;
    ULONG after = have ? chain.clusters.back() : 0;
    // The hint after the current last cluster keeps the file contiguous when it can.
    if (!allocate(need - have, after + 1, extra)) return ERROR_DISK_FULL;
    link(extra, after);
    if (APIRET rc = write_fat()) return rc;
    if (have == 0) put16(e + 26, extra.front());
    put32(e + 28, size);
    mark_dir(slot);
    return write_dir();
}

// Rewrites an entry's attributes and timestamps as a new file, then resizes it. When resize fails
// before any disk write (no room, or a broken chain refused while broken_ is still 0), the
// in-memory entry and dirty flags are put back, so the disk and the buffers agree again.
APIRET Fat12Volume::replace(Slot slot, UCHAR attr, ULONG size) {
    if (APIRET rc = usable()) return rc;
    BYTE* e = dir_entry(slot);
    std::array<BYTE, kEntrySize> saved{};
    std::memcpy(saved.data(), e, kEntrySize);
    e[11] = attr & ~(FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY);
    stamp(slot, true);
    const std::vector<bool> dirty_before = root_dirty_;
    APIRET rc = resize(slot, size);
    if (rc == ERROR_DISK_FULL || (rc == ERROR_SECTOR_NOT_FOUND && broken_ == 0)) {
        std::memcpy(e, saved.data(), kEntrySize);  // nothing was written
        root_dirty_ = dirty_before;
    }
    return rc;
}

// Moves bytes between `buf` and the file bytes [offset, offset + buf.size()) of `chain`, one
// drive call per run of adjacent clusters; sectors only partly covered are read first.
APIRET Fat12Volume::transfer(const Chain& chain, ULONG offset, std::span<BYTE> buf, bool writing) {
    const ULONG cb = layout_.cluster_bytes();
    std::uint64_t pos = offset;
    const std::uint64_t end = pos + buf.size();
    std::vector<BYTE> tmp;
    while (pos < end) {
        ULONG ci = ULONG(pos / cb);
        if (ci >= chain.clusters.size()) return ERROR_SECTOR_NOT_FOUND;
        ULONG cj = ci + 1;  // extend the run over clusters that follow each other on the disk
        while (cj < chain.clusters.size() && std::uint64_t(cj) * cb < end &&
               chain.clusters[cj] == chain.clusters[cj - 1] + 1)
            ++cj;
        const std::uint64_t run_end = std::min<std::uint64_t>(end, std::uint64_t(cj) * cb);
        const ULONG run_first = layout_.data_first_sector +
                                (chain.clusters[ci] - 2) * layout_.sectors_per_cluster;
        const std::uint64_t rel = pos - std::uint64_t(ci) * cb;  // offset within the run
        const ULONG s0 = ULONG(rel / FLOPPY_SECTOR_SIZE);
        // Rounds up, so that a tail which only partly fills a sector still includes that sector.
        const ULONG s1 = ULONG((rel + (run_end - pos) + FLOPPY_SECTOR_SIZE - 1) / FLOPPY_SECTOR_SIZE);
        tmp.assign(std::size_t(s1 - s0) * FLOPPY_SECTOR_SIZE, 0);
        const std::size_t head = std::size_t(rel % FLOPPY_SECTOR_SIZE);
        const std::size_t count = std::size_t(run_end - pos);
        BYTE* user = buf.data() + (pos - offset);
        if (writing) {
            const bool partial_head = head != 0;
            const bool partial_tail = (head + count) % FLOPPY_SECTOR_SIZE != 0;
            if (partial_head) {
                std::span<BYTE> first(tmp.data(), FLOPPY_SECTOR_SIZE);
                if (APIRET rc = drive_.read_sectors(layout_.geometry, run_first + s0, first))
                    return rc;
            }
            // A run of one sector that was already read for its head is not read again; both would
            // fill the same buffer.
            if (partial_tail && (s1 - s0 > 1 || !partial_head)) {
                std::span<BYTE> last(tmp.data() + tmp.size() - FLOPPY_SECTOR_SIZE, FLOPPY_SECTOR_SIZE);
                if (APIRET rc = drive_.read_sectors(layout_.geometry, run_first + s1 - 1, last))
                    return rc;
            }
            // After the reads, the user's bytes overwrite only their own part, and the whole run
            // goes back in one call.
            std::memcpy(tmp.data() + head, user, count);
            if (APIRET rc = drive_.write_sectors(layout_.geometry, run_first + s0, tmp)) return rc;
        } else {
            if (APIRET rc = drive_.read_sectors(layout_.geometry, run_first + s0, tmp)) return rc;
            std::memcpy(user, tmp.data() + head, count);
        }
        pos = run_end;
    }
    return 0;
}

APIRET Fat12Volume::read(Slot slot, ULONG offset, std::span<BYTE> out, ULONG& got) {
    got = 0;
    if (APIRET rc = usable()) return rc;
    const BYTE* e = dir_entry(slot);
    if (e[11] & FAT_ATTR_DIRECTORY) return ERROR_ACCESS_DENIED;
    const ULONG size = get32(e + 28);
    // Reading at or past the end of the file gives 0 bytes and no error.
    if (offset >= size || out.empty()) return 0;
    const ULONG len = ULONG(std::min<std::uint64_t>(out.size(), size - offset));
    // The limit stops the walk once the clusters for this read are found, so a break further on
    // does not matter here.
    Chain chain = chain_of(get16(e + 26), clusters_for(offset + len));
    // A chain that breaks early gives what lies before the break, then an error.
    const std::uint64_t reach = std::uint64_t(chain.clusters.size()) * layout_.cluster_bytes();
    const ULONG avail = reach > offset ? ULONG(std::min<std::uint64_t>(len, reach - offset)) : 0;
    if (APIRET rc = transfer(chain, offset, out.first(avail), false)) return rc;
    got = avail;
    // The bytes before a break are delivered and counted in `got`, together with the error.
    return avail < len ? ERROR_SECTOR_NOT_FOUND : 0;
}

// Fills [from, to) with zeros in 4096-byte pieces through write(), which extends the file's size
// with each piece. Example: a 10-byte file written at 5000 gets zeros at 10-4105, then 4106-4999.
// Each piece starts at the current size, so write() does not come back here.
APIRET Fat12Volume::zero_fill(Slot slot, ULONG from, ULONG to) {
    static const std::array<BYTE, 4096> zeros{};
    while (from < to) {
        ULONG n = std::min<ULONG>(to - from, zeros.size());
        ULONG done = 0;
        if (APIRET rc = write(slot, from, std::span(zeros.data(), n), done)) return rc;
        // A short piece means the disk ran out of room.
        if (done < n) return ERROR_DISK_FULL;
        from += n;
    }
    return 0;
}

// Writes `data` at `offset`, growing the file as needed. A gap past the end is zero-filled first.
// The end is capped at 0xFFFFFFFF so that the size fits its 32-bit field.
APIRET Fat12Volume::write(Slot slot, ULONG offset, std::span<const BYTE> data, ULONG& written) {
    written = 0;
    if (APIRET rc = usable()) return rc;
    BYTE* e = dir_entry(slot);
    if (e[11] & FAT_ATTR_DIRECTORY) return ERROR_ACCESS_DENIED;
    if (data.empty()) return 0;
    ULONG size = get32(e + 28);
    if (offset > size) {
        if (APIRET rc = zero_fill(slot, size, offset)) return rc;
        size = offset;
    }
    std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(offset) + data.size(), 0xFFFFFFFFu);
    ULONG len = ULONG(end - offset);

    Chain chain = chain_of(get16(e + 26));
    // Growing from a broken chain could hand out clusters the file still uses, so it is refused.
    if (!chain.intact) return ERROR_SECTOR_NOT_FOUND;
    const ULONG have = ULONG(chain.clusters.size());
    ULONG need = clusters_for(ULONG(end));
    if (need > have) {
        // A full disk takes what fits into the clusters left.
        ULONG room = have + free_clusters();
        if (need > room) {
            // Example: with 1024-byte clusters, 2 owned and 1 free, 1000 bytes at offset 2500 need
            // 4 but get 3. fit is 3072, so only 572 bytes are written and the call succeeds.
            std::uint64_t fit = std::uint64_t(room) * layout_.cluster_bytes();
            // Nothing fits past the offset.
            if (fit <= offset) return ERROR_DISK_FULL;
            len = ULONG(std::min<std::uint64_t>(len, fit - offset));
            need = room;
        }
    }

    // Allocation happens in memory first; the data goes to the new clusters before the FAT
    // records them, so a failed data write leaves the disk as it was.
    const std::vector<BYTE> fat_before = fat_;
    const std::vector<bool> dirty_before = fat_dirty_;
    std::array<BYTE, kEntrySize> entry_before{};
    std::memcpy(entry_before.data(), e, kEntrySize);
    std::vector<USHORT> extra;
    if (need > have) {
        ULONG after = have ? chain.clusters.back() : 0;
        allocate(need - have, after + 1, extra);  // cannot fail: need ≤ have + free
        link(extra, after);
        if (have == 0) put16(e + 26, extra.front());
        // transfer() has to see the new clusters, which the FAT on disk does not list yet.
        chain.clusters.insert(chain.clusters.end(), extra.begin(), extra.end());
    }
    std::span<BYTE> bytes(const_cast<BYTE*>(data.data()), len);  // only read when writing
    if (APIRET rc = transfer(chain, offset, bytes, true)) {
        // The in-memory FAT and entry go back to their state before the call; any zero fill done
        // earlier stays on disk.
        fat_ = fat_before;
        fat_dirty_ = dirty_before;
        std::memcpy(e, entry_before.data(), kEntrySize);
        return rc;
    }
    if (!extra.empty())
        if (APIRET rc = write_fat()) return rc;
    // The size is written only when the file grows, and after the FAT, so the entry never covers
    // unlinked clusters.
    if (offset + len > size) {
        put32(e + 28, offset + len);
        mark_dir(slot);
        if (APIRET rc = write_dir()) return rc;
    }
    written = len;
    return 0;
}

// Deletes the entry, then frees its clusters. Long-name parts sit just before their short entry
// and carry its checksum at byte 13; the backward walk marks them deleted until one does not
// match.
APIRET Fat12Volume::remove(Slot slot) {
    if (APIRET rc = usable()) return rc;
    BYTE* e = dir_entry(slot);
    Chain chain = chain_of(get16(e + 26));
    // The entry first (with the long-name parts that belong to it), the clusters after: a
    // failure between the two leaves clusters without owner, nothing worse.
    const UCHAR sum = long_name_checksum(e);
    for (Slot s = slot; s > 0; --s) {
        BYTE* p = dir_entry(s - 1);
        if (p[0] == kDeleted || (p[11] & 0x3F) != kLongNameAttr || p[13] != sum) break;
        p[0] = kDeleted;
        mark_dir(s - 1);
    }
    e[0] = kDeleted;
    mark_dir(slot);
    if (APIRET rc = write_dir()) return rc;
    // Only the clusters chain_of() reached are freed; clusters past a broken link stay allocated.
    for (USHORT c : chain.clusters) fat_set(c, 0);
    return write_fat();
}

// Updates the write and access stamps only, leaving the creation stamp as it was.
APIRET Fat12Volume::touch(Slot slot) {
    if (APIRET rc = usable()) return rc;
    stamp(slot, false);
    return write_dir();
}

}  // namespace platform
