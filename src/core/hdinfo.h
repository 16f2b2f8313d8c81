// Enumeration of the hard drives that can be backed up: the letters C: to Z: whose file system
// answers at that moment (here: a bound drive whose folder exists). A: and B: are never listed.
// Any thread.
#pragma once

#include "platform/basetypes.h"

using HDINFO_RET = ULONG;
inline constexpr HDINFO_RET HDINFO_FOUND = 0;
inline constexpr HDINFO_RET HDINFO_NO_MORE = 2;

// Stores the first answering drive letter from C: on. 0, or 2 when no drive answers.
HDINFO_RET get_hdinfo_first_hd(PUCHAR drive);
// The same search, starting after `lastdrive`. 2 after Z:.
HDINFO_RET get_hdinfo_next_hd(UCHAR lastdrive, PUCHAR nextdrive);
