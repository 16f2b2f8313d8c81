// Fuzz target: any bytes as the index file "BAKINDEX.CVB" of a set. Opening must end in a
// status, and every entry and EA of the list it builds must be walkable and openable, without a
// crash, a huge allocation or a read outside the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/fdlogic.h"
#include "platform/drives.h"

namespace {

// The set lies on a hard drive bound to a scratch folder, so no floppy image is involved.
const std::string& folder() {
    static const std::string dir = [] {
        char templ[] = "/tmp/corvane_fuzz_index_XXXXXX";
        const char* made = mkdtemp(templ);
        std::string d = made != nullptr ? made : "/tmp";
        platform::DriveTable::instance().bind_drive('D', d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = folder() + "/BAKINDEX.CVB";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    FDLOGIC_HVOLUME vol = nullptr;
    ULONG disks = 0;
    if (init_fdlogic('D', &vol, FDLOGIC_CMD_READ, 0, 1, &disks) != FDLOGIC_RC_OK) return 0;
    char name[300];
    UCHAR flags = 0;
    ULONG osflags = 0, bytes = 0, compr = 0, eas = 0, disk = 0, state = 0;
    CVTIME_TIMESTAMP ct = 0, rt = 0, wt = 0;
    FDLOGIC_HVOLENTRY e = nullptr;
    ULONG rc = get_fdlogic_first(vol, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt,
                                 &bytes, &compr, &eas, &disk, &state);
    while (rc == FDLOGIC_RC_OK) {
        FDLOGIC_HFILE fh = nullptr;
        if (openread_fdlogic_file(vol, &fh, e) == FDLOGIC_RC_OK) {
            FDLOGIC_HEAENTRY ea = nullptr;
            ULONG ealen = 0, eastate = 0;
            ULONG earc = get_fdlogic_firstea(fh, &ea, name, sizeof name, &ealen, &eastate);
            while (earc == FDLOGIC_RC_OK) {
                FDLOGIC_HEA hea = nullptr;
                if (openread_fdlogic_ea(fh, &hea, ea) == FDLOGIC_RC_OK) close_fdlogic_ea(fh, hea, 0);
                earc = get_fdlogic_nextea(ea, &ea, name, sizeof name, &ealen, &eastate);
            }
            close_fdlogic_file(vol, fh, 0);
        }
        rc = get_fdlogic_next(e, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt, &bytes,
                              &compr, &eas, &disk, &state);
    }
    calculate_fdlogic_indexusage(vol, vol->first_entry);
    deinit_fdlogic(vol);
    return 0;
}
