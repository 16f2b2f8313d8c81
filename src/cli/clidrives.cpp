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
    std::vector<platform::FoundFloppyDrive> drives = platform::find_floppy_drives();
    // Devices bound by the user that the search did not find (a loop device, say) are drives too.
    const platform::DriveTable& table = platform::DriveTable::instance();
    auto letter_of = [&](const std::string& device) {
        std::string letters;
        for (char letter : {'A', 'B'}) {
            const auto binding = table.floppy(letter);
            if (binding && binding->kind == platform::FloppyKind::Device && binding->path == device) {
                letters += std::string(letters.empty() ? "" : " ") + letter + ":";
            }
        }
        return letters.empty() ? std::string("-") : letters;
    };
    for (char letter : {'A', 'B'}) {
        const auto binding = table.floppy(letter);
        if (!binding || binding->kind != platform::FloppyKind::Device) continue;
        bool listed = false;
        for (const auto& d : drives) listed = listed || d.device == binding->path;
        if (!listed) drives.push_back({binding->path, "block device"});
    }
    std::ostream& out = context.console.out;
    if (drives.empty()) {
        out << "No floppy drive was found on this system.\n";
        return CLI_EXIT_OK;
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-12s %-32s %-22s %s\n", "Device", "Drive", "Disk", "Bound to");
    out << line;
    for (const auto& d : drives) {
        std::snprintf(line, sizeof line, "%-12s %-32s %-22s %s\n", d.device.c_str(),
                      d.description.c_str(), platform::describe_floppy_medium(d.device).c_str(),
                      letter_of(d.device).c_str());
        out << line;
    }
    return CLI_EXIT_OK;
}

}  // namespace

CliRunner declare_cli_drives(CLI::App&) {
    return [](CliContext& context) { return run_drives(context); };
}

}  // namespace cli
