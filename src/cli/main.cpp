// corvane-cli: the console front end. Everything it does lives in the command modules.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/climain.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    platform::prepare_process();
    const std::vector<std::string> args(argv + 1, argv + argc);
    cli::Console console{std::cin, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    return cli::cli_main(args, console);
}
