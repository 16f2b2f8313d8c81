// Backup sets on floppy image sets for the floppy logical layer's tests: A: is bound to an
// image-set folder in the test's scratch directory; disks are formatted with the floppy device
// layer (once per media type, then copied); helpers write a whole set the way the backup engine
// does and read it back the way the restore engine does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/fdphys.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "fakes/sandbox.h"
#include "media/fdlogic.h"
#include "platform/dosfile.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"

namespace fdltest {

namespace fs = std::filesystem;

inline platform::FloppyDriveType drive_type_of(ULONG mediaid) {
    switch (mediaid) {
        case 1:
            return platform::FloppyDriveType::k360K;
        case 2:
            return platform::FloppyDriveType::k720K;
        case 4:
            return platform::FloppyDriveType::k1_2M;
        default:
            return platform::FloppyDriveType::k1_44M;
    }
}

struct TestEa {
    std::string name;
    std::vector<BYTE> value;
    ULONG eastate = 0;
};

struct TestEntry {
    std::string name;
    UCHAR flags = 0x07;
    ULONG osflags = 0x20;
    CVTIME_TIMESTAMP create_time = 0, read_time = 0, write_time = 0;
    ULONG filestate = 0;
    std::vector<BYTE> data;
    std::vector<TestEa> eas;
};

class FdlogicDisks : public fakes::Sandbox {
  protected:
    void TearDown() override {
        if (vol != nullptr) deinit_fdlogic(vol);
        vol = nullptr;
        fakes::Sandbox::TearDown();
    }

    // A: becomes an image-set folder for a set of media type `mediaid`, its disks 1..formatted
    // already formatted.
    void use_set(ULONG mediaid, ULONG formatted = 0) {
        media = mediaid;
        set_dir = dir / "set";
        fs::create_directories(set_dir);
        auto& table = platform::DriveTable::instance();
        ASSERT_TRUE(table.bind_floppy('A', set_dir.string()));
        ASSERT_TRUE(table.set_drive_type('A', drive_type_of(mediaid)));
        for (ULONG n = 1; n <= formatted; ++n) format_disk(n, mediaid);
    }

    fs::path disk_path(ULONG n) const { return set_dir / platform::floppy_imageset_name(n); }

    // Disk n of the set, where the drive has it now (a new set's disks lie in a working folder
    // until the set is complete), becomes a freshly formatted disk of media type `mediaid`.
    void format_disk(ULONG n, ULONG mediaid) {
        const platform::FloppyImageSet drive(set_dir.string(), drive_type_of(mediaid));
        fs::copy_file(template_of(mediaid), drive.disk_path(n),
                      fs::copy_options::overwrite_existing);
    }

    ULONG loaded_disk() const {
        auto drive = platform::open_floppy_drive('A');
        return drive ? drive->current_disk() : 0;
    }

    // The files in the root directory of disk n, upper-case 8.3 names.
    std::vector<std::string> files_on(ULONG n) {
        auto drive = platform::open_floppy_drive('A');
        drive->select_disk(n);
        platform::Fat12Volume volume(*drive);
        if (volume.mount() != 0) return {};
        std::vector<std::string> names;
        for (const platform::Fat12Entry& e : volume.list()) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The bytes of file `name` on disk n (empty when absent).
    std::vector<BYTE> file_on(ULONG n, const std::string& name) {
        select_fdlogic_disk('A', n);
        HFILE hf = 0;
        ULONG action = 0;
        std::vector<BYTE> out;
        if (DosOpen(("A:" + name).c_str(), &hf, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                    OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr) != 0) {
            return out;
        }
        BYTE buf[8192];
        ULONG got = 0;
        while (DosRead(hf, buf, sizeof buf, &got) == 0 && got != 0)
            out.insert(out.end(), buf, buf + got);
        DosClose(hf);
        return out;
    }

    // Overwrites bytes of file `name` on disk n in place.
    void patch_file_on(ULONG n, const std::string& name, ULONG offset,
                       std::span<const BYTE> bytes) {
        select_fdlogic_disk('A', n);
        HFILE hf = 0;
        ULONG action = 0, actual = 0;
        ASSERT_EQ(DosOpen(("A:" + name).c_str(), &hf, &action, 0, FILE_NORMAL,
                          OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE, nullptr),
                  0u);
        ASSERT_EQ(DosSetFilePtr(hf, static_cast<LONG>(offset), FILE_BEGIN, &actual), 0u);
        ASSERT_EQ(DosWrite(hf, bytes.data(), static_cast<ULONG>(bytes.size()), &actual), 0u);
        ASSERT_EQ(actual, bytes.size());
        DosClose(hf);
    }

    // Replaces file `name` on disk n by `bytes`.
    void put_file_on(ULONG n, const std::string& name, std::span<const BYTE> bytes) {
        select_fdlogic_disk('A', n);
        HFILE hf = 0;
        ULONG action = 0, actual = 0;
        ASSERT_EQ(DosOpen(("A:\\" + name).c_str(), &hf, &action, ULONG(bytes.size()), FILE_NORMAL,
                          OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                          OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE, nullptr),
                  0u);
        if (!bytes.empty()) {
            ASSERT_EQ(DosWrite(hf, bytes.data(), ULONG(bytes.size()), &actual), 0u);
        }
        DosClose(hf);
    }

    void delete_file_on(ULONG n, const std::string& name) {
        select_fdlogic_disk('A', n);
        ASSERT_EQ(DosForceDelete(("A:" + name).c_str()), 0u);
    }

    // Writing the way the backup engine does. A disk the autoloader hands out blank is formatted
    // when the layer reports it unformatted, and the step repeated; every other status other
    // than 2 and 3 fails the test.
    ULONG settle(ULONG rc) {
        if (rc == FDLOGIC_RC_UNFORMATTED && autoformat) {
            ++formats;
            format_disk(loaded_disk(), media);
        }
        return rc;
    }

    template <class H>
    void put(H handle, std::span<const BYTE> data, ULONG chunk = 524288) {
        while (!data.empty()) {
            const ULONG n = static_cast<ULONG>(std::min<std::size_t>(chunk, data.size()));
            ULONG disk = 0, taken = 0;
            ULONG rc = write_any(handle, data.data(), n, &disk, &taken);
            data = data.subspan(taken);
            if (rc == FDLOGIC_RC_DISK_FULL) {
                ++disk_changes;
                continue;
            }
            while (rc != FDLOGIC_RC_OK) {
                ASSERT_EQ(settle(rc), FDLOGIC_RC_UNFORMATTED) << "writing failed";
                rc = rewrite_any(handle, &disk);
            }
        }
    }

    void write_set(const std::vector<TestEntry>& entries, ULONG comprid, ULONG chunk = 524288) {
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, comprid, media, &disks),
                  FDLOGIC_RC_OK);
        for (const TestEntry& e : entries) {
            FDLOGIC_HFILE fh = nullptr;
            ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, e.name.c_str(), ULONG(e.name.size()),
                                             e.flags, e.osflags, e.create_time, e.read_time,
                                             e.write_time, ULONG(e.data.size())),
                      FDLOGIC_RC_OK);
            put(fh, e.data, chunk);
            for (const TestEa& ea : e.eas) {
                FDLOGIC_HEA hea = nullptr;
                ASSERT_EQ(openwrite_fdlogic_ea(fh, ea.name.c_str(), ULONG(ea.name.size()),
                                               ULONG(ea.value.size()), &hea),
                          FDLOGIC_RC_OK);
                put(hea, ea.value, chunk);
                ASSERT_EQ(close_fdlogic_ea(fh, hea, ea.eastate), FDLOGIC_RC_OK);
            }
            ASSERT_EQ(close_fdlogic_file(vol, fh, e.filestate), FDLOGIC_RC_OK);
        }
        finish_set();
    }

    void finish_set() {
        ULONG rc;
        while ((rc = flush_fdlogic_mediabuffer(vol)) != FDLOGIC_RC_OK) {
            // A compressed stream still being coded may complete a disk on the way.
            if (rc == FDLOGIC_RC_DISK_FULL) {
                ++disk_changes;
                continue;
            }
            ASSERT_EQ(settle(rc), FDLOGIC_RC_UNFORMATTED);
        }
        while ((rc = querry_fdlogic_indexusage(vol)) != FDLOGIC_RC_OK) {
            ASSERT_EQ(rc, FDLOGIC_RC_DISK_FULL);
            ++index_moves;
        }
        while ((rc = write_fdlogic_indexfile(vol)) != FDLOGIC_RC_OK) {
            ASSERT_EQ(settle(rc), FDLOGIC_RC_UNFORMATTED);
        }
        ASSERT_EQ(deinit_fdlogic(vol), FDLOGIC_RC_OK);
        vol = nullptr;
    }

    // Opens the set for reading, reads every entry with its EAs the way the restore engine does
    // and compares with `entries`.
    void read_and_compare(const std::vector<TestEntry>& entries, ULONG chunk = 512000) {
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, media, &disks), FDLOGIC_RC_OK);
        std::vector<BYTE> buf(chunk);
        FDLOGIC_HVOLENTRY e = nullptr;
        char name[300];
        UCHAR flags = 0;
        ULONG osflags = 0, size = 0, compr = 0, neas = 0, disk = 0, state = 0;
        CVTIME_TIMESTAMP ct = 0, rt = 0, wt = 0;
        ULONG rc = get_fdlogic_first(vol, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt,
                                     &size, &compr, &neas, &disk, &state);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            ASSERT_EQ(rc, FDLOGIC_RC_OK) << "entry " << i;
            const TestEntry& want = entries[i];
            SCOPED_TRACE("entry " + std::to_string(i) + " " + want.name);
            EXPECT_EQ(name, want.name);
            EXPECT_EQ(flags & 0x7F, want.flags & 0x7F);
            EXPECT_EQ(osflags, want.osflags & 0xFF);
            EXPECT_EQ(size, want.data.size());
            EXPECT_EQ(neas, want.eas.size());
            EXPECT_EQ(state, want.filestate);
            EXPECT_EQ(ct, want.create_time);
            EXPECT_EQ(wt, want.write_time);
            FDLOGIC_HFILE fh = nullptr;
            ASSERT_EQ(openread_fdlogic_file(vol, &fh, e), FDLOGIC_RC_OK);
            std::vector<BYTE> got;
            get(fh, size, got, buf);
            EXPECT_TRUE(got == want.data) << "data differs";
            FDLOGIC_HEAENTRY ea = nullptr;
            ULONG ealen = 0, eastate = 0;
            ULONG earc = get_fdlogic_firstea(fh, &ea, name, sizeof name, &ealen, &eastate);
            for (const TestEa& wantea : want.eas) {
                ASSERT_EQ(earc, FDLOGIC_RC_OK);
                EXPECT_EQ(name, wantea.name);
                EXPECT_EQ(eastate, wantea.eastate);
                ASSERT_EQ(ealen, wantea.value.size());
                FDLOGIC_HEA hea = nullptr;
                ASSERT_EQ(openread_fdlogic_ea(fh, &hea, ea), FDLOGIC_RC_OK);
                std::vector<BYTE> value;
                get(hea, ea->bytecount, value, buf);
                EXPECT_TRUE(value == wantea.value) << "EA " << wantea.name << " differs";
                ASSERT_EQ(close_fdlogic_ea(fh, hea, 0), FDLOGIC_RC_OK);
                earc = get_fdlogic_nextea(ea, &ea, name, sizeof name, &ealen, &eastate);
            }
            EXPECT_EQ(earc, FDLOGIC_RC_NO_MORE_EAS);
            ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
            rc = get_fdlogic_next(e, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt, &size,
                                  &compr, &neas, &disk, &state);
        }
        EXPECT_EQ(rc, FDLOGIC_RC_END_OF_LIST);
        deinit_fdlogic(vol);
        vol = nullptr;
    }

    template <class H>
    void get(H handle, ULONG size, std::vector<BYTE>& out, std::vector<BYTE>& buf) {
        while (out.size() < size) {
            const ULONG n =
                static_cast<ULONG>(std::min<std::size_t>(buf.size(), size - out.size()));
            ULONG disk = 0, got = 0;
            const ULONG rc = read_any(handle, buf.data(), n, &disk, &got);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            ASSERT_EQ(rc, FDLOGIC_RC_OK) << "reading stopped at " << out.size() << " of " << size;
        }
    }

    static ULONG write_any(FDLOGIC_HFILE h, const BYTE* b, ULONG n, PULONG d, PULONG w) {
        return write_fdlogic_file(h, b, n, d, w);
    }
    static ULONG write_any(FDLOGIC_HEA h, const BYTE* b, ULONG n, PULONG d, PULONG w) {
        return write_fdlogic_ea(h, b, n, d, w);
    }
    static ULONG rewrite_any(FDLOGIC_HFILE h, PULONG d) { return rewrite_fdlogic_file(h, d); }
    static ULONG rewrite_any(FDLOGIC_HEA h, PULONG d) { return rewrite_fdlogic_ea(h, d); }
    static ULONG read_any(FDLOGIC_HFILE h, PBYTE b, ULONG n, PULONG d, PULONG r) {
        return read_fdlogic_file(h, b, n, d, r);
    }
    static ULONG read_any(FDLOGIC_HEA h, PBYTE b, ULONG n, PULONG d, PULONG r) {
        return read_fdlogic_ea(h, b, n, d, r);
    }

    // A formatted disk image of media type `mediaid`, made once per test with the device layer.
    fs::path template_of(ULONG mediaid) {
        auto found = templates.find(mediaid);
        if (found != templates.end()) return found->second;
        const fs::path image = dir / ("format" + std::to_string(mediaid) + ".img");
        std::ofstream(image, std::ios::binary).flush();  // a disk in the drive, never formatted
        auto& table = platform::DriveTable::instance();
        const std::optional<platform::FloppyBinding> old = table.floppy('B');
        table.bind_floppy('B', image.string());
        table.set_drive_type('B', drive_type_of(mediaid));
        FDPHYS_HFMT hfmt = nullptr;
        ULONG tracks = 0;
        EXPECT_EQ(start_fdphys_standardformat('B', USHORT(mediaid), &hfmt, &tracks), FDPHYS_RC_OK);
        for (ULONG t = 0; t < tracks; ++t) EXPECT_EQ(format_fdphys_track(hfmt, t), FDPHYS_RC_OK);
        EXPECT_EQ(end_fdphys_format(hfmt, FDPHYS_END_WRITE), FDPHYS_RC_OK);
        table.unbind('B');
        templates[mediaid] = image;
        return image;
    }

    fs::path set_dir;
    ULONG media = 3;
    FDLOGIC_HVOLUME vol = nullptr;
    bool autoformat = true;
    int formats = 0;
    int disk_changes = 0;
    int index_moves = 0;
    std::map<ULONG, fs::path> templates;
};

// The names of blocks first to last.
inline std::vector<std::string> blocks(ULONG first, ULONG last) {
    std::vector<std::string> out;
    for (ULONG id = first; id <= last; ++id) out.push_back(fakes::block_name(id));
    return out;
}

// The index and its copy, as files_on() lists them.
inline std::vector<std::string> index_files() { return {"BAKINDEX.CVB", "BAKINDEX.CVR"}; }

// The names with the index and its copy among them, in the order files_on() lists them.
inline std::vector<std::string> with_index(std::vector<std::string> names) {
    names.insert(names.end(), {"BAKINDEX.CVB", "BAKINDEX.CVR"});
    std::sort(names.begin(), names.end());
    return names;
}

inline TestEntry entry(std::string name, std::vector<BYTE> data, std::vector<TestEa> eas = {}) {
    TestEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.eas = std::move(eas);
    return e;
}

}  // namespace fdltest
