/*
 * Probes drive numbers from 3 up to 26 and reports the first letter the drive table says answers.
 * The next-drive call restarts one number after the given letter and keeps no state between calls.
 */
#include "core/hdinfo.h"

#include <cctype>

#include "platform/drives.h"

namespace {
HDINFO_RET search_from(ULONG drivenum, PUCHAR found) {
    // Any start below 3 is raised to 3, so numbers 1 and 2 are never probed.
    for (ULONG number = drivenum < 3 ? 3 : drivenum; number <= 26; ++number) {
        const char letter = platform::drive_letter(number);
        if (platform::DriveTable::instance().drive_answers(letter)) {
            *found = static_cast<UCHAR>(letter);
            return HDINFO_FOUND;
        }
    }
    return HDINFO_NO_MORE;
}
}  // namespace

HDINFO_RET get_hdinfo_first_hd(PUCHAR drive) { return search_from(3, drive); }

HDINFO_RET get_hdinfo_next_hd(UCHAR lastdrive, PUCHAR nextdrive) {
    const int upper = std::toupper(lastdrive);
    if (upper < 'A' || upper > 'Z') return HDINFO_NO_MORE;
    return search_from(platform::drive_number(static_cast<char>(upper)) + 1, nextdrive);
}
