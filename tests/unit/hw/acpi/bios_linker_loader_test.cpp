// The table loader's command blob.

#include "hw/acpi/bios_linker_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zova {
namespace {

// Builds command blobs with the table linker and reads them back as an array of fixed-size
// entries, of which command_at returns the leading command word and name_at a file name inside the
// entry. Files are registered with an allocation before checksum and pointer commands name them.
// Those commands also change the registered buffers at once, so the tests check both the blob and
// the bytes of the files.
uint32_t command_at(const BIOSLinker& linker, size_t index) {
    uint32_t value = 0;
    memcpy(&value, linker.cmd_blob.data() + index * BIOS_LINKER_LOADER_ENTRY_SIZE, 4);
    return value;
}

// Reads up to the first NUL, so the name field has to be terminated. The first name is at 4 and a
// pointer command's second one at 60, 56 bytes later.
std::string name_at(const BIOSLinker& linker, size_t index, size_t offset) {
    return reinterpret_cast<const char*>(linker.cmd_blob.data() + index * BIOS_LINKER_LOADER_ENTRY_SIZE + offset);
}

TEST(BiosLinker, AllocationsComeFirstLatestFirst) {
    auto linker = bios_linker_loader_init();
    std::vector<uint8_t> a(64), b(64);
    bios_linker_loader_alloc(linker.get(), "A", &a, 16, false);
    bios_linker_loader_add_checksum(linker.get(), "A", 0, 64, 9);
    bios_linker_loader_alloc(linker.get(), "B", &b, 16, true);
    bios_linker_loader_add_pointer(linker.get(), "A", 0x10, 4, "B", 0x24);
    ASSERT_EQ(linker->cmd_blob.size(), 4 * BIOS_LINKER_LOADER_ENTRY_SIZE);
    EXPECT_EQ(command_at(*linker, 0), BIOS_LINKER_LOADER_COMMAND_ALLOCATE);
    EXPECT_EQ(name_at(*linker, 0, 4), "B");
    EXPECT_EQ(linker->cmd_blob[64], BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG);
    EXPECT_EQ(name_at(*linker, 1, 4), "A");
    // Entry 1 starts at byte 128, and the zone is at 64 within an entry.
    EXPECT_EQ(linker->cmd_blob[128 + 64], BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH);
    EXPECT_EQ(command_at(*linker, 2), BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM);
    EXPECT_EQ(command_at(*linker, 3), BIOS_LINKER_LOADER_COMMAND_ADD_POINTER);
    EXPECT_EQ(name_at(*linker, 3, 60), "B");
}

TEST(BiosLinker, PointerStoresTheSourceOffsetAndChecksumClearsItsByte) {
    auto linker = bios_linker_loader_init();
    std::vector<uint8_t> dest(32, 0xAA), src(64);
    bios_linker_loader_alloc(linker.get(), "D", &dest, 1, false);
    bios_linker_loader_alloc(linker.get(), "S", &src, 1, false);
    bios_linker_loader_add_pointer(linker.get(), "D", 4, 4, "S", 0x24);
    EXPECT_EQ(std::vector<uint8_t>(dest.begin() + 4, dest.begin() + 8), (std::vector<uint8_t>{0x24, 0, 0, 0}));
    EXPECT_EQ(dest[8], 0xAA);
    bios_linker_loader_add_checksum(linker.get(), "D", 0, 32, 9);
    // The byte held 0xAA before; it is zeroed so that the old value does not count in the sum.
    EXPECT_EQ(dest[9], 0);
}

TEST(BiosLinker, LongNamesAreCutInCommandsOnly) {
    auto linker = bios_linker_loader_init();
    const std::string name(60, 'n');
    std::vector<uint8_t> blob(8);
    bios_linker_loader_alloc(linker.get(), name.c_str(), &blob, 1, false);
    ASSERT_NE(bios_linker_find_file(linker.get(), name.c_str()), nullptr);
    // The name field has 56 bytes, so 55 characters and the NUL fit, while the lookup above still
    // needs all 60.
    EXPECT_EQ(name_at(*linker, 0, 4), std::string(55, 'n'));
    // A write pointer's destination is a writable file of the device, never allocated.
    bios_linker_loader_write_pointer(linker.get(), "etc/hardware_errors_addr", 0, 8, name.c_str(), 0);
    EXPECT_EQ(command_at(*linker, 1), BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER);
}

}  // namespace
}  // namespace zova
