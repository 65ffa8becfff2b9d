// Memory error records written into the error status block that the firmware placed, and the acknowledgement
// that a second record waits for.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "hw/acpi/generic_event_device.h"
#include "hw/acpi/ghes.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr hwaddr RAM_BASE = 0x50000000;
constexpr uint64_t RAM_SIZE = 0x4000;
constexpr hwaddr BLOB = RAM_BASE + 0x1000;  // where the firmware put "etc/hardware_errors"

struct GhesTest : ::testing::Test {
    GhesTest() : host(RAM_SIZE) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&ram, nullptr, "ghes-test-ram", RAM_SIZE, host.data());
        memory_region_attach_subregion(get_system_memory_root(), RAM_BASE, &ram);
        ged = zdev_new<AcpiGedState>(TYPE_ACPI_GED);
        object_property_add_child(object_get_root(), "ghes-test-ged", ged);
        object_unref(ged);  // the root holds it
        // The blob as the firmware leaves it: the block's address patched in, the acknowledgement set.
        store_le<uint64_t>(at(BLOB), BLOB + 16);
        store_le<uint64_t>(at(BLOB + 8), 1);
    }
    ~GhesTest() override {
        object_unparent(ged);
        memory_region_del_subregion(get_system_memory_root(), &ram);
        rcu_drain_callbacks();  // the address space's views hold the region and its memory until then
        object_unparent(&ram);
    }

    uint8_t* at(hwaddr addr) { return host.data() + (addr - RAM_BASE); }

    BigLockGuard lock;
    HostRam host;
    MemoryRegion ram;
    AcpiGedState* ged = nullptr;
};

TEST_F(GhesTest, RecordsAMemoryErrorAndWaitsForTheAcknowledgement) {
    EXPECT_FALSE(acpi_ghes_present());
    ged->ghes_state.present = true;
    EXPECT_TRUE(acpi_ghes_present());
    store_le<uint64_t>(&ged->ghes_state.ghes_addr_le, BLOB);

    ASSERT_EQ(acpi_ghes_record_errors(ACPI_HEST_SRC_ID_SEA, 0x4123'4000), 0);
    const uint8_t* record = at(BLOB + 16);
    EXPECT_EQ(load_le<uint32_t>(record), 1u);         // uncorrectable error valid
    EXPECT_EQ(load_le<uint32_t>(record + 12), 152u);  // data length
    const std::array<uint8_t, 16> memory_error = {0x14, 0x11, 0xBC, 0xA5, 0x64, 0x6F, 0xDE, 0x4E,
                                                  0xB8, 0x63, 0x3E, 0x83, 0xED, 0x7C, 0x83, 0xB1};
    EXPECT_EQ(std::memcmp(record + 20, memory_error.data(), 16), 0);
    EXPECT_EQ(load_le<uint16_t>(record + 40), 0x300);
    EXPECT_EQ(load_le<uint32_t>(record + 44), 80u);
    EXPECT_EQ(load_le<uint64_t>(record + 92), 0x4002u);  // physical address and error type valid
    EXPECT_EQ(load_le<uint64_t>(record + 108), 0x4123'4000u);
    EXPECT_EQ(load_le<uint64_t>(at(BLOB + 8)), 0u);  // now the guest's to acknowledge

    // A second error before the acknowledgement leaves the first record alone.
    const std::vector<uint8_t> first(record, record + 172);
    EXPECT_EQ(acpi_ghes_record_errors(ACPI_HEST_SRC_ID_SEA, 0x4567'8000), 1);
    EXPECT_EQ(std::memcmp(record, first.data(), first.size()), 0);

    store_le<uint64_t>(at(BLOB + 8), 1);
    EXPECT_EQ(acpi_ghes_record_errors(ACPI_HEST_SRC_ID_SEA, 0x4567'8000), 0);
    EXPECT_EQ(load_le<uint64_t>(record + 108), 0x4567'8000u);
}

TEST_F(GhesTest, FailsWithoutAnAddressOrABlock) {
    store_le<uint64_t>(&ged->ghes_state.ghes_addr_le, BLOB);
    EXPECT_EQ(acpi_ghes_record_errors(ACPI_HEST_SRC_ID_SEA, 0), 1);
    EXPECT_EQ(load_le<uint64_t>(at(BLOB + 8)), 1u);
    store_le<uint64_t>(at(BLOB), 0);  // no block
    EXPECT_EQ(acpi_ghes_record_errors(ACPI_HEST_SRC_ID_SEA, 0x4123'4000), 1);
    EXPECT_EQ(load_le<uint64_t>(at(BLOB + 8)), 1u);
}

}  // namespace
}  // namespace zova
