// What the front ends take from the profile at start: the configuration record with its
// defaults, and the drive bindings in their order (profile, CORVANE_DRIVES, options).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "fakes/sandbox.h"
#include "platform/drives.h"

namespace fs = std::filesystem;

namespace {

// The whole record, for comparing in one go.
struct Config {
    // Each field matches one getter's out type; all start at zero so Config{} equals the state
    // after reset_ccconfg.
    UCHAR overwrite = 0;
    ULONG locked_retry = 0;
    BOOL locked_add = 0, locked_prompt = 0;
    ULONG error_retry = 0;
    BOOL error_prompt = 0, error_log = 0, verify = 0;
    UCHAR compression = 0, device = 0;
    USHORT physical = 0;

    // Reads every getter except parity, which the round-trip test checks on its own.
    static Config current() {
        Config c;
        get_ccconfg_overwrite(&c.overwrite);
        get_ccconfg_locked_files(&c.locked_retry, &c.locked_add, &c.locked_prompt);
        get_ccconfg_errors(&c.error_retry, &c.error_prompt, &c.error_log);
        get_ccconfg_verify(&c.verify);
        get_ccconfg_compression(&c.compression);
        get_logical_backup_device(&c.device);
        get_physical_backup_device(&c.physical);
        return c;
    }
    bool operator==(const Config&) const = default;
};

// Found by gtest for failure messages; the UCHAR fields are cast to int so they print as numbers,
// not characters.
void PrintTo(const Config& c, std::ostream* os) {
    *os << "{overwrite " << int(c.overwrite) << ", locked " << c.locked_retry << "/"
        << c.locked_add << "/" << c.locked_prompt << ", errors " << c.error_retry << "/"
        << c.error_prompt << "/" << c.error_log << ", verify " << c.verify << ", compression "
        << int(c.compression) << ", device " << int(c.device) << ", physical " << c.physical
        << "}";
}

// The settings with no profile at all: overwrite Prompt, both retries 999, locked prompt on, add
// off, error prompt and log on, verify off, compression 0, drive "A", physical 6.
constexpr Config kDefaults{2, 999, 0, 1, 999, 1, 1, 0, 0, 'A', 6};

// dir is the sandbox folder that holds the profile, and each profile file or read goes through it.
class CcinitTest : public fakes::Sandbox {
protected:

    void write_profile(const std::string& lines) const {
        // Each entry sits under the [Corvane.ini] section header, and the given lines must end in
        // newlines themselves.
        std::ofstream(dir / CCINIT_PROFILE_NAME) << "[Corvane.ini]\n" << lines;
    }

    // Opens, loads and closes the profile, returning the notes the load wrote about rejected
    // values.
    std::vector<std::string> load_config() const {
        std::vector<std::string> notes;
        EXPECT_TRUE(open_ccinit_file(0));
        load_ccinit_config(&notes);
        EXPECT_TRUE(close_ccinit_file());
        return notes;
    }

    // Stores the drive list `list` in the profile as the program keeps it.
    static void store_drives(const std::string& list) {
        // Writes the raw bytes under the drives key through the profile API, as the program itself
        // stores them.
        ASSERT_TRUE(open_ccinit_file(0));
        EXPECT_TRUE(write_ccinit_file(CCINIT_DRIVES_KEY, list.data(), static_cast<ULONG>(list.size())));
        ASSERT_TRUE(close_ccinit_file());
    }

};

TEST_F(CcinitTest, ConfigWithoutAProfileTakesTheDefaults) {
    // The record is checked before any load, so the defaults are proven to come from the load, not
    // from start-up.
    EXPECT_EQ(Config::current(), (Config{})) << "zero-filled before the load";
    EXPECT_TRUE(load_config().empty());
    EXPECT_EQ(Config::current(), kDefaults);
    EXPECT_FALSE(fs::exists(dir / CCINIT_PROFILE_NAME)) << "loading writes nothing";

    // Without an open profile every read fails: the defaults again.
    reset_ccconfg();
    // A null notes pointer is accepted when there is nothing to report.
    load_ccinit_config(nullptr);
    EXPECT_EQ(Config::current(), kDefaults);
}

TEST_F(CcinitTest, ConfigRoundTripsThroughTheProfileButLoggingLoadsOn) {
    ASSERT_EQ(set_ccconfg_overwrite(3), 0u);
    ASSERT_EQ(set_ccconfg_locked_files(16, 1, 0), 0u);
    ASSERT_EQ(set_ccconfg_errors(32, 0, 0), 0u);
    ASSERT_EQ(set_ccconfg_verify(1), 0u);
    ASSERT_EQ(set_ccconfg_compression(248), 0u);
    ASSERT_EQ(set_logical_backup_device('B'), 0u);
    ASSERT_EQ(set_physical_backup_device(5), 0u);
    ASSERT_EQ(set_ccconfg_parity(2), 0u);
    // Values above three are refused with 1 and leave the stored 2 unchanged.
    EXPECT_EQ(set_ccconfg_parity(4), 1u) << "at most three parity disks";
    const Config saved = Config::current();
    ASSERT_TRUE(open_ccinit_file(0));
    EXPECT_TRUE(save_ccinit_config());
    ASSERT_TRUE(close_ccinit_file());

    // Little-endian values of the sizes the keys have.
    std::ifstream in(dir / CCINIT_PROFILE_NAME);
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.insert(line);
    // Each value takes its field's size: locked_retry 16 is 0x10 in four bytes, "10000000"; device
    // 'B' is 0x42; compression 248 is f8; physical is two bytes. A set is used because only the
    // lines are fixed, not their order.
    EXPECT_EQ(lines, (std::set<std::string>{
                         "[Corvane.ini]",
                         "PMIFCoverwrite=03",
                         "PMIFClocked_retry=10000000",
                         "PMIFClocked_add=01000000",
                         "PMIFClocked_prompt=00000000",
                         "PMIFCerror_retry=20000000",
                         "PMIFCerror_prompt=00000000",
                         "PMIFCerror_log=00000000",
                         "PMIFCverify=01000000",
                         "PMIFCcompression=f8",
                         "PMIFCdevice=42",
                         "PMIFCphysical=0500",
                         "PMIFCparity=02",
                     }));

    reset_ccconfg();
    EXPECT_TRUE(load_config().empty());
    Config expected = saved;
    // error_log was saved as 0 but always loads as on, so only that field differs.
    expected.error_log = TRUE;
    EXPECT_EQ(Config::current(), expected);
    UCHAR parity = 0;
    get_ccconfg_parity(&parity);
    EXPECT_EQ(parity, 2);
}

// The bad values: overwrite 4 above 3; e8030000 is 1000, above 999; error_prompt 2 above 1; verify
// one byte, not four; 61 is lower-case "a"; 0800 is 8, above 7.
TEST_F(CcinitTest, AValueOutOfRangeOrOfTheWrongSizeTakesItsDefaultWithANote) {
    // Values written by hand, as the README shows: bytes in hexadecimal, least significant first.
    write_profile(
        "PMIFCoverwrite=04\n"
        "PMIFClocked_retry=e8030000\n"
        "PMIFClocked_add=01000000\n"
        "PMIFCerror_retry=0a000000\n"
        "PMIFCerror_prompt=02000000\n"
        "PMIFCverify=01\n"
        "PMIFCcompression=f8\n"
        "PMIFCdevice=61\n"
        "PMIFCphysical=0800\n");
    const std::vector<std::string> notes = load_config();

    // Each rejected value falls back to its default; locked_retry's fallback 999 happens to equal
    // its default too.
    Config expected = kDefaults;
    expected.locked_add = 1;     // the good values apply
    expected.error_retry = 10;
    expected.compression = 248;
    EXPECT_EQ(Config::current(), expected);

    const std::vector<std::string> said = {
        "Corvane.ini: PMIFCoverwrite is 4, out of range (0 to 3); 2 is used",
        "Corvane.ini: PMIFClocked_retry is 1000, out of range (0 to 999); 999 is used",
        "Corvane.ini: PMIFCerror_prompt is 2, out of range (0 to 1); 1 is used",
        "Corvane.ini: PMIFCverify holds 1 bytes, not 4; 0 is used",
        "Corvane.ini: PMIFCdevice is \"a\", out of range (\"A\" to \"Z\"); \"A\" is used",
        "Corvane.ini: PMIFCphysical is 8, out of range (1 to 7); 6 is used",
    };
    EXPECT_EQ(notes, said);
}

TEST_F(CcinitTest, ADamagedDriveListAppliesTheRestAndSaysWhatWasIgnored) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    store_drives("A:type=5M;K=" + data.string() + ";garbage;B=" + (dir / "b.img").string() +
                 ";B:type=720K");
    std::vector<std::string> notes;
    ASSERT_TRUE(open_ccinit_file(0));
    // false means some item was ignored; the valid items are still bound.
    EXPECT_FALSE(load_ccinit_drives(&notes));
    ASSERT_TRUE(close_ccinit_file());

    auto& table = platform::DriveTable::instance();
    EXPECT_EQ(table.host_dir('K'), data.string());
    ASSERT_TRUE(table.floppy('B'));
    EXPECT_EQ(table.floppy('B')->path, (dir / "b.img").string());
    EXPECT_EQ(table.drive_type('B'), platform::FloppyDriveType::k720K);
    // A's ignored type item leaves it at its default type.
    EXPECT_EQ(table.drive_type('A'), platform::FloppyDriveType::k1_44M);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0],
              "Corvane.ini: the drive item \"A:type=5M\" of PMIFCdrives is ignored: unknown drive "
              "type \"5M\" (360K, 720K, 1.2M, 1.44M, 2.88M)");
    EXPECT_EQ(notes[1],
              "Corvane.ini: the drive item \"garbage\" of PMIFCdrives is ignored: \"garbage\" is "
              "not of the form X=PATH or X:type=TYPE");
}

TEST_F(CcinitTest, DrivesBindFromTheProfileThenTheEnvironmentThenTheOptions) {
    const std::string a1 = (dir / "profile.img").string();
    const std::string a2 = (dir / "env.img").string();
    const std::string a3 = (dir / "option.img").string();
    const std::string b = (dir / "b.img").string();
    store_drives("A=" + a1 + ";A:type=720K;B=" + b);
    auto& table = platform::DriveTable::instance();

    struct Case {
        std::optional<std::string> env;  // nullopt: unset
        std::vector<CCINIT_DRIVE_OPTION> options;
        std::string a_path;
        platform::FloppyDriveType a_type;
        // 0 when only the profile bound the floppies; a lower-case letter in an option or in "a:="
        // is taken as the upper-case drive.
        char floppy;  // bound last by the environment or the options
        std::string error;
    } cases[] = {
        {std::nullopt, {}, a1, platform::FloppyDriveType::k720K, 0, ""},
        {"", {}, a1, platform::FloppyDriveType::k720K, 0, ""},
        {"A:type=360K", {}, a1, platform::FloppyDriveType::k360K, 0, ""},
        {std::nullopt, {{"--floppy", "b=" + b}}, a1, platform::FloppyDriveType::k720K, 'B', ""},
        {"A=" + a2 + ";B=" + b, {}, a2, platform::FloppyDriveType::k720K, 'B', ""},
        {"B=" + b + ";a:=" + a2, {{"--drive-type", "A=1.2M"}}, a2,
         platform::FloppyDriveType::k1_2M, 'A', ""},
        {"A=" + a2, {{"--floppy", "A=" + a3}}, a3, platform::FloppyDriveType::k720K,
         'A', ""},
        {"A:type=5M", {}, a1, platform::FloppyDriveType::k720K, 0,
         "CORVANE_DRIVES: unknown drive type \"5M\" (360K, 720K, 1.2M, 1.44M, 2.88M)"},
        {std::nullopt, {{"--floppy", "C=" + a3}}, a1, platform::FloppyDriveType::k720K, 0,
         "--floppy binds A: or B: only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("env " + c.env.value_or("(unset)"));
        // The table is reset for every case, while the stored profile stays the same across all
        // cases.
        table.reset_defaults();
        if (c.env) {
            ::setenv(CCINIT_DRIVES_ENV, c.env->c_str(), 1);
        } else {
            ::unsetenv(CCINIT_DRIVES_ENV);
        }
        std::vector<std::string> notes;
        // Starts at 'x' so the test sees the value written even when it is 0.
        char floppy = 'x';
        ASSERT_TRUE(open_ccinit_file(0));
        const std::string error = bind_ccinit_drives(c.options, &notes, &floppy);
        ASSERT_TRUE(close_ccinit_file());
        EXPECT_EQ(error, c.error);
        // Errors come back as the returned string, never as notes, and with an error the bindings
        // are not checked.
        EXPECT_TRUE(notes.empty());
        if (!c.error.empty()) continue;
        EXPECT_EQ(floppy, c.floppy);
        ASSERT_TRUE(table.floppy('A'));
        EXPECT_EQ(table.floppy('A')->path, c.a_path);
        EXPECT_EQ(table.drive_type('A'), c.a_type);
        ASSERT_TRUE(table.floppy('B'));
        EXPECT_EQ(table.floppy('B')->path, b);
    }
}

}  // namespace
