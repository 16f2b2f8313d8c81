// The console's image and write commands: the disks of a set carried between a floppy drive and
// an image-set folder (DISKnnn.IMG), so that a box of floppies can be kept safe on a hard drive
// and written back onto disks later.
//
// image A: SETDIR reads the disk in the drive and then asks for each next disk of the set in
// turn, until the disk that holds the set's index has been read. Which disk of a set a floppy is
// follows from its block files (disk n holds blocks (n-1)·M+1 to n·M) or, for a disk that holds
// the index alone, from the index header; a floppy that is not the disk asked for (the one just
// read, still in the drive, or a disk of another place in the set) is named and asked for again.
// A sector that fails is tried again a few times; one that stays unreadable is kept as filler
// bytes in the image and its number is listed beside it in DISKnnn.IMG.bad, which the set
// reader takes as the disk's unreadable sectors (their rows are then corrected by the check
// rows, or the files they hold are reported damaged).
//
// write SETDIR A: writes the folder's disks onto floppies: the disk in the drive first, then each
// next one when asked for. A floppy whose format is not the image's is formatted first; each
// disk is read back and compared with its image before the next is asked for, and one that does
// not compare equal is named and asked for again. A floppy that still holds the disk just
// written (its boot sector and root folder those of the last image) is never written over with
// the next: it is asked for again. The drive must hold floppies (a device or an image file): an
// image-set folder as the drive is refused, its disks are files to copy.
//
// Exit statuses: 0 every disk carried whole; 1 failed or cancelled; 2 usage error; 3 (image)
// done, but sectors stayed unreadable (listed in the .bad files and on standard error).
//
// Threads: the main thread only.
#pragma once

#include "cli/climain.h"

namespace cli {

extern const char* const kImageUsage;
extern const char* const kWriteUsage;

CliRunner declare_cli_image(CLI::App& sub);
CliRunner declare_cli_write(CLI::App& sub);

}  // namespace cli
