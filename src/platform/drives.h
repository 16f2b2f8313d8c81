// The drive table: which medium each drive letter stands for, and the translation between the
// program's drive-letter paths ("C:\DIR\FILE.TXT") and host paths.
//
// A: and B: are floppy drives bound to an image file, an image-set folder (one DISKnnn.IMG per
// disk) or a Linux floppy device, each with a drive type; C: to Z: are host folders. The table
// also emulates the default drive and each drive's current directory, so the process's real
// working directory never changes.
//
// Threads: the table is configured at start-up on one thread; afterwards lookups and path
// translation may come from any thread (an internal mutex guards it).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basetypes.h"

namespace platform {

enum class FloppyKind { ImageFile, ImageSet, Device };

// Drive types a floppy binding can have; the device query answers this type.
enum class FloppyDriveType { k360K, k720K, k1_2M, k1_44M, k2_88M };

// "360K", "720K", "1.2M", "1.44M", "2.88M" (case-insensitive) → type; nullopt otherwise.
std::optional<FloppyDriveType> parse_floppy_drive_type(std::string_view text);
std::string_view floppy_drive_type_name(FloppyDriveType type);

struct FloppyBinding {
    FloppyKind kind;       // what the path is when bound (see bind_floppy)
    std::string path;      // host path of the image, the image-set folder or the device
    FloppyDriveType type;  // default 1.44 MB
};

// Drive numbers follow the old convention: 1 = A:, 2 = B:, 3 = C:, ... 26 = Z:.
inline constexpr ULONG drive_number(char letter) {
    return static_cast<ULONG>((letter & ~0x20) - 'A' + 1);
}
inline constexpr char drive_letter(ULONG number) { return static_cast<char>('A' + number - 1); }

class DriveTable {
public:
    // The process-wide table used by the drive-letter file API.
    static DriveTable& instance();

    DriveTable();

    // C: = the user's home directory, A: = the image-set folder $XDG_DATA_HOME/corvane/A
    // (created when a disk is first written or formatted there), B: unbound; every other binding
    // removed; default drive C:.
    void reset_defaults();

    // Binds a hard drive (C: to Z:) to a host folder. False for another letter or an empty dir.
    bool bind_drive(char letter, std::string host_dir);
    // Binds A: or B: to a floppy image file, image-set folder or device. What the path is decides
    // the kind, not how it is spelled: a character or block device is a device, a folder an
    // image set, a regular file an image file; a path that does not exist yet is an image-set
    // folder when it ends in "/", else an image file. Any other special file (a FIFO, a socket)
    // is refused and never opened, nor is a letter other than A: or B:. False when refused.
    bool bind_floppy(char letter, std::string path);
    // The same, with the reason for the user when refused (empty string when bound).
    std::string bind_floppy_checked(char letter, std::string path);
    // Sets the drive type of A: or B: (kept even while the drive is unbound).
    bool set_drive_type(char letter, FloppyDriveType type);
    // Removes a binding.
    void unbind(char letter);

    // Applies one item of the command line or of CORVANE_DRIVES: "X=DIR" for a hard drive or a
    // floppy binding of A:/B:, "X:type=1.44M" for a drive type. Returns an empty string on
    // success, otherwise a one-line explanation for the user.
    std::string apply_item(std::string_view item);
    // Applies a command-line option of either front end: "--drive" with "X=DIR", "--floppy" with
    // "A=PATH", "--drive-type" with "A=TYPE". Empty string on success, else the explanation.
    std::string apply_option(std::string_view option, std::string_view value);
    // Applies the items of a ';'-separated list (the CORVANE_DRIVES form). Stops at the first bad
    // item and returns its explanation; empty string on success.
    std::string apply_list(std::string_view list);
    // The table as items that apply_list() reads back (kept in the profile).
    std::string to_list() const;

    bool is_floppy(char letter) const;
    std::optional<FloppyBinding> floppy(char letter) const;
    // Host folder of a hard drive, nullopt when unbound or not a hard-drive letter.
    std::optional<std::string> host_dir(char letter) const;
    // Drive type of A:/B: (default 1.44 MB).
    FloppyDriveType drive_type(char letter) const;

    // A hard drive "answers a file-system query" when it is bound and its folder exists.
    bool drive_answers(char letter) const;

    // Default drive and per-drive current directory ("\" = root, stored without drive letter,
    // with a leading backslash and no trailing one).
    APIRET set_default_drive(ULONG drivenum);  // 0 or 15 (invalid drive)
    ULONG default_drive() const;
    APIRET set_current_dir(std::string_view dospath);  // 0, 3 path not found, 15, 123, 206
    std::string current_dir(char letter) const;

    // Resolves a drive-letter path to its drive letter and the normalised path on that drive
    // ("\DIR\FILE.TXT"): a missing letter means the default drive, a relative path starts at the
    // drive's current directory. Components are separated by "\" only; empty components and "."
    // stay in the folder they are in; ".." goes up one folder and never above the drive's root,
    // so a resolved path never leaves the drive (nor the folder a hard drive is bound to). Every
    // other component is a name that check_path_component() accepts.
    // Errors: 15 invalid drive (letter not bound), 123 invalid name (a "/" or NUL inside a name),
    // 206 a name longer than 255 bytes or a path too long.
    APIRET resolve(std::string_view dospath, char& letter, std::string& drivepath) const;

    // Host path of a drive-letter path on a hard drive (C: to Z:): the drive's folder joined
    // with the resolved components. Errors as resolve(), and 15 for a floppy letter.
    APIRET to_host_path(std::string_view dospath, std::string& hostpath) const;

    // The places on drive `letter` that are a floppy drive's own medium, as drive-letter paths:
    // the image file, image-set folder or device of a floppy binding that lies in the drive's
    // folder ("C:\.local\share\corvane\A", as the default A: lies in the default C:), and "X:\"
    // when the drive's folder itself lies in one, or for A: and B:. A path equal to one of them
    // or beneath one (its components taken as written) reaches a floppy drive's medium. Links in
    // the bound paths are resolved. Empty for an unbound drive.
    std::vector<std::string> floppy_places_on(char letter) const;

private:
    struct Drive {
        bool bound = false;
        FloppyKind kind = FloppyKind::ImageFile;  // floppy drives only
        std::string path;  // host folder, image, image-set folder or device
        FloppyDriveType type = FloppyDriveType::k1_44M;
        std::string curdir = "\\";
    };
    Drive* slot(char letter);
    const Drive* slot(char letter) const;
    void bind_floppy_as(char letter, std::string path, FloppyKind kind);

    mutable std::mutex mutex_;
    std::vector<Drive> drives_;  // index 0 = A:
    ULONG default_drive_ = 3;
};

// One name of a path, as a backup index holds it, before it is joined to a folder: 0 when it is
// a usable file or directory name; 123 (invalid name) when it is empty, "." or "..", contains
// "/", "\" or NUL, or is longer than 255 bytes. A name that passes stays in the folder it is
// joined to.
APIRET check_path_component(std::string_view name);

// A host file name that cannot be written in the program's paths (it contains a backslash, or
// is longer than a name may be): the scan reports such names and leaves them out.
bool host_name_representable(std::string_view name);

// The folders of the program's own files. --home DIR (set_home_dir) or CORVANE_HOME names one
// folder for all of them. Otherwise the profile "Corvane.ini" and the lock "Corvane.lock" live
// in $XDG_CONFIG_HOME/corvane (~/.config/corvane) and the run's log "Corvane.log" and trace in
// $XDG_STATE_HOME/corvane (~/.local/state/corvane), created on first use; nothing is written
// into the start directory unless no home folder is known at all ($HOME unset).
void set_home_dir(std::string dir);
const std::string& home_dir();
const std::string& state_dir();

}  // namespace platform
