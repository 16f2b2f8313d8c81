/*
 * Connects the configuration record and the drive table to the user's profile file.
 * open_ccinit_file must succeed first: the read and write functions test the shared profile handle
 * and answer FALSE, or a fallback, while it is null. load_ccinit_config reads a fixed table of
 * keys, each a little-endian number of a set width. A missing, wrong-sized or out-of-range value
 * is replaced by its fallback, with an optional note, before the values reach the ccconfg setters.
 * save_ccinit_config writes them back in the same layout. bind_ccinit_drives applies the profile's
 * drive list, then an environment variable, then command-line options, to one drive table.
 */
#include "core/ccinit.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "core/ccconfg.h"
#include "platform/drives.h"

namespace {

// Null while no profile is open; every function below checks it.
HINI ccinit_filehandle = nullptr;
// Room for the drive list value: 26 items of up to CCMAXPATH + 16 bytes each.
constexpr ULONG kMaxDrivesValue = 26 * (CCMAXPATH + 16);

// The configuration keys in the order they are written, each a little-endian number of `size`
// bytes valid from `low` to `high`.
enum ConfigValue {
    kOverwrite,
    kLockedRetry,
    kLockedAdd,
    kLockedPrompt,
    kErrorRetry,
    kErrorPrompt,
    kErrorLog,
    kVerify,
    kCompression,
    kDevice,
    kPhysical,
    kParity,
    kConfigValueCount
};

struct ConfigKey {
    const char* key;
    ULONG size;
    ULONG fallback;  // used when the key is missing or its value refused
    ULONG low, high;
    bool letter;  // shown as a drive letter in notes
};

// Indexed by ConfigValue, so the entries must stay in enum order. For example, the kPhysical entry
// is 2 bytes wide, falls back to 6 and accepts 1 to 7.
constexpr std::array<ConfigKey, kConfigValueCount> kConfigKeys = {{
    {"PMIFCoverwrite", 1, 2, 0, 3, false},
    {"PMIFClocked_retry", 4, 999, 0, CCCONFG_MAX_RETRY, false},
    {"PMIFClocked_add", 4, 0, 0, 1, false},
    {"PMIFClocked_prompt", 4, 1, 0, 1, false},
    {"PMIFCerror_retry", 4, 999, 0, CCCONFG_MAX_RETRY, false},
    {"PMIFCerror_prompt", 4, 1, 0, 1, false},
    {"PMIFCerror_log", 4, 1, 0, 1, false},  // written, never read back: logging loads as on
    {"PMIFCverify", 4, 0, 0, 1, false},
    {"PMIFCcompression", 1, 0, 0, 255, false},
    {"PMIFCdevice", 1, 'A', 'A', 'Z', true},
    {"PMIFCphysical", 2, 6, 1, 7, false},
    {"PMIFCparity", 1, 0, 0, CCCONFG_MAX_PARITY, false},
}};

// For a letter key, a code from 0x21 to 0x7E is quoted as a character, so 65 becomes "A". Anything
// else is shown as a decimal number.
std::string shown(const ConfigKey& key, ULONG value) {
    if (key.letter && value >= 0x21 && value < 0x7F) return "\"" + std::string(1, char(value)) + "\"";
    return std::to_string(value);
}

// Reads one key; the fallback when it is missing, damaged or out of range (with a note for the
// last two).
ULONG read_config_value(const ConfigKey& key, std::vector<std::string>* notes) {
    // The buffer is larger than any key's width (4 at most), so a stored value of another length
    // can still come back with its size and be reported.
    std::array<BYTE, 16> bytes{};
    ULONG size = bytes.size();
    if (ccinit_filehandle == nullptr ||
        !PrfQueryProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, key.key, bytes.data(), &size)) {
        // A missing key, or no open profile, gives the fallback silently, without a note.
        return key.fallback;
    }
    std::string problem;
    ULONG value = 0;
    // For example, a 2-byte value stored under the 1-byte PMIFCparity key is refused here.
    if (size != key.size) {
        problem = "holds " + std::to_string(size) + " bytes, not " + std::to_string(key.size);
    } else {
        // Bytes are assembled from the highest index down, so {0x06, 0x00} for PMIFCphysical gives
        // 6. The post-decrement test lets the unsigned counter stop after index 0.
        for (ULONG i = size; i-- > 0;) value = value << 8 | bytes[i];
        // For example, PMIFCdevice holding 0x61 ('a') is above 'Z', so it is noted and 'A' is
        // used.
        if (value < key.low || value > key.high) {
            problem = "is " + shown(key, value) + ", out of range (" + shown(key, key.low) +
                      " to " + shown(key, key.high) + ")";
        }
    }
    if (problem.empty()) return value;
    if (notes != nullptr) {
        notes->push_back(std::string(CCINIT_PROFILE_NAME) + ": " + key.key + " " + problem + "; " +
                         shown(key, key.fallback) + " is used");
    }
    return key.fallback;
}

// Applies the ';'-separated items of `list` one by one. `refused` is called for an item the
// table refuses, with the explanation; it returns whether to go on with the next item. `floppy`
// (when given) is set to each floppy drive an applied item binds to a path.
template <typename Refused>
void apply_items(std::string_view list, Refused refused, char* floppy) {
    // This is the process-wide instance, so applied items stay in effect after this call.
    platform::DriveTable& table = platform::DriveTable::instance();
    while (!list.empty()) {
        // When there is no ';', npos makes substr take the rest of the list.
        const auto semi = list.find(';');
        const std::string_view item = list.substr(0, semi);
        // Empty items, such as those from ";;" or a trailing ';', are skipped.
        if (!item.empty()) {
            if (std::string error = table.apply_item(item); !error.empty()) {
                if (!refused(item, error)) return;
            } else if (floppy != nullptr) {
                // Only an item whose key is a bare letter or a letter with ':' (for example
                // "a:=..." or "B=...") binds a floppy. The letter is uppercased before it is
                // compared with A and B.
                const auto eq = item.find('=');
                const std::string_view key = item.substr(0, eq);
                const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
                if ((key.size() == 1 || key.substr(1) == ":") && (letter == 'A' || letter == 'B')) {
                    *floppy = letter;
                }
            }
        }
        // After the last item, remove_prefix(npos + 1) would wrap to 0 and the loop would never
        // end.
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
}

}  // namespace

BOOL open_ccinit_file(HAB hab) {
    // A profile that is already open is reused, not opened a second time.
    if (ccinit_filehandle != nullptr) return TRUE;
    const std::string name = platform::home_dir() + "/" + CCINIT_PROFILE_NAME;
    ccinit_filehandle = PrfOpenProfile(hab, name.c_str());
    return ccinit_filehandle != nullptr ? TRUE : FALSE;
}

BOOL close_ccinit_file() {
    // The handle is cleared whatever the close returns, so the next open starts fresh.
    const BOOL rc = PrfCloseProfile(ccinit_filehandle);
    ccinit_filehandle = nullptr;
    return rc;
}

BOOL read_ccinit_file(const char* pkey_string, void* pmemory, ULONG data_size) {
    if (ccinit_filehandle == nullptr) return FALSE;
    // This works on a copy, so the caller's data_size is not changed. query_ccinit_file passes the
    // caller's pointer through instead, so the caller gets the length back.
    ULONG size = data_size;
    return PrfQueryProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, pkey_string, pmemory, &size);
}

BOOL query_ccinit_file(const char* pkey_string, void* pmemory, PULONG data_size) {
    if (ccinit_filehandle == nullptr) return FALSE;
    return PrfQueryProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, pkey_string, pmemory, data_size);
}

BOOL write_ccinit_file(const char* pkey_string, const void* pmemory, ULONG data_size) {
    if (ccinit_filehandle == nullptr) return FALSE;
    return PrfWriteProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, pkey_string, pmemory,
                               data_size);
}

void load_ccinit_config(std::vector<std::string>* notes) {
    std::array<ULONG, kConfigValueCount> v{};
    for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
        // The loop reads the keys in table order, so any notes come out in that order.
        v[i] = i == kErrorLog ? TRUE : read_config_value(kConfigKeys[i], notes);
    }
    // Every value is in its setter's range by now, so none is refused.
    set_ccconfg_overwrite(static_cast<UCHAR>(v[kOverwrite]));
    set_ccconfg_locked_files(v[kLockedRetry], v[kLockedAdd], v[kLockedPrompt]);
    set_ccconfg_errors(v[kErrorRetry], v[kErrorPrompt], v[kErrorLog]);
    set_ccconfg_verify(v[kVerify]);
    set_ccconfg_compression(static_cast<UCHAR>(v[kCompression]));
    set_logical_backup_device(static_cast<UCHAR>(v[kDevice]));
    set_physical_backup_device(static_cast<USHORT>(v[kPhysical]));
    set_ccconfg_parity(static_cast<UCHAR>(v[kParity]));
}

BOOL save_ccinit_config() {
    std::array<ULONG, kConfigValueCount> v{};
    // Getters that write UCHAR or USHORT go through these staging variables; the wider values are
    // written straight into v.
    UCHAR byte = 0;
    USHORT word = 0;
    get_ccconfg_overwrite(&byte);
    v[kOverwrite] = byte;
    get_ccconfg_locked_files(&v[kLockedRetry], &v[kLockedAdd], &v[kLockedPrompt]);
    get_ccconfg_errors(&v[kErrorRetry], &v[kErrorPrompt], &v[kErrorLog]);
    get_ccconfg_verify(&v[kVerify]);
    get_ccconfg_compression(&byte);
    v[kCompression] = byte;
    get_logical_backup_device(&byte);
    v[kDevice] = byte;
    get_physical_backup_device(&word);
    v[kPhysical] = word;
    get_ccconfg_parity(&byte);
    v[kParity] = byte;
    for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
        std::array<BYTE, 4> bytes{};
        // Writes the low `size` bytes, lowest first. For example, parity 2 (width 1) becomes {02},
        // and retry 999 (width 4) becomes {E7, 03, 00, 00}.
        for (ULONG b = 0; b < kConfigKeys[i].size; ++b) bytes[b] = static_cast<BYTE>(v[i] >> (8 * b));
        // Stops at the first failed write; keys written before it stay written.
        if (!write_ccinit_file(kConfigKeys[i].key, bytes.data(), kConfigKeys[i].size)) return FALSE;
    }
    return TRUE;
}

BOOL load_ccinit_drives(std::vector<std::string>* notes) {
    if (ccinit_filehandle == nullptr) return FALSE;
    std::vector<char> value(kMaxDrivesValue);
    ULONG size = kMaxDrivesValue;
    if (!PrfQueryProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, CCINIT_DRIVES_KEY,
                             value.data(), &size)) {
        return FALSE;
    }
    BOOL all = TRUE;
    // The list is parsed only up to the size the query returned. Each refused item is noted and
    // skipped (the callback returns true), and it makes the result FALSE.
    apply_items(
        std::string_view(value.data(), size),
        [&](std::string_view item, const std::string& error) {
            all = FALSE;
            if (notes != nullptr) {
                notes->push_back(std::string(CCINIT_PROFILE_NAME) + ": the drive item \"" +
                                 std::string(item) + "\" of " + CCINIT_DRIVES_KEY +
                                 " is ignored: " + error);
            }
            return true;
        },
        nullptr);
    return all;
}

BOOL save_ccinit_drives() {
    const std::string list = platform::DriveTable::instance().to_list();
    return write_ccinit_file(CCINIT_DRIVES_KEY, list.data(), static_cast<ULONG>(list.size()));
}

std::string bind_ccinit_drives(const std::vector<CCINIT_DRIVE_OPTION>& options,
                               std::vector<std::string>* notes, char* floppy) {
    // Cleared first, so 0 on return means no floppy was bound.
    if (floppy != nullptr) *floppy = 0;
    // The profile's result is ignored here; its refused items only produce notes.
    if (ccinit_filehandle != nullptr) load_ccinit_drives(notes);
    std::string failure;
    if (const char* env = std::getenv(CCINIT_DRIVES_ENV); env != nullptr) {
        // The environment list is applied after the profile. Its first refused item stops the list
        // and is returned as the failure; items applied before it stay applied.
        apply_items(
            env,
            [&](std::string_view, const std::string& error) {
                failure = std::string(CCINIT_DRIVES_ENV) + ": " + error;
                return false;
            },
            floppy);
        if (!failure.empty()) return failure;
    }
    platform::DriveTable& table = platform::DriveTable::instance();
    for (const auto& [option, value] : options) {
        // Options are applied last. The first refused option returns its error, and the options
        // after it are not applied.
        if (std::string error = table.apply_option(option, value); !error.empty()) return error;
        if (option == "--floppy" && floppy != nullptr) {
            *floppy = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
        }
    }
    // An empty string means every layer was applied.
    return {};
}
