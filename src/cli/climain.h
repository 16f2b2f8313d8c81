// The console front end: command dispatch, help and usage errors. Each command answers the
// operation's requests on the terminal: a message box becomes its text and, when it offers a
// choice, a prompt read from standard input (end of input takes the cautious answer); progress
// is one updating line on standard error when that is a terminal, else one line per step.
//
// Threads: the main thread only.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace cli {

// Exit statuses of the console front end.
inline constexpr int CLI_EXIT_OK = 0;
inline constexpr int CLI_EXIT_FAILED = 1;  // failed or cancelled
inline constexpr int CLI_EXIT_USAGE = 2;

// The terminal the front end talks to.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool err_is_terminal;
};

// Runs the console front end with the arguments after the program name; returns the exit
// status.
int cli_main(const std::vector<std::string>& args, Console& console);

}  // namespace cli
