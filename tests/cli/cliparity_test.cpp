// Parity disks through the program itself: a small set of three 360 KB data disks written with
// one or two parity disks comes back exactly with any N of its disk images gone (the last disk
// with the index and the parity disks included), refuses with N + 1 gone, and `repair` rebuilds
// the images it lost with the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/sandbox.h"
#include "core/ccinit.h"
#include "platform/profile.h"
#include "platform/fat12volume.h"
#include "platform/floppy_image.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// The files of a floppy image, read by the program's own FAT12 reader.
std::map<std::string, std::vector<BYTE>> files_of(const fs::path& image) {
    std::map<std::string, std::vector<BYTE>> files;
    // The drive is opened with the same 1.2M drive type that `cli` gives drive A, so the test
    // reads the images the same way the program does.
    platform::FloppyImage drive(image.string(), platform::FloppyDriveType::k1_2M);
    platform::Fat12Volume volume(drive);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void; a failed mount or read still returns a map, and the caller's comparison then
    // fails.
    EXPECT_EQ(volume.mount(), NO_ERROR) << image;
    for (const platform::Fat12Entry& e : volume.list()) {
        platform::Fat12Volume::Slot slot = 0;
        EXPECT_EQ(volume.lookup(e.name, slot), NO_ERROR);
        // The buffer is sized from the directory entry, so an empty file gives an empty vector and
        // a read of nothing.
        std::vector<BYTE> bytes(e.size);
        ULONG got = 0;
        EXPECT_EQ(volume.read(slot, 0, bytes, got), NO_ERROR);
        // Files are keyed by name, so two images with the same files compare equal however their
        // directories are ordered.
        files[e.name] = std::move(bytes);
    }
    return files;
}

// Every regular file below `root` by its relative path, with its bytes.
std::map<std::string, std::vector<BYTE>> tree_of(const fs::path& root) {
    std::map<std::string, std::vector<BYTE>> tree;
    // A missing root gives an empty map rather than letting the directory iterator throw, so a
    // restore that wrote nothing fails the comparison with the original tree.
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Paths are made relative, so `src` and `out/src` give equal keys when their contents
        // match.
        if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = fakes::read_file(e.path());
    }
    return tree;
}

// The fixture's `dir` comes from the sandbox; every backup, copy and restore of a test lives below
// it.
class CliParity : public fakes::Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        src = dir / "src";
        home = dir / "home";
        fs::create_directories(src / "sub");
        fs::create_directories(home);
        // A fixed seed makes the source bytes, and so the split across disks, the same on every
        // run.
        std::mt19937 random(7);
        const auto noise = [&](std::size_t n) {
            std::vector<BYTE> bytes(n);
            // BYTE(...) keeps the low eight bits of each 32-bit draw.
            for (BYTE& b : bytes) b = BYTE(random());
            return bytes;
        };
        // Incompressible: three 360 KB disks' worth.
        fakes::write_file(src / "a.bin", noise(420000));
        fakes::write_file(src / "sub" / "b.bin", noise(290000));
        fakes::write_file(src / "c.txt", "a short file\n");
    }

    fakes::ToolRun cli(const std::string& args, const fs::path& set) const {
        // Removing CORVANE_DRIVES keeps the host's drive mapping out of the run. Both home
        // variables point at the sandbox so only the test's profile is read. The trailing slash
        // binds drive A to the set directory, and `--unattended` with stdin from /dev/null means
        // no prompt can wait for a person.
        return fakes::run_tool("env -u CORVANE_DRIVES XDG_DATA_HOME='" + home.string() +
                               "' CORVANE_HOME='" + home.string() + "' '" CORVANE_CLI_PATH "' " +
                               args + " --floppy 'A=" + set.string() +
                               "/' --drive-type A=1.2M --unattended < /dev/null");
    }

    // Backs the source up with `parity` parity disks into a new set `name`; its image names.
    fs::path backup(int parity, const std::string& name) {
        // Drive C is mapped to `dir`, so `C: src` backs up `dir/src`. A repeated `name` writes
        // into the same set directory, and AnOlderSetsParityDisksGoWithIt relies on that.
        const fs::path set = dir / name;
        const fakes::ToolRun r = cli("backup --media 360K --parity " + std::to_string(parity) +
                                         " --drive 'C=" + dir.string() + "' C: src",
                                     set);
        EXPECT_EQ(r.status, 0) << r.output;
        return set;
    }

    // The set `set` copied to `name` without the images `gone`.
    fs::path without(const fs::path& set, const std::vector<std::string>& gone,
                     const std::string& name) {
        const fs::path copy = dir / name;
        // The copy is emptied first because the loops reuse the name "part"; otherwise images
        // dropped for this case could be left over from the one before.
        fs::remove_all(copy);
        fs::create_directories(copy);
        for (const auto& e : fs::directory_iterator(set)) {
            const std::string file = e.path().filename().string();
            // Only `.IMG` files are copied, so a `.bad` list or any other file in the set is left
            // behind. Names in `gone` must match the file names exactly.
            if (e.is_regular_file() && file.ends_with(".IMG") &&
                std::find(gone.begin(), gone.end(), file) == gone.end()) {
                fs::copy_file(e.path(), copy / file);
            }
        }
        return copy;
    }

    fakes::ToolRun restore(const fs::path& set, const fs::path& target) const {
        // The target is emptied, so the tree that is compared afterwards holds only what this
        // restore wrote.
        fs::remove_all(target);
        fs::create_directories(target);
        // `--overwrite yes` gives the answer on the command line, because stdin is /dev/null.
        return cli("restore C: --drive 'C=" + target.string() + "' --overwrite yes", set);
    }

    fs::path src, home;
};

std::vector<std::string> images_of(const fs::path& set) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(set)) {
        if (e.path().extension() == ".IMG") names.push_back(e.path().filename().string());
    }
    // Sorting puts "DISK…" before "PARITY…" ('D' < 'P'), which matches the order of `expected` in
    // the first test.
    std::sort(names.begin(), names.end());
    return names;
}

// Every choice of `n` of `items`.
std::vector<std::vector<std::string>> choices(const std::vector<std::string>& items, std::size_t n) {
    // The mask starts with its last n entries true, which for bools is the lowest arrangement.
    // next_permutation then steps through every distinct arrangement until it wraps. For 4 items
    // and n = 1 the masks are 0001, 0010, 0100 and 1000, which gives four single-item choices. n
    // must not be larger than items.size().
    std::vector<std::vector<std::string>> out;
    std::vector<bool> pick(items.size(), false);
    std::fill(pick.end() - long(n), pick.end(), true);
    do {
        std::vector<std::string> one;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (pick[i]) one.push_back(items[i]);
        }
        out.push_back(one);
    } while (std::next_permutation(pick.begin(), pick.end()));
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // The trailing space is left in; the text only labels SCOPED_TRACE output.
    for (const std::string& n : names) text += n + " ";
    return text;
}

TEST_F(CliParity, AnyNDisksMissingRestoreExactlyAndNPlusOneFail) {
    // The source is snapshotted before any backup, so every restore is compared with the same
    // bytes.
    const auto original = tree_of(src);
    for (const int n : {1, 2}) {
        SCOPED_TRACE("parity " + std::to_string(n));
        // Each parity count gets its own set directory, so the images of the n = 1 set never mix
        // with those of n = 2.
        const fs::path set = backup(n, "set" + std::to_string(n));
        const std::vector<std::string> images = images_of(set);
        // Three data disks, the last holding the index, then the parity disks after them.
        std::vector<std::string> expected = {"DISK001.IMG", "DISK002.IMG", "DISK003.IMG"};
        for (int p = 1; p <= n; ++p) expected.push_back("PARITY" + std::to_string(p) + ".IMG");
        ASSERT_EQ(images, expected);
        // Each parity disk is itself a FAT12 image that holds the single file PARITY.CVP.
        const auto parity_files = files_of(set / "PARITY1.IMG");
        ASSERT_EQ(parity_files.size(), 1u);
        EXPECT_EQ(parity_files.begin()->first, "PARITY.CVP");

        // With n = 1 there are four images and so four cases; with n = 2 there are five images and
        // C(5,2) = 10 cases. These include the parity disks themselves and DISK003, which holds
        // the index.
        for (const auto& gone : choices(images, std::size_t(n))) {
            SCOPED_TRACE("missing " + joined(gone));
            const fs::path part = without(set, gone, "part");
            const fakes::ToolRun r = restore(part, dir / "out");
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(tree_of(dir / "out" / "src"), original);
            for (const std::string& g : gone) {
                if (g.starts_with("DISK")) {
                    // substr(4, 3) takes "002" from "DISK002.IMG", and stoi drops the zeros to
                    // give "2", which matches the wording "Disk 2".
                    const std::string disk = std::to_string(std::stoi(g.substr(4, 3)));
                    EXPECT_TRUE(has(r.output, "Disk " + disk + " of the set is missing: it was "
                                                            "rebuilt from the other disks"))
                        << r.output;
                }
            }
            // `list` must still show b.bin from the subdirectory, so the index is readable even
            // when the disk that holds it is gone.
            const fakes::ToolRun list = cli("list", part);
            EXPECT_EQ(list.status, 0) << list.output;
            EXPECT_TRUE(has(list.output, "b.bin")) << list.output;
            const fakes::ToolRun check = cli("verify", part);
            EXPECT_EQ(check.status, 0) << check.output;
        }

        // One more than the parity covers: data disks 1 and 2 and parity disk 1 (or 1 and 2).
        std::vector<std::string> gone = {"DISK001.IMG", "DISK002.IMG"};
        if (n == 2) gone.push_back("PARITY1.IMG");
        const fs::path part = without(set, gone, "part");
        const fakes::ToolRun r = restore(part, dir / "out");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, "the parity disks cannot rebuild it")) << r.output;
        // A failed restore may leave some files behind, but any file it wrote must equal the
        // original. `at` throws on a path the source never had, which also fails the test.
        for (const auto& [path, bytes] : tree_of(dir / "out" / "src")) {
            EXPECT_EQ(bytes, original.at(path)) << path << ": never wrong bytes";
        }
        const fakes::ToolRun check = cli("verify", part);
        EXPECT_EQ(check.status, 1) << check.output;
        const fakes::ToolRun fix = cli("repair", part);
        EXPECT_EQ(fix.status, 1) << fix.output;
        EXPECT_TRUE(has(fix.output, "more disks of the set")) << fix.output;
        // The refused repair must not create DISK001.IMG in the partial set.
        EXPECT_FALSE(fs::exists(part / "DISK001.IMG")) << "nothing is written";
    }
}

TEST_F(CliParity, RepairRebuildsDeletedImagesWithTheSameFiles) {
    const fs::path set = backup(2, "set");
    // The first case loses the index disk together with a parity disk; the second loses two data
    // disks. Both lists start with a data disk, which the JSON check below names.
    for (const std::vector<std::string>& gone :
         {std::vector<std::string>{"DISK003.IMG", "PARITY2.IMG"},
          std::vector<std::string>{"DISK001.IMG", "DISK002.IMG"}}) {
        SCOPED_TRACE("missing " + joined(gone));
        const fs::path part = without(set, gone, "part");
        const fakes::ToolRun before = cli("verify", part);
        EXPECT_TRUE(has(before.output, "missing; parity can rebuild it")) << before.output;
        const fakes::ToolRun json = cli("verify --json", part);
        EXPECT_TRUE(has(json.output, "{\"disk\": \"" + std::string(gone[0] == "DISK003.IMG"
                                                                     ? "disk 3"
                                                                     : "disk 1") +
                                         "\", \"problem\": \"missing\", \"rebuildable\": true}"))
            << json.output;
        const fakes::ToolRun fix = cli("repair", part);
        ASSERT_EQ(fix.status, 0) << fix.output;
        for (const std::string& g : gone) {
            ASSERT_TRUE(fs::exists(part / g)) << fix.output;
            // The files are compared as read through FAT12 rather than byte for byte. `fsck.fat
            // -n` checks each rebuilt image's file system without changing it.
            EXPECT_EQ(files_of(part / g), files_of(set / g)) << g;
            EXPECT_EQ(fakes::run_tool("fsck.fat -n '" + (part / g).string() + "'").status, 0);
        }
        // A second repair finds nothing to do and still exits with 0.
        const fakes::ToolRun again = cli("repair", part);
        EXPECT_EQ(again.status, 0);
        EXPECT_TRUE(has(again.output, "Every disk of the set is sound.")) << again.output;
        EXPECT_EQ(restore(part, dir / "out").status, 0);
        EXPECT_EQ(tree_of(dir / "out" / "src"), tree_of(src));
    }
}

TEST_F(CliParity, ParityDisksAllLostAreMadeAgainTheSame) {
    const fs::path set = backup(1, "set");
    const fs::path part = without(set, {"PARITY1.IMG"}, "part");
    // With every parity disk gone, a plain `repair` refuses (exit 1) and says how to make new
    // parity disks.
    const fakes::ToolRun none = cli("repair", part);
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_TRUE(has(none.output, "--parity N makes N new ones")) << none.output;
    const fakes::ToolRun fix = cli("repair --parity 1", part);
    ASSERT_EQ(fix.status, 0) << fix.output;
    // The new parity disk must equal the one the backup wrote, byte for byte, when it is made from
    // the same data disks.
    EXPECT_EQ(fakes::read_file(part / "PARITY1.IMG"), fakes::read_file(set / "PARITY1.IMG"))
        << "the parity disk the backup wrote, byte for byte";
    // A data disk lost as well: nothing is left to rebuild it from, nothing is written.
    const fs::path worse = without(set, {"PARITY1.IMG", "DISK002.IMG"}, "worse");
    const fakes::ToolRun fail = cli("repair --parity 1", worse);
    EXPECT_EQ(fail.status, 1) << fail.output;
    // No parity image may be left in `worse` after the refusal.
    EXPECT_FALSE(fs::exists(worse / "PARITY1.IMG"));
}

TEST_F(CliParity, ADamagedDiskIsReadFromTheParity) {
    const fs::path set = backup(1, "set");
    // Disk 2's data area overwritten: its blocks fail their check rows.
    std::vector<BYTE> image = fakes::read_file(set / "DISK002.IMG");
    // Everything from offset 20000 to 1000 bytes before the end is overwritten; the first 20000
    // and last 1000 bytes are kept as they were.
    std::fill(image.begin() + 20000, image.end() - 1000, BYTE(0x5A));
    fakes::write_file(set / "DISK002.IMG", image);
    const fakes::ToolRun check = cli("verify", set);
    EXPECT_TRUE(has(check.output, "disk 2: damaged; parity can rebuild it")) << check.output;
    // And a sector listed as unreadable beside it (the list goes with the image it describes).
    fakes::write_file(set / "DISK002.IMG.bad", "40\n");
    const fakes::ToolRun r = restore(set, dir / "out");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Disk 2 of the set is unreadable: it was rebuilt")) << r.output;
    EXPECT_EQ(tree_of(dir / "out" / "src"), tree_of(src));

    // After rebuilding disk 2, repair deletes the `.bad` list that marked it.
    const fakes::ToolRun fix = cli("repair", set);
    EXPECT_EQ(fix.status, 0) << fix.output;
    EXPECT_TRUE(has(fix.output, "Disk 2 (unreadable) rebuilt as")) << fix.output;
    EXPECT_FALSE(fs::exists(set / "DISK002.IMG.bad"));
    const fakes::ToolRun clean = restore(set, dir / "out");
    EXPECT_EQ(clean.status, 0) << clean.output;
    // Once repaired, the set restores without rebuilding anything.
    EXPECT_FALSE(has(clean.output, "rebuilt")) << clean.output;
    EXPECT_EQ(tree_of(dir / "out" / "src"), tree_of(src));
}

TEST_F(CliParity, AnOlderSetsParityDisksGoWithIt) {
    const fs::path set = backup(2, "set");
    ASSERT_TRUE(fs::exists(set / "PARITY2.IMG"));
    // A backup with fewer parity disks into the same set removes the extra parity images, and a
    // backup with none removes them all.
    backup(1, "set");
    EXPECT_TRUE(fs::exists(set / "PARITY1.IMG"));
    EXPECT_FALSE(fs::exists(set / "PARITY2.IMG"));
    backup(0, "set");
    EXPECT_FALSE(fs::exists(set / "PARITY1.IMG"));
}

TEST_F(CliParity, TheProfileGivesTheDefaultAndASingleImageFileTakesNoParity) {
    // PMIFCparity = 1 in the profile: a backup without --parity writes one parity disk.
    platform::set_home_dir(home.string());
    HINI ini = PrfOpenProfile(0, (home / CCINIT_PROFILE_NAME).c_str());
    ASSERT_NE(ini, nullptr);
    const BYTE one = 1;
    ASSERT_TRUE(PrfWriteProfileData(ini, CCINIT_PROFILE_NAME, "PMIFCparity", &one, 1));
    ASSERT_TRUE(PrfCloseProfile(ini));
    const fs::path set = dir / "set";
    const fakes::ToolRun r =
        cli("backup --media 360K --drive 'C=" + dir.string() + "' C: src", set);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(set / "PARITY1.IMG"));
    EXPECT_FALSE(fs::exists(set / "PARITY2.IMG"));

    // run_tool is called directly because `cli` always adds a floppy set. `--to` names a single
    // image file, so it cannot take parity, and the refusal exits with status 2.
    const fakes::ToolRun file = fakes::run_tool(
        "env -u CORVANE_DRIVES CORVANE_HOME='" + home.string() + "' '" CORVANE_CLI_PATH
        "' backup --parity 1 --unattended --to '" + (dir / "one.img").string() + "' '" +
        src.string() + "' < /dev/null");
    EXPECT_EQ(file.status, 2) << file.output;
    EXPECT_TRUE(has(file.output, "is a single image file, which holds one disk")) << file.output;
    const fakes::ToolRun plan =
        cli("backup --dry-run --parity 2 --media 360K --drive 'C=" + dir.string() + "' C: src", set);
    EXPECT_EQ(plan.status, 0) << plan.output;
    EXPECT_TRUE(has(plan.output, "3 disks of 360K and 2 parity disks")) << plan.output;
    // A parity count of 4 is refused with status 2, the same status as the single-image refusal.
    const fakes::ToolRun range = cli("backup --parity 4 --drive 'C=" + dir.string() + "' C: src", set);
    EXPECT_EQ(range.status, 2) << range.output;
}

}  // namespace
