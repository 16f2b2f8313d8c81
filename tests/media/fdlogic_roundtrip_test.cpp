// A generated set of a few hundred entries - empty, tiny, block-sized, large text, random bytes,
// zeros, with EAs - written across several disks of every media type with both methods, read
// back whole, and read back again after one row of one block on every disk was overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fakes/patterns.h"
#include "fdlogic_fixture.h"
#include "media/fdlogic.h"

namespace {

namespace fs = std::filesystem;
using fdltest::TestEa;
using fdltest::TestEntry;

// Text and random bytes of the set, each piece drawn afresh from the set's generator.
std::vector<BYTE> text(std::size_t size, std::mt19937& rng) {
    return fakes::sample_data("text", size, rng());
}

std::vector<BYTE> random_bytes(std::size_t size, std::mt19937& rng) {
    return fakes::pattern(size, rng());
}

std::vector<TestEntry> generate_set(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<TestEntry> set;
    auto add = [&](std::vector<BYTE> data) {
        TestEntry e;
        e.name = "F" + std::to_string(set.size()) + ".DAT";
        e.data = std::move(data);
        e.osflags = 0x20 | (rng() % 4 == 0 ? 0x01 : 0);
        e.create_time = rng();
        e.read_time = rng();
        e.write_time = rng();
        e.filestate = rng() % 3;
        if (rng() % 3 == 0) {
            const int n = 1 + int(rng() % 3);
            for (int i = 0; i < n; ++i) {
                TestEa ea;
                ea.name = ".EA" + std::to_string(i);
                ea.value = rng() % 2 ? text(rng() % 3000, rng) : random_bytes(rng() % 600, rng);
                ea.eastate = rng() % 2;
                e.eas.push_back(std::move(ea));
            }
        }
        set.push_back(std::move(e));
    };
    add(text(1200 * 1024, rng));
    add(random_bytes(700 * 1024, rng));
    add(std::vector<BYTE>(800 * 1024, 0));  // more than a 360 KB block may take in
    for (int i = 0; i < 300; ++i) {
        switch (rng() % 10) {
            case 0:
            case 1:
                add({});
                break;
            case 2:
            case 3:
            case 4:
                add(random_bytes(1 + rng() % 100, rng));
                break;
            case 5:
            case 6:
                add(text(1 + rng() % 20000, rng));
                break;
            case 7:
                add(random_bytes(1 + rng() % 8000, rng));
                break;
            case 8:
                add(random_bytes(29696 - 2 + rng() % 5, rng));
                break;
            default:
                add(std::vector<BYTE>(rng() % 50000, BYTE(rng())));
                break;
        }
    }
    // An entry with the largest EA value the format's users hand in.
    set[5].eas.push_back({"BIG.EA", random_bytes(65535, rng), 1});
    return set;
}

struct Config {
    ULONG media;
    ULONG method;
};

class FdlogicRoundTrip : public fdltest::FdlogicDisks,
                         public testing::WithParamInterface<Config> {};

TEST_P(FdlogicRoundTrip, EverythingReadsBackAlsoWithOneDamagedRowPerDisk) {
    const Config c = GetParam();
    use_set(c.media, 1);
    const std::vector<TestEntry> set = generate_set(c.media * 10 + c.method);
    write_set(set, c.method, 100000);
    ULONG disks = 0;
    while (fs::exists(disk_path(disks + 1))) ++disks;
    EXPECT_GE(disks, 2u);
    read_and_compare(set);

    for (ULONG n = 1; n <= disks; ++n) {
        std::vector<std::string> names = files_on(n);
        std::erase_if(names, [](const std::string& name) { return name.starts_with("BAKINDEX"); });
        if (names.empty()) continue;
        const std::string& victim = names[n % names.size()];
        const std::vector<BYTE> junk(1024, BYTE(0x5A + n));
        patch_file_on(n, victim, (n * 7 % 32) * 1024, junk);
    }
    read_and_compare(set, 7777);
}

const Config kConfigs[] = {{1, 0}, {1, 2}, {2, 0}, {2, 2}, {3, 0}, {3, 2}, {4, 0}, {4, 2}};

std::string config_name(const testing::TestParamInfo<Config>& info) {
    static const char* const media[] = {"", "360K", "720K", "1_44M", "1_2M"};
    return std::string(media[info.param.media]) + (info.param.method == 0 ? "_Stored" : "_Lzs");
}

INSTANTIATE_TEST_SUITE_P(EveryMediaBothMethods, FdlogicRoundTrip, testing::ValuesIn(kConfigs),
                         config_name);

}  // namespace
