// What the info and search calls use of the EA module (platform/dosea.h): the user attributes of
// one object reached through a /proc path, the size of its complete EA list, reading EAs named
// by a GEA2LIST and writing an FEA2LIST. Private to src/platform. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/basetypes.h"
#include "platform/dosea.h"

namespace platform {

// The object whose attributes are read or written: the entry `name` of folder `fd` (a link there
// is not followed), or with an empty name the object `fd` itself (also an O_PATH descriptor).
struct XattrTarget {
    int fd;
    std::string name;
};

// The length of the object's complete EA list in FEA2LIST form, as the directory search and the
// EA-size info level report it: 4 with no EAs, and 4 as well when its EAs cannot be read (the
// EA calls report why when the EAs are read).
ULONG ea_list_size(const XattrTarget& target);

// Reads the EAs named in `gea` into `fea`, whose cbList gives the room on entry and the list's
// length on return. Errors: 255 a malformed name list (oError = the entry's offset) or a named
// EA that no longer exists (the list changed since it was enumerated), 275 a value over 65535
// bytes, 111 the room is too small, 87 null lists, errno-mapped host errors.
APIRET ea_read_list(const XattrTarget& target, const GEA2LIST* gea, FEA2LIST* fea, ULONG& oError);

// Sets the EAs of `fea` in order: each named attribute is created or replaced, an entry with
// cbValue 0 removes it. The list is checked whole before anything is written. Errors: 255 a
// malformed list (oError = the entry's offset), 254 an empty name, a name with a zero byte or one
// too long for a host attribute, 282 the file system keeps no user attributes, 275 a value the
// file system cannot hold, 5 no permission, 112 no room.
APIRET ea_write_list(const XattrTarget& target, const FEA2LIST* fea, ULONG& oError);

}  // namespace platform
