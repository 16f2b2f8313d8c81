#include "opctl/fmtflow.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "core/abort.h"
#include "device/fdphys.h"
#include "opctl/pmtxt.h"
#include "platform/doserror.h"
#include "platform/fat12volume.h"
#include "platform/floppydrive.h"

namespace opctl {

namespace {

bool is_stopped(const std::atomic<BOOL>& quit_flag) {
    return quit_flag.load() != FALSE || get_abort_status() != FALSE;
}

// Shows one box on the dialog and waits for its answer; a box that got no answer (the format
// was stopped, or the dialog is gone) counts as Cancel.
USHORT show_box(PmifcPort& dialog, std::string text, ULONG style,
                const std::atomic<BOOL>& quit_flag) {
    PMIFC_POST post;
    post.msg = PMFORMAT_MSG_SHOWBOX;
    post.request = std::make_unique<PMIFC_MESSAGE>();
    post.request->title_string = PMTXT_TITLE_MAIN;
    post.request->psz_message = std::move(text);
    post.request->buttons = style | MB_MOVEABLE;
    const ULONG answer = request_pmifc_answer(dialog, std::move(post), pmformat_reply,
                                              [&] { return quit_flag.load() != FALSE; });
    return answer == MBID_OK ? MBID_OK : MBID_CANCEL;
}

void post_progress(PmifcPort& dialog, ULONG done, ULONG count) {
    PMIFC_POST post;
    post.msg = PMFORMAT_MSG_PROGRESS;
    post.mp1 = done;
    post.mp2 = count;
    dialog.post_pmifc_message(std::move(post));
}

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

USHORT format_choice_of_device(ULONG code) {
    for (std::size_t i = 0; i < platform::FLOPPY_FORMATS.size(); ++i) {
        if (platform::FLOPPY_FORMATS[i].physical_device == code) return USHORT(i + 1);
    }
    return 0;
}

bool format_choice_fits(USHORT uformat, USHORT deviceid, USHORT* mediaid) {
    if (uformat >= FORMAT_CHOICE_COUNT) return false;
    // Choice 0 is the drive's own format, whichever of the standard ones that is.
    if (uformat == 0) {
        if (platform::find_floppy_format(deviceid) == nullptr) return false;
        *mediaid = deviceid;
        return true;
    }
    const platform::FloppyFormat& format = platform::FLOPPY_FORMATS[uformat - 1];
    if (deviceid != format.mediaid && (format.also_in == 0 || deviceid != format.also_in)) {
        return false;
    }
    *mediaid = format.mediaid;
    return true;
}

USHORT display_pmformat_error(PmifcPort& port, APIRET fdrc, char drive,
                              const std::atomic<BOOL>& quit_flag) {
    switch (fdrc) {
        case FDPHYS_RC_OK:
        case FDPHYS_RC_NOT_DOS_DISK:
            return MBID_OK;
        case FDPHYS_RC_ERROR:
            return show_box(
                port,
                with_drive(
                    "Error accessing drive%c.  Please check the drive and select Ok, or Cancel.",
                    drive),
                MB_OKCANCEL | MB_ERROR, quit_flag);
        case 2:
            return show_box(port, with_drive("%c is an invalid drive specification.", drive),
                            MB_CANCEL | MB_ERROR, quit_flag);
        case FDPHYS_RC_NOT_READY:
            return show_box(
                port,
                with_drive("Error accessing drive %c.  The device is not ready.  Please make sure "
                           "the media is present and select Ok, or Cancel.",
                           drive),
                MB_OKCANCEL | MB_ERROR, quit_flag);
        case FDPHYS_RC_SECTOR_NOT_FOUND:
            return show_box(
                port,
                with_drive("Sector not found on disk in drive %c.  Select Ok to try again, or "
                           "Cancel.",
                           drive),
                MB_OKCANCEL | MB_ERROR, quit_flag);
        default:
            return show_box(port, with_drive("Unable to format drive %c.", drive),
                            MB_CANCEL | MB_ERROR, quit_flag);
    }
}

namespace {

bool format_steps(char device, USHORT uformat, PmifcPort& port,
                  const std::atomic<BOOL>& quit_flag) {
    auto stopped = [&] { return is_stopped(quit_flag); };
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
        answer = display_pmformat_error(port, rc, device, quit_flag);
    } while (!stopped() && rc != FDPHYS_RC_OK && answer == MBID_OK);

    USHORT mediaid = FDPHYS_MEDIA_UNKNOWN;
    if (answer == MBID_OK && !stopped() && !format_choice_fits(uformat, deviceid, &mediaid)) {
        show_box(port, text(PMTXT_MSG_FORMATUNSUPPORTED), MB_OK | MB_WARNING, quit_flag);
        answer = MBID_CANCEL;
    }
    if (answer != MBID_OK || stopped()) return false;

    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    do {
        rc = start_fdphys_standardformat(device, mediaid, &hfmt, &count);
        if (stopped()) break;
        answer = display_pmformat_error(port, rc, device, quit_flag);
    } while (!stopped() && rc != FDPHYS_RC_OK && answer != MBID_CANCEL);
    if (rc != FDPHYS_RC_OK) return false;

    if (answer == MBID_OK && !stopped()) {
        for (ULONG track = 0; track < count; ++track) {
            do {
                rc = format_fdphys_track(hfmt, track);
                if (stopped()) break;
                answer = display_pmformat_error(port, rc, device, quit_flag);
            } while (!stopped() && rc != FDPHYS_RC_OK && answer != MBID_CANCEL);
            post_progress(port, track, count);
            if (answer == MBID_CANCEL || stopped()) break;
        }
    }

    // The drive is released in every case; only a format that went through all its cylinders
    // gets its file system.
    const ULONG cmd = (answer == MBID_CANCEL || stopped()) ? FDPHYS_END_CANCEL : FDPHYS_END_WRITE;
    rc = end_fdphys_format(hfmt, cmd);
    if (cmd != FDPHYS_END_WRITE || stopped()) return false;
    answer = display_pmformat_error(port, rc, device, quit_flag);
    // The end step released the drive with its record; trying it again starts afresh with a new
    // open and lock of the drive, then writes the file system over the formatted tracks.
    while (rc != FDPHYS_RC_OK && answer == MBID_OK && !stopped()) {
        FDPHYS_HFMT again = nullptr;
        ULONG tracks = 0;
        rc = start_fdphys_standardformat(device, mediaid, &again, &tracks);
        if (rc == FDPHYS_RC_OK) rc = end_fdphys_format(again, FDPHYS_END_WRITE);
        if (stopped()) break;
        answer = display_pmformat_error(port, rc, device, quit_flag);
    }
    if (rc != FDPHYS_RC_OK || answer != MBID_OK || stopped()) return false;

    post_progress(port, count, count);
    show_box(port, text(PMTXT_MSG_FORMATDONE), MB_OK | MB_INFORMATION, quit_flag);
    return true;
}

}  // namespace

std::string describe_pmformat_files(char letter) {
    std::size_t files = 0;
    {
        std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(letter);
        if (!drive) return {};
        platform::Fat12Volume volume(*drive);
        if (volume.mount() != NO_ERROR) return {};
        files = volume.list().size();
    }
    // Looking at the disk is not part of what a later format reports.
    platform::take_floppy_failure();
    if (files == 0) return {};
    return "The disk in drive " + std::string(1, letter) + ": (" +
           platform::floppy_disk_path(letter) + ") holds " + std::to_string(files) +
           (files == 1 ? " file" : " files") + ".  Formatting erases " +
           (files == 1 ? "it" : "them") + ".  Format it anyway?";
}

bool run_format_flow(char device, USHORT uformat, PmifcPort& port,
                     const std::atomic<BOOL>& quit_flag) {
    const bool formatted = format_steps(device, uformat, port, quit_flag);
    PMIFC_POST ended;
    ended.msg = PMFORMAT_MSG_ENDED;
    port.post_pmifc_message(std::move(ended));
    return formatted;
}

}  // namespace opctl
