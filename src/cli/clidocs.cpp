/*
 * Builds three documents from one command table: the commands section of a roff manual page, a
 * bash completion script and a zsh completion script. Each walks cli.subs in order and, for each
 * subcommand, its options other than help and version, splitting operands (positionals) from named
 * options. The value name of an option or operand is looked up in kValueKinds to choose what the
 * shells offer for it. A value name with no entry gets no value completion. Text is escaped per
 * target: roff escapes for the page, and quoting for the zsh _arguments items.
 */
#include "cli/clidocs.h"

#include <sstream>
#include <vector>

namespace cli {

namespace {

// What a value of an option or operand is, by the value name the command table gives it: the
// words to offer, or folders or files, or a drive binding X=VALUE (the letters, then what
// follows the "=").
struct ValueKind {
    // Matched exactly and case-sensitively against value_name(); the table is scanned in order and
    // the first match wins.
    const char* value_name;
    const char* words;    // words offered; "dir" and "file" stand for folders and files
    // Space-separated like words; an empty string means no binding, which callers test by its
    // first character being '\0'.
    const char* letters;  // for a binding X=VALUE, the letters X may be; else empty
};

// Space-separated so a list drops straight into compgen -W, zsh ${=...} splitting or a zsh "(...)"
// word list.
constexpr const char* kHardDrives = "C D E F G H I J K L M N O P Q R S T U V W X Y Z";
constexpr const char* kHardDriveColons =
    "C: D: E: F: G: H: I: J: K: L: M: N: O: P: Q: R: S: T: U: V: W: X: Y: Z:";
constexpr const char* kMedia = "360K 720K 1.2M 1.44M";

// A value name spelled any other way, e.g. "Path", finds no entry and so gets no value completion.
const ValueKind kValueKinds[] = {
    {"PATH", "mixed", ""},  // a drive letter of the drive-letter form, or a path
    {"SET", "file", ""},
    {"STYLE", "line json", ""},
    {"DRIVE", kHardDriveColons, ""},
    {"C:[PATH]", kHardDriveColons, ""},
    {"A:|B:", "A: B:", ""},
    {"TYPE", kMedia, ""},
    {"FORMAT", kMedia, ""},
    {"POLICY", "yes no newer ask", ""},
    {"DIR", "dir", ""},
    {"X=DIR", "dir", kHardDrives},
    {"X=PATH", "file", "A B"},
    {"X=TYPE", "360K 720K 1.2M 1.44M 2.88M", "A B"},
};

// The name a value goes by: its type name, or for an operand without one its own name.
std::string value_name(const CLI::Option* opt) {
    return opt->get_type_name().empty() ? opt->get_name() : opt->get_type_name();
}

// Returns a pointer into the static table, or nullptr when no entry matches; callers treat nullptr
// as "offer nothing".
const ValueKind* value_kind(const std::string& value_name) {
    for (const ValueKind& kind : kValueKinds) {
        if (value_name == kind.value_name) return &kind;
    }
    return nullptr;
}

// An option expecting zero values is a flag: it gets no value placeholder in the manual, no $prev
// case in bash and no value action in zsh.
bool is_flag(const CLI::Option* opt) { return opt->get_type_size() == 0; }

// The long name of an option ("--media"), or its first short one.
std::string option_name(const CLI::Option* opt) {
    // Assumes the option has at least one long or short name.
    if (!opt->get_lnames().empty()) return "--" + opt->get_lnames().front();
    return "-" + opt->get_snames().front();
}

// Short names come first, then long ones, e.g. {"-m", "--media"}; this order is the order shown in
// the manual and in the zsh items.
std::vector<std::string> option_names(const CLI::Option* opt) {
    std::vector<std::string> names;
    for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    return names;
}

std::vector<const CLI::Option*> options_of(const CLI::App& app) {
    std::vector<const CLI::Option*> all;
    for (const CLI::Option* opt : app.get_options()) {
        // Help and version are left out because each generator writes its own --help entry.
        if (opt == app.get_help_ptr() || opt == app.get_version_ptr()) continue;
        all.push_back(opt);
    }
    return all;
}

// If there is no newline, find gives npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Text for roff: backslashes doubled as \e, hyphens as \-, and a line that would start with a
// control character kept as text.
std::string roff(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // \& is zero-width, so a leading '.' or '\'' is printed instead of being read as a roff
        // request.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        // Set after the character is copied, so the test applies to the character that follows
        // each newline.
        line_start = c == '\n';
    }
    return out;
}

// The usage line of a command: its name and operands.
std::string synopsis(const CLI::App& sub) {
    std::string line = "\\fBcorvane\\-cli " + roff(sub.get_name()) + "\\fR [\\fIOPTIONS\\fR]";
    for (const CLI::Option* opt : sub.get_options()) {
        if (!opt->get_positional()) continue;
        std::string operand = "\\fI" + roff(value_name(opt)) + "\\fR";
        // An operand taking several items is shown as optional and repeated, e.g. "[NAME...]",
        // even when required. A single optional operand is shown as "[NAME]", and a required one
        // bare.
        if (opt->get_items_expected_max() > 1) operand = "[" + operand + "...]";
        else if (!opt->get_required()) operand = "[" + operand + "]";
        line += " " + operand;
    }
    return line;
}

std::string manual_commands(const CliApp& cli) {
    std::ostringstream out;
    for (const CLI::App* sub : cli.subs) {
        // .SS heads a subsection with the synopsis; a period ends the description; .PP starts the
        // footer paragraph.
        out << ".SS " << synopsis(*sub) << "\n" << roff(sub->get_description()) << ".\n.PP\n";
        out << roff(sub->get_footer());
        for (const CLI::Option* opt : options_of(*sub)) {
            // Operands are already in the synopsis.
            if (opt->get_positional()) continue;
            // .TP makes the next line (names and value placeholder) the tag and the description
            // the indented body.
            out << ".TP\n";
            bool first = true;
            for (const std::string& name : option_names(opt)) {
                out << (first ? "" : ", ") << "\\fB" << roff(name) << "\\fR";
                first = false;
            }
            if (!is_flag(opt)) out << " \\fI" << roff(opt->get_type_name()) << "\\fR";
            out << "\n" << roff(opt->get_description()) << "\n";
        }
    }
    return out.str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// What bash offers for a value of kind `kind` ("words:..." / "dir" / "file" / "bind:L:W").
std::string bash_kind(const ValueKind& kind) {
    // Produces e.g. "words:line json", "dir", or "bind:C D ... Z:dir". A binding carries the raw
    // words, and the helper tells dir and file apart from a word list.
    const std::string words = kind.words;
    const std::string what =
        words == "dir" || words == "file" || words == "mixed" ? words : "words:" + words;
    if (*kind.letters == '\0') return what;
    return "bind:" + std::string(kind.letters) + ":" + words;
}

// Fills COMPREPLY for a kind string and the current word. For a binding it first offers each
// letter followed by "=", uppercasing what was typed and adding no trailing space. Once the word
// has "X=", it completes the part after the "=" and puts "X=" back in front of each match.
constexpr const char* kBashHelpers = R"bash(_corvane_cli_values() {
  local kind=$1 cur=$2
  case $kind in
    words:*) mapfile -t COMPREPLY < <(compgen -W "${kind#words:}" -- "$cur") ;;
    dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); compopt -o filenames ;;
    file) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); compopt -o filenames ;;
    mixed)
      mapfile -t COMPREPLY < <(compgen -W "$_corvane_cli_drives" -- "$cur"; compgen -f -- "$cur")
      compopt -o filenames ;;
    bind:*)
      local rest=${kind#bind:}
      local letters=${rest%%:*} value=${rest#*:}
      if [[ $cur != [A-Za-z]=* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(printf '%s= ' $letters)" -- "${cur^^}")
        compopt -o nospace
        return
      fi
      local letter=${cur%%=*} part=${cur#*=} found=()
      case $value in
        dir) mapfile -t found < <(compgen -d -- "$part") ;;
        file) mapfile -t found < <(compgen -f -- "$part") ;;
        *) mapfile -t found < <(compgen -W "$value" -- "$part") ;;
      esac
      COMPREPLY=("${found[@]/#/$letter=}")
      [[ $value == dir || $value == file ]] && compopt -o filenames
      ;;
  esac
}
)bash";

}  // namespace

// Replaces the "@COMMANDS@" line, with its newline, by the generated section, and each "@VERSION@"
// by the version. A placeholder that is absent leaves the page unchanged.
std::string cli_manual_page(const CliApp& cli, std::string_view page, std::string_view version) {
    std::string out(page);
    replace_all(out, "@COMMANDS@\n", manual_commands(cli));
    replace_all(out, "@VERSION@", std::string(version));
    return out;
}

// In the emitted script, word 1 offers subcommand names plus --help and --version. Later words set
// the subcommand's options and operand kind, and a $prev case completes the value of the option
// just typed. Otherwise options are offered when the word starts with '-' or there is no operand
// kind, and operand values in the remaining cases.
std::string cli_bash_completion(const CliApp& cli) {
    std::ostringstream out;
    out << "# bash completion for corvane-cli, written from its command table\n"
        << "_corvane_cli_drives=\"" << kHardDriveColons << "\"\n"
        << kBashHelpers;
    out << "_corvane_cli() {\n"
           "  local cur prev words cword\n"
           "  _init_completion -n = || return\n"
           "  if ((cword == 1)); then\n"
           "    mapfile -t COMPREPLY < <(compgen -W \"";
    for (const CLI::App* sub : cli.subs) out << sub->get_name() << " ";
    out << "--help --version\" -- \"$cur\")\n"
           "    return\n"
           "  fi\n"
           "  local options= operand=\n"
           "  case ${words[1]} in\n";
    for (const CLI::App* sub : cli.subs) {
        out << "    " << sub->get_name() << ")\n      options=\"--help";
        std::string operand;
        for (const CLI::Option* opt : options_of(*sub)) {
            if (opt->get_positional()) {
                const ValueKind* kind = value_kind(value_name(opt));
                // Only the first operand with a known kind is kept, and it serves every operand
                // position.
                if (operand.empty() && kind != nullptr) operand = bash_kind(*kind);
                continue;
            }
            for (const std::string& name : option_names(opt)) out << " " << name;
        }
        out << "\"\n";
        if (!operand.empty()) out << "      operand=\"" << operand << "\"\n";
        out << "      case $prev in\n";
        for (const CLI::Option* opt : options_of(*sub)) {
            // Only options that take a value need a $prev case.
            if (opt->get_positional() || is_flag(opt)) continue;
            const ValueKind* kind = value_kind(value_name(opt));
            // The case label uses one name, so other aliases of the option do not trigger value
            // completion. An option with no known kind still returns here, so options are not
            // offered where its value belongs.
            out << "        " << option_name(opt) << ") ";
            if (kind != nullptr) out << "_corvane_cli_values \"" << bash_kind(*kind) << "\" \"$cur\"; ";
            out << "return ;;\n";
        }
        out << "      esac ;;\n";
    }
    out << "  esac\n"
           "  if [[ $cur == -* || -z $operand ]]; then\n"
           "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
           "    return\n"
           "  fi\n"
           "  _corvane_cli_values \"$operand\" \"$cur\"\n"
           "}\n"
           "complete -F _corvane_cli corvane-cli\n";
    return out.str();
}

namespace {

// Text inside a single-quoted _arguments item: brackets and colons would end its parts, and a
// quote the item.
std::string zsh_text(const std::string& text) {
    // Only the first line is kept, since an item is one line; a quote becomes '\'' (close, escaped
    // quote, reopen).
    std::string out;
    for (char c : first_line(text)) {
        if (c == '\'') {
            out += "'\\''";
            continue;
        }
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The action of _arguments for a value of kind `kind`.
std::string zsh_action(const ValueKind* kind) {
    // In _arguments a single-space action completes nothing for the value.
    if (kind == nullptr) return " ";
    const std::string words = kind->words;
    std::string action = words == "dir"     ? "_files -/"
                         : words == "file"  ? "_files"
                         : words == "mixed" ? "_corvane_cli_mixed"
                                            : "(" + words + ")";
    if (*kind->letters == '\0') return action;
    return "_corvane_cli_bind '" + std::string(kind->letters) + "' '" + words + "'";
}

}  // namespace

std::string cli_zsh_completion(const CliApp& cli) {
    std::ostringstream out;
    // _corvane_cli_bind uses compset -P to strip a typed "X=" before completing the value;
    // otherwise it offers the letters with "=" as suffix. _corvane_cli_mixed offers drives and
    // files as alternatives.
    out << "#compdef corvane-cli\n"
           "# zsh completion for corvane-cli, written from its command table\n"
           "_corvane_cli_bind() {\n"
           "  local letters=$1 kind=$2\n"
           "  if compset -P '[A-Za-z]='; then\n"
           "    case $kind in\n"
           "      dir) _files -/ ;;\n"
           "      file) _files ;;\n"
           "      *) compadd -- ${=kind} ;;\n"
           "    esac\n"
           "  else\n"
           "    compadd -S '=' -- ${=letters}\n"
           "  fi\n"
           "}\n"
           "_corvane_cli_mixed() {\n"
           "  _alternative 'drives:drive:("
        << kHardDriveColons
        << ")' 'files:file:_files'\n"
           "}\n"
           "_corvane_cli() {\n"
           "  local -a commands\n"
           "  commands=(\n";
    for (const CLI::App* sub : cli.subs) {
        out << "    '" << sub->get_name() << ":" << zsh_text(sub->get_description()) << "'\n";
    }
    // After the command word, words is shifted and CURRENT lowered, so _arguments sees the
    // subcommand as word 1.
    out << "  )\n"
           "  if (( CURRENT == 2 )); then\n"
           "    _describe 'command' commands\n"
           "    return\n"
           "  fi\n"
           "  local command=$words[2]\n"
           "  shift words\n"
           "  (( CURRENT-- ))\n"
           "  case $command in\n";
    for (const CLI::App* sub : cli.subs) {
        // '(- *)' makes --help exclude all other options and operands once given.
        out << "    " << sub->get_name() << ")\n      _arguments \\\n        '(- *)--help[shows the help]'";
        // Single operands are numbered from 1; an operand taking several items uses "*" and takes
        // no number.
        int position = 0;
        for (const CLI::Option* opt : options_of(*sub)) {
            const ValueKind* kind = value_kind(value_name(opt));
            if (opt->get_positional()) {
                const bool many = opt->get_items_expected_max() > 1;
                out << " \\\n        '" << (many ? "*" : std::to_string(++position)) << ":"
                    << zsh_text(value_name(opt)) << ":" << zsh_action(kind) << "'";
                continue;
            }
            // An option is repeatable if CLI11 keeps every occurrence or it takes more than one
            // value; the "*" prefix lets zsh offer it again after it is used.
            const bool repeatable = opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                                    opt->get_expected_max() > 1;
            for (const std::string& name : option_names(opt)) {
                out << " \\\n        '" << (repeatable ? "*" : "") << name << "["
                    << zsh_text(opt->get_description()) << "]";
                if (!is_flag(opt)) out << ":" << zsh_text(opt->get_type_name()) << ":" << zsh_action(kind);
                out << "'";
            }
        }
        out << " ;;\n";
    }
    out << "  esac\n"
           "}\n"
           "_corvane_cli \"$@\"\n";
    return out.str();
}

}  // namespace cli
