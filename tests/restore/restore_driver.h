// Drives the restore steps in the order the restore operation thread calls them, repeating a
// step for as long as an evaluation modelled on the result evaluation asks: a retried code is
// repeated a few times and then skipped, a skip code skips the item, a stop code ends the run,
// and a question (another disk, a full drive, an existing file) goes to the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/rsltmgr.h"
#include "restore/ccrest.h"

namespace resttest {

class RestoreDriver {
  public:
    explicit RestoreDriver(CCREST_HREST handle) : h_(handle) {}

    // One result other than success, with the item it came from.
    struct Event {
        ULONG code;
        std::string info;
        std::string item;
    };

    ULONG policy = CCREST_OVERWRITE_YES;
    ULONG retries = 2;  // repetitions of a retried code before the item is skipped
    // Another disk, a full drive, no media: true repeats the step (the test has done what the
    // user would), false cancels the run. Default: cancel.
    std::function<bool(ULONG code, const std::string& info)> ask;
    // An existing target under the Prompt policy: true overwrites, false keeps it. Default: keep.
    std::function<bool(const std::string& path)> overwrite;
    // Called before every step with its name ("open", "restore", "close", "next").
    std::function<void(const char* step)> before_step;

    std::vector<Event> events;
    bool cancelled = false;
    bool stopped = false;  // a stop code ended the run
    int steps = 0;

    // The walk and the four steps of every item, until the walk ends or the run stops. The
    // session stays open.
    void run() {
        ULONG skip = 0;
        bool more = true;
        while (step(
            "first", [&] { return ccrest_find_first_selected(h_); }, skip, more)) {
        }
        while (more) {
            skip = 0;
            ULONG item_policy = policy;
            bool repeat = true;
            while (repeat) {
                if (skip == 2) {
                    item_policy = CCREST_OVERWRITE_YES;
                    skip = 0;
                }
                repeat = step(
                    "open", [&] { return ccrest_open_restore(h_, item_policy); }, skip, more);
            }
            if (more && skip == 0) {
                while (step(
                    "restore", [&] { return ccrest_restore_file(h_); }, skip, more)) {
                }
            }
            if (more) {
                while (step(
                    "close", [&] { return ccrest_close_restore(h_); }, skip, more)) {
                }
            }
            if (more) {
                while (step(
                    "next", [&] { return ccrest_find_next_selected(h_); }, skip, more)) {
                }
            }
        }
    }

    std::vector<ULONG> codes() const {
        std::vector<ULONG> out;
        for (const Event& e : events) out.push_back(e.code);
        return out;
    }
    // The events of one code.
    std::vector<Event> of(ULONG code) const {
        std::vector<Event> out;
        for (const Event& e : events) {
            if (e.code == code) out.push_back(e);
        }
        return out;
    }

  private:
    template <class Step>
    bool step(const char* name, Step call, ULONG& skip, bool& more) {
        if (before_step) before_step(name);
        ++steps;
        if (steps > 100000) {
            ADD_FAILURE() << "the steps do not end";
            more = false;
            return false;
        }
        return evaluate(call(), skip, more);
    }

    static std::string info_of(RSLTMGR_HRESULT r) {
        char buf[CCREST_PATHSIZE + 1] = {};
        get_rsltmgr_info(r, buf, CCREST_PATHSIZE);
        return std::string(buf, ::strnlen(buf, CCREST_PATHSIZE));
    }

    // Returns whether to repeat the step; sets skip (1 skip the item, 2 overwrite) and more.
    bool evaluate(RSLTMGR_HRESULT r, ULONG& skip, bool& more) {
        skip = 0;
        if (r == nullptr) {
            ADD_FAILURE() << "null result";
            more = false;
            return false;
        }
        const ULONG code = get_rsltmgr_code(r);
        const std::string info = info_of(r);
        EXPECT_EQ(destroy_rsltmgr_result(r), TRUE);
        count_ = code == last_ ? count_ + 1 : 0;
        last_ = code;
        if (code == CCREST_RC_OK) return false;
        char item[CCREST_PATHSIZE];
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, item,
                         FALSE);
        if (code != CCREST_RC_NO_MORE_FILES) events.push_back({code, info, item});
        switch (code) {
            case CCREST_RC_NO_MORE_FILES:
                more = false;
                return false;
            case CCREST_RC_INSERT_DISK:
            case CCREST_RC_DRIVE_FULL:
            case CCREST_RC_NO_MEDIA:
            case CCREST_RC_UNFORMATTED:
            case CCREST_RC_DEFECTIVE:
                if (ask && ask(code, info)) return true;
                cancelled = true;
                more = false;
                return false;
            case CCREST_RC_INVALID_NAME:
            case CCREST_RC_CORRUPTED:
            case CCREST_RC_PATH_NOT_FOUND:
            case CCREST_RC_NOT_OVERWRITTEN:
                skip = 1;
                return false;
            case CCREST_RC_EA_FAILED:
            case CCREST_RC_SET_DAMAGED:
                return false;
            case CCREST_RC_FILE_NOT_FOUND:
            case CCREST_RC_SHARING:
            case CCREST_RC_OPEN_FAILED:
            case CCREST_RC_ACCESS_DENIED:
                if (count_ <= retries) return true;
                skip = 1;
                return false;
            case CCREST_RC_FILE_EXISTS:
                if (overwrite && overwrite(info)) {
                    skip = 2;
                    return true;
                }
                skip = 1;
                return false;
            case CCREST_RC_NOTHING_SELECTED:
            case CCREST_RC_DISK_FULL:
            case CCREST_RC_SYSTEM_ERROR:
            case CCREST_RC_UNREADABLE:
                stopped = true;
                more = false;
                return false;
            default:
                ADD_FAILURE() << "result 0x" << std::hex << code << " " << info;
                more = false;
                return false;
        }
    }

    CCREST_HREST h_;
    ULONG last_ = CCREST_RC_OK;
    ULONG count_ = 0;
};

}  // namespace resttest
