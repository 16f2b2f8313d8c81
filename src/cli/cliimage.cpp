/*
 * Copies backup sets between floppies and folders of disk images, and lets a command read a set
 * that has lost disks. run_image reads each disk with read_disk, stores it with store_disk and
 * checks its number with identify; at the disk holding the index it goes on to the parity disks.
 * run_write loads a folder with load_set and puts each image on a floppy with put_disk, refusing a
 * floppy that still holds the previous image. run_cli_from_lost_disks images a set into a
 * TemporarySet without its lost disks, then runs the given command on that folder. Every path
 * takes the drive's run lock through open_drive before touching a disk.
 */
#include "cli/cliimage.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <vector>

#include "cli/cliformat.h"
#include "cli/cliinterrupt.h"
#include "cli/cliops.h"
#include "cli/cliport.h"
#include "core/abort.h"
#include "media/cvparity.h"
#include "media/fdlogic.h"
#include "opctl/pmtxt.h"
#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppy_format.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"

namespace fs = std::filesystem;
using platform::FloppyDrive;
using platform::FloppyGeometry;
using platform::FLOPPY_SECTOR_SIZE;

namespace cli {

const char* const kImageUsage =
    "Reads every disk of a backup set from floppy drive A: or B: into the folder SETDIR, disk n\n"
    "as DISKnnn.IMG, so that the set is kept on a hard drive and every command reads it there\n"
    "(--floppy A=SETDIR/). The disk in the drive is read first; each next disk is asked for, until\n"
    "the disk that holds the set's index has been read. A disk that is not the one asked for is\n"
    "named and asked for again. A sector that fails is tried 3 times; one that stays unreadable\n"
    "is listed in DISKnnn.IMG.bad beside the image, and the set reader corrects its rows with the\n"
    "check rows or reports the files it held. SETDIR must not hold disks already. After the\n"
    "last disk the set's parity disks are asked for (Cancel: the set has none) and read into\n"
    "PARITY1.IMG .... --lost N,... leaves out data disks that are lost or unreadable (not the\n"
    "last one, whose index ends the set): as many as the set has parity disks, which stand in\n"
    "for them; repair SETDIR/ then makes their images again.\n"
    "Exit status: 0 every disk read whole, 1 failed or cancelled, 2 usage error, 3 done but\n"
    "sectors stayed unreadable.\n";

const char* const kWriteUsage =
    "Writes the disks of the image set in SETDIR (DISK001.IMG, DISK002.IMG, ...) onto floppies in\n"
    "drive A: or B:: the disk in the drive first, then each next one when asked for. A floppy of\n"
    "another format than the image's (or none) is formatted first; every disk is read back and\n"
    "compared with its image before the next is asked for. A floppy that still holds the disk\n"
    "just written is asked for again, never written over. The set's parity disks (PARITY1.IMG\n"
    "...) follow its data disks, each asked for as \"parity disk 1 of N\".\n"
    "Exit status: 0 every disk written and compared equal, 1 failed or cancelled, 2 usage error.\n";

namespace {

// Each single read is attempted at most this many times.
constexpr int kSectorTries = 3;
// The system's numbers for "interrupted" and "data error", for the steps' own outcomes.
constexpr APIRET kStopped = 95;
constexpr APIRET kDiffers = 23;

std::string text_of(ULONG id) {
    char buffer[256];
    load_pmtxt_string(0, id, buffer, sizeof buffer);
    return buffer;
}

// "Please insert floppy disk number 2 in drive A:." as the restore asks for a disk.
std::string insert_text(char letter, ULONG disk) {
    return text_of(PMTXT_MSG_INSERTDISK) + " " + std::to_string(disk) + " " +
           text_of(PMTXT_MSG_INDRIVE) + " " + letter + ":.";
}

// "Please insert parity disk 1 of 2 in drive A:." as the backup asks for a parity disk.
std::string insert_parity_text(char letter, ULONG p, ULONG count) {
    return "Please insert parity disk " + std::to_string(p) + " of " + std::to_string(count) +
           " in drive " + letter + ":.";
}

// The parity disk's header from the disk image at `path`; false when it holds none.
bool parity_header(const fs::path& path, platform::FloppyDriveType type, cvparity::Header& h) {
    // The image is opened as one FAT12 volume with the drive's type. An image that will not mount,
    // or has no parity file, yields false.
    platform::FloppyImage image(path.string(), type);
    platform::Fat12Volume volume(image);
    platform::Fat12Volume::Slot slot = 0;
    if (volume.mount() != NO_ERROR || volume.lookup(cvparity::kFileName, slot) != NO_ERROR) {
        return false;
    }
    // At most the size of a header for the largest data-disk count is read, or less when the file
    // is shorter; read_header then decides from the bytes actually read.
    std::vector<BYTE> bytes(std::min<ULONG>(volume.entry(slot).size,
                                            cvparity::header_size(cvparity::kMaxDataDisks)));
    ULONG got = 0;
    return volume.read(slot, 0, bytes, got) == NO_ERROR && cvparity::read_header(
        std::span<const BYTE>(bytes.data(), got), h);
}

// The cause of the last failure of the drive, as "PATH: reason", or the system's error number.
std::string failure_text(APIRET rc) {
    // A recorded failure, with its path and reason, is preferred; only when none is recorded does
    // the bare error number show.
    if (auto failure = platform::take_floppy_failure()) {
        return failure->path + ": " + failure->reason;
    }
    return "system error " + std::to_string(rc);
}

char letter_of(const std::string& drive) {
    // Only the first character counts; the operand check has already limited it to A or B, either
    // case, with an optional colon.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
}

APIRET read_tried(FloppyDrive& drive, const FloppyGeometry& geo, ULONG first,
                  std::span<BYTE> out) {
    APIRET rc = NO_ERROR;
    for (int attempt = 0; attempt < kSectorTries; ++attempt) {
        rc = drive.read_sectors(geo, first, out);
        // Only sector-not-found is retried. Success and every other error return after that
        // attempt.
        if (rc != ERROR_SECTOR_NOT_FOUND) break;
    }
    return rc;
}

// The geometry of a disk from its boot sector; 26 when it carries no FAT12 file system.
APIRET geometry_of(std::span<const BYTE, FLOPPY_SECTOR_SIZE> boot, FloppyGeometry& geo) {
    platform::Fat12Layout layout;
    // A parse error is passed up unchanged and leaves `geo` as it was.
    if (APIRET rc = platform::parse_fat12_boot_sector(boot, layout)) return rc;
    geo = layout.geometry;
    return NO_ERROR;
}

// A disk as read from the drive: its bytes (filler where a sector stayed unreadable) and the
// numbers of those sectors.
struct DiskBytes {
    FloppyGeometry geo;
    std::vector<BYTE> bytes;
    std::vector<ULONG> bad;
};

// Reads the whole disk in the drive, a track at a time, and a failing track sector by sector.
APIRET read_disk(FloppyDrive& drive, DiskBytes& disk) {
    std::array<BYTE, FLOPPY_SECTOR_SIZE> boot{};
    // The boot sector is read with the geometry of the drive's type because the disk's own
    // geometry is known only once that sector is parsed; sector 0 sits at the start under any
    // geometry.
    const FloppyGeometry most = platform::floppy_drive_geometry(drive.drive_type());
    if (APIRET rc = read_tried(drive, most, 0, boot)) return rc;
    if (APIRET rc = geometry_of(boot, disk.geo)) return rc;
    // The buffer starts as filler for the whole disk as the boot sector describes it, so a sector
    // that stays unreadable keeps filler bytes.
    disk.bytes.assign(disk.geo.bytes(), platform::FLOPPY_FORMAT_FILLER);
    disk.bad.clear();
    const ULONG per_track = disk.geo.sectors;
    // For example, 80 cylinders, 2 heads and 18 sectors give 160 tracks, each read as one call of
    // 18 sectors.
    const ULONG tracks = ULONG(disk.geo.cylinders) * disk.geo.heads;
    for (ULONG track = 0; track < tracks; ++track) {
        // The stop request is checked once per track, so a read ends within one track and returns
        // kStopped, which the callers treat as a cancel.
        if (get_abort_status() != FALSE) return kStopped;
        const ULONG first = track * per_track;
        std::span<BYTE> all(disk.bytes.data() + std::size_t(first) * FLOPPY_SECTOR_SIZE,
                            std::size_t(per_track) * FLOPPY_SECTOR_SIZE);
        APIRET rc = drive.read_sectors(disk.geo, first, all);
        if (rc == NO_ERROR) continue;
        // Only sector-not-found leads to the sector-by-sector pass; any other error from the track
        // read ends the whole read.
        if (rc != ERROR_SECTOR_NOT_FOUND) return rc;
        for (ULONG s = 0; s < per_track; ++s) {
            std::span<BYTE> one = all.subspan(std::size_t(s) * FLOPPY_SECTOR_SIZE, FLOPPY_SECTOR_SIZE);
            rc = read_tried(drive, disk.geo, first + s, one);
            // A sector still failing after its tries is filled and recorded by its absolute
            // number, first + s, and the read goes on with the next sector.
            if (rc == ERROR_SECTOR_NOT_FOUND) {
                std::fill(one.begin(), one.end(), platform::FLOPPY_FORMAT_FILLER);
                disk.bad.push_back(first + s);
            } else if (rc != NO_ERROR) {
                return rc;
            }
        }
    }
    platform::take_floppy_failure();  // the sectors that failed are listed, not a failure
    return NO_ERROR;
}

// Writes `bytes` to `path` durably; false on failure.
bool write_file(const fs::path& path, const void* bytes, std::size_t size) {
    // The data goes to NAME.part first and is then renamed onto the target, so the target is
    // either replaced whole or left as it was.
    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(bytes), std::streamsize(size));
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    return !ec;
}

// Puts the disk's image and its list of unreadable sectors (none: no list) at `path`.
bool store_disk(const fs::path& path, const DiskBytes& disk, const std::string& source) {
    const fs::path list = platform::floppy_bad_sector_list(path.string());
    std::error_code ec;
    // Any old list is removed first, so an image stored again without bad sectors has no stale
    // list beside it.
    fs::remove(list, ec);
    if (!disk.bad.empty()) {
        // The list is one comment line naming the source, then one absolute sector number per
        // line.
        std::string text = "# sectors of this disk that stayed unreadable in " + source + "\n";
        for (ULONG s : disk.bad) text += std::to_string(s) + "\n";
        if (!write_file(list, text.data(), text.size())) return false;
    }
    // The list is written before the image, so a stored image does not appear without its list.
    return write_file(path, disk.bytes.data(), disk.bytes.size());
}

// Which disk of a set an image holds: from its lowest block file, or for a disk that holds the
// index alone, from the index header. `listed` false when its root folder could not be read.
struct DiskIdentity {
    bool listed = false;
    ULONG number = 0;  // 0: no disk of a set
    bool index = false;
};

DiskIdentity identify(const fs::path& path, platform::FloppyDriveType type) {
    DiskIdentity id;
    platform::FloppyImage image(path.string(), type);
    platform::Fat12Volume volume(image);
    // An image that will not mount returns with listed false and number 0; run_image then keeps it
    // as the disk it asked for.
    if (volume.mount() != NO_ERROR) return id;
    id.listed = true;
    const FDLOGIC_MEDIATYPE* media = find_fdlogic_mediatype(platform::classify_floppy_media(
        volume.layout().media, volume.layout().geometry.sectors));
    ULONG lowest = 0;
    for (const platform::Fat12Entry& e : volume.list()) {
        ULONG block = 0;
        // Block files are 12-character names: BLK, five digits, then .CVB. The lowest block number
        // on the disk decides which disk it is.
        if (e.name.size() == 12 && e.name.compare(0, 3, "BLK") == 0 &&
            e.name.compare(8, 4, ".CVB") == 0 &&
            std::all_of(e.name.begin() + 3, e.name.begin() + 8,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            block = ULONG(std::stoul(e.name.substr(3, 5)));
        }
        if (block != 0 && (lowest == 0 || block < lowest)) lowest = block;
        if (e.name == FDLOGIC_INDEX_NAME) id.index = true;
    }
    // Each disk of this media type holds maxblockid blocks in sequence. With maxblockid 100, a
    // lowest block of 201 gives (201 - 1) / 100 + 1 = 3.
    if (lowest != 0 && media != nullptr) id.number = (lowest - 1) / media->maxblockid + 1;
    platform::Fat12Volume::Slot slot = 0;
    std::array<BYTE, FDLOGIC_INDEX_HEADER_SIZE> header{};
    ULONG got = 0;
    // Only a disk with no block files but with the index falls back to the index header, whose
    // bytes 8 to 11 are read as a little-endian disk number.
    if (id.number == 0 && id.index && volume.lookup(FDLOGIC_INDEX_NAME, slot) == NO_ERROR &&
        volume.read(slot, 0, header, got) == NO_ERROR && got == header.size()) {
        id.number = ULONG(header[8]) | ULONG(header[9]) << 8 | ULONG(header[10]) << 16 |
                    ULONG(header[11]) << 24;
    }
    return id;
}

// What both commands start with: the drive bound, its run lock taken. Null after telling why,
// with `status` set.
std::unique_ptr<FloppyDrive> open_drive(CliContext& context, char letter,
                                        platform::FloppyLockKind kind,
                                        platform::FloppyRunLock& lock, int& status) {
    CliStart start;
    status = start_cli_command(context, start);
    // The steps run in a fixed order: start, binding check, run lock, open. A failure at any step
    // returns null with `status` set. After success the lock stays held in the caller's `lock`.
    if (status != CLI_EXIT_OK) return nullptr;
    if (!platform::DriveTable::instance().floppy(letter)) {
        status = cli_usage_error(context, std::string(1, letter) +
                                              ": is not bound to a floppy device, image or image "
                                              "set (--floppy " + letter + "=PATH)");
        return nullptr;
    }
    status = lock_cli_floppy(context, letter, kind, lock);
    if (status != CLI_EXIT_OK) return nullptr;
    std::unique_ptr<FloppyDrive> drive = platform::open_floppy_drive(letter);
    if (!drive) status = CLI_EXIT_FAILED;
    return drive;
}

// Whether the drive changes its disks itself (an image-set folder): then no disk is asked for.
bool autoloader(char letter) {
    // Only an image-set binding counts; for a single image or a device, the user has to change
    // disks.
    const auto binding = platform::DriveTable::instance().floppy(letter);
    return binding && binding->kind == platform::FloppyKind::ImageSet;
}

struct DiskArgs {
    std::string drive;
    std::string set;
    std::vector<ULONG> lost;  // image: data disks lost, left to the parity disks
    bool temporary = false;   // image: a folder a command reads the set from, then removes
};

// After the last data disk `last` of a set: its parity disks, into PARITY1.IMG .... The first is
// asked for with Cancel the answer that the set has none; its header gives their count. False
// when one of them was not read (cancelled).
bool image_parity_disks(FloppyDrive& drive, ConsolePort& port, Console& console, char letter,
                        const fs::path& set, ULONG last, const std::string& source,
                        ULONG& unreadable, ULONG& count) {
    // A count of 0 means the first parity disk is still awaited. Its header sets the count, and
    // the loop then runs until p passes it.
    count = 0;  // known from the first parity disk
    for (ULONG p = 1; count == 0 || p <= count;) {
        const std::string request =
            count == 0 ? "Please insert parity disk 1 in drive " + std::string(1, letter) +
                             ":, or answer Cancel if the set has none."
                       : insert_parity_text(letter, p, count);
        // While the count is 0, Cancel (the default there) or a stop returns true, as for a set
        // without parity disks. Later requests have no default, and the same answer returns false.
        if (port.ask(request, opctl::MB_OKCANCEL, count == 0 ? opctl::MBID_CANCEL : 0) !=
                opctl::MBID_OK ||
            get_abort_status() != FALSE) {
            return count == 0;
        }
        // The media is determined afresh and any recorded failure dropped before each read, so a
        // newly inserted disk is not judged by the last one.
        drive.redetermine_media();
        platform::take_floppy_failure();
        DiskBytes disk;
        APIRET rc = drive.check_ready();
        if (rc == NO_ERROR) rc = read_disk(drive, disk);
        if (rc == kStopped) return false;
        // An unreadable disk is reported and the same parity number is asked for again.
        if (rc != NO_ERROR) {
            port.note("Parity disk " + std::to_string(p) + " could not be read: " + failure_text(rc));
            continue;
        }
        const fs::path image = set / platform::floppy_imageset_name(platform::FLOPPY_IMAGESET_PARITY + p);
        if (!store_disk(image, disk, source)) {
            port.note("Cannot write " + image.string() + ".");
            return false;
        }
        cvparity::Header h;
        // The disk is kept only when its header names this parity number and `last` as the
        // data-disk count, and after the first disk also the same parity count. Otherwise its
        // image and list are removed and the disk is asked for again.
        if (!parity_header(image, drive.drive_type(), h) || h.number != p || h.disks != last ||
            (count != 0 && h.parity != count)) {
            std::error_code ec;
            fs::remove(image, ec);
            fs::remove(platform::floppy_bad_sector_list(image.string()), ec);
            port.note("The disk in drive " + std::string(1, letter) + ": is no parity disk " +
                      std::to_string(p) + " of this set.");
            continue;
        }
        // For example, a first header saying 2 makes the loop ask for parity disk 2 of 2 and end
        // after it.
        count = h.parity;
        std::string line = "Parity disk " + std::to_string(p) + " read into " + image.string();
        if (!disk.bad.empty()) {
            line += "; " + std::to_string(disk.bad.size()) + " sectors stayed unreadable";
            unreadable += ULONG(disk.bad.size());
        }
        console.out << line << ".\n" << std::flush;
        ++p;
    }
    return true;
}

int run_image(const DiskArgs& args, CliContext& context) {
    const char letter = letter_of(args.drive);
    const fs::path set = args.set;
    std::error_code ec;
    // A folder that already holds DISK001.IMG is refused before the drive is opened or locked.
    if (fs::exists(set / platform::floppy_imageset_name(1), ec)) {
        return cli_usage_error(context, "\"" + args.set + "\" holds disks of a set already; name "
                                        "a new folder");
    }
    platform::FloppyRunLock lock;
    int status = CLI_EXIT_OK;
    // Imaging takes the shared run lock; writing disks takes the exclusive one.
    std::unique_ptr<FloppyDrive> drive =
        open_drive(context, letter, platform::FloppyLockKind::kShared, lock, status);
    if (!drive) return status;
    fs::create_directories(set, ec);
    if (ec) {
        context.console.err << "corvane-cli: cannot make " << args.set << ": " << ec.message()
                            << "\n";
        return CLI_EXIT_FAILED;
    }

    InterruptCatcher interrupt;
    ConsolePort port(context.console);
    const std::string source = platform::floppy_disk_path(letter);
    // For an image-set binding, no disk is asked for and lost disks are not skipped. select_disk
    // picks disk n, and any failed read ends the run instead of asking again.
    const bool ask = !autoloader(letter);
    ULONG unreadable = 0;
    bool asked_already = false;  // the disk in the drive is tried once without asking
    const std::set<ULONG> lost(args.lost.begin(), args.lost.end());
    for (ULONG n = 1; n <= platform::FLOPPY_IMAGESET_MAX_DISK;) {
        // A disk lost is not asked for: the parity disks stand in for it, and repair makes its
        // image again.
        if (ask && lost.contains(n)) {
            context.console.out << "Disk " << n << " is left out as lost.\n" << std::flush;
            ++n;
            continue;
        }
        // The disk already in the drive is read for disk 1 without a prompt. After a failed
        // attempt, or for any later disk, the user is asked first, and Cancel ends the loop.
        if (ask && (n > 1 || asked_already) &&
            port.ask(insert_text(letter, n), opctl::MB_OKCANCEL) != opctl::MBID_OK) {
            break;
        }
        asked_already = true;
        if (get_abort_status() != FALSE) break;
        drive->select_disk(n);
        drive->redetermine_media();  // the disk read last may have left
        platform::take_floppy_failure();
        DiskBytes disk;
        APIRET rc = drive->check_ready();
        if (rc == NO_ERROR) rc = read_disk(*drive, disk);
        if (rc != NO_ERROR) {
            if (rc == kStopped) break;
            port.note(rc == ERROR_NOT_DOS_DISK
                          ? "The disk in drive " + std::string(1, letter) +
                                ": carries no FAT file system: it is no disk of a backup set."
                          : "Disk " + std::to_string(n) + " could not be read: " + failure_text(rc));
            if (!ask) break;
            continue;
        }
        const fs::path image = set / platform::floppy_imageset_name(n);
        if (!store_disk(image, disk, source)) {
            port.note("Cannot write " + image.string() + ".");
            return CLI_EXIT_FAILED;
        }
        // An image that proves to be another disk, or no disk of a set, is removed with its list.
        // An image whose files could not be listed is kept as the disk asked for.
        const DiskIdentity id = identify(image, drive->drive_type());
        if (id.listed && id.number != n) {
            fs::remove(image, ec);
            fs::remove(platform::floppy_bad_sector_list(image.string()), ec);
            port.note(id.number == 0
                          ? "The disk in drive " + std::string(1, letter) +
                                ": holds no disk of a backup set."
                          : "The disk in drive " + std::string(1, letter) + ": is disk " +
                                std::to_string(id.number) + " of a set, not disk " +
                                std::to_string(n) + ".");
            if (!ask) break;
            continue;
        }
        std::string line = "Disk " + std::to_string(n) + " read into " + image.string();
        if (!disk.bad.empty()) {
            line += "; " + std::to_string(disk.bad.size()) + " sectors stayed unreadable (listed in " +
                    platform::floppy_bad_sector_list(image.string()) + ")";
            unreadable += ULONG(disk.bad.size());
        }
        if (!id.listed) line += "; its files could not be listed, so it is taken as disk " +
                                std::to_string(n) + " as asked";
        context.console.out << line << ".\n" << std::flush;
        // The disk holding the index is the set's last data disk: parity follows, and the run
        // returns from inside this branch.
        if (id.index) {
            if (!args.temporary) {
                context.console.out << "The set's " << n << " disks are in " << set.string()
                                    << ".\n";
            }
            ULONG parities = 0;
            // Parity disks are read only when disks are asked for; with an image-set drive,
            // `parities` stays 0.
            if (ask && !image_parity_disks(*drive, port, context.console, letter, set, n, source,
                                           unreadable, parities)) {
                break;
            }
            // Each lost disk needs one parity disk to stand in for it: two disks left out of a set
            // with one parity disk fail here.
            if (lost.size() > parities) {
                port.note(std::to_string(lost.size()) + " disks of the set were left out as "
                          "lost, and it has " + std::to_string(parities) +
                          " parity disks: they cannot be rebuilt.");
                return CLI_EXIT_FAILED;
            }
            // A temporary folder gets no repair hint, since it is removed after the command that
            // uses it.
            if (!lost.empty() && !args.temporary) {
                context.console.out << "The disks left out as lost are rebuilt from the others "
                                       "and the parity disks by: corvane-cli repair "
                                    << set.string() << "\n";
            }
            // Any sector left unreadable, on a data or a parity disk, turns success into
            // CLI_EXIT_SKIPPED.
            return unreadable == 0 ? CLI_EXIT_OK : CLI_EXIT_SKIPPED;
        }
        // Clearing asked_already makes the next disk prompt before it is read.
        ++n;
        asked_already = false;
    }
    // This is reached by Cancel, a stop, a failed read on an image-set drive, or by passing the
    // largest disk number without meeting the index.
    port.note(text_of(PMTXT_MSG_CANCELED));
    return CLI_EXIT_FAILED;
}

// The disks of an image-set folder: DISK001.IMG to the last one, none missing between, then its
// parity disks PARITY1.IMG ... (those there, in order).
struct SetImage {
    fs::path path;
    FloppyGeometry geo;
    std::vector<BYTE> bytes;
    ULONG parity = 0;  // parity disk p of `parities`; 0 for a data disk
    ULONG parities = 0;
};


std::string load_set(const fs::path& set, std::vector<SetImage>& images) {
    std::error_code ec;
    ULONG last = 0;
    for (const auto& e : fs::directory_iterator(set, ec)) {
        const std::string name = e.path().filename().string();
        // Only 11-character names are compared with each disk name. The highest match is taken as
        // the last disk; gaps below it are found by the loading loop.
        for (ULONG n = 1; n <= platform::FLOPPY_IMAGESET_MAX_DISK && name.size() == 11; ++n) {
            if (name == platform::floppy_imageset_name(n)) last = std::max(last, n);
        }
    }
    if (ec) return "cannot read " + set.string() + ": " + ec.message();
    if (last == 0) return set.string() + " holds no disk images (DISK001.IMG, ...)";
    ULONG parities = 0;
    // Parity images are counted from the first upward and stop at the first missing one, so any
    // after a gap are ignored.
    while (parities < platform::FLOPPY_IMAGESET_MAX_PARITY &&
           fs::is_regular_file(set / platform::floppy_imageset_name(platform::FLOPPY_IMAGESET_PARITY +
                                                                     parities + 1),
                               ec)) {
        ++parities;
    }
    for (ULONG i = 1; i <= last + parities; ++i) {
        // Position i names disk i up to `last`, then parity number i - last. With last 3 and 2
        // parity images, i = 4 and 5 give parity disks 1 and 2.
        const ULONG n = i <= last ? i : platform::FLOPPY_IMAGESET_PARITY + i - last;
        SetImage image{set / platform::floppy_imageset_name(n), {}, {}};
        if (i > last) {
            image.parity = i - last;
            image.parities = parities;
        }
        if (!fs::is_regular_file(image.path, ec)) {
            return image.path.string() + " is missing (a set's disks run from DISK001.IMG without a gap)";
        }
        std::ifstream in(image.path, std::ios::binary);
        image.bytes.assign(std::istreambuf_iterator<char>(in), {});
        // Reaching end of file is expected here; any other stream failure is reported.
        if (!in.good() && !in.eof()) return "cannot read " + image.path.string();
        if (image.bytes.size() < FLOPPY_SECTOR_SIZE ||
            geometry_of(std::span<const BYTE, FLOPPY_SECTOR_SIZE>(image.bytes.data(),
                                                                  FLOPPY_SECTOR_SIZE),
                        image.geo) != NO_ERROR ||
            image.bytes.size() != image.geo.bytes()) {
            return image.path.string() + " is no whole floppy image";
        }
        images.push_back(std::move(image));
    }
    return {};
}

// The sectors of a disk's file system before its data area: boot sector, FATs and root folder.
ULONG system_sectors(const SetImage& image) {
    platform::Fat12Layout layout;
    platform::parse_fat12_boot_sector(
        std::span<const BYTE, FLOPPY_SECTOR_SIZE>(image.bytes.data(), FLOPPY_SECTOR_SIZE), layout);
    // The parse result is not checked because load_set has already parsed this same boot sector
    // successfully.
    return layout.data_first_sector;
}

// Whether the disk in the drive still holds `image` (its boot sector, FATs and root folder).
bool still_holds(FloppyDrive& drive, const SetImage& image) {
    // Only the system area is compared: enough to tell that the previous floppy is still in the
    // drive, without reading the whole disk.
    std::vector<BYTE> head(std::size_t(system_sectors(image)) * FLOPPY_SECTOR_SIZE);
    if (read_tried(drive, image.geo, 0, head) != NO_ERROR) return false;
    platform::take_floppy_failure();
    // `head` never runs past image.bytes, since the system sectors lie inside the whole-disk image
    // that load_set checked.
    return std::equal(head.begin(), head.end(), image.bytes.begin());
}

// Formats the disk in the drive with the image's geometry.
APIRET format_disk(FloppyDrive& drive, const FloppyGeometry& geo) {
    if (APIRET rc = drive.lock()) return rc;
    APIRET rc = NO_ERROR;
    std::vector<platform::FloppySectorId> layout(geo.sectors);
    for (USHORT c = 0; rc == NO_ERROR && c < geo.cylinders; ++c) {
        for (USHORT h = 0; rc == NO_ERROR && h < geo.heads; ++h) {
            for (USHORT s = 0; s < geo.sectors; ++s) {
                // Each track is laid out with sectors numbered from 1 in order, carrying its
                // cylinder and head.
                layout[s] = {UCHAR(c), UCHAR(h), UCHAR(s + 1), 2};
            }
            rc = drive.format_track(geo, c, h, layout);
        }
        // A stop is noticed after each cylinder. The drive is then still redetermined and unlocked
        // before returning.
        if (get_abort_status() != FALSE) rc = kStopped;
    }
    const APIRET redetermined = drive.redetermine_media();
    drive.unlock();
    // An error from the format itself takes precedence over one from redetermining the media.
    return rc != NO_ERROR ? rc : redetermined;
}

// Writes `image` onto the disk in the drive, formatting it first when its format is another,
// and reads it back. 0; kDiffers with `where` the first sector that differs; or the drive's.
APIRET put_disk(FloppyDrive& drive, const SetImage& image, ULONG& where) {
    std::array<BYTE, FLOPPY_SECTOR_SIZE> boot{};
    FloppyGeometry now;
    const FloppyGeometry most = platform::floppy_drive_geometry(drive.drive_type());
    // The floppy is written without formatting only when it carries a FAT12 boot sector with the
    // image's total sectors, sectors per track and heads. Anything else, including a blank floppy,
    // is formatted first.
    const bool formatted = read_tried(drive, most, 0, boot) == NO_ERROR &&
                           geometry_of(boot, now) == NO_ERROR &&
                           now.total_sectors() == image.geo.total_sectors() &&
                           now.sectors == image.geo.sectors && now.heads == image.geo.heads;
    // Failures met while probing the old format are dropped, so they are not reported as the
    // write's.
    platform::take_floppy_failure();
    if (!formatted) {
        if (APIRET rc = format_disk(drive, image.geo)) return rc;
    }
    const ULONG per_track = image.geo.sectors;
    const std::size_t track_bytes = std::size_t(per_track) * FLOPPY_SECTOR_SIZE;
    const ULONG tracks = ULONG(image.geo.cylinders) * image.geo.heads;
    for (ULONG t = 0; t < tracks; ++t) {
        if (get_abort_status() != FALSE) return kStopped;
        std::span<const BYTE> data(image.bytes.data() + t * track_bytes, track_bytes);
        // Writing goes a track at a time; track t starts at sector t * per_track.
        if (APIRET rc = drive.write_sectors(image.geo, t * per_track, data)) return rc;
    }
    // What is compared must come from the disk, not from what the system kept of the writes.
    if (APIRET rc = drive.redetermine_media()) return rc;
    std::vector<BYTE> back(track_bytes);
    for (ULONG t = 0; t < tracks; ++t) {
        if (get_abort_status() != FALSE) return kStopped;
        // A read failure also sets `where`, to the first sector of the failing track.
        if (APIRET rc = read_tried(drive, image.geo, t * per_track, back)) {
            where = t * per_track;
            return rc;
        }
        const auto expected = image.bytes.begin() + std::ptrdiff_t(t * track_bytes);
        const auto [got, want] = std::mismatch(back.begin(), back.end(), expected);
        // `where` counts whole sectors: with 18 sectors per track, track 5 and a first difference
        // inside its third sector give 90 + 2 = 92.
        if (got != back.end()) {
            where = t * per_track + ULONG((got - back.begin()) / FLOPPY_SECTOR_SIZE);
            return kDiffers;
        }
    }
    return NO_ERROR;
}

int run_write(const DiskArgs& args, CliContext& context) {
    const char letter = letter_of(args.drive);
    std::vector<SetImage> images;
    // A problem with the folder is reported as a usage error before the drive is locked.
    if (const std::string problem = load_set(args.set, images); !problem.empty()) {
        return cli_usage_error(context, problem);
    }
    platform::FloppyRunLock lock;
    int status = CLI_EXIT_OK;
    std::unique_ptr<FloppyDrive> drive =
        open_drive(context, letter, platform::FloppyLockKind::kExclusive, lock, status);
    if (!drive) return status;
    // Writing onto an image-set binding is refused; its images are meant to be copied in as files.
    if (autoloader(letter)) {
        return cli_usage_error(context, std::string(1, letter) +
                                            ": is an image-set folder itself: copy the DISKnnn.IMG "
                                            "files into it instead");
    }

    InterruptCatcher interrupt;
    ConsolePort port(context.console);
    const std::string drive_name = std::string("drive ") + letter + ":";
    for (const SetImage& image : images) {
        // This only warns: the image's filler bytes are written as they are.
        if (std::error_code ec; fs::exists(platform::floppy_bad_sector_list(image.path.string()), ec)) {
            port.note(image.path.string() + " lists sectors that were unreadable on its floppy: "
                      "the disk written holds filler bytes there.");
        }
    }
    ULONG n = 1;
    bool asked_already = false;  // the disk in the drive is written once without asking
    // n counts positions in `images`, data disks first and then parity disks. insert_text can use
    // n as the disk number because every data disk comes before the parity disks.
    while (n <= images.size()) {
        const SetImage& image = images[n - 1];
        const std::string request = image.parity != 0
                                        ? insert_parity_text(letter, image.parity, image.parities)
                                        : insert_text(letter, n);
        if ((n > 1 || asked_already) && port.ask(request, opctl::MB_OKCANCEL) != opctl::MBID_OK) {
            break;
        }
        asked_already = true;
        if (get_abort_status() != FALSE) break;
        // "Disk 3", "Parity disk 1"
        const std::string name = image.parity != 0 ? "Parity disk " + std::to_string(image.parity)
                                                   : "Disk " + std::to_string(n);
        drive->redetermine_media();  // the disk written last may have left
        platform::take_floppy_failure();
        // A failure here leaves n unchanged and asked_already true, so the same disk is asked for
        // again.
        if (APIRET rc = drive->check_ready()) {
            port.note(name + " cannot be written: " + failure_text(rc));
            continue;
        }
        // Comparing with the previous image's system area stops a floppy that was not swapped from
        // being written over.
        if (n > 1 && still_holds(*drive, images[n - 2])) {
            port.note("The disk in " + drive_name + " is still " +
                      (images[n - 2].parity != 0
                           ? "parity disk " + std::to_string(images[n - 2].parity)
                           : "disk " + std::to_string(n - 1)) +
                      ", which was just written.");
            continue;
        }
        ULONG where = 0;
        const APIRET rc = put_disk(*drive, image, where);
        // A stop during put_disk ends the loop; the unfinished n then marks the run as cancelled.
        if (rc == kStopped) break;
        if (rc != NO_ERROR) {
            port.note(name + " was not written whole: " +
                      (rc == kDiffers ? "sector " + std::to_string(where) + " read back differently"
                                      : failure_text(rc)) +
                      ". Put in another disk.");
            continue;
        }
        context.console.out << name << " written from " << image.path.string()
                            << " and read back equal.\n"
                            << std::flush;
        ++n;
        asked_already = false;
    }
    drive->redetermine_media();
    // Only an n past the last image means every disk was written and read back equal.
    if (n <= images.size()) {
        port.note(text_of(PMTXT_MSG_CANCELED));
        return CLI_EXIT_FAILED;
    }
    return CLI_EXIT_OK;
}

// Binds the drive and setdir operands, both required, in the order given: image takes the drive
// first, write takes the folder first.
CliRunner declare(CLI::App& sub, std::shared_ptr<DiskArgs> args, bool drive_first,
                  int (*run)(const DiskArgs&, CliContext&)) {
    // The two lambdas capture `sub` and `args` by reference and run only within this call.
    auto drive = [&] {
        sub.add_option("drive", args->drive, "the floppy drive")
            ->required()
            ->type_name("A:|B:")
            ->check(floppy_letter_check());
    };
    auto folder = [&] {
        sub.add_option("setdir", args->set, "the image-set folder (DISKnnn.IMG)")
            ->required()
            ->type_name("SETDIR");
    };
    if (drive_first) {
        drive();
        folder();
    } else {
        folder();
        drive();
    }
    // The runner keeps `args` alive through its own copy of the shared pointer.
    return [args, run](CliContext& context) { return run(*args, context); };
}

}  // namespace

namespace {

// A private folder for the disks of a set, removed with everything in it at the end.
class TemporarySet {
  public:
    TemporarySet() {
        std::error_code ec;
        fs::path base;
        // Each environment value is used only when it is an absolute path; otherwise the next
        // choice is tried, ending at /tmp.
        if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
            base = tmp;
        } else if (const char* cache = std::getenv("XDG_CACHE_HOME");
                   cache != nullptr && cache[0] == '/') {
            base = fs::path(cache) / "corvane";
        } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
            base = fs::path(home) / ".cache" / "corvane";
        } else {
            base = "/tmp";
        }
        fs::create_directories(base, ec);
        std::string name = (base / "lost-XXXXXX").string();
        // mkdtemp replaces the trailing X's in the buffer and creates the folder with access for
        // its owner only, so `name` then holds the final path.
        if (::mkdtemp(name.data()) != nullptr) {
            path_ = name;
        } else {
            problem_ = "cannot make a folder in " + base.string() + ": " + std::strerror(errno);
        }
    }
    // Everything below the folder is removed on destruction, so the imaged disks last only as long
    // as this object.
    ~TemporarySet() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TemporarySet(const TemporarySet&) = delete;
    TemporarySet& operator=(const TemporarySet&) = delete;

    const std::string& path() const { return path_; }  // empty when it could not be made
    const std::string& problem() const { return problem_; }

  private:
    std::string path_;
    std::string problem_;
};

}  // namespace

void add_cli_lost_option(CLI::App& sub, std::vector<ULONG>& lost, const char* help) {
    // Values are comma separated, as in --lost 2,5, and each must lie between 1 and the largest
    // disk number.
    sub.add_option("--lost", lost, help)
        ->type_name("N")
        ->delimiter(',')
        ->check(CLI::Range(1, int(platform::FLOPPY_IMAGESET_MAX_DISK)).description(""));
}

int run_cli_from_lost_disks(CliContext& context, const std::vector<ULONG>& lost,
                            const std::string& set,
                            const std::function<int(CliContext&, const std::string&)>& run) {
    // Without lost disks the command runs on the set as named, and nothing is imaged.
    if (lost.empty()) return run(context, set);
    CliCommon common = context.common;
    // The named set is bound only for this trial start, which learns the drive that would be used.
    // The start's messages are collected in `told` rather than shown.
    if (!set.empty()) common.floppies.push_back(cli_set_binding(set, false));
    // What the profile held that could not be used is told by the steps that follow.
    std::ostringstream told;
    Console quiet{context.console.in, told, told, false};
    CliContext bound{quiet, common, context.app, context.command};
    CliStart start;
    if (int rc = start_cli_command(bound, start); rc != CLI_EXIT_OK) {
        // The collected messages are shown only when the trial start fails.
        context.console.err << told.str();
        return rc;
    }
    const char letter = cli_floppy_drive(start);
    const auto binding = platform::DriveTable::instance().floppy(letter);
    // Only a floppy device qualifies. An image-set folder is rebuilt from its parity images
    // directly, and a single image holds only one disk.
    if (!binding || binding->kind != platform::FloppyKind::Device) {
        return cli_usage_error(
            context, std::string("--lost is for a set on floppies in a floppy device; ") + letter +
                         ": is " +
                         (!binding ? "not bound to one"
                          : binding->kind == platform::FloppyKind::ImageSet
                              ? "an image-set folder, whose missing images are rebuilt from its "
                                "parity disks without it"
                              : "a single image file, which holds one disk"));
    }
    TemporarySet folder;
    if (folder.path().empty()) {
        context.console.err << "corvane-cli: " << folder.problem() << "\n";
        return CLI_EXIT_FAILED;
    }
    // Standard output carries the command's own output (a list, a report) alone.
    Console to_err{context.console.in, context.console.err, context.console.err,
                   context.console.err_is_terminal};
    CliContext imaging{to_err, common, context.app, context.command};
    // `temporary` set to true suppresses the hints about where the disks are and about repair,
    // since they would name a folder that is about to be removed.
    DiskArgs args{std::string(1, letter) + ":", folder.path(), lost, true};
    const int imaged = run_image(args, imaging);
    // A set read with unreadable sectors still goes on to the command, which gets the listed
    // sectors beside the images.
    if (imaged != CLI_EXIT_OK && imaged != CLI_EXIT_SKIPPED) return imaged;
    CliCommon on_folder = context.common;
    // The drive is bound to the temporary folder as an image set. A command given a set then gets
    // the folder in its place; an empty set stays empty.
    on_folder.floppies.push_back(std::string(1, letter) + "=" + folder.path() + "/");
    CliContext reading{context.console, on_folder, context.app, context.command};
    return run(reading, set.empty() ? set : folder.path() + "/");
}

CliRunner declare_cli_image(CLI::App& sub) {
    auto args = std::make_shared<DiskArgs>();
    add_cli_lost_option(sub, args->lost,
                        "data disks of the set that are lost or unreadable (N,N...): not asked "
                        "for;\nthe set's parity disks stand in for them, and repair SETDIR/ makes "
                        "them again");
    // The image command's operands come drive first: image A: SETDIR.
    return declare(sub, args, true, run_image);
}

CliRunner declare_cli_write(CLI::App& sub) {
    // The write command's operands come folder first, write SETDIR A:, and it has no --lost
    // option.
    return declare(sub, std::make_shared<DiskArgs>(), false, run_write);
}

}  // namespace cli
