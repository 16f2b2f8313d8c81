#include "cli/climain.h"

#include <ostream>

#include "cli/cliformat.h"

namespace cli {

namespace {

constexpr const char* kUsage =
    "usage: corvane-cli COMMAND [OPTIONS]\n"
    "\n"
    "The console front end of Corvane, the floppy-set backup tool.\n"
    "\n"
    "Commands:\n"
    "  format   formats a floppy disk (an image file, an image-set folder or a device)\n"
    "\n"
    "'corvane-cli COMMAND --help' shows the options of a command.\n";

}  // namespace

int cli_main(const std::vector<std::string>& args, Console& console) {
    if (args.empty()) {
        console.err << kUsage;
        return CLI_EXIT_USAGE;
    }
    const std::string& command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        console.out << kUsage;
        return CLI_EXIT_OK;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "format") return cli_format(rest, console);
    console.err << "corvane-cli: unknown command \"" << command << "\"\n\n" << kUsage;
    return CLI_EXIT_USAGE;
}

}  // namespace cli
