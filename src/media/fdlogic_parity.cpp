// Parity disks of a set on an image-set folder (media/cvparity.h): gathered while the set is
// written, written after its index, and used on reading to stand in for a disk that is missing
// or whose data cannot be read, and by the repair and the verification.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "device/fdphys.h"
#include "media/cvparity.h"
#include "media/fdlogic.h"
#include "media/fdlogic_private.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppy_format.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"
#include "platform/floppy_memory.h"

using namespace fdlogic_detail;

namespace {

std::mutex sink_mutex;
std::function<void(const std::string&)> log_sink;

void log_line(const std::string& line) {
    std::lock_guard lock(sink_mutex);
    if (log_sink) log_sink(line);
}

// Writing: the parity disks asked for, and the parity of the set being written.
std::atomic<ULONG> parity_wanted{0};
struct Writing {
    bool active = false;
    ULONG mediaid = 0, maxblockid = 0;
    cvparity::Encoder encoder;
    // A floppy device's parity disks, made once the index is written: the images the disks in
    // the drive are written with, one by one as the user puts them in.
    std::vector<std::vector<BYTE>> pending;
    cvparity::Header last;  // the set they belong to: its last disk's index
} writing;

bool is_device(char drive) {
    const auto binding = platform::DriveTable::instance().floppy(drive);
    return binding && binding->kind == platform::FloppyKind::Device;
}

// "BLK00007.CVB": the block file's name on its disk, without a drive.
std::string block_file_name(ULONG blockid) { return block_read_name('A', blockid).substr(2); }

// The files of data disk d of a set as the header describes it, in stream order.
struct DiskFile {
    std::string name;
    ULONG size;
};
std::vector<DiskFile> disk_files(const cvparity::Header& h, ULONG d) {
    std::vector<DiskFile> files;
    const ULONG blocks = d < h.disks ? h.maxblockid : h.lastblocks;
    for (ULONG i = 0; i < blocks; ++i) {
        files.push_back({block_file_name((d - 1) * h.maxblockid + 1 + i), FDLOGIC_BLOCK_SIZE});
    }
    if (d == h.disks) {
        files.push_back({FDLOGIC_INDEX_NAME, h.indexsize});
        if (h.copysize != 0) files.push_back({FDLOGIC_INDEX_COPY_NAME, h.copysize});
    }
    return files;
}

std::time_t image_time = 0;
std::time_t image_clock() { return image_time; }

std::time_t time_of(USHORT fdate, USHORT ftime) {
    std::tm tm{};
    tm.tm_year = 80 + (fdate >> 9);
    tm.tm_mon = ((fdate >> 5) & 15) - 1;
    tm.tm_mday = fdate & 31;
    tm.tm_hour = ftime >> 11;
    tm.tm_min = (ftime >> 5) & 63;
    tm.tm_sec = (ftime & 31) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A freshly formatted disk of `mediaid` holding `files` (name, bytes) in this order, every
// directory entry stamped with `when`: the same files give the same image.
bool build_image(ULONG mediaid, const std::vector<std::pair<std::string, std::span<const BYTE>>>& files,
                 std::time_t when, std::vector<BYTE>& image) {
    const platform::FloppyFormat* format = platform::find_floppy_format(mediaid);
    if (format == nullptr) return false;
    const platform::Fat12Layout layout = platform::floppy_format_layout(*format);
    platform::FloppyMemory disk(format->drive, format->geometry.bytes(),
                                platform::FLOPPY_FORMAT_FILLER);
    const std::array<BYTE, 512> boot = fdphys_boot_sector(*format);
    std::vector<BYTE> system(std::size_t(layout.data_first_sector) * 512, 0);
    std::memcpy(system.data(), boot.data(), boot.size());
    for (ULONG copy = 0; copy < layout.fat_count; ++copy) {
        BYTE* fat = system.data() + (layout.reserved_sectors + copy * layout.sectors_per_fat) * 512;
        fat[0] = format->media_descriptor;
        fat[1] = 0xFF;
        fat[2] = 0xFF;
    }
    if (disk.write_sectors(format->geometry, 0, system) != NO_ERROR) return false;
    image_time = when;
    platform::Fat12Volume volume(disk, image_clock);
    if (volume.mount() != NO_ERROR) return false;
    for (const auto& [name, bytes] : files) {
        platform::Fat12Volume::Slot slot = 0;
        ULONG written = 0;
        if (volume.create(name, platform::FAT_ATTR_ARCHIVE, ULONG(bytes.size()), slot) != NO_ERROR ||
            volume.write(slot, 0, bytes, written) != NO_ERROR || written != bytes.size()) {
            return false;
        }
    }
    image = disk.take();
    return true;
}

// Writes `image` as the file `path`, whole and durable, in place of what is there (and of the
// list of unreadable sectors of what was there).
bool write_image_file(const std::string& path, const std::vector<BYTE>& image) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const bool ok = done == image.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    ::unlink(platform::floppy_bad_sector_list(path).c_str());
    return true;
}

// Reads the files of one image into `stream` in order (the stream's buffer is `length` bytes,
// zeros after the files); false when an image, a file or a byte of it cannot be read or a
// size differs.
bool read_stream(platform::FloppyDrive& drive, const std::vector<DiskFile>& files,
                 std::vector<BYTE>& stream, ULONG length) {
    stream.assign(length, 0);
    platform::Fat12Volume volume(drive);
    if (volume.mount() != NO_ERROR) return false;
    ULONG at = 0;
    for (const DiskFile& f : files) {
        platform::Fat12Volume::Slot slot = 0;
        if (volume.lookup(f.name, slot) != NO_ERROR || volume.entry(slot).size != f.size ||
            f.size > length - at) {
            return false;
        }
        ULONG got = 0;
        if (volume.read(slot, 0, std::span<BYTE>(stream.data() + at, f.size), got) != NO_ERROR ||
            got != f.size) {
            return false;
        }
        at += f.size;
    }
    return true;
}

// What the disks of a parity set give when they are read.
struct SetRead {
    cvparity::Header header;                // from the first sound parity disk
    std::vector<std::vector<BYTE>> data;    // per data disk, empty: lost or damaged
    std::vector<std::vector<BYTE>> parity;  // per parity disk, empty: lost or damaged
    std::vector<std::string> why;           // per data disk then parity disk: "" or the reason
};

bool read_parity_file(platform::FloppyDrive& drive, std::vector<BYTE>& bytes) {
    platform::Fat12Volume volume(drive);
    platform::Fat12Volume::Slot slot = 0;
    if (volume.mount() != NO_ERROR || volume.lookup(cvparity::kFileName, slot) != NO_ERROR) {
        return false;
    }
    const ULONG size = volume.entry(slot).size;
    if (size > 4u * 1024 * 1024) return false;
    bytes.assign(size, 0);
    ULONG got = 0;
    return volume.read(slot, 0, bytes, got) == NO_ERROR && got == size;
}

// Reads the set's header and every disk. `lost` names data disks to take as lost whatever they
// hold. False when no parity disk of the folder is sound.
bool read_set(platform::FloppyImageSet& set, const std::set<ULONG>& lost, SetRead& out) {
    const platform::FloppyDriveType type = set.drive_type();
    std::map<ULONG, std::vector<BYTE>> files;
    std::map<ULONG, cvparity::Header> headers;
    for (const ULONG p : set.parity_disks()) {
        platform::FloppyImage image(set.disk_path(platform::FLOPPY_IMAGESET_PARITY + p), type);
        std::vector<BYTE> bytes;
        cvparity::Header h;
        if (read_parity_file(image, bytes) && cvparity::read_header(bytes, h) && h.number == p) {
            files[p] = std::move(bytes);
            headers[p] = h;
        }
    }
    if (headers.empty()) return false;
    out.header = headers.begin()->second;
    const cvparity::Header& h = out.header;
    out.data.assign(h.disks, {});
    out.parity.assign(h.parity, {});
    out.why.assign(h.disks + h.parity, "");
    for (ULONG p = 1; p <= h.parity; ++p) {
        std::string& why = out.why[h.disks + p - 1];
        auto it = headers.find(p);
        if (it == headers.end()) {
            why = "missing or unreadable";
            continue;
        }
        const cvparity::Header& o = it->second;
        const std::vector<BYTE>& bytes = files[p];
        const std::size_t start = cvparity::header_size(o.disks);
        if (o.setid != h.setid || o.disks != h.disks || o.parity != h.parity ||
            o.streamsize != h.streamsize || bytes.size() != start + h.streamsize) {
            why = "of another set";
        } else if (cvparity::crc32(std::span(bytes).subspan(start)) != o.paritycrc) {
            why = "damaged";
        } else {
            out.parity[p - 1].assign(bytes.begin() + long(start), bytes.end());
        }
    }
    for (ULONG d = 1; d <= h.disks; ++d) {
        std::string& why = out.why[d - 1];
        if (lost.contains(d)) {
            why = "unreadable";
            continue;
        }
        platform::FloppyImage image(set.disk_path(d), type);
        std::vector<BYTE> stream;
        if (image.check_ready() != NO_ERROR) {
            why = "missing";
        } else if (!read_stream(image, disk_files(h, d), stream, h.streamsize)) {
            why = "unreadable";
        } else if (cvparity::crc32(std::span(stream).first(h.used(d))) != h.diskcrc[d - 1]) {
            why = "damaged";
        } else {
            out.data[d - 1] = std::move(stream);
        }
    }
    return true;
}

// Rebuilds the lost data streams of `r` in place. False when too many are lost, or a rebuilt
// stream does not give the checksum the header recorded (nothing is then rebuilt).
bool rebuild_streams(SetRead& r) {
    const cvparity::Header& h = r.header;
    std::vector<const BYTE*> data(h.disks), parity(h.parity);
    std::vector<BYTE*> out(h.disks, nullptr);
    std::vector<std::vector<BYTE>> rebuilt(h.disks);
    for (ULONG d = 0; d < h.disks; ++d) {
        if (!r.data[d].empty()) {
            data[d] = r.data[d].data();
        } else {
            rebuilt[d].assign(h.streamsize, 0);
            out[d] = rebuilt[d].data();
        }
    }
    for (ULONG p = 0; p < h.parity; ++p) parity[p] = r.parity[p].empty() ? nullptr : r.parity[p].data();
    if (!cvparity::rebuild(h.streamsize, data, parity, out)) return false;
    for (ULONG d = 0; d < h.disks; ++d) {
        if (out[d] == nullptr) continue;
        if (cvparity::crc32(std::span(rebuilt[d]).first(h.used(d + 1))) != h.diskcrc[d]) {
            return false;
        }
    }
    for (ULONG d = 0; d < h.disks; ++d) {
        if (out[d] != nullptr) r.data[d] = std::move(rebuilt[d]);
    }
    return true;
}

bool data_image(const cvparity::Header& h, ULONG d, const std::vector<BYTE>& stream,
                std::vector<BYTE>& image) {
    std::vector<std::pair<std::string, std::span<const BYTE>>> files;
    ULONG at = 0;
    for (const DiskFile& f : disk_files(h, d)) {
        files.emplace_back(f.name, std::span<const BYTE>(stream.data() + at, f.size));
        at += f.size;
    }
    return build_image(h.mediaid, files, time_of(h.fdate, h.ftime), image);
}

bool parity_image(const cvparity::Header& h, const std::vector<BYTE>& row,
                  std::vector<BYTE>& image) {
    std::vector<BYTE> file = cvparity::write_header(h);
    file.insert(file.end(), row.begin(), row.end());
    return build_image(h.mediaid, {{cvparity::kFileName, file}}, time_of(h.fdate, h.ftime), image);
}

std::string disk_name(const cvparity::Header& h, ULONG i) {
    return i < h.disks ? "disk " + std::to_string(i + 1)
                       : "parity disk " + std::to_string(i - h.disks + 1);
}

// Serialises the rebuilding of disks for readers, so that each is rebuilt once.
std::mutex standin_mutex;

// The date and time of the index in the directory of the disk in `drive` into the header;
// false when the disk or its index cannot be read.
bool index_time(platform::FloppyDrive& drive, cvparity::Header& h) {
    platform::Fat12Volume volume(drive);
    platform::Fat12Volume::Slot slot = 0;
    if (volume.mount() != NO_ERROR || volume.lookup(FDLOGIC_INDEX_NAME, slot) != NO_ERROR) {
        return false;
    }
    h.fdate = volume.entry(slot).write_date;
    h.ftime = volume.entry(slot).write_time;
    return true;
}

bool index_time(platform::FloppyImageSet& set, ULONG disk, cvparity::Header& h) {
    platform::FloppyImage image(set.disk_path(disk), set.drive_type());
    return index_time(image, h);
}

// The images of the parity disks of the set `h` describes from the parity of `enc` (the disk
// CRCs in `h`): all of them, or those numbered in `only` (empty images for the others). The set
// id is the last disk's CRC, so the parity disks of one set are the same whenever they are made.
bool parity_images(cvparity::Header h, const cvparity::Encoder& enc, const std::set<ULONG>& only,
                   std::vector<std::vector<BYTE>>& images) {
    h.setid = h.diskcrc.empty() ? 0 : h.diskcrc.back();
    std::memcpy(h.label, "CORVANE SET     ", 16);
    images.assign(h.parity, {});
    for (ULONG p = 1; p <= h.parity; ++p) {
        if (!only.empty() && !only.contains(p)) continue;
        h.number = p;
        h.paritycrc = cvparity::crc32(enc.row(p - 1));
        if (!parity_image(h, enc.row(p - 1), images[p - 1])) return false;
    }
    return true;
}

// Writes the parity disks of the set `h` describes from the parity of `enc` (the disk CRCs in
// `h`): all of them, or those numbered in `only`. The set id is the last disk's CRC, so the
// parity disks of one set are the same whenever they are made.
bool write_parity_images(platform::FloppyImageSet& set, const cvparity::Header& h,
                         const cvparity::Encoder& enc, const std::set<ULONG>& only) {
    std::vector<std::vector<BYTE>> images;
    if (!parity_images(h, enc, only, images)) return false;
    for (ULONG p = 1; p <= h.parity; ++p) {
        if (!images[p - 1].empty() &&
            !write_image_file(set.disk_path(platform::FLOPPY_IMAGESET_PARITY + p), images[p - 1])) {
            return false;
        }
    }
    return true;
}

// The header of a set's parity disks as its data disks give it, for `parity` parity disks: the
// last disk's index and block files, the media of its boot sector. False when the last disk
// cannot be read or holds no index.
bool header_from_disks(platform::FloppyImageSet& set, ULONG parity, cvparity::Header& h) {
    const ULONG last = set.last_disk();
    if (last == 0 || last > cvparity::kMaxDataDisks) return false;
    platform::FloppyImage image(set.disk_path(last), set.drive_type());
    platform::Fat12Volume volume(image);
    if (volume.mount() != NO_ERROR) return false;
    const FDLOGIC_MEDIATYPE* type = find_fdlogic_mediatype(platform::classify_floppy_media(
        volume.layout().media, volume.layout().geometry.sectors));
    if (type == nullptr) return false;
    h = cvparity::Header{};
    h.mediaid = type->mediaid;
    h.maxblockid = type->maxblockid;
    h.disks = last;
    h.parity = std::min(parity, cvparity::kMaxParity);
    h.streamsize = type->maxblockid * FDLOGIC_BLOCK_SIZE;
    platform::Fat12Volume::Slot slot = 0;
    if (volume.lookup(FDLOGIC_INDEX_NAME, slot) != NO_ERROR) return false;
    h.indexsize = volume.entry(slot).size;
    h.copysize = volume.lookup(FDLOGIC_INDEX_COPY_NAME, slot) == NO_ERROR ? volume.entry(slot).size : 0;
    const ULONG first = (last - 1) * h.maxblockid + 1;
    while (h.lastblocks < h.maxblockid &&
           volume.lookup(block_file_name(first + h.lastblocks), slot) == NO_ERROR) {
        ++h.lastblocks;
    }
    return index_time(set, last, h) &&
           std::uint64_t(h.lastblocks) * FDLOGIC_BLOCK_SIZE + h.indexsize + h.copysize <=
               h.streamsize;
}

}  // namespace

void set_fdlogic_log(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(sink_mutex);
    log_sink = std::move(sink);
}

void set_fdlogic_parity(ULONG parity) { parity_wanted.store(std::min(parity, cvparity::kMaxParity)); }
ULONG query_fdlogic_parity_wanted() { return parity_wanted.load(); }

namespace fdlogic_detail {

void start_parity(char drive, ULONG mediaid, ULONG maxblockid) {
    writing.active = false;
    writing.pending.clear();
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    // A set written over the folder's own disks (no new set beside them) takes the old set's
    // parity disks with it first: they would name disks that are no longer theirs.
    if (set && !set->writing_new_set()) set->remove_parity_disks();
    const ULONG n = parity_wanted.load();
    if (n == 0) return;
    if (!set && !is_device(drive)) {
        log_line("Parity disks are written to image-set folders and floppy drives only: this "
                 "set has none.");
        return;
    }
    writing.active = true;
    writing.mediaid = mediaid;
    writing.maxblockid = maxblockid;
    writing.encoder.start(n, maxblockid * FDLOGIC_BLOCK_SIZE);
}

void add_parity_block(ULONG blockid, std::span<const BYTE> block) {
    if (!writing.active || writing.maxblockid == 0) return;
    const ULONG disk = disk_of_block(blockid, writing.maxblockid);
    const ULONG first = (disk - 1) * writing.maxblockid + 1;
    if (disk > cvparity::kMaxDataDisks) return;
    writing.encoder.add(disk, (blockid - first) * FDLOGIC_BLOCK_SIZE, block);
}

ULONG write_parity_disks(char drive, ULONG disk, ULONG lastblock, std::span<const BYTE> index,
                         std::span<const BYTE> copy) {
    if (!writing.active) return FDLOGIC_RC_OK;
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive);
    if (!set && (!floppy || !is_device(drive))) return FDLOGIC_RC_OK;
    const ULONG M = writing.maxblockid;
    const ULONG first = (disk - 1) * M + 1;
    const ULONG lastblocks = lastblock >= first ? lastblock - first + 1 : 0;
    if (disk > cvparity::kMaxDataDisks) {
        log_line("The set has " + std::to_string(disk) + " disks, more than the " +
                 std::to_string(cvparity::kMaxDataDisks) +
                 " parity disks can cover: it has no parity disks.");
        return FDLOGIC_RC_OK;
    }
    cvparity::Encoder& enc = writing.encoder;
    const ULONG at = lastblocks * FDLOGIC_BLOCK_SIZE;
    if (!enc.add(disk, at, index) || !enc.add(disk, at + ULONG(index.size()), copy)) {
        return FDLOGIC_RC_WRITE_ERROR;
    }
    cvparity::Header h;
    h.mediaid = writing.mediaid;
    h.maxblockid = M;
    h.disks = disk;
    h.parity = enc.parity();
    h.streamsize = enc.length();
    h.lastblocks = lastblocks;
    h.indexsize = ULONG(index.size());
    h.copysize = ULONG(copy.size());
    // The set's time is its index's, as the last disk's directory has it.
    if (!(set ? index_time(*set, disk, h) : index_time(*floppy, h))) platform::fat_date_time(std::time(nullptr), h.fdate, h.ftime);
    for (ULONG d = 1; d <= disk; ++d) {
        // Every disk's files must have gone into the parity whole.
        if (enc.added(d) != h.used(d)) {
            log_line("The parity of disk " + std::to_string(d) +
                     " is incomplete: the set has no parity disks.");
            return FDLOGIC_RC_OK;
        }
        h.diskcrc.push_back(enc.disk_crc(d));
    }
    if (!set) {
        // A drive's parity disks are asked for one by one (write_fdlogic_parity_disk).
        if (!parity_images(h, enc, {}, writing.pending)) return FDLOGIC_RC_WRITE_ERROR;
        writing.last = h;
        writing.active = false;
        return FDLOGIC_RC_OK;
    }
    return write_parity_images(*set, h, enc, {}) ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
}

ULONG parity_last_disk(char drive) {
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    if (!set || set->writing_new_set() || set->parity_disks().empty()) return 0;
    for (const ULONG p : set->parity_disks()) {
        platform::FloppyImage image(set->disk_path(platform::FLOPPY_IMAGESET_PARITY + p),
                                    set->drive_type());
        std::vector<BYTE> bytes;
        cvparity::Header h;
        if (!read_parity_file(image, bytes) || !cvparity::read_header(bytes, h)) continue;
        // The last disk, where it is there, holds the index the header names: the parity disks
        // are this set's.
        platform::FloppyImage last(set->disk_path(h.disks), set->drive_type());
        if (last.check_ready() != NO_ERROR) return h.disks;
        platform::Fat12Volume volume(last);
        platform::Fat12Volume::Slot slot = 0;
        if (volume.mount() != NO_ERROR) return h.disks;  // unreadable: the parity stands in
        const bool indexed = volume.lookup(FDLOGIC_INDEX_NAME, slot) == NO_ERROR &&
                             volume.entry(slot).size == h.indexsize;
        return indexed ? h.disks : 0;
    }
    return 0;
}

bool stand_in_for_disk(char drive, ULONG disk, bool damaged) {
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    if (!set || disk == 0 || disk > platform::FLOPPY_IMAGESET_MAX_DISK || set->writing_new_set()) {
        return false;
    }
    std::lock_guard lock(standin_mutex);
    if (set->has_standin(disk)) return false;
    if (!damaged) {
        platform::FloppyImage image(set->disk_path(disk), set->drive_type());
        if (image.check_ready() == NO_ERROR) return false;
    }
    if (set->parity_disks().empty()) return false;
    SetRead r;
    std::set<ULONG> lost;
    if (damaged) lost.insert(disk);
    if (!read_set(*set, lost, r) || disk > r.header.disks) return false;
    if (!r.data[disk - 1].empty()) return false;
    std::vector<bool> lost_now(r.header.disks);
    for (ULONG d = 0; d < r.header.disks; ++d) lost_now[d] = r.data[d].empty();
    if (!rebuild_streams(r)) {
        log_line("Disk " + std::to_string(disk) + " of the set is " + r.why[disk - 1] +
                 " and the parity disks cannot rebuild it.");
        return false;
    }
    // Every disk found lost on the way is rebuilt with it: the disks were read once for all.
    bool served = false;
    for (ULONG d = 1; d <= r.header.disks; ++d) {
        std::vector<BYTE> image;
        if (!lost_now[d - 1] || set->has_standin(d) ||
            !data_image(r.header, d, r.data[d - 1], image)) {
            continue;
        }
        set->set_standin(d, std::make_shared<const std::vector<BYTE>>(std::move(image)));
        log_line("Disk " + std::to_string(d) + " of the set is " + r.why[d - 1] +
                 ": it was rebuilt from the other disks and the parity disks.");
        served = served || d == disk;
    }
    return served;
}

}  // namespace fdlogic_detail

ULONG query_fdlogic_parity_pending() { return ULONG(writing.pending.size()); }

ULONG write_fdlogic_parity_disk(char drive, ULONG number) {
    if (number == 0 || number > writing.pending.size()) return FDLOGIC_RC_NOT_FOUND;
    const std::vector<BYTE>& image = writing.pending[number - 1];
    const platform::FloppyFormat* format = platform::find_floppy_format(writing.mediaid);
    std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive);
    if (format == nullptr || !floppy) return FDLOGIC_RC_WRITE_ERROR;
    // A blank disk is formatted first, as a data disk is; one of another kind is refused.
    if (const ULONG rc = check_disk_media(drive, writing.mediaid); rc != FDLOGIC_RC_OK) return rc;
    // A data disk of the set just written is never written over: one of its block files, or
    // the index of its last disk (the same size, written at the same time).
    if (earlier_disk_in_drive(drive, ULONG(-1)) != 0) return FDLOGIC_RC_EARLIER_DISK;
    cvparity::Header found;
    platform::Fat12Volume volume(*floppy);
    platform::Fat12Volume::Slot slot = 0;
    if (index_time(*floppy, found) && volume.mount() == NO_ERROR &&
        volume.lookup(FDLOGIC_INDEX_NAME, slot) == NO_ERROR &&
        volume.entry(slot).size == writing.last.indexsize && found.fdate == writing.last.fdate &&
        found.ftime == writing.last.ftime) {
        return FDLOGIC_RC_EARLIER_DISK;
    }
    // The whole disk as the image set's parity disk would be: its boot sector, file system and
    // parity file, a track at a time (as a controller drive takes them).
    const platform::FloppyGeometry& geo = format->geometry;
    const std::size_t track = std::size_t(geo.sectors) * platform::FLOPPY_SECTOR_SIZE;
    for (ULONG t = 0; t < ULONG(geo.cylinders) * geo.heads; ++t) {
        switch (floppy->write_sectors(geo, t * geo.sectors,
                                      std::span(image).subspan(t * track, track))) {
            case NO_ERROR:
                continue;
            case ERROR_WRITE_PROTECT:
                return FDLOGIC_RC_WRITE_PROTECTED;
            case ERROR_NOT_READY:
                return FDLOGIC_RC_NOT_READY;
            default:
                return FDLOGIC_RC_WRITE_ERROR;
        }
    }
    floppy->redetermine_media();
    return platform::flush_floppy_disk(drive) == NO_ERROR ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
}

ULONG query_fdlogic_parity(char drive, FDLOGIC_PARITYSTATE* state) {
    *state = FDLOGIC_PARITYSTATE{};
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    if (!set) return FDLOGIC_RC_NOT_FOUND;
    SetRead r;
    if (!read_set(*set, {}, r)) return FDLOGIC_RC_NOT_FOUND;
    const cvparity::Header& h = r.header;
    state->disks = h.disks;
    state->parity = h.parity;
    ULONG bad_data = 0, good_parity = 0;
    for (ULONG d = 0; d < h.disks; ++d) bad_data += r.data[d].empty() ? 1 : 0;
    for (ULONG p = 0; p < h.parity; ++p) good_parity += r.parity[p].empty() ? 0 : 1;
    for (ULONG i = 0; i < h.disks + h.parity; ++i) {
        FDLOGIC_PARITYDISK disk;
        disk.name = disk_name(h, i);
        disk.problem = r.why[i];
        if (i < h.disks) {
            // Lost with the others that are lost: solvable while the parity disks suffice.
            disk.rebuildable = bad_data + (r.data[i].empty() ? 0 : 1) <= good_parity;
        } else {
            disk.rebuildable = bad_data <= good_parity;
        }
        state->list.push_back(std::move(disk));
    }
    return FDLOGIC_RC_OK;
}

// No parity disk of the set is left: `parity` new ones are made from its data disks, which must
// all be sound.
ULONG make_parity_disks(platform::FloppyImageSet& set, ULONG parity, std::vector<std::string>& done) {
    cvparity::Header h;
    if (!header_from_disks(set, parity, h)) return FDLOGIC_RC_NOT_FOUND;
    cvparity::Encoder enc;
    enc.start(h.parity, h.streamsize);
    for (ULONG d = 1; d <= h.disks; ++d) {
        platform::FloppyImage image(set.disk_path(d), set.drive_type());
        std::vector<BYTE> stream;
        if (!read_stream(image, disk_files(h, d), stream, h.streamsize)) {
            done.push_back("disk " + std::to_string(d) +
                           " cannot be read, and no parity disk is left to rebuild it");
            return FDLOGIC_RC_UNCORRECTABLE;
        }
        enc.add(d, 0, std::span(stream).first(h.used(d)));
        h.diskcrc.push_back(enc.disk_crc(d));
    }
    if (!write_parity_images(set, h, enc, {})) return FDLOGIC_RC_WRITE_ERROR;
    for (ULONG p = 1; p <= h.parity; ++p) {
        done.push_back(disk_name(h, h.disks + p - 1) + " (missing) rebuilt as " +
                       set.disk_path(platform::FLOPPY_IMAGESET_PARITY + p));
    }
    return FDLOGIC_RC_OK;
}

ULONG repair_fdlogic_set(char drive, ULONG parity, std::vector<std::string>& done) {
    std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(drive);
    if (!set) return FDLOGIC_RC_NOT_FOUND;
    SetRead r;
    if (!read_set(*set, {}, r)) {
        return parity != 0 ? make_parity_disks(*set, parity, done) : FDLOGIC_RC_NOT_FOUND;
    }
    const cvparity::Header& h = r.header;
    std::vector<bool> lost(h.disks + h.parity);
    for (ULONG i = 0; i < lost.size(); ++i) lost[i] = !r.why[i].empty();
    if (!rebuild_streams(r)) return FDLOGIC_RC_UNCORRECTABLE;
    set->clear_standins();
    for (ULONG d = 1; d <= h.disks; ++d) {
        if (!lost[d - 1]) continue;
        std::vector<BYTE> image;
        if (!data_image(h, d, r.data[d - 1], image) || !write_image_file(set->disk_path(d), image)) {
            return FDLOGIC_RC_WRITE_ERROR;
        }
        done.push_back(disk_name(h, d - 1) + " (" + r.why[d - 1] + ") rebuilt as " +
                       set->disk_path(d));
    }
    bool parity_lost = false;
    for (ULONG p = 0; p < h.parity; ++p) parity_lost = parity_lost || lost[h.disks + p];
    if (parity_lost) {
        cvparity::Encoder enc;
        enc.start(h.parity, h.streamsize);
        std::set<ULONG> missing;
        for (ULONG d = 1; d <= h.disks; ++d) enc.add(d, 0, r.data[d - 1]);
        for (ULONG p = 1; p <= h.parity; ++p) {
            if (lost[h.disks + p - 1]) missing.insert(p);
        }
        if (!write_parity_images(*set, h, enc, missing)) return FDLOGIC_RC_WRITE_ERROR;
        for (const ULONG p : missing) {
            done.push_back(disk_name(h, h.disks + p - 1) + " (" + r.why[h.disks + p - 1] +
                           ") rebuilt as " + set->disk_path(platform::FLOPPY_IMAGESET_PARITY + p));
        }
    }
    return FDLOGIC_RC_OK;
}
