#include "cli/clilist.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cliport.h"
#include "media/fdlogic.h"
#include "restore/ccrest.h"

namespace cli {

namespace {

std::string when(CVTIME_TIMESTAMP stamp) {
    UCHAR hour = 0, min = 0, sec = 0, day = 0, month = 0;
    USHORT year = 0;
    decode_cvtime_timestamp(stamp, &hour, &min, &sec, &day, &month, &year);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(year),
                  unsigned(month), unsigned(day), unsigned(hour), unsigned(min), unsigned(sec));
    return buffer;
}

std::string attributes(ULONG attrib) {
    constexpr struct {
        ULONG bit;
        char letter;
    } kBits[] = {{0x10, 'D'}, {0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x20, 'A'}};
    std::string out;
    for (const auto& b : kBits) out += (attrib & b.bit) != 0 ? b.letter : '-';
    return out;
}

// The type letter and the permission bits as `ls -l` writes them ("drwxr-s---", "lrwxrwxrwx").
std::string mode_text(char type, ULONG mode) {
    std::string text(10, '-');
    text[0] = type;
    for (int i = 0; i < 9; ++i) {
        if ((mode & (0400u >> i)) != 0) text[std::size_t(1 + i)] = "rwxrwxrwx"[i];
    }
    constexpr struct {
        ULONG bit;
        std::size_t at;
        char with_x, without_x;
    } kSpecial[] = {{04000, 3, 's', 'S'}, {02000, 6, 's', 'S'}, {01000, 9, 't', 'T'}};
    for (const auto& s : kSpecial) {
        if ((mode & s.bit) != 0) text[s.at] = text[s.at] == 'x' ? s.with_x : s.without_x;
    }
    return text;
}

// "user/group" by name where the set recorded one, else by number.
std::string owner_text(const CVEXT_OWNER& owner) {
    return (owner.user.empty() ? std::to_string(owner.uid) : printable(owner.user.c_str())) + "/" +
           (owner.group.empty() ? std::to_string(owner.gid) : printable(owner.group.c_str()));
}

// One entry of the listing, as the index gives it.
struct Listed {
    CCFILSET_HANDLE node = nullptr;
    char name[CCFILSET_MAXNAME] = {};
    ULONG attrib = 0, size = 0;
    CVTIME_TIMESTAMP written = 0;
    BOOL is_dir = FALSE;
    FDLOGIC_HVOLENTRY entry = nullptr;
};

// Visits every entry below `root` in the order of the tree (a folder, then what it holds) with
// its depth, by a stack of its own and never by recursion: a set's index may nest folders as deep
// as it has entries. Returns the number of entries.
template <class Visit>
unsigned long walk_listing(CCFILSET_HANDLE root, Visit visit) {
    unsigned long count = 0;
    std::vector<CCFILSET_HANDLE> next(1, nullptr);  // per depth: the entry to visit next there
    find_ccfilset_first(root, &next.back());
    while (!next.empty()) {
        Listed e;
        e.node = next.back();
        if (e.node == nullptr) {
            next.pop_back();
            continue;
        }
        find_ccfilset_next(&next.back());
        get_ccfilset_file_info(e.node, e.name, &e.attrib, nullptr, nullptr, &e.written, &e.size,
                               nullptr, nullptr, nullptr, &e.is_dir, &e.entry, nullptr, nullptr);
        // The attributes as the index keeps them; the tree's own are the restore's form of them.
        if (e.entry != nullptr) e.attrib = e.entry->osflags & 0xFF;
        visit(e, next.size() - 1);
        ++count;
        if (e.is_dir != FALSE) {
            next.push_back(nullptr);
            find_ccfilset_first(e.node, &next.back());
        }
    }
    return count;
}

// Names are indented two spaces a level down to this depth; deeper ones (only a crafted index
// has them) show their level in brackets instead, so that a line never grows with the depth.
constexpr std::size_t kIndentedLevels = 64;

unsigned long print_entries(CCFILSET_HANDLE root, CCREST_HREST session, std::ostream& out) {
    return walk_listing(root, [&](const Listed& e, std::size_t depth) {
        char line[96];
        std::snprintf(line, sizeof line, "%4lu %12s  %s  %s %4u  ",
                      e.entry != nullptr ? static_cast<unsigned long>(e.entry->diskseqid) : 0UL,
                      e.is_dir != FALSE ? "<DIR>" : std::to_string(e.size).c_str(),
                      when(e.written).c_str(), attributes(e.attrib).c_str(),
                      e.entry != nullptr ? unsigned(e.entry->xattrcount) : 0U);
        // Mode and owner where the set records them ("-" where not: a set of before them).
        const CVEXT_META* meta = ccrest_entry_meta(session, e.node);
        const bool link = e.node->IsLink != FALSE && meta != nullptr;
        char type = e.is_dir != FALSE ? 'd' : '-';
        if (link) type = 'l';
        if (e.node->IsNode != FALSE && meta != nullptr) type = " pcb"[meta->node & 3];
        std::string mode = "-", owner = "-";
        if (link || (meta != nullptr && (meta->present & CVEXT_HAS_MODE) != 0))
            mode = mode_text(type, link ? 0777 : meta->mode);
        if (CVEXT_OWNER o; ccrest_entry_owner(session, e.node, o)) owner = owner_text(o);
        char facts[64];
        std::snprintf(facts, sizeof facts, "%-10s %-17s ", mode.c_str(), owner.c_str());
        out << line << facts;
        if (depth < kIndentedLevels) {
            out << std::string(depth * 2, ' ');
        } else {
            out << std::string(kIndentedLevels * 2, ' ') << '[' << depth << "] ";
        }
        out << printable(e.name) << (e.is_dir != FALSE ? "\\" : "");
        if (link) out << " -> " << printable(meta->link.c_str());
        out << '\n';
    });
}

// The JSON objects of the entries below `root`, each after a comma but the very first.
unsigned long json_entries(CCFILSET_HANDLE root, std::ostream& out) {
    std::string path;                 // of the entry in hand
    std::vector<std::size_t> folder;  // per depth below the root: the length of its folder's path
    bool first = true;
    return walk_listing(root, [&](const Listed& e, std::size_t depth) {
        folder.resize(depth);
        path.resize(depth == 0 ? 0 : folder[depth - 1]);
        if (depth != 0) path += '\\';
        path += e.name;
        out << (first ? "\n    " : ",\n    ");
        first = false;
        out << "{\"path\": " << json_string(path) << ", \"name\": " << json_string(e.name)
            << ", \"folder\": " << (e.is_dir != FALSE ? "true" : "false") << ", \"disk\": "
            << (e.entry != nullptr ? static_cast<unsigned long>(e.entry->diskseqid) : 0UL)
            << ", \"size\": " << (e.is_dir != FALSE ? 0UL : static_cast<unsigned long>(e.size))
            << ", \"written\": " << json_string(when(e.written))
            << ", \"attributes\": " << json_string(attributes(e.attrib))
            << ", \"eas\": " << (e.entry != nullptr ? unsigned(e.entry->xattrcount) : 0U) << "}";
        if (e.is_dir != FALSE) folder.push_back(path.size());
    });
}

}  // namespace

unsigned long print_cli_list_json(CCFILSET_HANDLE root, const CliSetInfo& set, std::ostream& out) {
    out << "{\n  \"label\": " << json_string(set.label) << ",\n  \"drive\": "
        << json_string(set.drive) << ",\n  \"place\": " << json_string(set.place)
        << ",\n  \"disks\": " << set.disks << ",\n  \"media\": " << json_string(set.media)
        << ",\n  \"compression\": " << json_string(set.compression) << ",\n  \"entries\": [";
    const unsigned long count = json_entries(root, out);
    out << (count == 0 ? "]\n}\n" : "\n  ]\n}\n");
    return count;
}

unsigned long print_cli_list(CCFILSET_HANDLE root, CCREST_HREST session, std::ostream& out) {
    char heading[128];
    std::snprintf(heading, sizeof heading, "%4s %12s  %-19s  %-5s %4s  %-10s %-17s NAME\n",
                  "DISK", "SIZE", "LAST WRITTEN", "ATTR", "EAS", "MODE", "OWNER");
    out << heading;
    return print_entries(root, session, out);
}

}  // namespace cli
