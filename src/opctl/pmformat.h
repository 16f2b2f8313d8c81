// The media check the backup and restore threads run before an operation starts: it aligns the
// configured backup device with the kind of floppy in the backup drive and tells whether that
// floppy can be used, cannot be reached, or is unformatted. Also which disk of an image-set
// folder the check looks at: the first disk of the set about to be written, or the last disk of
// the set about to be read.
//
// Threads: the operation thread that runs the check; it reads and may write the configuration
// record's physical backup device.
#pragma once

#include <string>

#include "platform/basetypes.h"

namespace opctl {

// Results of set_pmformat_media.
inline constexpr ULONG PMFORMAT_MEDIA_USABLE = 1;
inline constexpr ULONG PMFORMAT_MEDIA_ERROR = 2;        // no floppy, or it cannot be read
inline constexpr ULONG PMFORMAT_MEDIA_UNFORMATTED = 3;  // a floppy of no recognised format

// The media check. With a configured physical backup device that is not a floppy drive (3 to 7):
// usable, nothing else done. Otherwise the floppy in the logical backup device is queried: a
// 360 KB, 720 KB, 1.2 MB or 1.44 MB floppy becomes the configured physical device (its code 3,
// 5, 4 or 6) and is usable (an error when that cannot be stored); a floppy of no recognised
// format is unformatted and the configuration stays; an empty drive or any other failure is an
// error, as is a configuration that cannot be read.
ULONG set_pmformat_media();

// Whether floppy drive `letter` is an image-set folder: an autoloader that inserts every disk
// of a set by itself, so that a request for a disk needs nobody at the drive.
bool is_pmformat_autoloader(char letter);

// Loads the disk a backup starts on into floppy drive `letter`: for an image-set folder its
// first disk, created blank when the folder has none yet (the media check then finds it
// unformatted). Other bindings hold whatever disk is in them.
void load_pmformat_first_disk(char letter);

// Loads the last disk of the set in floppy drive `letter`: for an image-set folder the
// highest-numbered disk that holds anything. Never creates a disk.
void load_pmformat_last_disk(char letter);

// An image-set folder holds one set. In a backup of several drives each drive after the first
// gets a folder of its own inside it, named after the drive ("A/D" for drive D:), so the sets
// written before stay as they are: while the object lives, floppy drive `letter` is bound to
// that folder (created when its first disk is); the binding is restored when it goes.
class PmformatSetFolder {
  public:
    PmformatSetFolder(char letter, char drive);
    ~PmformatSetFolder();
    PmformatSetFolder(const PmformatSetFolder&) = delete;
    PmformatSetFolder& operator=(const PmformatSetFolder&) = delete;

    // The host path of the folder the set goes to.
    const std::string& path() const { return path_; }

  private:
    char letter_;
    std::string binding_;  // the binding before
    std::string path_;
};

}  // namespace opctl
