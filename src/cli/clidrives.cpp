/*
 * Lists the system's floppy drives for the drives command. It runs the common start of a command,
 * asks the platform for the drives with the letters each is bound to, and prints a header and then
 * one padded row per drive. Each row reads the device to describe the disk it holds. An empty list
 * prints a single sentence and still exits successfully.
 */
#include "cli/clidrives.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/floppy_discovery.h"

namespace cli {

const char* const kDrivesUsage =
    "Lists the floppy drives of this system: drives on the floppy controller (/dev/fdN) and\n"
    "removable block devices of floppy size, which is how USB floppy drives show themselves\n"
    "(/dev/sdX), and the devices bound to A: and B:. For each: what it is, the disk it holds\n"
    "(no disk, formatted as a kind, unformatted) and the letter it is bound to. --floppy\n"
    "A=auto binds the first drive of the list. Reads the first sector of each disk, writes\n"
    "nothing.\n";

namespace {

int run_drives(CliContext& context) {
    CliStart start;
    if (const int status = start_cli_command(context, start); status != CLI_EXIT_OK) return status;
    const std::vector<platform::ListedFloppyDrive> drives = platform::list_floppy_drives();
    std::ostream& out = context.console.out;
    if (drives.empty()) {
        out << "No floppy drive was found on this system.\n";
        return CLI_EXIT_OK;
    }
    // One fixed buffer serves every row; snprintf cuts off a row longer than 511 characters
    // instead of writing past the buffer.
    char line[512];
    std::snprintf(line, sizeof line, "%-12s %-32s %-22s %s\n", "Device", "Drive", "Disk", "Bound to");
    out << line;
    for (const auto& [d, letters] : drives) {
        // A drive bound to no letter shows "-" in the last column, so that column is never blank.
        std::snprintf(line, sizeof line, "%-12s %-32s %-22s %s\n", d.device.c_str(),
                      d.description.c_str(), platform::describe_floppy_medium(d.device).c_str(),
                      letters.empty() ? "-" : letters.c_str());
        out << line;
    }
    return CLI_EXIT_OK;
}

}  // namespace

CliRunner declare_cli_drives(CLI::App&) {
    return [](CliContext& context) { return run_drives(context); };
}

}  // namespace cli
