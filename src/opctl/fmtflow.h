// The steps of formatting a floppy as the format thread runs them, for either front end: ask the drive what it takes,
// check the chosen format against it, start, format every cylinder, write boot sector and FATs,
// and report the end. Every drive error is shown with its message and answered Ok (try the step
// again) or Cancel (give up); the front end shows the messages and the progress through a
// FormatPort, and may ask the flow to stop at any time.
//
// Threads: run_format_flow runs on one thread; the port's stop_requested may reflect a flag set
// by another thread or a signal handler.
#pragma once

#include <string>

#include "platform/basetypes.h"

namespace opctl {

// Answers of a message box.
inline constexpr USHORT MBID_OK = 1;
inline constexpr USHORT MBID_CANCEL = 2;

enum class BoxButtons { Ok, OkCancel, Cancel };
enum class BoxIcon { Information, Warning, Error };

class FormatPort {
public:
    virtual ~FormatPort() = default;
    // Shows a message and waits for the answer (MBID_OK or MBID_CANCEL).
    virtual USHORT show_box(const std::string& text, BoxButtons buttons, BoxIcon icon) = 0;
    // `done` of `count` cylinders are formatted (done is the index of the cylinder just formatted,
    // and equals count once the file system is written too).
    virtual void show_progress(ULONG done, ULONG count) = 0;
    // The user asked to stop the running format.
    virtual bool stop_requested() = 0;
};

// Format choices: "(Default)", "360 k", "720 k", "1.2 M", "1.44 M".
inline constexpr USHORT FORMAT_CHOICE_COUNT = 5;

// Whether choice `uformat` (0 to 4) fits a drive whose device query answered `deviceid`; if so
// `mediaid` receives the media id to format (the drive's own for choice 0).
bool format_choice_fits(USHORT uformat, USHORT deviceid, USHORT* mediaid);

// Shows the message for status `fdrc` of the floppy physical layer with drive letter `drive`
// and returns the answer; statuses 0 and 4 show nothing and answer Ok.
USHORT display_pmformat_error(FormatPort& port, APIRET fdrc, char drive);

// Formats the floppy in drive `device` ('A' or 'B') with choice `uformat`. True when the disk
// was formatted completely and the completion message (text 52) was shown.
bool run_format_flow(char device, USHORT uformat, FormatPort& port);

}  // namespace opctl
