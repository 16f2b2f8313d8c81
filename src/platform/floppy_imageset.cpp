#include "platform/floppy_imageset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/doserror.h"
#include "platform/floppy_memory.h"

namespace platform {

namespace {

// Which disk each folder's autoloader holds, and the folders whose disks are those of a new set
// being written, shared by every drive object of the process.
std::mutex loaded_mutex;
std::map<std::string, ULONG>& loaded_disks() {
    static std::map<std::string, ULONG> disks;
    return disks;
}
std::set<std::string>& new_sets() {
    static std::set<std::string> folders;
    return folders;
}
// Disks served from memory in place of their files, per folder and disk number.
using Standins = std::map<std::pair<std::string, ULONG>, std::shared_ptr<const std::vector<BYTE>>>;
Standins& standins() {
    static Standins disks;
    return disks;
}

// The working folder of a new set, and the mark in it that the set is complete (it holds the
// number of its disks), written before its disks move.
constexpr char kNewSetFolder[] = ".corvane-new";
constexpr char kCompleteMark[] = "COMPLETE";

// Disk number of an image-set file name, 0 when the name is not DISKnnn.IMG. Only the exact
// spelling counts: it is the name the drive opens for that disk.
ULONG disk_number_of(const char* name) {
    const std::string n(name);
    if (n.size() != 11) return 0;
    if (n.compare(0, 4, "DISK") != 0 || n.compare(7, 4, ".IMG") != 0) return 0;
    ULONG number = 0;
    for (int i = 4; i < 7; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(n[i]))) return 0;
        number = number * 10 + ULONG(n[i] - '0');
    }
    return number;
}

// Parity disk number p of a file name PARITYp.IMG, 0 for any other name.
ULONG parity_number_of(const char* name) {
    const std::string n(name);
    if (n.size() != 11 || n.compare(0, 6, "PARITY") != 0 || n.compare(7, 4, ".IMG") != 0) return 0;
    if (n[6] < '1' || n[6] > '0' + int(FLOPPY_IMAGESET_MAX_PARITY)) return 0;
    return ULONG(n[6] - '0');
}

// Calls `visit(number, path)` for every file of the folder whose name `number_of` knows.
template <class Visit>
void for_each_named(const std::string& folder, ULONG (*number_of)(const char*), Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const ULONG number = number_of(entry->d_name);
        if (number != 0) visit(number, folder + "/" + entry->d_name);
    }
    ::closedir(dir);
}

// Calls `visit(number, path)` for every DISKnnn.IMG file of the folder.
template <class Visit>
void for_each_disk(const std::string& folder, Visit visit) {
    for_each_named(folder, disk_number_of, visit);
}

// The highest-numbered disk present, and the highest one that holds anything. A blank disk (an
// empty image, made for a set or a format that never got to it) holds no set.
struct DisksPresent {
    ULONG highest = 0;
    ULONG highest_with_content = 0;
};

DisksPresent disks_present(const std::string& folder) {
    DisksPresent found;
    for_each_disk(folder, [&](ULONG number, const std::string& path) {
        found.highest = std::max(found.highest, number);
        struct stat st {};
        if (number > found.highest_with_content && ::stat(path.c_str(), &st) == 0 &&
            st.st_size > 0) {
            found.highest_with_content = number;
        }
    });
    return found;
}

// The disk the autoloader hands out as the last one: the highest holding anything, else the
// highest present, else disk 1.
ULONG last_disk_or_first(const std::string& folder) {
    const DisksPresent found = disks_present(folder);
    if (found.highest_with_content != 0) return found.highest_with_content;
    return found.highest != 0 ? found.highest : 1;
}

std::string strip_slashes(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

std::unique_ptr<FloppyImageSet> open_floppy_imageset(char letter) {
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding || binding->kind != FloppyKind::ImageSet) return nullptr;
    return std::make_unique<FloppyImageSet>(binding->path, binding->type);
}

std::string floppy_imageset_name(ULONG disknum) {
    char name[16];
    if (disknum > FLOPPY_IMAGESET_PARITY &&
        disknum <= FLOPPY_IMAGESET_PARITY + FLOPPY_IMAGESET_MAX_PARITY) {
        std::snprintf(name, sizeof name, "PARITY%u.IMG",
                      static_cast<unsigned>(disknum - FLOPPY_IMAGESET_PARITY));
        return name;
    }
    std::snprintf(name, sizeof name, "DISK%03u.IMG", static_cast<unsigned>(disknum % 1000));
    return name;
}

FloppyImageSet::FloppyImageSet(std::string folder, FloppyDriveType type)
    : folder_(strip_slashes(std::move(folder))), type_(type) {}

std::string FloppyImageSet::disks_folder() const {
    std::lock_guard guard(loaded_mutex);
    return new_sets().contains(folder_) ? folder_ + "/" + kNewSetFolder : folder_;
}

std::string FloppyImageSet::disk_path(ULONG disknum) const {
    return disks_folder() + "/" + floppy_imageset_name(disknum);
}

void FloppyImageSet::select_disk(ULONG disknum) {
    const ULONG number =
        disknum == FLOPPY_LAST_DISK ? last_disk_or_first(disks_folder()) : disknum;
    std::lock_guard guard(loaded_mutex);
    loaded_disks()[folder_] = number;
}

ULONG FloppyImageSet::current_disk() const {
    const std::string where = disks_folder();
    std::lock_guard guard(loaded_mutex);
    auto& disks = loaded_disks();
    auto it = disks.find(folder_);
    if (it == disks.end()) it = disks.emplace(folder_, last_disk_or_first(where)).first;
    return it->second;
}

namespace {
bool valid_disk_number(ULONG number) {
    return (number != 0 && number <= FLOPPY_IMAGESET_MAX_DISK) ||
           (number > FLOPPY_IMAGESET_PARITY &&
            number <= FLOPPY_IMAGESET_PARITY + FLOPPY_IMAGESET_MAX_PARITY);
}
}  // namespace

FloppyDrive* FloppyImageSet::disk(APIRET& rc, bool create) {
    rc = NO_ERROR;
    // During a format the drive keeps the disk it locked, whatever anyone selects meanwhile.
    if (image_ && locked_) return image_.get();
    const ULONG number = current_disk();
    if (!valid_disk_number(number)) {
        rc = ERROR_NOT_READY;
        return nullptr;
    }
    if (!create) {
        std::shared_ptr<const std::vector<BYTE>> standin;
        {
            std::lock_guard guard(loaded_mutex);
            if (!new_sets().contains(folder_)) {
                auto it = standins().find({folder_, number});
                if (it != standins().end()) standin = it->second;
            }
        }
        if (standin) {
            if (standin != standin_image_) {
                standin_ = std::make_unique<FloppyMemory>(type_, standin);
                standin_image_ = standin;
            }
            return standin_.get();
        }
    }
    if (create && (rc = provide_disk()) != NO_ERROR) return nullptr;
    if (const std::string path = disk_path(number); !image_ || image_path_ != path) {
        image_ = std::make_unique<FloppyImage>(path, type_);
        image_path_ = path;
    }
    return image_.get();
}

APIRET FloppyImageSet::provide_disk() {
    const ULONG number = current_disk();
    if (!valid_disk_number(number)) return ERROR_NOT_READY;
    std::error_code ec;
    const std::string where = disks_folder();
    std::filesystem::create_directories(where, ec);
    // O_EXCL never opens what is there already, so a FIFO named like a disk is not waited on.
    const std::string path = disk_path(number);
    // A new set's disk starts as a copy of the folder's disk of that number, formatted or not,
    // as if the same disk were used again; the folder's own stays as it is until the commit.
    const std::string own = folder_ + "/" + floppy_imageset_name(number);
    struct stat own_st {};
    if (where != folder_ && ::lstat(own.c_str(), &own_st) == 0 && S_ISREG(own_st.st_mode) &&
        ::lstat(path.c_str(), &own_st) != 0 &&
        std::filesystem::copy_file(own, path, std::filesystem::copy_options::none, ec)) {
        return NO_ERROR;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return NO_ERROR;
    }
    const int error = errno;
    // A disk that exists (a write-protected one, on a read-only folder, included) is used as it
    // is.
    struct stat st {};
    if (error == EEXIST || ::lstat(path.c_str(), &st) == 0) return NO_ERROR;
    return error == ENOENT || error == ENOTDIR ? ERROR_NOT_READY : dos_error_from_errno(error);
}

ULONG FloppyImageSet::last_disk() const {
    return disks_present(disks_folder()).highest_with_content;
}

std::vector<ULONG> FloppyImageSet::parity_disks() const {
    std::vector<ULONG> found;
    for_each_named(disks_folder(), parity_number_of, [&](ULONG number, const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(number);
    });
    std::sort(found.begin(), found.end());
    return found;
}

APIRET FloppyImageSet::remove_parity_disks() {
    APIRET first_error = NO_ERROR;
    for_each_named(disks_folder(), parity_number_of, [&](ULONG, const std::string& path) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && first_error == NO_ERROR) {
            first_error = dos_error_from_errno(errno);
        }
    });
    return first_error;
}

void FloppyImageSet::set_standin(ULONG disknum, std::shared_ptr<const std::vector<BYTE>> image) {
    std::lock_guard guard(loaded_mutex);
    if (image) {
        standins()[{folder_, disknum}] = std::move(image);
    } else {
        standins().erase({folder_, disknum});
    }
}

bool FloppyImageSet::has_standin(ULONG disknum) const {
    std::lock_guard guard(loaded_mutex);
    return standins().contains({folder_, disknum});
}

void FloppyImageSet::clear_standins() {
    std::lock_guard guard(loaded_mutex);
    std::erase_if(standins(), [&](const auto& item) { return item.first.first == folder_; });
}

APIRET FloppyImageSet::remove_disks_above(ULONG disknum) {
    APIRET first_error = NO_ERROR;
    for_each_disk(disks_folder(), [&](ULONG number, const std::string& path) {
        if (number <= disknum) return;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && first_error == NO_ERROR) {
            first_error = dos_error_from_errno(errno);
        }
        if (path == image_path_ && !locked_) image_.reset();
    });
    return first_error;
}

namespace {

// Moves the disks of a complete new set (`disks` of them, in `work`) into `folder` in place of
// the old set's. Every old disk goes first, so that no old index is ever read over a new disk;
// the new set's last disk, which holds its index, comes last, so that it is read only once all
// its disks are there. Repeating it after an interruption finishes it. 0 or the first error.
// Writes a folder's entries to the disk (its files' own data are flushed as each disk is
// complete): a move is durable only once the folder holding the new names is.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes the data of every disk and parity disk image in `work` to the disk: 0 or the first
// error.
APIRET sync_images(const std::string& work) {
    APIRET rc = NO_ERROR;
    const auto sync = [&](ULONG, const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if ((fd < 0 || ::fdatasync(fd) != 0) && rc == NO_ERROR) rc = dos_error_from_errno(errno);
        if (fd >= 0) ::close(fd);
    };
    for_each_disk(work, sync);
    for_each_named(work, parity_number_of, sync);
    return rc;
}

APIRET move_new_set(const std::string& folder, const std::string& work, ULONG disks,
                    ULONG parity) {
    APIRET rc = NO_ERROR;
    const auto note = [&](int failed) {
        if (failed != 0 && errno != ENOENT && rc == NO_ERROR) rc = dos_error_from_errno(errno);
    };
    std::set<ULONG> staged, staged_parity;
    for_each_disk(work, [&](ULONG number, const std::string&) { staged.insert(number); });
    for_each_named(work, parity_number_of,
                   [&](ULONG number, const std::string&) { staged_parity.insert(number); });
    // A disk already moved is in the folder and no longer in the working folder: it stays.
    for_each_disk(folder, [&](ULONG number, const std::string& path) {
        if (number > disks || staged.contains(number)) note(::unlink(path.c_str()));
    });
    // The old set's parity disks go as its disks do: the new set's own (parity of them) stay.
    for_each_named(folder, parity_number_of, [&](ULONG number, const std::string& path) {
        if (number > parity || staged_parity.contains(number)) note(::unlink(path.c_str()));
    });
    for (const ULONG number : staged_parity) {
        const std::string name = floppy_imageset_name(FLOPPY_IMAGESET_PARITY + number);
        note(::rename((work + "/" + name).c_str(), (folder + "/" + name).c_str()));
    }
    for (const ULONG number : staged) {
        if (number == disks) continue;
        note(::rename((work + "/" + floppy_imageset_name(number)).c_str(),
                      (folder + "/" + floppy_imageset_name(number)).c_str()));
    }
    if (staged.contains(disks)) {
        note(::rename((work + "/" + floppy_imageset_name(disks)).c_str(),
                      (folder + "/" + floppy_imageset_name(disks)).c_str()));
    }
    if (rc != NO_ERROR) return rc;
    sync_folder(folder);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return NO_ERROR;
}

// The number of disks a complete new set in `work` has, 0 when it is not complete, and the
// number of its parity disks (the mark's second number; none when it has none).
ULONG complete_new_set(const std::string& work, ULONG* parity = nullptr) {
    std::FILE* mark = std::fopen((work + "/" + kCompleteMark).c_str(), "r");
    if (mark == nullptr) return 0;
    unsigned long disks = 0, parities = 0;
    if (std::fscanf(mark, "%lu", &disks) != 1 || disks > FLOPPY_IMAGESET_MAX_DISK) disks = 0;
    if (std::fscanf(mark, "%lu", &parities) != 1 || parities > FLOPPY_IMAGESET_MAX_PARITY) {
        parities = 0;
    }
    std::fclose(mark);
    if (parity != nullptr) *parity = ULONG(parities);
    return ULONG(disks);
}

}  // namespace

APIRET FloppyImageSet::begin_new_set() {
    discard_new_set();
    const std::string work = folder_ + "/" + kNewSetFolder;
    std::error_code ec;
    ULONG parity = 0;
    if (const ULONG disks = complete_new_set(work, &parity); disks != 0) {
        move_new_set(folder_, work, disks, parity);
    }
    std::filesystem::remove_all(work, ec);
    if (!std::filesystem::create_directories(work, ec) || ec) {
        return ec ? dos_error_from_errno(ec.value()) : ERROR_ACCESS_DENIED;
    }
    clear_standins();
    std::lock_guard guard(loaded_mutex);
    new_sets().insert(folder_);
    return NO_ERROR;
}

APIRET FloppyImageSet::commit_new_set() {
    const std::string work = folder_ + "/" + kNewSetFolder;
    ULONG parity = 0;
    ULONG disks = complete_new_set(work, &parity);
    if (disks == 0) {
        if (!writing_new_set()) return NO_ERROR;
        disks = last_disk();
        parity = ULONG(parity_disks().size());
        // The disks are on the disk before the mark says the set is complete.
        if (const APIRET rc = sync_images(work)) return rc;
        std::FILE* mark = std::fopen((work + "/" + kCompleteMark).c_str(), "w");
        if (mark == nullptr) return dos_error_from_errno(errno);
        const bool marked = std::fprintf(mark, "%lu %lu\n", static_cast<unsigned long>(disks),
                                         static_cast<unsigned long>(parity)) > 0 &&
                            std::fflush(mark) == 0 && ::fsync(::fileno(mark)) == 0;
        if (std::fclose(mark) != 0 || !marked) return ERROR_WRITE_FAULT;
        // The mark is what makes a crash in the moves below end in the new set, not in none.
        sync_folder(work);
    }
    if (!locked_) image_.reset();
    {
        std::lock_guard guard(loaded_mutex);
        new_sets().erase(folder_);
    }
    return move_new_set(folder_, work, disks, parity);
}

void FloppyImageSet::discard_new_set() {
    {
        std::lock_guard guard(loaded_mutex);
        if (new_sets().erase(folder_) == 0) return;
    }
    if (!locked_) image_.reset();
    std::error_code ec;
    const std::string work = folder_ + "/" + kNewSetFolder;
    // A set whose completion mark is there was complete: its move is finished by the next run.
    if (complete_new_set(work) == 0) std::filesystem::remove_all(work, ec);
}

std::string FloppyImageSet::folder_last_disk() const {
    const ULONG last = disks_present(folder_).highest_with_content;
    return last != 0 ? folder_ + "/" + floppy_imageset_name(last) : std::string();
}

bool FloppyImageSet::new_set_complete() const {
    return complete_new_set(folder_ + "/" + kNewSetFolder) != 0;
}

bool FloppyImageSet::writing_new_set() const {
    std::lock_guard guard(loaded_mutex);
    return new_sets().contains(folder_);
}

APIRET FloppyImageSet::check_ready() {
    APIRET rc;
    FloppyDrive* image = disk(rc, false);
    return image ? image->check_ready() : rc;
}

APIRET FloppyImageSet::read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) {
    APIRET rc;
    FloppyDrive* image = disk(rc, false);
    return image ? image->read_sectors(geo, first, out) : rc;
}

APIRET FloppyImageSet::write_sectors(const FloppyGeometry& geo, ULONG first,
                                     std::span<const BYTE> data) {
    APIRET rc;
    FloppyDrive* image = disk(rc, false);
    return image ? image->write_sectors(geo, first, data) : rc;
}

APIRET FloppyImageSet::lock() {
    APIRET rc;
    FloppyDrive* image = disk(rc, true);
    if (image == nullptr) return rc;
    rc = image->lock();
    locked_ = rc == NO_ERROR;
    return rc;
}

APIRET FloppyImageSet::unlock() {
    locked_ = false;
    return image_ ? image_->unlock() : NO_ERROR;
}

APIRET FloppyImageSet::format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                                    std::span<const FloppySectorId> layout) {
    APIRET rc;
    FloppyDrive* image = disk(rc, true);
    return image ? image->format_track(geo, cylinder, head, layout) : rc;
}

APIRET FloppyImageSet::redetermine_media() {
    return image_ ? image_->redetermine_media() : NO_ERROR;
}

}  // namespace platform
