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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/climain.h"
#include "platform/basetypes.h"

namespace cli {

extern const char* const kImageUsage;
extern const char* const kWriteUsage;

CliRunner declare_cli_image(CLI::App& sub);
CliRunner declare_cli_write(CLI::App& sub);

// Declares --lost N[,N...] on `sub` into `lost`: data disks of the set that are lost or
// unreadable, `help` saying what the command does with them.
void add_cli_lost_option(CLI::App& sub, std::vector<ULONG>& lost, const char* help);

// restore, list and verify --lost from a floppy device: the set's disks are first read from the
// drive into a private folder, as image --lost does (every disk asked for but those in `lost`,
// then the parity disks; the lines of that step go to standard error), and `run` then runs the
// command on that folder, bound as the drive (`run` gets the folder, to put in place of a SET
// operand), where the set reader rebuilds the lost disks from the parity disks. The folder is
// made with mkdtemp (0700) in $TMPDIR, else in the cache folder ($XDG_CACHE_HOME/corvane,
// ~/.cache/corvane), and removed at the end whatever the outcome. `set` is the command's SET
// operand (bound as A:), empty for the backup drive. An empty `lost` runs `run` on the drive as
// it is. A drive that is not a floppy device is a usage error: in an image set the missing images
// are rebuilt without --lost, and an image file holds one disk.
int run_cli_from_lost_disks(CliContext& context, const std::vector<ULONG>& lost,
                            const std::string& set,
                            const std::function<int(CliContext&, const std::string&)>& run);

// The runner of a command with --lost: `run` with `args`, its SET operand `set` (`Args::*set`)
// the private folder when `args->lost` names disks.
template <class Args>
CliRunner cli_runner_with_lost(std::shared_ptr<Args> args, std::string Args::*set,
                               int (*run)(const Args&, CliContext&)) {
    return [args, set, run](CliContext& context) {
        return run_cli_from_lost_disks(context, args->lost, (*args).*set,
                                       [&](CliContext& on, const std::string& where) {
                                           Args own = *args;
                                           own.*set = where;
                                           return run(own, on);
                                       });
    };
}

}  // namespace cli
