// The file filter dialog (3000) and the drive dialogs (3400: the hard drives to back up, several
// at once; 6600: the one drive to restore to), with the two helpers of the filter: the line
// reader of the pattern text and the calendar check of the date.
//
// The filter selects by name patterns, one a line, and a modification date: OK clears the
// selection of the folder it was opened on (or of every tree, for the global filter) and then
// selects, pattern by pattern, the entries that match and were written on or after midnight of
// the date. The patterns and the date typed last are kept for the whole run and shared by every
// filter dialog. A date outside the timestamps' range (1970 to 2097), an empty field or a day
// the calendar lacks is refused with a box, and the dialog stays open.
//
// A drive dialog lists each drive letter with the folder or image it stands for; all drives
// start highlighted in 3400, the last one in 6600. OK (also the window's close button) writes
// the highlighted letters over the first entries of the tree table's drive list and their
// number; Cancel (also Esc) leaves no drive and no first tree.
//
// Threads: user-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "fileset/ccfilset.h"
#include "opctl/pmops.h"
#include "platform/basetypes.h"
#include "pm/pmdlg.h"

namespace pm {

// The folder whose filter is edited; null for the global filter over all trees.
extern CCFILSET_HANDLE pmifc_current_dir_selected;

// What the filter dialog shows and applied last, kept between openings.
struct PMIFC_FILTER_STATE {
    std::string sz_text = "*.*";  // one pattern a line
    std::string sz_month = "1";
    std::string sz_day = "1";
    std::string sz_year = "1970";
};
extern PMIFC_FILTER_STATE pmifc_filter_state;

// Reads the next line of `*string` into `token` (which holds `size` + 1 bytes), skipping line
// ends, cutting a line at `size` characters and trailing blanks (a line of blanks keeps one);
// advances `*string`. FALSE when the text is used up.
BOOL get_pmifc_token(PCSZ* string, PSZ token, ULONG size);

// TRUE for a real calendar date.
BOOL date_pmifc_valid(UCHAR day, UCHAR month, USHORT year);

// The date of the fields as a timestamp of its midnight; false when the fields do not form a
// date the timestamps hold (digits only, none empty, a real date from 1970 to 2097).
bool pmifc_filter_date(const std::string& day, const std::string& month, const std::string& year,
                       CVTIME_TIMESTAMP& midnight);

class FilterDialog final : public PmDialog {
    Q_OBJECT

  public:
    // Filters `folder` (null: every tree of `roots`).
    FilterDialog(QWidget* parent, CCFILSET_HANDLE folder, std::vector<CCFILSET_HANDLE> roots);
    // Presses OK: 1 when the filter was applied (the dialog ends), 0 when the date was refused.
    int apply();
    // Cancel: ends with 2; the state keeps what the last OK read.
    void reject() override;

  protected:
    void close_requested() override { apply(); }

  private:
    void show_state();

    CCFILSET_HANDLE folder_;
    std::vector<CCFILSET_HANDLE> roots_;
};

class DriveDialog final : public PmDialog {
    Q_OBJECT

  public:
    // Lists the zero-ended drive letters of `trees.pmifc_drive`: for a backup (several drives,
    // all highlighted) or for a restore (one drive, the last highlighted).
    DriveDialog(QWidget* parent, opctl::PMIFC_TREES& trees, bool restore);
    // Presses OK: the highlighted drives become the tree table's drives; the dialog ends with 1.
    void accept() override;
    // Cancel: no drive, and no first tree; ends with 2.
    void reject() override;

  protected:
    void close_requested() override { accept(); }

  private:
    opctl::PMIFC_TREES& trees_;
    std::vector<UCHAR> letters_;
};

}  // namespace pm
