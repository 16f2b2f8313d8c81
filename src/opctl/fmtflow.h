// The steps of formatting a floppy as the format thread runs them, for either front end: ask the
// drive what it takes, check the chosen format against it, start, format every cylinder, write
// boot sector and FATs, and report the end. Every drive error is shown with its message and
// answered Ok (try the step again) or Cancel (give up). The thread talks to the format dialog
// (or the console standing in for it) only through the worker port: it posts the dialog's own
// messages below and waits for box answers on `pmformat_reply`.
//
// Threads: run_format_flow runs on the format thread and blocks while a box is open. It stops at
// its next check when the dialog's quit flag or the process's abort flag is raised.
#pragma once

#include <atomic>
#include <string>

#include "opctl/pmport.h"
#include "platform/basetypes.h"
#include "platform/floppy_format.h"

namespace opctl {

// Messages the format thread posts to the format dialog.
inline constexpr ULONG PMFORMAT_MSG_PROGRESS = 0x1010;  // mp1 cylinders done, mp2 cylinder count
inline constexpr ULONG PMFORMAT_MSG_SHOWBOX = 0x1015;  // request: a box, answered on pmformat_reply
inline constexpr ULONG PMFORMAT_MSG_ENDED = 0x1018;    // the format thread has ended

// Format choices: "(Default)", "360 k", "720 k", "1.2 M", "1.44 M": the drive's own format, then
// the standard formats in the order of their table.
inline constexpr USHORT FORMAT_CHOICE_COUNT = 1 + platform::FLOPPY_FORMATS.size();

// Whether choice `uformat` (0 to 4) fits a drive whose device query answered `deviceid`: a drive
// formats its own kind, a 1.2 MB drive also 360 KB disks and a 1.44 MB drive also 720 KB ones.
// If so `mediaid` receives the media id to format (the drive's own for choice 0).
bool format_choice_fits(USHORT uformat, USHORT deviceid, USHORT* mediaid);

// The format choice of physical backup device `code` (the configuration's floppy kind): its
// kind, else 0, the drive's own.
USHORT format_choice_of_device(ULONG code);

// Shows the message for status `fdrc` of the floppy physical layer with drive letter `drive`
// and returns the answer (MBID_OK or MBID_CANCEL; a box that got no answer counts as Cancel);
// statuses 0 and 4 show nothing and answer Ok.
USHORT display_pmformat_error(PmifcPort& dialog, APIRET fdrc, char drive,
                              const std::atomic<BOOL>& quit_flag);

// The question to ask before formatting the disk in floppy drive `letter` when it holds files:
// it names the drive, the disk's host path and the number of files. Empty when the drive holds no
// disk with a readable file system, or one without files (nothing a user could lose that can be
// seen). Reads the disk; call it before the format thread starts, never while it runs.
std::string describe_pmformat_files(char letter);

// Formats the floppy in drive `device` ('A' or 'B') with choice `uformat`, posting progress
// (0x1010) and boxes (0x1015) to `dialog`, and 0x1018 as its last act. True when the disk was
// formatted completely and the completion message (text 52) was answered.
bool run_format_flow(char device, USHORT uformat, PmifcPort& dialog,
                     const std::atomic<BOOL>& quit_flag);

}  // namespace opctl
