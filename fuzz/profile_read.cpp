// Fuzz target: any bytes as a profile file must open, answer queries for every key the program
// uses and be written back without a crash.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fakes/temp_folder.h"
#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fakes::TempFolder folder("corvane_fuzz_profile_");
    static const std::string path = (folder.path() / "Corvane.ini").string();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    HINI ini = PrfOpenProfile(0, path.c_str());
    if (ini == nullptr) return 0;
    static const char* keys[] = {"PMIFCmainwinpos", "PMIFCoverwrite", "PMIFClocked_retry",
                                 "PMIFCerror_log",  "PMIFCdevice",    "PMIFCdrives"};
    unsigned char buffer[64];
    for (const char* key : keys) {
        ULONG len = sizeof buffer;
        PrfQueryProfileData(ini, "Corvane.ini", key, buffer, &len);
    }
    const ULONG value = 7;
    PrfWriteProfileData(ini, "Corvane.ini", "PMIFCoverwrite", &value, sizeof value);
    PrfCloseProfile(ini);
    std::remove(path.c_str());
    return 0;
}
