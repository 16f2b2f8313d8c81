#include "cli/clilist.h"

#include <cstdio>
#include <ostream>
#include <string>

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

unsigned long print_below(CCFILSET_HANDLE dir, CCREST_HREST session, int depth,
                          std::ostream& out) {
    unsigned long count = 0;
    CCFILSET_HANDLE node = nullptr;
    find_ccfilset_first(dir, &node);
    for (; node != nullptr; find_ccfilset_next(&node)) {
        char name[CCFILSET_MAXNAME] = {};
        ULONG attrib = 0, size = 0;
        CVTIME_TIMESTAMP written = 0;
        BOOL is_dir = FALSE;
        FDLOGIC_HVOLENTRY entry = nullptr;
        get_ccfilset_file_info(node, name, &attrib, nullptr, nullptr, &written, &size, nullptr,
                               nullptr, nullptr, &is_dir, &entry, nullptr, nullptr);
        // The attributes as the index keeps them; the tree's own are the restore's form of them.
        if (entry != nullptr) attrib = entry->osflags & 0xFF;
        char line[96];
        std::snprintf(line, sizeof line, "%4lu %12s  %s  %s %4u  ",
                      entry != nullptr ? static_cast<unsigned long>(entry->diskseqid) : 0UL,
                      is_dir != FALSE ? "<DIR>" : std::to_string(size).c_str(),
                      when(written).c_str(), attributes(attrib).c_str(),
                      entry != nullptr ? unsigned(entry->xattrcount) : 0U);
        // Mode and owner where the set records them ("-" where not: a set of before them).
        const CVEXT_META* meta = ccrest_entry_meta(session, node);
        const bool link = node->IsLink != FALSE && meta != nullptr;
        char type = is_dir != FALSE ? 'd' : '-';
        if (link) type = 'l';
        if (node->IsNode != FALSE && meta != nullptr) type = " pcb"[meta->node & 3];
        std::string mode = "-", owner = "-";
        if (link || (meta != nullptr && (meta->present & CVEXT_HAS_MODE) != 0))
            mode = mode_text(type, link ? 0777 : meta->mode);
        if (CVEXT_OWNER o; ccrest_entry_owner(session, node, o)) owner = owner_text(o);
        char facts[64];
        std::snprintf(facts, sizeof facts, "%-10s %-17s ", mode.c_str(), owner.c_str());
        out << line << facts << std::string(std::size_t(depth) * 2, ' ') << printable(name)
            << (is_dir != FALSE ? "\\" : "");
        if (link) out << " -> " << printable(meta->link.c_str());
        out << '\n';
        ++count;
        if (is_dir != FALSE) count += print_below(node, session, depth + 1, out);
    }
    return count;
}

// The JSON objects of the entries below `dir`, each after a comma but the very first.
unsigned long json_below(CCFILSET_HANDLE dir, const std::string& parent, std::ostream& out,
                         unsigned long count) {
    CCFILSET_HANDLE node = nullptr;
    find_ccfilset_first(dir, &node);
    for (; node != nullptr; find_ccfilset_next(&node)) {
        char name[CCFILSET_MAXNAME] = {};
        ULONG attrib = 0, size = 0;
        CVTIME_TIMESTAMP written = 0;
        BOOL is_dir = FALSE;
        FDLOGIC_HVOLENTRY entry = nullptr;
        get_ccfilset_file_info(node, name, &attrib, nullptr, nullptr, &written, &size, nullptr,
                               nullptr, nullptr, &is_dir, &entry, nullptr, nullptr);
        if (entry != nullptr) attrib = entry->osflags & 0xFF;
        const std::string path = parent.empty() ? std::string(name) : parent + "\\" + name;
        out << (count == 0 ? "\n    " : ",\n    ") << "{\"path\": " << json_string(path)
            << ", \"name\": " << json_string(name)
            << ", \"folder\": " << (is_dir != FALSE ? "true" : "false")
            << ", \"disk\": " << (entry != nullptr ? static_cast<unsigned long>(entry->diskseqid) : 0UL)
            << ", \"size\": " << (is_dir != FALSE ? 0UL : static_cast<unsigned long>(size))
            << ", \"written\": " << json_string(when(written))
            << ", \"attributes\": " << json_string(attributes(attrib))
            << ", \"eas\": " << (entry != nullptr ? unsigned(entry->xattrcount) : 0U) << "}";
        ++count;
        if (is_dir != FALSE) count = json_below(node, path, out, count);
    }
    return count;
}

}  // namespace

unsigned long print_cli_list_json(CCFILSET_HANDLE root, const CliSetInfo& set, std::ostream& out) {
    out << "{\n  \"label\": " << json_string(set.label) << ",\n  \"drive\": "
        << json_string(set.drive) << ",\n  \"place\": " << json_string(set.place)
        << ",\n  \"disks\": " << set.disks << ",\n  \"media\": " << json_string(set.media)
        << ",\n  \"compression\": " << json_string(set.compression) << ",\n  \"entries\": [";
    const unsigned long count = json_below(root, "", out, 0);
    out << (count == 0 ? "]\n}\n" : "\n  ]\n}\n");
    return count;
}

unsigned long print_cli_list(CCFILSET_HANDLE root, CCREST_HREST session, std::ostream& out) {
    char heading[128];
    std::snprintf(heading, sizeof heading, "%4s %12s  %-19s  %-5s %4s  %-10s %-17s NAME\n",
                  "DISK", "SIZE", "LAST WRITTEN", "ATTR", "EAS", "MODE", "OWNER");
    out << heading;
    return print_below(root, session, 0, out);
}

}  // namespace cli
