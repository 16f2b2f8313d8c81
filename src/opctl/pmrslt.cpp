#include "opctl/pmrslt.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "media/fdlogic.h"
#include "opctl/pmformat.h"
#include "opctl/pmtxt.h"
#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"

namespace opctl {

std::atomic<BOOL> pmrslt_cancel_message{FALSE};
std::atomic<ULONG> pmrslt_error_skips{0};
std::atomic<ULONG> pmrslt_ea_failures{0};

namespace {

std::atomic<PmifcPort*> pmrslt_port{nullptr};
std::atomic<std::chrono::milliseconds::rep> retry_pause_ms{PMRSLT_RETRY_PAUSE.count()};
std::atomic<PMRSLT_BLANK_TEST> blank_test{nullptr};

// The evaluation's memory, kept across calls for the whole run (operation thread only).
ULONG last_result_code = CCBACK_RC_OK;
ULONG retry_count = 0;   // evaluations of the same code in a row, 0 at its first
std::string last_info;   // information of the last result
ULONG same_count = 0;    // evaluations of the same code with the same information in a row
ULONG auto_formats = 0;  // unattended formats without a question since another code came
std::string last_reason;  // the system's reason behind the result being evaluated, if any

// A status of the drive layer: a sector of a track that was never formatted.
constexpr APIRET kSectorNotFound = 27;

bool aborted() { return get_abort_status() != FALSE; }
bool unattended() { return pmifc_delayon.load() != FALSE; }

std::string text(ULONG id) {
    char buffer[256];
    load_pmrslt_message(id, buffer, sizeof buffer);
    return buffer;
}

char backup_device() {
    UCHAR device = 0;
    get_logical_backup_device(&device);
    return static_cast<char>(device);
}

bool post(PMIFC_POST message) {
    PmifcPort* port = pmrslt_port.load();
    return port != nullptr && port->post_pmifc_message(std::move(message));
}

ULONG request(PMIFC_POST message) {
    PmifcPort* port = pmrslt_port.load();
    if (port == nullptr) return MBID_ERROR;
    return request_pmifc_answer(*port, std::move(message), pmifc_message_reply);
}

PMIFC_POST box_post(ULONG title, std::string message, ULONG buttons) {
    PMIFC_POST post;
    post.msg = PMIFC_MSG_SHOWMESSAGE;
    post.request = std::make_unique<PMIFC_MESSAGE>();
    post.request->title_string = title;
    post.request->psz_message = std::move(message);
    post.request->buttons = buttons | MB_MOVEABLE;
    return post;
}

// A box's answer, and whether anybody gave it (false: unattended, or no answer was obtained).
struct Answer {
    USHORT value;
    bool by_default;
};

Answer ask(ULONG title, const std::string& message, ULONG buttons, USHORT default_return) {
    if (unattended()) {
        PMIFC_POST notice = box_post(title, message, buttons);
        notice.mp1 = default_return;
        post(std::move(notice));
        return {default_return, true};
    }
    const USHORT answer = display_pmrslt_window(title, message.c_str(), buttons);
    if (answer == MBID_ERROR) return {default_return, true};
    return {answer, false};
}

void log(const std::string& line) { post_pmrslt_message(line.c_str()); }

// Runs the format of the disk in the backup drive on the front end and waits until it ended.
// The evaluation waits with it: pmifc_cancelwindow holds other evaluations back meanwhile.
void run_format(ULONG mode) {
    USHORT physical = 0;
    get_physical_backup_device(&physical);
    pmifc_cancelwindow.store(TRUE);
    PMIFC_POST post;
    post.msg = PMIFC_MSG_FORMAT;
    post.mp1 = physical;
    post.mp2 = mode;
    request(std::move(post));
    pmifc_cancelwindow.store(FALSE);
    wake_abort_waiters();
}

Answer offer_format(ULONG pmt_string, ULONG button_flags, USHORT default_return) {
    // A blank disk of an image-set folder is an image the backup has just made: nothing on it
    // can be lost, so it is formatted without a question, as an unattended run does.
    const char device = backup_device();
    if ((unattended() || is_pmformat_autoloader(device)) && auto_formats < PMRSLT_UNATTENDED_TRIES &&
        is_pmrslt_disk_blank(device)) {
        ++auto_formats;
        run_format(PMIFC_FORMAT_AT_ONCE);
        return {MBID_YES, true};
    }
    const Answer answer = ask(PMTXT_TITLE_MAIN, text(pmt_string), button_flags, default_return);
    if (answer.value == MBID_YES) run_format(PMIFC_FORMAT_OFFER);
    return answer;
}

// The image an autoloader loads for disk `info` ("0": the last disk of the set).
std::string autoloader_disk(char drive, const std::string& info) {
    const auto set = platform::open_floppy_imageset(drive);
    if (!set) return {};
    const ULONG disk = info == "0" ? set->last_disk() : std::strtoul(info.c_str(), nullptr, 10);
    return disk == 0 ? std::string() : set->disk_path(disk);
}

bool default_blank_test(char drive) {
    const auto binding = platform::DriveTable::instance().floppy(drive);
    if (!binding || binding->kind != platform::FloppyKind::ImageSet) return false;
    const auto floppy = platform::open_floppy_drive(drive);
    if (!floppy || floppy->check_ready() != 0) return false;
    // Formatting writes the first track first, so a disk without even its first sector was
    // never formatted and holds nothing.
    std::array<BYTE, platform::FLOPPY_SECTOR_SIZE> sector{};
    return floppy->read_sectors(platform::floppy_drive_geometry(binding->type), 0, sector) ==
           kSectorNotFound;
}

// What the evaluation does with a code. The retry kinds take their counts from the
// configuration: the locked-file counts or the error counts, with or without the pause.
enum class Act {
    kContinue,         // answer FALSE
    kStop,             // the operation ends
    kInternal,         // an engine's internal failure: the run ends
    kDriveFull,        // ask whether to cancel, repeat
    kUnformatted,      // offer to format, repeat
    kAskRetry,         // OK/Cancel, repeat
    kInsertDisk,       // ask for a disk, repeat
    kEarlierDisk,      // the drive still holds an earlier disk of the set: ask again, or stop
    kInvalidName,      // notice, skip the file
    kEaFailed,         // notice, keep the file
    kNothingSelected,  // notice, the operation ends as canceled
    kMediaFull,        // notice, the operation ends
    kSystemError,      // error notice, the operation ends as canceled
    kSkipNotice,       // notice, skip the file
    kRetryLocked,      // locked-file retries with the pause, then skip
    kRetryErrors,      // error retries with the pause, then skip
    kRetryAtOnce,      // error retries without a pause, then skip
    kOverwrite,        // the overwrite dialog
    kNotOverwritten,   // log, skip the file (the policy's choice, not an error)
    kSetDamaged,       // notice: the set opened, but only the entries before the damage remain
};

inline constexpr ULONG kNoText = 0xFFFFFFFF;

struct Rule {
    ULONG code;
    ULONG text;  // text id, kNoText where the text is built or there is none
    Act act;
};

// Every code the evaluation knows; any other code ends the run.
constexpr Rule kRules[] = {
    {CCBACK_RC_OK, kNoText, Act::kContinue},
    {CCREST_RC_OK, kNoText, Act::kContinue},
    {CCBACK_RC_NO_MORE_FILES, kNoText, Act::kStop},
    {CCREST_RC_NO_MORE_FILES, kNoText, Act::kStop},
    {CCBACK_RC_INTERNAL, PMTXT_MSG_INTERNALCODE, Act::kInternal},
    {CCREST_RC_INTERNAL, PMTXT_MSG_INTERNALCODE, Act::kInternal},
    {CCBACK_RC_DRIVE_FULL, PMTXT_MSG_DRIVEFULL, Act::kDriveFull},
    {CCREST_RC_DRIVE_FULL, PMTXT_MSG_DRIVEFULL, Act::kDriveFull},
    {CCBACK_RC_UNFORMATTED, PMTXT_MSG_FORMATQUERY, Act::kUnformatted},
    {CCREST_RC_UNFORMATTED, PMTXT_MSG_UNFORMATTED, Act::kAskRetry},
    {CCBACK_RC_NO_MEDIA, PMTXT_MSG_NOMEDIA, Act::kAskRetry},
    {CCREST_RC_NO_MEDIA, PMTXT_MSG_NOMEDIA, Act::kAskRetry},
    {CCBACK_RC_DEFECTIVE, PMTXT_MSG_DEFECTIVE, Act::kAskRetry},
    {CCREST_RC_DEFECTIVE, PMTXT_MSG_DEFECTIVE, Act::kAskRetry},
    {CCBACK_RC_WRITE_PROTECTED, PMTXT_MSG_WRITEPROTECT, Act::kAskRetry},
    {CCBACK_RC_WRONG_FORMAT, PMTXT_MSG_WRONGFORMAT, Act::kAskRetry},
    {CCBACK_RC_INSERT_DISK, kNoText, Act::kInsertDisk},
    {CCBACK_RC_EARLIER_DISK, kNoText, Act::kEarlierDisk},
    {CCREST_RC_INSERT_DISK, kNoText, Act::kInsertDisk},
    {CCREST_RC_INVALID_NAME, kNoText, Act::kInvalidName},
    {CCBACK_RC_EA_FAILED, PMTXT_MSG_EAFAILED, Act::kEaFailed},
    {CCREST_RC_EA_FAILED, PMTXT_MSG_EAFAILED, Act::kEaFailed},
    {CCBACK_RC_NOTHING_SELECTED, PMTXT_MSG_NOFILES, Act::kNothingSelected},
    {CCREST_RC_NOTHING_SELECTED, PMTXT_MSG_NOFILES, Act::kNothingSelected},
    {CCBACK_RC_NOTHING_SELECTED_ALT, PMTXT_MSG_NOFILES, Act::kNothingSelected},
    {CCREST_RC_NOTHING_SELECTED_ALT, PMTXT_MSG_NOFILES, Act::kNothingSelected},
    {CCBACK_RC_MEDIA_FULL, PMTXT_MSG_MEDIAFULL, Act::kMediaFull},
    {CCREST_RC_DISK_FULL, PMTXT_MSG_MEDIAFULL, Act::kMediaFull},
    {CCBACK_RC_SYSTEM_ERROR, PMTXT_MSG_ABNORMAL, Act::kSystemError},
    {CCREST_RC_SYSTEM_ERROR, PMTXT_MSG_ABNORMAL, Act::kSystemError},
    {CCREST_RC_UNREADABLE, PMTXT_MSG_UNREADABLE, Act::kSystemError},
    {CCREST_RC_CORRUPTED, PMTXT_MSG_CORRUPTED, Act::kSkipNotice},
    {CCBACK_RC_PATH_NOT_FOUND, PMTXT_MSG_PATHNOTFOUND, Act::kSkipNotice},
    {CCREST_RC_PATH_NOT_FOUND, PMTXT_MSG_PATHNOTFOUND, Act::kSkipNotice},
    // Access denied here is a permission, or something in the way that is not a file (a folder
    // where a file goes, a file where a folder goes, a link): waiting never cures it. Only a
    // sharing violation is another program's lock.
    {CCBACK_RC_ACCESS_DENIED, PMTXT_MSG_ACCESSDENIED, Act::kSkipNotice},
    {CCREST_RC_ACCESS_DENIED, PMTXT_MSG_ACCESSDENIED, Act::kSkipNotice},
    {CCBACK_RC_SHARING, PMTXT_MSG_SHARING, Act::kRetryLocked},
    {CCREST_RC_SHARING, PMTXT_MSG_SHARING, Act::kRetryLocked},
    {CCBACK_RC_OPEN_FAILED, PMTXT_MSG_OPENFAILED, Act::kRetryErrors},
    {CCREST_RC_OPEN_FAILED, PMTXT_MSG_OPENFAILED, Act::kRetryErrors},
    {CCBACK_RC_FILE_NOT_FOUND, PMTXT_MSG_FILENOTFOUND, Act::kRetryAtOnce},
    {CCREST_RC_FILE_NOT_FOUND, PMTXT_MSG_FILENOTFOUND, Act::kRetryAtOnce},
    {CCREST_RC_FILE_EXISTS, kNoText, Act::kOverwrite},
    {CCREST_RC_NOT_OVERWRITTEN, PMTXT_MSG_NOTOVERWRITTEN, Act::kNotOverwritten},
    {CCREST_RC_SET_DAMAGED, kNoText, Act::kSetDamaged},
};

const char kSetDamagedText[] =
    "The index of this backup set is damaged.  Only the files listed before the damage can be "
    "restored.";

const Rule* find_rule(ULONG code) {
    for (const Rule& rule : kRules) {
        if (rule.code == code && rule.code != 0) return &rule;
    }
    return nullptr;
}

// The outcome of an action before the common end of the evaluation.
struct Outcome {
    BOOL repeat = FALSE;
    bool cancel = false;  // ask whether to cancel the operation
    bool stop = false;    // the operation ends
};

// Answers for the requests that repeat a step: a request that keeps coming back unchanged and
// that nobody answers is answered Cancel in the end.
bool gives_up(const Answer& answer) {
    return answer.by_default && same_count >= PMRSLT_UNATTENDED_TRIES;
}

Outcome repeat_unless(bool cancel) {
    Outcome outcome;
    outcome.repeat = TRUE;
    outcome.cancel = cancel;
    return outcome;
}

Outcome stop() {
    Outcome outcome;
    outcome.stop = true;
    return outcome;
}

// The run ends without the close question, and with it the calling thread.
[[noreturn]] void end_run(ULONG code) {
    set_abort_status(TRUE);
    PMIFC_POST quit;
    quit.msg = WM_QUIT;
    post(std::move(quit));
    throw PMRSLT_THREAD_END{0, code};
}

// The text of a result about one entry: the message, the path and the system's reason, so that
// the line says what failed, where and why ("Access denied.  C:\DIR\F: Permission denied").
std::string entry_message(const Rule& rule, const std::string& path) {
    std::string message = text(rule.text);
    if (!path.empty()) message += "  " + path;
    if (!path.empty() && !last_reason.empty()) message += ": " + last_reason;
    return message;
}

// Skips the current entry after an error and counts it.
Outcome skip_entry(PULONG pfskip) {
    *pfskip = PMRSLT_SKIP_FILE;
    ++pmrslt_error_skips;
    return {};
}

Outcome retry_rule(const Rule& rule, const std::string& path, PULONG pfskip) {
    ULONG retries = 0;
    BOOL prompt = FALSE;
    BOOL ignored = FALSE;
    if (rule.act == Act::kRetryLocked) {
        get_ccconfg_locked_files(&retries, &ignored, &prompt);
    } else {
        get_ccconfg_errors(&retries, &prompt, &ignored);
    }
    // A count of R gives R repetitions: 0 is no retry at all.
    if (retry_count < retries) {
        const bool pause = rule.act != Act::kRetryAtOnce;
        const auto ms = retry_pause_ms.load();
        std::string line = text(rule.text) + "  " + (path.empty() ? std::string("?") : path);
        if (!last_reason.empty()) line += ": " + last_reason;
        line += pause ? " - trying again in " + std::to_string((ms + 999) / 1000) + " s (" +
                            std::to_string(retry_count + 1) + " of " + std::to_string(retries) +
                            ")."
                      : " - trying again (" + std::to_string(retry_count + 1) + " of " +
                            std::to_string(retries) + ").";
        log(line);
        if (pause) wait_abort_status(std::chrono::milliseconds(ms));
        return repeat_unless(false);
    }
    const std::string message = entry_message(rule, path);
    log(message);
    if (prompt != FALSE) ask(PMTXT_TITLE_MAIN, message, MB_OK | MB_ICONEXCLAMATION, MBID_OK);
    return skip_entry(pfskip);
}

Outcome overwrite_flow(const std::string& path, PULONG pfskip) {
    ULONG answer = PMRSLT_DID_NO;  // unattended the existing file is kept
    if (!unattended()) {
        PMIFC_POST dialog;
        dialog.msg = PMIFC_MSG_DIALOG;
        dialog.mp1 = PMRSLT_DLG_OVERWRITE;
        dialog.text = path;
        answer = request(std::move(dialog));
        if (answer == PMRSLT_DID_SETTINGS) {
            PMIFC_POST settings;
            settings.msg = PMIFC_MSG_SETTINGS;
            request(std::move(settings));
            UCHAR policy = 2;
            get_ccconfg_overwrite(&policy);
            answer = policy == 0   ? PMRSLT_DID_YES
                     : policy == 1 ? PMRSLT_DID_NO
                                   : PMRSLT_DID_SETTINGS;
            // Settings that leave the choice open ask again, but not for ever.
            if (answer == PMRSLT_DID_SETTINGS && same_count + 1 >= PMRSLT_SETTINGS_ROUNDS) {
                answer = PMRSLT_DID_NO;
            }
        }
    }
    if (aborted()) return stop();
    switch (answer) {
        case PMRSLT_DID_YES:
            log(text(PMTXT_MSG_OVERWRITTEN));
            *pfskip = PMRSLT_SKIP_OVERWRITE;
            return repeat_unless(false);
        case PMRSLT_DID_CANCEL:
            return repeat_unless(true);
        case PMRSLT_DID_SETTINGS:
            return repeat_unless(false);
        default:
            // No, and whatever is no answer: the existing file is kept.
            log(text(PMTXT_MSG_NOTOVERWRITTEN));
            *pfskip = PMRSLT_SKIP_FILE;
            return {};
    }
}

// The request for disk `info` of the set in `device` ("0": the last disk).
std::string insert_disk_text(char device, const std::string& info) {
    if (info == "0") return text(PMTXT_MSG_INSERTLAST);
    // "parity disk 1 of 2": a parity disk of a set written to a floppy device.
    if (info.starts_with("parity ")) return "Please insert " + info + " in drive " + device + ":.";
    return text(PMTXT_MSG_INSERTDISK) + " " + info + " " + text(PMTXT_MSG_INDRIVE) + " " + device +
           ":.";
}

std::string hex_code(ULONG code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X.", static_cast<unsigned>(code));
    return buffer;
}

Outcome act(const Rule* rule, ULONG code, const std::string& info, PULONG pfskip) {
    if (rule == nullptr) {
        const std::string message = text(PMTXT_MSG_INTERNALCODE) + hex_code(code);
        log(message);
        // The flag may be up from the operation; the box must still be seen.
        set_abort_status(FALSE);
        ask(PMTXT_TITLE_ERROR, message, MB_OK | MB_ICONHAND, MBID_OK);
        end_run(code);
    }
    switch (rule->act) {
        case Act::kContinue:
            return {};
        case Act::kStop:
            return stop();
        case Act::kInternal: {
            if (aborted()) return stop();
            const std::string message = text(rule->text) + info;
            log(message);
            ask(PMTXT_TITLE_ERROR, message, MB_OK | MB_ICONHAND, MBID_OK);
            pmifc_continue_flag.store(FALSE);
            end_run(code);
        }
        case Act::kDriveFull: {
            const std::string message = text(rule->text);
            log(message);
            const Answer answer =
                ask(PMTXT_TITLE_MAIN, message, MB_YESNO | MB_ICONEXCLAMATION, MBID_NO);
            return repeat_unless(answer.value == MBID_YES || gives_up(answer));
        }
        case Act::kUnformatted: {
            log(text(rule->text));
            const Answer answer =
                offer_format(rule->text, MB_YESNOCANCEL | MB_ICONQUESTION, MBID_CANCEL);
            return repeat_unless(answer.value == MBID_CANCEL || gives_up(answer));
        }
        case Act::kAskRetry: {
            const std::string message = text(rule->text);
            log(message);
            const Answer answer =
                ask(PMTXT_TITLE_MAIN, message, MB_OKCANCEL | MB_ICONEXCLAMATION, MBID_CANCEL);
            return repeat_unless(answer.value == MBID_CANCEL || gives_up(answer));
        }
        case Act::kInsertDisk: {
            const char device = backup_device();
            const std::string message = insert_disk_text(device, info);
            // An autoloader inserts the disk by itself; only a disk it cannot find needs someone.
            if (same_count == 0 && is_pmformat_autoloader(device)) {
                const std::string image = autoloader_disk(device, info);
                log(image.empty() ? message : message + "  " + image);
                return repeat_unless(false);
            }
            // A disk put in for a backup that holds another set's files is written over only
            // when the user says so; another disk is asked for otherwise.
            for (;;) {
                const Answer answer =
                    ask(PMTXT_TITLE_MAIN, message, MB_OKCANCEL | MB_ICONEXCLAMATION, MBID_OK);
                if (answer.value == MBID_CANCEL || gives_up(answer)) return repeat_unless(true);
                if (code != CCBACK_RC_INSERT_DISK ||
                    may_write_over_pmrslt_disk(device, ULONG(std::strtoul(info.c_str(), nullptr, 10)))) {
                    return repeat_unless(false);
                }
            }
        }
        case Act::kEarlierDisk: {
            const char device = backup_device();
            const auto binding = platform::DriveTable::instance().floppy(device);
            if (binding && binding->kind == platform::FloppyKind::ImageFile) {
                // One image is one disk: no answer makes it a second one.
                const std::string message =
                    std::string("The backup set needs more than one disk, and drive ") + device +
                    ": is the single image file " + binding->path +
                    ", which holds an earlier disk of the set.  Bind " + device +
                    ": to an image-set folder, or give it a new image file for each disk.";
                log(message);
                ask(PMTXT_TITLE_ERROR, message, MB_OK | MB_ICONHAND, MBID_OK);
                set_abort_status(TRUE);
                send_pmrslt_cancelmsg();
                return stop();
            }
            const std::string message = std::string("The floppy disk in drive ") + device +
                                        ": holds an earlier disk of this backup set.  " +
                                        insert_disk_text(device, info);
            log(message);
            const Answer answer =
                ask(PMTXT_TITLE_MAIN, message, MB_OKCANCEL | MB_ICONEXCLAMATION, MBID_OK);
            return repeat_unless(answer.value == MBID_CANCEL || gives_up(answer));
        }
        case Act::kInvalidName: {
            const std::string message =
                text(PMTXT_MSG_THEFILENAME) + " \"" + info + "\" " + text(PMTXT_MSG_ISINVALID);
            log(message);
            ask(PMTXT_TITLE_MAIN, message, MB_OK | MB_ICONEXCLAMATION, MBID_OK);
            return skip_entry(pfskip);
        }
        case Act::kEaFailed: {
            const std::string message = text(rule->text) + "  " + info + ".";
            log(message);
            ask(PMTXT_TITLE_MAIN, message, MB_OK | MB_ICONEXCLAMATION, 0);
            ++pmrslt_ea_failures;
            return {};
        }
        case Act::kNothingSelected:
        case Act::kMediaFull:
        case Act::kSystemError: {
            // The box comes before the abort flag: a raised flag would keep it from being shown.
            const std::string message = text(rule->text);
            log(message);
            const bool error = rule->act == Act::kSystemError;
            ask(error ? PMTXT_TITLE_ERROR : PMTXT_TITLE_MAIN, message,
                MB_OK | (error ? MB_ICONHAND : MB_ICONEXCLAMATION), MBID_OK);
            set_abort_status(TRUE);
            if (rule->act != Act::kMediaFull) send_pmrslt_cancelmsg();
            return stop();
        }
        case Act::kSkipNotice: {
            const std::string message = entry_message(*rule, info);
            log(message);
            ask(PMTXT_TITLE_MAIN, message, MB_OK | MB_ICONEXCLAMATION, MBID_OK);
            return skip_entry(pfskip);
        }
        case Act::kRetryLocked:
        case Act::kRetryErrors:
        case Act::kRetryAtOnce:
            return retry_rule(*rule, info, pfskip);
        case Act::kOverwrite:
            return overwrite_flow(info, pfskip);
        case Act::kNotOverwritten:
            log(text(rule->text));
            *pfskip = PMRSLT_SKIP_FILE;
            return {};
        case Act::kSetDamaged:
            log(kSetDamagedText);
            ask(PMTXT_TITLE_MAIN, kSetDamagedText, MB_OK | MB_WARNING, MBID_OK);
            return {};
    }
    return stop();
}

// The information of a result as text: everything up to its first zero byte.
std::string info_of(RSLTMGR_HRESULT result) {
    if (result == nullptr || result->InfoSize == 0) return {};
    std::string info(result->InfoSize, '\0');
    get_rsltmgr_info(result, info.data(), result->InfoSize);
    info.resize(info.find('\0') == std::string::npos ? info.size() : info.find('\0'));
    return info;
}

// Destroys the result when the evaluation leaves without having done so (a thread end).
class ResultOwner {
  public:
    explicit ResultOwner(RSLTMGR_HRESULT result) : result_(result) {}
    ~ResultOwner() {
        if (result_ != nullptr) destroy_rsltmgr_result(result_);
    }
    ResultOwner(const ResultOwner&) = delete;
    ResultOwner& operator=(const ResultOwner&) = delete;
    void destroy() {
        RSLTMGR_HRESULT result = std::exchange(result_, nullptr);
        if (result != nullptr && destroy_rsltmgr_result(result) == FALSE) {
            fatal_pmrslt_error(PMTXT_MSG_DEALLOCERROR, 0x4001A);
        }
    }

  private:
    RSLTMGR_HRESULT result_;
};

// The progress clock stands still while a result is evaluated.
class HoldProgressTime {
  public:
    HoldProgressTime() { pmifc_holdprogresstime.store(TRUE); }
    ~HoldProgressTime() { pmifc_holdprogresstime.store(FALSE); }
    HoldProgressTime(const HoldProgressTime&) = delete;
    HoldProgressTime& operator=(const HoldProgressTime&) = delete;
};

}  // namespace

void set_pmrslt_port(PmifcPort* port) { pmrslt_port.store(port); }

PmifcPort* get_pmrslt_port() { return pmrslt_port.load(); }

void set_pmrslt_retry_pause(std::chrono::milliseconds pause) {
    retry_pause_ms.store(pause.count());
}

void set_pmrslt_blank_test(PMRSLT_BLANK_TEST test) { blank_test.store(test); }

bool is_pmrslt_disk_blank(char drive) {
    const PMRSLT_BLANK_TEST test = blank_test.load();
    return test != nullptr ? test(drive) : default_blank_test(drive);
}

void reset_pmrslt() {
    last_result_code = CCBACK_RC_OK;
    retry_count = 0;
    last_info.clear();
    same_count = 0;
    auto_formats = 0;
    pmrslt_cancel_message.store(FALSE);
    pmrslt_error_skips.store(0);
    pmrslt_ea_failures.store(0);
}

void load_pmrslt_message(ULONG pmt_string, PSZ buffer, ULONG size) {
    if (load_pmtxt_string(0, pmt_string, buffer, size) != FALSE) return;
    char loaderror[256];
    load_pmtxt_string(0, PMTXT_MSG_LOADERROR, loaderror, sizeof loaderror);
    char message[300];
    std::snprintf(message, sizeof message, "%s %d.", loaderror, static_cast<int>(pmt_string));
    show_pmrslt_message(PMTXT_TITLE_ERROR, message, MB_OK | MB_ICONHAND | MB_MOVEABLE, 0);
}

void post_pmrslt_message(PCSZ buffer) {
    ULONG retries = 0;
    BOOL prompt = FALSE;
    BOOL sendtolog = FALSE;
    get_ccconfg_errors(&retries, &prompt, &sendtolog);
    if (sendtolog == FALSE || buffer == nullptr) return;
    PMIFC_POST line;
    line.msg = PMIFC_MSG_LOGTEXT;
    line.text = buffer;
    post(std::move(line));
}

USHORT show_pmrslt_message(ULONG pmt_title, PCSZ buffer, ULONG button_flags,
                           USHORT default_return) {
    return ask(pmt_title, buffer != nullptr ? buffer : "", button_flags, default_return).value;
}

USHORT display_pmrslt_window(ULONG pmt_string, PCSZ psz_text, ULONG fbuttons) {
    const ULONG answer =
        request(box_post(pmt_string, psz_text != nullptr ? psz_text : "", fbuttons));
    return answer == MBID_ERROR ? MBID_ERROR : static_cast<USHORT>(answer);
}

BOOL cancel_pmrslt_dlg() {
    const USHORT answer = show_pmrslt_message(PMTXT_TITLE_MAIN, text(PMTXT_MSG_CANCELWARN).c_str(),
                                              MB_YESNO | MB_ICONEXCLAMATION, MBID_YES);
    if (answer != MBID_YES && answer != MBID_ERROR) return FALSE;
    set_abort_status(TRUE);
    pmrslt_cancel_message.store(TRUE);
    return TRUE;
}

void send_pmrslt_cancelmsg() { log(text(PMTXT_MSG_CANCELED)); }

void fatal_pmrslt_error(ULONG pmt_string, ULONG error_num) {
    set_abort_status(TRUE);
    PMIFC_POST fatal;
    fatal.msg = PMIFC_MSG_FATAL;
    fatal.mp1 = pmt_string;
    fatal.mp2 = error_num;
    post(std::move(fatal));
    throw PMRSLT_THREAD_END{pmt_string, error_num};
}

USHORT ask_pmrslt_lastdisk() {
    const char device = backup_device();
    const std::string message =
        text(PMTXT_MSG_INSERTLAST) + " " + text(PMTXT_MSG_INDRIVE) + " " + device + ":.";
    log(message);
    // An autoloader holds the whole set: its last disk is there without anybody at the drive.
    if (is_pmformat_autoloader(device)) return MBID_OK;
    return show_pmrslt_message(PMTXT_TITLE_MAIN, message.c_str(), MB_OKCANCEL | MB_ICONASTERISK,
                               unattended() ? MBID_OK : MBID_CANCEL);
}

bool may_write_over_pmrslt_disk(char device, ULONG disknum) {
    if (is_pmformat_autoloader(device)) return true;
    const ULONG files = query_fdlogic_set_files(device, disknum);
    if (files == 0) return true;
    const std::string message = std::string("The floppy disk in drive ") + device + ": holds " +
                                std::to_string(files) +
                                (files == 1 ? " file" : " files") +
                                " of a backup set, which the new set replaces.  Use this disk?";
    post_pmrslt_message(message.c_str());
    return show_pmrslt_message(PMTXT_TITLE_MAIN, message.c_str(),
                               MB_YESNO | MB_WARNING | MB_DEFBUTTON2, MBID_YES) == MBID_YES;
}

USHORT offer_pmrslt_format(ULONG pmt_string, ULONG button_flags, USHORT default_return) {
    return offer_format(pmt_string, button_flags, default_return).value;
}

BOOL eval_pmrslt(RSLTMGR_HRESULT rsltmgr_hresult, PULONG pfskip, PBOOL pfmore) {
    ResultOwner owner(rsltmgr_hresult);
    *pfskip = PMRSLT_SKIP_NONE;

    // The user is being asked on the main window whether to cancel.
    while (pmifc_cancelwindow.load() != FALSE && !aborted()) {
        wait_abort_status(std::chrono::milliseconds(1000),
                          [] { return pmifc_cancelwindow.load() == FALSE; });
    }
    // Once the operation is being stopped nothing is repeated or asked any more.
    if (aborted()) {
        owner.destroy();
        *pfmore = FALSE;
        return FALSE;
    }

    const ULONG code = get_rsltmgr_code(rsltmgr_hresult);
    const std::string info = info_of(rsltmgr_hresult);
    last_reason = take_dos_error_reason();
    retry_count = code == last_result_code ? retry_count + 1 : 0;
    same_count = code == last_result_code && info == last_info ? same_count + 1 : 0;
    last_result_code = code;
    last_info = info;
    if (code != CCBACK_RC_UNFORMATTED) auto_formats = 0;

    HoldProgressTime hold;
    if (code == 0) {
        // The result manager could not create the record.
        log(text(PMTXT_MSG_RSLTMGRFATAL));
        fatal_pmrslt_error(PMTXT_MSG_FATAL, 0x40017);
    }

    const Outcome outcome = act(find_rule(code), code, info, pfskip);
    owner.destroy();

    if (outcome.cancel && !aborted()) {
        if (cancel_pmrslt_dlg() == FALSE && !aborted()) {
            *pfmore = TRUE;
            return TRUE;
        }
    }
    if (outcome.stop || outcome.cancel || aborted()) {
        *pfmore = FALSE;
        return FALSE;
    }
    return outcome.repeat;
}

std::string printable_pmrslt_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

bool write_pmrslt_logfile(const std::vector<std::string>& lines) {
    const std::string path = platform::state_dir() + "/Corvane.log";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = true;
    for (const std::string& text : lines) {
        // A name from a set (or a drive) may hold CR, LF or ESC: it must not make lines of its
        // own in the log, nor reach a terminal that shows the log.
        const std::string line = printable_pmrslt_text(text);
        written = written && std::fwrite(line.data(), 1, line.size(), file) == line.size() &&
                  std::fwrite("\r\n", 1, 3, file) == 3;
    }
    return std::fclose(file) == 0 && written;
}

}  // namespace opctl
