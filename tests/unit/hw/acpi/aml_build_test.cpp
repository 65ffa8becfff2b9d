// The AML encoder's byte forms, checked against the encodings that the standard gives.

#include "hw/acpi/aml_build.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/acpi/acpi_tables.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

// Brackets each test with the AML allocator: the member initialiser starts it before a node can be
// built and the destructor ends it, so the tests free no node themselves.
struct AmlTest : ::testing::Test {
    Aml* root = init_aml_allocator();

    ~AmlTest() override { free_aml_allocator(); }

    /// What `node` becomes inside a parent.
    Bytes finished(const Aml* node) {
        // Opcode and package length are added when a node is appended, not when it is created. The
        // scope's own name bytes are cleared first, so the parent's buffer ends up with nothing
        // but the finished child.
        Aml* parent = aml_scope_block("X");
        parent->buf.clear();
        aml_append(parent, node);
        return parent->buf;
    }
};

TEST_F(AmlTest, IntegersTakeTheirShortestForm) {
    // 0 and 1 are single opcodes. Larger values take a prefix for 1, 2, 4 or 8 bytes (0x0A, 0x0B,
    // 0x0C, 0x0E) and follow in little-endian order, so 256 is 0B 00 01. The cases sit on both
    // sides of the width limits.
    const struct {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {2, {0x0A, 0x02}},
        {255, {0x0A, 0xFF}},
        {256, {0x0B, 0x00, 0x01}},
        {0xFFFFFFFF, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x100000000, {0x0E, 0, 0, 0, 0, 1, 0, 0, 0}},
        {~uint64_t(0), {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(finished(aml_integer(c.value)), c.bytes) << c.value;
    }
}

TEST_F(AmlTest, PackageLengthGrowsAtItsThreshold) {
    // A body of 62 bytes fits a one-byte length that counts itself; 63 needs two.
    Aml* small = aml_package_object(0);
    // resize sets the total size of the body, including whatever the constructor already put
    // there.
    small->buf.resize(62);
    Bytes bytes = finished(small);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 63);
    Aml* large = aml_package_object(0);
    large->buf.resize(63);
    bytes = finished(large);
    // The length is 63 + 2 = 65, or 0x41. In the two-byte form the top two bits of the first byte
    // count the extra bytes (1) and its low nibble holds 65 & 15 = 1, giving 0x41; the second byte
    // holds 65 >> 4 = 4.
    EXPECT_EQ(bytes[1], 0x41);
    EXPECT_EQ(bytes[2], 0x04);
    EXPECT_EQ(bytes.size(), 2u + 63u + 1u);
}

TEST_F(AmlTest, NameStrings) {
    // Segments are padded to four characters with underscores. Two segments take the prefix 0x2E;
    // three take 0x2F and a count. A root with no segment after it ends in a null name, 0x00.
    const struct {
        const char* path;
        Bytes bytes;
    } cases[] = {
        {"\\", {0x5C, 0x00}},
        {"PCI", {'P', 'C', 'I', '_'}},
        {"\\_SB.PCI0", {0x5C, 0x2E, '_', 'S', 'B', '_', 'P', 'C', 'I', '0'}},
        {"^A.B.C", {0x5E, 0x2F, 0x03, 'A', '_', '_', '_', 'B', '_', '_', '_', 'C', '_', '_', '_'}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(finished(aml_name_path("%s", c.path)), c.bytes) << c.path;
    }
}

TEST_F(AmlTest, DataObjects) {
    // An empty template is still a buffer of two bytes, the end tag 0x79 and its zero checksum.
    // The package length 5 counts itself, the two-byte size and those two bytes.
    EXPECT_EQ(finished(aml_resource_template_object()), (Bytes{0x11, 0x05, 0x0A, 0x02, 0x79, 0x00}));
    // The three letters pack into five bits each, with A as 1: P, N, P are 16, 14, 16, which gives
    // 0x41D0, stored high byte first and followed by the digits 0C 80.
    EXPECT_EQ(finished(aml_eisaid("PNP0C80")), (Bytes{0x0C, 0x41, 0xD0, 0x0C, 0x80}));
    EXPECT_EQ(finished(aml_unicode_buffer("ab")), (Bytes{0x11, 0x09, 0x0A, 0x06, 'a', 0, 'b', 0, 0, 0}));
    const Bytes uuid = finished(aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766"));
    // Skips four bytes: the buffer opcode, the package length and the two-byte size. The first
    // three groups of the UUID are stored little-endian, and from the fourth on the bytes keep
    // their written order.
    EXPECT_EQ(Bytes(uuid.begin() + 4, uuid.begin() + 14),
              (Bytes{0x5B, 0x4D, 0xDB, 0x33, 0xF7, 0x1F, 0x1C, 0x40, 0x96, 0x57}));
    EXPECT_EQ(finished(aml_string_object("A%d", 1)), (Bytes{0x0D, 'A', '1', 0}));
}

// Appending must leave the child as it was, or a second append would wrap it again; `first` is
// itself finished twice below for the same reason. The device's length 0x0C is 1 for itself, 4 for
// DEV0 and 7 for the named value.
TEST_F(AmlTest, ANodeAppendedTwiceGivesTheSameBytesInBoth) {
    Aml* shared = aml_named_value("_UID", aml_integer(7));
    Aml* first = aml_device_object("DEV0");
    Aml* second = aml_device_object("DEV0");
    aml_append(first, shared);
    aml_append(second, shared);
    EXPECT_EQ(finished(first), finished(second));
    EXPECT_EQ(finished(first), (Bytes{0x5B, 0x82, 0x0C, 'D', 'E', 'V', '0', 0x08, '_', 'U', 'I', 'D', 0x0A, 7}));
}

TEST_F(AmlTest, OperatorsWithAMissingTargetEndInNullName) {
    EXPECT_EQ(finished(aml_add_op(aml_local(0), aml_arg(1))), (Bytes{0x72, 0x60, 0x69, 0x00}));
    EXPECT_EQ(finished(aml_store_op(aml_integer(2), aml_local(1))), (Bytes{0x70, 0x0A, 0x02, 0x61}));
    // AML has no greater-or-equal opcode, so it is written as the negation (0x92) of less-than
    // (0x95).
    EXPECT_EQ(finished(aml_lgreater_equal_op(aml_arg(0), aml_integer(1))), (Bytes{0x92, 0x95, 0x68, 0x01}));
    Aml* method = aml_method("_E03", 0, AML_SERIALIZED);
    aml_append(method, aml_notify_op(aml_name_path("PWRB"), aml_integer(0x80)));
    // The flags byte keeps the argument count in its low bits and the serialized flag in bit 3,
    // hence 0x08 for no arguments.
    EXPECT_EQ(finished(method), (Bytes{0x14, 0x0D, '_', 'E', '0', '3', 0x08, 0x86, 'P', 'W', 'R', 'B', 0x0A, 0x80}));
}

TEST_F(AmlTest, ResourceDescriptors) {
    EXPECT_EQ(finished(aml_memory32_fixed_descriptor(0x09000000, 0x1000, AML_READ_WRITE)),
              (Bytes{0x86, 9, 0, 1, 0, 0, 0, 9, 0, 0x10, 0, 0}));
    const uint32_t irq = 33;
    // Consumer sets bit 0 of the flags; level, active high and exclusive are all zero bits. The
    // length 6 covers the flags, the count and one 4-byte interrupt number.
    EXPECT_EQ(finished(aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &irq, 1)),
              (Bytes{0x89, 6, 0, 0x01, 1, 33, 0, 0, 0}));
    EXPECT_EQ(
        finished(aml_word_bus_number_descriptor(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0, 0xFF, 0, 0x100))
            .size(),
        16u);
    EXPECT_EQ(finished(aml_qword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                                   AML_READ_WRITE, 0, 0, 0xFFF, 0, 0x1000))
                  .size(),
              46u);
    // A GPIO interrupt connection for one pin of "GPO0": the pin table at 23, the name after it.
    const uint32_t pin = 3;
    const Bytes gpio = finished(aml_gpio_connection(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, AML_PULL_UP,
                                                    0, &pin, 1, "GPO0", nullptr, 0));
    ASSERT_EQ(gpio.size(), 23u + 2 + 5);
    EXPECT_EQ(gpio[0], 0x8C);
    // The length field leaves out the tag and its own two bytes. With one 2-byte pin at 23, the
    // name starts at 25.
    EXPECT_EQ(gpio[1], 30 - 3);
    EXPECT_EQ(gpio[14], 23);
    EXPECT_EQ(gpio[17], 25);
    EXPECT_EQ(gpio[23], 3);
    EXPECT_EQ(Bytes(gpio.begin() + 25, gpio.end()), (Bytes{'G', 'P', 'O', '0', 0}));
}

// Neighbours are ranges where one ends right before the next begins, whatever their order in the
// list. Ranges that overlap are left as they are.
TEST(CrsRanges, MergeJoinsOnlyNeighbours) {
    CrsRangeList ranges{{0x10, 0x1F}, {0, 0xF}};
    crs_range_merge(ranges);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].limit, 0x1Fu);
    CrsRangeList overlapping{{0, 0x1F}, {0x10, 0x2F}};
    crs_range_merge(overlapping);
    EXPECT_EQ(overlapping.size(), 2u);
}

TEST(CrsRanges, InvertGivesTheGaps) {
    CrsRangeList ranges{{0x10, 0x1F}};
    crs_ranges_invert(ranges, 0, 0xFF);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].base, 0u);
    EXPECT_EQ(ranges[0].limit, 0xFu);
    EXPECT_EQ(ranges[1].base, 0x20u);
    EXPECT_EQ(ranges[1].limit, 0xFFu);
    // A single free address at the end itself is not reported.
    CrsRangeList to_end{{0, 0xFE}};
    crs_ranges_invert(to_end, 0, 0xFF);
    EXPECT_TRUE(to_end.empty());
}

TEST(CrsRanges, InvertCoversEachFreeAddressOnce) {
    constexpr uint64_t kTop = UINT64_MAX;
    struct Case {
        const char* name;
        CrsRangeList used;
        uint64_t start, end;
        CrsRangeList gaps;
    };
    // Several cases aim at the running position of the scan. With one range inside another it must
    // stay at the furthest limit, or 0x30 to 0x7F would be reported free. A range ending at kTop
    // has no next address, since adding 1 wraps to 0. A used range past the window must not
    // stretch the last gap beyond `end`.
    const Case cases[] = {
        {"ordinary, unsorted", {{0x80, 0x8F}, {0x10, 0x1F}}, 0, 0xFF, {{0, 0xF}, {0x20, 0x7F}, {0x90, 0xFF}}},
        {"empty", {}, 0x1000, 0x1FFF, {{0x1000, 0x1FFF}}},
        {"touching", {{0x10, 0x1F}, {0x20, 0x2F}}, 0, 0xFF, {{0, 0xF}, {0x30, 0xFF}}},
        {"overlapping", {{0x10, 0x2F}, {0x20, 0x3F}}, 0, 0xFF, {{0, 0xF}, {0x40, 0xFF}}},
        {"one inside another", {{0x10, 0x7F}, {0x20, 0x2F}}, 0, 0xFF, {{0, 0xF}, {0x80, 0xFF}}},
        {"to the top of the space", {{0xF000, kTop}}, 0x8000, kTop, {{0x8000, 0xEFFF}}},
        {"the whole space", {{0, kTop}}, 0, kTop, {}},
        {"beyond the window", {{0x10, 0x1F}, {0x200, 0x2FF}}, 0, 0xFF, {{0, 0xF}, {0x20, 0xFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrsRangeList ranges = c.used;
        crs_ranges_invert(ranges, c.start, c.end);
        // Must be an ASSERT, because the loop indexes the expected gaps by the size of the result.
        ASSERT_EQ(ranges.size(), c.gaps.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].base, c.gaps[i].base) << i;
            EXPECT_EQ(ranges[i].limit, c.gaps[i].limit) << i;
        }
    }
}

TEST(AcpiTables, FadtLengthByRevision) {
    const struct {
        uint8_t rev, minor;
        size_t length;
    } cases[] = {{1, 0, 116}, {5, 0, 268}, {6, 0, 276}};
    for (const auto& c : cases) {
        auto linker = bios_linker_loader_init();
        AcpiByteArray data;
        // The table file is registered first, because the builder's linker commands refer to it by
        // name.
        bios_linker_loader_alloc(linker.get(), ACPI_BUILD_TABLE_FILE, &data, 64, false);
        build_fadt(data, linker.get(), {.rev = c.rev, .arm_boot_arch = 3, .minor_ver = c.minor}, "OEMID ", "TABLEID ");
        EXPECT_EQ(data.size(), c.length) << int(c.rev);
        if (c.rev == 5) {
            EXPECT_EQ(data[129] | data[130] | data[131], 0);  // no boot flags before revision 6
        }
        if (c.rev == 6) {
            EXPECT_EQ(std::string(data.end() - 8, data.end() - 4), "ZOVA");
            EXPECT_EQ(data[129], 3);
        }
    }
}

TEST(AcpiTables, McfgEndBus) {
    // Each bus takes 1 MiB of configuration space, so 16 MiB covers buses 0 to 15. The end bus is
    // at 55: 36 bytes of header, 8 reserved, then an 8-byte base, a 2-byte segment and the start
    // bus.
    for (auto [size, end_bus] : {std::pair{256u << 20, 255}, {16u << 20, 15}}) {
        auto linker = bios_linker_loader_init();
        AcpiByteArray data;
        bios_linker_loader_alloc(linker.get(), ACPI_BUILD_TABLE_FILE, &data, 64, false);
        build_mcfg(data, linker.get(), {0x4010000000, size}, "OEMID ", "TABLEID ");
        ASSERT_EQ(data.size(), 60u);
        EXPECT_EQ(data[55], end_bus);
    }
}

TEST(AcpiTables, RsdpOfRevisionTwoPointsAtBothRoots) {
    auto linker = bios_linker_loader_init();
    AcpiByteArray tables(0x100), rsdp;
    bios_linker_loader_alloc(linker.get(), ACPI_BUILD_TABLE_FILE, &tables, 64, false);
    build_rsdp(rsdp, linker.get(),
               {.oem_id = "OEMID ", .revision = 2, .rsdt_tbl_offset = 0x20, .xsdt_tbl_offset = 0x40});
    ASSERT_EQ(rsdp.size(), 36u);
    // The 32-bit RSDT pointer is at 16, the structure's length at 20 and the 64-bit XSDT pointer
    // at 24.
    EXPECT_EQ(rsdp[16], 0x20);  // each pointer holds its offset until the firmware adds the file's address
    EXPECT_EQ(rsdp[24], 0x40);
    EXPECT_EQ(rsdp[20], 36);
}

}  // namespace
}  // namespace zova
