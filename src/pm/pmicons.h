// The program's own icons, drawn by the program as vector shapes so that they are crisp at any
// size and device pixel ratio: the main icon (resource 1000), folders and drives in their three
// selection states (2100 to 2105), the default file icon (2106) and the product bitmap (6711).
//
// Threads: user-interface thread only (icons paint through QPainter on pixmaps).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace pm {

inline constexpr int PMICON_MAIN = 1000;
inline constexpr int PMICON_FOLDER_NOT_SELECTED = 2100;
inline constexpr int PMICON_FOLDER_PART_SELECTED = 2101;
inline constexpr int PMICON_FOLDER_SELECTED = 2102;
inline constexpr int PMICON_DRIVE_NOT_SELECTED = 2103;
inline constexpr int PMICON_DRIVE_PART_SELECTED = 2104;
inline constexpr int PMICON_DRIVE_SELECTED = 2105;
inline constexpr int PMICON_DEFAULT_FILE = 2106;
inline constexpr int PMICON_PRODUCT = 6711;

// The icon of resource `id`; a null icon for an id the program has no icon for.
QIcon load_pmifc_icon(int id);

// The icon of a folder (`drive` false) or a drive in selection state `state` (0 not selected,
// 1 partly selected, 2 selected).
QIcon pmifc_state_icon(bool drive, int state);

}  // namespace pm
