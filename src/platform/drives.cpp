/*
 * Keeps one process-wide table of 26 drive slots, A: to Z:, guarded by one mutex: C: to Z: bind
 * host folders, while A: and B: bind a floppy device, image file or image-set folder and keep a
 * drive type. Bindings arrive as text ("X=PATH", "X:type=TYPE", ";"-separated lists) through
 * apply_option, apply_list and apply_item, which call bind_drive, bind_floppy_checked or
 * set_drive_type, and to_list writes them back in the same form. resolve turns a drive-letter path
 * into a normalized drive path from the drive's current directory, and to_host_path maps that onto
 * the bound host folder. The profile and state folders are found from environment variables and
 * kept once.
 */
#include "platform/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/doserror.h"
#include "platform/floppy_discovery.h"

namespace platform {

namespace {

constexpr std::size_t kMaxNameLength = 255;

// The cast to unsigned char keeps toupper defined for bytes above 127.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool is_letter(char c) { return upper(c) >= 'A' && upper(c) <= 'Z'; }
bool is_floppy_letter(char c) { return upper(c) == 'A' || upper(c) == 'B'; }

// Joins pieces of a message or list item into one string.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string text;
    (text.append(std::string_view(pieces)), ...);
    return text;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute_path(std::string path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    // On failure the path is returned unchanged, still relative.
    if (ec) return path;
    std::string result = abs.lexically_normal().string();
    // Keep a trailing slash: it marks an image-set folder that does not exist yet.
    if (!path.empty() && path.back() == '/' && (result.empty() || result.back() != '/')) {
        result += '/';
    }
    return result;
}

// What the path is decides the kind, never how it is spelled: a character or block device is a
// device, a folder an image set, a regular file an image file. A path that does not exist (yet)
// is an image-set folder when it ends in "/", else an image file. Any other special file (a FIFO,
// a socket) has no kind: `what` then names it for the user.
std::optional<FloppyKind> kind_of(const std::string& path, std::string_view& what) {
    // stat follows links, so a link to a device binds as a device. A path that cannot be statted
    // falls back to its spelling; callers pass a non-empty path, which path.back() needs.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return path.back() == '/' ? FloppyKind::ImageSet : FloppyKind::ImageFile;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FloppyKind::Device;
    if (S_ISDIR(st.st_mode)) return FloppyKind::ImageSet;
    if (S_ISREG(st.st_mode)) return FloppyKind::ImageFile;
    what = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a special file";
    return std::nullopt;
}

// $XDG_DATA_HOME is used only when absolute, else $HOME/.local/share, else ./.local/share. With
// HOME=/home/u this gives "/home/u/.local/share/corvane/A/", whose trailing slash marks an
// image-set folder.
std::string default_image_set_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : ".") + "/.local/share";
    }
    return base + "/corvane/A/";
}

std::string user_home() {
    const char* home = std::getenv("HOME");
    // "/" when HOME is unset or empty, so C: always gets a non-empty folder to bind.
    return home != nullptr && home[0] != '\0' ? std::string(home) : std::string("/");
}

std::string start_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

}  // namespace

std::optional<FloppyDriveType> parse_floppy_drive_type(std::string_view text) {
    std::string t;
    // Upper-cased first, so "1.44m" matches as well as "1.44M"; only these five spellings are
    // accepted.
    for (char c : text) t += upper(c);
    if (t == "360K") return FloppyDriveType::k360K;
    if (t == "720K") return FloppyDriveType::k720K;
    if (t == "1.2M") return FloppyDriveType::k1_2M;
    if (t == "1.44M") return FloppyDriveType::k1_44M;
    if (t == "2.88M") return FloppyDriveType::k2_88M;
    return std::nullopt;
}

std::string_view floppy_drive_type_name(FloppyDriveType type) {
    switch (type) {
        case FloppyDriveType::k360K: return "360K";
        case FloppyDriveType::k720K: return "720K";
        case FloppyDriveType::k1_2M: return "1.2M";
        case FloppyDriveType::k1_44M: return "1.44M";
        case FloppyDriveType::k2_88M: return "2.88M";
    }
    // Reached only for a value outside the enumerators; it names the same type drive_type reports
    // for a non-letter.
    return "1.44M";
}

DriveTable& DriveTable::instance() {
    // Initialized once, on the first call, even when several threads call at the same time.
    static DriveTable table;
    return table;
}

// Slot i holds drive 'A' + i; the defaults are applied on construction.
DriveTable::DriveTable() : drives_(26) { reset_defaults(); }

// Case-insensitive; null for a non-letter. Callers that do not check for null have validated the
// letter first.
DriveTable::Drive* DriveTable::slot(char letter) {
    return is_letter(letter) ? &drives_[upper(letter) - 'A'] : nullptr;
}
const DriveTable::Drive* DriveTable::slot(char letter) const {
    return is_letter(letter) ? &drives_[upper(letter) - 'A'] : nullptr;
}

// The lock is released before the binds because bind_drive and bind_floppy_as take it themselves.
// The defaults: default drive 3 (drive numbers count from 1 at A:, so C:), C: the user's home and
// A: the default image-set folder.
void DriveTable::reset_defaults() {
    {
        std::lock_guard lock(mutex_);
        for (auto& d : drives_) d = Drive{};
        default_drive_ = 3;
    }
    bind_drive('C', user_home());
    bind_floppy_as('A', default_image_set_folder(), FloppyKind::ImageSet);
}

// Returns true even when the folder does not exist; drive_answers tells. Trailing slashes are
// stripped except for "/" itself, and the current directory goes back to the root on every bind.
bool DriveTable::bind_drive(char letter, std::string host_dir) {
    if (!is_letter(letter) || is_floppy_letter(letter) || host_dir.empty()) return false;
    std::string path = absolute_path(std::move(host_dir));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::lock_guard lock(mutex_);
    Drive* d = slot(letter);
    d->bound = true;
    d->path = std::move(path);
    d->curdir.assign(1, '\\');
    return true;
}

// No checks: the letter must be a letter, since slot's null is not tested. The drive type is not
// assigned, so a rebind keeps it.
void DriveTable::bind_floppy_as(char letter, std::string path, FloppyKind kind) {
    std::lock_guard lock(mutex_);
    Drive* d = slot(letter);
    d->bound = true;
    d->kind = kind;
    d->path = std::move(path);
    d->curdir.assign(1, '\\');
}

bool DriveTable::bind_floppy(char letter, std::string path) {
    return bind_floppy_checked(letter, std::move(path)).empty();
}

// Returns an empty string on success, else a message for the user.
std::string DriveTable::bind_floppy_checked(char letter, std::string path) {
    if (!is_floppy_letter(letter)) return "only A: and B: are floppy drives";
    if (path.empty()) return std::string("no path given for drive ") + upper(letter) + ":";
    if (path == "auto") {
        // The first drive the system has, a device even while it holds no disk.
        const std::vector<FoundFloppyDrive> found = find_floppy_drives();
        if (found.empty()) return "no floppy drive was found on this system (corvane-cli drives lists them)";
        bind_floppy_as(letter, found.front().device, FloppyKind::Device);
        return {};
    }
    // Made absolute before the kind is looked up, so the kind and the stored path name the same
    // place and to_list writes a path that later directory changes do not affect.
    path = absolute_path(std::move(path));
    std::string_view what;
    const std::optional<FloppyKind> kind = kind_of(path, what);
    if (!kind) {
        return concat("\"", path, "\" is ", what,
                      ", not a disk image, an image-set folder or a floppy device");
    }
    bind_floppy_as(letter, std::move(path), *kind);
    return {};
}

// Needs no binding, only a floppy letter.
bool DriveTable::set_drive_type(char letter, FloppyDriveType type) {
    if (!is_floppy_letter(letter)) return false;
    std::lock_guard lock(mutex_);
    slot(letter)->type = type;
    return true;
}

void DriveTable::unbind(char letter) {
    std::lock_guard lock(mutex_);
    if (Drive* d = slot(letter)) {
        // Unbinding resets the slot but keeps its drive type.
        const FloppyDriveType type = d->type;
        *d = Drive{};
        d->type = type;
    }
}

// The key is everything before the first '=', so the value may hold further '='. The letter is
// upper-cased and the rest lower-cased: "c=/data" binds C:, "A:TYPE=720k" sets A:'s type, and
// "C:type=1.44M" answers set_drive_type's refusal.
std::string DriveTable::apply_item(std::string_view item) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        return concat("\"", item, "\" is not of the form X=PATH or X:type=TYPE");
    }
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    const char letter = upper(key[0]);
    if (!is_letter(letter)) return concat("\"", key, "\" is not a drive letter");
    std::string rest;
    for (char c : key.substr(1)) rest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rest == ":type") {
        const auto type = parse_floppy_drive_type(value);
        if (!type) {
            return concat("unknown drive type \"", value, "\" (360K, 720K, 1.2M, 1.44M, 2.88M)");
        }
        if (!set_drive_type(letter, *type)) return "only A: and B: have a floppy drive type";
        return {};
    }
    if (!rest.empty() && rest != ":") return concat("\"", key, "\" is not a drive letter");
    if (value.empty()) return std::string("no path given for drive ") + letter + ":";
    if (is_floppy_letter(letter)) {
        return bind_floppy_checked(letter, std::string(value));
    } else {
        // Its result is not needed: the letter is a non-floppy letter and the value is non-empty,
        // the only refusals of bind_drive.
        bind_drive(letter, std::string(value));
    }
    return {};
}

std::string DriveTable::apply_option(std::string_view option, std::string_view value) {
    const auto eq = value.find('=');
    const char letter = value.empty() ? '\0' : upper(value[0]);
    // The '=' must be the second byte: "C=/data" passes, "C:=/data" does not. For --drive-type,
    // "A=720K" is rewritten as "A:type=720K", and a hard-drive letter is refused by
    // set_drive_type.
    if (eq != 1 || !is_letter(letter)) {
        return std::string(option) + " expects X=VALUE with X a drive letter, not \"" +
               std::string(value) + "\"";
    }
    if (option == "--drive") {
        if (is_floppy_letter(letter)) return "A: and B: are floppy drives: bind them with --floppy";
        return apply_item(value);
    }
    if (option == "--floppy") {
        if (!is_floppy_letter(letter)) return "--floppy binds A: or B: only";
        return apply_item(value);
    }
    if (option == "--drive-type") {
        return apply_item(concat(std::string(1, letter), ":type=", value.substr(2)));
    }
    return concat("unknown option ", option);
}

// Empty items (";;", a trailing ';') are skipped; the first error stops the list, leaving earlier
// items applied. A path cannot hold ';'.
std::string DriveTable::apply_list(std::string_view list) {
    while (!list.empty()) {
        const auto semi = list.find(';');
        const std::string_view item = list.substr(0, semi);
        if (!item.empty()) {
            std::string error = apply_item(item);
            if (!error.empty()) return error;
        }
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
    return {};
}

// Each bound drive gives "X=path;", and A: and B: always give a type item, bound or not; the last
// ';' is removed, so the default table reads "A=.../corvane/A/;A:type=...;B:type=...;C=/home/u".
std::string DriveTable::to_list() const {
    std::lock_guard lock(mutex_);
    std::string list;
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const Drive& d = drives_[i];
        const char letter = static_cast<char>('A' + i);
        if (d.bound) {
            std::string path = d.path;
            // An image-set folder is written with its trailing slash so it reads back as one
            // even before the folder exists.
            if (i < 2 && d.kind == FloppyKind::ImageSet && path.back() != '/') path += '/';
            list += std::string(1, letter) + "=" + path + ";";
        }
        if (i < 2) {
            list += concat(std::string(1, letter), ":type=", floppy_drive_type_name(d.type), ";");
        }
    }
    if (!list.empty()) list.pop_back();
    return list;
}

// Decided by the letter alone, bound or not.
bool DriveTable::is_floppy(char letter) const { return is_floppy_letter(letter); }

std::optional<FloppyBinding> DriveTable::floppy(char letter) const {
    std::lock_guard lock(mutex_);
    const Drive* d = slot(letter);
    if (d == nullptr || !is_floppy_letter(letter) || !d->bound) return std::nullopt;
    std::string path = d->path;
    // Callers get an image-set folder without its trailing slash; "/" keeps its slash because of
    // the size test.
    if (d->kind == FloppyKind::ImageSet && path.size() > 1 && path.back() == '/') path.pop_back();
    return FloppyBinding{d->kind, path, d->type};
}

std::optional<std::string> DriveTable::host_dir(char letter) const {
    std::lock_guard lock(mutex_);
    const Drive* d = slot(letter);
    if (d == nullptr || is_floppy_letter(letter) || !d->bound) return std::nullopt;
    return d->path;
}

FloppyDriveType DriveTable::drive_type(char letter) const {
    std::lock_guard lock(mutex_);
    const Drive* d = slot(letter);
    return d != nullptr ? d->type : FloppyDriveType::k1_44M;
}

// True only when the drive is bound and its folder exists now, links followed.
bool DriveTable::drive_answers(char letter) const {
    const auto dir = host_dir(letter);
    return dir.has_value() && is_directory(*dir);
}

APIRET DriveTable::set_default_drive(ULONG drivenum) {
    if (drivenum < 1 || drivenum > 26) return ERROR_INVALID_DRIVE;
    std::lock_guard lock(mutex_);
    // Numbers 1 to 26 are accepted only for a bound drive.
    if (!drives_[drivenum - 1].bound) return ERROR_INVALID_DRIVE;
    default_drive_ = drivenum;
    return NO_ERROR;
}

ULONG DriveTable::default_drive() const {
    std::lock_guard lock(mutex_);
    return default_drive_;
}

// The path is resolved against the drive's own current directory first. A floppy accepts only its
// root; a hard drive needs the host folder to exist.
APIRET DriveTable::set_current_dir(std::string_view dospath) {
    char letter = 0;
    std::string drivepath;
    if (APIRET rc = resolve(dospath, letter, drivepath); rc != NO_ERROR) return rc;
    if (is_floppy_letter(letter)) {
        // Block files and the index live in the root of a floppy; no folders are made there.
        if (drivepath != "\\") return ERROR_PATH_NOT_FOUND;
    } else {
        std::string host;
        if (APIRET rc = to_host_path(std::string(1, letter) + ":" + drivepath, host); rc != NO_ERROR) {
            return rc;
        }
        if (!is_directory(host)) return ERROR_PATH_NOT_FOUND;
    }
    std::lock_guard lock(mutex_);
    // slot is not null here: resolve returns only an upper-case letter it validated.
    slot(letter)->curdir = drivepath;
    return NO_ERROR;
}

std::string DriveTable::current_dir(char letter) const {
    std::lock_guard lock(mutex_);
    const Drive* d = slot(letter);
    return d != nullptr ? d->curdir : std::string("\\");
}

// A leading "X:" picks the drive, else the default drive does. A trace with curdir "\WORK" and
// "C:..\src\.\a": the parts start as [WORK], ".." pops it, "src" is added, "." is skipped and "a"
// is added, giving "\src\a".
APIRET DriveTable::resolve(std::string_view dospath, char& letter, std::string& drivepath) const {
    std::string_view rest = dospath;
    char drive = 0;
    if (rest.size() >= 2 && rest[1] == ':') {
        if (!is_letter(rest[0])) return ERROR_INVALID_DRIVE;
        drive = upper(rest[0]);
        rest.remove_prefix(2);
    }
    std::vector<std::string> parts;
    {
        std::lock_guard lock(mutex_);
        if (drive == 0) drive = drive_letter(default_drive_);
        const Drive* d = slot(drive);
        if (!d->bound) return ERROR_INVALID_DRIVE;
        const bool absolute = !rest.empty() && rest[0] == '\\';
        if (!absolute) {
            // A relative path starts at the drive's current directory.
            std::string_view cur = d->curdir;
            while (!cur.empty()) {
                const auto sep = cur.find('\\');
                // curdir starts with "\", so its first, empty piece at offset 0 is skipped.
                if (sep != 0) parts.emplace_back(cur.substr(0, sep));
                if (sep == std::string_view::npos) break;
                cur.remove_prefix(sep + 1);
            }
        }
    }
    // Only "\" separates: a "/" belongs to the name it is in, and no name may hold one. Empty
    // components ("\\", a trailing "\") and "." name the folder they are in.
    while (!rest.empty()) {
        const auto sep = rest.find('\\');
        const std::string_view part = rest.substr(0, sep);
        if (part == "..") {
            // ".." never climbs above the drive's root: no path leaves the drive's folder.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            // Tested before check_path_component, which also refuses long names but as
            // ERROR_INVALID_NAME; this way a long name answers ERROR_FILENAME_EXCED_RANGE.
            if (part.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
            if (APIRET rc = check_path_component(part); rc != NO_ERROR) return rc;
            parts.emplace_back(part);
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    std::string result;
    for (const auto& part : parts) {
        result += '\\';
        result += part;
    }
    if (result.empty()) result.assign(1, '\\');
    // The 2 counts the "X:" in front of the drive path.
    if (result.size() + 2 >= CCMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
    letter = drive;
    drivepath = std::move(result);
    return NO_ERROR;
}

// Floppy drives have no host folder and are refused. With C: bound to /home/u, "C:\docs\a.txt"
// becomes "/home/u/docs/a.txt", and "C:\" the folder itself.
APIRET DriveTable::to_host_path(std::string_view dospath, std::string& hostpath) const {
    char letter = 0;
    std::string drivepath;
    if (APIRET rc = resolve(dospath, letter, drivepath); rc != NO_ERROR) return rc;
    if (is_floppy_letter(letter)) return ERROR_INVALID_DRIVE;
    const auto dir = host_dir(letter);
    if (!dir) return ERROR_INVALID_DRIVE;
    std::string host = *dir;
    if (drivepath != "\\") {
        // A drive bound to "/" would otherwise give "//etc" for "\etc".
        if (host == "/") host.clear();
        for (char c : drivepath) host += c == '\\' ? '/' : c;
    }
    if (host.size() >= CCMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
    hostpath = std::move(host);
    return NO_ERROR;
}

namespace {

// `inner` is `outer` or lies beneath it, component by component.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Compared element by element, so "/a/bc" does not lie within "/a/b" although the string
    // starts with it; in is tested against its end before each comparison.
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue;  // the trailing empty element of "dir/"
        if (in == inner.end() || *in != *out) return false;
    }
    return true;
}

}  // namespace

// A floppy letter gives its own root. For a hard drive, each floppy binding inside the drive's
// folder gives its drive path, and a binding that contains the whole folder gives the drive's root
// alone. With C: on /home/u and A: on /home/u/sets/A, C: gives "C:\sets\A". weakly_canonical
// resolves links and ".."; on error the lexical form is used.
std::vector<std::string> DriveTable::floppy_places_on(char letter) const {
    const std::string root = std::string(1, upper(letter)) + ":\\";
    if (is_floppy_letter(letter)) return {root};
    const auto dir = host_dir(letter);
    if (!dir) return {};
    auto canonical = [](const std::string& path) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
        return ec ? std::filesystem::path(path).lexically_normal() : p;
    };
    const std::filesystem::path folder = canonical(*dir);
    std::vector<std::string> places;
    for (char f : {'A', 'B'}) {
        const auto binding = floppy(f);
        if (!binding) continue;
        const std::filesystem::path place = canonical(binding->path);
        if (lies_within(folder, place)) return {root};
        if (!lies_within(place, folder)) continue;
        std::string dospath = root;
        for (const auto& part : place.lexically_relative(folder)) {
            if (part.empty() || part == ".") continue;
            // The root already ends in '\', so the first part is not preceded by a second one.
            if (dospath.back() != '\\') dospath += '\\';
            dospath += part.string();
        }
        places.push_back(dospath);
    }
    return places;
}

APIRET check_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return ERROR_INVALID_NAME;
    }
    return NO_ERROR;
}

bool host_name_representable(std::string_view name) {
    // Host names with a backslash cannot be written in a drive path, where '\' separates
    // components.
    return !name.empty() && name.size() <= kMaxNameLength &&
           name.find('\\') == std::string_view::npos;
}

namespace {

// A folder of the XDG base directories: $VARIABLE/corvane, else $HOME/FALLBACK/corvane; created
// (private to the user) on first use. The start directory when neither variable names a folder.
std::string xdg_folder(const char* variable, const char* fallback) {
    const char* base = std::getenv(variable);
    std::string folder;
    if (base != nullptr && base[0] == '/') {
        folder = std::string(base) + "/corvane";
    } else if (const char* user_home = std::getenv("HOME"); user_home != nullptr && user_home[0] == '/') {
        folder = std::string(user_home) + "/" + fallback + "/corvane";
    } else {
        return start_directory();
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    return folder;
}

struct HomeFolders {
    std::string profile;  // the profile and the lock
    std::string state;    // the message log and the trace
};

HomeFolders& home_storage() {
    // Both folders are decided on the first call; a non-empty CORVANE_HOME puts the profile and
    // the state in the same absolute folder.
    static HomeFolders home = [] {
        const char* env = std::getenv("CORVANE_HOME");
        if (env != nullptr && env[0] != '\0') return HomeFolders{absolute_path(env), absolute_path(env)};
        return HomeFolders{xdg_folder("XDG_CONFIG_HOME", ".config"),
                           xdg_folder("XDG_STATE_HOME", ".local/state")};
    }();
    return home;
}

}  // namespace

// Assigns into the stored object, so references returned earlier by home_dir and state_dir now
// read the new folder.
void set_home_dir(std::string dir) {
    const std::string folder = absolute_path(std::move(dir));
    home_storage() = HomeFolders{folder, folder};
}
const std::string& home_dir() { return home_storage().profile; }
const std::string& state_dir() { return home_storage().state; }

}  // namespace platform
