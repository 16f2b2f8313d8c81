// The extension records: what the writer makes decodes to the same facts, and hostile bytes
// (cut records, huge lengths, numbers that do not rise, times out of range, kinds of a later
// version) end in records left out and counted, never in a read outside the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/cvext.h"

namespace {

using Bytes = std::vector<BYTE>;

CVEXT_OWNER owner(ULONG uid, const char* user) { return {uid, uid + 1, user, "staff"}; }

Bytes sample() {
    CVEXT_WRITER w;
    w.set_default_owner(owner(1000, "anna"));
    w.entry(1);
    w.mode(0600);
    w.owner(owner(1000, "anna"));  // the default: not written again
    w.times(1700000000, 123456789, -5, 999999999);
    std::array<BYTE, CVEXT_CHECKSUM_SIZE> sum{};
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = BYTE(i * 17);
    w.checksum(sum);
    w.entry(7);
    w.mode(04755);
    w.owner(owner(0, "root"));
    return w.finish(9);
}

TEST(Cvext, WhatTheWriterMakesDecodesToTheSameFacts) {
    const Bytes bytes = sample();
    CVEXT_SET set;
    cvext_decode(bytes.data(), bytes.size(), set);
    ASSERT_TRUE(set.present);
    EXPECT_EQ(set.entrycount, 9u);
    EXPECT_EQ(set.damaged, 0u);
    EXPECT_EQ(set.unknown, 0u);
    EXPECT_EQ(set.defaults.owner, owner(1000, "anna"));
    ASSERT_EQ(set.entries.size(), 2u);
    const CVEXT_META& a = set.entries.at(1);
    EXPECT_EQ(a.present, CVEXT_HAS_MODE | CVEXT_HAS_TIMES | CVEXT_HAS_CHECKSUM);
    EXPECT_EQ(a.mode, 0600);
    EXPECT_EQ(a.mtime, 1700000000);
    EXPECT_EQ(a.mtime_ns, 123456789u);
    EXPECT_EQ(a.atime, -5);
    EXPECT_EQ(a.atime_ns, 999999999u);
    EXPECT_EQ(a.checksum[3], 51);
    const CVEXT_META& b = set.entries.at(7);
    EXPECT_EQ(b.present, CVEXT_HAS_MODE | CVEXT_HAS_OWNER);
    EXPECT_EQ(b.mode, 04755);
    EXPECT_EQ(b.owner, owner(0, "root"));
}

// Byte offsets in sample(): header 8, default owner 3+10+4+5 = 22, then entry 1 at 30.
TEST(Cvext, HostileBytesAreLeftOutAndCounted) {
    const Bytes good = sample();
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool present;
        ULONG damaged, unknown;
        std::size_t entries;
    } cases[] = {
        {"another magic", [](Bytes& b) { b[0] = 'X'; }, false, 0, 0, 0},
        {"cut inside a record", [](Bytes& b) { b.resize(b.size() - 3); }, true, 1, 0, 2},
        {"a record head cut", [](Bytes& b) { b.resize(30 + 1); }, true, 1, 0, 0},
        {"a length of 65535", [](Bytes& b) { b[31] = 0xFF, b[32] = 0xFF; }, true, 1, 0, 0},
        {"entry number 0", [](Bytes& b) { std::memset(&b[33], 0, 4); }, true, 1, 0, 0},
        {"numbers that fall",
         [](Bytes& b) {
             // The second ENTRY record names 1 again.
             for (std::size_t i = 40; i + 7 <= b.size(); ++i) {
                 if (b[i] == CVEXT_KIND_ENTRY && b[i + 1] == 4 && b[i + 3] == 7) b[i + 3] = 1;
             }
         },
         true, 1, 0, 1},
        {"a kind of a later version",
         [](Bytes& b) { b[37] = 0x21; }, true, 0, 1, 2},
        {"nanoseconds out of range",
         [](Bytes& b) {
             const std::size_t t = 37 + 5;  // the TIMES record after MODE
             b[t + 3 + 8 + 3] = 0x7F;
         },
         true, 1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = good;
        c.change(bytes);
        CVEXT_SET set;
        cvext_decode(bytes.data(), bytes.size(), set);
        EXPECT_EQ(bool(set.present), c.present);
        EXPECT_EQ(set.damaged, c.damaged);
        EXPECT_EQ(set.unknown, c.unknown);
        EXPECT_EQ(set.entries.size(), c.entries);
    }
}

TEST(Cvext, AnUnknownCriticalKindRefusesItsEntryOnly) {
    CVEXT_WRITER w;
    w.entry(1);
    const BYTE data[3] = {1, 2, 3};
    w.record(CVEXT_KIND_MODE, data, 3);  // a known kind of the wrong length: left out
    w.record(CVEXT_KIND_CRITICAL | 0x40, data, 3);
    w.entry(2);
    w.record(0x40, data, 3);
    w.mode(0640);
    const Bytes bytes = w.finish(3);
    CVEXT_SET set;
    cvext_decode(bytes.data(), bytes.size(), set);
    EXPECT_EQ(set.unknown, 2u);
    EXPECT_EQ(set.damaged, 1u);
    EXPECT_TRUE(set.entries.at(1).refused);
    EXPECT_EQ(set.entries.at(1).present, 0u);
    EXPECT_FALSE(set.entries.at(2).refused);
    EXPECT_EQ(set.entries.at(2).mode, 0640);
}

// A link target is any bytes a link may hold, however it points; an empty one, one with a zero
// byte or one longer than a link can be is left out.
TEST(Cvext, LinkTargetsAreTakenAsTheyStandOrLeftOut) {
    const std::string longest(CVEXT_LINK_MAX, 'a');
    const std::string too_long(CVEXT_LINK_MAX + 1, 'a');
    struct Case {
        std::string target;
        bool kept;
    } cases[] = {{"../../../etc/passwd", true}, {"/", true}, {longest, true},
                 {"", false}, {std::string("a\0b", 3), false}, {too_long, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.size());
        CVEXT_WRITER w;
        w.entry(3);
        w.record(CVEXT_KIND_LINK, reinterpret_cast<const BYTE*>(c.target.data()),
                 USHORT(c.target.size()));
        const Bytes bytes = w.finish(4);
        CVEXT_SET set;
        cvext_decode(bytes.data(), bytes.size(), set);
        EXPECT_EQ(set.damaged, c.kept ? 0u : 1u);
        EXPECT_EQ(set.unknown, 0u) << "a kind this reader knows";
        EXPECT_EQ((set.entries.at(3).present & CVEXT_HAS_LINK) != 0, c.kept);
        EXPECT_EQ(set.entries.at(3).link, c.kept ? c.target : std::string());
        EXPECT_FALSE(set.entries.at(3).refused);
    }
}

// A NODE record: a FIFO or a device with its numbers; another kind or length is left out.
TEST(Cvext, NodeRecordsNameAFifoOrADevice) {
    const Bytes good = {CVEXT_NODE_BLOCK, 8, 0, 0, 0, 1, 0, 0, 0};
    struct Case {
        Bytes data;
        bool kept;
    } cases[] = {{good, true},
                 {{4, 8, 0, 0, 0, 1, 0, 0, 0}, false},
                 {{0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
                 {Bytes(good.begin(), good.end() - 1), false}};
    for (const Case& c : cases) {
        CVEXT_WRITER w;
        w.entry(2);
        w.record(CVEXT_KIND_NODE, c.data.data(), USHORT(c.data.size()));
        const Bytes bytes = w.finish(3);
        CVEXT_SET set;
        cvext_decode(bytes.data(), bytes.size(), set);
        const CVEXT_META& m = set.entries.at(2);
        EXPECT_EQ(set.damaged, c.kept ? 0u : 1u);
        EXPECT_EQ((m.present & CVEXT_HAS_NODE) != 0, c.kept);
        if (c.kept) {
            EXPECT_EQ(m.node, CVEXT_NODE_BLOCK);
            EXPECT_EQ(m.major, 8u);
            EXPECT_EQ(m.minor, 1u);
        }
    }
}

// A HARDLINK record names an entry before its own (never itself, never the extension entry);
// a SPARSE record has no data. Anything else is left out and the entry is a file of its own.
TEST(Cvext, HardLinksNameAnEarlierEntryAndSparseRecordsAreEmpty) {
    CVEXT_WRITER made;
    made.entry(5);
    made.hardlink(2);
    made.sparse();
    Bytes bytes = made.finish(6);
    CVEXT_SET set;
    cvext_decode(bytes.data(), bytes.size(), set);
    EXPECT_EQ(set.damaged, 0u);
    EXPECT_EQ(set.entries.at(5).present, CVEXT_HAS_HARDLINK | CVEXT_HAS_SPARSE);
    EXPECT_EQ(set.entries.at(5).first_link, 2u);

    struct Case {
        const char* what;
        BYTE kind;
        Bytes data;
    } cases[] = {
        {"the extension entry", CVEXT_KIND_HARDLINK, {0, 0, 0, 0}},
        {"itself", CVEXT_KIND_HARDLINK, {5, 0, 0, 0}},
        {"a later entry", CVEXT_KIND_HARDLINK, {6, 0, 0, 0}},
        {"a number past every index", CVEXT_KIND_HARDLINK, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"a short number", CVEXT_KIND_HARDLINK, {2, 0, 0}},
        {"a sparse record with data", CVEXT_KIND_SPARSE, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVEXT_WRITER w;
        w.entry(5);
        w.mode(0644);
        w.record(c.kind, c.data.data(), USHORT(c.data.size()));
        bytes = w.finish(6);
        cvext_decode(bytes.data(), bytes.size(), set);
        EXPECT_EQ(set.damaged, 1u);
        EXPECT_EQ(set.entries.at(5).present, CVEXT_HAS_MODE);
        EXPECT_FALSE(set.entries.at(5).refused);
    }
}

TEST(Cvext, TheChecksumIsXxh3Of128BitsInCanonicalOrder) {
    // Known answer: XXH3_128bits of the empty input is 99aa06d3014798d86001c324468d497f
    // (xxHash's own test vectors, canonical big-endian form).
    CVEXT_HASHER h;
    const auto empty = h.digest();
    EXPECT_EQ(empty[0], 0x99);
    EXPECT_EQ(empty[15], 0x7f);
    // Fed in pieces or at once, the same digest.
    Bytes data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 31 + 7);
    h.update(data.data(), 3);
    h.update(data.data() + 3, data.size() - 3);
    CVEXT_HASHER once;
    once.update(data.data(), data.size());
    EXPECT_EQ(h.digest(), once.digest());
    h.reset();
    EXPECT_EQ(h.digest(), empty);
}

}  // namespace
