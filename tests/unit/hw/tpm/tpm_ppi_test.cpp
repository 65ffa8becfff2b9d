// The TPM physical-presence memory: its memory-clear request wipes guest RAM at reset, and nothing else does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "hw/tpm/tpm_ppi.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x10000;

struct GuestMemory {
    GuestMemory() {
        set_preferred_target_page_bits(12);
        memory_map_create();
        memory_region_init_ram_ptr(&ram, nullptr, "ram", RAM_SIZE, host.data());
        memory_region_attach_subregion(get_system_memory_root(), 0x40000000, &ram);
        memory_region_init_container(&container, nullptr, "tpm", 0x1000);
        memory_region_attach_subregion(get_system_memory_root(), 0x10000000, &container);
        tpm_ppi_init(&ppi, &container, 0, nullptr);
        std::fill(host.begin(), host.end(), 0x5A);
    }
    // The regions leave system memory, and go once its views have let them go.
    ~GuestMemory() {
        memory_region_del_subregion(get_system_memory_root(), &container);
        memory_region_del_subregion(get_system_memory_root(), &ram);
        rcu_drain_callbacks();
        vmstate_unregister_ram_region(&ppi.ram);
        memory_region_release(&ppi.ram);
        memory_region_release(&container);
        memory_region_release(&ram);
    }

    bool ram_is(uint8_t value) const {
        return std::all_of(host.begin(), host.end(), [value](uint8_t b) { return b == value; });
    }

    HostRam host{RAM_SIZE};
    MemoryRegion ram, container;
    TPMPPI ppi;
};

TEST(TpmPpi, MemoryClearRequestWipesGuestRamOnly) {
    BigLockGuard lock;
    auto m = std::make_unique<GuestMemory>();
    tpm_ppi_reset_memory(&m->ppi);
    EXPECT_TRUE(m->ram_is(0x5A));

    m->ppi.buf[TPM_PPI_MOVV_OFFSET] = 0x01;
    m->ppi.buf[0x100] = 0x77;
    tpm_ppi_reset_memory(&m->ppi);
    EXPECT_TRUE(m->ram_is(0));
    // The request stays for the firmware to see, and the interface's own memory is no guest RAM.
    EXPECT_EQ(m->ppi.buf[TPM_PPI_MOVV_OFFSET], 0x01);
    EXPECT_EQ(m->ppi.buf[0x100], 0x77);
}

TEST(TpmPpi, ResetWithoutMemoryDoesNothing) {
    TPMPPI ppi;
    tpm_ppi_reset_memory(&ppi);
    EXPECT_FALSE(ppi.buf);
}

}  // namespace
}  // namespace zova
