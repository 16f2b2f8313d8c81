/*
 * Tests the lookup of user-facing texts by id, where a replaceable variant source picks the
 * device- and operation-specific wording that load_pmtxt_string returns. The fixture installs
 * test_variant as that source with a chosen variant and clears it after each test, so tests that
 * skip use_variant get the default wording. The cases cover the index rule, per-variant texts,
 * truncation into short buffers, undefined ids, and the main window's own source built from the
 * configured device and the current operation.
 */
#include "opctl/pmtxt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ccconfg.h"
#include "opctl/pmport.h"

namespace {

// Read by test_variant, which takes no context, so the chosen variant has to live in a global.
ULONG variant_for_test = 0;
ULONG test_variant() { return variant_for_test; }

// The buffer is padded with 'x' and then cut at the first NUL, so the result is exactly what
// load_pmtxt_string terminated; an unterminated text would come back as the whole padded buffer.
std::string load(ULONG id, ULONG size = 256) {
    std::string buffer(size, 'x');
    load_pmtxt_string(0, id, buffer.data(), size);
    return buffer.c_str();
}

class Pmtxt : public ::testing::Test {
protected:
    // Clearing the source keeps a variant chosen in one test from leaking into later tests.
    void TearDown() override { set_pmtxt_variant_source(nullptr); }
    void use_variant(ULONG variant) {
        variant_for_test = variant;
        set_pmtxt_variant_source(&test_variant);
    }
};

// From the table, a floppy takes 2*operation-1 and anything else takes 2*operation, so floppy
// restore (1, 2) gives 3 and tape verify (0, 3) gives 6; operations outside 1..3 give 0.
TEST_F(Pmtxt, VariantIndexFollowsOperationAndDevice) {
    struct Case {
        ULONG is_floppy, operation, variant;
    } cases[] = {
        {1, 1, 1}, {0, 1, 2}, {1, 2, 3}, {0, 2, 4}, {1, 3, 5}, {0, 3, 6},
        {2, 1, 2},  // neither floppy nor tape: the tape slot, as the index rule gives it
        {1, 0, 0}, {1, 4, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_pmifc_index(c.is_floppy, c.operation), c.variant)
            << c.is_floppy << "/" << c.operation;
    }
}

// No source is installed here, so each id loads its variant-0 wording.
TEST_F(Pmtxt, WithoutAMainWindowEveryTextIsGeneric) {
    EXPECT_EQ(load(PMTXT_MSG_NOMEDIA), "Removable media not found.  Please insert media and select Ok.");
    EXPECT_EQ(load(PMTXT_MSG_FORMATDONE), "Media format is complete.");
    EXPECT_EQ(load(PMTXT_TITLE_MAIN), "Corvane");
}

// Some variants share the generic text: variant 2 reads the same directory-tree message as no
// variant.
TEST_F(Pmtxt, VariantsFollowTheOperationAndDevice) {
    struct Case {
        ULONG variant, id;
        const char* text;
    } cases[] = {
        {3, PMTXT_MSG_DEFECTIVE, "The current floppy disk is defective.  Unable to read data."},
        {1, PMTXT_MSG_DEFECTIVE,
         "The current floppy disk is defective and unsafe for reliable backup of data."},
        {1, PMTXT_MSG_MEDIAFULL, "Floppy disk is full."},
        {6, PMTXT_MSG_WRONGFORMAT,
         "The tape formatted incorrectly.  Please insert a tape with the correct format."},
        {5, PMTXT_MSG_FORMATDONE, "Floppy disk format is complete."},
        {4, PMTXT_TITLE_MAIN, "Corvane - Restore from Tape"},
        {2, PMTXT_MSG_READINGTREE, "Reading directory tree..."},
        {5, PMTXT_MSG_READINGTREE, "Reading floppy disk directory tree..."},
    };
    for (const Case& c : cases) {
        use_variant(c.variant);
        EXPECT_EQ(load(c.id), c.text) << "id " << c.id << " variant " << c.variant;
    }
}

// Texts with only one wording must load identically in every variant, and no id in any variant may
// load empty or start with '#'.
TEST_F(Pmtxt, SingleTextEntriesNeverShowTheirMark) {
    for (ULONG variant = 0; variant < PMTXT_VARIANT_COUNT; ++variant) {
        use_variant(variant);
        EXPECT_EQ(load(PMTXT_MSG_OVERWRITE), "already exists.  Do you want to overwrite?");
        EXPECT_EQ(load(PMTXT_MSG_FORMATUNSUPPORTED),
                  "The selected format is not supported for this drive type.");
        for (ULONG id = 0; id < PMTXT_STRING_COUNT; ++id) {
            const std::string text = load(id);
            EXPECT_FALSE(text.empty()) << id;
            EXPECT_NE(text[0], '#') << id;
        }
    }
}

// 16 bytes hold 15 characters plus the terminator, so the 19-character text is cut to "Operation
// finis" and the call still reports TRUE.
TEST_F(Pmtxt, ShortBufferGetsTheTextCutAndTerminated) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // "Operation finished." has 19 characters.
    EXPECT_EQ(load_pmtxt_string(0, PMTXT_MSG_FINISHED, buffer, sizeof buffer), TRUE);
    EXPECT_EQ(std::string(buffer), "Operation finis");
}

// Id 60 has no text, so the call returns FALSE and still fills the buffer with a readable
// placeholder.
TEST_F(Pmtxt, UndefinedIdLoadsAPlaceholder) {
    char buffer[64];
    EXPECT_EQ(load_pmtxt_string(0, 60, buffer, sizeof buffer), FALSE);
    EXPECT_STREQ(buffer, "undefined message");
}

// The main window's variant source: the configured device decides floppy, tape or neither, the
// main window's operation the text.
TEST_F(Pmtxt, MainWindowSourceFollowsDeviceAndOperation) {
    // In floppy, 1 means floppy, 0 means tape and 2 means neither; devices 6, 7 and 3 count as
    // floppy and 1 as tape.
    struct Case {
        USHORT device;  // 0 = none configured
        SHORT operation;
        ULONG floppy, variant;
        const char* nomedia;
    } cases[] = {
        {0, opctl::PMIFC_OP_BACKUP, 2, 0, "Removable media not found.  Please insert media and select Ok."},
        {6, opctl::PMIFC_OP_BACKUP, 1, 1, "Floppy disk not found.  Please insert disk and select Ok."},
        {7, opctl::PMIFC_OP_RESTORE, 1, 3, "Floppy disk not found.  Please insert disk and select Ok."},
        {3, opctl::PMIFC_OP_VERIFY, 1, 5, "Floppy disk not found.  Please insert disk and select Ok."},
        {1, opctl::PMIFC_OP_RESTORE, 0, 4, "Tape not found.  Please insert tape and select Ok."},
        {2, opctl::PMIFC_OP_NONE, 0, 0, "Removable media not found.  Please insert media and select Ok."},
    };
    // The real source reads the configured device and opctl::pmifc_operation, so both are set per
    // case below.
    set_pmtxt_variant_source(&query_pmtxt_variant);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.device << " operation " << c.operation);
        // The configuration is reset so a device set by the previous case does not carry over.
        reset_ccconfg();
        if (c.device != 0) {
            ASSERT_EQ(set_physical_backup_device(c.device), 0u);
        }
        opctl::pmifc_operation = c.operation;
        EXPECT_EQ(is_pmtxt_floppy(), c.floppy);
        EXPECT_EQ(query_pmtxt_variant(), c.variant);
        EXPECT_EQ(load(PMTXT_MSG_NOMEDIA), c.nomedia);
    }
    // The values 0 and 5 are not operations and map to 0, like PMIFC_OP_NONE.
    const SHORT operations[] = {opctl::PMIFC_OP_NONE, opctl::PMIFC_OP_BACKUP,
                                opctl::PMIFC_OP_RESTORE, opctl::PMIFC_OP_VERIFY, 0, 5};
    const ULONG expected[] = {0, 1, 2, 3, 0, 0};
    for (std::size_t i = 0; i < std::size(operations); ++i) {
        opctl::pmifc_operation = operations[i];
        EXPECT_EQ(query_pmtxt_operation(0), expected[i]) << operations[i];
    }
    // These globals outlive the test, while TearDown only clears the source, so they are restored
    // here.
    opctl::pmifc_operation = opctl::PMIFC_OP_NONE;
    reset_ccconfg();
}

}  // namespace
