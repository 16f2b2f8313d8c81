#include "core/ccinit.h"

#include <string>
#include <vector>

#include "platform/drives.h"

namespace {
HINI ccinit_filehandle = nullptr;
constexpr ULONG kMaxDrivesValue = 26 * (CCMAXPATH + 16);
}  // namespace

BOOL open_ccinit_file(HAB hab) {
    if (ccinit_filehandle != nullptr) return TRUE;
    const std::string name = platform::home_dir() + "/" + CCINIT_PROFILE_NAME;
    ccinit_filehandle = PrfOpenProfile(hab, name.c_str());
    return ccinit_filehandle != nullptr ? TRUE : FALSE;
}

BOOL close_ccinit_file() {
    const BOOL rc = PrfCloseProfile(ccinit_filehandle);
    ccinit_filehandle = nullptr;
    return rc;
}

BOOL read_ccinit_file(const char* pkey_string, void* pmemory, ULONG data_size) {
    if (ccinit_filehandle == nullptr) return FALSE;
    ULONG size = data_size;
    return PrfQueryProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, pkey_string, pmemory, &size);
}

BOOL write_ccinit_file(const char* pkey_string, const void* pmemory, ULONG data_size) {
    if (ccinit_filehandle == nullptr) return FALSE;
    return PrfWriteProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, pkey_string, pmemory,
                               data_size);
}

BOOL load_ccinit_drives() {
    if (ccinit_filehandle == nullptr) return FALSE;
    std::vector<char> value(kMaxDrivesValue);
    ULONG size = kMaxDrivesValue;
    if (!PrfQueryProfileData(ccinit_filehandle, CCINIT_PROFILE_NAME, CCINIT_DRIVES_KEY,
                             value.data(), &size)) {
        return FALSE;
    }
    const std::string list(value.data(), size);
    return platform::DriveTable::instance().apply_list(list).empty() ? TRUE : FALSE;
}

BOOL save_ccinit_drives() {
    const std::string list = platform::DriveTable::instance().to_list();
    return write_ccinit_file(CCINIT_DRIVES_KEY, list.data(), static_cast<ULONG>(list.size()));
}
