/*
 * Picks each user-visible text by string id and by a variant that combines the operation (backup,
 * restore, verify) with the media kind (floppy or tape). The variant comes from a source function
 * the front end installs: query_pmtxt_variant derives it from the configured physical device and
 * the global pmifc_operation. Every table row holds seven columns in a fixed order (generic, then
 * floppy and tape for each operation in turn), built by four constexpr helpers. load_pmtxt_string
 * reads the source, clamps the variant and copies the chosen text into the caller's buffer. A row
 * whose generic text starts with "#" is one text for every variant.
 */
#include "opctl/pmtxt.h"

#include <array>
#include <atomic>
#include <cstring>

#include "core/ccconfg.h"
#include "opctl/pmport.h"

namespace {

using Entry = std::array<const char*, PMTXT_VARIANT_COUNT>;

// One text for every variant; the text is written with its leading "#".
constexpr Entry all(const char* hashed) { return {hashed}; }
// Generic, floppy and tape texts, the same for every operation.
constexpr Entry by_device(const char* generic, const char* floppy, const char* tape) {
    // Floppy texts land in the odd columns (1, 3, 5) and tape texts in the even columns (2, 4, 6),
    // matching the indexes make_pmifc_index gives.
    return {generic, floppy, tape, floppy, tape, floppy, tape};
}
// Generic text and one text per operation, the same for floppy and tape.
constexpr Entry by_operation(const char* generic, const char* backup, const char* restore,
                             const char* verify) {
    // Each operation's text fills both its floppy and tape columns: backup at 1 and 2, restore at
    // 3 and 4, verify at 5 and 6.
    return {generic, backup, backup, restore, restore, verify, verify};
}
// Every variant in order: generic, backup floppy/tape, restore floppy/tape, verify floppy/tape.
constexpr Entry each(const char* generic, const char* bf, const char* bt, const char* rf,
                     const char* rt, const char* vf, const char* vt) {
    return {generic, bf, bt, rf, rt, vf, vt};
}

// Indexed by string id; each Entry is indexed by variant. Rows built with all() set only column 0,
// so their other columns are null pointers. A row must therefore mark itself with "#" to be read
// through column 0 alone.
constexpr std::array<Entry, PMTXT_STRING_COUNT> pmtxt_string = {
    /* 0 */ each("Corvane", "Corvane - Backup to Floppy Disk", "Corvane - Backup to Tape",
                 "Corvane - Restore from Floppy Disk", "Corvane - Restore from Tape",
                 "Corvane - Verify Floppy Disk", "Corvane - Verify Tape"),
    /* 1 */ each("Corvane - Error", "Corvane - Floppy Disk Backup Error", "Corvane - Tape Backup Error",
                 "Corvane - Floppy Disk Restore Error", "Corvane - Tape Restore Error",
                 "Corvane - Floppy Disk Verify Error", "Corvane - Tape Verify Error"),
    /* 2 */ each("Reading directory tree...", "Reading directory tree...", "Reading directory tree...",
                 "Reading floppy disk directory tree...", "Reading tape directory tree...",
                 "Reading floppy disk directory tree...", "Reading tape directory tree..."),
    /* 3 */ by_operation("No files are selected.", "No files are selected for backup.",
                         "No files are selected for restore.", "No files are selected for verify."),
    /* 4 */ each("Operation finished.", "Backup to floppy disk finished.", "Backup to tape finished.",
                 "Restore from floppy disk finished.", "Restore from tape finished.",
                 "Verify of floppy disk finished.", "Verify of tape finished."),
    /* 5 */ all("#Closing this session now may result in the loss of the current file selections. "
                "Are you sure you want to close the session?"),
    /* 6 */ all("#Canceling this operation now may result in the loss of the current file "
                "selections. Are you sure you want to cancel this operation?"),
    /* 7 */ all("#already exists.  Do you want to overwrite?"),
    /* 8 */ by_device("Corvane - Format", "Corvane - Floppy Disk Format", "Corvane - Tape Format"),
    /* 9 */ all("#A fatal internal error has occurred in module RESULT MANAGER."),
    /* 10 */ all("#Corvane - Invalid Entry"),
    /* 11 */ all("#A fatal internal error has occurred."),
    /* 12 */ all("#An invalid internal parameter was detected."),
    /* 13 */ all("#The program has been terminated."),
    /* 14 */ all("#A memory allocation error has occurred."),
    /* 15 */ all("#The application was unable to obtain necessary resources."),
    /* 16 */ all("#The application encountered an error posting a message."),
    /* 17 */ all("#The application encountered an error during communication with a control window."),
    /* 18 */ all("#The date is invalid as entered."),
    /* 19 */ all("#The application was unable to correctly free allocated resources."),
    /* 20 */ by_device("Removable media not found.  Please insert media and select Ok.",
                       "Floppy disk not found.  Please insert disk and select Ok.",
                       "Tape not found.  Please insert tape and select Ok."),
    /* 21 */ each("Removable media is defective.",
                  "The current floppy disk is defective and unsafe for reliable backup of data.",
                  "The current tape is defective and unsafe for reliable backup of data.",
                  "The current floppy disk is defective.  Unable to read data.",
                  "The current tape is defective.  Unable to read data.",
                  "The current floppy disk is defective.  Unable to read data.",
                  "The current tape is defective.  Unable to read data."),
    /* 22 */ all("#Internal error code = CV0.8.007 - "),
    /* 23 */ all("#A memory deallocation error has occurred."),
    /* 24 */ each("Operation canceled.", "Backup to floppy disk canceled.", "Backup to tape canceled.",
                  "Restore from floppy disk canceled.", "Restore from tape canceled.",
                  "Verify of floppy disk canceled.", "Verify of tape canceled."),
    /* 25 */ each("Unformatted media detected.",
                  "The current floppy disk is unformatted, would you like to format it?",
                  "The current tape is unformatted, would you like to format it?",
                  "The current floppy disk is unformatted.", "The current tape is unformatted.",
                  "The current floppy disk is unformatted.", "The current tape is unformatted."),
    /* 26 */ by_operation(
        "The hard drive is full.  Would you like to cancel the operation?",
        "The hard drive that you are backing up from is full.  Would you like to cancel the backup?",
        "The hard drive that you are restoring to is full.  Would you like to cancel the restore?",
        "The hard drive that you are verifying is full.  Would you like to cancel the verify?"),
    /* 27 */ by_operation("is invalid.", "is invalid for the floppy disk.",
                          "is invalid for the hard drive being restored to.",
                          "is invalid for the hard drive being verified."),
    /* 28 */ all("#Please insert the last floppy disk of the backup set"),
    /* 29 */ all("#Please insert floppy disk number"),
    /* 30 */ all("#Path not found."),
    /* 31 */ all("#Access denied."),
    /* 32 */ all("#Sharing violation."),
    /* 33 */ all("#Open file failed."),
    /* 34 */ by_device("Removable media full.", "Floppy disk is full.", "Tape is full."),
    /* 35 */ all("#File not found."),
    /* 36 */ all("#File overwritten."),
    /* 37 */ all("#File not overwritten."),
    /* 38 */ all("#Return codes from the system indicate abnormal operating conditions."),
    /* 39 */ all("#The file"),
    /* 40 */ all("#The filename"),
    /* 41 */ all("#in drive"),
    /* 42 */ each("Operation started.", "Backup to floppy disk started.", "Backup to tape started.",
                  "Restore from floppy disk started.", "Restore from tape started.",
                  "Verify of floppy disk started.", "Verify of tape started."),
    /* 43 */ all("#Processing file:"),
    /* 44 */ by_operation("Starting transfer of drive", "Starting backup of drive",
                          "Starting restore of drive", "Starting verify of drive"),
    /* 45 */ by_device("to media", "to floppy disk", "to tape"),
    /* 46 */ by_device("Please insert the media and select Ok.",
                       "Please insert the floppy disk and select Ok.",
                       "Please insert the tape and select Ok."),
    /* 47 */ by_operation("The extended attributes for this file could not be written",
                          "The extended attributes for this file could not be backed-up",
                          "The extended attributes for this file could not be restored",
                          "The extended attributes for this file could not be verified"),
    /* 48 */ each("Incorrect media format detected.  Please insert media with the correct format "
                  "and select Ok.",
                  "The floppy disk is formatted incorrectly.  Please insert a floppy disk with the "
                  "correct format and select Ok.",
                  "The tape formatted incorrectly.  Please insert a tape with the correct format and "
                  "select Ok.",
                  "The floppy disk is formatted incorrectly.  Please insert a floppy disk with the "
                  "correct format and select Ok.",
                  "The tape formatted incorrectly.  Please insert a tape with the correct format and "
                  "select Ok.",
                  "The floppy disk is formatted incorrectly.  Please insert a floppy disk with the "
                  "correct format and select Ok.",
                  "The tape formatted incorrectly.  Please insert a tape with the correct format."),
    /* 49 */ by_device("The media is write protected.  Please correct this and select OK.",
                       "Floppy disk is write protected.  Please correct this and select OK.",
                       "Tape is write protected.  Please correct this and select OK."),
    /* 50 */ by_operation("File is corrupted, unable to complete operation.",
                          "File is corrupted, unable to back up.",
                          "File is corrupted, unable to restore.",
                          "File is corrupted, unable to verify."),
    /* 51 */ by_device("The current media is unformatted, would you like to format it?",
                       "The current floppy disk is unformatted, would you like to format it?",
                       "The current tape is unformatted, would you like to format it?"),
    /* 52 */ by_device("Media format is complete.", "Floppy disk format is complete.",
                       "Tape format is complete."),
    /* 53 */ all("#The selected format is not supported for this drive type."),
    /* 54 */ by_device("Error accessing media.", "Error accessing floppy disk.", "Error accessing tape."),
    /* 55 */ each("The media is unreadable.", "Current floppy disk is unreadable, please insert another.",
                  "Current tape is unreadable, please insert another.",
                  "Current floppy disk is unreadable, unable to continue.",
                  "Current tape is unreadable, unable to continue.",
                  "Current floppy disk is unreadable, unable to continue.",
                  "Current tape is unreadable, unable to continue."),
    /* 56 */ all("#Error loading message string from resource file."),
    /* 57 */ all("#The application was unable to cleanly terminate all process threads."),
    /* 58 */ all("#The following directory tree was unreadable:"),
    /* 59 */ all("#The following directory trees were unreadable:"),
};

// Atomic because the front end installs it on its own thread, while load_pmtxt_string may read it
// on a worker thread. Null means every text uses the generic column.
std::atomic<ULONG (*)()> variant_source{nullptr};

void copy_text(const char* text, char* buffer, ULONG size) {
    // A null buffer or zero size leaves nothing written.
    if (buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    // strncpy does not terminate a text that fills the buffer, so the last byte is forced to NUL.
    // With size 8, "Path not found." comes back as "Path no".
    std::strncpy(buffer, text, size);
    buffer[size - 1] = '\0';
}

}  // namespace

ULONG make_pmifc_index(ULONG is_floppy, ULONG operation) {
    // Operations 1 to 3 map to the tape columns 2, 4 and 6; anything else maps to the generic
    // column 0. For example, restore (2) gives 4, which is restore from tape.
    ULONG variant = operation >= 1 && operation <= 3 ? operation * 2 : 0;
    // Only is_floppy == 1 steps back to the floppy column. For example, restore on floppy becomes
    // 4 - 1 = 3, and verify on floppy becomes 5. The generic column 0 is never decremented.
    if (is_floppy == 1 && variant != 0) --variant;
    return variant;
}

ULONG is_pmtxt_floppy() {
    USHORT device = 0;
    get_physical_backup_device(&device);
    // Returns 1 for a floppy device, 0 for the four listed device values and 2 for any other.
    // Callers treat 0 as the tape columns and 2 as the generic texts.
    if (is_ccconfg_floppy_device(device)) return 1;
    return device == 1 || device == 2 || device == 8 || device == 9 ? 0 : 2;
}

// The window argument is ignored; only the global pmifc_operation decides. Any operation other
// than backup, restore or verify yields 0, which make_pmifc_index turns into the generic column.
ULONG query_pmtxt_operation(ULONG /*hwnd*/) {
    switch (opctl::pmifc_operation.load()) {
        case opctl::PMIFC_OP_BACKUP: return 1;
        case opctl::PMIFC_OP_RESTORE: return 2;
        case opctl::PMIFC_OP_VERIFY: return 3;
        default: return 0;
    }
}

ULONG query_pmtxt_variant() {
    const ULONG floppy = is_pmtxt_floppy();
    // A device classed 2 selects the generic column whatever the operation. Otherwise, for
    // example, a tape device (0) during verify (3) gives column 6, verify from tape.
    return floppy == 2 ? 0 : make_pmifc_index(floppy, query_pmtxt_operation(0));
}

void set_pmtxt_variant_source(ULONG (*source)()) { variant_source.store(source); }

BOOL load_pmtxt_string(ULONG /*hab*/, ULONG string_id, char* buffer, ULONG size) {
    ULONG (*source)() = variant_source.load();
    ULONG variant = source != nullptr ? source() : 0;
    // Guards against a source returning a column outside the row, such as a future operation
    // number; the generic text is used instead.
    if (variant >= PMTXT_VARIANT_COUNT) variant = 0;
    // An unknown id still fills the buffer, with "undefined message", but reports FALSE so the
    // caller can tell.
    if (string_id >= PMTXT_STRING_COUNT) {
        copy_text("undefined message", buffer, size);
        return FALSE;
    }
    const Entry& entry = pmtxt_string[string_id];
    // The "#" check must come before indexing by variant, because all() rows hold null in every
    // column but 0. The marker itself is skipped, so "#Access denied." is returned as "Access
    // denied." for every variant.
    const char* text = entry[0][0] == '#' ? entry[0] + 1 : entry[variant];
    copy_text(text, buffer, size);
    return TRUE;
}
