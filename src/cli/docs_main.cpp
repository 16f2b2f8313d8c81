// corvane-cli-docs: writes the manual page and the shell completions of corvane-cli from its
// command table (run by the build, not installed).
//   corvane-cli-docs man PAGE.in OUT | bash OUT | zsh OUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/clidocs.h"

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int needed = what == "man" ? 4 : 3;
    if (argc != needed || (what != "man" && what != "bash" && what != "zsh")) {
        std::cerr << "usage: corvane-cli-docs man PAGE.in OUT | bash OUT | zsh OUT\n";
        return 2;
    }
    cli::CliApp app;
    std::string text;
    if (what == "man") {
        std::ifstream in(argv[2]);
        std::ostringstream page;
        page << in.rdbuf();
        if (!in) {
            std::cerr << "corvane-cli-docs: cannot read " << argv[2] << "\n";
            return 1;
        }
        text = cli::cli_manual_page(app, page.str(), CORVANE_VERSION);
    } else {
        text = what == "bash" ? cli::cli_bash_completion(app) : cli::cli_zsh_completion(app);
    }
    std::ofstream out(argv[argc - 1]);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "corvane-cli-docs: cannot write " << argv[argc - 1] << "\n";
        return 1;
    }
    return 0;
}
