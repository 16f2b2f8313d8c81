#include "opctl/fmtflow.h"

#include <array>
#include <cstdio>
#include <initializer_list>

#include "device/fdphys.h"
#include "opctl/pmtxt.h"

namespace opctl {

namespace {

struct FormatChoice {
    std::initializer_list<USHORT> drives;  // device query answers that accept the choice
    USHORT mediaid;                        // 0 = the drive's own format
};

const std::array<FormatChoice, FORMAT_CHOICE_COUNT> kChoices = {{
    {{FDPHYS_MEDIA_360K, FDPHYS_MEDIA_720K, FDPHYS_MEDIA_144M, FDPHYS_MEDIA_12M}, 0},
    {{FDPHYS_MEDIA_360K, FDPHYS_MEDIA_12M}, FDPHYS_MEDIA_360K},
    {{FDPHYS_MEDIA_720K, FDPHYS_MEDIA_144M}, FDPHYS_MEDIA_720K},
    {{FDPHYS_MEDIA_12M}, FDPHYS_MEDIA_12M},
    {{FDPHYS_MEDIA_144M}, FDPHYS_MEDIA_144M},
}};

std::string text(ULONG id) {
    char buffer[256];
    load_pmtxt_string(0, id, buffer, sizeof buffer);
    return buffer;
}

std::string with_drive(const char* format, char drive) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, drive);
    return buffer;
}

}  // namespace

bool format_choice_fits(USHORT uformat, USHORT deviceid, USHORT* mediaid) {
    if (uformat >= FORMAT_CHOICE_COUNT) return false;
    const FormatChoice& choice = kChoices[uformat];
    for (USHORT accepted : choice.drives) {
        if (accepted == deviceid) {
            *mediaid = choice.mediaid != 0 ? choice.mediaid : deviceid;
            return true;
        }
    }
    return false;
}

USHORT display_pmformat_error(FormatPort& port, APIRET fdrc, char drive) {
    switch (fdrc) {
        case FDPHYS_RC_OK:
        case FDPHYS_RC_NOT_DOS_DISK:
            return MBID_OK;
        case FDPHYS_RC_ERROR:
            return port.show_box(
                with_drive("Error accessing drive%c.  Please check the drive and select Ok, or Cancel.",
                           drive),
                BoxButtons::OkCancel, BoxIcon::Error);
        case 2:
            return port.show_box(with_drive("%c is an invalid drive specification.", drive),
                                 BoxButtons::Cancel, BoxIcon::Error);
        case FDPHYS_RC_NOT_READY:
            return port.show_box(
                with_drive("Error accessing drive %c.  The device is not ready.  Please make sure "
                           "the media is present and select Ok, or Cancel.",
                           drive),
                BoxButtons::OkCancel, BoxIcon::Error);
        case FDPHYS_RC_SECTOR_NOT_FOUND:
            return port.show_box(
                with_drive("Sector not found on disk in drive %c.  Select Ok to try again, or "
                           "Cancel.",
                           drive),
                BoxButtons::OkCancel, BoxIcon::Error);
        default:
            return port.show_box(with_drive("Unable to format drive %c.", drive),
                                 BoxButtons::Cancel, BoxIcon::Error);
    }
}

bool run_format_flow(char device, USHORT uformat, FormatPort& port) {
    auto stopped = [&] { return port.stop_requested(); };
    USHORT answer = MBID_OK;
    APIRET rc;

    // What the drive takes. Its own parameters do not depend on a disk, so a "no readable
    // format" answer here would be a fault of the drive; it is shown as one instead of being
    // retried without a word.
    USHORT deviceid = FDPHYS_MEDIA_UNKNOWN;
    do {
        rc = query_fdphys_device(device, &deviceid);
        if (rc == FDPHYS_RC_NOT_DOS_DISK) rc = FDPHYS_RC_ERROR;
        if (stopped()) break;
        answer = display_pmformat_error(port, rc, device);
    } while (!stopped() && rc != FDPHYS_RC_OK && answer == MBID_OK);

    USHORT mediaid = FDPHYS_MEDIA_UNKNOWN;
    if (answer == MBID_OK && !stopped() && !format_choice_fits(uformat, deviceid, &mediaid)) {
        port.show_box(text(PMTXT_MSG_FORMATUNSUPPORTED), BoxButtons::Ok, BoxIcon::Warning);
        answer = MBID_CANCEL;
    }
    if (answer != MBID_OK || stopped()) return false;

    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    do {
        rc = start_fdphys_standardformat(device, mediaid, &hfmt, &count);
        if (stopped()) break;
        answer = display_pmformat_error(port, rc, device);
    } while (!stopped() && rc != FDPHYS_RC_OK && answer != MBID_CANCEL);
    if (rc != FDPHYS_RC_OK) return false;

    if (answer == MBID_OK && !stopped()) {
        for (ULONG track = 0; track < count; ++track) {
            do {
                rc = format_fdphys_track(hfmt, track);
                if (stopped()) break;
                answer = display_pmformat_error(port, rc, device);
            } while (!stopped() && rc != FDPHYS_RC_OK && answer != MBID_CANCEL);
            port.show_progress(track, count);
            if (answer == MBID_CANCEL || stopped()) break;
        }
    }

    // The drive is released in every case; only a format that went through all its cylinders
    // gets its file system.
    const ULONG cmd = (answer == MBID_CANCEL || stopped()) ? FDPHYS_END_CANCEL : FDPHYS_END_WRITE;
    rc = end_fdphys_format(hfmt, cmd);
    if (cmd != FDPHYS_END_WRITE || stopped()) return false;
    answer = display_pmformat_error(port, rc, device);
    // The end step released the drive with its record; trying it again starts afresh with a new
    // open and lock of the drive, then writes the file system over the formatted tracks.
    while (rc != FDPHYS_RC_OK && answer == MBID_OK && !stopped()) {
        FDPHYS_HFMT again = nullptr;
        ULONG tracks = 0;
        rc = start_fdphys_standardformat(device, mediaid, &again, &tracks);
        if (rc == FDPHYS_RC_OK) rc = end_fdphys_format(again, FDPHYS_END_WRITE);
        if (stopped()) break;
        answer = display_pmformat_error(port, rc, device);
    }
    if (rc != FDPHYS_RC_OK || answer != MBID_OK || stopped()) return false;

    port.show_progress(count, count);
    port.show_box(text(PMTXT_MSG_FORMATDONE), BoxButtons::Ok, BoxIcon::Information);
    return true;
}

}  // namespace opctl
