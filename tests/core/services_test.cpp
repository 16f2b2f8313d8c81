// The small core services: abort flag, trace log, hard-drive enumeration, configuration record,
// profile access.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "core/hdinfo.h"
#include "core/trace.h"
#include "fakes/files.h"
#include "fakes/sandbox.h"
#include "fakes/scratch_dir.h"
#include "platform/drives.h"
#include "platform/profile.h"

namespace fs = std::filesystem;

namespace {

// The process-wide state these services keep (abort flag, drive table, configuration record,
// home folder) is reset around each test that touches it.
using Abort = fakes::Sandbox;
using Hdinfo = fakes::Sandbox;
using Ccconfg = fakes::Sandbox;
using Ccinit = fakes::Sandbox;

// In a fresh sandbox the flag starts FALSE.
TEST_F(Abort, FlagIsStoredAndCleared) {
    EXPECT_EQ(get_abort_status(), FALSE);
    set_abort_status(TRUE);
    EXPECT_EQ(get_abort_status(), TRUE);
    set_abort_status(FALSE);
    EXPECT_EQ(get_abort_status(), FALSE);
}

// With mask 8, init_trace returns 1, trace_traceid stays 0 and logging returns 1 without writing
// anything.
TEST(Trace, MaskAndPathLengthRules) {
    const fs::path dir = fakes::scratch_dir();
    EXPECT_EQ(init_trace((dir.string() + "/").c_str(), 8), 1u);
    EXPECT_EQ(trace_traceid, 0u);
    EXPECT_EQ(log_trace_point("ignored"), 1u);

    std::string longpath = dir.string() + "/";
    // The padding is computed so that the path, including both slashes, is exactly 199 characters:
    // a 199-character path is accepted (0) and one character more returns 2.
    longpath += std::string(199 - longpath.size() - 1, 'p') + "/";
    ASSERT_EQ(longpath.size(), 199u);
    fs::create_directories(longpath);
    EXPECT_EQ(init_trace(longpath.c_str(), 1), 0u);
    EXPECT_EQ(init_trace((longpath + "x").c_str(), 1), 2u);

    ASSERT_EQ(init_trace((dir.string() + "/").c_str(), 1), 0u);
    // A successful init writes "Log File Opened" as the first line; each logged point then adds
    // one line.
    EXPECT_EQ(log_trace_point("tree_pmcnr_proc:  msg:1, mp1:2, mp2:3"), 0u);
    EXPECT_EQ(fakes::read_text(dir / "CVTRACE.LOG"),
              "Log File Opened\ntree_pmcnr_proc:  msg:1, mp1:2, mp2:3\n");

    // A folder that does not exist returns 3 but still sets trace_traceid to 4. Logging is then
    // attempted, fails quietly and returns 0. The final init_trace("", 0) resets the trace state
    // for later tests.
    EXPECT_EQ(init_trace((dir.string() + "/missing/").c_str(), 4), 3u);
    EXPECT_EQ(trace_traceid, 4u);
    EXPECT_EQ(log_trace_point("lost"), 0u);  // attempted, silently skipped
    init_trace("", 0);
}

TEST_F(Hdinfo, EnumeratesAnsweringDrivesFromC) {
    auto& table = platform::DriveTable::instance();
    // Unbinding C to Z makes enumeration start from an empty table.
    for (char c = 'C'; c <= 'Z'; ++c) table.unbind(c);
    UCHAR drive = 0;
    EXPECT_EQ(get_hdinfo_first_hd(&drive), HDINFO_NO_MORE);
    table.bind_drive('C', dir.string());
    table.bind_drive('F', dir.string());
    // G is bound to a folder that does not exist, so enumeration passes over it to Z.
    table.bind_drive('G', (dir / "absent").string());  // bound, but its folder does not answer
    table.bind_drive('Z', dir.string());
    ASSERT_EQ(get_hdinfo_first_hd(&drive), HDINFO_FOUND);
    EXPECT_EQ(drive, 'C');
    ASSERT_EQ(get_hdinfo_next_hd('C', &drive), HDINFO_FOUND);
    EXPECT_EQ(drive, 'F');
    ASSERT_EQ(get_hdinfo_next_hd('F', &drive), HDINFO_FOUND);
    EXPECT_EQ(drive, 'Z');
    EXPECT_EQ(get_hdinfo_next_hd('Z', &drive), HDINFO_NO_MORE);
    table.unbind('F');
    table.unbind('Z');
    // After F and Z are unbound, the next drive after C is not found, so each call reads the
    // current table and keeps no state of its own.
    EXPECT_EQ(get_hdinfo_next_hd('C', &drive), HDINFO_NO_MORE);
}

// Each setter returns 0 when it accepts a value and 1 when it refuses it, leaving the stored value
// unchanged. Overwrite accepts 3 and refuses 4, retry counts accept 999 and refuse 1000, and flags
// must be 0 or 1. Logical devices accept only 'A' to 'Z', so '@' and '[' (the characters next to
// them) and lower case are refused. Physical devices refuse 0 and 8 and accept 7.
TEST_F(Ccconfg, SettersRefuseBadValuesAndChangeNothing) {
    UCHAR overwrite = 9;
    get_ccconfg_overwrite(&overwrite);
    EXPECT_EQ(overwrite, 0);  // a record never filled: policy Yes
    EXPECT_EQ(set_ccconfg_overwrite(3), 0u);
    EXPECT_EQ(set_ccconfg_overwrite(4), 1u);
    get_ccconfg_overwrite(&overwrite);
    EXPECT_EQ(overwrite, 3);

    ULONG retry = 0;
    BOOL a = 0, b = 0;
    EXPECT_EQ(set_ccconfg_errors(999, 0, 1), 0u);
    EXPECT_EQ(set_ccconfg_errors(1000, 1, 1), 1u);
    EXPECT_EQ(set_ccconfg_errors(5, 2, 1), 1u);
    EXPECT_EQ(set_ccconfg_errors(5, 1, 2), 1u);
    get_ccconfg_errors(&retry, &a, &b);
    EXPECT_EQ(retry, 999u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);

    EXPECT_EQ(set_ccconfg_locked_files(3, 1, 1), 0u);
    EXPECT_EQ(set_ccconfg_locked_files(3, 2, 0), 1u);
    EXPECT_EQ(set_ccconfg_locked_files(3, 0, 2), 1u);
    EXPECT_EQ(set_ccconfg_locked_files(1000, 0, 0), 1u);
    get_ccconfg_locked_files(&retry, &a, &b);
    EXPECT_EQ(retry, 3u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 1u);

    BOOL verify = 0;
    EXPECT_EQ(set_ccconfg_verify(2), 1u);
    EXPECT_EQ(set_ccconfg_verify(1), 0u);
    get_ccconfg_verify(&verify);
    EXPECT_EQ(verify, 1u);

    UCHAR compression = 0;
    EXPECT_EQ(set_ccconfg_compression(255), 0u);
    get_ccconfg_compression(&compression);
    EXPECT_EQ(compression, 255);

    UCHAR device = 0;
    EXPECT_EQ(set_logical_backup_device('a'), 1u);
    EXPECT_EQ(set_logical_backup_device('@'), 1u);
    EXPECT_EQ(set_logical_backup_device('['), 1u);
    EXPECT_EQ(set_logical_backup_device('B'), 0u);
    get_logical_backup_device(&device);
    EXPECT_EQ(device, 'B');

    USHORT physical = 0;
    EXPECT_EQ(set_physical_backup_device(8), 1u);
    EXPECT_EQ(set_physical_backup_device(0), 1u);
    EXPECT_EQ(set_physical_backup_device(7), 0u);
    get_physical_backup_device(&physical);
    EXPECT_EQ(physical, 7);
}

// The file is seeded with a foreign section and an unknown key, both of which must survive a
// rewrite.
TEST(Profile, ValuesRoundTripAndUnknownKeysSurvive) {
    const fs::path dir = fakes::scratch_dir();
    const std::string file = (dir / "Corvane.ini").string();
    {
        std::ofstream seed(file);
        seed << "[Other.ini]\nforeign=0102\n[Corvane.ini]\nFUTUREkey=abcd\n";
    }
    HINI ini = PrfOpenProfile(0, file.c_str());
    ASSERT_NE(ini, nullptr);
    const UCHAR overwrite = 2;
    const ULONG retry = 999;
    // This value holds a zero byte, '=', a newline and 0xFF, characters that would break a plain
    // key=value line if stored raw.
    const char pos[] = {0, 1, 2, '=', '\n', static_cast<char>(0xFF)};
    EXPECT_TRUE(PrfWriteProfileData(ini, "Corvane.ini", "PMIFCoverwrite", &overwrite, 1));
    EXPECT_TRUE(PrfWriteProfileData(ini, "Corvane.ini", "PMIFClocked_retry", &retry, 4));
    EXPECT_TRUE(PrfWriteProfileData(ini, "Corvane.ini", "PMIFCmainwinpos", pos, sizeof pos));
    EXPECT_TRUE(PrfCloseProfile(ini));

    ini = PrfOpenProfile(0, file.c_str());
    ASSERT_NE(ini, nullptr);
    UCHAR o = 0;
    // size goes in as the buffer's capacity and comes back as the stored length; a buffer smaller
    // than the value makes the query fail.
    ULONG r = 0, size = 1;
    EXPECT_TRUE(PrfQueryProfileData(ini, "Corvane.ini", "PMIFCoverwrite", &o, &size));
    EXPECT_EQ(o, 2);
    size = 4;
    EXPECT_TRUE(PrfQueryProfileData(ini, "Corvane.ini", "PMIFClocked_retry", &r, &size));
    EXPECT_EQ(r, 999u);
    char back[16] = {};
    size = sizeof back;
    EXPECT_TRUE(PrfQueryProfileData(ini, "Corvane.ini", "PMIFCmainwinpos", back, &size));
    EXPECT_EQ(size, sizeof pos);
    EXPECT_EQ(std::string(back, size), std::string(pos, sizeof pos));
    size = 2;  // a buffer too small for the value copies nothing
    EXPECT_FALSE(PrfQueryProfileData(ini, "Corvane.ini", "PMIFCmainwinpos", back, &size));
    EXPECT_TRUE(PrfCloseProfile(ini));

    const std::string text = fakes::read_text(file);
    EXPECT_NE(text.find("[Other.ini]\nforeign=0102\n"), std::string::npos);
    EXPECT_NE(text.find("FUTUREkey=abcd"), std::string::npos);
}

TEST(Profile, DamagedFilesReadAsMissing) {
    const fs::path dir = fakes::scratch_dir();
    const std::string file = (dir / "Corvane.ini").string();
    const std::string damaged[] = {
        std::string("\x00\xff\x13garbage\x00\x01", 11),
        "[Corvane.ini]\nPMIFCoverwrite=",         // key without value
        "[Corvane.ini]\nPMIFCoverwrite=0",        // truncated in the middle of a byte
        "[Corvane.ini]\nPMIFCoverwrite=zz",       // not hexadecimal
        "[Corvane.ini\nPMIFCoverwrite=02",        // broken section header
        "PMIFCoverwrite=02",                      // outside any section
        "[Corvane.ini]\nPMIFCoverwrite",          // no '='
    };
    // Every damaged form still opens, but the query fails and leaves value at 77.
    for (const auto& content : damaged) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << content;
        }
        HINI ini = PrfOpenProfile(0, file.c_str());
        ASSERT_NE(ini, nullptr);
        UCHAR value = 77;
        ULONG size = 1;
        EXPECT_FALSE(PrfQueryProfileData(ini, "Corvane.ini", "PMIFCoverwrite", &value, &size));
        EXPECT_EQ(value, 77);
        EXPECT_TRUE(PrfCloseProfile(ini));
    }
}

TEST_F(Ccinit, ProfileInHomeFolderKeepsDriveBindings) {
    // Reading before open_ccinit_file fails.
    EXPECT_FALSE(read_ccinit_file("PMIFCverify", nullptr, 0));  // not open
    auto& table = platform::DriveTable::instance();
    table.bind_drive('K', dir.string());
    table.bind_floppy('B', (dir / "b.img").string());
    table.set_drive_type('B', platform::FloppyDriveType::k720K);
    // The profile, verify flag and drive bindings, including B's floppy type, are saved to
    // Corvane.ini in the sandbox folder. They are read back after the bindings are removed, and
    // load_ccinit_drives must restore K's host folder and B as a 720K floppy.
    ASSERT_TRUE(open_ccinit_file(0));
    const BOOL verify = 1;
    EXPECT_TRUE(write_ccinit_file("PMIFCverify", &verify, sizeof verify));
    EXPECT_TRUE(save_ccinit_drives());
    EXPECT_TRUE(close_ccinit_file());
    EXPECT_TRUE(fs::exists(dir / "Corvane.ini"));

    table.unbind('K');
    table.unbind('B');
    ASSERT_TRUE(open_ccinit_file(0));
    BOOL back = 0;
    EXPECT_TRUE(read_ccinit_file("PMIFCverify", &back, sizeof back));
    EXPECT_EQ(back, 1u);
    EXPECT_TRUE(load_ccinit_drives());
    EXPECT_TRUE(close_ccinit_file());
    EXPECT_EQ(*table.host_dir('K'), dir.string());
    ASSERT_TRUE(table.floppy('B'));
    EXPECT_EQ(table.floppy('B')->type, platform::FloppyDriveType::k720K);
}

}  // namespace
