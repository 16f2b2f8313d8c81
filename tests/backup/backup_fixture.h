// Backups of real folder trees through the engine steps: C: is a folder of the test's scratch
// directory (or of a tmpfs where large EAs are needed), A: an image-set folder. A driver calls the
// steps in the order and with the repeats of the backup operation thread, and answers the
// results the way an image-set autoloader run does: a disk request is answered by repeating the
// step, an unformatted disk is formatted, locked or missing files are retried and then skipped.
// Sets are read back through the floppy logical layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/ccback.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "fakes/xattr_dir.h"
#include "fileset/ccfilset.h"
#include "media/cvext.h"
#include "../media/fdlogic_fixture.h"

namespace bktest {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

enum class Step { Init, First, Open, Transfer, Close, Skip, Next, End };

inline const char* step_name(Step s) {
    switch (s) {
        case Step::Init:
            return "init";
        case Step::First:
            return "first";
        case Step::Open:
            return "open";
        case Step::Transfer:
            return "transfer";
        case Step::Close:
            return "close";
        case Step::Skip:
            return "skip";
        case Step::Next:
            return "next";
        case Step::End:
            return "end";
    }
    return "?";
}

// One result the driver evaluated.
struct Event {
    Step step;
    ULONG code;
    std::string info;   // the information as text (without a terminating zero)
    std::string entry;  // the engine's current name when the result came
};

// What the driver does with a result besides its usual answer.
enum class Answer { Usual, Cancel };

// One entry of a set read back: its record, its data and its EAs.
struct ReadEa {
    std::string name;
    Bytes value;
    ULONG state;
};
// Bytes of the index record of the set's extension entry (media/cvext.h).
inline constexpr ULONG kExtensionRecord = FDLOGIC_ENTRY_RECORD_SIZE + sizeof CVEXT_ENTRY_NAME - 1;

struct ReadEntry {
    std::string name;
    UCHAR flags;
    ULONG osflags;
    CVTIME_TIMESTAMP create_time, read_time, write_time;
    ULONG filedatalen;
    ULONG state;
    Bytes data;
    std::vector<ReadEa> eas;
    std::string path;  // rebuilt from the listings
};

class BackupRun : public fdltest::FdlogicDisks {
  protected:
    void SetUp() override {
        fdltest::FdlogicDisks::SetUp();
        ASSERT_TRUE(init_rsltmgr(RSLTMGR_HEAP_SIZE));
        ASSERT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), 0u);
        src = dir / "src";
        fs::create_directories(src);
        bind_source(src);
        reset_ccconfg();
        set_logical_backup_device('A');
        set_physical_backup_device(6);
        set_ccconfg_compression(0);
        set_abort_status(FALSE);
        set_ccback_log([this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override {
        set_ccback_log(nullptr);
        set_ccback_source_reader(nullptr);
        set_abort_status(FALSE);
        if (tree != nullptr) destroy_ccfilset_dirtree(tree);
        tree = nullptr;
        deinit_ccfilset();
        deinit_rsltmgr();
        std::error_code ec;
        if (!shm.empty()) fs::remove_all(shm, ec);
        fdltest::FdlogicDisks::TearDown();
    }

    void bind_source(const fs::path& folder) {
        src = folder;
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('C', src.string()));
    }
    // C: moves to a tmpfs folder for attributes larger than ext4 keeps; false when there is none.
    bool source_on_tmpfs() {
        shm = fakes::xattr_scratch_dir();
        if (shm.empty()) return false;
        bind_source(shm);
        return true;
    }

    // The set's media type, as the configuration names it, and the image set of A: with its
    // first disk formatted, as the operation thread's media check leaves it.
    void use_media(ULONG mediaid) {
        static const std::map<ULONG, USHORT> device = {{1, 3}, {2, 5}, {3, 6}, {4, 4}};
        set_physical_backup_device(device.at(mediaid));
        use_set(mediaid, 1);
    }

    fs::path put(const std::string& rel, const Bytes& data) {
        const fs::path p = src / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return p;
    }
    fs::path mkdir(const std::string& rel) {
        fs::create_directories(src / rel);
        return src / rel;
    }

    // Scans C: into a new tree and selects all of it.
    void scan() {
        if (tree != nullptr) destroy_ccfilset_dirtree(tree);
        tree = nullptr;
        ASSERT_EQ(create_ccfilset_dirtree(&tree), 0u);
        ASSERT_EQ(ccback_set_default_drive('C'), CCBACK_SCAN_OK);
        ASSERT_EQ(ccback_build(tree), CCBACK_SCAN_OK);
        ASSERT_EQ(select_ccfilset_dir(tree, nullptr, 0, 1), 0u);
    }

    // ---- The driver ----------------------------------------------------------------------------

    // Runs one step until the evaluation stops repeating it.
    template <class F>
    void step(Step s, F call) {
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 200) << "step " << step_name(s) << " repeated without end";
            RSLTMGR_HRESULT r = call();
            if (!evaluate(s, r)) return;
        }
    }

    // The evaluation, as the operation thread's evaluation answers an autoloader run. Returns
    // whether the step is to be called again.
    bool evaluate(Step s, RSLTMGR_HRESULT r) {
        fskip = 0;
        Event e{s, get_rsltmgr_code(r), {}, current_name()};
        if (r != nullptr && r->InfoSize > 0) {
            e.info.assign(reinterpret_cast<const char*>(r->Info), r->InfoSize);
            if (!e.info.empty() && e.info.back() == 0) e.info.pop_back();
        }
        destroy_rsltmgr_result(r);
        events.push_back(e);
        const bool repeated = e.code == last_code;
        same_count = repeated ? same_count + 1 : 0;
        last_code = e.code;
        const bool aborted = get_abort_status() != FALSE;
        if (on_result && on_result(e) == Answer::Cancel) {
            set_abort_status(TRUE);
            fmore = FALSE;
            return false;
        }
        switch (e.code) {
            case CCBACK_RC_OK:
            case CCBACK_RC_EA_FAILED:
                return false;
            case CCBACK_RC_NO_MORE_FILES:
                fmore = FALSE;
                return false;
            case CCBACK_RC_INSERT_DISK:
                if (aborted) return stop();
                disk_requests.push_back(std::stoul(e.info));
                return true;
            case CCBACK_RC_UNFORMATTED:
                if (aborted) return stop();
                ++formats;
                format_disk(loaded_disk(), media);
                return true;
            case CCBACK_RC_NO_MEDIA:
            case CCBACK_RC_DEFECTIVE:
            case CCBACK_RC_WRITE_PROTECTED:
            case CCBACK_RC_WRONG_FORMAT:
                if (aborted || same_count > 3) return stop();
                return true;  // the test's on_result has put the fault right
            case CCBACK_RC_FILE_NOT_FOUND:
            case CCBACK_RC_SHARING:
            case CCBACK_RC_OPEN_FAILED:
            case CCBACK_RC_ACCESS_DENIED:
                if (aborted) return stop();
                if (same_count < retries) return true;
                fskip = 1;
                return false;
            case CCBACK_RC_NOTHING_SELECTED:
            case CCBACK_RC_MEDIA_FULL:
            case CCBACK_RC_SYSTEM_ERROR:
                set_abort_status(TRUE);
                return stop();
            case CCBACK_RC_INTERNAL:
                if (!aborted)
                    ADD_FAILURE() << "internal error " << e.info << " at " << step_name(s);
                return stop();
            default:
                ADD_FAILURE() << "unexpected result " << std::hex << e.code << " at "
                              << step_name(s);
                return stop();
        }
    }
    bool stop() {
        fmore = FALSE;
        return false;
    }

    std::string current_name() {
        std::string name(CCMAXPATH, '\0');
        ccback_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name.data(),
                         0);
        return name.c_str();
    }

    // The backup operation thread's loop for one drive.
    void run_backup() {
        events.clear();
        disk_requests.clear();
        fmore = TRUE;
        fskip = 0;
        last_code = 3;
        same_count = 0;
        h = nullptr;
        step(Step::Init, [&] { return init_ccback('C', "", &h, tree); });
        if (fmore) {
            step(Step::First, [&] { return ccback_find_first_selected(h); });
            while (fmore) {
                step(Step::Open, [&] { return ccback_open_backup(h); });
                if (twice && fmore && fskip == 0)
                    step(Step::Open, [&] { return ccback_open_backup(h); });
                if (fmore && fskip == 0)
                    step(Step::Transfer, [&] { return ccback_backup_file(h); });
                if (twice && fmore && fskip == 0) {
                    step(Step::Transfer, [&] { return ccback_backup_file(h); });
                }
                if (fskip == 0) step(Step::Close, [&] { return ccback_close_backup(h, 0); });
                if (twice && fskip == 0)
                    step(Step::Close, [&] { return ccback_close_backup(h, 0); });
                if (fmore && fskip == 1) step(Step::Skip, [&] { return skip_ccback_file(h); });
                if (fmore) step(Step::Next, [&] { return ccback_find_next_selected(h); });
            }
        }
        step(Step::End, [&] { return deinit_ccback(h); });
        if (ccback_session_active()) {
            // The evaluation stopped the session end (a cancel): the last call releases it.
            set_abort_status(TRUE);
            evaluate(Step::End, deinit_ccback(h));
            EXPECT_FALSE(ccback_session_active());
        }
        set_abort_status(FALSE);
    }

    std::vector<Event> events_of(Step s) const {
        std::vector<Event> out;
        for (const Event& e : events) {
            if (e.step == s) out.push_back(e);
        }
        return out;
    }

    // ---- Reading back ---------------------------------------------------------------------------

    // The whole set as the layer reads it, with each entry's path rebuilt from the listings.
    // read_set: the data of the set's extension entry (empty for a set without one).
    Bytes extension;

    std::vector<ReadEntry> read_set() {
        std::vector<ReadEntry> out;
        extension.clear();
        ULONG disks = 0;
        const ULONG rc = init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, media, &disks);
        EXPECT_EQ(rc, FDLOGIC_RC_OK) << "the set does not open";
        if (rc != FDLOGIC_RC_OK) return out;
        std::vector<BYTE> buf(512000);
        FDLOGIC_HVOLENTRY e = nullptr;
        char name[300];
        ReadEntry r{};
        ULONG size = 0, compr = 0, neas = 0, disk = 0;
        ULONG st =
            get_fdlogic_first(vol, &e, name, sizeof name, &r.flags, &r.osflags, &r.create_time,
                              &r.read_time, &r.write_time, &size, &compr, &neas, &disk, &r.state);
        while (st == FDLOGIC_RC_OK) {
            r.name = name;
            r.filedatalen = e->filedatalen;
            FDLOGIC_HFILE fh = nullptr;
            EXPECT_EQ(openread_fdlogic_file(vol, &fh, e), FDLOGIC_RC_OK);
            get(fh, size, r.data, buf);
            FDLOGIC_HEAENTRY ea = nullptr;
            ULONG ealen = 0, eastate = 0;
            for (ULONG earc = get_fdlogic_firstea(fh, &ea, name, sizeof name, &ealen, &eastate);
                 earc == FDLOGIC_RC_OK;
                 earc = get_fdlogic_nextea(ea, &ea, name, sizeof name, &ealen, &eastate)) {
                ReadEa v{name, {}, eastate};
                FDLOGIC_HEA hea = nullptr;
                EXPECT_EQ(openread_fdlogic_ea(fh, &hea, ea), FDLOGIC_RC_OK);
                get(hea, ea->bytecount, v.value, buf);
                close_fdlogic_ea(fh, hea, 0);
                r.eas.push_back(v);
            }
            close_fdlogic_file(vol, fh, 0);
            // The extension entry is the set's, not the user's: kept apart.
            if (out.empty() && extension.empty() && cvext_is_extension_entry(e)) {
                extension = r.data;
            } else {
                out.push_back(r);
            }
            r = ReadEntry{};
            st = get_fdlogic_next(e, &e, name, sizeof name, &r.flags, &r.osflags, &r.create_time,
                                  &r.read_time, &r.write_time, &size, &compr, &neas, &disk,
                                  &r.state);
        }
        deinit_fdlogic(vol);
        vol = nullptr;
        rebuild_paths(out);
        return out;
    }

    // The reader's rule: the root's listing, then each subdirectory's listing in order of
    // appearance, each followed depth first by the listings below it. A state-2 entry holds
    // nothing; a directory with state 2 or 4 has no listing.
    static void rebuild_paths(std::vector<ReadEntry>& entries) {
        std::size_t next = 0;
        std::function<void(const std::string&)> listing = [&](const std::string& dir) {
            std::vector<std::size_t> subdirs;
            while (next < entries.size()) {
                ReadEntry& r = entries[next++];
                r.path = dir + "\\" + r.name;
                if ((r.flags & 0x20) && r.state != 2 && r.state != 4) subdirs.push_back(next - 1);
                if (r.flags & 0x40) break;
            }
            for (std::size_t i : subdirs) listing(entries[i].path);
        };
        listing("");
        EXPECT_EQ(next, entries.size()) << "records left over after the last listing";
    }

    static const ReadEntry* find(const std::vector<ReadEntry>& set, const std::string& path) {
        for (const ReadEntry& r : set) {
            if (r.path == path) return &r;
        }
        return nullptr;
    }
    // The entry at `path`, which must be in the set: one that is not fails the test and reads as
    // an empty entry, so that the test fails instead of dereferencing nothing.
    static const ReadEntry& entry(const std::vector<ReadEntry>& set, const std::string& path) {
        if (const ReadEntry* r = find(set, path)) return *r;
        ADD_FAILURE() << path << " is not in the set";
        static const ReadEntry missing{};
        return missing;
    }

    fs::path src;
    fs::path shm;
    CCFILSET_HANDLE tree = nullptr;
    CCBACK_HBACK h = nullptr;
    std::vector<std::string> log;
    std::vector<Event> events;
    std::vector<ULONG> disk_requests;
    std::function<Answer(const Event&)> on_result;
    ULONG retries = 1;   // repetitions of a failing open before the entry is skipped
    bool twice = false;  // every open, transfer and close is called once more after it succeeded
    ULONG fskip = 0;
    BOOL fmore = TRUE;
    ULONG last_code = 3;
    ULONG same_count = 0;
};

}  // namespace bktest
