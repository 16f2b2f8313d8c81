/*
 * Keeps an INI-style profile in memory as its raw text lines. PrfOpenProfile reads the file line
 * by line. PrfQueryProfileData and PrfWriteProfileData both find a `key=` line inside a
 * `[section]` through find_key, store values as lowercase hexadecimal and decode them back.
 * PrfCloseProfile writes the lines to "<name>.new" and renames that over the file, but only when a
 * write has marked the profile dirty. The handle is a heap Profile that PrfCloseProfile deletes,
 * so every other call on it must come before the close.
 */
#include "platform/profile.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The file is kept as its lines, so that everything the program does not know (other
// sections, other keys, comments) is written back unchanged.
struct Profile {
    std::string filename;
    std::vector<std::string> lines;
    // Set by every successful PrfWriteProfileData, even one that stores a value equal to the old
    // one; only a dirty profile is written back on close.
    bool dirty = false;
};

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends compares
// the same as one with LF.
std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
    return std::string(text.substr(b, e - b));
}

// A header is any line that, once trimmed, starts with '[' and ends with ']'; "[]" gives an empty
// name, and text after the ']' makes the line no header at all.
std::optional<std::string> section_of(const std::string& line) {
    const std::string t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An odd length or any non-hex character fails the whole value, which the query then treats as
// missing; "4a0F" gives the two bytes 0x4a and 0x0f.
std::optional<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

// Two lowercase digits per byte, high nibble first, so byte 0x3c becomes "3c" and `size` bytes
// always give 2*size characters.
std::string encode_hex(const void* data, ULONG size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (ULONG i = 0; i < size; ++i) {
        const auto byte = static_cast<const unsigned char*>(data)[i];
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// Index of the line holding `key` in section `app` (the last one wins when a damaged file
// repeats it), or of the section header when the key is missing (`found` false), or -1 when
// the section itself is missing.
long find_key(const Profile& p, const std::string& app, const std::string& key, bool& found) {
    found = false;
    // `header` keeps the first header with the wanted name, while keys are looked up in every
    // section of that name, so new keys go after the first header but an existing key is found
    // anywhere.
    long header = -1, hit = -1;
    bool inside = false;
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
        if (auto name = section_of(p.lines[i])) {
            inside = *name == app;
            if (inside && header < 0) header = static_cast<long>(i);
            continue;
        }
        if (!inside) continue;
        // The key is the trimmed text left of the first '='; a line without '=' inside the section
        // is skipped.
        const auto eq = p.lines[i].find('=');
        if (eq != std::string::npos && trim(p.lines[i].substr(0, eq)) == key) hit = static_cast<long>(i);
    }
    if (hit >= 0) {
        found = true;
        return hit;
    }
    return header;
}

}  // namespace

HINI PrfOpenProfile(HAB, const char* filename) {
    auto* profile = new Profile{filename, {}, false};
    std::ifstream in(filename, std::ios::binary);
    // When the stream cannot open, fopen probes why: only an error other than ENOENT yields null,
    // and a missing file gives an empty profile that close creates on the first write.
    if (!in) {
        if (std::FILE* probe = std::fopen(filename, "r")) {
            std::fclose(probe);
        } else if (errno != ENOENT) {
            delete profile;
            return nullptr;
        }
        return profile;
    }
    std::string line;
    // getline splits on '\n' only, so a trailing '\r' stays in the stored line and is removed by
    // trim wherever lines are compared.
    while (std::getline(in, line)) {
        // A NUL byte means the file is not text at all; such lines are dropped.
        if (line.find('\0') == std::string::npos) profile->lines.push_back(line);
    }
    return profile;
}

BOOL PrfCloseProfile(HINI hini) {
    auto* profile = static_cast<Profile*>(hini);
    if (profile == nullptr) return FALSE;
    BOOL ok = TRUE;
    if (profile->dirty) {
        const std::string temp = profile->filename + ".new";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            for (const auto& line : profile->lines) out << line << '\n';
            out.flush();
            ok = out ? TRUE : FALSE;
        }
        // The rename replaces the old file in one step; after any failure the temporary file is
        // removed and the old file stays as it was.
        if (ok && std::rename(temp.c_str(), profile->filename.c_str()) != 0) ok = FALSE;
        if (!ok) std::remove(temp.c_str());
    }
    delete profile;
    return ok;
}

BOOL PrfQueryProfileData(HINI hini, const char* app, const char* key, void* buffer, PULONG size) {
    const auto* profile = static_cast<const Profile*>(hini);
    if (profile == nullptr || size == nullptr) return FALSE;
    bool found = false;
    const long index = find_key(*profile, app, key, found);
    if (!found) return FALSE;
    const std::string& line = profile->lines[static_cast<std::size_t>(index)];
    // The value is the trimmed text after the first '=', which is the separator because write
    // refuses keys containing '='.
    const auto value = decode_hex(trim(line.substr(line.find('=') + 1)));
    // A value that decodes to zero bytes counts as missing, so a stored empty value reads back as
    // FALSE; on any failure *size is left unchanged.
    if (!value || value->empty() || value->size() > *size) return FALSE;
    std::memcpy(buffer, value->data(), value->size());
    *size = static_cast<ULONG>(value->size());
    return TRUE;
}

BOOL PrfWriteProfileData(HINI hini, const char* app, const char* key, const void* data, ULONG size) {
    auto* profile = static_cast<Profile*>(hini);
    // A key holding '=' or a newline would split differently when read back, so such keys are
    // refused before anything changes.
    if (profile == nullptr || std::strchr(key, '=') != nullptr || std::strchr(key, '\n') != nullptr) {
        return FALSE;
    }
    const std::string line = std::string(key) + "=" + encode_hex(data, size);
    bool found = false;
    const long index = find_key(*profile, app, key, found);
    if (found) {
        profile->lines[static_cast<std::size_t>(index)] = line;
    } else if (index >= 0) {
        profile->lines.insert(profile->lines.begin() + index + 1, line);
    } else {
        profile->lines.push_back("[" + std::string(app) + "]");
        profile->lines.push_back(line);
    }
    profile->dirty = true;
    return TRUE;
}
